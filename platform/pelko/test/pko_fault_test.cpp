// Fault rules of the root: each one reached through the calls it affects.
#include "pko_fixture.h"

#include <algorithm>

namespace {

using namespace pko;

// Gives the root one-line fault rules through adminAddFault and checks what the calls they name
// answer afterwards. Counted rules are used up by matching calls and then leave the list that
// adminListFaults returns, while an "unreachable" rule holds until adminClearFaults. A lost
// session stays lost, and a "missing" rule takes one entry out of the table that exportTable
// builds. The tests that try several rules in a loop clear the old ones first, because the rules
// live in the root and not in a session.
TEST_F(PkoRoot, BusyAndFailRulesAreUsedUpInOrder) {
    uint16_t s = start(kAnn);
    ASSERT_EQ(adminAddFault("busy PkoCountNewMailMsgs 2"), kOk);
    ASSERT_EQ(adminAddFault("fail PkoInitNewMailEnvelope 3010"), kOk);
    ASSERT_EQ(adminAddFault("fail * 65535 1"), kOk);
    uint16_t n = 0;
    // The first matching rule answers; the wildcard waits for another call.
    EXPECT_EQ(PkoCountNewMailMsgs(s, kAnn, n), kBusy);
    EXPECT_EQ(PkoCountNewMailMsgs(s, kAnn, n), kBusy);
    std::string id;
    // This rule was added without a count and serves one call. It stands before the wildcard, so
    // the wildcard is still unused here.
    EXPECT_EQ(PkoInitNewMailEnvelope(s, id), kEnvelopeRefused);
    // Both uses of the busy rule are gone, so the wildcard is now the first match. Its 65535 is
    // the largest code that fits in 16 bits.
    EXPECT_EQ(PkoCountNewMailMsgs(s, kAnn, n), 65535);
    EXPECT_EQ(PkoCountNewMailMsgs(s, kAnn, n), kOk);
    // The 3010 rule and the wildcard are both spent, so the same call that was refused above now
    // goes through.
    ASSERT_EQ(PkoInitNewMailEnvelope(s, id), kOk);
    std::vector<std::string> left;
    ASSERT_EQ(adminListFaults(left), kOk);
    EXPECT_TRUE(left.empty());
}

TEST_F(PkoRoot, AfterCountsLetCallsPassBeforeTheRuleApplies) {
    uint16_t s = start(kAnn);
    struct Case {
        const char* rule;
        std::vector<Result> answers;  // of the next calls of PkoCountNewMailMsgs
    };
    // A rule reads as code, optional count, optional "after" number. With "3002 2 after 1" the
    // first call passes, the second and third answer 3002, and the fourth passes. Without a count
    // the rule covers one call. Each list ends with a kOk to show that the rule has stopped.
    const Case cases[] = {
        {"fail PkoCountNewMailMsgs 3002 1 after 2", {kOk, kOk, 3002, kOk}},
        {"fail PkoCountNewMailMsgs 3002 after 1", {kOk, 3002, kOk}},
        {"fail PkoCountNewMailMsgs 3002 2 after 1", {kOk, 3002, 3002, kOk}},
        {"busy PkoCountNewMailMsgs 1 after 1", {kOk, kBusy, kOk}},
        {"fail PkoCountNewMailMsgs 3002 1 after 0", {3002, kOk}},
    };
    for (const Case& c : cases) {
        // A rule left over from a failed case would otherwise answer the calls of the next one.
        ASSERT_EQ(adminClearFaults(), kOk);
        ASSERT_EQ(adminAddFault(c.rule), kOk) << c.rule;
        for (size_t i = 0; i < c.answers.size(); ++i) {
            uint16_t n = 0;
            EXPECT_EQ(PkoCountNewMailMsgs(s, kAnn, n), c.answers[i]) << c.rule << " call " << i;
        }
        std::vector<std::string> left;
        ASSERT_EQ(adminListFaults(left), kOk);
        EXPECT_TRUE(left.empty()) << c.rule;
    }
    // Calls of other names do not count against the rule.
    ASSERT_EQ(adminAddFault("fail PkoCountNewMailMsgs 3002 1 after 1"), kOk);
    // If this call used up the "after 1", the first count below would already answer 3002.
    MailboxStats st;
    EXPECT_EQ(PkoGetMailboxStats(s, kAnn, "General", st), kOk);
    uint16_t n = 0;
    EXPECT_EQ(PkoCountNewMailMsgs(s, kAnn, n), kOk);
    EXPECT_EQ(PkoCountNewMailMsgs(s, kAnn, n), 3002);
    // The word "after" needs a number, and nothing may follow that number.
    for (const char* bad : {"fail PkoCountNewMailMsgs 3002 after", "fail PkoCountNewMailMsgs 3002 after x",
                            "busy PkoCountNewMailMsgs after 1 2"})
        EXPECT_EQ(adminAddFault(bad), kBadArgument) << bad;
}

TEST_F(PkoRoot, LostSessionStaysLostUntilANewOneStarts) {
    uint16_t s = start(kAnn);
    // The rule names no session or call. The next call on s triggers it, and s then keeps
    // answering kSessionLost without a further rule.
    ASSERT_EQ(adminAddFault("lose-session"), kOk);
    MailboxStats st;
    EXPECT_EQ(PkoGetMailboxStats(s, kAnn, "General", st), kSessionLost);
    uint16_t n;
    EXPECT_EQ(PkoCountNewMailMsgs(s, kAnn, n), kSessionLost);
    uint16_t s2 = start(kAnn);
    EXPECT_EQ(PkoGetMailboxStats(s2, kAnn, "General", st), kOk);
    // Ending a lost session still succeeds, so a caller can close it in the usual way.
    EXPECT_EQ(PkoEndMailSession(s), kOk);
}

TEST_F(PkoRoot, UnreachableServicesFailTheirCalls) {
    uint16_t s = start(kAnn);
    // Each entry keeps its output variables inside its own lambda, because only the result
    // matters. Codes without a shown constant stand as plain numbers.
    struct { const char* area; std::function<Result()> call; Result want; } cases[] = {
        {"mail", [&] { uint16_t n; return PkoCountNewMailMsgs(s, kAnn, n); }, kMailUnreachable},
        {"mail", [] { uint16_t r, x; return PkoStartMailSession(kBob, "MAILSVC@Servers@Net", r, x); }, kMailUnreachable},
        {"mail", [] { uint32_t a; int16_t z; std::string n; return PkoGetTime(a, z, n); }, kMailUnreachable},
        {"ncda", [] { std::string p, sv, sr; uint16_t k, w; return PkoOpenNcdaSocket(p, 1, sv, sr, 25, 5, k, w); },
         kNcdaUnreachable},
        {"ncda", [] { uint16_t d; return PkoStartNcdaSession("NCDA1:8103", d); }, kNcdaUnreachable},
        {"server", [] { std::string t; uint16_t r; uint32_t a, b; return PkoGetSvrRev("Z", t, r, a, b); }, 8801},
        {"server", [] { std::string t; return PkoFindSvc(15, t); }, 8801},
        {"naming", [] { std::string n = "a@b@c"; return PkoFormatNcName(n); }, 1002},
        {"naming", [] { std::string v, t; return PkoGetNcProfileEntry(kAnn, "setmail", v, t); }, 1002},
    };
    for (auto& c : cases) {
        ASSERT_EQ(adminClearFaults(), kOk);
        // The check asks only for a different answer, not for kOk. It proves that the code
        // expected below comes from the rule and not from the call's arguments.
        EXPECT_NE(c.call(), c.want) << c.area << " reachable";
        ASSERT_EQ(adminAddFault(std::string("unreachable ") + c.area), kOk);
        EXPECT_EQ(c.call(), c.want) << c.area;
        // A second call tells this rule apart from a counted one, which would be used up by now.
        EXPECT_EQ(c.call(), c.want) << c.area << " stays unreachable";
    }
    ASSERT_EQ(adminClearFaults(), kOk);
    // The login identity is the workstation's own and needs no server.
    ASSERT_EQ(adminAddFault("unreachable server"), kOk);
    std::string name;
    EXPECT_EQ(PkoGetUserName(name), kOk);
}

TEST_F(PkoRoot, ServiceRevisionsComeFromTheRootsSettings) {
    struct { const char* key; const char* value; } settings[] = {
        {"mail-revision", "7"}, {"server-revision", "41050"}, {"svr-rev-result", "1080"},
    };
    for (auto& c : settings) ASSERT_EQ(adminSetConfig(c.key, c.value), kOk);
    uint16_t rev = 0, s = 0;
    ASSERT_EQ(PkoStartMailSession(kAnn, "MAILSVC@Servers@Net", rev, s), kOk);
    EXPECT_EQ(rev, 7);
    std::string port, text;
    ASSERT_EQ(PkoGetDriveZPort(port), kOk);
    uint16_t srev = 0;
    uint32_t a, b;
    // The result is the svr-rev-result setting, and the revision is filled in all the same. A
    // caller may therefore read srev although the answer is not kOk.
    EXPECT_EQ(PkoGetSvrRev(port, text, srev, a, b), kSvrRevOld);
    EXPECT_EQ(srev, 41050);
}

TEST_F(PkoRoot, ExportTablesHonourMissingRules) {
    auto names = [](const std::vector<ExportEntry>& t) {
        std::vector<std::string> n;
        for (auto& e : t) n.push_back(e.name);
        return n;
    };
    // The table is fetched anew on every use, so a rule added between two checks takes effect.
    // Module names match in either case, as the upper-case lookup below shows.
    auto has = [&](const char* module, const char* fn) {
        auto n = names(exportTable(module));
        return std::find(n.begin(), n.end(), fn) != n.end();
    };
    EXPECT_TRUE(has("PKOMAIL.DLL", "PkoShredMailMsg"));
    EXPECT_TRUE(has("pkomail.dll", "PkoStartMailSession2"));
    EXPECT_TRUE(has("pkoapi.dll", "PkoGetUserName"));
    EXPECT_TRUE(exportTable("netapi.dll").empty());
    for (auto& e : exportTable("pkomail.dll")) EXPECT_NE(e.address, nullptr) << e.name;

    ASSERT_EQ(adminAddFault("missing pkomail.dll PkoShredMailMsg"), kOk);
    EXPECT_FALSE(has("pkomail.dll", "PkoShredMailMsg"));
    EXPECT_TRUE(has("pkomail.dll", "PkoStartMailSession2"));
    EXPECT_TRUE(has("pkoapi.dll", "PkoGetUserName"));
    ASSERT_EQ(adminAddFault("missing pkomail.dll PkoStartMailSession2"), kOk);
    EXPECT_FALSE(has("pkomail.dll", "PkoStartMailSession2"));

    // An entry of the table is the call itself.
    for (auto& e : exportTable("pkoapi.dll"))
        if (std::string(e.name) == "PkoGetUserName") {
            // The address carries no type, so the cast must repeat the exact signature of
            // PkoGetUserName. Calling through another type is undefined behaviour.
            auto fn = reinterpret_cast<Result (*)(std::string&)>(e.address);
            std::string n = "x";
            EXPECT_EQ(fn(n), kOk);
            EXPECT_EQ(e.ordinal, 180);
        }
}

TEST_F(PkoRoot, MalformedFaultRulesAreRefused) {
    // The number 70000 is refused because a code must fit in 16 bits. The last entry holds a valid
    // rule, a newline and more text, and is refused as a whole.
    const char* bad[] = {"", "busy", "fail PkoX", "fail PkoX abc", "fail PkoX 70000", "unreachable moon",
                         "missing kernel.dll GlobalAlloc", "lose-session now", "explode", "busy PkoX 2\nfail"};
    for (const char* r : bad) EXPECT_EQ(adminAddFault(r), kBadArgument) << r;
    // A refused rule must not be stored in part either.
    std::vector<std::string> left;
    ASSERT_EQ(adminListFaults(left), kOk);
    EXPECT_TRUE(left.empty());
}

}  // namespace
