// Collation, lookups in both books, member reads of lists and aliases,
// temporary lists and the resolution of addresses.

#include "dir_test_util.h"

using namespace dirtest;

namespace {

class DirLookup : public Books {
protected:
    void open(uint8_t privateMode = 0, uint8_t publicMode = 0) {
        // The sort modes are set before the first insert, because records are placed in the root
        // by them and a later change would leave the existing order wrong.
        dirSetBookOptions(kDirBookPrivate, privateMode);
        dirSetBookOptions(kDirBookPublic, publicMode);
        ASSERT_EQ(dirCreate(3, 2048), 0);
        ASSERT_EQ(dirInitForUpdate(), 0);
    }
    // Each book has two files: lists live in the main one, names and aliases in the second.
    static TdbFile fileOf(bool pub, bool main) {
        const dirint::State& s = dirint::st();
        return main ? (pub ? s.pubMain : s.privMain) : (pub ? s.pubSecond : s.privSecond);
    }
    // Inserts the reference that makes an entry findable by name. The root is in the book's main
    // file, even for an entry whose own table is in the second file.
    static void index(bool pub, const DirectoryItem& item, EntryId id) {
        const dirint::State& s = dirint::st();
        uint8_t rec[kDirRecordMax];
        uint16_t len = 0;
        ASSERT_EQ(dirPackRef(&len, &item, id, kDirKindMember, rec), 0);
        ASSERT_EQ(tdbInsertByKey(pub ? s.pubMain : s.privMain, pub ? s.pubRoot : s.privRoot, dirCompareMemberKey,
                                 rec, len),
                  0);
    }
    // An entry table with its parts, indexed in its book's root.
    static EntryId add(bool pub, uint8_t type, const std::string& name, const std::string& address,
                       const std::vector<std::pair<EntryId, DirectoryItem>>& members = {}) {
        const bool main = type == kDirTypeList;
        TdbFile file = fileOf(pub, main);
        TdbTable t = nullptr;
        uint32_t number = 0;
        EXPECT_EQ(tdbCreateTable(file, &t, &number, 0), 0);
        DirectoryItem item;
        item.type = type;
        item.bookFlag = pub;
        pstr(item.name, name);
        pstr(item.description, "about " + name);
        pstr(item.address, address);
        // The member count is stored before the members themselves are inserted. The raw inserts
        // below do not keep it up, so it has to be the final number.
        EXPECT_EQ(dirWriteEntryParts(&item, file, t, static_cast<uint32_t>(members.size()), 0), 0);
        for (const auto& [id, m] : members) {
            uint8_t rec[kDirRecordMax];
            uint16_t len = 0;
            EXPECT_EQ(dirPackRef(&len, &m, id, kDirKindMember, rec), 0);
            EXPECT_EQ(tdbInsertByKey(file, t, dirCompareMemberKey, rec, len), 0);
        }
        tdbCloseTable(file, t);
        // An id is the table number with the book and file marked in separate bits. A private name
        // in table 5 has the id 5; a public list in table 5 has both bits set as well.
        const EntryId id = (pub ? kDirPublicBit : 0) | (main ? kDirMainFileBit : 0) | number;
        index(pub, item, id);
        return id;
    }
    // A reference carries only type and name. The id is passed beside it, and the address is found
    // when the member is read.
    static DirectoryItem ref(uint8_t type, const std::string& name) {
        DirectoryItem m;
        m.type = type;
        pstr(m.name, name);
        return m;
    }
};

// Comparisons promise only a sign, so results are reduced to -1, 0 or 1 before they are checked.
int sgn(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

std::vector<std::string> rootOrder(bool pub) {
    const dirint::State& s = dirint::st();
    EntryHandle h = nullptr;
    std::vector<std::string> out;
    EXPECT_EQ(dirOpenEntry(pub ? kDirPublicRoot : kDirPrivateRoot, &h), 0);
    uint32_t n = 0;
    EXPECT_EQ(dirMemberCount(h, &n), 0);
    (void)s;
    // The root's counts record is not kept up by these tests: walk the table.
    DirHandleData d;
    EXPECT_EQ(dirLoadHandle(h, &d), 0);
    uint32_t records = 0;
    EXPECT_EQ(tdbGetRecordCount(d.file, d.table, &records), 0);
    // The last three records of a root are not members. With five records, indexes 0 and 1 are
    // read. Adding 3 to i, rather than subtracting it from the unsigned count, avoids a wrap when
    // there are fewer than three.
    for (uint32_t i = 0; i + 3 < records; ++i) {
        DirectoryEntry e;
        EXPECT_EQ(dirReadMemberResolvedRecord(&e, i, d.file, d.table), 0);
        out.push_back(str(e.name));
    }
    EXPECT_EQ(dirRelease(h), 0);
    return out;
}

}  // namespace

TEST_F(DirLookup, SortForms) {
    struct Case {
        uint16_t platform;
        const char* name;
        const char* form;
    };
    // The last word moves to the front, but a suffix such as "Jr." stays at the end. Under
    // platforms 2 and 8 only the part before "@" is rearranged; under 0 and 7 the whole string is,
    // so "Dept" comes first. A single word is unchanged.
    const Case cases[] = {
        {2, "Ann Smith", "Smith Ann"},
        {2, "Amy Jo Baker Jr.", "Baker Amy Jo Jr."},
        {0, "Amy Baker@Sales Dept", "Dept Amy Baker@Sales"},
        {2, "Amy Baker@Sales Dept", "Baker Amy@Sales Dept"},
        {8, "Amy Baker@Sales Dept", "Baker Amy@Sales Dept"},
        {7, "Amy Baker@Sales Dept", "Dept Amy Baker@Sales"},
        {2, "Prince", "Prince"},
    };
    for (const Case& c : cases) {
        platform() = c.platform;
        PStrByte in[256], out[256];
        ASSERT_EQ(dirSortForm(pstr(in, c.name), out), 0);
        EXPECT_EQ(str(out), c.form) << c.platform << " " << c.name;
    }
}

TEST_F(DirLookup, CollationBySortMode) {
    struct Case {
        uint8_t mode;
        uint16_t platform;
        const char *a, *b;
        int order;
    };
    // Odd modes compare sort forms: "Adams Bob" comes before "Smith Ann", giving -1, where the
    // even modes compare "Bob" with "Ann" and give 1. In mode 1 the network names become "Dept
    // ..." against "Team ..." under platform 0, but "Baker Amy" against "Adams Zed" under 2 and 8,
    // which turns the result round.
    const Case cases[] = {
        {0, 2, "Bob Adams", "Ann Smith", 1},
        {1, 2, "Bob Adams", "Ann Smith", -1},
        {2, 2, "Bob Adams", "Ann Smith", 1},
        {3, 2, "Bob Adams", "Ann Smith", -1},
        // Only modes 2 and 3 tell names apart by their unfolded weights.
        {0, 2, "ann smith", "Ann Smith", 0},
        {1, 2, "ann smith", "Ann Smith", 0},
        {2, 2, "ann smith", "Ann Smith", 1},
        {3, 2, "ann smith", "Ann Smith", 1},
        // Network names: the part before "@" is split under platforms 2 and 8.
        {1, 0, "Amy Baker@Sales Dept", "Zed Adams@Sales Team", -1},
        {1, 2, "Amy Baker@Sales Dept", "Zed Adams@Sales Team", 1},
        {1, 8, "Amy Baker@Sales Dept", "Zed Adams@Sales Team", 1},
        {0, 8, "Amy Baker@Sales Dept", "Zed Adams@Sales Team", -1},
    };
    for (const Case& c : cases) {
        platform() = c.platform;
        dirSetBookOptions(kDirBookPrivate, c.mode);
        // The other book gets the mode with its lowest bit flipped, 0 with 1 and 2 with 3. For
        // Adams and Smith that reverses the order, so using the wrong book's mode would show.
        dirSetBookOptions(kDirBookPublic, uint8_t(c.mode ^ 1));
        PStrByte a[256], b[256];
        EXPECT_EQ(sgn(dirCompareNames(kDirBookPrivate, pstr(a, c.a), pstr(b, c.b))), c.order)
            << int(c.mode) << " " << c.platform << " " << c.a << " / " << c.b;
        // The public book's own mode applies when it is among the books.
        dirSetBookOptions(kDirBookPublic, c.mode);
        dirSetBookOptions(kDirBookPrivate, uint8_t(c.mode ^ 1));
        // a and b still hold the strings converted for the first comparison.
        EXPECT_EQ(sgn(dirCompareNames(kDirBookPrivate | kDirBookPublic, a, b)), c.order);
    }
}

TEST_F(DirLookup, BookOrderFollowsTheSortMode) {
    // The private book sorts by last name and the public one by first name, so the same two
    // entries must come out in opposite orders.
    open(1, 0);
    for (bool pub : {false, true}) {
        add(pub, kDirTypeName, "Ann Smith", "ann@x");
        add(pub, kDirTypeName, "Bob Adams", "bob@x");
    }
    EXPECT_EQ(rootOrder(false), (std::vector<std::string>{"Bob Adams", "Ann Smith"}));
    EXPECT_EQ(rootOrder(true), (std::vector<std::string>{"Ann Smith", "Bob Adams"}));
}

TEST_F(DirLookup, LookupsInBothBooks) {
    open();
    const EntryId priv = add(false, kDirTypeName, "Ann Smith", "ann@private");
    const EntryId pub = add(true, kDirTypeName, "Ann Smith", "ann@public");
    const EntryId team = add(true, kDirTypeList, "Team", "");
    // 255 characters is the most a string with a one-byte length can hold, so the address must
    // come back whole.
    add(true, kDirTypeName, "Cy Long", std::string(255, 'c'));
    struct Case {
        const char* name;
        uint8_t books;
        StatusCode status;
        EntryId id;
        uint32_t bookFlag;
        std::string address;
    };
    // With both books selected, the private entry hides the public one of the same name, and case
    // does not matter. Team is found with books 3 but not with 1, since it exists only in the
    // public book.
    const Case cases[] = {
        {"Ann Smith", 3, 0, priv, 0, "ann@private"},
        {"ANN SMITH", 3, 0, priv, 0, "ann@private"},
        {"Ann Smith", 2, 0, pub, 1, "ann@public"},
        {"Ann Smith", 1, 0, priv, 0, "ann@private"},
        {"Team", 3, 0, team, 1, ""},
        {"Team", 1, kDirNotFound, 0, 0, ""},
        {"Cy Long", 2, 0, 0, 1, std::string(255, 'c')},
        {"Nobody", 3, kDirNotFound, 0, 0, ""},
    };
    for (const Case& c : cases) {
        PStrByte n[256];
        DirectoryEntry e;
        EXPECT_EQ(dirLookup(pstr(n, c.name), c.books, &e), c.status) << c.name << " " << int(c.books);
        if (c.status) continue;
        // An id of 0 in the table means that the id is not checked, as for Cy Long.
        if (c.id) {
            EXPECT_EQ(e.id, c.id) << c.name;
        }
        EXPECT_EQ(e.bookFlag, c.bookFlag) << c.name;
        EXPECT_EQ(str(e.address), c.address) << c.name;
    }
    DirectoryItem item;
    ASSERT_EQ(dirReadItem(pub, &item), 0);
    EXPECT_EQ(item.type, kDirTypeName);
    EXPECT_EQ(item.bookFlag, 1u);
    EXPECT_EQ(str(item.name), "Ann Smith");
    EXPECT_EQ(str(item.description), "about Ann Smith");
    EXPECT_EQ(str(item.address), "ann@public");
    // Starts at 99 so that the expected 0 must really have been written.
    uint32_t count = 99;
    EXPECT_EQ(dirResolveRef(team, 'M', &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(dirResolveRef(team, 'Q', &count), kDirBadArgument);
}

namespace {
std::string gResolved;
// Steered by gResolved: empty makes the lookup fail with 1217; "NS" gives an address such as
// "NS/net@grp@org".
StatusCode lookupOk(const PStrByte* name, PStrByte* address) {
    if (gResolved.empty()) return 1217;
    pstr(address, gResolved + "/" + str(name));
    return 0;
}
}  // namespace

TEST_F(DirLookup, MembersOfAList) {
    open();
    const EntryId pub = add(true, kDirTypeName, "Pub Person", "pub@addr");
    const EntryId priv = add(false, kDirTypeName, "Ann Smith", "ann@addr");
    // Three kinds of reference: a private entry by its id, a public one by name under
    // kDirPublicNameRef, and a network name under kDirNetworkRef that is in neither book.
    const EntryId list =
        add(false, kDirTypeList, "Team", "",
            {{priv, ref(kDirTypeName, "Ann Smith")}, {kDirPublicNameRef, ref(kDirTypeName, "Pub Person")},
             {kDirNetworkRef, ref(kDirTypeNetwork, "net@grp@org")}});
    EntryHandle h = nullptr;
    ASSERT_EQ(dirOpenEntry(list, &h), 0);
    uint32_t n = 0;
    ASSERT_EQ(dirMemberCount(h, &n), 0);
    EXPECT_EQ(n, 3u);
    struct Case {
        std::string resolved;  // what the naming service answers ("" fails)
        uint32_t index;
        StatusCode status;
        uint8_t type;
        EntryId id;
        uint32_t bookFlag;
        std::string name, address;
    };
    // Members come back in name order, not in the order added, so the network name is at index 1.
    // If its lookup fails, the read still succeeds and the name serves as the address. The public
    // member is returned with its entry's real id, not with the marker stored in the reference.
    const Case cases[] = {
        {"", 0, 0, kDirTypeName, priv, 0, "Ann Smith", "ann@addr"},
        {"", 1, 0, kDirTypeNetwork, kDirNetworkRef, 1, "net@grp@org", "net@grp@org"},
        {"NS", 1, 0, kDirTypeNetwork, kDirNetworkRef, 1, "net@grp@org", "NS/net@grp@org"},
        {"", 2, 0, kDirTypeName, pub, 1, "Pub Person", "pub@addr"},
        {"", 3, kTdbPastEnd, 0, 0, 0, "", ""},
    };
    DirNameServices ns;
    ns.addrLookupName = lookupOk;
    dirSetNameServices(&ns);
    for (const Case& c : cases) {
        gResolved = c.resolved;
        DirectoryEntry e;
        EXPECT_EQ(dirGetMember(h, c.index, &e), c.status) << c.index;
        if (c.status) continue;
        EXPECT_EQ(e.type, c.type) << c.index;
        EXPECT_EQ(e.id, c.id) << c.index;
        EXPECT_EQ(e.bookFlag, c.bookFlag) << c.index;
        EXPECT_EQ(str(e.name), c.name) << c.index;
        EXPECT_EQ(str(e.address), c.address) << c.index;
        DirectoryEntry r;
        // Reading only the reference does not look the entry up, so the address stays empty.
        EXPECT_EQ(dirGetMemberRef(h, c.index, &r), 0);
        EXPECT_EQ(r.address[0], 0);
    }
    // Without the naming service the network name is its own address.
    dirSetNameServices(nullptr);
    DirectoryEntry e;
    EXPECT_EQ(dirGetMember(h, 1, &e), 0);
    EXPECT_EQ(str(e.address), "net@grp@org");

    struct Find {
        const char* name;
        StatusCode status;
        uint32_t index;
    };
    // When the name is missing, the index tells where it would go: Bob at 1, between Ann Smith and
    // net@grp@org, and Zed at 3, after the last member.
    for (const Find& f : {Find{"Ann Smith", 0, 0}, Find{"net@grp@org", 0, 1}, Find{"Pub Person", 0, 2},
                          Find{"Bob", kDirNotFound, 1}, Find{"Zed", kDirNotFound, 3}}) {
        DirectoryEntry k;
        pstr(k.name, f.name);
        uint32_t index = 99;
        EXPECT_EQ(dirFindMemberIndex(h, &k, &index), f.status) << f.name;
        EXPECT_EQ(index, f.index) << f.name;
    }
    DirectoryEntry unnamed;
    uint32_t index = 0;
    EXPECT_EQ(dirFindMemberIndex(h, &unnamed, &index), kDirBadArgument);

    // The public entry goes: its member no longer exists.
    uint8_t key[kDirNameKeySize];
    uint16_t len = 0;
    PStrByte name[256];
    dirPackNameKey(pstr(name, "Pub Person"), kDirKindMember, &len, key);
    // Removes only the root's index record; the entry's own table stays. That is enough, because
    // the list refers to a public entry by name and finds it through the root.
    ASSERT_EQ(tdbDeleteByKey(dirint::st().pubMain, dirint::st().pubRoot, dirCompareNameKey, key, len), 0);
    EXPECT_EQ(dirGetMember(h, 2, &e), kDirMemberGone);
    EXPECT_EQ(e.type, 0);
    EXPECT_EQ(e.id, 0u);
    // Only the list is open: none of the member reads above, failed ones included, may leave a
    // handle behind.
    EXPECT_EQ(dirOpenHandleCount(), 1);
    EXPECT_EQ(dirRelease(h), 0);
    EXPECT_EQ(dirOpenHandleCount(), 0);
    EXPECT_EQ(dirRelease(nullptr), 0);
    EXPECT_EQ(dirGetMember(nullptr, 0, &e), kDirBadArgument);
}

TEST_F(DirLookup, AliasTargets) {
    open();
    const EntryId ann = add(false, kDirTypeName, "Ann Smith", "ann@addr");
    const EntryId alias = add(false, kDirTypeNameAlias, "Annie", "", {{ann, ref(kDirTypeName, "Ann Smith")}});
    // An alias without a member record, so it has no target to read.
    const EntryId empty = add(false, kDirTypeNameAlias, "Nobody", "");
    DirectoryEntry e;
    ASSERT_EQ(dirReadAliasTarget(alias, &e), 0);
    EXPECT_EQ(e.id, ann);
    EXPECT_EQ(str(e.name), "Ann Smith");
    EXPECT_EQ(str(e.address), "ann@addr");

    DirectoryEntry f;
    // Filled in beforehand to show that a failed read clears the caller's entry rather than
    // leaving old values in it. bookFlag then holds all ones, which is neither book.
    pstr(f.name, "left over");
    f.type = kDirTypeName;
    EXPECT_EQ(dirReadAliasTarget(empty, &f), kDirMemberGone);
    EXPECT_EQ(f.type, 0);
    EXPECT_EQ(f.bookFlag, 0xFFFFFFFFu);
    EXPECT_EQ(f.name[0], 0);
    EXPECT_EQ(f.address[0], 0);

    DirectoryEntry net;
    // A network type on entry changes the call: the alias's missing member does not matter, and
    // the full address is copied over the name.
    net.type = kDirTypeNetwork;
    pstr(net.name, "short");
    pstr(net.address, "short@grp@org");
    EXPECT_EQ(dirReadAliasTarget(empty, &net), 0);
    EXPECT_EQ(str(net.name), "short@grp@org");
}

namespace {
StatusCode gCheck = 0;
int gStubCalls = 0;
StatusCode check(const PStrByte*) { return gCheck; }
// Reports success without touching the entry and only counts its calls, so the test can tell that
// it was reached.
StatusCode stub(const PStrByte*, DirectoryEntry*) {
    ++gStubCalls;
    return 0;
}
}  // namespace

TEST_F(DirLookup, ResolvingAddresses) {
    open();
    add(false, kDirTypeName, "Ann Smith", "ann@private");
    add(true, kDirTypeName, "Pub Person", "pub@addr");
    struct Case {
        std::string address;
        bool publicOnly;
        StatusCode check, status;
        uint8_t type;
        std::string name;
    };
    const std::string longName(150, 'n');
    // The books are searched first, and an address found in neither is taken as a network name if
    // the check passes. A check result of 22 becomes kDirBadNetworkName, while another failure
    // such as 1217 is passed on unchanged. A name of 150 characters is cut to 100, but its address
    // keeps all 150.
    const Case cases[] = {
        {"Ann Smith", false, 0, 0, kDirTypeName, "Ann Smith"},
        {"Pub Person", false, 0, 0, kDirTypeName, "Pub Person"},
        {"Pub Person", true, 0, 0, kDirTypeName, "Pub Person"},
        {"Ann Smith", true, 0, 0, kDirTypeNetwork, "Ann Smith"},  // the private book is not searched
        {"who@grp@org", false, 0, 0, kDirTypeNetwork, "who@grp@org"},
        {"bad name", false, 22, kDirBadNetworkName, 0, ""},
        {"down", false, 1217, 1217, 0, ""},
        {longName, false, 0, 0, kDirTypeNetwork, longName.substr(0, 100)},
    };
    DirNameServices ns;
    ns.addrCheckName = check;
    ns.addrStubZero = stub;
    dirSetNameServices(&ns);
    for (const Case& c : cases) {
        gCheck = c.check;
        dirSetPublicOnly(c.publicOnly);
        PStrByte a[256];
        DirectoryEntry e;
        EXPECT_EQ(dirResolveAddressEntry(pstr(a, c.address), &e), c.status) << c.address;
        // The check without an entry must agree with the full resolution in each case.
        EXPECT_EQ(dirCheckAddress(a), c.status) << c.address;
        if (c.status) continue;
        EXPECT_EQ(e.type, c.type) << c.address;
        EXPECT_EQ(str(e.name), c.name) << c.address;
        if (c.type == kDirTypeNetwork) {
            EXPECT_EQ(e.id, 0u);
            EXPECT_EQ(str(e.address), c.address);
        }
    }
    EXPECT_GT(gStubCalls, 0);
    // Until the naming service is there the check fails visibly.
    dirSetNameServices(nullptr);
    dirSetPublicOnly(false);
    PStrByte a[256];
    DirectoryEntry e;
    EXPECT_EQ(dirResolveAddressEntry(pstr(a, "who@grp@org"), &e), kDirNotBuilt);
}

namespace {
// Turns a counted string into a zero-terminated one. Byte 0 is the length, so the text runs from 1
// up to and including name[0]: "AMY @ GRP" becomes "amy@grp".
void canonical(const PStrByte* name, char* out) {
    // Case and the blanks around "@" do not matter to the network.
    size_t o = 0;
    for (size_t i = 1; i <= name[0]; ++i)
        if (name[i] != ' ') out[o++] = static_cast<char>(std::tolower(name[i]));
    out[o] = 0;
}
}  // namespace

TEST_F(DirLookup, TemporaryLists) {
    open();
    DirNameServices ns;
    ns.pnamFixName = canonical;
    dirSetNameServices(&ns);
    struct Member {
        uint8_t type;
        const char *name, *address;
    };
    const Member members[] = {
        {kDirTypeNetwork, "Zed", "zed@grp"},
        {kDirTypeName, "Amy", "AMY @ GRP"},
        {kDirTypeNetwork, "Amelia", "amy@grp"},  // the same address as Amy's
        {kDirTypeNetwork, "Bob", "bob@grp"},
        {kDirTypeNetwork, "Bob", "other@grp"},  // the same name as Bob
    };
    struct Case {
        uint16_t order;
        std::vector<std::string> names;
        uint8_t plainAfterList;
    };
    // Order 0 sorts by name and keeps one entry for each name, so the second Bob is dropped. Order
    // 1 sorts by canonical address and keeps one for each address: Amelia is dropped because Amy
    // already has amy@grp, while both Bobs stay.
    const Case cases[] = {
        {0, {"Amelia", "Amy", "Bob", "Zed"}, 0},
        {1, {"Amy", "Bob", "Bob", "Zed"}, 0},
    };
    for (const Case& c : cases) {
        EntryHandle h = nullptr;
        ASSERT_EQ(dirAllocHandle(&h, c.order), 0);
        for (const Member& m : members) {
            DirectoryEntry e;
            e.type = m.type;
            pstr(e.name, m.name);
            pstr(e.address, m.address);
            // A duplicate is no error: the call returns 0 and the list stays as it was.
            ASSERT_EQ(dirHandleReadEntry(&h, &e), 0) << m.name;
        }
        DirHandleData d;
        ASSERT_EQ(dirLoadHandle(h, &d), 0);
        EXPECT_EQ(d.plain, 1);
        std::vector<std::string> names;
        for (uint32_t i = 0; i < d.memberCount; ++i) {
            DirectoryEntry e;
            ASSERT_EQ(dirGetMember(h, i, &e), 0);
            names.push_back(str(e.name));
        }
        EXPECT_EQ(names, c.names) << c.order;
        DirectoryEntry list;
        list.type = kDirTypeList;
        pstr(list.name, "Team");
        // Changes the loaded data, not the handle, so it is stored back before the release. A
        // nested list ends the plain state, whatever the order.
        ASSERT_EQ(dirInsertMember(&d, &list, 0), 0);
        EXPECT_EQ(d.plain, c.plainAfterList);
        ASSERT_EQ(dirStoreHandle(h, &d), 0);
        EXPECT_EQ(dirRelease(h), 0);
    }
    EXPECT_EQ(dirTempTableCount(), 0);
    // A list made for one entry.
    EntryHandle h = nullptr;
    DirectoryEntry e;
    pstr(e.name, "Solo");
    // A null handle makes the call create the list itself. The caller owns it and must release it.
    ASSERT_EQ(dirHandleReadEntry(&h, &e), 0);
    uint32_t n = 0;
    EXPECT_EQ(dirMemberCount(h, &n), 0);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(dirRelease(h), 0);
}
