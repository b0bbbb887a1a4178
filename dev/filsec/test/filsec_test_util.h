// A fresh drive T: with the security file's product paths on it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dos_test_util.h"
#include "fil.h"
#include "filsec.h"
#include "log.h"

// Gives the security tests a drive T: and a replaceable outside world. Tests change the fields of
// one shared SecWorld, and the seams handed to the module read it at every call, so a change
// counts from the next call on. SecDrive resets that state before each test and takes the seams
// away afterwards. Its helpers write and read enciphered files under the current key, so a key
// must be set before they are used.
inline std::string readHost(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}
inline std::string fixture(const char* name) { return readHost(std::string(OMAIL_TEST_DIR) + "/fixtures/" + name); }

struct SecWorld {
    std::string configured;
    std::string net;          // "" unknown
    bool netStore = false;
    // Answer of the administrator seam: 1 yes, 0 no, -1 unknown.
    int admin = -1;
    std::vector<std::string> rights;
    bool rightsFail = false;
    const char* env = nullptr;  // OMAILKEYSTART
};
inline SecWorld& world() {
    static SecWorld w;
    return w;
}

// Other file numbers give an empty path.
inline void testProductPath(uint16_t file, char* out, size_t size) {
    const char* name = file == kFilSecFile ? "T:\\SECURITY.DAT"
                       : file == kFilSecRewriteFile ? "T:\\SECURITY.NEW"
                       : file == kFilSecMemberFile ? "T:\\MEMBERS.LST"
                                                    : "";
    std::snprintf(out, size, "%s", name);
}

inline const FilSecSeams& testSeams() {
    // The values are matched to the members of FilSecSeams by position, so their order must follow
    // that type. The object is static because the module is given its address.
    static const FilSecSeams s{
        testProductPath,
        []() -> const char* { return world().configured.c_str(); },
        []() { return world().netStore; },
        []() -> const char* { return "T:\\"; },
        []() -> const char* { return nullptr; },
        [](const char*, char* out, size_t size) {
            // False tells the module that the network name is unknown.
            if (world().net.empty()) return false;
            std::snprintf(out, size, "%s", world().net.c_str());
            return true;
        },
        [](const char*) { return world().admin; },
        nullptr,
        [](int, const char*, std::vector<std::string>* names) -> StatusCode {
            // A failing read leaves the caller's list untouched.
            if (world().rightsFail) return 1397;
            *names = world().rights;
            return 0;
        },
        [](int, const char*, const std::vector<std::string>& names) -> StatusCode {
            world().rights = names;
            return 0;
        },
        nullptr,
        nullptr,
        [](const char* name) -> const char* {
            // Any other variable counts as not set.
            return std::strcmp(name, "OMAILKEYSTART") == 0 ? world().env : nullptr;
        },
    };
    return s;
}

class SecDrive : public DosDrive {
protected:
    void SetUp() override {
        DosDrive::SetUp();
        ASSERT_EQ(filInit(), 0);
        logSetEnabled(false);
        // State is reset before the seams are plugged in, so the module cannot see values from an
        // earlier test; filSecTerm then drops any key still set.
        world() = SecWorld{};
        filSecSetSeams(&testSeams());
        filSecSetKeyStart(0);
        filSecTerm();
    }
    // Undoes SetUp in reverse: the module ends while its seams are still there, and the drive goes
    // last.
    void TearDown() override {
        filSecTerm();
        filSecSetSeams(nullptr);
        logSetEnabled(true);
        DosDrive::TearDown();
    }
    bool exists(const std::string& rel) const { return hostExists(rel); }
    // The bytes as an "e" file holds them under the current key.
    void putEnciphered(const char* path, const std::string& bytes) {
        // Everything goes out in one write with a 16-bit count, so bytes may hold at most 65535. A
        // failed ASSERT leaves only this helper, not the calling test.
        FileNumber n = 0;
        ASSERT_EQ(filOpen(path, "w+e", nullptr, &n), 0);
        ASSERT_EQ(filWriteExact(&n, bytes.data(), static_cast<uint16_t>(bytes.size())), 0);
        ASSERT_EQ(filClose(&n), 0);
    }
    std::string getDeciphered(const char* path) {
        FileNumber n = 0;
        EXPECT_EQ(filOpen(path, "re", nullptr, &n), 0);
        std::string out(70000, '\0');
        uint16_t got = 0;
        // Reads once, so of a longer file only the first 65000 bytes come back.
        EXPECT_EQ(filRead(&n, out.data(), 65000, &got), 0);
        EXPECT_EQ(filClose(&n), 0);
        out.resize(got);
        return out;
    }
};

// Security file bytes with the check byte made right.
inline std::string withCheckByte(std::string b) {
    b[6] = 0;
    unsigned sum = 0;
    for (unsigned char c : b) sum += c;
    // Brings the sum to a multiple of 256: a sum of 1000 leaves 232, so the byte is 24 and the
    // total 1024. The outer remainder turns 256 into 0 when the sum already fits. The input needs
    // at least 7 bytes.
    b[6] = static_cast<char>((256 - sum % 256) % 256);
    return b;
}
