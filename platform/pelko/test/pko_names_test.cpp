// The client half: login identity, names, lists, profile entries,
// association records and directory assistance.
#include "pko_fixture.h"

#include <set>

namespace {

using namespace pko;

// Drives the name, login, list, profile and directory assistance calls against the directory that
// the PkoRoot fixture provides, checking result codes as well as returned text. Entries are mostly
// written through the admin calls and read back through the Pko calls, so a failure can lie on
// either side. Many cases sit in tables run by one loop, with the input streamed into the failure
// message. Several outputs are preloaded with values such as 9, 99 or "x", so a call that leaves
// them untouched is caught. ASSERT guards the steps that later lines depend on; EXPECT lets the
// remaining cases run.
TEST_F(PkoRoot, FormatNcNameGivesTheDirectorySpelling) {
    struct { const char* in; Result want; const char* out; } cases[] = {
        {"ann@sales@acme", kOk, "Ann@Sales@Acme"},
        {" ann @ sales @acme ", kOk, "Ann@Sales@Acme"},
        {"New @ Sales @ Acme", kNcNotFound, "New @ Sales @ Acme"},   // not in the directory
        {"ann@sales", kNcBadName, "ann@sales"},
        {"a@b@c@d", kNcBadName, "a@b@c@d"},
        {"@b@c", kNcBadName, "@b@c"},
        {"", kNcBadName, ""},
    };
    // The name is formatted in place. On either failure the string must come back exactly as
    // passed, blanks and case included. A name with three filled parts that is merely unknown
    // gives kNcNotFound, while a wrong number of parts or an empty part gives kNcBadName.
    for (auto& c : cases) {
        std::string n = c.in;
        EXPECT_EQ(PkoFormatNcName(n), c.want) << c.in;
        EXPECT_EQ(n, c.out) << c.in;
    }
    std::string text;
    // Unlike PkoFormatNcName, this form leaves its input alone and writes the directory's spelling
    // to a second string.
    EXPECT_EQ(PkoCheckNcName("bob@sales@acme", text), kOk);
    EXPECT_EQ(text, kBob);
    EXPECT_EQ(PkoCheckNcName("New@Sales@Acme", text), kNcNotFound);
    EXPECT_EQ(PkoCheckNcOrg("ACME"), kOk);
    EXPECT_EQ(PkoCheckNcOrg("Elsewhere"), kNcNotFound);
    EXPECT_EQ(PkoCheckNcOrg("a@b"), kNcBadName);
    std::string g = "sales @ acme";
    ASSERT_EQ(PkoFormatNcGroup(g), kOk);
    EXPECT_EQ(g, "Sales@Acme");
}

TEST_F(PkoRoot, NamesOfNicknamesServicesGroupsAndOwnRecords) {
    // The target is given in lower case, yet lookups through the nickname must yield the
    // directory's own spelling. The second nickname points at the first, so the lookup has to
    // follow more than one step.
    ASSERT_EQ(adminAddNickname("Annie@Sales@Acme", "ann@sales@acme"), kOk);
    ASSERT_EQ(adminAddNickname("Again@Sales@Acme", "annie@sales@acme"), kOk);
    ASSERT_EQ(adminAddList("Team@Ops@Acme", {kCarol}), kOk);
    ASSERT_EQ(adminAddService("Fax@Gate@Net", "fax gateway"), kOk);
    // The underscore in the key stands for a blank in the name: the table below looks the entry up
    // as "print svc@gate@net".
    ASSERT_EQ(adminSetConfig("service-Print_Svc@Gate@Net", "PRINTSRV"), kOk);
    // Names are unique across kinds of entry: a service cannot take a name that a user already
    // holds, whatever the case.
    EXPECT_EQ(adminAddService("ann@sales@acme", ""), 1046);
    struct { const char* in; Result want; const char* out; } names[] = {
        {"annie@sales@acme", kOk, "Ann@Sales@Acme"},
        {"again@sales@acme", kOk, "Ann@Sales@Acme"},       // a nickname of a nickname
        {"mailsvc@servers@net", kOk, "MAILSVC@Servers@Net"},  // the mail service
        {"fax @ gate @ net", kOk, "Fax@Gate@Net"},
        {"print svc@gate@net", kOk, "Print Svc@Gate@Net"},     // a service setting
        {"team@ops@acme", kOk, "Team@Ops@Acme"},
    };
    for (auto& c : names) {
        std::string n = c.in;
        EXPECT_EQ(PkoFormatNcName(n), c.want) << c.in;
        EXPECT_EQ(n, c.out) << c.in;
    }
    // A group is known because some entry lives in it, even if that entry is only a list or a
    // service. A name ending in @servers is instead looked up as a server, and comes back in the
    // server's own spelling. Unknown or malformed groups leave the text as it was passed.
    struct { const char* in; Result want; const char* out; } groups[] = {
        {"ops@acme", kOk, "Ops@Acme"},          // a list's group
        {"gate@net", kOk, "Gate@Net"},          // a service's
        {"servers@net", kOk, "Servers@Net"},    // the mail service's
        {"none@acme", kNcNoGroup, "none@acme"},
        {"pelkosrv@servers", kOk, "PELKOSRV@Servers"},
        {"ncda1@Servers", kOk, "NCDA1@Servers"},
        {"printsrv@servers", kOk, "PRINTSRV@Servers"},
        {"elsewhere@servers", kNcNoGroup, "elsewhere@servers"},
        {"a@b@c", kNcBadName, "a@b@c"},
    };
    for (auto& c : groups) {
        std::string g = c.in;
        EXPECT_EQ(PkoFormatNcGroup(g), c.want) << c.in;
        EXPECT_EQ(g, c.out) << c.in;
    }
    ASSERT_EQ(adminAddUser("Dan@Ops@Acme", "Dan the admin"), kOk);
    // The type tells which kind of entry owns the name, and the text depends on that kind: a user
    // or service gives its description, a nickname its target as it was typed when added. For an
    // unknown name both outputs must be cleared, which the preloaded "x" and 99 make visible.
    struct { const char* name; Result want; uint16_t type; const char* text; } records[] = {
        {"dan@ops@acme", kOk, kRecordUser, "Dan the admin"},
        {"team@ops@acme", kOk, kRecordList, ""},
        {"annie@sales@acme", kOk, kRecordNickname, "ann@sales@acme"},
        {"fax@gate@net", kOk, kRecordService, "fax gateway"},
        {"MAILSVC@Servers@Net", kOk, kRecordService, ""},
        {"ghost@ops@acme", kNcNotFound, 0, ""},
    };
    for (auto& c : records) {
        std::string rec = "x";
        uint16_t type = 99;
        EXPECT_EQ(PkoGetNcAssocRecord(kAssocOwnRecord, c.name, 1, rec, 64, &type), c.want) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(rec, c.text) << c.name;
    }
    std::string rec;
    // "Dan the admin" is 13 characters, so a limit of 5 must fail rather than return a shortened
    // text.
    EXPECT_EQ(PkoGetNcAssocRecord(kAssocOwnRecord, "dan@ops@acme", 1, rec, 5), 1050) << "no silent truncation";
    std::vector<std::string> lines;
    ASSERT_EQ(adminListDirectory(lines), kOk);
    EXPECT_EQ(lines.back(), "service Fax@Gate@Net  (fax gateway)");
}

TEST_F(PkoRoot, DirectoryAssistanceAnswersByClassAndInclusion) {
    // The first argument is the entry's class, which the lookups below select on. The optional
    // fourth is the inclusion's text, kept apart from the description; a tab in it is refused.
    ASSERT_EQ(adminAddNcda(0, "Ann@Sales@Acme", "Ann in sales"), kOk);
    ASSERT_EQ(adminAddNcda(1, "Team@Ops@Acme", "a list"), kOk);
    ASSERT_EQ(adminAddNcda(0, "Helpdesk", "the help desk", "Carol@Ops@Acme"), kOk);
    EXPECT_EQ(adminAddNcda(0, "Bad", "", "two\tfields"), kNcBadName);
    std::string port, service, server;
    uint16_t sock = 0, word = 0, da = 0;
    // Opening the socket yields the port, and the port is what starts the session, so the order of
    // these two calls is fixed.
    ASSERT_EQ(PkoOpenNcdaSocket(port, 1, service, server, 25, 5, sock, word), kOk);
    ASSERT_EQ(PkoStartNcdaSession(port, da), kOk);
    struct { const char* name; uint16_t selector; uint16_t found; const char* text; } cases[] = {
        {"ann@sales@acme", 0, 1, ""},   {"ann@sales@acme", 1, 0, ""}, {"team@ops@acme", 0, 0, ""},
        {"team@ops@acme", 1, 1, ""},    {"helpdesk", 0, 1, "Carol@Ops@Acme"}, {"helpdesk", 5, 0, ""},
    };
    // An entry is found only when the selector equals its class: Ann was added with 0, so selector
    // 1 gives 0 found. A miss is still kOk with an empty text.
    for (auto& c : cases) {
        uint16_t found = 9;
        std::string text = "x";
        ASSERT_EQ(PkoVerifyNcdaName(da, c.name, c.selector, found, text), kOk) << c.name;
        EXPECT_EQ(found, c.found) << c.name << " " << c.selector;
        EXPECT_EQ(text, c.text) << c.name << " " << c.selector;
    }
    // The count goes in as the page size wanted and comes out as the number returned. Seven are
    // asked for and two come back, since Team has class 1 and the selector is 0.
    uint8_t count = 7;
    NcdaNamesPage page;
    ASSERT_EQ(PkoGetNcdaNames(da, kNcdaFirstPage, 0, count, "\x01", "*", "*", "", "", page), kOk);
    ASSERT_EQ(page.count, 2);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(page.names[1].name, "Helpdesk");
    EXPECT_EQ(page.names[1].description, "the help desk") << "the inclusion's text is not its description";
    ASSERT_EQ(PkoEndNcdaSession(da), kOk);
}

TEST_F(PkoRoot, LoginStateIsPerWorkstation) {
    std::string name = "x";
    // Nobody being logged in is no error: the call succeeds and empties the name.
    ASSERT_EQ(PkoGetUserName(name), kOk);
    EXPECT_EQ(name, "");
    EXPECT_EQ(adminLogin("nobody"), kNcNotFound);
    ASSERT_EQ(adminLogin("carol"), kOk);      // the first part alone, when unique
    ASSERT_EQ(PkoGetUserName(name), kOk);
    EXPECT_EQ(name, kCarol);
    ::setenv("PELKO_STATION", "laptop2", 1);
    // The station is looked up at each call, so changing PELKO_STATION inside the same process is
    // enough to act as another workstation, where Carol is not logged in.
    ASSERT_EQ(PkoGetUserName(name), kOk);
    EXPECT_EQ(name, "");
    ::unsetenv("PELKO_STATION");
    // Back on the first workstation Carol's login still stands, so one logout succeeds and only
    // the second is refused.
    ASSERT_EQ(adminLogout(), kOk);
    EXPECT_EQ(adminLogout(), kNotLoggedIn);
}

TEST_F(PkoRoot, ListMembersComeInPagesOfFifteen) {
    std::vector<std::string> members;
    for (int i = 0; i < 37; ++i) members.push_back("member" + std::to_string(i) + "@sales@acme");
    ASSERT_EQ(adminAddList("Big@Sales@Acme", members), kOk);
    ASSERT_EQ(adminAddList("Empty@Sales@Acme", {}), kOk);
    NcSession nc;
    ASSERT_EQ(PkoStartNcSession(nc), kOk);
    uint16_t cont = 0;
    std::vector<std::string> got;
    std::vector<int> pages;
    // The continuation value 0 both starts the walk and marks its end, so the test has to come
    // after the call. The 37 members arrive as 15, 15 and 7, in the order and spelling in which
    // they were added.
    do {
        NcListMembersPage page;
        ASSERT_EQ(PkoGetSNcListMembers(nc, "big@sales@acme", cont, page), kOk);
        pages.push_back(page.count);
        for (int i = 0; i < page.count; ++i) got.push_back(page.names[i].data());
    } while (cont != 0);
    EXPECT_EQ(pages, (std::vector<int>{15, 15, 7}));
    EXPECT_EQ(got, members);
    NcListMembersPage page;
    cont = 0;
    // An empty list gives kNcListEnd rather than an empty page, which keeps it apart from a list
    // that does not exist.
    EXPECT_EQ(PkoGetSNcListMembers(nc, "Empty@Sales@Acme", cont, page), kNcListEnd);
    EXPECT_EQ(PkoGetSNcListMembers(nc, "None@Sales@Acme", cont, page), kNcNotFound);
    ASSERT_EQ(PkoEndNcSession(nc), kOk);
    // The list exists, so the failure can come only from the session having ended.
    EXPECT_EQ(PkoGetSNcListMembers(nc, "Big@Sales@Acme", cont, page), 1011);
}

TEST_F(PkoRoot, MembershipFollowsNestedLists) {
    ASSERT_EQ(adminAddList("Inner@Ops@Acme", {kCarol}), kOk);
    // Outer names itself as a member, so a search that follows nested lists must not go round for
    // ever. Bob's case with flag 1 has to exhaust every list before answering 0.
    ASSERT_EQ(adminAddList("Outer@Ops@Acme", {kAnn, "Inner@Ops@Acme", "Outer@Ops@Acme"}), kOk);
    struct { const char* member; uint16_t flag; uint16_t want; } cases[] = {
        {kAnn, 1, 1}, {"carol@ops@acme", 1, 1}, {kCarol, 0, 0}, {kBob, 1, 0},
    };
    // Flag 1 follows nested lists and flag 0 looks at direct members only: Carol is reached
    // through Inner, so she counts with 1 and not with 0.
    for (auto& c : cases) {
        uint16_t is = 9;
        ASSERT_EQ(PkoTestNcMembership(c.member, "Outer@Ops@Acme", c.flag, is), kOk);
        EXPECT_EQ(is, c.want) << c.member;
    }
    uint16_t is;
    EXPECT_EQ(PkoTestNcMembership(kAnn, "Nope@Ops@Acme", 1, is), kNcNotFound);
}

TEST_F(PkoRoot, ProfileEntriesAndAssociationRecords) {
    std::string v, t;
    // This test has set no such entry for Ann; the answer is the mail service's name. The next two
    // checks separate a missing entry from a missing person.
    ASSERT_EQ(PkoGetNcProfileEntry(kAnn, "setmail", v, t), kOk);
    EXPECT_EQ(v, "MAILSVC@Servers@Net");
    EXPECT_EQ(PkoGetNcProfileEntry(kAnn, "!setncda", v, t), kProfileNotFound);
    EXPECT_EQ(PkoGetNcProfileEntry("ghost@a@b", "setmail", v, t), kNcNotFound);
    ASSERT_EQ(adminSetProfileEntry(kAnn, "!setncda", "NCDA1", "1"), kOk);
    ASSERT_EQ(PkoGetNcProfileEntry(kAnn, "!SETNCDA", v, t), kOk);
    EXPECT_EQ(v, "NCDA1");
    EXPECT_EQ(t, "1");
    EXPECT_EQ(adminSetProfileEntry(kAnn, "bad", "line\nbreak", ""), kNcBadName);

    ASSERT_EQ(PkoSetNcProfile(kBob, "profile text"), kOk);
    ASSERT_EQ(PkoGetNcProfile(kBob, v), kOk);
    EXPECT_EQ(v, "profile text");

    std::string rec;
    EXPECT_EQ(PkoGetNcAssocRecord(20, kAnn, 1, rec, 64), kNcNotFound);
    ASSERT_EQ(PkoSetNcAssocRecord(20, kAnn, 1, "phone 555-0100"), kOk);
    ASSERT_EQ(PkoGetNcAssocRecord(20, kAnn, 1, rec, 64), kOk);
    EXPECT_EQ(rec, "phone 555-0100");
    EXPECT_EQ(PkoGetNcAssocRecord(20, kAnn, 1, rec, 8), 1050) << "no silent truncation";
    // Setting an empty text removes the record, so the next read reports it as not found instead
    // of returning "".
    ASSERT_EQ(PkoSetNcAssocRecord(20, kAnn, 1, ""), kOk);
    EXPECT_EQ(PkoGetNcAssocRecord(20, kAnn, 1, rec, 64), kNcNotFound);
    // A record of bytes (NULs, line feeds, tabs) reads back as it was set;
    // so does a text that looks like the stored form.
    for (const std::string& bytes : {std::string("\x00\x05Team\0a@x@y,\nb\t\0", 17), std::string("hex:41")}) {
        // The explicit length of 17 keeps the NULs in the first value; built from a plain literal,
        // it would end at its leading NUL. Each round also overwrites the same record.
        ASSERT_EQ(PkoSetNcAssocRecord(20, kAnn, 1, bytes), kOk);
        ASSERT_EQ(PkoGetNcAssocRecord(20, kAnn, 1, rec, 1024), kOk);
        EXPECT_EQ(rec, bytes);
    }
}

TEST_F(PkoRoot, DirectoryAssistancePagesWithACursor) {
    // Names are added from "Person 15" down to "Person 00", so sorted pages cannot result from
    // insertion order. Every fourth one, 15, 11, 07 and 03, gets class 4, which leaves twelve in
    // class 1.
    for (int i = 0; i < 16; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "Person %02d", 15 - i);
        ASSERT_EQ(adminAddNcda(i % 4 == 0 ? 4 : 1, name, std::string("desc of ") + name), kOk);
    }
    std::string port, service, server;
    uint16_t sock = 0, word = 0;
    ASSERT_EQ(PkoOpenNcdaSocket(port, 1, service, server, 25, 5, sock, word), kOk);
    EXPECT_EQ(server, "NCDA1");
    std::string named = "OTHER", port2, server2;
    uint16_t sock2 = 0;
    // A separate port string is used so that this refused open cannot disturb the port needed for
    // the session below.
    EXPECT_EQ(PkoOpenNcdaSocket(port2, 1, named, server2, 25, 5, sock2, word), kBusy) << "no such server";
    ASSERT_EQ(PkoCloseSocket(sock), kOk);
    uint16_t da = 0;
    // The session starts from the port after the socket has been closed, so the socket need not
    // stay open.
    ASSERT_EQ(PkoStartNcdaSession(port, da), kOk);

    // Forwards from the first page, backwards from the last, by class and
    // patterns; a page shorter than asked ends the walk.
    struct { uint8_t selector; uint16_t start, then; uint8_t wanted; const char* item; std::vector<int> pages; } cases[] = {
        {1, kNcdaFirstPage, kNcdaNextPage, 7, "*", {7, 5}},
        {1, kNcdaLastPage, kNcdaPreviousPage, 7, "*", {7, 5}},
        {1, kNcdaFirstPage, kNcdaNextPage, 3, "*", {3, 3, 3, 3, 0}},
        {4, kNcdaFirstPage, kNcdaNextPage, 7, "*", {4}},
        {1, kNcdaFirstPage, kNcdaNextPage, 7, "person 1?", {4}},
        {1, kNcdaFirstPage, kNcdaNextPage, 7, "PERSON 0*", {7, 1}},
        {9, kNcdaFirstPage, kNcdaNextPage, 7, "*", {0}},
    };
    // Twelve entries in pages of 7 give 7 and 5, but in pages of 3 they fill four pages exactly,
    // so a fifth, empty page is needed to show the end. "PERSON 0*" matches 00 to 09 without 03
    // and 07, hence 7 and 1, and shows that patterns ignore case.
    for (auto& c : cases) {
        std::vector<int> pages;
        std::vector<std::string> names;
        // All cases share one session, which holds the cursor, so each begins with a first or last
        // page mode to set the position afresh.
        uint16_t mode = c.start;
        for (;;) {
            NcdaNamesPage page;
            // The call overwrites the count with the number returned, so it is set again for every
            // page.
            uint8_t count = c.wanted;
            ASSERT_EQ(PkoGetNcdaNames(da, mode, c.selector, count, "\x01", c.item, "*", "", "", page), kOk);
            EXPECT_EQ(count, page.count);
            pages.push_back(page.count);
            std::vector<std::string> here;
            for (int i = 0; i < page.count; ++i) here.push_back(page.names[i].name);
            EXPECT_TRUE(std::is_sorted(here.begin(), here.end()));
            // Each page is ascending even when walking backwards, so earlier pages are put in
            // front of what has been gathered. The whole list then stays sorted in both
            // directions.
            names.insert(c.then == kNcdaNextPage ? names.end() : names.begin(), here.begin(), here.end());
            if (page.count < c.wanted) break;
            mode = c.then;
        }
        EXPECT_EQ(pages, c.pages) << int(c.selector) << " " << c.start << " " << c.item;
        EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    }
    // Organisations: the first page of one organisation only.
    ASSERT_EQ(adminAddNcda(0, "Ann@Sales@Acme", ""), kOk);
    ASSERT_EQ(adminAddNcda(0, "Bob@Sales@Other", ""), kOk);
    NcdaNamesPage page;
    uint8_t count = 7;
    // Both Ann and Bob have class 0, so only the organisation can leave Ann out; it matches
    // without regard to case.
    ASSERT_EQ(PkoGetNcdaNames(da, kNcdaFirstInOrg, 0, count, "\x01", "*", "*", "other", "", page), kOk);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(page.names[0].name, "Bob@Sales@Other");
    count = 7;
    ASSERT_EQ(PkoGetNcdaNames(da, kNcdaFirstPage, 0, count, "\x01", "ann@sales@acme", "*", "", "", page), kOk);
    EXPECT_EQ(count, 1);
    count = 8;
    // Seven is accepted above, and eight is refused outright rather than cut down to a full page.
    EXPECT_EQ(PkoGetNcdaNames(da, kNcdaFirstPage, 0, count, "\x01", "*", "*", "", "", page), kBadArgument);
    uint16_t found = 9;
    std::string text;
    // "Person 03" was added at i = 12, which is divisible by 4, so it is found under class 4.
    ASSERT_EQ(PkoVerifyNcdaName(da, "person 03", 4, found, text), kOk);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(text, "") << "the description is no inclusion's text";
    ASSERT_EQ(PkoVerifyNcdaName(da, "zzzzz zzzzz", 0, found, text), kOk);
    EXPECT_EQ(found, 0) << "an unknown name is answered, not failed";
    ASSERT_EQ(PkoEndNcdaSession(da), kOk);
    // The count is put back to a valid 7, so that the bad session is the only thing left to
    // refuse.
    count = 7;
    EXPECT_EQ(PkoGetNcdaNames(da, kNcdaFirstPage, 1, count, "\x01", "*", "*", "", "", page), kNcdaBadSession);
}

TEST_F(PkoRoot, AdministrationRefusesBadInput) {
    // The calls are held as functions, so nothing runs until the loop reaches the case. Each
    // expects its exact code, which keeps malformed names, names already taken and unknown people
    // apart.
    struct { std::function<Result()> call; Result want; const char* what; } cases[] = {
        {[] { return adminAddUser("two@parts", ""); }, kNcBadName, "short name"},
        {[] { return adminAddUser("Ann@Sales@Acme", ""); }, 1046, "existing user"},
        {[] { return adminAddUser("x@y@z", "tab\there"); }, kNcBadName, "tab in description"},
        {[] { return adminAddList("Ann@Sales@Acme", {}); }, 1046, "list over a user"},
        {[] { return adminAddNickname("n@y@z", ""); }, kNcBadName, "empty target"},
        {[] { return adminSetConfig("no-such-key", "1"); }, kBadArgument, "unknown key"},
        {[] { return adminSetConfig("zone-name", "two words"); }, kBadArgument, "blank in value"},
        {[] { return adminSetShare("ghost@a@b", {}); }, kNcNotFound, "unknown owner"},
        {[] { return adminDeliver("ghost", {"Bob@Sales@Acme"}, {}, "s", "t", nullptr); }, kNcNotFound, "unknown sender"},
        {[] { return adminDeliver("ann", {}, {}, "s", "t", nullptr); }, kBadRecipient, "no recipients"},
    };
    for (auto& c : cases) EXPECT_EQ(c.call(), c.want) << c.what;
    // From here on every call sees the changed root, so this has to follow the table. Admin and
    // client calls must both report kNoRoot, even with otherwise good arguments.
    setRootForTest(dir_ + "/not-a-root");
    EXPECT_EQ(adminAddUser("x@y@z", ""), kNoRoot);
    uint16_t rev, s;
    EXPECT_EQ(PkoStartMailSession(kAnn, "m", rev, s), kNoRoot);
}

}  // namespace
