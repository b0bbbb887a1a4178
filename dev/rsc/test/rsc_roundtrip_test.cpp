// Generated resource sets: what the compiler writes, the manager finds; and
// damaged maps never lead the manager outside what it read.
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <utility>

#include "rsc_test_util.h"

namespace {

using Key = std::pair<std::string, int16_t>;

// Fills s with random resources and returns the same contents by type and id as the expected
// result. The types are the first few of the list, whose order is unsorted and which includes
// bytes outside ASCII, so the compiler has to do the sorting.
std::map<Key, std::vector<uint8_t>> randomSet(std::mt19937& rng, RsccSource& s) {
  std::map<Key, std::vector<uint8_t>> want;
  const char* types[] = {"STR#", "CST#", "HEXA", "STR ", "INTL", "A\x01\xFFz", "zzzz", "DSTR"};
  std::uniform_int_distribution<int> nTypes(1, 8), nItems(1, 30), len(0, 41), byte(0, 255),
      id(-32768, 32767), coin(0, 3);
  int tcount = nTypes(rng);
  for (int t = 0; t < tcount; ++t) {
    int items = nItems(rng);
    for (int i = 0; i < items; ++i) {
      RsccResource r;
      std::memcpy(r.type.data(), types[t], 4);
      r.id = static_cast<int16_t>(id(rng));
      Key k{types[t], r.id};
      // A repeated id is skipped before anything is stored, so the source and the expected set
      // agree; a type may then have fewer items than drawn.
      if (want.count(k)) continue;
      // Lengths run from 0 to 41, so empty and odd-sized items both occur.
      r.data.resize(static_cast<size_t>(len(rng)));
      for (uint8_t& b : r.data) b = static_cast<uint8_t>(byte(rng));
      r.preload = coin(rng) == 0;
      want[k] = r.data;
      s.resources.push_back(r);
    }
  }
  return want;
}

TEST_F(RscFileTest, GeneratedSetsReadBackWhole) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(1107);
  for (int round = 0; round < 40; ++round) {
    RsccSource s;
    auto want = randomSet(rng, s);
    std::vector<uint8_t> bytes;
    std::vector<std::string> errors;
    ASSERT_TRUE(rsccBuildResourceFile(s, bytes, errors));
    int16_t n = open(write("R.RSC", bytes));
    ASSERT_GE(n, 0) << round;
    for (const auto& [k, data] : want) {
      MemHandle h = rscGetResource(k.first.c_str(), k.second);
      ASSERT_NE(h, nullptr) << round << " " << k.second;
      EXPECT_EQ(handleBytes(h), data) << round << " " << k.second;
      // A neighbouring id that is not in the set is not found.
      if (k.second < 32767 && !want.count({k.first, static_cast<int16_t>(k.second + 1)})) {
        // Reached only for ids below 32767, as one more would wrap to -32768 and ask for an
        // unrelated id.
        EXPECT_EQ(rscGetResource(k.first.c_str(), static_cast<int16_t>(k.second + 1)), nullptr);
      }
    }
    EXPECT_EQ(rscCloseFile(n), 0);
  }
}

TEST_F(RscFileTest, DamagedMapsAreRefusedOrReadSafely) {
  // Each damaged file either opens (then every lookup stays within the
  // file) or is refused with 66; nothing else may happen.
  std::mt19937 rng(66);
  for (int round = 0; round < 300; ++round) {
    RsccSource s;
    auto want = randomSet(rng, s);
    std::vector<uint8_t> bytes;
    std::vector<std::string> errors;
    ASSERT_TRUE(rsccBuildResourceFile(s, bytes, errors));
    // The big-endian map size at byte 14 keeps the changed bytes within the map: 0, 0, 0, 94 gives
    // positions 0 to 93.
    const size_t mapSize = static_cast<size_t>(bytes[14]) << 24 | bytes[15] << 16 | bytes[16] << 8 | bytes[17];
    std::uniform_int_distribution<size_t> where(0, mapSize - 1);
    std::uniform_int_distribution<int> byte(0, 255), flips(1, 4);
    int f = flips(rng);
    // The new byte may equal the old one, so a round can leave the file intact, and opening it is
    // then right.
    for (int i = 0; i < f; ++i) bytes[where(rng)] = static_cast<uint8_t>(byte(rng));
    if (round % 5 == 0) bytes.resize(bytes.size() / 2);
    int16_t n = -1;
    StatusCode st = rscOpenFile(write("D.RSC", bytes).c_str(), &n);
    if (st != 0) {
      EXPECT_EQ(st, kRscBadFile) << round;
      EXPECT_EQ(n, -1);
      continue;
    }
    for (const auto& [k, data] : want) {
      MemHandle h = rscGetResource(k.first.c_str(), k.second);
      if (h) {
        // Contents are not compared, since a changed offset may lead to other bytes of the file;
        // only the size is bounded.
        EXPECT_LE(handleBytes(h).size(), bytes.size());
      } else {
        EXPECT_TRUE(rscLastError() == kRscNotFound || rscLastError() == kRscBadFile);
      }
    }
    int16_t used = 0;
    // The result is not checked: the call only has to return on a damaged map.
    rscGetMappedResource("HEXA", 1, &used);
    EXPECT_EQ(rscCloseFile(n), 0);
  }
}

}  // namespace
