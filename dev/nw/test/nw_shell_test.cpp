// Register calls, logical records, shell tables and connection selection.

#include "nw_fixture.h"

namespace {

// The shell is disabled when a test starts, so a test that never calls fakeEnable sees a machine
// without NetWare.
class NwShell : public NwMachine {};

TEST_F(NwShell, WithoutAShellTheRegistersComeBackUnchanged) {
    EXPECT_EQ(nwGetLockMode(), 0x02);               // AL of C602h: above 1, no shell
    EXPECT_EQ(nwGetConnectionNumber(), 0x0000);     // AH DCh cleared, AL as it went in
    EXPECT_EQ(nwGetPreferredConnection(), 0x01);    // AL of F001h
    uint32_t table = 0;
    EXPECT_EQ(nwGetShellTable(0xEF, 2, &table), kNwBadShellTable);  // no table address
}

TEST_F(NwShell, LockModeAndLogicalRecords) {
    ASSERT_TRUE(nw::fakeEnable(twoServers()));
    nw::Fake& f = nw::fakeState();
    // Marks the name as held by another station, so that locking it further down fails with 0xFE.
    f.heldElsewhere.insert("SYS:BUSY.DAT");
    EXPECT_EQ(nwGetLockMode(), 0);
    EXPECT_EQ(nwSetLockMode(1), 0);
    EXPECT_EQ(nwGetLockMode(), 1);

    // The counted name reaches the shell in DS:DX, the directive in AL, the timeout in BP.
    dosint::RealRegs seen;
    std::vector<uint8_t> name;
    // The spy returns false after copying what it needs, so the call still goes on to the fake
    // shell. It captures locals by reference and must be removed before they go out of scope.
    int spy = dosint::addHandler([&](uint8_t n, dosint::RealRegs& r) {
        if (n == 0x21 && dosint::hib(r.eax) == 0xD0) {
            seen = r;
            const uint8_t* p = dosint::realSpan(r.ds, dosint::lo(r.edx), 1);
            name.assign(p, p + 1 + p[0]);
        }
        return false;
    });
    uint8_t counted[254];
    ASSERT_EQ(nwMakeCountedName(counted, "SYS:MAIL\\A.DAT"), 0);
    EXPECT_EQ(nwLogLogicalRecord(counted, 3, 18), 0);
    EXPECT_EQ(dosint::lob(seen.eax), 3);
    EXPECT_EQ(dosint::lo(seen.ebp), 18);
    // DS is the transfer buffer's segment, not that of counted: the name was copied to where real
    // mode can reach it.
    EXPECT_EQ(seen.ds, dpmiBufferSegment());
    // 14 is the length byte, the number of characters in "SYS:MAIL\A.DAT".
    std::vector<uint8_t> want = {14};
    for (char c : std::string("SYS:MAIL\\A.DAT")) want.push_back(static_cast<uint8_t>(c));
    EXPECT_EQ(name, want);
    dosint::removeHandler(spy);

    ASSERT_EQ(nwMakeCountedName(counted, "SYS:BUSY.DAT"), 0);
    EXPECT_EQ(nwLogLogicalRecord(counted, 1, 0), 0xFE);
    // counted was overwritten with the busy name, so the first name is built again before it is
    // released.
    ASSERT_EQ(nwMakeCountedName(counted, "SYS:MAIL\\A.DAT"), 0);
    EXPECT_EQ(nwReleaseLogicalRecord(counted), 0);
    EXPECT_EQ(nwClearLogicalRecord(counted), 0);
    EXPECT_TRUE(f.logged.empty());
    // The record is no longer logged, so clearing it a second time fails.
    EXPECT_EQ(nwClearLogicalRecord(counted), 0xFF);
}

TEST_F(NwShell, CountedNamesStopAt253Characters) {
    uint8_t out[254] = {};
    struct Case { size_t length; uint8_t want; };
    // 253 characters and the length byte fill the 254 bytes of out exactly; 254 characters are one
    // too many. Empty text is accepted and gives a length of 0.
    const Case cases[] = {{0, 0}, {253, 0}, {254, 1}, {400, 1}};
    for (const Case& c : cases) {
        std::string text(c.length, 'N');
        // The marker must survive a refused name, which shows that nothing was written.
        out[0] = 0xEE;
        EXPECT_EQ(nwMakeCountedName(out, text.c_str()), c.want) << c.length;
        EXPECT_EQ(out[0], c.want == 0 ? c.length : 0xEE);
    }
    EXPECT_EQ(nwSwapWord(0x1234), 0x3412);
    EXPECT_EQ(nwSwapLong(0x12345678u), 0x78563412u);
}

TEST_F(NwShell, DriveInfoAndShellTablesAreFetchedOncePerTable) {
    ASSERT_TRUE(nw::fakeEnable(twoServers()));
    nw::Fake& f = nw::fakeState();
    struct Case { uint8_t drive; uint8_t flags; uint8_t connection; uint8_t handle; };
    // Drives count from 0 for A, so 5 is F and 6 is G. Drive 7 has no entry and reports zeros,
    // which must replace the 99s preset below.
    const Case cases[] = {{5, kNwDrivePermanent, 1, 3}, {6, kNwDriveTemporary, 2, 4}, {2, kNwDriveLocal, 0, 0},
                          {7, 0, 0, 0}};
    for (const Case& c : cases) {
        uint8_t connection = 99, handle = 99;
        EXPECT_EQ(nwGetDriveInfo(c.drive, &connection, &handle), c.flags);
        EXPECT_EQ(connection, c.connection);
        EXPECT_EQ(handle, c.handle);
    }
    uint8_t id = 0;
    EXPECT_EQ(nwConnectionOfServer("SRV2", &id), 0);
    EXPECT_EQ(id, 2);
    EXPECT_EQ(nwConnectionOfServer("SRV1", &id), 0);
    EXPECT_EQ(id, 1);
    // Four drive queries asked for table 2 once, and two server lookups asked for table 3 once.
    EXPECT_EQ(f.tablesAsked, (std::vector<uint8_t>{2, 3}));
    uint32_t p = 0;
    EXPECT_EQ(nwGetShellTable(0xEF, 1, &p), kNwBadShellTable);
    EXPECT_EQ(nwGetShellTable(0xEF, 5, &p), kNwBadShellTable);
    EXPECT_EQ(nwGetShellTable(0xEF, 4, &p), 0);
    // Names take 48 bytes each, so 96 bytes cover two servers and the second name starts at 48.
    const uint8_t* names = dpmiFarSpan(p, 96);
    ASSERT_NE(names, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(names + 48), "SRV2");

    // A server that answers its address but is not among the connections.
    f.servers[1].address[0] ^= 0xFF;
    // The tables are rebuilt while the first address byte is flipped from 0x40 to 0xBF. They keep
    // that value after the flip is undone, so SRV2's bindery address matches no entry.
    nw::fakeRefreshTables();
    f.servers[1].address[0] ^= 0xFF;
    nwSetPreferredConnection(2);
    EXPECT_EQ(nwConnectionOfServer("SRV2", &id), kNwServerNotConnected);
    EXPECT_EQ(nwConnectionOfServer("NOSUCH", &id), 0xFC);

    // The tables leave with the transfer buffer and are fetched again.
    dpmiFreeDosBuffer();
    ASSERT_EQ(dpmiAllocDosBuffer(), 0);
    // Forgets the earlier fetches, so that the list shows only what is asked for after the
    // reallocation.
    f.tablesAsked.clear();
    uint8_t connection = 0;
    nwGetDriveInfo(5, &connection, nullptr);
    EXPECT_EQ(connection, 1);
    EXPECT_EQ(f.tablesAsked, (std::vector<uint8_t>{2}));
}

TEST_F(NwShell, ConnectionOfPathAndServerVersion) {
    nw::Fake config = twoServers();
    config.servers[1].version = 4;
    config.preferred = 1;
    ASSERT_TRUE(nw::fakeEnable(config));
    nw::Fake& f = nw::fakeState();
    struct Case { const char* path; uint8_t want; uint8_t connection; };
    // A drive letter selects the connection of its drive, and a server name selects its own with
    // either slash after it. A failing path must leave the preferred connection at 1.
    const Case cases[] = {
        {"G:\\MAIL", 0, 2}, {"SRV2/SYS:MAIL", 0, 2}, {"SRV2\\SYS:MAIL", 0, 2}, {"F:\\", 0, 1},
        {"H:\\", kNwNotNetWare, 1}, {"SRV2", kNwBadPath, 1}, {"NOSUCH/SYS:X", 0xFC, 1}, {"", kNwBadPath, 1},
    };
    for (const Case& c : cases) {
        f.preferred = 1;
        uint8_t previous = 99;
        EXPECT_EQ(nwUseConnectionOfPath(c.path, &previous), c.want) << c.path;
        EXPECT_EQ(f.preferred, c.connection) << c.path;
        if (c.want == 0) {
            EXPECT_EQ(previous, 1) << c.path;
        }
    }

    uint8_t version = 0;
    f.preferred = 1;
    EXPECT_EQ(nwGetServerVersion("G:\\MAIL", &version), 0);
    EXPECT_EQ(version, 4);
    EXPECT_EQ(f.preferred, 1);
    // The preferred connection comes back also when the server cannot say.
    f.servers[1].failServerInfo = true;
    f.preferredHistory.clear();
    version = 0;
    EXPECT_EQ(nwGetServerVersion("G:\\MAIL", &version), kNwNotNetWare);
    EXPECT_EQ(version, 0);
    EXPECT_EQ(f.preferred, 1);
    // The final value 1 could also mean that nothing was switched; the history shows the change to
    // 2 and the return to 1.
    EXPECT_EQ(f.preferredHistory, (std::vector<uint8_t>{2, 1}));
}

TEST_F(NwShell, ConnectionSelection) {
    ASSERT_TRUE(nw::fakeEnable(twoServers()));
    EXPECT_EQ(nwGetPrimaryConnection(), 1);
    EXPECT_EQ(nwGetDefaultConnection(), 1);
    nwSetPreferredConnection(2);
    EXPECT_EQ(nwGetPreferredConnection(), 2);
    // The default was 1, the same as the primary, until a preferred connection was set; now it
    // follows the preferred one.
    EXPECT_EQ(nwGetDefaultConnection(), 2);
    nwSetPrimaryConnection(2);
    EXPECT_EQ(nwGetPrimaryConnection(), 2);
    EXPECT_EQ(nwGetConnectionNumber(), 5);
}

}  // namespace
