// The start-up decision: may this network user use this mailbox?

#include "filsec_test_util.h"

using SecInit = SecDrive;

// Runs filSecInit once for each row, every time with fresh files, names and drive kind, and
// compares the status and the secure mode left behind.
TEST_F(SecInit, DecisionTable) {
    const std::string plain = fixture("security_plain.bin");
    std::string refuse = plain;
    refuse[8] = 0x08;
    // Without a right check byte the open would fail as corrupt before the flags were looked at.
    refuse = withCheckByte(refuse);
    struct Case {
        const char* what;
        const char* configured;
        const char* net;
        const std::string* file;  // null: no security file
        bool remote;
        bool netStore;
        bool secure;
        // What the administrator seam answers: 1 yes, 0 no, -1 unknown.
        int admin;
        const char* members;      // member file, null: none
        StatusCode status;
        // Expected from filGetSecureMode afterwards. It can differ from secure: a stranger in
        // network store mode starts with secure off and ends with 1.
        uint8_t secureMode;
    };
    // For a stranger with a file on a remote local-store drive, secure mode refuses even an
    // administrator; with it off, an administrator or a name in the member file gets in. Member
    // lines match without regard to blanks and letter case, as "  STRANGER " shows.
    const Case cases[] = {
        {"no user name at all", "", "", nullptr, true, false, false, 1, nullptr, kFilSecNoUserName, 0},
        {"no file, local store", "Owner", "", nullptr, false, false, false, -1, nullptr, 0, 0},
        {"no file, secure mode", "Owner", "Owner", nullptr, false, true, true, -1, nullptr, 0, 1},
        {"no file, network store, unknown administrator", "Owner", "Other", nullptr, false, true, false, -1, nullptr, 0,
         1},
        {"no file, network store, member file", "Owner", "Other", nullptr, false, true, false, 0, "  Other  \r\n", 0, 0},
        {"file, no network name", "Owner", "", &plain, true, false, false, 1, nullptr, kFilSecNoUserName, 0},
        {"file on a local drive", "Owner", "Owner", &plain, false, false, false, 1, nullptr, kFilSecNotRemote, 0},
        {"the owner", "", "owner", &plain, true, false, true, -1, nullptr, 0, 1},
        {"a member", "Owner", "Member One", &plain, true, false, true, -1, nullptr, 0, 1},
        {"a refused user, secure mode", "Owner", "Refused User", &plain, true, false, true, -1, nullptr,
         kFilSecMayNotUse, 1},
        {"a refused user, secure mode off", "Owner", "Refused User", &plain, true, false, false, -1, nullptr, 0, 0},
        {"a stranger, secure mode", "Owner", "Stranger", &plain, true, false, true, 1, nullptr, kFilSecMayNotUse, 1},
        {"a stranger, administrator unknown", "Owner", "Stranger", &plain, true, false, false, -1, nullptr,
         kFilSecNotMember, 0},
        {"a stranger, not administrator", "Owner", "Stranger", &plain, true, false, false, 0, nullptr,
         kFilSecNotMember, 0},
        {"a stranger, administrator", "Owner", "Stranger", &plain, true, false, false, 1, nullptr, 0, 0},
        {"a stranger in the member file", "Owner", "Stranger", &plain, true, false, false, 0,
         "someone\r\n  STRANGER \r\n", 0, 0},
        {"network store, secure mode", "Owner", "Stranger", &plain, true, true, true, -1, nullptr, 0, 1},
        {"network store, a stranger", "Owner", "Stranger", &plain, true, true, false, -1, nullptr, 0, 1},
        {"open refused by the flags", "Owner", "Owner", &refuse, true, false, false, -1, nullptr, kFilSecRefused, 0},
        {"wrong owner in the file", "Member One", "Member One", &plain, true, false, false, 1, nullptr,
         kFilSecNotSecurityFile, 0},
    };
    for (const Case& c : cases) {
        // All rows share one drive, so files of the row before must go first; removing a missing
        // file is no error.
        std::filesystem::remove(root + "/SECURITY.DAT");
        std::filesystem::remove(root + "/MEMBERS.LST");
        if (c.file) {
            // The file is always enciphered under Owner's key, whatever the row configures. In the
            // last row Member One's key therefore cannot decipher it, and the status is
            // kFilSecNotSecurityFile.
            filSetSecurityKey(filSecKeyFromName("Owner"));
            putEnciphered("T:\\SECURITY.DAT", *c.file);
            // Cleared so that filSecInit has to set the key itself.
            filSetSecurityKey(0);
        }
        if (c.members) put("MEMBERS.LST", c.members);
        world().configured = c.configured;
        world().net = c.net;
        world().netStore = c.netStore;
        world().admin = c.admin;
        dos::TestFaults faults;
        // Drives count from 0 for A, so T is 19; -1 makes no drive remote.
        faults.remoteDrive = c.remote ? 'T' - 'A' : -1;
        dos::setTestFaults(faults);
        EXPECT_EQ(filSecInit(c.secure), c.status) << c.what;
        EXPECT_EQ(filGetSecureMode(), c.secureMode) << c.what;
        EXPECT_EQ(filOpenCount(), 0) << c.what;  // the security file is closed again
        // Once a user name is known the key is set, even when the mailbox is then refused.
        if (c.file && c.status != kFilSecNoUserName) {
            EXPECT_TRUE(filSecKeyIsSet()) << c.what;
        }
        // The key can be set only once, so it must be dropped before the next row.
        filSecTerm();
    }
}
