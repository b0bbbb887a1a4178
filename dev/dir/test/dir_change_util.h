// Change tests: open books, a naming service of the test's own, helpers to
// add entries, and a consistency checker that reads the books' tables
// record by record, independently of the change routines.
#pragma once

#include <algorithm>
#include <functional>
#include <cctype>
#include <set>
#include <sstream>

#include "dir_test_util.h"
#include "intl.h"
#include "lst.h"

namespace dirtest {

// ---- the naming service ----------------------------------------------------------------------
struct FakeNames {
    StatusCode checkOverride = 0;  // nonzero: every check answers it
    // Goes up before checkOverride is looked at, so checks answered by the override are counted
    // too.
    int checks = 0;
    // Holds the kind given to the latest fakeIsMember call, so a test can see what the caller
    // passed.
    uint16_t lastMemberKind = 0;
};
// The static inside an inline function is one object for the whole program, so the fakes and the
// tests see the same settings. Changes::SetUp assigns a fresh FakeNames to it before each test.
inline FakeNames& fake() {
    static FakeNames f;
    return f;
}
inline bool hasText(const PStrByte* p, const char* t) { return str(p).find(t) != std::string::npos; }
// The answer depends only on the text: "bad" anywhere in it gives 22, in lower case only, unless
// checkOverride is set.
inline StatusCode fakeCheck(const PStrByte* a) {
    ++fake().checks;
    if (fake().checkOverride) return fake().checkOverride;
    return hasText(a, "bad") ? 22 : 0;
}
// Names beginning with "unres" do not resolve; others resolve to "<name>@net".
inline StatusCode fakeLookup(const PStrByte* name, PStrByte* address) {
    // rfind with position 0 can match only at the start, so this is a prefix test. The address is
    // left untouched when the answer is 82.
    if (str(name).rfind("unres", 0) == 0) return 82;
    pstr(address, str(name) + "@net");
    return 0;
}
// The canonical form: lower case, blanks and dots dropped.
inline void fakeFix(const PStrByte* name, char* out) {
    std::string s;
    // "J. Smith" becomes "jsmith". The cast to unsigned char is needed because tolower is
    // undefined for negative values, which a plain char above 127 can have.
    for (char c : str(name))
        if (c != ' ' && c != '.') s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The caller's buffer must have room for 256 bytes, terminator included.
    std::snprintf(out, 256, "%s", s.c_str());
}
// The prefix of the name picks the kind: "netlist1" gives 2 and the address "netlist1@net".
// Without one of the three prefixes the answer is 82 and neither output is written.
inline StatusCode fakeMap(const PStrByte* name, PStrByte* address, uint8_t* kind) {
    const std::string n = str(name);
    if (n.rfind("netlist", 0) == 0) *kind = 2;
    else if (n.rfind("netname", 0) == 0) *kind = 4;
    else if (n.rfind("netother", 0) == 0) *kind = 1;
    else return 82;
    pstr(address, n + "@net");
    return 0;
}
// Membership hangs on the member's name alone: one that starts with "in" belongs to whatever list
// is asked about, others get 82.
inline StatusCode fakeIsMember(const PStrByte*, const PStrByte* member, uint16_t kind) {
    fake().lastMemberKind = kind;
    return str(member).rfind("in", 0) == 0 ? 0 : 82;
}
// The expansion is the same two names for whatever list is given. Each step runs only while r is
// still 0, so the first failure is the status returned. The new list is handed to the caller
// through out.
inline StatusCode fakeExpand(const PStrByte*, ListHandle* out) {
    StatusCode r = lstCreate(9, kLstVariable, 0, out);
    PStrByte p[256];
    if (!r) r = lstInsertPStr(*out, -1, pstr(p, "x1"));
    if (!r) r = lstInsertPStr(*out, -1, pstr(p, "x2"));
    return r;
}
inline const DirNameServices* fakeServices() {
    // Built once and kept for the life of the program, so the pointer handed to dirSetNameServices
    // stays valid from one test to the next.
    static DirNameServices s = [] {
        DirNameServices n;
        n.addrCheckName = fakeCheck;
        n.addrLookupName = fakeLookup;
        n.pnamFixName = fakeFix;
        n.addrMapName = fakeMap;
        n.addrIsListMember = fakeIsMember;
        n.addrExpandList = fakeExpand;
        return n;
    }();
    return &s;
}

// The wildcard marks of the product's resources ("HEXA" 1541: '*' any run, '?' any one).
inline StatusCode patternMarks(const char* type, int16_t id, std::vector<uint8_t>* out) {
    // Takes exactly four characters of type, so the type needs no terminator but must have four
    // readable bytes.
    if (std::string(type, 4) == "HEXA" && id == 1541) {
        *out = {1, '*', 0, 0, '?', 0, 0};
        return 0;
    }
    return 67;
}

// ---- reading the books raw -------------------------------------------------------------------
struct RawRecord {
    uint8_t kind = 0;
    EntryId id = 0;
    uint8_t type = 0;
    std::string name;
    uint8_t owner = 0;
};

// Reads the records in index order with a buffer of 4096 bytes, each then cut to the length
// reported. On a failure it returns false, and out may already hold the records read before it.
inline bool readTable(TdbFile file, TdbTable table, std::vector<std::vector<uint8_t>>* out) {
    uint32_t n = 0;
    if (tdbGetRecordCount(file, table, &n)) return false;
    for (uint32_t i = 0; i < n; ++i) {
        std::vector<uint8_t> rec(4096);
        uint16_t len = 0;
        if (tdbReadRecord(file, table, i, static_cast<uint16_t>(rec.size()), &len, rec.data())) return false;
        rec.resize(len);
        out->push_back(rec);
    }
    return true;
}

// Byte 0 is the kind and bytes 1 to 4 the id, low byte first. An 'M' record goes on with the type
// at 5, the name length at 6, the name from 7 and the owner after it: for "Bob" the owner is byte
// 10. Fields a short record doesn't reach keep their zero defaults.
inline RawRecord parse(const std::vector<uint8_t>& r) {
    RawRecord o;
    if (r.empty()) return o;
    o.kind = r[0];
    if (r.size() >= 5) o.id = r[1] | (r[2] << 8) | (r[3] << 16) | (uint32_t(r[4]) << 24);
    if (o.kind == 'M' && r.size() >= 7) {
        o.type = r[5];
        // Limits the stated length to the bytes present, so a damaged record can't make the name
        // run past its end.
        size_t n = std::min<size_t>(r[6], r.size() - 7);
        o.name.assign(reinterpret_cast<const char*>(r.data() + 7), n);
        if (7 + n < r.size()) o.owner = r[7 + n];
    }
    return o;
}

// The numbers members and backRefs are what the entry's header claims, while m and x are the
// records actually found; checkBooks compares the two.
struct EntryView {
    EntryId id = 0;
    uint8_t type = 0, owner = 0;
    uint32_t members = 0, backRefs = 0;
    std::string name;
    std::vector<RawRecord> m, x;
};

inline TdbFile fileOfId(EntryId id) {
    TdbFile f = nullptr;
    dirBookOfId(id, &f, nullptr);
    return f;
}

// Returns false only when the entry can't be opened, read or split into its parts. Lesser faults
// add a line to why and still return true, so the caller can go on comparing the entry.
inline bool viewEntry(EntryId id, EntryView* v, std::string* why) {
    TdbFile f = nullptr;
    TdbTable t = nullptr;
    if (dirOpenRef(id, &f, &t)) {
        *why += "entry " + std::to_string(id) + " does not open\n";
        return false;
    }
    std::vector<std::vector<uint8_t>> recs;
    bool ok = readTable(f, t, &recs);
    // Released before the result is looked at, so the early returns below can't leave the table
    // open.
    dirReleaseRecord(f, t);
    if (!ok || recs.empty() || recs[0].size() != 10) {
        *why += "entry " + std::to_string(id) + " unreadable\n";
        return false;
    }
    v->id = id;
    v->type = recs[0][0];
    v->owner = recs[0][1];
    v->members = leGetU32(recs[0].data() + 2);
    v->backRefs = leGetU32(recs[0].data() + 6);
    // After the header record a name has five 'H' parts and other types have two, so members and
    // back references start at index 6 or 3.
    const size_t parts = v->type == kDirTypeName ? 5 : 2;
    if (recs.size() < 1 + parts) {
        *why += "entry " + std::to_string(id) + " lacks parts\n";
        return false;
    }
    for (size_t i = 1; i <= parts; ++i)
        if (recs[i].empty() || recs[i][0] != 'H') *why += "entry " + std::to_string(id) + " part " + std::to_string(i) + "\n";
    v->name.assign(reinterpret_cast<const char*>(recs[1].data() + 2), recs[1].size() >= 2 ? recs[1][1] : 0);
    for (size_t i = 1 + parts; i < recs.size(); ++i) {
        RawRecord r = parse(recs[i]);
        if (r.kind == 'M') {
            // Member records must all come before the back references, so a member met once x has
            // something in it is out of order.
            if (!v->x.empty()) *why += "entry " + v->name + ": member after a back reference\n";
            v->m.push_back(r);
        } else if (r.kind == 'X') {
            v->x.push_back(r);
        } else {
            *why += "entry " + v->name + ": record of kind " + std::to_string(r.kind) + "\n";
        }
    }
    return true;
}

// Checks one book; the names of its entries by id go into names.
inline void checkBook(bool pub, std::string* why, std::map<EntryId, EntryView>* all) {
    const dirint::State& s = dirint::st();
    TdbFile f = pub ? s.pubMain : s.privMain;
    TdbTable root = pub ? s.pubRoot : s.privRoot;
    std::vector<std::vector<uint8_t>> recs;
    // The root has the layout of a list: a header and two parts, then its members from index 3. An
    // empty book therefore still has three records.
    if (!readTable(f, root, &recs) || recs.size() < 3) {
        *why += "root unreadable\n";
        return;
    }
    const uint32_t rootMembers = leGetU32(recs[0].data() + 2);
    uint32_t seen = 0;
    std::set<EntryId> ids;
    for (size_t i = 3; i < recs.size(); ++i) {
        RawRecord r = parse(recs[i]);
        if (r.kind != 'M') {
            *why += "root record of kind " + std::to_string(r.kind) + "\n";
            continue;
        }
        // Counts each member record, even a duplicate or one whose entry doesn't open, so the
        // comparison with the header's count below isn't disturbed by those other faults.
        ++seen;
        if (!ids.insert(r.id).second) *why += "root holds " + r.name + " twice\n";
        if (((r.id & kDirPublicBit) != 0) != pub) *why += "root of the other book holds " + r.name + "\n";
        EntryView v;
        // An entry that can't be viewed stays out of all, so lists that hold it are also reported
        // by checkBooks.
        if (!viewEntry(r.id, &v, why)) continue;
        // The root keeps copies of the name, type and owner, and a change to an entry must update
        // both places.
        if (v.name != r.name) *why += "root names " + r.name + " but the entry is " + v.name + "\n";
        if (v.type != r.type) *why += "root type of " + r.name + "\n";
        if (v.owner != r.owner) *why += "root owner of " + r.name + "\n";
        (*all)[r.id] = v;
    }
    if (seen != rootMembers) *why += "root counts " + std::to_string(rootMembers) + " of " + std::to_string(seen) + "\n";
}

// Returns one line for each disagreement found. Both books are loaded into one map before links
// are followed, because a link is looked up by id and may point to an entry loaded later. Each
// link is checked both ways: a member needs a back reference in its target, and a back reference
// needs the member it came from.
inline std::string checkBooks() {
    std::string why;
    std::map<EntryId, EntryView> all;
    checkBook(false, &why, &all);
    checkBook(true, &why, &all);
    for (const auto& [id, v] : all) {
        if (v.members != v.m.size()) why += v.name + ": member count " + std::to_string(v.members) + " of " + std::to_string(v.m.size()) + "\n";
        if (v.backRefs != v.x.size()) why += v.name + ": back-reference count\n";
        if (v.type == kDirTypeName && !v.m.empty()) why += v.name + ": a name with members\n";
        std::set<std::string> names;
        for (const RawRecord& m : v.m) {
            if (!names.insert(m.name).second) why += v.name + " holds " + m.name + " twice\n";
            // Special ids are not looked up among the entries, so only the duplicate-name test
            // above applies to them.
            if (dirIsSpecialId(m.id)) continue;
            auto it = all.find(m.id);
            if (it == all.end()) {
                why += v.name + " holds " + m.name + ", an entry not in its book\n";
                continue;
            }
            // The exclusive or leaves the public bit set only when exactly one of the two ids has
            // it, that is, when holder and member are in different books.
            if (((m.id ^ id) & kDirPublicBit) != 0) why += v.name + " holds " + m.name + " across books by id\n";
            bool back = std::any_of(it->second.x.begin(), it->second.x.end(), [&](const RawRecord& x) { return x.id == id; });
            if (!back) why += v.name + " holds " + m.name + " without its back reference\n";
            // Member records carry a copy of the name, so a rename has to reach each list that
            // holds the entry.
            if (it->second.name != m.name) why += v.name + " holds " + m.name + " under an old name\n";
        }
        for (const RawRecord& x : v.x) {
            auto it = all.find(x.id);
            if (it == all.end()) {
                why += v.name + " is referred to by a missing entry\n";
                continue;
            }
            bool has = std::any_of(it->second.m.begin(), it->second.m.end(), [&](const RawRecord& m) { return m.id == id; });
            if (!has) why += v.name + " has a back reference from " + it->second.name + " without its member\n";
        }
    }
    return why;
}

// Tables of a file that open but belong to no entry of the book (the root
// tables excepted), among the table numbers up to the bound.
inline int strayTables(bool pub, bool main, uint32_t bound) {
    const dirint::State& s = dirint::st();
    TdbFile f = main ? (pub ? s.pubMain : s.privMain) : (pub ? s.pubSecond : s.privSecond);
    const uint32_t rootNumber = main ? (pub ? s.pubMainRoot : s.privMainRoot) : (pub ? s.pubSecondRoot : s.privSecondRoot);
    std::map<EntryId, EntryView> all;
    std::string why;
    // Run only to collect the entries; the faults it writes to why are dropped here.
    checkBook(pub, &why, &all);
    std::set<uint32_t> known;
    for (const auto& [id, v] : all)
        if (((id & kDirMainFileBit) != 0) == main) known.insert(id & kDirTableMask);
    int stray = 0;
    for (uint32_t n = 1; n <= bound; ++n) {
        // Table numbers are tried from 1 up to and including bound. Those of the root and of the
        // entries in this file are passed over, so whatever else opens is counted.
        if (n == rootNumber || known.count(n)) continue;
        TdbTable t = nullptr;
        if (tdbOpenTable(f, n, &t, 0) == 0) {
            ++stray;
            tdbCloseTable(f, t);
        }
    }
    return stray;
}

// ---- books open for changes ----------------------------------------------------------------------
class Changes : public Books {
protected:
    // The fakes are reset and the name services and wildcard marks installed before open() creates
    // the books.
    void SetUp() override {
        Books::SetUp();
        fake() = FakeNames{};
        dirSetNameServices(fakeServices());
        // Static because intlSetResourceOps gets its address, which must outlast SetUp; TearDown
        // takes it out again.
        static const IntlResourceOps marks{patternMarks, nullptr};
        intlSetResourceOps(&marks);
        ASSERT_EQ(lstInit(), 0);
        open();
    }
    // Undoes the program-wide settings a test may have changed, so they don't carry over to the
    // next one. Test faults are cleared before the base class's own TearDown runs.
    void TearDown() override {
        dirJournal(0);
        dirSetJournalName("");
        dos::setTestFaults(dos::TestFaults{});
        intlSetResourceOps(nullptr);
        Books::TearDown();
    }
    // The option word is set before the books are created and opened for update. A failed ASSERT
    // leaves only this function, not the test that called it.
    void open(uint8_t option = 0) {
        dirSetOptionWord(option);
        ASSERT_EQ(dirCreate(3, 2048), 0);
        ASSERT_EQ(dirInitForUpdate(), 0);
    }
    static DirectoryItem item(uint8_t type, const std::string& name, bool pub = false, const std::string& address = "",
                              uint8_t owner = 0) {
        DirectoryItem it;
        it.type = type;
        it.bookFlag = pub ? 1 : 0;
        it.owner = owner;
        pstr(it.name, name);
        pstr(it.description, "about " + name);
        pstr(it.address, address);
        return it;
    }
    // Without an address the entry gets one made from its name: "ann" becomes "ann@mail". A
    // failure is recorded with EXPECT, since ASSERT can't be used in a function that returns a
    // value, and the id stays 0 unless dirAddName set it.
    static EntryId name(const std::string& n, bool pub = false, const std::string& address = "", uint8_t owner = 0) {
        DirectoryItem it = item(kDirTypeName, n, pub, address.empty() ? n + "@mail" : address, owner);
        EntryId id = 0;
        EXPECT_EQ(dirAddName(&it, &id), 0) << n;
        return id;
    }
    static EntryId list(const std::string& n, bool pub = false, uint8_t owner = 0) {
        DirectoryItem it = item(kDirTypeList, n, pub, "", owner);
        EntryId id = 0;
        EXPECT_EQ(dirAddList(&it, &id), 0) << n;
        return id;
    }
    // The type defaults to an alias of a name; for another kind of target the caller must pass the
    // matching type.
    static EntryId alias(const std::string& n, EntryId target, bool pub = false, uint8_t type = kDirTypeNameAlias) {
        DirectoryItem it = item(type, n, pub);
        EntryId id = 0;
        EXPECT_EQ(dirAddAlias(&it, target, &id), 0) << n;
        return id;
    }
    // Gives the names in index order. A member that can't be read still takes its place, with the
    // status after a "#", such as "ann#82", so a comparison with the expected names shows which
    // one failed and why.
    static std::vector<std::string> members(EntryId id) {
        EntryHandle h = nullptr;
        std::vector<std::string> out;
        EXPECT_EQ(dirOpenEntry(id, &h), 0);
        uint32_t n = 0;
        dirMemberCount(h, &n);
        for (uint32_t i = 0; i < n; ++i) {
            DirectoryEntry e;
            StatusCode r = dirGetMember(h, i, &e);
            out.push_back(r == 0 ? str(e.name) : str(e.name) + "#" + std::to_string(r));
        }
        dirRelease(h);
        return out;
    }
    static uint32_t count(EntryId id, uint8_t kind) {
        uint32_t n = 0;
        EXPECT_EQ(dirResolveRef(id, kind, &n), 0);
        return n;
    }
};

// A macro rather than a function, so a failure is reported at the test's own line, with the full
// list of faults as the text that differs.
#define EXPECT_CONSISTENT() EXPECT_EQ(checkBooks(), "")

}  // namespace dirtest
