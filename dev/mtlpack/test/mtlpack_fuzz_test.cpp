// Received files of every shape through the unpacker: the committed corpus
// and a few thousand files made from it, none of which may crash, read out
// of bounds (the sanitizer build) or get a refused attribute applied.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "fake_message.h"

namespace {

std::vector<std::vector<uint8_t>> loadCorpus() {
  std::vector<std::vector<uint8_t>> files;
  for (const char* dir : {"/fixtures", "/fixtures/corpus"}) {
    std::filesystem::path p = std::string(OMAIL_TEST_DIR) + dir;
    std::vector<std::filesystem::path> names;
    for (const auto& e : std::filesystem::directory_iterator(p))
      if (e.is_regular_file() && e.path().extension() == ".bin") names.push_back(e.path());
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      std::ifstream in(n, std::ios::binary);
      files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  return files;
}

std::vector<uint8_t> mutate(std::vector<uint8_t> f, std::mt19937& rng) {
  auto pick = [&](size_t n) { return n ? size_t(rng() % n) : 0; };
  const int steps = 1 + int(rng() % 4);
  for (int s = 0; s < steps; ++s) {
    switch (rng() % 6) {
      case 0:  // flip a byte
        if (!f.empty()) f[pick(f.size())] ^= uint8_t(1 + rng() % 255);
        break;
      case 1:  // cut the file
        f.resize(pick(f.size() + 1));
        break;
      case 2: {  // an extreme 16-bit count
        if (f.size() < 2) break;
        size_t at = pick(f.size() - 1);
        static const uint16_t kWords[] = {0, 1, 0x7FFF, 0x8000, 0xFFFF, 13, 255, 256};
        lePutU16(&f[at], kWords[rng() % 8]);
        break;
      }
      case 3: {  // an extreme 32-bit count
        if (f.size() < 4) break;
        size_t at = pick(f.size() - 3);
        static const uint32_t kWords[] = {0, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x40000, 0x10000, 0x20000, 32};
        lePutU32(&f[at], kWords[rng() % 7]);
        break;
      }
      case 4: {  // random bytes inserted
        size_t at = pick(f.size() + 1);
        std::vector<uint8_t> junk(1 + rng() % 40);
        for (auto& b : junk) b = uint8_t(rng());
        f.insert(f.begin() + long(at), junk.begin(), junk.end());
        break;
      }
      default: {  // a record of one file spliced into another
        if (f.size() < 64) break;
        size_t from = pick(f.size()), n = pick(f.size() - from + 1);
        std::vector<uint8_t> part(f.begin() + long(from), f.begin() + long(from + n));
        f.insert(f.end(), part.begin(), part.end());
        break;
      }
    }
  }
  return f;
}

class PackFuzz : public ::testing::Test {
 protected:
  void SetUp() override { fakeSetUp(fakeStandardAttrs()); }
  void TearDown() override { fakeTearDown(); }
};

TEST_F(PackFuzz, CorpusReplays) {
  const auto corpus = loadCorpus();
  ASSERT_GE(corpus.size(), 8u);
  for (size_t i = 0; i < corpus.size(); ++i)
    EXPECT_EQ(fakeUnpackOne(corpus[i].data(), corpus[i].size()), "") << "corpus file " << i;
}

TEST_F(PackFuzz, GeneratedFiles) {
  const auto corpus = loadCorpus();
  std::mt19937 rng(20261221);
  for (int i = 0; i < 4000; ++i) {
    std::vector<uint8_t> f = mutate(corpus[size_t(rng() % corpus.size())], rng);
    ASSERT_EQ(fakeUnpackOne(f.data(), f.size()), "") << "generated file " << i;
  }
}

}  // namespace
