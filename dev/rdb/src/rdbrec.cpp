// Record codecs and the operations on sets, rules and items.
#include <cstring>
#include <vector>

#include "log.h"
#include "rdbint.h"

namespace {

const char kSrc[] = "\\dev\\rdb\\src\\rdbrec.cpp";

StatusCode fail(int line, StatusCode st) { return logErrorAt(kSrc, line)(st, nullptr); }

// ---- byte codecs ----------------------------------------------------------------
struct Writer {
    std::vector<uint8_t> b;
    void u8(uint8_t v) { b.push_back(v); }
    // Low byte first: 0x1234 is stored as 34 12.
    void u16(uint16_t v) { u8(static_cast<uint8_t>(v)), u8(static_cast<uint8_t>(v >> 8)); }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
    }
    void bytes(const uint8_t* p, size_t n) { b.insert(b.end(), p, p + n); }
    // The length byte goes along with the text, so an empty string takes one byte and the longest
    // 256.
    void pstr(const PStrByte* p) { bytes(p, 1u + p[0]); }
    void block(const uint8_t* p, uint16_t n) { u16(n), bytes(p, n); }
    void handle(MemHandle h) {
        // No handle is written as length 0, just like an empty block. On reading both come back as
        // a null handle.
        if (!h) return u16(0);
        int32_t n = memGetHandleSizeLong(h);
        const uint8_t* p = memLockHandle(h);
        block(p, static_cast<uint16_t>(n));
        memUnlockHandle(h);
    }
    void trigger(const TriggerValue& t) {
        uint8_t buf[kEvtTriggerBytes];
        uint8_t* c = buf;
        // evtPack takes a pointer it could write through and works in both directions; a last
        // argument of 1 packs and 0 unpacks. The copy keeps the caller's trigger constant.
        TriggerValue copy = t;
        evtPack(&c, buf + sizeof buf, &copy, 1);
        bytes(buf, sizeof buf);
    }
};

struct Reader {
    // The bytes are borrowed, so the record must outlive the reader.
    const uint8_t* p;
    size_t n;
    size_t at = 0;
    bool ok = true;
    // Once a read fails, ok stays false and the later reads give zeros or empty strings without
    // moving. Callers can so decode a whole record and test ok once at the end.
    bool need(size_t k) {
        if (!ok || n - at < k) ok = false;
        return ok;
    }
    uint8_t u8() { return need(1) ? p[at++] : 0; }
    uint16_t u16() {
        if (!need(2)) return 0;
        uint16_t v = static_cast<uint16_t>(p[at] | (p[at + 1] << 8));
        at += 2;
        return v;
    }
    uint32_t u32() {
        if (!need(4)) return 0;
        uint32_t v = 0;
        // Goes from the last byte to the first, so the first stored byte ends up lowest.
        for (int i = 3; i >= 0; --i) v = (v << 8) | p[at + static_cast<size_t>(i)];
        at += 4;
        return v;
    }
    void pstr(PStrByte* out) {
        uint8_t len = u8();
        // Set to empty before the text is checked, so a cut-off record still leaves a valid
        // string.
        out[0] = 0;
        if (!need(len)) return;
        out[0] = len;
        std::memcpy(out + 1, p + at, len);
        at += len;
    }
    // A block as a new handle (none for length 0); false on lack of memory.
    bool block(MemHandle* h, StatusCode* st) {
        *h = nullptr;
        uint16_t len = u16();
        // False with *st untouched means the record is too short, false with *st set means the
        // memory call failed. Callers tell the two apart by testing the status.
        if (!need(len)) return false;
        if (len) {
            *st = memPtrToHand(p + at, h, static_cast<int16_t>(len));
            if (*st) return false;
        }
        at += len;
        return true;
    }
    void skipBlock() {
        uint16_t len = u16();
        if (need(len)) at += len;
    }
    void trigger(TriggerValue* t) {
        if (!need(kEvtTriggerBytes)) return;
        uint8_t buf[kEvtTriggerBytes];
        // Unpacked from a copy because evtPack wants a cursor it can move over writable bytes,
        // while the record is constant.
        std::memcpy(buf, p + at, sizeof buf);
        uint8_t* c = buf;
        evtPack(&c, buf + sizeof buf, t, 0);
        at += kEvtTriggerBytes;
    }
};

// Four FF bytes mark an item with the long prefix. Otherwise the first byte is a name length, and
// encodeItem refuses the one kind of name that would look the same.
bool hasPrefix(const uint8_t* p, size_t n) { return n >= 4 && p[0] == 0xFF && p[1] == 0xFF && p[2] == 0xFF && p[3] == 0xFF; }
// The prefix is the four marker bytes, the flags byte and a zero byte.
size_t prefixLen(const uint8_t* p, size_t n) { return hasPrefix(p, n) ? 6 : 0; }

int compareNames(const PStrByte* a, const PStrByte* b) { return rdbSeams().compareNames(a, b); }

// Null while no database is selected, so callers that run without an open Table must test it.
RdbDb* cur() {
    RdbState& s = rdbState();
    return s.current ? &s.db[s.current] : nullptr;
}

// An open table of the current database; id 0 is the root, which stays open.
struct Table {
    TdbTable t = nullptr;
    bool owned = false;
    StatusCode st = 0;
    TdbFile file = nullptr;
    // A failure is kept in st, as a constructor returns nothing. Callers must test st before they
    // touch the table.
    explicit Table(uint32_t id) {
        RdbDb* d = cur();
        if (!d || !d->file) {
            st = kRdbNone;
            return;
        }
        file = d->file;
        // The root can be named by 0 or by its own number. Its handle is borrowed from the
        // database and owned stays false, so the destructor does not close it.
        if (id == 0 || id == d->rootNumber) {
            t = d->root;
            return;
        }
        st = tdbOpenTable(file, id, &t, kTdbTableDuplicates);
        owned = st == 0;
    }
    ~Table() {
        if (owned) tdbCloseTable(file, t);
    }
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    // The count includes the header, record 0. With n records the entries are 1 to n - 1, and n is
    // the place for appending.
    StatusCode count(uint32_t* n) { return tdbGetRecordCount(file, t, n); }
    // Record at table position (0 = header) into the shared buffer.
    StatusCode read(uint32_t pos, std::vector<uint8_t>* out) {
        // The shared buffer is overwritten by the next read, so the record is copied out before
        // returning. Callers may therefore read other records while they still use this one.
        std::vector<uint8_t>& buf = rdbState().buffer;
        if (buf.size() < kRdbRecordBuffer) buf.assign(kRdbRecordBuffer, 0);
        uint16_t len = 0;
        StatusCode r = tdbReadRecord(file, t, pos, static_cast<uint16_t>(buf.size()), &len, buf.data());
        if (r) return r;
        // The reported length can exceed the buffer; such a record is refused instead of being
        // decoded from its first part.
        if (len > buf.size()) return kRdbTooLong;
        out->assign(buf.begin(), buf.begin() + len);
        return 0;
    }
};

StatusCode flush() {
    RdbDb* d = cur();
    return d && d->file ? tdbFlush(d->file) : kRdbNone;
}

// Marks the trigger index for a rebuild. Most changing operations call this before they write, so
// a change that fails half way does not leave an old index in use.
void stale() {
    RdbDb* d = cur();
    if (d) d->indexValid = false;
}

StatusCode checkSize(const Writer& w) { return w.b.size() > kRdbRecordBuffer ? kRdbTooLong : 0; }

// Entry name (after its leading u32) of a set or rule entry.
bool entryName(const std::vector<uint8_t>& r, PStrByte* name) {
    Reader rd{r.data(), r.size()};
    rd.u32();
    rd.pstr(name);
    return rd.ok;
}

bool itemName(const std::vector<uint8_t>& r, PStrByte* name) {
    Reader rd{r.data(), r.size()};
    // The name follows the prefix if there is one and otherwise starts at byte 0.
    rd.at = prefixLen(r.data(), r.size());
    rd.pstr(name);
    return rd.ok;
}

uint32_t leadingId(const std::vector<uint8_t>& r) {
    // A record shorter than four bytes gives 0.
    Reader rd{r.data(), r.size()};
    return rd.u32();
}

// Table position of the first entry with the name (skipping skipPos), 0 when none.
StatusCode findName(Table& t, const PStrByte* name, bool items, uint32_t skipPos, uint32_t* found) {
    *found = 0;
    // Reads the entries in order and compares names through the seam, so equality is the locale's
    // and not that of the bytes. Finding nothing is a success with *found 0, which is free as an
    // answer because record 0 is the header.
    uint32_t n = 0;
    StatusCode st = t.count(&n);
    if (st) return st;
    std::vector<uint8_t> r;
    for (uint32_t i = 1; i < n; ++i) {
        // Lets an update look for another holder of the name without meeting the entry being
        // changed.
        if (i == skipPos) continue;
        st = t.read(i, &r);
        if (st) return st;
        PStrByte nm[256];
        // An entry that cannot be decoded ends the search with an error, since its name might be
        // the one sought.
        if (!(items ? itemName(r, nm) : entryName(r, nm))) return fail(__LINE__, kRdbTooLong);
        if (compareNames(nm, name) == 0) {
            *found = i;
            return 0;
        }
    }
    return 0;
}

// Unlike findName, a missing id is an error here: callers look for the parent's entry of a table
// they expect to be there.
StatusCode findId(Table& t, uint32_t id, uint32_t* found) {
    *found = 0;
    uint32_t n = 0;
    StatusCode st = t.count(&n);
    if (st) return st;
    std::vector<uint8_t> r;
    for (uint32_t i = 1; i < n; ++i) {
        st = t.read(i, &r);
        if (st) return st;
        if (leadingId(r) == id) {
            *found = i;
            return 0;
        }
    }
    return fail(__LINE__, kRdbNotFound);
}

// Set and rule entries begin alike but end in flags or in a trigger, so the caller must say which
// it has. The result is built aside, and *out changes only if the whole record decodes.
StatusCode decodeEntry(const std::vector<uint8_t>& r, bool set, uint16_t pos, RuleIndexEntry* out) {
    Reader rd{r.data(), r.size()};
    RuleIndexEntry e;
    e.tableId = rd.u32();
    rd.pstr(e.name);
    if (set)
        e.setFlags = rd.u32();
    else
        rd.trigger(&e.trigger);
    if (!rd.ok) return fail(__LINE__, kRdbTooLong);
    e.position = pos;
    *out = e;
    return 0;
}

// Trigger order of rule entries for the sorted insert.
int16_t ruleEntryCompare(uint16_t kl, const void* key, uint16_t rl, const void* rec) {
    // An empty record sorts before the key.
    if (rl == 0) return 1;
    RuleIndexEntry a, b;
    std::vector<uint8_t> ka(static_cast<const uint8_t*>(key), static_cast<const uint8_t*>(key) + kl);
    std::vector<uint8_t> rb(static_cast<const uint8_t*>(rec), static_cast<const uint8_t*>(rec) + rl);
    if (decodeEntry(ka, false, 0, &a) || decodeEntry(rb, false, 0, &b)) return 1;
    // The result is never 0. With triggers 2, 5 and 5 stored, a new 5 compares as greater than
    // both and goes last, so rules with equal triggers keep the order in which they were entered.
    int c = evtCompareTriggers(a.trigger, b.trigger);
    // Equal triggers go after the ones already there.
    return static_cast<int16_t>(c < 0 ? -1 : 1);
}

// Item record; blob is the item's existing code blob (0 none) and comes back
// as the blob the record names (0 when the code is inline).
StatusCode encodeItem(const RuleItem& item, TdbFile file, uint32_t* blob, Writer* w) {
    // Such a name has length 255 and starts with three FF bytes, so stored without a prefix it
    // would be read back as the prefix marker.
    if (item.name[0] == 0xFF && item.name[1] == 0xFF && item.name[2] == 0xFF && item.name[3] == 0xFF)
        return fail(__LINE__, kRdbBadItemName);
    size_t dataLen = item.data ? static_cast<size_t>(memGetHandleSizeLong(item.data)) : 0;
    size_t codeLen = item.code ? static_cast<size_t>(memGetHandleSizeLong(item.code)) : 0;
    // The 6 is two length bytes for the strings and two bytes for each of the two blocks, so this
    // is the exact size of the inline record.
    size_t total = item.name[0] + item.text[0] + dataLen + codeLen + 6;
    // Name 10, text 20, data 1000 and code 964 make 2000 and stay inline; one more byte of code
    // moves the code to a blob.
    bool inBlob = total > kRdbInlineLimit;
    Writer body;
    body.pstr(item.name);
    body.pstr(item.text);
    body.handle(item.data);
    if (inBlob) {
        w->u32(0xFFFFFFFF);
        w->u8(kRdbItemInBlob);
        w->u8(0);
    } else {
        body.handle(item.code);
    }
    w->bytes(body.b.data(), body.b.size());
    // The number is not known yet, but its four bytes must count in the size check that follows.
    if (inBlob) w->u32(0);  // the blob number, filled in below
    // Checked before any blob is touched, so an item that is too long changes nothing in the file.
    // With the code in a blob and both strings at 255, 6 + 256 + 256 + 2 + 4 bytes are taken,
    // which leaves 1524 of 2048 for the data.
    StatusCode st = checkSize(*w);
    if (st) return fail(__LINE__, st);
    if (codeLen > kTdbMaxContent) return fail(__LINE__, kTdbTooLong);
    if (inBlob) {
        const uint8_t* code = memLockHandle(item.code);
        // A blob the item already has is rewritten under its number; only an item without one gets
        // a new blob.
        if (*blob)
            st = tdbRewriteBlob(file, *blob, static_cast<uint16_t>(codeLen), code);
        else
            st = tdbCreateBlob(file, static_cast<uint16_t>(codeLen), code, blob);
        memUnlockHandle(item.code);
        if (st) return st;
        // The blob number is always the last field, so its place is counted from the end.
        size_t at = w->b.size() - 4;
        for (int i = 0; i < 4; ++i) w->b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(*blob >> (8 * i));
    } else if (*blob) {
        // The code fits inline now, so the old blob is deleted. The caller learns through *blob =
        // 0 that the record names none.
        st = tdbDeleteBlob(file, *blob);
        *blob = 0;
        if (st) return st;
    }
    return 0;
}

// The code blob of a stored item, 0 when its code is inline.
uint32_t itemBlob(const std::vector<uint8_t>& r) {
    // Answers 0 both for inline code and for a record too damaged to read, so 0 means there is no
    // blob to delete.
    if (!hasPrefix(r.data(), r.size()) || r.size() < 6 || !(r[4] & kRdbItemInBlob)) return 0;
    Reader rd{r.data(), r.size()};
    rd.at = 6;
    PStrByte tmp[256];
    rd.pstr(tmp);
    rd.pstr(tmp);
    // The number stands behind two strings and a block of varying length, so these must be stepped
    // over first.
    rd.skipBlock();
    uint32_t b = rd.u32();
    return rd.ok ? b : 0;
}

// Builds the item aside and hands it over only when complete. With withHandles the caller owns the
// data and code handles and frees them with rdbFreeItem. Without it only name and text are filled
// and no memory is taken.
StatusCode decodeItem(const std::vector<uint8_t>& r, TdbFile file, RuleItem* out, bool withHandles) {
    Reader rd{r.data(), r.size()};
    uint8_t flags = 0;
    if (hasPrefix(r.data(), r.size())) {
        rd.at = 4;
        // Without a prefix the flags stay 0, and the code is read as an inline block.
        flags = rd.u8();
        rd.u8();
    }
    RuleItem it;
    rd.pstr(it.name);
    rd.pstr(it.text);
    StatusCode st = 0;
    if (!withHandles) {
        if (!rd.ok) return fail(__LINE__, kRdbTooLong);
        *out = it;
        return 0;
    }
    if (!rd.block(&it.data, &st)) {
        rdbFreeItem(&it);
        return st ? st : fail(__LINE__, kRdbTooLong);
    }
    if (flags & kRdbItemInBlob) {
        uint32_t blob = rd.u32();
        if (!rd.ok) {
            rdbFreeItem(&it);
            return fail(__LINE__, kRdbTooLong);
        }
        st = tdbReadBlob(file, blob, &it.code);
        if (st) {
            // Cleared so that rdbFreeItem below disposes of the data only and not of whatever the
            // failed read left here.
            it.code = nullptr;
            rdbFreeItem(&it);
            return st;
        }
    } else if (!rd.block(&it.code, &st)) {
        rdbFreeItem(&it);
        return st ? st : fail(__LINE__, kRdbTooLong);
    }
    *out = it;
    return 0;
}

// Removes a rule's code blobs and then its table, in that order because the blob numbers stand
// only in the item records. The entry in the owning set is the caller's business.
StatusCode deleteRuleTable(uint32_t ruleId, bool force) {
    RdbDb* d = cur();
    if (!d) return kRdbNone;
    TdbTable t = nullptr;
    StatusCode st = tdbOpenTable(d->file, ruleId, &t, kTdbTableDuplicates);
    if (st) return st;
    uint32_t n = 0;
    st = tdbGetRecordCount(d->file, t, &n);
    // One record is the header alone, so more than one means the rule has items.
    if (st == 0 && !force && n > 1) st = fail(__LINE__, kRdbNotEmpty);
    std::vector<uint8_t>& buf = rdbState().buffer;
    if (buf.size() < kRdbRecordBuffer) buf.assign(kRdbRecordBuffer, 0);
    for (uint32_t i = 1; st == 0 && i < n; ++i) {
        uint16_t len = 0;
        st = tdbReadRecord(d->file, t, i, static_cast<uint16_t>(buf.size()), &len, buf.data());
        if (st == 0 && len <= buf.size()) {
            uint32_t blob = itemBlob(std::vector<uint8_t>(buf.begin(), buf.begin() + len));
            if (blob) st = tdbDeleteBlob(d->file, blob);
        }
    }
    if (st == 0) {
        st = tdbDeleteTable(d->file, t);
        // After a successful delete the handle is gone and must not be closed. The close below
        // serves the failing paths only.
        if (st == 0) return 0;
    }
    tdbCloseTable(d->file, t);
    return st;
}

// A child table whose entry could not be written goes again, so that no
// table is left that nothing names.
void dropTable(TdbFile file, uint32_t number) {
    TdbTable t = nullptr;
    // Nothing is reported from here, as the caller already has the error that led to the clean-up.
    if (tdbOpenTable(file, number, &t, kTdbTableDuplicates) != 0) return;
    if (tdbDeleteTable(file, t) != 0) tdbCloseTable(file, t);
}

// A new child table (of a set or a rule) whose record 0 is its header.
StatusCode newChildTable(TdbFile file, const std::vector<uint8_t>& header, uint32_t* number) {
    TdbTable child = nullptr;
    StatusCode st = tdbCreateTable(file, &child, number, kTdbTableDuplicates);
    if (st) return st;
    // The header replaces record 0 instead of being inserted, which keeps later entries at 1 and
    // up.
    st = tdbReplaceRecord(file, child, 0, header.data(), static_cast<uint16_t>(header.size()));
    // The table is closed even when the header could not be written, and the write error takes
    // precedence over the close error.
    StatusCode cst = tdbCloseTable(file, child);
    return st ? st : cst;
}

// Makes a child table with its header record and enters it in its parent
// through `enter` (given the new table's number); a child whose entry
// cannot be written is dropped again. *id receives the new number.
template <class Enter>
StatusCode addChildTable(TdbFile file, const Writer& header, Enter enter, uint32_t* id) {
    // The child comes first because the parent's entry must hold its number. If the entry fails,
    // the child is dropped, so the file keeps neither half.
    uint32_t num = 0;
    StatusCode st = newChildTable(file, header.b, &num);
    if (st) return rdbMapError(st);
    st = enter(num);
    if (st) {
        dropTable(file, num);
        return rdbMapError(st);
    }
    // Set once the entry is in place, before the flush, so the caller has the number even if only
    // the flush fails.
    if (id) *id = num;
    return rdbMapError(flush());
}

// Shared by the two ways of adding an item: at a given position, or in name order, where the
// position is ignored.
StatusCode insertItem(uint32_t ruleId, uint16_t position, const RuleItem* item, bool byName) {
    if (!item) return fail(__LINE__, kRdbBadArgument);
    stale();
    Table t(ruleId);
    if (t.st) return t.st;
    uint32_t found = 0;
    StatusCode st = findName(t, item->name, true, 0, &found);
    if (st) return st;
    if (found) return fail(__LINE__, kRdbNameUsed);
    uint32_t n = 0;
    st = t.count(&n);
    if (st) return st;
    // Positions count from 0 and skip the header. A rule with 3 items has n = 4: position 0
    // becomes record 1, position 3 becomes 4 and appends, and position 4 becomes 5, which is past
    // the end.
    uint32_t at = position == kRdbAppend ? n : static_cast<uint32_t>(position) + 1;
    if (byName) {
        std::vector<uint8_t> r;
        // Stops at the first item whose name sorts after the new one. If there is none, at ends as
        // n, which appends. This keeps name order only while the items already follow it; those
        // placed by position need not.
        for (at = 1; at < n; ++at) {
            st = t.read(at, &r);
            if (st) return st;
            PStrByte nm[256];
            if (!itemName(r, nm)) return fail(__LINE__, kRdbTooLong);
            if (compareNames(item->name, nm) < 0) break;
        }
    }
    if (at > n) return fail(__LINE__, kRdbPastEnd);
    Writer w;
    uint32_t blob = 0;
    st = encodeItem(*item, t.file, &blob, &w);
    if (st) return st;
    st = tdbInsertRecordAt(t.file, t.t, at, w.b.data(), static_cast<uint16_t>(w.b.size()));
    if (st) {
        // encodeItem has already written the blob, and the record that should name it was refused,
        // so it is deleted again.
        if (blob) tdbDeleteBlob(t.file, blob);  // nothing names it
        return st;
    }
    return flush();
}

}  // namespace

StatusCode rdbCountSets(uint16_t* count) { return rdbCountEntries(0, count); }

// Entries are counted without the header record, so a table of 4 records has 3. Id 0 stands for
// the root, whose entries are the sets.
StatusCode rdbCountEntries(uint32_t tableId, uint16_t* count) {
    Table t(tableId);
    if (t.st) return rdbMapError(t.st);
    uint32_t n = 0;
    StatusCode st = t.count(&n);
    if (st) return rdbMapError(st);
    *count = static_cast<uint16_t>(n ? n - 1 : 0);
    return 0;
}

StatusCode rdbGetSetAt(uint16_t position, RuleIndexEntry* out) { return rdbGetRuleEntryAt(0, position, out); }

StatusCode rdbGetRuleEntryAt(uint32_t setId, uint16_t position, RuleIndexEntry* out) {
    Table t(setId);
    if (t.st) return rdbMapError(t.st);
    std::vector<uint8_t> r;
    // Widened before the addition, so position 0xFFFF becomes 65536 and does not wrap to the
    // header at 0.
    StatusCode st = t.read(static_cast<uint32_t>(position) + 1, &r);
    if (st) return rdbMapError(st);
    // Entries of the root describe sets and carry flags; entries of another table describe rules
    // and carry a trigger.
    bool isSet = setId == 0 || setId == cur()->rootNumber;
    return decodeEntry(r, isSet, position, out);
}

StatusCode rdbFindSet(const PStrByte* name, RuleIndexEntry* out) { return rdbFindRuleByName(0, name, out); }

StatusCode rdbFindRuleByName(uint32_t setId, const PStrByte* name, RuleIndexEntry* out) {
    // Sets and rules may be added without a name, so an empty one cannot pick out a single entry.
    if (!name || name[0] == 0) return fail(__LINE__, kRdbBadArgument);
    Table t(setId);
    if (t.st) return rdbMapError(t.st);
    uint32_t found = 0;
    StatusCode st = findName(t, name, false, 0, &found);
    if (st) return rdbMapError(st);
    if (!found) return fail(__LINE__, kRdbNotFound);
    std::vector<uint8_t> r;
    // The search returns only a place, so the entry is read again to decode its remaining fields.
    st = t.read(found, &r);
    if (st) return rdbMapError(st);
    bool isSet = setId == 0 || setId == cur()->rootNumber;
    return decodeEntry(r, isSet, static_cast<uint16_t>(found - 1), out);
}

StatusCode rdbFindItem(uint32_t ruleId, const PStrByte* name, uint16_t* position) {
    if (!name || name[0] == 0) return fail(__LINE__, kRdbBadArgument);
    Table t(ruleId);
    if (t.st) return rdbMapError(t.st);
    uint32_t found = 0;
    StatusCode st = findName(t, name, true, 0, &found);
    if (st) return rdbMapError(st);
    if (!found) return fail(__LINE__, kRdbNotFound);
    *position = static_cast<uint16_t>(found - 1);
    return 0;
}

// On success the caller owns the data handle and frees it with rdbFreeSetHeader. On failure *out
// is unchanged and nothing is left to free.
StatusCode rdbGetSetHeader(uint32_t setId, RuleSetHeader* out) {
    Table t(setId);
    if (t.st) return rdbMapError(t.st);
    std::vector<uint8_t> r;
    StatusCode st = t.read(0, &r);
    if (st) return rdbMapError(st);
    Reader rd{r.data(), r.size()};
    RuleSetHeader h;
    rd.pstr(h.name);
    rd.pstr(h.text);
    if (!rd.block(&h.data, &st)) {
        rdbFreeSetHeader(&h);
        return st ? st : fail(__LINE__, kRdbTooLong);
    }
    h.flags = rd.u32();
    // The block may have been read although the flags are cut off, so its handle must be freed on
    // this path.
    if (!rd.ok) {
        rdbFreeSetHeader(&h);
        return fail(__LINE__, kRdbTooLong);
    }
    *out = h;
    return 0;
}

// With withData false the data block is only stepped over, so the result holds no handle and needs
// no freeing. The owning set, stored last, is how updates and deletions get from a rule to its
// parent.
static StatusCode readRule(uint32_t ruleId, RuleRecord* out, uint32_t* owner, bool withData) {
    Table t(ruleId);
    if (t.st) return t.st;
    std::vector<uint8_t> r;
    StatusCode st = t.read(0, &r);
    if (st) return st;
    Reader rd{r.data(), r.size()};
    RuleRecord h;
    rd.pstr(h.name);
    rd.pstr(h.text);
    if (withData) {
        if (!rd.block(&h.data, &st)) {
            rdbFreeRule(&h);
            return st ? st : fail(__LINE__, kRdbTooLong);
        }
    } else {
        rd.skipBlock();
    }
    rd.trigger(&h.trigger);
    uint32_t o = rd.u32();
    if (!rd.ok) {
        rdbFreeRule(&h);
        return fail(__LINE__, kRdbTooLong);
    }
    if (owner) *owner = o;
    *out = h;
    return 0;
}

StatusCode rdbGetRule(uint32_t ruleId, RuleRecord* out) { return rdbMapError(readRule(ruleId, out, nullptr, true)); }

StatusCode rdbGetItemAt(uint32_t ruleId, uint16_t position, RuleItem* out) {
    Table t(ruleId);
    if (t.st) return rdbMapError(t.st);
    std::vector<uint8_t> r;
    StatusCode st = t.read(static_cast<uint32_t>(position) + 1, &r);
    if (st) return rdbMapError(st);
    // The file is needed as well as the record, because the code may have to be fetched from a
    // blob.
    return rdbMapError(decodeItem(r, t.file, out, true));
}

StatusCode rdbGetItemName(uint32_t ruleId, uint16_t position, PStrByte* name) {
    Table t(ruleId);
    if (t.st) return rdbMapError(t.st);
    std::vector<uint8_t> r;
    StatusCode st = t.read(static_cast<uint32_t>(position) + 1, &r);
    if (st) return rdbMapError(st);
    // Takes the name straight from the record, so no handle is made and no blob is read.
    if (!itemName(r, name)) return fail(__LINE__, kRdbTooLong);
    return 0;
}

StatusCode rdbAddSet(uint16_t position, const RuleSetHeader* header, uint32_t* setId) {
    if (!header) return fail(__LINE__, kRdbBadArgument);
    stale();
    Table root(0);
    if (root.st) return rdbMapError(root.st);
    StatusCode st = 0;
    // Only real names must be unique; any number of nameless sets may exist.
    if (header->name[0]) {
        uint32_t found = 0;
        st = findName(root, header->name, false, 0, &found);
        if (st) return rdbMapError(st);
        if (found) return fail(__LINE__, kRdbNameUsed);
    }
    Writer h;
    h.pstr(header->name);
    h.pstr(header->text);
    h.handle(header->data);
    h.u32(header->flags);
    if ((st = checkSize(h)) != 0) return fail(__LINE__, st);
    uint32_t n = 0;
    st = root.count(&n);
    if (st) return rdbMapError(st);
    uint32_t at = position == kRdbAppend ? n : static_cast<uint32_t>(position) + 1;
    // Tested before the child table is made, so a bad position leaves nothing to undo.
    if (at > n) return fail(__LINE__, kRdbPastEnd);
    return addChildTable(root.file, h, [&](uint32_t num) {
        // The entry repeats the name and flags of the set's header, so listing the sets opens no
        // set table. Both copies must change together, as rdbUpdateSet does.
        Writer e;
        e.u32(num);
        e.pstr(header->name);
        e.u32(header->flags);
        return tdbInsertRecordAt(root.file, root.t, at, e.b.data(), static_cast<uint16_t>(e.b.size()));
    }, setId);
}

// Must write the fields in the order in which readRule takes them. The owner goes last.
static void encodeRuleRecord(const RuleRecord& rule, uint32_t owner, Writer* w) {
    w->pstr(rule.name);
    w->pstr(rule.text);
    w->handle(rule.data);
    w->trigger(rule.trigger);
    w->u32(owner);
}

StatusCode rdbAddRule(uint32_t setId, const RuleRecord* rule, uint32_t* ruleId) {
    if (!rule) return fail(__LINE__, kRdbBadArgument);
    stale();
    Table set(setId);
    if (set.st) return rdbMapError(set.st);
    StatusCode st = 0;
    if (rule->name[0]) {
        uint32_t found = 0;
        st = findName(set, rule->name, false, 0, &found);
        if (st) return rdbMapError(st);
        if (found) return fail(__LINE__, kRdbNameUsed);
    }
    Writer h;
    encodeRuleRecord(*rule, setId, &h);
    if ((st = checkSize(h)) != 0) return fail(__LINE__, st);
    return addChildTable(set.file, h, [&](uint32_t num) {
        Writer e;
        e.u32(num);
        e.pstr(rule->name);
        e.trigger(rule->trigger);
        // The caller cannot choose a rule's position: entries are kept in trigger order, and the
        // new one goes behind those with an equal trigger.
        return tdbInsertByKey(set.file, set.t, ruleEntryCompare, e.b.data(), static_cast<uint16_t>(e.b.size()));
    }, ruleId);
}

StatusCode rdbAddItem(uint32_t ruleId, const RuleItem* item) { return rdbMapError(insertItem(ruleId, 0, item, true)); }

StatusCode rdbInsertItemAt(uint32_t ruleId, uint16_t position, const RuleItem* item) {
    return rdbMapError(insertItem(ruleId, position, item, false));
}

StatusCode rdbPutItemAt(uint32_t ruleId, uint16_t position, const RuleItem* item) {
    if (!item) return fail(__LINE__, kRdbBadArgument);
    stale();
    Table t(ruleId);
    if (t.st) return rdbMapError(t.st);
    uint32_t pos = static_cast<uint32_t>(position) + 1;
    std::vector<uint8_t> old;
    // The old record is read first, both to learn that the position exists and to find the blob
    // its code may use.
    StatusCode st = t.read(pos, &old);
    if (st) return rdbMapError(st);
    uint32_t found = 0;
    // The item's own place is skipped, so it can be stored again under its present name.
    st = findName(t, item->name, true, pos, &found);
    if (st) return rdbMapError(st);
    if (found) return fail(__LINE__, kRdbNameUsed);
    // Handing the old blob to encodeItem lets the code be rewritten there, or the blob be deleted
    // if the new code fits inline.
    uint32_t blob = itemBlob(old);
    Writer w;
    st = encodeItem(*item, t.file, &blob, &w);
    if (st) return rdbMapError(st);
    st = tdbReplaceRecord(t.file, t.t, pos, w.b.data(), static_cast<uint16_t>(w.b.size()));
    if (st) return rdbMapError(st);
    return rdbMapError(flush());
}

StatusCode rdbUpdateSet(uint32_t setId, const RuleSetHeader* header) {
    if (!header) return fail(__LINE__, kRdbBadArgument);
    stale();
    RuleSetHeader old;
    StatusCode st = rdbGetSetHeader(setId, &old);
    if (st) return st;
    // The locale's comparison may call names of different length equal, so the lengths are
    // compared too. A change that passes as equal, such as one of case only where the comparison
    // ignores case, skips the uniqueness search, but the new spelling is still stored.
    bool renamed = compareNames(old.name, header->name) != 0 || old.name[0] != header->name[0];
    // Only the old name was needed, and it stays in the structure after the data handle is gone.
    rdbFreeSetHeader(&old);
    Table root(0);
    if (root.st) return rdbMapError(root.st);
    uint32_t entry = 0;
    // The entry is looked up by table number, since the name may be changing or empty.
    st = findId(root, setId, &entry);
    if (st) return rdbMapError(st);
    if (renamed && header->name[0]) {
        uint32_t found = 0;
        st = findName(root, header->name, false, entry, &found);
        if (st) return rdbMapError(st);
        if (found) return fail(__LINE__, kRdbNameUsed);
    }
    Writer h;
    h.pstr(header->name);
    h.pstr(header->text);
    h.handle(header->data);
    h.u32(header->flags);
    if ((st = checkSize(h)) != 0) return fail(__LINE__, st);
    {
        // The inner scope closes the set's table before the root entry is written and the file is
        // flushed.
        Table set(setId);
        if (set.st) return rdbMapError(set.st);
        st = tdbReplaceRecord(set.file, set.t, 0, h.b.data(), static_cast<uint16_t>(h.b.size()));
        if (st) return rdbMapError(st);
    }
    Writer e;
    e.u32(setId);
    e.pstr(header->name);
    e.u32(header->flags);
    // Replaced in place, so the set keeps its position among the sets.
    st = tdbReplaceRecord(root.file, root.t, entry, e.b.data(), static_cast<uint16_t>(e.b.size()));
    if (st) return rdbMapError(st);
    return rdbMapError(flush());
}

StatusCode rdbUpdateRule(uint32_t ruleId, const RuleRecord* rule) {
    if (!rule) return fail(__LINE__, kRdbBadArgument);
    stale();
    RuleRecord old;
    uint32_t owner = 0;
    // The data is not asked for, so old holds no handle and may simply go out of scope.
    StatusCode st = readRule(ruleId, &old, &owner, false);
    if (st) return rdbMapError(st);
    bool renamed = compareNames(old.name, rule->name) != 0 || old.name[0] != rule->name[0];
    Table set(owner);
    if (set.st) return rdbMapError(set.st);
    uint32_t entry = 0;
    st = findId(set, ruleId, &entry);
    if (st) return rdbMapError(st);
    if (renamed && rule->name[0]) {
        uint32_t found = 0;
        st = findName(set, rule->name, false, entry, &found);
        if (st) return rdbMapError(st);
        if (found) return fail(__LINE__, kRdbNameUsed);
    }
    Writer h;
    // The owner comes from the stored record, so an update cannot move a rule to another set.
    encodeRuleRecord(*rule, owner, &h);
    if ((st = checkSize(h)) != 0) return fail(__LINE__, st);
    {
        Table t(ruleId);
        if (t.st) return rdbMapError(t.st);
        st = tdbReplaceRecord(t.file, t.t, 0, h.b.data(), static_cast<uint16_t>(h.b.size()));
        if (st) return rdbMapError(st);
    }
    Writer e;
    e.u32(ruleId);
    e.pstr(rule->name);
    e.trigger(rule->trigger);
    // Deleted and inserted anew because the trigger decides the place. Even with the same trigger
    // the rule goes behind others that have it: updating the first of two equal rules makes it the
    // second. Positions read before the update may thus no longer hold.
    st = tdbDeleteRecord(set.file, set.t, entry);
    if (st == 0) st = tdbInsertByKey(set.file, set.t, ruleEntryCompare, e.b.data(), static_cast<uint16_t>(e.b.size()));
    if (st) return rdbMapError(st);
    return rdbMapError(flush());
}

StatusCode rdbDeleteItem(uint32_t ruleId, uint16_t position) {
    Table t(ruleId);
    if (t.st) return rdbMapError(t.st);
    uint32_t pos = static_cast<uint32_t>(position) + 1;
    std::vector<uint8_t> r;
    StatusCode st = t.read(pos, &r);
    if (st) return rdbMapError(st);
    // The blob number must be taken from the record before the record is deleted.
    uint32_t blob = itemBlob(r);
    // The record goes first. If deleting the blob then fails, no item is left that names a missing
    // blob.
    st = tdbDeleteRecord(t.file, t.t, pos);
    if (st == 0 && blob) st = tdbDeleteBlob(t.file, blob);
    if (st) return rdbMapError(st);
    return rdbMapError(flush());
}

StatusCode rdbDeleteRule(uint32_t ruleId, bool force) {
    stale();
    RuleRecord old;
    uint32_t owner = 0;
    StatusCode st = readRule(ruleId, &old, &owner, false);
    if (st) return rdbMapError(st);
    if (!force) {
        uint16_t items = 0;
        st = rdbCountEntries(ruleId, &items);
        if (st) return st;
        // Without force, a rule that still has items is refused before anything has changed.
        if (items) return fail(__LINE__, kRdbNotEmpty);
    }
    {
        Table set(owner);
        if (set.st) return rdbMapError(set.st);
        uint32_t entry = 0;
        st = findId(set, ruleId, &entry);
        // The set's entry is removed before the table, so the set does not list a rule whose table
        // is already gone.
        if (st == 0) st = tdbDeleteRecord(set.file, set.t, entry);
        if (st) return rdbMapError(st);
    }
    // Forced, because the test for items has been made above or was waived by the caller.
    st = deleteRuleTable(ruleId, true);
    if (st) return rdbMapError(st);
    return rdbMapError(flush());
}

StatusCode rdbDeleteSetEx(uint32_t setId, bool withRules, bool force) {
    stale();
    RuleSetHeader h;
    StatusCode st = rdbGetSetHeader(setId, &h);
    if (st) return st;
    uint32_t flags = h.flags;
    rdbFreeSetHeader(&h);
    // Flags 0x04 alone refuse the deletion, while 0x06 and 0x14 let it through because First or
    // Unguard is also set. Force skips this test.
    if (!force && (flags & kRdbSetGuarded) && !(flags & (kRdbSetFirst | kRdbSetUnguard))) return fail(__LINE__, kRdbGuarded);
    // Any bit of the upper byte of 0xFF00 keeps the set, and force does not override it.
    if (flags & kRdbSetPermanent) return fail(__LINE__, kRdbNeverDeleted);
    RdbDb* d = cur();
    {
        Table set(setId);
        if (set.st) return rdbMapError(set.st);
        uint32_t n = 0;
        st = set.count(&n);
        if (st) return rdbMapError(st);
        if (n > 1 && !withRules) return fail(__LINE__, kRdbNotEmpty);
        std::vector<uint8_t> r;
        // Only the rules' tables are deleted here. Their entries stay until the set's table goes
        // as a whole, so the positions do not shift during the loop.
        for (uint32_t i = 1; i < n; ++i) {
            st = set.read(i, &r);
            // deleteRuleTable reads into the shared buffer, which does no harm because r is a
            // copy.
            if (st == 0) st = deleteRuleTable(leadingId(r), true);
            if (st) return rdbMapError(st);
        }
        st = tdbDeleteTable(set.file, set.t);
        set.owned = st != 0;  // a deleted table's handle is gone
        if (st) return rdbMapError(st);
    }
    Table root(0);
    if (root.st) return rdbMapError(root.st);
    uint32_t entry = 0;
    // The root entry is removed last, after the tables it leads to.
    st = findId(root, setId, &entry);
    if (st == 0) st = tdbDeleteRecord(d->file, root.t, entry);
    if (st) return rdbMapError(st);
    return rdbMapError(flush());
}

StatusCode rdbDeleteSet(uint32_t setId, bool withRules) { return rdbDeleteSetEx(setId, withRules, false); }
StatusCode rdbForceDeleteSet(uint32_t setId, bool withRules) { return rdbDeleteSetEx(setId, withRules, true); }

// Frees only what the structure holds and clears the pointer, so a second call does nothing. The
// structure itself stays the caller's; the two functions below work the same way.
void rdbFreeSetHeader(RuleSetHeader* header) {
    if (header->data) memDisposeHandle(header->data);
    header->data = nullptr;
}
void rdbFreeRule(RuleRecord* rule) {
    if (rule->data) memDisposeHandle(rule->data);
    rule->data = nullptr;
}
void rdbFreeItem(RuleItem* item) {
    if (item->data) memDisposeHandle(item->data);
    if (item->code) memDisposeHandle(item->code);
    item->data = nullptr;
    item->code = nullptr;
}

// Used by the trigger index and rule matching.
StatusCode rdbReadItemCode(TdbFile file, TdbTable table, uint32_t pos, MemHandle* code) {
    *code = nullptr;
    // Reads through a table that the caller has already opened, so stepping through a rule's items
    // need not open it again for each one.
    std::vector<uint8_t>& buf = rdbState().buffer;
    if (buf.size() < kRdbRecordBuffer) buf.assign(kRdbRecordBuffer, 0);
    uint16_t len = 0;
    StatusCode st = tdbReadRecord(file, table, pos, static_cast<uint16_t>(buf.size()), &len, buf.data());
    if (st) return st;
    if (len > buf.size()) return fail(__LINE__, kRdbTooLong);
    RuleItem it;
    st = decodeItem(std::vector<uint8_t>(buf.begin(), buf.begin() + len), file, &it, true);
    if (st) return st;
    *code = it.code;
    // The code handle now belongs to the caller, so it is taken out of the item before the rest is
    // freed. An item without code gives a null handle and status 0.
    it.code = nullptr;
    rdbFreeItem(&it);
    return 0;
}
