// The position cipher of "e" files and enciphered message files, against
// vectors made by an independent model (fixtures/make_cip_vectors.py).

#include "cip.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dos_test_util.h"
#include "fil.h"
#include "log.h"

namespace {

// Checks the two ciphers and the file rewriting built on them: the position cipher that the file
// manager applies to "e" files, and the key-text cipher of message files. Expected bytes come from
// fixture files, so an error made alike in both directions still shows. CipDrive gives each file
// test a DOS drive and puts the process-wide security key and logging back afterwards. The refusal
// and rename tests compare the directory listing as well as the contents, because a leftover
// temporary or old copy is also a failure.
std::string readHost(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}
std::string fixture(const char* name) { return readHost(std::string(OMAIL_TEST_DIR) + "/fixtures/" + name); }

// Takes two digits per byte; a single digit left at the end is dropped.
std::vector<uint8_t> unhex(const std::string& h) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
}

// Builds the length-prefixed form that the cipher functions take. The length has one byte, so s
// may have at most 255 characters.
std::vector<uint8_t> pstr(const std::string& s) {
    std::vector<uint8_t> p(s.size() + 1);
    p[0] = static_cast<uint8_t>(s.size());
    for (size_t i = 0; i < s.size(); ++i) p[i + 1] = static_cast<uint8_t>(s[i]);
    return p;
}

class CipDrive : public DosDrive {
protected:
    void SetUp() override {
        DosDrive::SetUp();
        ASSERT_EQ(filInit(), 0);
        logSetEnabled(false);
    }
    void TearDown() override {
        filSetSecurityKey(0);
        logSetEnabled(true);
        DosDrive::TearDown();
    }
    // Writes bytes through an "e" file (the security key scrambles them).
    void putEnciphered(const char* path, const std::string& bytes) {
        FileNumber n = 0;
        ASSERT_EQ(filOpen(path, "w+e", nullptr, &n), 0);
        // The write count is a uint16_t, so longer contents have to go out in pieces.
        for (size_t at = 0; at < bytes.size(); at += 1000) {
            size_t part = std::min<size_t>(1000, bytes.size() - at);
            ASSERT_EQ(filWriteExact(&n, bytes.data() + at, static_cast<uint16_t>(part)), 0);
        }
        ASSERT_EQ(filClose(&n), 0);
    }
    std::string getDeciphered(const char* path) {
        FileNumber n = 0;
        std::string out;
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and this
        // function returns a string.
        EXPECT_EQ(filOpen(path, "re", nullptr, &n), 0);
        char buf[700];
        for (;;) {
            uint16_t got = 0;
            EXPECT_EQ(filRead(&n, buf, sizeof buf, &got), 0);
            if (got == 0) break;
            out.append(buf, got);
        }
        EXPECT_EQ(filClose(&n), 0);
        return out;
    }
};

}  // namespace

TEST(CipPosition, GoldenVectors) {
    std::istringstream lines(fixture("cipher_vectors.txt"));
    std::string keyHex, plainHex, encHex;
    int counter = 0, cases = 0;
    while (lines >> keyHex >> counter >> plainHex >> encHex) {
        uint32_t key = static_cast<uint32_t>(std::stoul(keyHex, nullptr, 16));
        std::vector<uint8_t> plain = unhex(plainHex), enc = unhex(encHex), buf = plain;
        // The first argument chooses the direction, 1 to encipher and 0 to decipher. The second
        // call works on the output of the first, so it must bring the plain bytes back.
        filCipher(1, key, static_cast<uint8_t>(counter), buf.data(), static_cast<uint16_t>(buf.size()));
        EXPECT_EQ(buf, enc) << keyHex << " " << counter;
        filCipher(0, key, static_cast<uint8_t>(counter), buf.data(), static_cast<uint16_t>(buf.size()));
        EXPECT_EQ(buf, plain) << keyHex << " " << counter;
        ++cases;
    }
    // Without this count a missing or cut-off fixture would pass, since the loop would just run
    // fewer times.
    EXPECT_EQ(cases, 32);
}

TEST_F(CipDrive, EFileRoundTripsAtOddPositions) {
    filSetSecurityKey(0x9E3779B9u);
    const uint32_t positions[] = {0, 1, 3, 255, 256, 300, 301, 511, 1023, 4097};
    const uint16_t sizes[] = {1, 7, 10, 255, 513, 1500};
    // Mirrors what the file should hold. 8000 bytes are enough, as the furthest write ends at 4097
    // + 1500 = 5597.
    std::string model(8000, '\0');
    FileNumber n = 0;
    ASSERT_EQ(filOpen("T:\\E.DAT", "w+e", nullptr, &n), 0);
    unsigned seed = 1;
    for (uint32_t at : positions)
        for (uint16_t size : sizes) {
            std::string bytes(size, '\0');
            // A fixed seed makes the bytes the same in each run, so a failure can be repeated.
            for (char& c : bytes) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
            ASSERT_EQ(filSeek(&n, static_cast<int32_t>(at), 0), 0);
            ASSERT_EQ(filWriteExact(&n, bytes.data(), size), 0);
            // The ranges overlap, and later writes replace earlier ones here just as they do in
            // the file.
            model.replace(at, size, bytes);
            std::string back(size, '\0');
            ASSERT_EQ(filSeek(&n, static_cast<int32_t>(at), 0), 0);
            uint16_t got = 0;
            ASSERT_EQ(filRead(&n, back.data(), size, &got), 0);
            EXPECT_EQ(got, size);
            EXPECT_EQ(back, bytes) << at << " " << size;
        }
    ASSERT_EQ(filClose(&n), 0);
    // Each stored byte is the cipher of the byte at its own position.
    std::string disk = get("E.DAT");
    ASSERT_EQ(disk.size(), 4097u + 1500u);
    for (size_t i = 0; i < disk.size(); i += 37) {
        // The writes below 4097 reach furthest from 1023 with 1500 bytes, to 2523. The gap up to
        // 4097 was not enciphered, so the comparison below would not fit it.
        if (i >= 1023u + 1500u && i < 4097u) continue;  // never written: a hole of zeros
        uint8_t b = static_cast<uint8_t>(model[i]);
        // The counter is the low byte of the position: byte 300 is enciphered with 44.
        filCipher(1, 0x9E3779B9u, static_cast<uint8_t>(i & 0xFF), &b, 1);
        EXPECT_EQ(static_cast<uint8_t>(disk[i]), b) << i;
    }
    // Without a key an "e" file is stored as it is.
    filSetSecurityKey(0);
    putEnciphered("T:\\PLAIN.DAT", "as it is");
    EXPECT_EQ(get("PLAIN.DAT"), "as it is");
}

TEST_F(CipDrive, MessageFileGolden) {
    const std::string plain = fixture("message_plain.bin");
    put("MSG.DAT", plain);
    auto key = pstr("Secret Key");
    ASSERT_EQ(cipEncryptFile(1, key.data(), "T:\\MSG.DAT", false), 0);
    EXPECT_EQ(get("MSG.DAT"), fixture("message_enc.bin"));
    EXPECT_EQ(files(), std::set<std::string>{"MSG.DAT"});  // no temporary or old copy left

    // Works because the case map turns both spellings into the same working key before the key
    // block is checked.
    auto other = pstr("sECRET kEY");  // the same key in other letter case
    uint16_t type = 0;
    ASSERT_EQ(cipDecryptFile(other.data(), "T:\\MSG.DAT", &type, false), 0);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(get("MSG.DAT"), plain);
    EXPECT_EQ(files(), std::set<std::string>{"MSG.DAT"});
}

TEST_F(CipDrive, StoredMessageFileGolden) {
    filSetSecurityKey(0x13572468u);
    const std::string plain = fixture("message_plain.bin");
    putEnciphered("T:\\MSG.DAT", plain);
    auto key = pstr("secret key");
    ASSERT_EQ(cipEncryptFile(1, key.data(), "T:\\MSG.DAT", true), 0);
    // get sees the raw disk bytes with both layers on them; getDeciphered takes off the security
    // key's layer and must give the same file as the unstored case.
    EXPECT_EQ(get("MSG.DAT"), fixture("message_enc_e.bin"));
    EXPECT_EQ(getDeciphered("T:\\MSG.DAT"), fixture("message_enc.bin"));
    uint16_t type = 0;
    ASSERT_EQ(cipDecryptFile(key.data(), "T:\\MSG.DAT", &type, true), 0);
    EXPECT_EQ(getDeciphered("T:\\MSG.DAT"), plain);
}

TEST_F(CipDrive, EmptyFile) {
    put("EMPTY.DAT", "");
    auto key = pstr("ab");
    ASSERT_EQ(cipEncryptFile(1, key.data(), "T:\\EMPTY.DAT", false), 0);
    EXPECT_EQ(get("EMPTY.DAT"), fixture("empty_enc.bin"));
    // The 25-byte header plus the key block for "ab", one length byte and two characters. No data
    // block follows, since cipCopyBlocks stops at the first empty read.
    EXPECT_EQ(get("EMPTY.DAT").size(), 25u + 3u);
    uint16_t type = 0;
    ASSERT_EQ(cipDecryptFile(key.data(), "T:\\EMPTY.DAT", &type, false), 0);
    EXPECT_EQ(get("EMPTY.DAT"), "");
}

TEST_F(CipDrive, RefusedFilesStayAsTheyWere) {
    const std::string enc = fixture("message_enc.bin");
    std::string type2 = enc;
    // "ENCRYPTED: " has 11 characters, so the type digits start at 11. After them come 'H', a
    // comma and a space, which puts the version digits at 18.
    type2.replace(11, 4, "0002");
    std::string version2 = enc;
    version2.replace(18, 4, "0002");
    struct Case {
        const char* what;
        std::string bytes;
        std::string key;
        StatusCode status;
    };
    // The cases stop at successive stages: the empty key before a file is opened, the bad headers
    // at the length check or the parser, and the rest at the type and version or at the key block.
    // "header only" parses well and fails because no key block follows.
    const Case cases[] = {
        {"wrong key", enc, "Secret Kex", kCipWrongKey},
        {"shorter key", enc, "Secret", kCipWrongKey},
        {"type 2", type2, "Secret Key", kCipWrongKey},
        {"version 2", version2, "Secret Key", kCipWrongKey},
        {"no header", std::string(40, 'x'), "Secret Key", kCipBadHeader},
        {"short file", "ENCRYPTED: 0001H", "Secret Key", kCipBadHeader},
        {"header only", enc.substr(0, 25), "Secret Key", kCipWrongKey},
        {"empty key", enc, "", kCipBadArgument},
    };
    for (const Case& c : cases) {
        put("MSG.DAT", c.bytes);
        auto key = pstr(c.key);
        uint16_t type = 0;
        EXPECT_EQ(cipDecryptFile(key.data(), "T:\\MSG.DAT", &type, false), c.status) << c.what;
        EXPECT_EQ(get("MSG.DAT"), c.bytes) << c.what;
        EXPECT_EQ(files(), std::set<std::string>{"MSG.DAT"}) << c.what;
    }
    auto key = pstr("k");
    EXPECT_EQ(cipEncryptFile(0, key.data(), "T:\\MSG.DAT", false), kCipBadArgument);
    EXPECT_EQ(cipEncryptFile(2, key.data(), "T:\\MSG.DAT", false), kCipBadArgument);
    // The source is opened before the temporary file is created, so a missing source leaves
    // nothing to clean up.
    EXPECT_EQ(cipEncryptFile(1, key.data(), "T:\\NONE.DAT", false), kFilMissing);
    EXPECT_EQ(files(), std::set<std::string>{"MSG.DAT"});
}

TEST(CipParts, HeaderAndKeyBlock) {
    uint8_t h[32];
    uint8_t* end = nullptr;
    EXPECT_EQ(cipFormatHeader(h, 1, 1, true, &end), 25u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(h), 25), std::string("ENCRYPTED: 0001H, 0001H.\x1a"));
    EXPECT_EQ(end, h + 25);
    EXPECT_EQ(cipFormatHeader(h, 0xABC, 0x1F, false, nullptr), 25u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(h), 25), std::string("ENCRYPTED: 0ABCH, 001FH\r\n"));

    auto key = pstr("KEY");
    uint8_t block[4];
    ASSERT_EQ(cipWriteKeyBlock(block, key.data(), cipEncipherType1, &end), 0);
    EXPECT_EQ(end, block + 4);
    // The sum is 75 + 69 + 89 = 233. The length byte becomes 3 + 233 + 75 = 311, which is 55 mod
    // 256. The fourth byte is enciphered with 'K' again because the three-character key has
    // wrapped round.
    const uint8_t sum = static_cast<uint8_t>('K' + 'E' + 'Y');
    const uint8_t want[4] = {static_cast<uint8_t>(3 + sum + 'K'), static_cast<uint8_t>('K' + sum + 'E'),
                             static_cast<uint8_t>('E' + sum + 'Y'), static_cast<uint8_t>('Y' + sum + 'K')};
    EXPECT_EQ(std::memcmp(block, want, 4), 0);
    EXPECT_EQ(cipCheckKeyBlock(block, key.data(), cipDecipherType1, nullptr), 0);
}

namespace {
// Number of coming renames that fail before failingRename passes calls on to filRename. Moving the
// original aside goes through filReplace and does not use up a failure.
int g_renameFailures = 0;
StatusCode failingRename(const char* from, const char* to) {
    if (g_renameFailures > 0) {
        --g_renameFailures;
        return kFilIoError;
    }
    return filRename(from, to);
}
}  // namespace

// The new file cannot be renamed in: the original comes back under its name
// and nothing else is left behind.
TEST_F(CipDrive, FailedRenameKeepsTheOriginal) {
    const std::string plain = fixture("message_plain.bin");
    const std::string enc = fixture("message_enc.bin");
    auto key = pstr("Secret Key");
    cipSetRename(failingRename);
    put("MSG.DAT", plain);
    // One failure hits the rename of the new file; the next rename, which puts the original back,
    // succeeds.
    g_renameFailures = 1;
    EXPECT_EQ(cipEncryptFile(1, key.data(), "T:\\MSG.DAT", false), kFilIoError);
    EXPECT_EQ(get("MSG.DAT"), plain);
    EXPECT_EQ(files(), std::set<std::string>{"MSG.DAT"});
    put("MSG.DAT", enc);
    g_renameFailures = 1;
    uint16_t type = 0;
    EXPECT_EQ(cipDecryptFile(key.data(), "T:\\MSG.DAT", &type, false), kFilIoError);
    EXPECT_EQ(get("MSG.DAT"), enc);
    EXPECT_EQ(files(), std::set<std::string>{"MSG.DAT"});
    // Even the way back failing leaves one complete copy, under the old copy's name.
    g_renameFailures = 2;
    // The second failure hits the way back. finish still deletes the temporary file, so the single
    // file left is the original under its aside name.
    EXPECT_EQ(cipDecryptFile(key.data(), "T:\\MSG.DAT", &type, false), kFilIoError);
    std::set<std::string> left = files();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(get(*left.begin()), enc);
    // The hook is a global that outlives the test, so later tests need the default back.
    cipSetRename(nullptr);
}
