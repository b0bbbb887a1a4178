// The extensions library's session record: filled by 542 with the
// directory service's address and a new key, ended by 513, and taken by
// 407, 416, 429 and 524; the four text conversions count apart.
#include "pko_fixture.h"

namespace {

using namespace pko;

TEST_F(PkoRoot, SessionRecordsAreFilledEndedAndChecked) {
    // Three different server names keep the lookups apart: an answer of NC9, FS1 or FS2 shows
    // which setting it came from.
    ASSERT_EQ(adminSetConfig("server-name", "FS1"), kOk);
    ASSERT_EQ(adminSetConfig("naming-server", "NC9"), kOk);
    ASSERT_EQ(adminSetConfig("service-print@servers@net", "FS2"), kOk);
    NcSessionRecord a, b;
    ASSERT_EQ(PkoStartNcSessionX(0, 0, 3, 0xA1B2C3D4u, a), kOk);
    ASSERT_EQ(PkoStartNcSessionX(0, 0, 1, 7, b), kOk);
    EXPECT_EQ(a.started, 1);
    EXPECT_EQ(a.mode, 3);
    EXPECT_EQ(a.startValue, 0xA1B2C3D4u);
    EXPECT_NE(a.key, b.key);
    // The directory service: the naming server's own service.
    NcSession plain;
    // An ordinary session looks up the naming server's address independently, as the reference for
    // the one stored in the record.
    ASSERT_EQ(PkoStartNcSession(plain), kOk);
    ServiceAddress nc9{};
    ASSERT_EQ(PkoFindServerService(plain.handle, "NC9", kServerService, nc9), kOk);
    EXPECT_EQ(a.address, nc9);

    ServiceAddress got{};
    EXPECT_EQ(PkoFindServerServiceX(a, "FS1", 9, got), kOk);
    // The service number asked for comes back as byte 4 of the address.
    EXPECT_EQ(got[4], 9);
    EXPECT_EQ(PkoFindNamedServiceX(a, "PRINT@Servers@Net", got), kOk);
    uint16_t size = 16;
    std::string server;
    EXPECT_EQ(PkoWhereServiceRunsX(size, server, "PRINT@Servers@Net", b), kOk);
    EXPECT_EQ(server, "FS2");
    uint16_t member = 9;
    // The extended call must give whatever the plain one gives, so the test does not fix the
    // result itself.
    EXPECT_EQ(PkoTestSNcMembershipX(a, kAnn, "Nobody@Sales@Acme", 0, member), PkoTestNcMembership(kAnn, "Nobody@Sales@Acme", 0, member));

    // This copy keeps its started flag and key after the session ends. Its refusal below therefore
    // has to come from what the library remembers, not from cleared fields.
    NcSessionRecord old = a;
    ASSERT_EQ(PkoEndNcSessionX(a), kOk);
    EXPECT_EQ(a.started, 0);
    EXPECT_EQ(a.key, (std::array<uint8_t, 4>{}));
    NcSessionRecord never;
    struct Case { const char* what; const NcSessionRecord* record; };
    for (const Case& c : {Case{"ended", &old}, Case{"ended and cleared", &a}, Case{"never started", &never}}) {
        EXPECT_EQ(PkoFindServerServiceX(*c.record, "FS1", 7, got), 1011) << c.what;
        EXPECT_EQ(PkoFindNamedServiceX(*c.record, "PRINT@Servers@Net", got), 1011) << c.what;
        EXPECT_EQ(PkoWhereServiceRunsX(size, server, "PRINT@Servers@Net", *c.record), 1011) << c.what;
        EXPECT_EQ(PkoTestSNcMembershipX(*c.record, kAnn, "X@Y@Z", 0, member), 1011) << c.what;
        // Ending a session writes to the record, so a copy is passed and the three cases stay as
        // they were.
        NcSessionRecord copy = *c.record;
        EXPECT_EQ(PkoEndNcSessionX(copy), 1011) << c.what;
    }
    // A restarted session reuses the handle but not the key.
    NcSessionRecord again;
    ASSERT_EQ(PkoStartNcSessionX(0, 0, 3, 0, again), kOk);
    EXPECT_NE(again.key, old.key);
    // The old record is tried again while a new session is live: a reused handle must not bring it
    // back to life.
    EXPECT_EQ(PkoFindServerServiceX(old, "FS1", 7, got), 1011);
}

TEST_F(PkoRoot, TheFourConversionsCountApart) {
    using Conv = Result (*)(char*);
    struct Case { Conv f; const char* name; };
    const Case cases[] = {{PkoConvertText196, "PkoConvertText196"}, {PkoConvertText198, "PkoConvertText198"},
                          {PkoConvertText199, "PkoConvertText199"}, {PkoConvertText200, "PkoConvertText200"}};
    for (const Case& c : cases) {
        // Counts start from zero for each conversion, so the inner loop must find 1 for the one
        // called and 0 for the other three.
        resetCallCounts();
        // The conversions work in place, so they need a writable array and not a literal. This
        // name must come through unchanged.
        char text[] = "Ann@Sales@Acme";
        EXPECT_EQ(c.f(text), kOk);
        EXPECT_STREQ(text, "Ann@Sales@Acme");
        for (const Case& o : cases) EXPECT_EQ(callCount(o.name), o.f == c.f ? 1u : 0u) << c.name << " " << o.name;
    }
}

}  // namespace
