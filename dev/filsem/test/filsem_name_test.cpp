// Semaphore names and the NetWare lock names.

#include <cstring>
#include <string>
#include <vector>

#include "filsem_test_util.h"

using SemNames = SemDrive;

TEST_F(SemNames, ExpandName) {
    struct Case {
        const char* in;
        StatusCode status;
        const char* out;
    };
    const Case cases[] = {
        {"DATA.DBF", 0, "DATA????.DBF"},     {"RULES.F07", 0, "RULES???.F07"}, {"ABCDEFGH.XYZ", 0, "ABCDEFGH.XYZ"},
        {"A.B12", 0, "A???????.B12"},        {"NOEXT", kFilBadPath, nullptr},  {"DATA.DB", kFilBadPath, nullptr},
        {"TOOLONGNA.DBF", kFilBadPath, nullptr}, {".DBF", kFilBadPath, nullptr},
    };
    for (const Case& c : cases) {
        char name[32];
        std::strcpy(name, c.in);
        EXPECT_EQ(filSemExpandName(name), c.status) << c.in;
        if (c.out) {
            EXPECT_STREQ(name, c.out) << c.in;
        }
    }
}

// The stem is cut or filled with underscores to five characters, then three digits follow. Writing
// adds 512, so 5 gives 517, and 511 gives 1023, of which 023 is kept. Number 0 gives 000 for
// reading and writing alike and also changes the extension, as in D00.
TEST_F(SemNames, SemaphorePaths) {
    struct Case {
        const char* data;
        uint16_t number;
        bool write;
        const char* path;
    };
    const Case cases[] = {
        {"T:\\DATA.DBF", 5, false, "T:\\DATA_005.DBF"},  {"T:\\DATA.DBF", 5, true, "T:\\DATA_517.DBF"},
        {"T:\\DATA.DBF", 0, false, "T:\\DATA_000.D00"},  {"T:\\DATA.DBF", 0, true, "T:\\DATA_000.D00"},
        {"T:\\RULES.F07", 0, false, "RULES000.F00"},     {"T:\\RULES.F07", 511, true, "RULES023.F07"},
        {"T:\\RULES.707", 0, false, "T:\\RULES000.000"}, {"T:\\ABCDEFGH.TDB", 12, false, "T:\\ABCDE012.TDB"},
    };
    for (const Case& c : cases) {
        char out[kFilSemPathMax];
        ASSERT_EQ(filSemPath(c.data, c.number, c.write, out, sizeof out), 0) << c.data;
        std::string got = out;
        std::string want = c.path;
        if (want.rfind("T:", 0) != 0) want = "T:\\" + want;
        EXPECT_EQ(got, want) << c.data << " " << c.number;
    }
    char small[8];
    // T:\DATA_005.DBF needs 16 bytes with its terminator, so a buffer of 8 must be refused, not
    // filled with a cut name.
    EXPECT_EQ(filSemPath("T:\\DATA.DBF", 5, false, small, sizeof small), kFilBadPath);
    char out[kFilSemPathMax];
    EXPECT_EQ(filSemPath("T:\\NOEXT", 5, false, out, sizeof out), kFilBadPath);
}

namespace {
std::vector<std::string> g_locked;
uint8_t g_answer = 0;
uint16_t fakeMode() { return 1; }
uint8_t fakeDrive(uint8_t drive, uint8_t* conn, uint8_t* handle) {
    if (drive != 'T' - 'A') return 0x0F;
    *conn = 3;
    *handle = 7;
    return 0;
}
uint8_t fakeDirPath(uint8_t, char* buffer, size_t size) {
    std::snprintf(buffer, size, "%s", "SYS:MAIL");
    return 0;
}
uint8_t fakeServer(const char* server, uint8_t* id) {
    if (std::strcmp(server, "SRV") != 0) return 1;
    *id = 2;
    return 0;
}
uint8_t g_pref = 1;
uint8_t fakePref() { return g_pref; }
uint8_t fakeSetPref(uint8_t id) {
    g_pref = id;
    return 0;
}
// The name is length-prefixed: name[0] holds the length and the text starts at name + 1. The
// preferred connection is logged too, which shows where the lock was sent.
uint8_t fakeLog(const uint8_t* name, uint8_t directive, uint16_t timeout) {
    g_locked.push_back(std::string(reinterpret_cast<const char*>(name + 1), name[0]) + "/" +
                       std::to_string(directive) + "/" + std::to_string(timeout) + "/" + std::to_string(g_pref));
    return g_answer;
}
uint8_t fakeClear(const uint8_t* name) {
    g_locked.push_back("clear " + std::string(reinterpret_cast<const char*>(name + 1), name[0]));
    return 0;
}
// Filled by position, so the order must follow the members of FilNetWareOps.
const FilNetWareOps kFake{fakeMode, fakeDrive, fakeDirPath, fakeServer, fakePref, fakeSetPref, fakeLog, fakeClear};
}  // namespace

TEST_F(SemNames, NetWareLocks) {
    // Without a NetWare layer locks are not used.
    EXPECT_EQ(filNetLock("T:\\DATA.DBF", true, false), kFilSemLocksUnused);
    EXPECT_FALSE(filIsNetWareFile("T:\\DATA.DBF"));

    filSemSetNetWareOps(&kFake);
    g_locked.clear();
    g_answer = 0;
    EXPECT_EQ(filNetLock("T:\\data.dbf", true, false), 0);
    EXPECT_EQ(filNetLock("T:\\DATA.DBF", true, true), 0);
    EXPECT_EQ(filNetLock("SRV/SYS:\\A\\B.DBF", true, true), 0);
    EXPECT_EQ(filNetLock("T:\\DATA.DBF", false, false), 0);
    // The unknown server leaves no entry in the expected log below.
    EXPECT_EQ(filNetLock("OTHER/SYS:A.DBF", true, true), kFilBadPath);
    // Connection 3 comes from fakeDrive and 2 from fakeServer. A true third argument gives
    // directive 3, a false one 1.
    const std::vector<std::string> want = {"SYS:MAIL\\DATA.DBF/1/0/3", "SYS:MAIL\\DATA.DBF/3/0/3", "SYS:A\\B.DBF/3/0/2",
                                           "clear SYS:MAIL\\DATA.DBF"};
    EXPECT_EQ(g_locked, want);
    EXPECT_EQ(g_pref, 1);  // the preferred connection is given back
    EXPECT_TRUE(filIsNetWareFile("T:\\DATA.DBF"));
    EXPECT_TRUE(filIsNetWareFile("SRV/SYS:A.DBF"));

    // Locked by another station: in use at once, the timeout is 0.
    put("DATA.DBF", "x");
    g_answer = 0xFE;
    EXPECT_EQ(filInUse(false, false, "T:\\DATA.DBF"), kFilRefused);
    g_answer = 0;
    EXPECT_EQ(filInUse(false, false, "T:\\DATA.DBF"), 0);
}
