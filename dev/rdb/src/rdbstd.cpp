// Standard contents, the trigger index and rule matching.
#include <cstring>
#include <vector>

#include "log.h"
#include "rdbint.h"

namespace {

const char kSrc[] = "\\dev\\rdb\\src\\rdbstd.cpp";

// Callers pass their own __LINE__, so the log shows where the failure arose rather than this
// helper's line.
StatusCode fail(int line, StatusCode st) { return logErrorAt(kSrc, line)(st, nullptr); }

constexpr size_t kIndexStep = 4096;
// Upper bound on the index in bytes. It also keeps the size within the uint16_t that
// rdbBuildTriggerIndex reports.
constexpr size_t kIndexMax = 32760;
// A set marker is a zero word (2 bytes), the set id (4) and the set flags (4). build writes this
// layout and walk steps over it, so all three must change together.
constexpr size_t kSetMarkerBytes = 10;

constexpr int kFirstSetName = 1;
constexpr int kSecondSetName = 2;
constexpr int kDefaultName = 5;

// The default items: length and the non-zero fields.
struct Poke {
    uint16_t offset;
    uint8_t width;  // 1 or 2
    uint16_t value;
};
struct DefaultItem {
    uint16_t length;
    Poke pokes[4];
    int count;
};
// Item bodies in position order; entry i is stored at position i by rdbWriteDefaultItems. Bytes
// not covered by a poke stay zero, and each offset plus width must fit inside length because
// defaultData does not check.
const DefaultItem kDefaults[8] = {
    {6, {}, 0},
    {12, {{4, 2, 1}}, 1},
    {273, {{0, 1, 1}, {2, 2, 5}, {269, 2, 1}, {271, 1, 1}}, 4},
    {2, {}, 0},
    {8, {{0, 2, 1}, {4, 1, 1}}, 2},
    {257, {}, 0},
    {2, {}, 0},
    {2, {{0, 2, 1}}, 1},
};

// Expands a table entry into its full body. For the third entry this gives 273 bytes, where the
// poke {2, 2, 5} sets byte 2 to 5 and byte 3 to 0.
std::vector<uint8_t> defaultData(const DefaultItem& d) {
    std::vector<uint8_t> b(d.length, 0);
    for (int i = 0; i < d.count; ++i) {
        const Poke& p = d.pokes[i];
        b[p.offset] = static_cast<uint8_t>(p.value);
        if (p.width == 2) b[p.offset + 1u] = static_cast<uint8_t>(p.value >> 8);
    }
    return b;
}

// Low byte first whatever the host order, matching put16: bytes 34 12 (hex) read back as 0x1234.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
void put16(std::vector<uint8_t>* b, uint16_t v) {
    b->push_back(static_cast<uint8_t>(v));
    b->push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>* b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Adds one complete entry or nothing, so the index never ends in a partial entry after a failure
// here.
StatusCode append(std::vector<uint8_t>* index, const std::vector<uint8_t>& entry) {
    if (index->size() + entry.size() > kIndexMax) return fail(__LINE__, kRdbIndexFailed);
    if (index->size() + entry.size() > index->capacity()) {
        size_t cap = index->capacity() + kIndexStep;
        // Capacity grows in 4096-byte steps, but the eighth step would reach 32768, so it is
        // clamped to 32760.
        index->reserve(cap > kIndexMax ? kIndexMax : cap);
    }
    index->insert(index->end(), entry.begin(), entry.end());
    return 0;
}

// Rebuilds the index from the stored sets: one marker per matching set that has rules, followed by
// that set's rules in stored order. The set and entry calls take no database argument, while the
// result goes into d, so d should be the current database; both callers pass that one.
StatusCode build(RdbDb* d) {
    d->index.clear();
    d->index.reserve(kIndexStep);
    uint16_t sets = 0;
    StatusCode st = rdbCountSets(&sets);
    for (uint16_t s = 0; st == 0 && s < sets; ++s) {
        RuleIndexEntry set;
        st = rdbGetSetAt(s, &set);
        if (st) break;
        if (!(set.setFlags & kRdbSetMatching)) continue;
        // A set flagged both matching and permanent fails the whole build, not just that set.
        if (set.setFlags & kRdbSetPermanent) {
            st = fail(__LINE__, kRdbBadSetFlags);
            break;
        }
        uint16_t rules = 0;
        st = rdbCountEntries(set.tableId, &rules);
        // An empty set gets no marker. On an error, continue returns to the loop condition, which
        // ends the loop because st is non-zero.
        if (st || rules == 0) continue;
        std::vector<uint8_t> marker;
        put16(&marker, 0);
        put32(&marker, set.tableId);
        put32(&marker, set.setFlags);
        st = append(&d->index, marker);
        for (uint16_t r = 0; st == 0 && r < rules; ++r) {
            RuleIndexEntry rule;
            st = rdbGetRuleEntryAt(set.tableId, r, &rule);
            if (st) break;
            uint8_t packed[kEvtTriggerBytes];
            uint16_t size = 0;
            st = evtPackTrigger(rule.trigger, packed, &size);
            if (st) break;
            std::vector<uint8_t> e;
            // The length word counts itself and the rule id as well as the trigger: a 4-byte
            // packed trigger gives 10. It is therefore at least 6 and cannot be confused with the
            // zero word of a marker.
            put16(&e, static_cast<uint16_t>(6 + size));
            put32(&e, rule.tableId);
            e.insert(e.end(), packed, packed + size);
            st = append(&d->index, e);
        }
    }
    // A partly built index is dropped, and the cleared flag makes the next request try again.
    if (st) {
        d->index.clear();
        d->index.shrink_to_fit();
        d->indexValid = false;
        return st;
    }
    d->indexValid = true;
    return 0;
}

// A copy of the current database's index, built when stale.
StatusCode indexCopy(std::vector<uint8_t>* out) {
    RdbState& s = rdbState();
    if (!s.current) return fail(__LINE__, kRdbIndexFailed);
    RdbDb* d = &s.db[s.current];
    // Callers of this path get kRdbIndexFailed whatever went wrong in build; rdbBuildTriggerIndex
    // passes on the mapped cause instead.
    if (!d->indexValid && build(d) != 0) return fail(__LINE__, kRdbIndexFailed);
    *out = d->index;
    return 0;
}

// Walks the index: calls fn(setId, setFlags, ruleId, trigger, size) for each rule.
template <typename Fn>
StatusCode walk(const std::vector<uint8_t>& index, Fn fn) {
    // Set id and flags carry over from the latest marker to each rule after it, so entry order
    // matters. A truncated or undersized entry ends the walk with status 0, while a non-zero
    // result from fn stops it and is returned.
    size_t at = 0;
    uint32_t setId = 0, setFlags = 0;
    while (at + 2 <= index.size()) {
        uint16_t len = get16(index.data() + at);
        if (len == 0) {
            if (at + kSetMarkerBytes > index.size()) break;
            setId = get32(index.data() + at + 2);
            setFlags = get32(index.data() + at + 6);
            at += kSetMarkerBytes;
            continue;
        }
        if (len < 6 || at + len > index.size()) break;
        StatusCode st = fn(setId, setFlags, get32(index.data() + at + 2), index.data() + at + 6, static_cast<size_t>(len - 6));
        if (st) return st;
        at += len;
    }
    return 0;
}

}  // namespace

// Marks only the current database's index as stale; the bytes stay until the next build. With no
// current database it does nothing.
void rdbInvalidateTriggerIndex() {
    RdbState& s = rdbState();
    if (s.current) s.db[s.current].indexValid = false;
}

// Hands out a pointer into the database's own vector, not a copy. It must not be used after a
// later rebuild, which clears and may reallocate that storage.
StatusCode rdbBuildTriggerIndex(const uint8_t** index, uint16_t* used) {
    RdbState& s = rdbState();
    if (!s.current) return fail(__LINE__, kRdbNone);
    RdbDb* d = &s.db[s.current];
    if (!d->indexValid) {
        StatusCode st = build(d);
        if (st) return rdbMapError(st);
    }
    *index = d->index.data();
    *used = static_cast<uint16_t>(d->index.size());
    return 0;
}

StatusCode rdbAnyRuleMatches(const TriggerValue* event, bool withText, uint8_t* any) {
    *any = 0;
    std::vector<uint8_t> index;
    if (indexCopy(&index)) return kRdbIndexFailed;
    walk(index, [&](uint32_t, uint32_t, uint32_t, const uint8_t* trig, size_t size) -> StatusCode {
        if (evtMatchTrigger(withText, *event, trig, size)) {
            *any = 1;
            // Any non-zero value ends the walk. It is not an error, so the walk's result is
            // ignored and *any carries the answer.
            return 1;  // stop the walk
        }
        return 0;
    });
    return 0;
}

// Runs the callback on the item code of every matching rule, in index order, until something
// returns non-zero; that status stops the remaining items and rules and becomes the result.
StatusCode rdbRunMatchingRules(uint16_t word1, uint16_t word2, const TriggerValue* event, RdbRunFn callback) {
    RdbState& s = rdbState();
    uint16_t remembered = s.current;
    // The walk uses a private copy, so a callback that causes the index to be invalidated or
    // rebuilt cannot move the bytes being read.
    std::vector<uint8_t> index;
    if (indexCopy(&index)) return kRdbIndexFailed;
    StatusCode st = walk(index, [&](uint32_t setId, uint32_t setFlags, uint32_t ruleId, const uint8_t* trig,
                                    size_t size) -> StatusCode {
        // The shared context is filled in before the trigger test, so matching code and callbacks
        // can see which set is being handled.
        s.context.setId = setId;
        s.context.setFlags = setFlags;
        if (!evtMatchTrigger(true, *event, trig, size)) return 0;
        s.context.ruleId = ruleId;
        // Uses the database that was current at the start, since an earlier callback may have
        // changed s.current.
        RdbDb& d = s.db[remembered];
        TdbTable t = nullptr;
        StatusCode r = tdbOpenTable(d.file, ruleId, &t, kTdbTableDuplicates);
        if (r) return rdbMapError(r);
        uint32_t n = 0;
        r = tdbGetRecordCount(d.file, t, &n);
        // Record 0 is skipped, so item positions are one less than record numbers: with n = 3,
        // records 1 and 2 run as positions 0 and 1.
        for (uint32_t i = 1; r == 0 && i < n; ++i) {
            s.context.itemPosition = static_cast<uint16_t>(i - 1);
            MemHandle code = nullptr;
            r = rdbReadItemCode(d.file, t, i, &code);
            if (r == 0 && code && callback) r = callback(word1, word2, code);
            // The handle is released on each pass, even when the callback fails, so a callback
            // must not keep or dispose of it.
            if (code) memDisposeHandle(code);
        }
        tdbCloseTable(d.file, t);
        return r;
    });
    // The callback may have switched databases.
    if (s.db[remembered].file) s.current = remembered;
    return st;
}

// Makes sure a set with this name exists. Without force an existing set is left alone whatever its
// flags; with force it is deleted and recreated, but only when its flags differ.
StatusCode rdbEnsureSet(const PStrByte* name, uint32_t flags, bool force) {
    RuleIndexEntry e;
    StatusCode st = rdbFindSet(name, &e);
    if (st == 0) {
        if (!force) return 0;
        RuleSetHeader h;
        st = rdbGetSetHeader(e.tableId, &h);
        if (st) return st;
        uint32_t old = h.flags;
        rdbFreeSetHeader(&h);
        if (old == flags) return 0;
        st = rdbDeleteSet(e.tableId, true);
        if (st) return st;
    } else if (st != kRdbNotFound) {
        return st;
    }
    RuleSetHeader h;
    // Names start with a length byte, so 1 + name[0] copies the length and the text, and nothing
    // beyond.
    std::memcpy(h.name, name, 1u + name[0]);
    h.flags = flags;
    // Position 0 puts the set ahead of the others; without kRdbSetFirst it goes to the end.
    return rdbAddSet((flags & kRdbSetFirst) ? 0 : kRdbAppend, &h, nullptr);
}

// Finds or creates the default set and its single rule, which share one name. The output ids are
// meaningful only when the result is 0.
StatusCode rdbEnsureDefaultRule(bool force, uint32_t* setId, uint32_t* ruleId) {
    PStrByte name[256] = {};
    rdbSeams().standardName(kDefaultName, name);
    RuleIndexEntry e;
    StatusCode st = rdbFindSet(name, &e);
    uint32_t set = e.tableId;
    if (st == 0 && force) {
        st = rdbDeleteSet(set, true);
        if (st) return st;
        // Treats the deleted set as missing, so the creation branch below serves both cases and
        // replaces the old id in set.
        st = kRdbNotFound;
    }
    if (st == kRdbNotFound) {
        RuleSetHeader h;
        std::memcpy(h.name, name, 1u + name[0]);
        h.flags = kRdbSetFirst;
        st = rdbAddSet(0, &h, &set);
    }
    if (st) return st;
    uint16_t rules = 0;
    st = rdbCountEntries(set, &rules);
    if (st) return st;
    // The default set may hold one rule at most; with more there is no telling which is the
    // default.
    if (rules > 1) return fail(__LINE__, kRdbNameUsed);
    if (rules == 1) {
        RuleIndexEntry r;
        st = rdbGetRuleEntryAt(set, 0, &r);
        if (st) return st;
        if (!force) {
            *setId = set;
            *ruleId = r.tableId;
            return 0;
        }
        st = rdbDeleteRule(r.tableId, true);
        if (st) return st;
    }
    RuleRecord rule;
    std::memcpy(rule.name, name, 1u + name[0]);
    rule.trigger.type = kEvtStartup;
    st = rdbAddRule(set, &rule, ruleId);
    if (st) return st;
    *setId = set;
    return 0;
}

StatusCode rdbEnsureDefaultItem(const uint8_t* data, uint16_t length, uint32_t ruleId, uint16_t position,
                                const PStrByte* name, bool force) {
    PStrByte existing[256];
    // Only the status matters: 0 means the position is taken, kRdbPastEnd means there is no item
    // there yet, and anything else is a real failure.
    StatusCode st = rdbGetItemName(ruleId, position, existing);
    if (st == 0) {
        if (!force) return 0;
        st = rdbDeleteItem(ruleId, position);
        if (st) return st;
    } else if (st != kRdbPastEnd) {
        return st;
    }
    RuleItem item;
    std::memcpy(item.name, name, 1u + name[0]);
    // An item of length 0 keeps the data member as RuleItem initialises it. The cast below limits
    // length to 32767; the longest default is 273.
    if (length) {
        st = memPtrToHand(data, &item.data, static_cast<int16_t>(length));
        if (st) return st;
    }
    st = rdbInsertItemAt(ruleId, position, &item);
    // Runs whether or not the insertion worked, so the handle made above is released here on both
    // paths.
    rdbFreeItem(&item);
    return st;
}

StatusCode rdbWriteDefaultItems(bool force) {
    uint32_t set = 0, rule = 0;
    StatusCode st = rdbEnsureDefaultRule(force, &set, &rule);
    // Positions must be filled in ascending order, because each new item is inserted at the end
    // left by the one before.
    for (uint16_t i = 0; st == 0 && i < 8; ++i) {
        std::vector<uint8_t> data = defaultData(kDefaults[i]);
        // A one-character name with its length byte: i = 0 gives "1" and i = 7 gives "8".
        PStrByte name[2] = {1, static_cast<PStrByte>('1' + i)};
        st = rdbEnsureDefaultItem(data.data(), static_cast<uint16_t>(data.size()), rule, i, name, force);
    }
    return st;
}

// Creates the two matching sets, then the default rule with its items, stopping at the first
// failure. The first set asks for position 0 and the second is appended. Without force, existing
// sets, rule and items are kept and only missing ones are added.
StatusCode rdbCreateDefaults(bool force) {
    PStrByte first[256] = {}, second[256] = {};
    rdbSeams().standardName(kFirstSetName, first);
    rdbSeams().standardName(kSecondSetName, second);
    StatusCode st = rdbEnsureSet(first, kRdbSetMatching | kRdbSetFirst, force);
    if (st == 0) st = rdbEnsureSet(second, kRdbSetMatching | kRdbSetGuarded, force);
    if (st == 0) st = rdbWriteDefaultItems(force);
    return rdbMapError(st);
}
