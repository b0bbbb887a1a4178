// Adding, changing and deleting entries, with the member and back-reference
// records checked after every step, a seeded random run, and every write
// of a change failed in turn.

#include <random>

#include "dir_change_util.h"

using namespace dirtest;

namespace {

class DirChange : public Changes {};

// The cases build on each other: the two refused names need the "Ann Smith" of the first one. Both
// books are checked after the refusals as well, since a refused add must leave no partial record.
TEST_F(DirChange, AddsNamesListsAndAliasesWithTheirStatuses) {
    struct Case {
        const char* what;
        uint16_t platform;
        uint8_t type;
        std::string name, address;
        bool lenient;
        StatusCode check;  // what the naming service answers (0: by the address)
        StatusCode want;
    };
    // The lenient add forgives 1218 and stores the name, but not a bad address or 1049. The plain
    // add passes 1218 on. Names are compared without regard to case, so "ANN SMITH" is taken.
    const std::vector<Case> cases = {
        {"a name", 2, kDirTypeName, "Ann Smith", "ann@mail", false, 0, 0},
        {"a taken name", 2, kDirTypeName, "Ann Smith", "ann2@mail", false, 0, kDirPresent},
        {"a taken name in other case", 2, kDirTypeName, "ANN SMITH", "ann3@mail", false, 0, kDirPresent},
        {"a bad address", 2, kDirTypeName, "Bo", "bad@mail", false, 0, kDirBadNetworkName},
        {"a bad name with no address", 2, kDirTypeName, "bad one", "", false, 0, kDirBadNetworkName},
        {"a check that fails otherwise", 2, kDirTypeName, "Cy", "cy@mail", false, 1218, 1218},
        {"lenient: the network unreachable", 2, kDirTypeName, "Di", "di@mail", true, 1218, 0},
        {"lenient: this name is bad", 2, kDirTypeName, "Ed", "bad@mail", true, 0, kDirBadNetworkName},
        {"lenient: a name-level failure", 2, kDirTypeName, "Fa", "fa@mail", true, 1049, 1049},
        {"\"@\" on platform 0", 0, kDirTypeName, "gi@host", "gi@mail", false, 0, kDirAtRefused},
        {"\"@\" on platform 2", 2, kDirTypeName, "hu@host", "hu@mail", false, 0, 0},
        {"a list with \"@\" on platform 0", 0, kDirTypeList, "team@x", "", false, 0, kDirAtRefused},
        {"a list", 2, kDirTypeList, "Team", "", false, 0, 0},
        {"a list as a name", 2, kDirTypeList, "Wrong", "", false, 0, kDirBadArgument},
    };
    for (const Case& c : cases) {
        platform() = c.platform;
        fake().checkOverride = c.check;
        DirectoryItem it = item(c.type, c.name, false, c.address);
        // Starts at 1, so that the check below sees a failed add really set the id to 0.
        EntryId id = 1;
        StatusCode r;
        // Picked by its label, because its type would send it to dirAddList, which accepts lists.
        if (std::string(c.what) == "a list as a name") r = dirAddName(&it, &id);
        else if (c.type == kDirTypeList) r = dirAddList(&it, &id);
        else r = c.lenient ? dirAddNameLenient(&it, &id) : dirAddName(&it, &id);
        EXPECT_EQ(r, c.want) << c.what;
        // The id is 0 exactly when the status is not.
        EXPECT_EQ(id == 0, r != 0) << c.what;
        if (r == 0) {
            DirectoryItem back;
            ASSERT_EQ(dirReadItem(id, &back), 0);
            EXPECT_EQ(str(back.name), c.name) << c.what;
            // A list's id carries the main-file bit and a name's does not, which tells the two
            // kinds of id apart without a read.
            EXPECT_EQ(id & kDirMainFileBit, c.type == kDirTypeList ? kDirMainFileBit : 0u) << c.what;
        }
        EXPECT_CONSISTENT() << c.what;
    }
    // Both settings outlive the loop, so they are put back for whatever runs next.
    fake().checkOverride = 0;
    platform() = 2;
}

// The option byte decides the table kind of names only: any nonzero value makes them sequential,
// while lists stay sorted whatever it is.
TEST_F(DirChange, PlacesNamesInSequentialTablesByOptionByte) {
    struct Case {
        uint8_t option;
        bool sequential;
    };
    for (const Case& c : std::vector<Case>{{0, false}, {1, true}, {127, true}, {128, true}, {255, true}}) {
        // The header's option byte 1 is 1 whenever the option byte was nonzero at creation.
        dirTerm();
        open(c.option);
        EntryId n = name("Pat");
        EntryId l = list("Crew");
        TdbFile f = nullptr;
        TdbTable t = nullptr;
        uint16_t flags = 0;
        ASSERT_EQ(dirOpenRef(n, &f, &t), 0);
        ASSERT_EQ(tdbGetTableFlags(f, t, &flags), 0);
        // Each dirOpenRef is paired with a release before the variables are used again for the
        // list.
        dirReleaseRecord(f, t);
        EXPECT_EQ((flags & kTdbTableSequential) != 0, c.sequential) << int(c.option);
        ASSERT_EQ(dirOpenRef(l, &f, &t), 0);
        ASSERT_EQ(tdbGetTableFlags(f, t, &flags), 0);
        dirReleaseRecord(f, t);
        EXPECT_EQ(flags & kTdbTableSequential, 0) << "lists stay sorted";
        EntryId m = name("Quinn");
        // The links put a back reference into the tables of both names, so the counts are also
        // checked for the sequential kind. Quinn goes in before Pat, against name order.
        EXPECT_EQ(dirLinkEntry(l, m), 0);
        EXPECT_EQ(dirLinkEntry(l, n), 0);
        EXPECT_CONSISTENT() << int(c.option);
    }
}

// The steps run in order and share their lists. A private list may name a public entry, but a
// public list may not name a private one: that link gives kDirCrossBook and the unlink
// kDirBadArgument.
TEST_F(DirChange, LinksUnlinksAndKeepsBackReferences) {
    EntryId ann = name("Ann"), bob = name("Bob");
    EntryId team = list("Team"), crew = list("Crew");
    EntryId pubCid = name("Cid", true), pubList = list("Board", true);
    struct Step {
        const char* what;
        std::function<StatusCode()> run;
        StatusCode want;
    };
    // Traced through for Team: Ann, Team itself and Cid go in, the last two come out again, and
    // two network members are added. Crew gets Ann and Team and loses Ann. A refused step changes
    // nothing, so "unres x" never shows up.
    const std::vector<Step> steps = {
        {"link a name", [&] { return dirLinkEntry(team, ann); }, 0},
        {"link it twice", [&] { return dirLinkEntry(team, ann); }, kDirPresent},
        {"link to a second list", [&] { return dirLinkEntry(crew, ann); }, 0},
        {"nest a list", [&] { return dirLinkEntry(crew, team); }, 0},
        {"a list in itself", [&] { return dirLinkEntry(team, team); }, 0},
        {"a public entry in a private list", [&] { return dirLinkEntry(team, pubCid); }, 0},
        {"a private entry in a public list", [&] { return dirLinkEntry(pubList, bob); }, kDirCrossBook},
        {"a public entry in a public list", [&] { return dirLinkEntry(pubList, pubCid); }, 0},
        {"unlink a private entry from a public list", [&] { return dirUnlinkEntry(pubList, bob); }, kDirBadArgument},
        {"unlink a member that is not there", [&] { return dirUnlinkEntry(team, bob); }, kDirNotFound},
        {"unlink a name", [&] { return dirUnlinkEntry(crew, ann); }, 0},
        {"unlink the list from itself", [&] { return dirUnlinkEntry(team, team); }, 0},
        {"unlink the public entry", [&] { return dirUnlinkEntry(team, pubCid); }, 0},
        {"network member", [&] { PStrByte p[256]; return dirAddMember(team, pstr(p, "Far Away"), false); }, 0},
        {"unresolved network member refused", [&] { PStrByte p[256]; return dirAddMember(team, pstr(p, "unres x"), false); }, kDirBadNetworkName},
        {"unresolved network member allowed", [&] { PStrByte p[256]; return dirAddMember(team, pstr(p, "unres y"), true); }, 0},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(s.run(), s.want) << s.what;
        EXPECT_CONSISTENT() << s.what;
    }
    // Members are kept in name order, not in the order they were added.
    EXPECT_EQ(members(team), (std::vector<std::string>{"Ann", "Far Away", "unres y"}));
    EXPECT_EQ(count(team, kDirKindMember), 3u);
    // A network member is resolved at every read; an unresolved one reads as its name.
    EntryHandle h = nullptr;
    ASSERT_EQ(dirOpenEntry(team, &h), 0);
    DirectoryEntry e;
    ASSERT_EQ(dirGetMember(h, 1, &e), 0);
    EXPECT_EQ(e.type, kDirTypeNetwork);
    EXPECT_EQ(str(e.address), "Far Away@net");
    ASSERT_EQ(dirGetMember(h, 2, &e), 0);
    EXPECT_EQ(str(e.address), "unres y");
    // The delete works from the entry just read, while the list is still open through h. The read
    // after it must see the shorter list and still find Ann at index 0.
    ASSERT_EQ(dirDeleteMember(team, &e), 0);
    ASSERT_EQ(dirGetMember(h, 0, &e), 0);
    dirRelease(h);
    // The entry read before the release is enough; no open handle is needed for the delete.
    ASSERT_EQ(dirDeleteMember(team, &e), 0);
    EXPECT_EQ(members(team), (std::vector<std::string>{"Far Away"}));
    // Ann had been in Team and in Crew, and each removal took its own back reference away.
    EXPECT_EQ(count(ann, kDirKindBackRef), 0u);
    EXPECT_CONSISTENT();
}

// Before the first delete Team holds Ann, Cid and itself, Crew holds Ann, Bob and Team, and Annie
// points at Ann. Each delete must follow the back references to each holder in the same book.
TEST_F(DirChange, DeletesEntriesWithEveryReference) {
    EntryId ann = name("Ann"), bob = name("Bob");
    EntryId team = list("Team"), crew = list("Crew");
    EntryId pubCid = name("Cid", true);
    ASSERT_EQ(dirLinkEntry(team, ann), 0);
    ASSERT_EQ(dirLinkEntry(crew, ann), 0);
    ASSERT_EQ(dirLinkEntry(crew, bob), 0);
    ASSERT_EQ(dirLinkEntry(crew, team), 0);
    ASSERT_EQ(dirLinkEntry(team, team), 0);
    ASSERT_EQ(dirLinkEntry(team, pubCid), 0);
    EntryId nick = alias("Annie", ann);
    EXPECT_CONSISTENT();

    // A name in two lists leaves both, and both counts fall.
    ASSERT_EQ(dirDeleteEntry(ann), 0);
    EXPECT_CONSISTENT();
    EXPECT_EQ(members(crew), (std::vector<std::string>{"Bob", "Team"}));
    EXPECT_EQ(members(team), (std::vector<std::string>{"Cid", "Team"}));
    // The alias outlives its target. It loses its one member record, and reading the target
    // reports kDirMemberGone.
    EXPECT_EQ(count(nick, kDirKindMember), 0u);
    DirectoryEntry gone;
    EXPECT_EQ(dirReadAliasTarget(nick, &gone), kDirMemberGone);

    // The public entry named by a private list: unreadable, and skipped by walks.
    ASSERT_EQ(dirDeleteEntry(pubCid), 0);
    // Deleting a public entry does not touch the private lists that name it. The record stays
    // under its name and its read fails with 1180.
    EXPECT_EQ(members(team), (std::vector<std::string>{"Cid#1180", "Team"}));
    EXPECT_CONSISTENT();

    // A list that holds itself and is held by another: its back references
    // leave its members, the members stay.
    ASSERT_EQ(dirDeleteEntry(team), 0);
    EXPECT_EQ(members(crew), (std::vector<std::string>{"Bob"}));
    // The one back reference left on Bob is Crew's. Deleting Team, which never held him, must not
    // take it.
    EXPECT_EQ(count(bob, kDirKindBackRef), 1u);
    EXPECT_CONSISTENT();
    // The root of a book is no entry and cannot be deleted.
    EXPECT_EQ(dirDeleteEntry(kDirPrivateRoot), kDirBadArgument);
    EXPECT_NE(dirDeleteEntry(team), 0) << "deleted already";
}

// References go by id, not by name, so a rename must show up in each list and alias without their
// being linked again.
TEST_F(DirChange, RenamesRetargetsAndClears) {
    EntryId ann = name("Ann"), bob = name("Bob");
    EntryId team = list("Team"), crew = list("Crew");
    ASSERT_EQ(dirLinkEntry(team, ann), 0);
    ASSERT_EQ(dirLinkEntry(crew, ann), 0);
    EntryId nick = alias("Annie", ann);
    EntryId pubCid = name("Cid", true);

    struct Case {
        const char* what;
        EntryId id;
        DirectoryItem it;
        StatusCode want;
        std::vector<std::string> teamAfter;
    };
    // The cases run in order on the same two entries. After a refusal the expected members still
    // show the name from the last change that worked.
    const std::vector<Case> cases = {
        {"rename a member", ann, item(kDirTypeName, "Anna", false, "anna@mail"), 0, {"Anna"}},
        {"only the case", ann, item(kDirTypeName, "ANNA", false, "anna@mail"), 0, {"ANNA"}},
        {"to a taken name", ann, item(kDirTypeName, "Bob", false, "b@mail"), kDirPresent, {"ANNA"}},
        {"a bad address", ann, item(kDirTypeName, "ANNA", false, "bad@mail"), kDirBadNetworkName, {"ANNA"}},
        {"another type", ann, item(kDirTypeList, "ANNA"), kDirBadArgument, {"ANNA"}},
        {"the wrong book", ann, item(kDirTypeName, "ANNA", true, "a@mail"), kDirBadArgument, {"ANNA"}},
        {"a new owner", ann, item(kDirTypeName, "ANNA", false, "anna@mail", 0x35), 0, {"ANNA"}},
        {"rename the list", team, item(kDirTypeList, "Squad"), 0, {"ANNA"}},
    };
    for (const Case& c : cases) {
        EntryId out = 0;
        EXPECT_EQ(dirReplaceEntry(c.id, &c.it, &out), c.want) << c.what;
        // A change keeps the entry's id, while a refused one gives 0.
        EXPECT_EQ(out, c.want ? 0 : c.id) << c.what;
        EXPECT_EQ(members(team), c.teamAfter) << c.what;
        EXPECT_CONSISTENT() << c.what;
    }
    DirectoryEntry e;
    PStrByte p[256];
    ASSERT_EQ(dirLookup(pstr(p, "Squad"), kDirBookPrivate, &e), 0);
    // The alias was made when the target was still called Ann, and it now reads the new name.
    ASSERT_EQ(dirReadAliasTarget(nick, &e), 0);
    EXPECT_EQ(str(e.name), "ANNA");

    // Retarget: to another name, to a public one, and to one that is not an entry.
    const std::vector<std::pair<EntryId, StatusCode>> targets = {{bob, 0}, {pubCid, 0}, {0x12345u, kTdbNotObject}};
    // The last target is no entry, so the call fails. It must do so before the old target is let
    // go, because Annie still has to point at Cid afterwards.
    for (const auto& [target, want] : targets) {
        EXPECT_EQ(dirRetargetAlias(nick, target), want) << target;
        EXPECT_CONSISTENT() << target;
    }
    ASSERT_EQ(dirReadAliasTarget(nick, &e), 0);
    EXPECT_EQ(str(e.name), "Cid") << "a failed retarget keeps the old target";
    ASSERT_EQ(dirDeleteEntry(pubCid), 0);
    // The alias now names an entry that no longer exists. Retargeting must not fail because the
    // old target cannot be opened.
    EXPECT_EQ(dirRetargetAlias(nick, bob), 0) << "a target gone is replaced";
    ASSERT_EQ(dirReadAliasTarget(nick, &e), 0);
    EXPECT_EQ(str(e.name), "Bob");

    ASSERT_EQ(dirLinkEntry(crew, bob), 0);
    ASSERT_EQ(dirLinkEntry(crew, team), 0);
    // Crew held Ann, Bob and Team. Clearing it removes its back reference from each of them, but
    // not those of other holders.
    ASSERT_EQ(dirClearMembers(crew), 0);
    EXPECT_EQ(count(crew, kDirKindMember), 0u);
    EXPECT_EQ(count(bob, kDirKindBackRef), 1u) << "the alias still points at Bob";
    EXPECT_CONSISTENT();
}

// The purge walks the book from the last entry to the first, and looks at one entry before it
// heeds the cancel flag. The owners 0x11, 0x1F and 0x12 all fall in class 0x10, while 0xC1 and
// 0xC2 each stand alone.
TEST_F(DirChange, PurgesOneOwnerBackwardsAndStopsWhenCancelled) {
    // Owner classes below 192 are compared without their low four bits.
    name("A1", false, "", 0x11);
    name("A2", false, "", 0x1F);
    EntryId keep = name("B1", false, "", 0x21);
    EntryId l = list("L1", false, 0x12);
    ASSERT_EQ(dirLinkEntry(l, keep), 0);
    name("C1", false, "", 0xC1);
    name("C2", false, "", 0xC2);
    struct Case {
        uint8_t book, owner;
        bool cancel;
        StatusCode want;
        std::vector<std::string> left;
    };
    // With the flag set, the first case looks at L1, which has another owner, and removes nothing.
    // The second finds L1 in class 0x10 and deletes it before it stops. 0xC0 matches neither C1
    // nor C2. The public purge leaves the private B1 alone although its class is 0x20, and a
    // request for both books at once is refused.
    const std::vector<Case> cases = {
        // Cancelled from the start: only the last entry of the book is looked at.
        {kDirBookPrivate, 0xC1, true, kDirCancelled, {"A1", "A2", "B1", "C1", "C2", "L1"}},
        {kDirBookPrivate, 0x10, true, kDirCancelled, {"A1", "A2", "B1", "C1", "C2"}},
        // From 192 on the owner byte is compared whole.
        {kDirBookPrivate, 0xC0, false, 0, {"A1", "A2", "B1", "C1", "C2"}},
        {kDirBookPrivate, 0xC2, false, 0, {"A1", "A2", "B1", "C1"}},
        {kDirBookPrivate, 0x10, false, 0, {"B1", "C1"}},
        {kDirBookPublic, 0x20, false, 0, {"B1", "C1"}},
        {3, 0x20, false, kDirBadArgument, {"B1", "C1"}},
    };
    for (const Case& c : cases) {
        uint8_t cancel = c.cancel ? 1 : 0;
        EXPECT_EQ(dirPurgeOwner(c.book, c.owner, &cancel), c.want) << int(c.owner);
        std::vector<std::string> left;
        EntryHandle h = nullptr;
        // Lists what is left straight from the private root, in name order.
        ASSERT_EQ(dirOpenEntry(kDirPrivateRoot, &h), 0);
        uint32_t n = 0;
        dirMemberCount(h, &n);
        for (uint32_t i = 0; i < n; ++i) {
            DirectoryEntry e;
            ASSERT_EQ(dirGetMemberRef(h, i, &e), 0);
            left.push_back(str(e.name));
        }
        dirRelease(h);
        EXPECT_EQ(left, c.left) << int(c.owner);
        EXPECT_CONSISTENT() << int(c.owner);
    }
    // L1 had held B1 and was purged in the second case, so the purge must drop back references
    // just as a single delete does.
    EXPECT_EQ(count(keep, kDirKindBackRef), 0u);
}

// Three thousand random changes over both books. Many are meant to be refused, and refused or not
// they must leave the records consistent. The lists of ids follow what was added and deleted, so
// that later steps mostly pick entries which still exist.
TEST_F(DirChange, SeededRandomRunStaysConsistent) {
    // A fixed seed makes each run the same, so a failure at a given step can be repeated. Adding
    // or removing a call of rng changes the whole sequence after it.
    std::mt19937 rng(56056);
    std::vector<EntryId> ids[2];
    int made = 0, failures = 0;
    std::map<int, int> done;
    // Off for this run only; the last line of the test switches it on again.
    dirSetFlushAlways(false);
    auto pick = [&](int book) -> EntryId {
        if (ids[book].empty()) return 0;
        return ids[book][rng() % ids[book].size()];
    };
    auto drop = [&](EntryId id) {
        for (auto& v : ids) v.erase(std::remove(v.begin(), v.end(), id), v.end());
    };
    for (int step = 0; step < 3000; ++step) {
        const int book = rng() % 2;
        const int op = rng() % 10;
        // Marks a step that had nothing to work on, such as a link without a list. It counts
        // neither as done nor as a failure.
        constexpr StatusCode kNotRun = 0xFFFF;
        StatusCode r = kNotRun;
        // The second entry may come from either book, so links and aliases across the books occur
        // as well.
        EntryId a = pick(book), b = pick(rng() % 2);
        DirectoryItem it;
        uint8_t type = 0;
        // The type stays 0 when nothing was picked or the entry cannot be read, and the steps that
        // need a list or an alias are then skipped.
        if (a) {
            DirectoryItem cur;
            if (dirReadItem(a, &cur) == 0) type = cur.type;
        }
        switch (op) {
        case 0: case 1: {
            EntryId id = 0;
            // Only 400 names are possible, so taken names come up often.
            const std::string n = "n" + std::to_string(rng() % 400);
            // The owner is 0, 0x10, 0x20 or 0x30, so the purge below for 0x10 finds about a
            // quarter of the names and lists.
            it = item(kDirTypeName, n, book, n + "@mail", static_cast<uint8_t>(rng() % 4 * 0x10));
            r = dirAddName(&it, &id);
            if (!r) ids[book].push_back(id), ++made;
            break;
        }
        case 2: {
            EntryId id = 0;
            it = item(kDirTypeList, "l" + std::to_string(rng() % 100), book, "", static_cast<uint8_t>(rng() % 4 * 0x10));
            r = dirAddList(&it, &id);
            if (!r) ids[book].push_back(id), ++made;
            break;
        }
        case 3: {
            if (!b) break;
            EntryId id = 0;
            it = item(kDirTypeNameAlias, "a" + std::to_string(rng() % 100), book);
            r = dirAddAlias(&it, b, &id);
            if (!r) ids[book].push_back(id), ++made;
            break;
        }
        case 4:
            if (a && b && type == kDirTypeList) r = dirLinkEntry(a, b);
            break;
        case 5:
            if (a && type == kDirTypeList && rng() % 3 == 0) {
                PStrByte p[256];
                // Unresolved names are allowed here, so the add does not depend on the naming
                // service's answer.
                r = dirAddMember(a, pstr(p, "net" + std::to_string(rng() % 50)), true);
            } else if (a && b && type == kDirTypeList) {
                r = dirLinkEntry(a, b);
            }
            break;
        case 6:
            // A member as read from the list: ordinary, public by name, network, or gone.
            if (a && type == kDirTypeList) {
                // Null at first, because the release below runs even when the open has failed.
                EntryHandle h = nullptr;
                uint32_t n = 0;
                if (dirOpenEntry(a, &h) == 0 && dirMemberCount(h, &n) == 0 && n > 0) {
                    DirectoryEntry e;
                    StatusCode g = dirGetMember(h, rng() % n, &e);
                    // A member whose entry is gone still fills in e well enough to be deleted by
                    // it.
                    if (g == 0 || g == kDirMemberGone) r = dirDeleteMember(a, &e);
                }
                dirRelease(h);
            }
            break;
        case 7:
            if (a && (type == kDirTypeNameAlias) && b) r = dirRetargetAlias(a, b);
            else if (a && type == kDirTypeList) r = dirClearMembers(a);
            break;
        case 8:
            if (a) {
                DirectoryItem cur;
                if (dirReadItem(a, &cur) == 0) {
                    // With "r" and "R" over 300 numbers a new name can clash with another entry in
                    // case alone.
                    pstr(cur.name, (rng() % 2 ? "r" : "R") + std::to_string(rng() % 300));
                    if (cur.type == kDirTypeName) pstr(cur.address, str(cur.name) + "@mail");
                    EntryId out = 0;
                    r = dirReplaceEntry(a, &cur, &out);
                }
            }
            break;
        case 9:
            // One in twenty of these steps purges an owner; the others delete a single entry.
            if (rng() % 20 == 0) {
                uint8_t cancel = 0;
                r = dirPurgeOwner(book ? kDirBookPublic : kDirBookPrivate, 0x10, &cancel);
                // The purge does not say which entries it removed, so the ids that can no longer
                // be read are dropped from both lists.
                for (auto& v : ids)
                    v.erase(std::remove_if(v.begin(), v.end(), [](EntryId id) { DirectoryItem x; return dirReadItem(id, &x) != 0; }), v.end());
            } else if (a) {
                r = dirDeleteEntry(a);
                if (!r) drop(a);
            }
            break;
        }
        if (r == 0) ++done[op];
        else if (r != kNotRun) ++failures;
        if (step % 100 == 99) {
            // Checked once in a hundred steps, so a failure points to a change somewhere in the
            // last hundred.
            std::string why = checkBooks();
            ASSERT_EQ(why, "") << "after step " << step;
        }
    }
    // Guards against a run in which nearly each step was skipped or refused and the checks proved
    // little.
    EXPECT_GT(made, 300);
    // Each kind of change took place many times.
    for (int op = 0; op < 10; ++op) EXPECT_GE(done[op], 10) << "change " << op;
    // Set DIRSTATS in the environment to see how often each kind of change succeeded, for instance
    // after altering the odds above.
    if (getenv("DIRSTATS"))
        for (auto [op, n] : done) fprintf(stderr, "op %d: %d\n", op, n);
    EXPECT_EQ(checkBooks(), "");
    EXPECT_EQ(strayTables(false, false, 2000) + strayTables(false, true, 2000), 0);
    dirSetFlushAlways(true);
}

// Every write of the operation failed in turn, from the first on, until
// the operation runs without a failure.
TEST_F(DirChange, FailedWritesLeaveTheBooksConsistent) {
    EntryId team = list("Team");
    EntryId ann = name("Ann");
    ASSERT_EQ(dirLinkEntry(team, ann), 0);
    // Each attempt takes a new name. A failed one may have left its entry in the book, and the
    // same name would then be refused as present instead of reaching the write under test.
    int serial = 0;
    struct Op {
        const char* what;
        std::function<StatusCode()> run;
    };
    // Link and delete first add an entry of their own, so the failed write can fall in the
    // preparation as well as in the change itself.
    const std::vector<Op> ops = {
        {"add", [&] { EntryId id = 0; DirectoryItem it = item(kDirTypeName, "New" + std::to_string(++serial), false, "x@mail"); return dirAddName(&it, &id); }},
        {"link", [&] { EntryId id = 0; DirectoryItem it = item(kDirTypeName, "Mem" + std::to_string(++serial), false, "x@mail");
                       StatusCode r = dirAddName(&it, &id); return r ? r : dirLinkEntry(team, id); }},
        {"rename", [&] { EntryId out = 0; DirectoryItem it = item(kDirTypeName, "Ann" + std::to_string(++serial), false, "a@mail");
                         return dirReplaceEntry(ann, &it, &out); }},
        {"delete", [&] { EntryId id = 0; DirectoryItem it = item(kDirTypeName, "Del" + std::to_string(++serial), false, "x@mail");
                         StatusCode r = dirAddName(&it, &id); if (!r) r = dirLinkEntry(team, id); return r ? r : dirDeleteEntry(id); }},
    };
    for (const Op& op : ops) {
        int failed = 0;
        // The n-th write fails, with n rising until the operation makes fewer than n writes and
        // succeeds. The bound of 200 only stops an operation that never does.
        for (int n = 1; n < 200; ++n) {
            dos::TestFaults f;
            f.failWriteAt = n;
            dos::setTestFaults(f);
            StatusCode r = op.run();
            // The faults are cleared before the flushes below, which must be able to write.
            dos::setTestFaults(dos::TestFaults{});
            // What a failed flush left in the cache goes out with the next one.
            dirint::State& s = dirint::st();
            tdbFlush(s.privMain);
            tdbFlush(s.privSecond);
            EXPECT_EQ(checkBooks(), "") << op.what << " failing write " << n;
            // Consistent records are not enough: a table made by a change that failed later must
            // be gone too.
            EXPECT_EQ(strayTables(false, false, 400) + strayTables(false, true, 400), 0) << op.what << " write " << n;
            if (r) ++failed;
            if (r == 0) break;
        }
        // If the very first attempt succeeded, no fault was ever hit and the loop tested nothing.
        EXPECT_GT(failed, 0) << op.what << ": no write failed";
    }
    // What reached the files reads back consistent too.
    ASSERT_EQ(dirTerm(), 0);
    // Opening again reads the books from the files, so a difference between the cache and the disk
    // would show here.
    ASSERT_EQ(dirInitForUpdate(), 0);
    EXPECT_CONSISTENT();
    EXPECT_EQ(strayTables(false, false, 400) + strayTables(false, true, 400), 0);
}

// Runs the low-level routines on one open record. Adding a back reference twice and removing one
// that is absent both succeed without changing the count, so a caller may repeat them.
TEST_F(DirChange, RecordRoutinesKeepTheirCounts) {
    EntryId team = list("Team");
    EntryId ann = name("Ann");
    TdbFile f = nullptr;
    TdbTable t = nullptr;
    ASSERT_EQ(dirOpenRef(ann, &f, &t), 0);
    DirCounts c;
    struct Case {
        const char* what;
        std::function<StatusCode()> run;
        StatusCode want;
        uint32_t backRefs;
    };
    // The count goes 0, 1, 1, 2, 2, 1, 0. Flipping bit 16 of the id makes a second reference, so
    // the whole id must be compared and not its low word alone. The bad kind is refused before a
    // count changes.
    const std::vector<Case> cases = {
        {"remove a back reference that is not there", [&] { return dirDeleteIdRef(team, f, t); }, 0, 0},
        {"add one", [&] { return dirInsertIdRef(team, f, t); }, 0, 1},
        {"add it again", [&] { return dirInsertIdRef(team, f, t); }, 0, 1},
        {"one differing only in the high word", [&] { return dirInsertIdRef(team ^ 0x00010000u, f, t); }, 0, 2},
        {"a bad kind", [&] { return dirAdjustCount(true, 'Q', f, t); }, kDirBadArgument, 2},
        {"remove one", [&] { return dirDeleteIdRef(team ^ 0x00010000u, f, t); }, 0, 1},
        {"remove the other", [&] { return dirDeleteIdRef(team, f, t); }, 0, 0},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(k.run(), k.want) << k.what;
        // Read from the table anew each time, so the stored count is checked.
        ASSERT_EQ(dirReadCounts(f, t, &c), 0);
        EXPECT_EQ(c.backRefs, k.backRefs) << k.what;
    }
    EntryId id = 0;
    // The cases have left no back reference, so even index 0 lies past the end.
    ASSERT_EQ(dirPackBackRef(&id, 0, &c, f, t), kTdbPastEnd);
    DirectoryItem bad = item(64, "Odd");
    EXPECT_EQ(dirWriteEntryParts(&bad, f, t, 0, 0), kDirBadArgument);
    // A walk over an entry without back references still visits its book's root.
    static int calls;
    // The callback captures nothing, so it counts through a static. Without this reset a repeated
    // run in the same process would start from the old count.
    calls = 0;
    DirectoryEntry e;
    e.id = ann;
    ASSERT_EQ(dirCopyEntries(&e, &e, [](TdbFile, TdbTable table, const DirectoryEntry*, const DirectoryEntry*) -> StatusCode {
                  ++calls;
                  EXPECT_EQ(table, dirint::st().privRoot);
                  return 0;
              }, f, t),
              0);
    // Exactly one visit, to the private root: that index names each entry of the book, whether or
    // not a list holds it.
    EXPECT_EQ(calls, 1);
    // Ends the use that began with dirOpenRef at the top; the table had to stay open through all
    // the cases.
    dirReleaseRecord(f, t);
    EXPECT_CONSISTENT();
}

// Board is made while the books are open for update, and then they are opened again for reading.
// From there on the private book takes changes and the public one refuses them.
TEST_F(DirChange, BooksOpenForReadingChangeOnlyThePrivateBook) {
    EntryId board = list("Board", true);
    ASSERT_EQ(dirTerm(), 0);
    ASSERT_EQ(dirInit(), 0);
    PStrByte p[256];
    DirectoryEntry found;
    ASSERT_EQ(dirLookup(pstr(p, "Board"), kDirBookPublic, &found), 0);
    // The id is the same after closing and opening again, which the stored references rely on.
    EXPECT_EQ(found.id, board);
    EntryId team = list("Team");
    EXPECT_EQ(dirLinkEntry(team, board), 0) << "a public entry is named by a private list";
    DirectoryItem it = item(kDirTypeName, "Pubby", true, "p@mail");
    EntryId id = 0;
    // The exact status is left open; what counts is that the add fails and hands back no id.
    EXPECT_NE(dirAddName(&it, &id), 0);
    EXPECT_EQ(id, 0u);
    EXPECT_NE(dirLinkEntry(board, board), 0);
    EXPECT_CONSISTENT();
    // The refused public changes must not leave a half-made table behind either.
    EXPECT_EQ(strayTables(true, false, 200) + strayTables(true, true, 200), 0);
}

}  // namespace
