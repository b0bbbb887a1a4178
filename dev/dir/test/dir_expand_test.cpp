// List expansion: string lists, the expansion cursor over temporary lists
// made from addresses, its fallback after a string list is full, and the
// flattening walks.

#include "dir_change_util.h"

using namespace dirtest;

namespace {

// Takes recipients the way a send does, from address strings to the flat run of mail addresses,
// and checks order, repeats, loops and clean-up. addresses() builds the string list, expand()
// turns it into a temporary list and opens a cursor on it, and read() drains that cursor into a
// vector for comparison. A test that passes keep gets a copy of the cursor and must free it;
// otherwise expand() does. Other tests drive string lists, the flattening walk and the cursor
// merge directly.
class DirExpand : public Changes {
protected:
    ListHandle addresses(const std::vector<std::string>& texts) {
        ListHandle l = nullptr;
        EXPECT_EQ(lstCreate(9, kLstVariable, 0, &l), 0);
        for (const std::string& t : texts) {
            PStrByte p[256];
            EXPECT_EQ(lstInsertPStr(l, -1, pstr(p, t)), 0);
        }
        return l;
    }
    // What a send does: the recipients' temporary list, expanded with the given books.
    StatusCode expand(const std::vector<std::string>& to, uint8_t books, std::vector<std::string>* out,
                      ExpandCursor* keep = nullptr) {
        ListHandle l = addresses(to);
        EntryHandle h = nullptr;
        StatusCode r = dirTempListFromAddresses(l, &h);
        memDisposeHandle(l);
        if (r) return r;
        ExpandCursor c;
        r = dirExpandOpen(h, books, &c);
        // kDirLoop is not fatal here: the cursor is open and usable, so the names are still read
        // and the loop is reported through the return value.
        if (r && r != kDirLoop) return r;
        read(&c, out);
        if (keep) *keep = c;
        else EXPECT_EQ(dirExpandFree(&c), 0);
        return r;
    }
    // Starts from position 0 wherever the cursor stood, and appends to out without clearing it. A
    // name delivered with flag 0, such as a public list left unexpanded, gets the suffix " (0)".
    static void read(ExpandCursor* c, std::vector<std::string>* out) {
        EXPECT_EQ(dirExpandSeek(c, 0), 0);
        PStrByte p[256];
        uint8_t flag = 9;
        StatusCode r;
        while ((r = dirExpandName(c, p, &flag)) == 0) out->push_back(str(p) + (flag ? "" : " (0)"));
        EXPECT_EQ(r, kDirEndOfFile);
    }
};

// Adding ignores case but compares whole strings: "aBC" repeats "Abc", while "bc", "Ab" and "Abcd"
// are new. The empty string is stored too, once.
TEST_F(DirExpand, StringListsAreUniqueAndGrowUpToTheLargestBlock) {
    StringList l;
    dirStrListInit(&l);
    struct Case {
        const char* text;
        StatusCode want;
    };
    const std::vector<Case> cases = {
        {"Abc", 0}, {"aBC", kDirPresent}, {"bc", 0}, {"Ab", 0}, {"Abcd", 0}, {"", 0}, {"", kDirPresent}, {"BC", kDirPresent},
    };
    for (const Case& c : cases) EXPECT_EQ(dirStrListAdd(&l, c.text), c.want) << c.text;
    EXPECT_EQ(l.capacity, 1024);
    EXPECT_EQ(dirStrListCount(&l), 5);
    dirStrListSeek(&l, 3);
    EXPECT_STREQ(dirStrListNext(&l), "Abcd");
    dirStrListSeek(&l, 99);
    EXPECT_EQ(dirStrListNext(&l), nullptr);
    std::vector<uint16_t> capacities;
    StatusCode r = 0;
    // Each string has at least 91 characters, so 1000 of them need over 91,000 bytes and the list
    // must fill up before the loop runs out.
    for (int i = 0; i < 1000 && !r; ++i) {
        r = dirStrListAdd(&l, (std::string(90, 'x') + std::to_string(i)).c_str());
        if (capacities.empty() || capacities.back() != l.capacity) capacities.push_back(l.capacity);
    }
    EXPECT_EQ(r, kDirNoRoom);
    // The block doubles up to 16384, but the last step stops at 32760, not 32768.
    EXPECT_EQ(capacities, (std::vector<uint16_t>{1024, 2048, 4096, 8192, 16384, 32760}));
    EXPECT_LE(l.used, 32760);
    StringList copy;
    EXPECT_EQ(dirStrListCopy(&l, &copy), 0);
    EXPECT_EQ(copy.count, l.count);
    EXPECT_EQ(dirStrListFree(&copy), 0);
    EXPECT_EQ(dirStrListFree(&l), 0);
    EXPECT_EQ(l.buffer, nullptr);
}

TEST_F(DirExpand, ExpandsRecipientsBreadthFirst) {
    EntryId ann = name("Ann", false, "ann@mail"), bob = name("Bob", false, "BOB@mail");
    EntryId cy = name("Cy", false, "c.y@mail"), dee = name("Dee", false, "dee@mail");
    EntryId team = list("Team"), inner = list("Inner"), deep = list("Deep");
    EntryId pubList = list("Board", true), pubEd = name("Ed", true, "ed@mail");
    ASSERT_EQ(dirLinkEntry(team, ann), 0);
    ASSERT_EQ(dirLinkEntry(team, inner), 0);
    // A direct loop; the link from Deep back to Team below is an indirect one. Neither may repeat
    // an address in the result.
    ASSERT_EQ(dirLinkEntry(team, team), 0);
    ASSERT_EQ(dirLinkEntry(inner, bob), 0);
    ASSERT_EQ(dirLinkEntry(inner, deep), 0);
    ASSERT_EQ(dirLinkEntry(deep, cy), 0);
    ASSERT_EQ(dirLinkEntry(deep, team), 0);
    ASSERT_EQ(dirLinkEntry(pubList, pubEd), 0);
    EntryId nick = alias("Deedee", dee);
    (void)nick;
    EntryId pubRef = name("Gone", true, "gone@mail");
    // Linked first and deleted afterwards, so that Inner keeps a member whose entry is gone.
    ASSERT_EQ(dirLinkEntry(inner, pubRef), 0);
    ASSERT_EQ(dirDeleteEntry(pubRef), 0);

    // books is a bit mask: 1 is the private book, 3 both. In the second case Team's BOB@mail and
    // c.y@mail equal the recipients bob@mail and cy@mail once case, blanks and dots are dropped.
    // The spelling met first stays, so Team adds only ann@mail.
    struct Case {
        const char* what;
        std::vector<std::string> to;
        uint8_t books;
        StatusCode want;
        std::vector<std::string> out;
    };
    const std::vector<Case> cases = {
        {"a list holding itself, nested three deep, a deleted member skipped", {"Team"}, 1, kDirLoop,
         {"ann@mail", "BOB@mail", "c.y@mail"}},
        {"case and spelling the canonical form drops", {"bob@mail", "Team", "cy@mail", "B O B@mail"}, 1, kDirLoop,
         {"bob@mail", "cy@mail", "ann@mail"}},
        {"an alias", {"Deedee"}, 1, 0, {"dee@mail"}},
        {"an unselected public list after the recipients", {"Board", "zed@far", "Ann"}, 1, 0,
         {"ann@mail", "zed@far", "Board (0)"}},
        {"the public book selected", {"Board", "zed@far"}, 3, 0, {"zed@far", "ed@mail"}},
        {"a bad address kept untyped", {"bad@x", "Ann"}, 1, 0, {"ann@mail", "bad@x"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> out;
        EXPECT_EQ(expand(c.to, c.books, &out), c.want) << c.what;
        EXPECT_EQ(out, c.out) << c.what;
    }
    EXPECT_EQ(dirOpenHandleCount(), 0);
    EXPECT_EQ(dirTempTableCount(), 0);
}

TEST_F(DirExpand, SeeksCountsAndRestarts) {
    name("Ann", false, "ann@mail");
    EntryId board = list("Board", true);
    ASSERT_EQ(dirLinkEntry(board, name("Ed", true, "ed@mail")), 0);
    ExpandCursor c;
    std::vector<std::string> out;
    // Only the private book is selected, so the public list Board is deferred: it comes last with
    // flag 0, yet counts as one of the three names.
    ASSERT_EQ(expand({"Ann", "Board", "x@far"}, 1, &out, &c), 0);
    uint32_t n = 0;
    EXPECT_EQ(dirExpandCount(&c, &n), 0);
    EXPECT_EQ(n, 3u);
    struct Case {
        uint32_t seek;
        StatusCode want;
        std::string name;
        uint8_t flag;
    };
    for (const Case& k : std::vector<Case>{{0, 0, "ann@mail", 1}, {1, 0, "x@far", 1}, {2, 0, "Board", 0},
                                           {3, kDirEndOfFile, "", 0}, {1000, kDirEndOfFile, "", 0}}) {
        // A seek succeeds even beyond the end. With three names, position 3 gives kDirEndOfFile
        // only when the name is read.
        EXPECT_EQ(dirExpandSeek(&c, k.seek), 0);
        PStrByte p[256];
        uint8_t flag = 7;
        EXPECT_EQ(dirExpandName(&c, p, &flag), k.want) << k.seek;
        if (!k.want) {
            EXPECT_EQ(str(p), k.name) << k.seek;
            EXPECT_EQ(flag, k.flag) << k.seek;
        }
    }
    // A pass with both books expands what was deferred.
    EXPECT_EQ(dirExpandRestart(&c), 0);
    out.clear();
    read(&c, &out);
    EXPECT_EQ(out, (std::vector<std::string>{"ann@mail", "x@far", "ed@mail"}));
    EXPECT_EQ(dirExpandFree(&c), 0);

    // An empty list ends at once.
    EntryHandle h = nullptr;
    ASSERT_EQ(dirAllocHandle(&h, 1), 0);
    ASSERT_EQ(dirExpandOpen(h, 1, &c), 0);
    PStrByte p[256];
    EXPECT_EQ(dirExpandName(&c, p, nullptr), kDirEndOfFile);
    // The cursor owns the list it was opened on: h is not released separately, yet no handle stays
    // open.
    EXPECT_EQ(dirExpandFree(&c), 0);
    EXPECT_EQ(dirOpenHandleCount(), 0);
}

// An address has 95 letters and 4 digits, so 340 of them take at least 340 * 99 = 33,660 bytes,
// more than the 32,760 a string list can hold. Each list has 170 of them, so it takes both lists
// together to overflow it.
TEST_F(DirExpand, FallsBackToTheFlattenedListWhenAStringListIsFull) {
    dirSetFlushAlways(false);
    EntryId big = list("Big"), half = list("Half");
    std::set<std::string> want;
    for (int i = 0; i < 340; ++i) {
        const std::string a = std::string(95, 'a' + i % 26) + std::to_string(1000 + i);
        EntryId n = name("N" + std::to_string(1000 + i), false, a);
        ASSERT_EQ(dirLinkEntry(i % 2 ? big : half, n), 0);
        want.insert(a);
    }
    ASSERT_EQ(dirLinkEntry(big, half), 0);
    ASSERT_EQ(dirLinkEntry(half, big), 0);
    std::vector<std::string> out;
    ExpandCursor c;
    EXPECT_EQ(expand({"Big", "extra@far"}, 1, &out, &c), kDirLoop);
    EXPECT_EQ(c.expanded, 0) << "fallback mode";
    uint32_t n = 0;
    EXPECT_EQ(dirExpandCount(&c, &n), 0);
    EXPECT_EQ(n, 341u);
    want.insert("extra@far");
    // The order is left open in this mode. Sets would hide repeated addresses, so the sizes are
    // compared as well.
    EXPECT_EQ(std::set<std::string>(out.begin(), out.end()), want);
    EXPECT_EQ(out.size(), want.size());
    EXPECT_EQ(dirExpandFree(&c), 0);
    dirSetFlushAlways(true);
}

TEST_F(DirExpand, WalksMergesAndDifferences) {
    EntryId ann = name("Ann", false, "ann@mail"), bob = name("Bob", false, "bob@mail");
    EntryId team = list("Team"), inner = list("Inner"), board = list("Board", true);
    ASSERT_EQ(dirLinkEntry(team, ann), 0);
    ASSERT_EQ(dirLinkEntry(team, inner), 0);
    ASSERT_EQ(dirLinkEntry(team, board), 0);
    ASSERT_EQ(dirLinkEntry(inner, bob), 0);
    ASSERT_EQ(dirLinkEntry(inner, team), 0);
    ASSERT_EQ(dirLinkEntry(board, name("Ed", true, "ed@mail")), 0);
    auto names = [](EntryHandle h) {
        std::vector<std::string> v;
        uint32_t n = 0;
        dirMemberCount(h, &n);
        for (uint32_t i = 0; i < n; ++i) {
            DirectoryEntry e;
            EXPECT_EQ(dirGetMember(h, i, &e), 0);
            v.push_back(str(e.name));
        }
        return v;
    };
    struct Case {
        uint8_t books;
        uint32_t limit;
        StatusCode want;
        std::vector<std::string> members;
    };
    // Board is public: with books 1 it stays as a member, with 3 its member Ed replaces it. Inner
    // is private and gives way to Bob under both. With a limit of 1 the list ends up with Ed, but
    // with neither Bob nor Inner.
    const std::vector<Case> cases = {
        {1, 0xFFFFFFFFu, kDirLoop, {"Ann", "Board", "Bob"}},
        {3, 0xFFFFFFFFu, kDirLoop, {"Ann", "Bob", "Ed"}},
        {3, 1, kDirWalkLimit, {"Ann", "Ed"}},
    };
    for (const Case& c : cases) {
        EntryHandle h = nullptr;
        // Opened anew for each case, because the walk rewrites the members held by the handle.
        ASSERT_EQ(dirOpenEntry(team, &h), 0);
        EXPECT_EQ(dirWalkList(h, c.books, c.limit), c.want) << int(c.books);
        EXPECT_EQ(names(h), c.members) << int(c.books);
        EXPECT_EQ(dirRelease(h), 0);
    }
    EntryHandle a = nullptr, b = nullptr, d = nullptr;
    ASSERT_EQ(dirOpenEntry(team, &a), 0);
    ASSERT_EQ(dirCheckListLoops(a), kDirLoop);
    ASSERT_EQ(dirOpenEntry(inner, &b), 0);
    ASSERT_EQ(dirListDifference(a, b, &d), 0);
    // Team flattens to Ann, Bob and Ed, and Inner holds Bob and Team. Taking out Bob leaves these
    // two. Inner's own Team is not followed, or nothing would be left.
    EXPECT_EQ(names(d), (std::vector<std::string>{"Ann", "Ed"}));
    ASSERT_EQ(dirMergeMembers(d, b), 0);  // a book entry becomes a temporary list
    EXPECT_EQ(names(b), (std::vector<std::string>{"Ann", "Bob", "Ed", "Team"}));
    DirHandleData data;
    ASSERT_EQ(dirLoadHandle(b, &data), 0);
    EXPECT_EQ(data.bookEntry, 0);
    // Record 0 is Ann, first in name order. The change is made in the loaded data, and
    // dirStoreHandle must put it back before names(b) can see it.
    ASSERT_EQ(dirDeleteMemberRecord(&data, 0), 0);
    ASSERT_EQ(dirStoreHandle(b, &data), 0);
    EXPECT_EQ(names(b), (std::vector<std::string>{"Bob", "Ed", "Team"}));
    EntryHandle byAddress = nullptr;
    ASSERT_EQ(dirAllocHandle(&byAddress, 1), 0);
    EntryHandle none = nullptr;
    // A list in name order and one allocated with order 1, by address, cannot be subtracted from
    // each other.
    EXPECT_EQ(dirListDifference(a, byAddress, &none), kDirBadArgument);
    for (EntryHandle h : {a, b, d, byAddress}) EXPECT_EQ(dirRelease(h), 0);
    EXPECT_EQ(count(team, kDirKindMember), 3u) << "the book list is untouched";
    EXPECT_EQ(dirOpenHandleCount(), 0);
    EXPECT_EQ(dirTempTableCount(), 0);
}

TEST_F(DirExpand, MergesTwoCursors) {
    EntryId team = list("Team");
    ASSERT_EQ(dirLinkEntry(team, name("Ann", false, "ann@mail")), 0);
    ListHandle la = addresses({"Team"}), lb = addresses({"z@far"});
    EntryHandle ha = nullptr, hb = nullptr;
    ASSERT_EQ(dirTempListFromAddresses(la, &ha), 0);
    ASSERT_EQ(dirTempListFromAddresses(lb, &hb), 0);
    memDisposeHandle(la);
    memDisposeHandle(lb);
    ExpandCursor a, b;
    ASSERT_EQ(dirExpandOpen(ha, 1, &a), 0);
    ASSERT_EQ(dirExpandOpen(hb, 1, &b), 0);
    // Merges the first cursor into the second, so the result is read from b. Both still have to be
    // freed.
    ASSERT_EQ(dirExpandMerge(&a, &b), 0);
    std::vector<std::string> out;
    read(&b, &out);
    EXPECT_EQ(std::set<std::string>(out.begin(), out.end()), (std::set<std::string>{"ann@mail", "z@far"}));
    EXPECT_EQ(dirExpandFree(&a), 0);
    EXPECT_EQ(dirExpandFree(&b), 0);
}

}  // namespace
