// A fresh drive and a started engine for each test, and a walker that checks
// a closed file's blocks straight from its bytes.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dosfs.h"
#include "fil.h"
#include "log.h"
#include "mem.h"
#include "tdb.h"
#include "tdbint.h"

// A PStr from a text.
struct PName {
    // A length byte and up to 255 characters, which is the longest text this can take.
    uint8_t bytes[256] = {};
    explicit PName(const std::string& s) {
        bytes[0] = static_cast<uint8_t>(s.size());
        std::memcpy(bytes + 1, s.data(), s.size());
    }
    const PStrByte* get() const { return bytes; }
};

class TdbDrive : public ::testing::Test {
  protected:
    std::string root;

    void SetUp() override {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tdbXXXXXX";
        // mkdtemp fills in the six X characters in place, so the path is copied to root after it.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        std::string spec = "T=" + root;
        ASSERT_EQ(dos::configure(spec.c_str(), ""), 0);
        dos::selectDisk('T' - 'A');
        dos::setTestFaults(dos::TestFaults{});
        ASSERT_EQ(filInit(), 0);
        logSetEnabled(false);
        ASSERT_EQ(memInit(), 0);
        // Stops an engine that may still be running; the result does not matter here. The preset
        // is made while the engine is down, ready for the tdbInit that follows.
        tdbTerm();
        tdbPresetCache(0, 0, 0);
        ASSERT_EQ(tdbInit(), 0);
    }
    void TearDown() override {
        dos::setTestFaults(dos::TestFaults{});
        EXPECT_EQ(tdbTerm(), 0);
        tdbSetNoReuse(0);
        tdbSetIntegrityChecks(true);
        tdbSetFlushLevel(2);
        tdbSetCacheSlotsSource(nullptr);
        logSetEnabled(true);
        // Takes the drive off the directory before it is removed. The error code keeps a failed
        // removal from throwing.
        dos::configure("C=/", "");
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    // Restarts the engine with another page-cache size.
    void restartWithSlots(uint8_t pageSlots) {
        ASSERT_EQ(tdbTerm(), 0);
        tdbPresetCache(pageSlots, 0, 0);
        ASSERT_EQ(tdbInit(), 0);
        // Clears the preset again, so the size asked for applies to this start and not to later
        // ones.
        tdbPresetCache(0, 0, 0);
    }
    std::string host(const std::string& rel) const { return root + "/" + rel; }
    std::vector<uint8_t> bytes(const std::string& rel) const {
        // A file that can't be opened gives an empty vector. This reads the host file, so changes
        // still in the engine's cache don't show.
        std::ifstream f(host(rel), std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
    }
    void putBytes(const std::string& rel, const std::vector<uint8_t>& b) const {
        std::ofstream f(host(rel), std::ios::binary);
        f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
};

inline uint16_t rd16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
inline uint32_t rd32(const std::vector<uint8_t>& b, size_t at) {
    // The casts come before the shifts because a byte of 128 or more shifted by 24 as an int would
    // not fit.
    return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}

// What the walker found.
struct WalkResult {
    std::vector<std::string> faults;  // empty: sound
    uint32_t leaked = 0;              // allocated and named by no object
    std::map<uint32_t, std::vector<std::vector<uint8_t>>> tables;  // records (record 0 included)
    std::map<uint32_t, std::vector<uint8_t>> blobs;
};

// Walks the objects named from the raw bytes of a closed file: every block
// must be named once, be marked in use, and agree with its counts.
inline WalkResult walkFile(const std::vector<uint8_t>& f, const std::vector<uint32_t>& tables,
                           const std::vector<uint32_t>& blobs) {
    WalkResult w;
    auto fault = [&](const std::string& s) { w.faults.push_back(s); };
    if (f.size() < 18) {
        fault("short header");
        return w;
    }
    const uint32_t bs = rd16(f, 2), inUse = rd32(f, 8), bitmap = rd16(f, 12);
    if (bs == 0 || f.size() % bs) fault("file size not a whole number of blocks");
    if (bs == 0) return w;
    const uint32_t blocks = static_cast<uint32_t>(f.size() / bs);
    if (blocks > inUse) fault("blocks past the blocks in use");
    std::map<uint32_t, std::string> seen;
    auto bitSet = [&](uint32_t n) {
        // The bitmap starts in block 1 and runs on through the next blocks. For block 20 with
        // 2048-byte blocks this is byte 2050, bit 4.
        size_t at = size_t(bs) * (1 + n / 8 / bs) + (n / 8) % bs;
        return at < f.size() && (f[at] >> (n % 8)) & 1;
    };
    // Records the one owner of a block. Block 0 and the bitmap blocks can't be claimed. A block
    // marked free is a fault but is still claimed, so its contents get checked as well.
    auto claim = [&](uint32_t n, const std::string& who) -> bool {
        if (n <= bitmap || n >= blocks) {
            fault(who + ": block " + std::to_string(n) + " outside the data blocks");
            return false;
        }
        if (seen.count(n)) {
            fault(who + ": block " + std::to_string(n) + " also in " + seen[n]);
            return false;
        }
        seen[n] = who;
        if (!bitSet(n)) fault(who + ": block " + std::to_string(n) + " marked free");
        return true;
    };
    auto at = [&](uint32_t n) { return size_t(n) * bs; };
    // Follows content that spans blocks, for blobs and sequential tables. The first block has kind
    // k1 and its own number as owner, and keeps the total length at 12, so its content starts at
    // 14; the following blocks have kind k2, the same owner, and content from 12. With 2048-byte
    // blocks, 4520 bytes come as 2034, 2036 and 450.
    auto chain = [&](uint32_t first, uint8_t k1, uint8_t k2, const std::string& who, std::vector<uint8_t>* out) {
        if (!claim(first, who)) return;
        size_t b = at(first);
        if (f[b + 11] != k1 || rd32(f, b) != first) return fault(who + ": first block kind/owner");
        uint32_t total = rd16(f, b + 12), done = 0, start = 14;
        uint32_t n = first;
        for (;;) {
            b = at(n);
            uint32_t piece = std::min(bs - start, total - done);
            // The used count here includes the block's head, unlike in data blocks, where it
            // counts from byte 12.
            if (rd16(f, b + 8) != start + piece) return fault(who + ": used count");
            out->insert(out->end(), f.begin() + b + start, f.begin() + b + start + piece);
            done += piece;
            uint32_t next = rd32(f, b + 4);
            if (done == total) {
                if (next) fault(who + ": chain longer than its content");
                return;
            }
            // Claiming each next block also ends a chain that loops, because a block can't be
            // claimed twice.
            if (!next || !claim(next, who)) return fault(who + ": chain ends early");
            if (f[at(next) + 11] != k2 || rd32(f, at(next)) != first) return fault(who + ": continuation kind/owner");
            n = next;
            start = 12;
        }
    };
    for (uint32_t t : tables) {
        std::string who = "table " + std::to_string(t);
        if (t >= blocks) {
            fault(who + " past the end");
            continue;
        }
        auto& recs = w.tables[t];
        const size_t d = at(t);
        // Kind 5 marks a sequential table, whose whole content is one chain: a 4-byte record
        // count, 4 bytes not looked at, then each record with a 2-byte length in front.
        if (f[d + 11] == 5) {
            std::vector<uint8_t> c;
            chain(t, 5, 6, who, &c);
            if (c.size() < 8) continue;
            uint32_t count = rd32(c, 0);
            size_t off = 8;
            for (uint32_t i = 0; i < count; ++i) {
                if (off + 2 > c.size()) {
                    fault(who + ": records past the content");
                    break;
                }
                uint16_t len = rd16(c, off);
                if (off + 2 + len > c.size()) {
                    fault(who + ": record past the content");
                    break;
                }
                recs.emplace_back(c.begin() + off + 2, c.begin() + off + 2 + len);
                off += 2 + len;
            }
            if (off != c.size()) fault(who + ": content longer than its records");
            continue;
        }
        if (!claim(t, who)) continue;
        if (f[d + 11] != 1 || rd32(f, d) != t) {
            fault(who + ": descriptor kind/owner");
            continue;
        }
        const uint32_t count = rd32(f, d + 12);
        const uint16_t entries = rd16(f, d + 16);
        if (rd16(f, d + 8) != 8 + 6 * entries) fault(who + ": descriptor used");
        uint32_t sum = 0;
        for (uint16_t e = 0; e < entries; ++e) {
            const uint32_t blk = rd32(f, d + 20 + 6 * e);
            const uint16_t n = rd16(f, d + 24 + 6 * e);
            // Added before the claim, so a bad block number does not also cause a wrong total.
            sum += n;
            if (!claim(blk, who)) continue;
            const size_t x = at(blk);
            if (f[x + 11] != 2 || rd32(f, x) != t) fault(who + ": data block kind/owner");
            if (n == 0 && e != 0) fault(who + ": empty data block");
            // The records run from byte 12 to this end, and each length is checked against it
            // before the record is copied. The rest of the block must be zero.
            const uint32_t end = 12 + rd16(f, x + 8);
            uint32_t off = 12;
            for (uint16_t i = 0; i < n; ++i) {
                if (off + 2 > end) break;
                uint16_t len = rd16(f, x + off);
                if (off + 2 + len > end) break;
                recs.emplace_back(f.begin() + x + off + 2, f.begin() + x + off + 2 + len);
                off += 2 + len;
            }
            if (off != end) fault(who + ": block " + std::to_string(blk) + " records do not match its counts");
            for (uint32_t i = end; i < bs; ++i)
                if (f[x + i]) {
                    fault(who + ": bytes after the records");
                    break;
                }
        }
        if (sum != count) fault(who + ": record count differs from its entries");
        // Applies to sorted tables alone; one whose record 0 was replaced with content would be
        // reported here.
        if (recs.empty() || !recs[0].empty()) fault(who + ": record 0 missing or not empty");
    }
    for (uint32_t b : blobs) chain(b, 3, 4, "blob " + std::to_string(b), &w.blobs[b]);
    // Has to come last, when the blocks of the named objects have been claimed. What is left is
    // either in use, and counted as leaked, or free, and then must be zero.
    for (uint32_t n = bitmap + 1; n < blocks; ++n) {
        if (seen.count(n)) continue;
        if (bitSet(n)) {
            ++w.leaked;
        } else {
            for (uint32_t i = 0; i < bs; ++i)
                if (f[at(n) + i]) {
                    fault("free block " + std::to_string(n) + " not zero");
                    break;
                }
        }
    }
    return w;
}

// Records as (4-byte big-endian key, payload); the compare looks at the key only.
inline int16_t keyCompare(uint16_t kl, const void* k, uint16_t rl, const void* r) {
    if (kl < 4 || rl < 4) return static_cast<int16_t>(kl < 4 ? (rl < 4 ? 0 : -1) : 1);
    // Comparing bytes gives number order because the key is big-endian: 255 is 00 00 00 ff and
    // comes before 256, which is 00 00 01 00.
    int c = std::memcmp(k, r, 4);
    return static_cast<int16_t>(c < 0 ? -1 : c > 0 ? 1 : 0);
}

// A payload of 0 gives a bare key for lookups.
inline std::vector<uint8_t> makeRecord(uint32_t key, uint32_t tag, size_t payload) {
    std::vector<uint8_t> r(4 + payload);
    r[0] = uint8_t(key >> 24);
    r[1] = uint8_t(key >> 16);
    r[2] = uint8_t(key >> 8);
    r[3] = uint8_t(key);
    for (size_t i = 0; i < payload; ++i) r[4 + i] = static_cast<uint8_t>(tag * 31 + i);
    // The fill pattern repeats for tags 256 apart, such as 1 and 257, which both start at 31. With
    // 4 bytes or more the whole tag is written over its start, so such records differ.
    if (payload >= 4) {
        r[4] = uint8_t(tag >> 24);
        r[5] = uint8_t(tag >> 16);
        r[6] = uint8_t(tag >> 8);
        r[7] = uint8_t(tag);
    }
    return r;
}
