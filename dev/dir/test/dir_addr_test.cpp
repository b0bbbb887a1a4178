// Address lists made into temporary lists, and the rule language's
// directory queries with their naming-service fallback.

#include "dir_change_util.h"

using namespace dirtest;

namespace {

// The fixture's entries form a small graph. Team holds Ann, Inner, itself and the public Board;
// Inner holds Bob and Board holds Ed. Crew2 points at Crew, which points at Team, and Annie points
// at Ann. The expected results below are read off this graph, so a change here changes many of
// them.
class DirAddr : public Changes {
protected:
    void SetUp() override {
        Changes::SetUp();
        ann = name("Ann", false, "ann@mail");
        bob = name("Bob", false, "bob@mail");
        team = list("Team");
        inner = list("Inner");
        ASSERT_EQ(dirLinkEntry(team, ann), 0);
        ASSERT_EQ(dirLinkEntry(team, inner), 0);
        // Team holds itself, so a walk that did not remember where it had been would never end.
        ASSERT_EQ(dirLinkEntry(team, team), 0);
        ASSERT_EQ(dirLinkEntry(inner, bob), 0);
        crew = alias("Crew", team, false, kDirTypeListAlias);
        crew2 = alias("Crew2", crew, false, kDirTypeListAlias);
        nick = alias("Annie", ann);
        pubEd = name("Ed", true, "ed@mail");
        board = list("Board", true);
        ASSERT_EQ(dirLinkEntry(board, pubEd), 0);
        // A private list may hold a public one. This link is the only way from Team to Ed.
        ASSERT_EQ(dirLinkEntry(team, board), 0);
    }
    EntryId ann = 0, bob = 0, team = 0, inner = 0, crew = 0, crew2 = 0, nick = 0, pubEd = 0, board = 0;

    // Joins the list's texts with commas and disposes of the list, so the handle is dead
    // afterwards. A null list gives "(none)", which keeps "no list was made" apart from an empty
    // list's "".
    static std::string names(ListHandle l) {
        if (!l) return "(none)";
        std::string out;
        uint16_t n = 0;
        lstCount(l, &n);
        for (uint16_t i = 0; i < n; ++i) {
            PStrByte p[256];
            uint16_t full = 0;
            EXPECT_EQ(lstGetEx(l, i, p, sizeof p, &full), 0);
            out += (i ? "," : "") + str(p);
        }
        memDisposeHandle(l);
        return out;
    }
};

TEST_F(DirAddr, AddressListsBecomeTemporaryLists) {
    struct Case {
        const char* what;
        int16_t type;
        std::vector<std::string> texts;
        // Zero picks dirMakeAddressListPlain, anything else dirTempListFromAddresses. It is
        // ignored when publicOnly is set.
        uint16_t order;
        bool publicOnly;
        StatusCode want;
        std::string members;  // name/type/address, in member order
    };
    // In the expected members an address found in a book takes that entry's type, 1 for a name and
    // 2 for a list. One the naming service accepts gets 16, and a refused one such as bad@x stays
    // in the list with type 0 and its own text as address. Z@FAR repeats z@far in other case, so
    // only the first spelling is kept. With public only, the private Ann is not looked up in her
    // book and comes back as 16.
    const std::vector<Case> cases = {
        {"one bad and one good", 9, {"bad@x", "Ann"}, 1, false, 0, "Ann/1/ann@mail;bad@x/0/bad@x"},
        {"ordered by name", 4, {"zed@far", "Team", "Ann"}, 0, false, 0, "Ann/1/ann@mail;Team/2/;zed@far/16/zed@far"},
        {"an address given twice", 9, {"z@far", "Z@FAR", "Ann"}, 1, false, 0, "Ann/1/ann@mail;z@far/16/z@far"},
        {"public only", 9, {"Ann", "Ed"}, 0, true, 0, "Ann/16/Ann;Ed/1/ed@mail"},
        {"an empty list", 9, {}, 1, false, kDirNotFound, ""},
        {"a list of numbers", 0, {}, 1, false, kDirBadArgument, ""},
    };
    for (const Case& c : cases) {
        ListHandle l = nullptr;
        // The list of numbers has fixed elements of 4 bytes, the lists of texts variable ones.
        ASSERT_EQ(lstCreate(c.type, c.type == 0 ? 4 : kLstVariable, 0, &l), 0);
        for (const std::string& t : c.texts) {
            PStrByte p[256];
            ASSERT_EQ(lstInsertPStr(l, -1, pstr(p, t)), 0);
        }
        // One number goes in, so the refusal comes from the type of the list and not from its
        // being empty.
        if (c.type == 0) {
            int32_t v = 5;
            ASSERT_EQ(lstInsert(l, -1, &v, 4), 0);
        }
        EntryHandle h = nullptr;
        StatusCode r = c.publicOnly ? dirMakeAddressListPublic(l, &h)
                                    : (c.order ? dirTempListFromAddresses(l, &h) : dirMakeAddressListPlain(l, &h));
        // The source list goes before the result is read, so the temporary list must not lean on
        // it.
        memDisposeHandle(l);
        EXPECT_EQ(r, c.want) << c.what;
        // Checked after failures too: a call that limits itself to the public book must lift that
        // limit on each way out.
        EXPECT_FALSE(dirPublicOnly()) << c.what;
        std::string got;
        uint32_t n = 0;
        // After a refused call the handle is null and the text stays empty, as the table expects.
        // Releasing the null handle below must still return 0.
        if (h) dirMemberCount(h, &n);
        for (uint32_t i = 0; i < n; ++i) {
            DirectoryEntry e;
            ASSERT_EQ(dirGetMember(h, i, &e), 0);
            got += (i ? ";" : "") + str(e.name) + "/" + std::to_string(e.type) + "/" + str(e.address);
        }
        EXPECT_EQ(got, c.members) << c.what;
        EXPECT_EQ(dirRelease(h), 0);
    }
    // Each temporary list was released in the loop, so a table left here was leaked by one of the
    // calls.
    EXPECT_EQ(dirTempTableCount(), 0);
}

TEST_F(DirAddr, RuleQueries) {
    // The closures below capture these two buffers by reference and fill them when they run. The
    // cases must therefore run one after another, inside this function.
    PStrByte p[256], q[256];
    struct Case {
        const char* what;
        std::function<StatusCode(std::string*)> run;
        StatusCode want;
        std::string result;
    };
    // Builds a case that prints name/type/book/id/address. The id is reduced to "0", "net" or
    // "id", because real ids depend on how the books were built. The function, name and flags are
    // captured by value, since the case runs long after this call has returned.
    auto find = [&](StatusCode (*fn)(const PStrByte*, uint16_t, DirectoryEntry*), const char* n, uint16_t flags) {
        return [=, &p](std::string* out) {
            DirectoryEntry e;
            StatusCode r = fn(pstr(p, n), flags, &e);
            if (!r) *out = str(e.name) + "/" + std::to_string(e.type) + "/" + std::to_string(e.bookFlag) + "/" +
                           (e.id == 0 ? "0" : e.id == kDirNetworkRef ? "net" : "id") + "/" + str(e.address);
            return r;
        };
    };
    // The list is printed whatever the status, so a failed query must leave its handle null to
    // give "(none)".
    auto members = [&](const char* n, uint16_t flags) {
        return [=, &p](std::string* out) {
            ListHandle l = nullptr;
            StatusCode r = dirRuleListMembers(pstr(p, n), flags, &l);
            *out = names(l);
            return r;
        };
    };
    auto search = [&](const char* np, const char* ap, uint16_t flags, uint8_t type) {
        return [=, &p, &q](std::string* out) {
            ListHandle l = nullptr;
            StatusCode r = dirRuleSearch(pstr(p, np), pstr(q, ap), flags, type, &l);
            *out = names(l);
            return r;
        };
    };
    // The first text is what is looked for, the second the entry the walk starts from. The result
    // text is left empty.
    auto reach = [&](StatusCode (*fn)(const PStrByte*, const PStrByte*, uint16_t), const char* target, const char* n,
                     uint16_t flags) {
        return [=, &p, &q](std::string*) { return fn(pstr(p, target), pstr(q, n), flags); };
    };
    // Here the list comes first and the member second. The recorded kind is reset before the call,
    // so a "0" in the result means the fake noted no kind during this very case.
    auto member = [&](StatusCode (*fn)(const PStrByte*, const PStrByte*, uint16_t), const char* l, const char* m,
                      uint16_t flags) {
        return [=, &p, &q](std::string* out) {
            fake().lastMemberKind = 0;
            StatusCode r = fn(pstr(p, l), pstr(q, m), flags);
            *out = std::to_string(fake().lastMemberKind);
            return r;
        };
    };
    auto getItem = [&](const char* n, uint8_t type, uint16_t flags) {
        return [=, &p](std::string* out) {
            DirectoryItem it;
            StatusCode r = dirRuleGetItem(pstr(p, n), type, flags, &it);
            if (!r) *out = str(it.name) + "/" + std::to_string(it.type) + "/" + str(it.description) + "/" + str(it.address);
            return r;
        };
    };
    // Flags 1 stay in the private book; flags 3 add the public book and the naming service, so
    // "Far" is found with 3 and not with 1. dirRuleFind reports the list Team with type 1 and id
    // 0, while dirRuleFindOrNet gives Bob his own id. Flattening Team takes Ann, Bob through Inner
    // and Ed through Board, and passes over Team itself. A search of both books lists the private
    // matches first: Inner,Team and then Board.
    const std::vector<Case> cases = {
        {"find a list: a plain name", find(dirRuleFind, "Team", 1), 0, "Team/1/0/0/"},
        {"find a public name", find(dirRuleFind, "Ed", 3), 0, "Ed/1/0/0/ed@mail"},
        {"find through the naming service", find(dirRuleFind, "Far", 3), 0, "Far/1/0/0/Far@net"},
        {"not found without it", find(dirRuleFind, "Far", 1), kDirNotFound, ""},
        {"naming service cannot resolve", find(dirRuleFind, "unres z", 3), kDirNotFound, ""},
        {"find or map: in the book", find(dirRuleFindOrNet, "Bob", 1), 0, "Bob/1/0/id/bob@mail"},
        {"find or map: mapped list", find(dirRuleFindOrNet, "netlist1", 3), 0, "netlist1/2/1/net/netlist1@net"},
        {"find or map: not mapped", find(dirRuleFindOrNet, "nowhere", 3), kDirNotFound, ""},
        // The members are flattened through both books whatever the flags.
        {"members of a list, flattened", members("Team", 1), 0, "Ann,Bob,Ed"},
        {"members of an alias of an alias of a list", members("Crew2", 1), 0, "Ann,Bob,Ed"},
        {"members of a name", members("Ann", 1), kDirNotList, "(none)"},
        {"members of an alias of a name", members("Annie", 1), kDirNotList, "(none)"},
        {"members from the naming service", members("netlist9", 3), 0, "x1,x2"},
        {"members of nothing", members("netlist9", 1), kDirNotFound, "(none)"},
        {"search everything of a type, in name order", search("", "", 1, 1), 0, "Ann,Bob"},
        {"search lists of both books", search("", "", 3, 2), 0, "Inner,Team,Board"},
        {"search by name pattern", search("B*", "", 3, 1), 0, "Bob"},
        {"search by address pattern", search("", "ed@*", 3, 1), 0, "Ed"},
        {"search aliases of names", search("*", "*", 1, 4), 0, "Annie"},
        {"search without a match", search("Q*", "", 1, 1), kDirNotFound, "(none)"},
        {"search of another type", search("", "", 1, 3), kDirBadArgument, "(none)"},
        {"reachable through nested lists", reach(dirIsReachable, "bob@mail", "Team", 1), 0, ""},
        {"reachable by name", reach(dirIsReachable, "Inner", "Team", 1), 0, ""},
        {"reachable through an alias", reach(dirIsReachable, "ann@mail", "Annie", 1), 0, ""},
        {"a list holding itself ends", reach(dirIsReachable, "nobody", "Team", 3), kDirNotFound, ""},
        {"reachable in the public book", reach(dirIsReachable, "ed@mail", "Team", 3), 0, ""},
        {"the naming service asked with 15", reach(dirRuleIsReachable, "in1", "netlist1", 3), 0, ""},
        {"a member of a nested list", member(dirIsMember, "Team", "bob", 1), 0, "0"},
        {"not a member", member(dirIsMember, "Team", "Ed", 1), kDirNotFound, "0"},
        {"a public member with both books", member(dirIsMember, "Team", "Ed", 3), 0, "0"},
        {"a name is not a list", member(dirIsMember, "Bob", "Ann", 1), kDirNotList, "0"},
        {"an alias of a name is one", member(dirIsMember, "Annie", "Ann", 1), 0, "0"},
        {"a network list asked with 4", member(dirRuleIsMember, "netlist1", "in2", 3), 0, "4"},
        {"a network name asked with 2", member(dirRuleIsMember, "netname1", "out", 3), kDirNotFound, "2"},
        {"another kind is not a list", member(dirRuleIsMember, "netother", "in", 3), kDirNotList, "0"},
        {"unmapped", member(dirRuleIsMember, "nowhere", "in", 3), kDirNotFound, "0"},
        {"the item of a name", getItem("Bob", 0, 1), 0, "Bob/1/about Bob/bob@mail"},
        {"the item of a type", getItem("Team", 2, 1), 0, "Team/2/about Team/"},
        {"another type asks the network, which is absent", getItem("Team", 1, 1), 1218, ""},
    };
    for (const Case& c : cases) {
        std::string got;
        EXPECT_EQ(c.run(&got), c.want) << c.what;
        EXPECT_EQ(got, c.result) << c.what;
    }
    // The queries open entries and build temporary lists on the way. Both counts must be back at
    // zero, after the failed cases too.
    EXPECT_EQ(dirOpenHandleCount(), 0);
    EXPECT_EQ(dirTempTableCount(), 0);
}

}  // namespace
