// Directory-services tests: a fresh drive T with the user's, the shared and
// the work directory, the product paths of the books, the personal-name
// rules of the product's resource sources, a transport driver whose
// platform code a test chooses, and the log in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "deroz.h"
#include "dir.h"
#include "dirint.h"
#include "dos_test_util.h"
#include "env.h"
#include "fil.h"
#include "filver.h"
#include "intlname.h"
#include "log.h"
#include "mem.h"
#include "rscc.h"
#include "tdb.h"

namespace dirtest {

// Sets up the surroundings in which a directory-services test runs. A process-wide environment
// opens the log once, while the Books fixture rebuilds the drive, the settings and the hooks
// around each test. Books hands the environment module a loader that answers a single resource,
// and the name module a rule block that is parsed once and then reused. The transport driver reads
// its platform code from shared static state, so SetUp puts that back to 2 before the test body
// runs.
class LogSandbox : public ::testing::Environment {
public:
    void SetUp() override {
        // mkdtemp overwrites the six X's in place, so the template has to be a writable string,
        // and afterwards it holds the real folder name.
        std::string tmpl = "/tmp/dirlog-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(0, logSetPath((dir_ + "/omail.log").c_str()));
    }
    void TearDown() override {
        // The log is closed before its folder is deleted, and the error_code overload keeps a
        // failed removal from throwing.
        logClose();
        logSetEnabled(false);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

private:
    std::string dir_;
};
// As an inline variable this registers one environment per program, however many test sources
// include the header; gtest takes ownership of the object.
inline ::testing::Environment* const kLogSandbox = ::testing::AddGlobalTestEnvironment(new LogSandbox);

// The product paths the books use.
inline std::vector<uint8_t> productList() {
    // The first byte is the directory kind. Each literal is split after it because a hex escape
    // takes every hex digit that follows: "\x01ADDR" would read A, D and D as part of the number.
    std::map<int, std::string> e = {{9, "\x04" "OMT%05u.TMP"}, {10, "\x01" "ADDRBOOK.TDB"}, {11, "\x01" "ADDRNAME.TDB"},
                                    {12, "\x04" "ADDRTEMP.TDB"}, {20, "\x03" "PUBDIR.T??"},
                                    {21, "\x03" "PUBDIR.N??"}, {23, "\x01" "OMAILDIR.JNL"},
                                    {24, "\x04" "DIRJRNL.TMP"}};
    // A two-byte count, high byte first, then 24 NUL-terminated entries. A number missing from the
    // map still adds its NUL, so entry 20 stays the twentieth.
    std::vector<uint8_t> d{0, 24};
    for (int n = 1; n <= 24; ++n) {
        auto it = e.find(n);
        if (it != e.end()) d.insert(d.end(), it->second.begin(), it->second.end());
        d.push_back(0);
    }
    return d;
}

inline bool loadResource(const char* type, int16_t id, std::vector<uint8_t>* out) {
    // Exactly four bytes of the type are compared, so it needs no terminator.
    if (std::string(type, 4) == "CST#" && id == 1792) {
        *out = productList();
        return true;
    }
    return false;
}

// "STR#" 1541 of the product's resource sources.
inline StatusCode nameRules(std::vector<uint8_t>* block) {
    // Parsed on the first call and kept for the program's life. If the resource is not found, the
    // test making that first call fails, and later calls get the same empty block with status 0.
    static const std::vector<uint8_t> rules = [] {
        RsccSource s;
        std::vector<std::string> errors;
        rsccParseFile(std::string(OMAIL_RES_DIR) + "/prg.rsrc", s, errors);
        rsccResolve(s, errors);
        for (const auto& r : s.resources)
            if (std::string(r.type.begin(), r.type.end()) == "STR#" && r.id == 1541) return r.data;
        ADD_FAILURE() << "no name rules";
        return std::vector<uint8_t>();
    }();
    *block = rules;
    return 0;
}

// Returned by reference so that a test can assign to it; the installed driver asks again at each
// call and sees the new code at once.
inline uint16_t& platform() {
    static uint16_t code = 2;
    return code;
}
inline uint16_t driverKind() { return platform(); }
inline const TransportDriver& driver() {
    static TransportDriver d = [] {
        TransportDriver t{};
        t.pkoDriverKind = driverKind;
        return t;
    }();
    return d;
}

inline PStrByte* pstr(PStrByte out[256], const std::string& text) {
    // The length byte can count to 255 at most, so a text of 300 characters is cut to 255 and
    // fills the 256-byte buffer exactly.
    size_t n = text.size() > 255 ? 255 : text.size();
    out[0] = static_cast<PStrByte>(n);
    std::memcpy(out + 1, text.data(), n);
    return out;
}
inline std::string str(const PStrByte* p) { return std::string(reinterpret_cast<const char*>(p + 1), p[0]); }

// Takes handles until none is left, counts them and gives them all back, so equal counts before
// and after an operation show that it kept none.
inline int freeHandles() {
    std::vector<MemHandle> taken;
    while (MemHandle h = memNewHandle(0)) taken.push_back(h);
    for (MemHandle h : taken) memDisposeHandle(h);
    return static_cast<int>(taken.size());
}

class Books : public DosDrive {
protected:
    EnvSeams seams_;
    void SetUp() override {
        DosDrive::SetUp();
        ASSERT_EQ(filInit(), 0);
        ASSERT_EQ(memInit(), 0);
        // Ended first so that tdbInit starts from a closed state, whatever ran before.
        tdbTerm();
        ASSERT_EQ(tdbInit(), 0);
        std::filesystem::create_directories(host("USER"));
        std::filesystem::create_directories(host("SHARED"));
        std::filesystem::create_directories(host("WORK"));
        seams_ = EnvSeams{};
        seams_.loadResource = loadResource;
        // The seams are a member, not a local, so the address passed here stays good until
        // TearDown replaces it.
        envSetSeams(&seams_);
        ASSERT_EQ(envSetDirKind(kDirUser, "T:\\USER", nullptr), 0);
        ASSERT_EQ(envSetDirKind(kDirShared, "T:\\SHARED", nullptr), 0);
        ASSERT_EQ(envSetDirKind(kDirWork, "T:\\WORK", nullptr), 0);
        intlSetNameRulesSource(nameRules);
        platform() = 2;
        mtlSetDriver(&driver());
        // Readers and the writer of the public set are told apart by the
        // tests themselves; no station marker is left in the folder.
        filVerSetInUse([](bool, bool, const char*) -> StatusCode { return 0; });
        dirSetBookOptions(kDirBookPrivate | kDirBookPublic, 0);
        dirSetOptionWord(0);
    }
    void TearDown() override {
        dirTerm();
        dirTerm();
        dirSetComputeVersions(nullptr);
        dirSetOpenFault(0, 0);
        dirSetNameServices(nullptr);
        dirSetPublicOnly(false);
        filVerSetInUse(nullptr);
        mtlSetDriver(nullptr);
        intlSetNameRulesSource(nullptr);
        envTerm();  // frees the directory texts
        envSetSeams(nullptr);
        tdbTerm();
        DosDrive::TearDown();
    }
    bool tempExists() const { return hostExists("WORK/ADDRTEMP.TDB"); }
};

}  // namespace dirtest
