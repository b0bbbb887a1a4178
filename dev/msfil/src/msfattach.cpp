// Attachment records (attribute 26), side files and embedded objects.
#include <cstring>

#include "fil.h"
#include "intl.h"
#include "log.h"
#include "lst.h"
#include "msfint.h"
#include "tm.h"
#include "xfer.h"

namespace {
const char kSrc[] = "\\dev\\msfil\\src\\msfattach.cpp";

// Until msfSetIsLocalHook installs another function, every message counts as not locally composed,
// so paths to files outside the store are refused by msfReadAttachment and externalPath.
bool defaultIsLocal(const MsfMessage*) { return false; }
MsfIsLocalFn gIsLocal = defaultIsLocal;

// Default source of attribute types. It knows just the attachment names, a list of texts; for
// another attribute msfCoerceToDefinedType returns kStatusNotFound and leaves the list as it was.
StatusCode builtInType(uint16_t attr, uint16_t* type) {
    if (attr != kMsfAttrAttachNames) return kStatusNotFound;
    *type = kValListBit | kValText;
    return 0;
}
MsfAttrTypeSource gAttrType = builtInType;

// Object side files are 200 ... 299; other numbers belong to attachments.
bool isObjectNumber(uint16_t n) { return n >= kMsfFirstObject && n <= kMsfLastObject; }

// Gives the handle held inside the message, not a copy, so lstDelete or lstReplace on it changes
// the message at once. Code that must be able to back out works on lstDuplicate copies instead. An
// absent attribute, or one that is not a list, gives nullptr, which countOf takes as 0 elements.
ListHandle listOf(const MsfMessage* m, uint16_t attr) {
    const MsfAttrEntry* a = msfMsgFind(*m, attr);
    if (!a || !(a->value.type & kValListBit)) return nullptr;
    return valGetHandle(a->value.payload.data());
}

uint16_t countOf(ListHandle l) {
    uint16_t n = 0;
    if (l) lstCount(l, &n);
    return n;
}

// For attachments n is the index of the record in attribute 26: record 3 has its data in side file
// 3. Inserting or deleting a record in the middle therefore means renaming the files behind it.
std::string side(const MsfMessage* m, uint16_t n) {
    std::string p;
    msfSideFilePath(m->folder, m->uid, n, &p);
    return p;
}

// The file-name part of a PStr path.
std::string fileNamePart(const uint8_t* p) {
    std::string s(reinterpret_cast<const char*>(p + 1), p[0]);
    // "C:\DOCS\A.TXT" is cut at index 7 and gives "A.TXT"; "A:X" gives "X". A path that ends in a
    // separator gives an empty string, which msfStoreNewAttachments rejects.
    size_t cut = s.find_last_of("\\/:");
    return cut == std::string::npos ? s : s.substr(cut + 1);
}

// Builds PStrs because intlCompareP works on those. The length byte holds at most 255, so longer
// strings are compared by their first 255 bytes.
int comparePlain(const std::string& a, const std::string& b) {
    uint8_t pa[256] = {}, pb[256] = {};
    pa[0] = static_cast<uint8_t>(std::min<size_t>(a.size(), 255));
    pb[0] = static_cast<uint8_t>(std::min<size_t>(b.size(), 255));
    std::memcpy(pa + 1, a.data(), pa[0]);
    std::memcpy(pb + 1, b.data(), pb[0]);
    return intlCompareP(pa, pb);
}

// Renames side files first..last by delta (+1 or -1), in the safe order;
// on a failure the renames done are undone.
StatusCode shiftSideFiles(const MsfMessage* m, int first, int last, int delta) {
    std::vector<int> done;
    StatusCode st = 0;
    for (int k = 0; k <= last - first && !st; ++k) {
        int i = delta > 0 ? last - k : first + k;
        std::string from = side(m, uint16_t(i));
        // A record added without data has no side file, so gaps are normal. Only numbers really
        // renamed go into `done`, and the undo walks that list backwards for the same reason of
        // vacated names.
        if (!filExists(from.c_str())) continue;
        st = filRename(from.c_str(), side(m, uint16_t(i + delta)).c_str());
        if (!st) done.push_back(i);
    }
    if (st)
        for (auto it = done.rbegin(); it != done.rend(); ++it)
            filRename(side(m, uint16_t(*it + delta)).c_str(), side(m, uint16_t(*it)).c_str());
    return st;
}

// Copies the whole stream whatever its current position. On a failure after the open, the partial
// target is deleted, so callers need not clean up `to`.
StatusCode copyStream(StreamHandle* from, const std::string& to) {
    StreamHandle t = 0;
    StatusCode st = fstrOpen(to.c_str(), "we", "r", &t);
    if (st) return st;
    st = fstrSeek(from, 0, 0);
    uint8_t buf[4096];
    while (!st) {
        uint16_t got = 0, put = 0;
        st = fstrRead(from, buf, sizeof buf, &got);
        if (st || got == 0) break;
        st = fstrWrite(&t, buf, got, &put);
        if (!st && put != got) st = kMsfShortWrite;
        // A read shorter than the buffer marks the end. If the length is an exact multiple of
        // 4096, one more read returns 0 bytes and ends the loop above.
        if (got < sizeof buf) break;
    }
    // Flush and close can report write errors that the writes did not, so both count. The close
    // runs even after a failure, but its status never hides an earlier one.
    if (!st) st = fstrFlush(&t, 1);
    StatusCode c = fstrClose(&t);
    if (!st) st = c;
    if (st) filDelete(to.c_str());
    return st;
}

// Name i of attribute 9: its elements are PStrs, length byte included.
StatusCode nameAt(ListHandle l9, uint16_t i, uint8_t* n) {
    uint16_t full = 0;
    StatusCode st = lstGetEx(l9, i, n, 256, &full);
    if (!st && (full == 0 || size_t(n[0]) + 1 > full)) n[0] = full ? uint8_t(full - 1) : 0;
    return st;
}

// Marks attribute `attr` and the message changed.
void markChanged(MsfMessage* m, uint16_t attr) {
    m->flags |= kMsfMsgChanged;
    for (auto& a : m->attrs)
        if (a.id == attr) a.changed = 1;
}

StatusCode fileSize(const std::string& path, uint32_t* size) {
    FileNumber f = 0;
    *size = 0;
    StatusCode st = filOpen(path.c_str(), "r", "rw", &f);
    if (st) return st;
    st = filSize(&f, size);
    StatusCode c = filClose(&f);
    return st ? st : c;
}

}  // namespace

// Brings a list to the element type defined for the attribute. Coercion may yield a different
// handle, so the caller must go on with *list as it stands after success; on failure *list is not
// reassigned.
StatusCode msfCoerceToDefinedType(uint16_t attr, ListHandle* list) {
    uint16_t type = 0;
    if (StatusCode st = gAttrType(attr, &type)) return st;
    AttrValue v;
    if (StatusCode st = valSetList(&v, *list)) return st;
    // The type number without its list bit selects one bit of the mask, so exactly one target type
    // is allowed.
    StatusCode st = valCoerceList(TypeMask(1) << (type & kValTypeBits), &v);
    if (!st) *list = valGetHandle(v.payload.data());
    return st;
}

namespace {

// A bare file name: no drive, no directory, no "..".
bool isBareName(const std::string& n) {
    return !n.empty() && n.find_first_of("\\/:") == std::string::npos && n != "." && n != "..";
}
}  // namespace

// Passing null puts the default back; the same holds for msfSetAttrTypeSource.
void msfSetIsLocalHook(MsfIsLocalFn fn) { gIsLocal = fn ? fn : defaultIsLocal; }
void msfSetAttrTypeSource(MsfAttrTypeSource fn) { gAttrType = fn ? fn : builtInType; }

// One routine serves both directions, with d choosing read or write, so the two layouts cannot
// drift apart. The order of the fields is the stored format: changing it would make existing
// records unreadable.
StatusCode msfXferAttachRecord(uint8_t* bytes, MsfAttachRecord* r, int16_t d) {
    XferCursor c = xferCursor(bytes, kMsfAttachRecordSize);
    StatusCode st;
    if ((st = xferMem16(&c, &r->zero, d)) || (st = xferMem32(&c, &r->size, d)) ||
        (st = xferMem32(&c, &r->dateTime, d)) || (st = xferMemBytes(&c, r->name, 256, d)) ||
        (st = xferMemBytes(&c, r->origin, 256, d)))
        return st;
    return 0;
}

// Unpacks attribute 26 in list order, so the position in `out` is also the side file number. No
// attribute gives an empty vector and 0. On a bad element the status is returned with the records
// read so far still in `out`.
StatusCode msfListAttachments(const MsfMessage* m, std::vector<MsfAttachRecord>* out) {
    out->clear();
    ListHandle l = listOf(m, kMsfAttrAttachRecords);
    for (uint16_t i = 0; i < countOf(l); ++i) {
        uint8_t b[kMsfAttachRecordSize] = {};
        MsfAttachRecord r;
        StatusCode st = lstGet(l, i, b);
        if (!st) st = msfXferAttachRecord(b, &r, kXferRead);
        if (st) return st;
        out->push_back(r);
    }
    return 0;
}

// Tests for the attribute itself, not for its elements: an empty record list still answers true.
bool msfHasAttachments(const MsfMessage* m) { return msfMsgFind(*m, kMsfAttrAttachRecords) != nullptr; }

// Finds a record and its index, which is the side file number. A null name takes the first record.
// Both index and out may be null.
StatusCode msfGetAttachmentRecord(const MsfMessage* m, const uint8_t* name, uint16_t* index, MsfAttachRecord* out) {
    std::vector<MsfAttachRecord> rs;
    if (StatusCode st = msfListAttachments(m, &rs)) return st;
    for (size_t i = 0; i < rs.size(); ++i) {
        // Three tests run per record: the full names, then the given name against the record's
        // file-name part, then both file-name parts. A record "C:\DOCS\PLAN.TXT" is thus found by
        // "PLAN.TXT" and also by "D:\OLD\PLAN.TXT". The first record passing any test wins, even
        // when a later one would match in full.
        bool match = !name || intlCompareP(name, rs[i].name) == 0 ||
                     comparePlain(std::string(reinterpret_cast<const char*>(name + 1), name[0]),
                                  fileNamePart(rs[i].name)) == 0 ||
                     comparePlain(fileNamePart(name), fileNamePart(rs[i].name)) == 0;
        if (match) {
            if (index) *index = static_cast<uint16_t>(i);
            if (out) *out = rs[i];
            return 0;
        }
    }
    return kStatusNotFound;
}

// Replaces the record with this name or appends a new one. Unlike msfGetAttachmentRecord it
// compares full names only, which is also how msfWriteAttachment picks its side file number; the
// two must agree or data and record would part.
StatusCode msfSetAttachmentRecord(ListHandle list, const uint8_t* name, const MsfAttachRecord* r) {
    uint16_t n = countOf(list);
    uint16_t at = n;
    // The condition at == n ends the loop at the first match. If none is found, at stays n and the
    // insert below goes to the end.
    for (uint16_t i = 0; i < n && at == n; ++i) {
        uint8_t b[kMsfAttachRecordSize] = {};
        MsfAttachRecord x;
        StatusCode st = lstGet(list, i, b);
        if (!st) st = msfXferAttachRecord(b, &x, kXferRead);
        if (st) return st;
        if (intlCompareP(x.name, name) == 0) at = i;
    }
    uint8_t rb[kMsfAttachRecordSize] = {};
    MsfAttachRecord copy = *r;
    msfXferAttachRecord(rb, &copy, kXferWrite);
    StatusCode st = at < n ? lstReplace(list, int32_t(at), rb, kMsfAttachRecordSize)
                           : lstInsert(list, int32_t(at), rb, kMsfAttachRecordSize);
    return st == 101 ? 1150 : st;
}

bool msfAttachmentExists(const MsfMessage* m, const uint8_t* name) {
    return msfGetAttachmentRecord(m, name, nullptr, nullptr) == 0;
}

// Kind 1 adds a record without data, kind 2 supplies data for an existing record, and kind 3 does
// both. Kinds 1 and 3 insert at position 0, so the newest attachment comes first and the others
// move up by one. Kinds 2 and 3 need a source stream.
StatusCode msfAddAttachment(MsfMessage* m, const uint8_t* name, uint16_t kind, StreamHandle* source) {
    if (kind < 1 || kind > 3 || !name) return kMsfBadArgument;
    if (kind == 2) {
        // Data for the record added before: written beside, then moved into
        // that record's side file, whose size the record then takes.
        uint16_t j = 0;
        MsfAttachRecord r;
        if (StatusCode st = msfGetAttachmentRecord(m, name, &j, &r)) return st;
        std::string tmp = msfMessagePath(m->folder, m->uid) + ".new";
        StatusCode st = copyStream(source, tmp);
        uint32_t size = 0;
        if (!st) st = fileSize(tmp, &size);
        // The old data stays in place until the new file is complete. The record is rewritten only
        // after this step, so its size is that of the file now in the slot.
        if (!st) st = filReplace(tmp.c_str(), side(m, j).c_str());
        if (st) {
            filDelete(tmp.c_str());
            return st;
        }
        r.size = size;
        uint8_t rb[kMsfAttachRecordSize] = {};
        msfXferAttachRecord(rb, &r, kXferWrite);
        if ((st = lstReplace(listOf(m, kMsfAttrAttachRecords), j, rb, kMsfAttachRecordSize))) return st;
        markChanged(m, kMsfAttrAttachRecords);
        return 0;
    }
    ListHandle old26 = listOf(m, kMsfAttrAttachRecords), old9 = listOf(m, kMsfAttrAttachNames),
               old15 = listOf(m, kMsfAttrAttachTimes);
    uint16_t count = countOf(old26);
    ListHandle n26 = nullptr, n9 = nullptr, n15 = nullptr;
    // Releases the new lists when a step fails. The handles are wrapped in an AttrValue because
    // valFree works on values. It must not run once msfMsgSet has given the lists to the message.
    auto dropNew = [&] {
        for (ListHandle* l : {&n26, &n9, &n15})
            if (*l) {
                AttrValue v;
                valSetList(&v, *l);
                valFree(&v);
                *l = nullptr;
            }
    };
    // New lists first, in memory: nothing on disk has changed yet.
    MsfAttachRecord r;
    TimeValue now = 0;
    tmNow(&now);
    r.size = 0;
    r.dateTime = now;
    std::memcpy(r.name, name, size_t(name[0]) + 1);
    // Both names start out the same here. msfStoreNewAttachments, in contrast, keeps the full path
    // in origin and only the bare file name in name.
    std::memcpy(r.origin, name, size_t(name[0]) + 1);
    uint8_t rb[kMsfAttachRecordSize] = {};
    msfXferAttachRecord(rb, &r, kXferWrite);
    StatusCode st = old26 ? lstDuplicate(&n26, old26) : lstCreate(kLstRawType, kMsfAttachRecordSize, 0, &n26);
    if (!st) st = lstInsert(n26, 0, rb, kMsfAttachRecordSize);
    if (!st) st = old9 ? lstDuplicate(&n9, old9) : lstCreate(kValText, kLstVariable, 0, &n9);
    if (!st) st = lstInsertPStr(n9, 0, name);
    if (!st) st = msfCoerceToDefinedType(kMsfAttrAttachNames, &n9);
    // Attribute 15 runs parallel to the names, so it needs an element at position 0 too, but only
    // if the message already has it. Each element is 8 bytes, with the time in the first four and
    // zeros after it.
    if (!st && old15) {
        uint8_t t[8] = {};
        lePutU32(t, now);
        st = lstDuplicate(&n15, old15);
        if (!st) st = lstInsert(n15, 0, t, 8);
    }
    if (st) {
        dropNew();
        // Callers see 1254 for either of these two codes; other statuses pass through.
        return st == 12 || st == kValNoMemory ? 1254 : st;
    }
    // Then the side files move up; a failure undoes the moves.
    st = shiftSideFiles(m, 0, int(count) - 1, +1);
    if (!st && (kind & 2)) {
        st = copyStream(source, side(m, 0));
        // copyStream has removed its partial file 0, so files 1 to count can go down again and
        // match the old lists, which the message still holds.
        if (st) shiftSideFiles(m, 1, int(count), -1);
    }
    if (st) {
        dropNew();
        return st;
    }
    AttrValue v;
    // From here the new lists belong to the message, and no path below frees them.
    valSetList(&v, n26);
    msfMsgSet(m, kMsfAttrAttachRecords, v);
    valSetList(&v, n9);
    msfMsgSet(m, kMsfAttrAttachNames, v);
    if (n15) {
        valSetList(&v, n15);
        msfMsgSet(m, kMsfAttrAttachTimes, v);
    }
    if (kind & 2) {
        // The record's size from its data.
        uint32_t size = 0;
        fileSize(side(m, 0), &size);
        r.size = size;
        // The record went into the list with size 0, as the data had not been copied at that time.
        // It is packed again with the real size and replaces element 0.
        msfXferAttachRecord(rb, &r, kXferWrite);
        lstReplace(n26, 0, rb, kMsfAttachRecordSize);
    }
    return 0;
}

// Deletes the record, its side file and the matching elements of the lists that run parallel to
// the names. A null name removes the first record.
StatusCode msfRemoveAttachment(MsfMessage* m, const uint8_t* name) {
    uint16_t j = 0;
    MsfAttachRecord r;
    StatusCode st = msfGetAttachmentRecord(m, name, &j, &r);
    if (st) return st;
    ListHandle l26 = listOf(m, kMsfAttrAttachRecords);
    uint16_t count = countOf(l26);
    // The removed data is set aside until the later files have moved down.
    std::string aside = msfMessagePath(m->folder, m->uid) + ".del";
    bool had = filExists(side(m, j).c_str());
    // Slot j must be empty before file j+1 can be renamed into it. With 4 records and j = 1, file
    // 1 goes to ".del", 2 becomes 1, 3 becomes 2, and only then is ".del" deleted. Renaming rather
    // than deleting lets a failed shift be undone completely.
    if (had && (st = filRename(side(m, j).c_str(), aside.c_str()))) return st;
    st = shiftSideFiles(m, j + 1, int(count) - 1, -1);
    if (st) {
        if (had) filRename(aside.c_str(), side(m, j).c_str());
        return st;
    }
    if (had) filDelete(aside.c_str());
    // The lists are touched only after all renames have succeeded, so an early return leaves
    // records and files matching.
    lstDelete(l26, j);
    ListHandle l9 = listOf(m, kMsfAttrAttachNames);
    // The names list may be in another order than the records, so the element is looked up by the
    // stored record name instead of using j.
    for (uint16_t i = 0; i < countOf(l9); ++i) {
        uint8_t n[256] = {};
        if (nameAt(l9, i, n)) break;
        if (intlCompareP(n, r.name) != 0) continue;
        // These lists use the same index as attribute 9. Some may be absent or shorter, hence the
        // check against the count before the delete.
        for (uint16_t attr : {uint16_t(9), uint16_t(15), uint16_t(138), uint16_t(140), uint16_t(156), uint16_t(139),
                              uint16_t(158)}) {
            ListHandle p = listOf(m, attr);
            if (p && i < countOf(p)) lstDelete(p, i);
        }
        break;
    }
    // The lists were edited in place, so the marks are set by hand here.
    m->flags |= kMsfMsgChanged;
    for (auto& a : m->attrs)
        if (a.id == kMsfAttrAttachRecords || a.id == kMsfAttrAttachNames) a.changed = 1;
    return 0;
}

// Feeds the attachment to `consumer` in pieces of up to 1024 bytes. A name with a record is read
// from its side file; otherwise the name is taken as a path, but only for a message that gIsLocal
// accepts. A nonzero status from the consumer stops the reading and is returned.
StatusCode msfReadAttachment(const MsfMessage* m, const uint8_t* name, MsfConsumer consumer, void* state,
                             uint32_t* size) {
    uint16_t i = 0;
    StreamHandle s = 0;
    StatusCode st = msfGetAttachmentRecord(m, name, &i, nullptr);
    if (st == 0) {
        if (fstrOpen(side(m, i).c_str(), "re", "r", &s)) return kMsfNoSideFile;
    } else {
        std::string path(reinterpret_cast<const char*>(name + 1), name ? name[0] : 0);
        // A received message names no files of this machine.
        if (!gIsLocal(m)) {
            if (!isBareName(path)) return logErrorAt(kSrc, __LINE__)(kMsfRefused, nullptr);
            return kMsfNoSideFile;
        }
        uint16_t attr = 0;
        if (filGetAttr(path.c_str(), &attr)) return kMsfNoSideFile;
        if (attr & kFilAttrHidden) return kMsfRefused;
        if (fstrOpen(path.c_str(), "r", "r", &s)) return kMsfNoSideFile;
    }
    uint32_t total = 0;
    fstrSize(&s, &total);
    // Set before the first piece is delivered, so the caller has the size even if the reading
    // fails later. If the open fails, *size is not touched.
    if (size) *size = total;
    uint8_t buf[1024];
    st = 0;
    for (;;) {
        uint16_t got = 0;
        st = fstrRead(&s, buf, sizeof buf, &got);
        if (st) break;
        st = consumer(buf, got, state);
        // The consumer is called before the end is detected. A file of 2048 bytes therefore gives
        // calls with 1024, 1024 and 0 bytes, and an empty file gives one call with 0, so consumers
        // must accept a zero count.
        if (st || got < sizeof buf) break;
    }
    fstrClose(&s);
    return st;
}

// ---- objects ---------------------------------------------------------------------------
StatusCode msfNewObjectNumber(MsfMessage* m, uint16_t* number) {
    const MsfAttrEntry* a = msfMsgFind(*m, kMsfAttrObjectTop);
    AttrValue v;
    if (!a) {
        valSetLong(&v, kMsfFirstObject);
        msfMsgSet(m, kMsfAttrObjectTop, v);
        *number = kMsfFirstObject;
        return 0;
    }
    int32_t c = valLongOf(a->value);
    int32_t d = -1;
    // With top 203 and files 200, 201 and 203 present, 202 is chosen. If all four exist, no gap is
    // found and the top grows to 204; at 299 the result is kMsfNoObjects.
    for (int32_t n = kMsfFirstObject; n <= c && n <= kMsfLastObject; ++n)
        if (!filExists(side(m, uint16_t(n)).c_str())) {
            d = n;
            break;
        }
    if (d < 0) {
        if (c + 1 > kMsfLastObject) return kMsfNoObjects;
        valSetLong(&v, c + 1);
        msfMsgSet(m, kMsfAttrObjectTop, v);
        *number = uint16_t(c + 1);
        return 0;
    }
    bool above = false;
    for (int32_t n = d + 1; n <= c && n <= kMsfLastObject; ++n)
        if (filExists(side(m, uint16_t(n)).c_str())) above = true;
    // If no file lies above the chosen number, the top comes down to it. With top 203 and only
    // file 200 present, 201 is chosen and the top becomes 201, which keeps later scans short.
    if (!above) {
        valSetLong(&v, d);
        msfMsgSet(m, kMsfAttrObjectTop, v);
    }
    *number = uint16_t(d);
    return 0;
}

StatusCode msfCreateObject(MsfMessage* m, uint16_t* number, StreamHandle* s) {
    StatusCode st = msfNewObjectNumber(m, number);
    if (!st) st = fstrOpen(side(m, *number).c_str(), "w+e", "r", s);
    return st;
}

// Opens an existing object for reading and writing. With `empty` set the old content is cut off,
// so a shorter new object leaves no tail of the old one.
StatusCode msfOpenObject(const MsfMessage* m, uint16_t number, bool empty, StreamHandle* s) {
    if (!isObjectNumber(number)) return kMsfBadArgument;
    StatusCode st = fstrOpen(side(m, number).c_str(), "r+e", "r", s);
    if (!st && empty) {
        st = fstrSeek(s, 0, 0);
        if (!st) st = fstrTruncate(s);
    }
    return st;
}

// Attribute 43 stays as it is; msfNewObjectNumber finds the gap later and gives the number out
// again. The range check keeps attachment side files, which share the numbering, from being
// deleted through this call.
StatusCode msfDeleteObject(const MsfMessage* m, uint16_t number) {
    if (!isObjectNumber(number)) return kMsfBadArgument;
    return filDelete(side(m, number).c_str());
}

StatusCode msfObjectExists(const MsfMessage* m, uint16_t number, bool* exists) {
    *exists = false;
    if (!isObjectNumber(number)) return kMsfBadArgument;
    *exists = filExists(side(m, number).c_str());
    return 0;
}

// Writes in pieces because the stream call counts in 16 bits: 10000 bytes go out as 4096, 4096 and
// 1808. Any failure or short write is returned as 92, and *written then still tells how many bytes
// were written.
StatusCode msfWriteObject(StreamHandle* s, const uint8_t* buffer, uint32_t count, uint32_t* written) {
    *written = 0;
    while (*written < count) {
        uint16_t chunk = static_cast<uint16_t>(std::min<uint32_t>(4096, count - *written)), put = 0;
        StatusCode st = fstrWrite(s, buffer + *written, chunk, &put);
        *written += put;
        if (st || put != chunk) {
            logAt(kSrc, __LINE__)(1, "Writing OLE object", "Could not write whole object");
            return 92;
        }
    }
    return 0;
}

// Reaching the end early is no error: the status is 0 and *read is less than count, so the caller
// must compare the two.
StatusCode msfReadObject(StreamHandle* s, uint8_t* buffer, uint32_t count, uint32_t* read) {
    *read = 0;
    while (*read < count) {
        uint16_t chunk = static_cast<uint16_t>(std::min<uint32_t>(4096, count - *read)), got = 0;
        StatusCode st = fstrRead(s, buffer + *read, chunk, &got);
        if (st) return st;
        *read += got;
        if (got < chunk) break;
    }
    return 0;
}

// ---- lookups, info and saving ------------------------------------------------------------
namespace {
// Path of an attachment that has no record: only a locally composed message
// may name a file outside the store.  Empty with a status otherwise.
StatusCode externalPath(const MsfMessage* m, const uint8_t* name, std::string* path) {
    if (!name) return kStatusNotFound;
    std::string p(reinterpret_cast<const char*>(name + 1), name[0]);
    if (!gIsLocal(m)) {
        if (!isBareName(p)) return logErrorAt(kSrc, __LINE__)(kMsfRefused, nullptr);
        return kMsfNoSideFile;
    }
    *path = p;
    return 0;
}

struct SaveTarget {
    FileNumber f = 0;
    StatusCode failure = 0;
};

// The consumer that msfSaveAttachmentByName hands to msfReadAttachment. It lets the closing call
// with 0 bytes pass without writing.
StatusCode writeChunk(const uint8_t* bytes, uint16_t count, void* state) {
    auto* t = static_cast<SaveTarget*>(state);
    if (count == 0) return 0;
    StatusCode st = filWriteExact(&t->f, bytes, count);
    if (st) t->failure = st;
    return st;
}
}  // namespace

// Returns 0 in every case; a time of 0 tells the caller that none was found.
// msfSaveAttachmentByName relies on this and ignores the status.
StatusCode msfGetAttachmentTime(const MsfMessage* m, const uint8_t* name, uint32_t* time) {
    *time = 0;
    MsfAttachRecord r;
    if (msfGetAttachmentRecord(m, name, nullptr, &r) == 0) {
        *time = r.dateTime;
        return 0;
    }
    std::string path;
    if (externalPath(m, name, &path)) return 0;
    TimeValue t = 0;
    if (filGetPathTime(path.c_str(), &t) == 0) *time = t;
    return 0;
}

// For a stored attachment the size comes from the record, without opening the side file, so
// whatever writes the data must keep the record up to date. Only a name without a record is
// measured on disk.
StatusCode msfGetAttachmentSize(const MsfMessage* m, const uint8_t* name, uint32_t* size) {
    *size = 0;
    MsfAttachRecord r;
    if (msfGetAttachmentRecord(m, name, nullptr, &r) == 0) {
        *size = r.size;
        return 0;
    }
    std::string path;
    if (StatusCode st = externalPath(m, name, &path)) return st;
    FileNumber f = 0;
    if (filOpen(path.c_str(), "r", "rw", &f)) return kMsfNoSideFile;
    StatusCode st = filSize(&f, size);
    filClose(&f);
    return st;
}

// Works for attachments with a record only and never falls back to a path. The caller closes the
// stream with msfCloseAttachment.
StatusCode msfOpenAttachment(const MsfMessage* m, const uint8_t* name, StreamHandle* s) {
    uint16_t i = 0;
    if (StatusCode st = msfGetAttachmentRecord(m, name, &i, nullptr)) return st;
    if (fstrOpen(side(m, i).c_str(), "re", "r", s)) return kMsfNoSideFile;
    return 0;
}

StatusCode msfCloseAttachment(StreamHandle* s) { return fstrClose(s); }

StatusCode msfSetAttachmentInfo(MsfMessage* m, const uint8_t* name, uint32_t time) {
    uint16_t i = 0;
    MsfAttachRecord r;
    if (StatusCode st = msfGetAttachmentRecord(m, name, &i, &r)) return st;
    r.dateTime = time;
    uint8_t rb[kMsfAttachRecordSize] = {};
    msfXferAttachRecord(rb, &r, kXferWrite);
    // List elements are replaced as a whole, so the record read above is written back with only
    // its time changed.
    if (StatusCode st = lstReplace(listOf(m, kMsfAttrAttachRecords), i, rb, kMsfAttachRecordSize)) return st;
    m->flags |= kMsfMsgChanged;
    for (auto& a : m->attrs)
        if (a.id == kMsfAttrAttachRecords) a.changed = 1;
    return 0;
}

StatusCode msfSaveAttachmentByName(const MsfMessage* m, const uint8_t* name, const char* target) {
    if (!target || !*target) return kMsfBadArgument;
    // A null name stands for the first record, so one must exist; otherwise msfReadAttachment
    // would go on to treat the name as a path.
    if (!name && msfGetAttachmentRecord(m, nullptr, nullptr, nullptr)) return kStatusNotFound;
    uint32_t time = 0;
    msfGetAttachmentTime(m, name, &time);
    // The temporary file sits in the target's directory so that the last
    // step is a rename on one drive.
    std::string tmp(target);
    size_t cut = tmp.find_last_of("\\/:");
    // "C:\OUT\PLAN.TXT" gives "C:\OUT\~ATTSAVE.$$$", and a target without a directory gives the
    // plain temporary name. An existing target stays untouched until filReplace.
    tmp = (cut == std::string::npos ? std::string() : tmp.substr(0, cut + 1)) + "~ATTSAVE.$$$";
    SaveTarget t;
    StatusCode st = filOpen(tmp.c_str(), "w", "r", &t.f);
    if (st) return st == 92 ? 1275 : st;
    uint32_t size = 0;
    st = msfReadAttachment(m, name, writeChunk, &t, &size);
    if (!st && time >= kTm1980) filSetTime(&t.f, time);  // earlier dates cannot be kept
    if (!st) st = filFlush(&t.f);
    StatusCode c = filClose(&t.f);
    if (!st) st = c;
    if (!st) st = filReplace(tmp.c_str(), target);
    if (st) {
        filDelete(tmp.c_str());
        return st == 92 ? 1275 : st;
    }
    return 0;
}

// The index counts names in attribute 9, not records in attribute 26. The name found there is then
// looked up like any other.
StatusCode msfSaveAttachment(const MsfMessage* m, uint16_t index, const char* target) {
    ListHandle l9 = listOf(m, kMsfAttrAttachNames);
    if (!l9 || index >= countOf(l9)) return logErrorAt(kSrc, __LINE__)(kStatusNotFound, nullptr);
    uint8_t n[256] = {};
    if (StatusCode st = nameAt(l9, index, n)) return st;
    return msfSaveAttachmentByName(m, n, target);
}

// Stores data drawn from `producer` under a name, replacing a record of the same full name or
// appending one. Only attribute 26 is updated, not the names list. Data, record copy, file
// replacement and message update follow in that order, so a failure leaves the old data and record
// in place.
StatusCode msfWriteAttachment(MsfMessage* m, const uint8_t* name, MsfProducer producer, void* state,
                              uint32_t time, uint32_t* size) {
    if (!name || !name[0] || !producer) return kMsfBadArgument;
    std::vector<MsfAttachRecord> rs;
    if (StatusCode st = msfListAttachments(m, &rs)) return st;
    // Without a match this is the count, the index at which msfSetAttachmentRecord will append.
    // With 2 records the new data goes to side file 2.
    size_t at = rs.size();
    for (size_t i = 0; i < rs.size(); ++i)
        if (intlCompareP(rs[i].name, name) == 0) {
            at = i;
            break;
        }
    std::string target;
    if (StatusCode st = msfSideFilePath(m->folder, m->uid, uint16_t(at), &target)) return st;
    // The data first, into a file beside the message.
    std::string tmp = msfMessagePath(m->folder, m->uid) + ".new";
    StreamHandle t = 0;
    StatusCode st = fstrOpen(tmp.c_str(), "we", "r", &t);
    if (st) return st;
    uint8_t buf[1024];
    for (;;) {
        uint16_t n = 0, put = 0;
        // A failing producer is a failure: no partial data is recorded.
        if ((st = producer(buf, sizeof buf, &n, state)) || n == 0) break;
        // The producer's count is held to the buffer size, so a count that is too large cannot
        // cause a read past buf.
        st = fstrWrite(&t, buf, std::min<uint16_t>(n, sizeof buf), &put);
        if (!st && put != std::min<uint16_t>(n, sizeof buf)) st = kMsfShortWrite;
        if (st) break;
    }
    uint32_t total = 0;
    if (!st) st = fstrFlush(&t, 1);
    if (!st) st = fstrSize(&t, &total);
    StatusCode c = fstrClose(&t);
    if (!st) st = c;
    // Then the record, in a copy of the list, and the file moved in.
    MsfAttachRecord r;
    r.size = total;
    r.dateTime = time;
    std::memcpy(r.name, name, size_t(name[0]) + 1);
    std::memcpy(r.origin, name, size_t(name[0]) + 1);
    ListHandle old26 = listOf(m, kMsfAttrAttachRecords), n26 = nullptr;
    if (!st) st = old26 ? lstDuplicate(&n26, old26) : lstCreate(kLstRawType, kMsfAttachRecordSize, 0, &n26);
    if (!st) st = msfSetAttachmentRecord(n26, name, &r);
    // msfSetAttachmentRecord already maps this code; the line covers the duplicate and create
    // calls above.
    if (st == 101) st = 1150;
    if (!st) st = filReplace(tmp.c_str(), target.c_str());
    if (st) {
        filDelete(tmp.c_str());
        if (n26) {
            AttrValue v;
            valSetList(&v, n26);
            valFree(&v);
        }
        return st;
    }
    AttrValue v;
    valSetList(&v, n26);
    msfMsgSet(m, kMsfAttrAttachRecords, v);
    if (size) *size = total;
    return 0;
}

// ---- object files between messages -------------------------------------------------------
namespace {
// Without the attribute the result is 199, so a loop from 200 up to it does not run. The cap at
// 299 keeps a larger stored value from reaching numbers outside the object range.
int32_t objectTop(const MsfMessage* m) {
    const MsfAttrEntry* a = msfMsgFind(*m, kMsfAttrObjectTop);
    return a ? std::min<int32_t>(valLongOf(a->value), kMsfLastObject) : kMsfFirstObject - 1;
}

// Copies (or renames) each existing file of `pairs` (from, to) to its
// target, never over an existing file; a failure undoes the files done.
StatusCode transferSideFiles(const std::vector<std::pair<std::string, std::string>>& pairs, bool move) {
    // Holds pointers into `pairs`, which must not change while this runs.
    std::vector<const std::pair<std::string, std::string>*> done;
    StatusCode st = 0;
    for (const auto& p : pairs) {
        if (!filExists(p.first.c_str())) continue;
        if (filExists(p.second.c_str())) {
            st = logErrorAt(kSrc, __LINE__)(kMsfRefused, nullptr);  // never overwrite another message's file
            break;
        }
        st = move ? filRename(p.first.c_str(), p.second.c_str()) : filCopy(p.first.c_str(), p.second.c_str());
        if (st) {
            // A failed copy may leave part of a file behind. The target did not exist a moment
            // ago, so what is deleted here came from this copy. A failed rename needs no such
            // step.
            if (!move) filDelete(p.second.c_str());
            break;
        }
        done.push_back(&p);
    }
    if (st) {
        for (auto it = done.rbegin(); it != done.rend(); ++it) {
            if (move)
                filRename((*it)->second.c_str(), (*it)->first.c_str());
            else
                filDelete((*it)->second.c_str());
        }
    }
    return st;
}

// Keeps the object numbers: object 201 of m becomes object 201 of the other message. Numbers
// without a file are skipped by transferSideFiles.
StatusCode objectFiles(const MsfMessage* m, FolderId folder, uint32_t uid, bool move) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int32_t n = kMsfFirstObject; n <= objectTop(m); ++n) {
        std::string to;
        if (StatusCode st = msfSideFilePath(folder, uid, uint16_t(n), &to)) return st;
        pairs.emplace_back(side(m, uint16_t(n)), to);
    }
    return transferSideFiles(pairs, move);
}
}  // namespace

StatusCode msfCopyObjectFiles(const MsfMessage* m, FolderId folder, uint32_t uid) {
    return objectFiles(m, folder, uid, false);
}

StatusCode msfMoveObjectFiles(const MsfMessage* m, FolderId folder, uint32_t uid) {
    return objectFiles(m, folder, uid, true);
}

// Copies one object of the message given by folder and uid into m under a fresh number, so it
// cannot collide with the objects m has. newNumber may be null.
StatusCode msfCopyObject(MsfMessage* m, FolderId folder, uint32_t uid, uint16_t number, uint16_t* newNumber) {
    if (!isObjectNumber(number)) return kMsfBadArgument;
    std::string from;
    if (StatusCode st = msfSideFilePath(folder, uid, number, &from)) return st;
    if (!filExists(from.c_str())) return kStatusNotFound;
    // Attribute 43 as it was, to put back when the copy fails.
    const MsfAttrEntry* a = msfMsgFind(*m, kMsfAttrObjectTop);
    bool had = a != nullptr;
    // The value is read out now because msfNewObjectNumber may set the attribute, after which `a`
    // should not be relied on.
    int32_t top = had ? valLongOf(a->value) : 0;
    uint16_t n = 0;
    StatusCode st = msfNewObjectNumber(m, &n);
    if (!st) {
        st = filCopy(from.c_str(), side(m, n).c_str());
        if (st) filDelete(side(m, n).c_str());
    }
    if (st) {
        if (had) {
            AttrValue v;
            valSetLong(&v, top);
            msfMsgSet(m, kMsfAttrObjectTop, v);
        } else {
            // The attribute was not there before, so it is taken out again, its value freed first.
            // The loop must end after the erase, since the positions behind it have shifted.
            for (size_t i = 0; i < m->attrs.size(); ++i)
                if (m->attrs[i].id == kMsfAttrObjectTop) {
                    valFree(&m->attrs[i].value);
                    m->attrs.erase(m->attrs.begin() + long(i));
                    break;
                }
        }
        return st;
    }
    if (newNumber) *newNumber = n;
    return 0;
}

// ---- attachments between messages --------------------------------------------------------
namespace {
// Copies (or renames) side files 0 .. count-1 of m to t; undone on failure.
StatusCode attachmentFiles(const MsfMessage* m, const MsfMessage* t, uint16_t count, bool move) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (uint16_t i = 0; i < count; ++i) pairs.emplace_back(side(m, i), side(t, i));
    return transferSideFiles(pairs, move);
}

// An attribute missing from m counts as success and leaves t's own value alone.
StatusCode copyAttr(MsfMessage* t, const MsfMessage* m, uint16_t id) {
    const MsfAttrEntry* a = msfMsgFind(*m, id);
    if (!a) return 0;
    AttrValue v;
    if (StatusCode st = valCopy(&a->value, &v)) return st;
    msfMsgSet(t, id, v);
    return 0;
}
}  // namespace

StatusCode msfCopyAttachmentFiles(MsfMessage* t, const MsfMessage* m) { return msfCopyAttachments(true, t, m); }

// Copies attachment records and side files from m to t and, if `objects` is set, the object top
// and object files as well. The names list is not copied. With nothing to copy, t stays as it is
// and the result is 0.
StatusCode msfCopyAttachments(bool objects, MsfMessage* t, const MsfMessage* m) {
    uint16_t count = countOf(listOf(m, kMsfAttrAttachRecords));
    bool withObjects = objects && msfMsgFind(*m, kMsfAttrObjectTop) != nullptr;
    if (count == 0 && !withObjects) return 0;
    // Values first (copies only), then the files; t changes only at the end.
    AttrValue v26, v43;
    StatusCode st = 0;
    const MsfAttrEntry* a26 = msfMsgFind(*m, kMsfAttrAttachRecords);
    const MsfAttrEntry* a43 = withObjects ? msfMsgFind(*m, kMsfAttrObjectTop) : nullptr;
    bool have26 = false, have43 = false;
    if (a26 && !(st = valCopy(&a26->value, &v26))) have26 = true;
    if (!st && a43 && !(st = valCopy(&a43->value, &v43))) have43 = true;
    if (!st) st = attachmentFiles(m, t, count, false);
    if (!st && withObjects) {
        // The object copy undoes its own files on failure, so only the attachment files are left
        // to remove below.
        st = msfCopyObjectFiles(m, t->folder, t->uid);
        if (st) {
            // Only the copies made above: their sources exist.
            for (uint16_t i = 0; i < count; ++i)
                if (filExists(side(m, i).c_str())) filDelete(side(t, i).c_str());
        }
    }
    if (st) {
        if (have26) valFree(&v26);
        if (have43) valFree(&v43);
        return st;
    }
    if (have26) msfMsgSet(t, kMsfAttrAttachRecords, v26);
    if (have43) msfMsgSet(t, kMsfAttrObjectTop, v43);
    return 0;
}

// Renames the side files and then copies names and records to t. The attributes of m are not
// removed here, and object files stay behind; msfMoveObjectFiles handles those.
StatusCode msfMoveAttachments(const MsfMessage* m, MsfMessage* t) {
    uint16_t count = countOf(listOf(m, kMsfAttrAttachRecords));
    if (StatusCode st = attachmentFiles(m, t, count, true)) return st;
    StatusCode st = copyAttr(t, m, kMsfAttrAttachNames);
    if (!st) st = copyAttr(t, m, kMsfAttrAttachRecords);
    if (st) attachmentFiles(t, m, count, true);  // the files go back
    return st;
}

// Turns names in attribute 9 that have no record into stored attachments: the file is copied in, a
// record appended and the name cut to its file part. With 2 records and a new name
// "C:\DOCS\PLAN.TXT", the data goes to side file 2 and record 2 is PLAN.TXT with the full path as
// origin. All changes are made in duplicates, so m changes only if everything succeeds.
StatusCode msfStoreNewAttachments(MsfMessage* m) {
    ListHandle old9 = listOf(m, kMsfAttrAttachNames);
    if (!old9) return 0;
    ListHandle old26 = listOf(m, kMsfAttrAttachRecords);
    uint16_t first = countOf(old26), next = first;
    ListHandle n9 = nullptr, n26 = nullptr;
    StatusCode st = lstDuplicate(&n9, old9);
    if (!st) st = old26 ? lstDuplicate(&n26, old26) : lstCreate(kLstRawType, kMsfAttachRecordSize, 0, &n26);
    for (uint16_t i = 0; !st && i < countOf(n9); ++i) {
        uint8_t n[256] = {};
        if ((st = nameAt(n9, i, n))) break;
        // Looks at the message's own records, not at n26, so only names stored before this call
        // are skipped.
        if (msfAttachmentExists(m, n)) continue;
        std::string path;
        if ((st = externalPath(m, n, &path))) {
            // Here a name without a record has to be read from disk. For a message that is not
            // local this is not allowed, so even a bare name ends in a refusal.
            if (st == kMsfNoSideFile) st = logErrorAt(kSrc, __LINE__)(kMsfRefused, nullptr);
            break;
        }
        std::string bare = fileNamePart(n);
        if (bare.empty()) {
            st = logInternalErrorAt(kSrc, __LINE__)(kMsfBadArgument, "Splitting: '%s'", path.c_str());
            break;
        }
        MsfAttachRecord r;
        FileNumber f = 0;
        if (filOpen(path.c_str(), "r", "r", &f)) {
            st = kMsfNoSideFile;
            break;
        }
        TimeValue t = 0;
        st = filSize(&f, &r.size);
        if (!st) st = filGetTime(&f, &t);
        filClose(&f);
        if (st) break;
        r.dateTime = t;
        std::memcpy(r.origin, n, size_t(n[0]) + 1);
        // Fits the length byte because bare is part of the PStr n, which holds at most 255
        // characters.
        r.name[0] = static_cast<uint8_t>(bare.size());
        std::memcpy(r.name + 1, bare.data(), bare.size());
        uint8_t rb[kMsfAttachRecordSize] = {};
        msfXferAttachRecord(rb, &r, kXferWrite);
        std::string to = side(m, next);
        if (to.empty() || filExists(to.c_str())) {
            st = to.empty() ? kMsfBadArgument : logErrorAt(kSrc, __LINE__)(kMsfRefused, nullptr);
            break;
        }
        st = filCopy(path.c_str(), to.c_str());
        if (!st) filSetAttr(to.c_str(), 0);  // no read-only or hidden side files
        if (!st) st = lstInsert(n26, next, rb, kMsfAttachRecordSize);
        // `next` advances only when both file and record are in place, so the cleanup below covers
        // exactly the files first to next - 1. A file whose record failed is deleted here instead.
        if (!st) ++next;
        else filDelete(to.c_str());
        if (!st) st = lstReplacePStr(n9, i, r.name);
        if (st == 101) st = 1150;
    }
    // When no name was new, the duplicates are dropped too and st is 0, so the message is not
    // marked or altered without need.
    if (st || next == first) {
        for (uint16_t k = first; k < next; ++k) filDelete(side(m, k).c_str());
        for (ListHandle l : {n9, n26})
            if (l) {
                AttrValue v;
                valSetList(&v, l);
                valFree(&v);
            }
        return st;
    }
    AttrValue v;
    valSetList(&v, n26);
    msfMsgSet(m, kMsfAttrAttachRecords, v);
    valSetList(&v, n9);
    msfMsgSet(m, kMsfAttrAttachNames, v);
    return 0;
}

// ---- the store table's entries ------------------------------------------------------------
namespace {
StatusCode opAttachmentExists(MsgHandle msg, const uint8_t* name, bool* out) {
    MsfLent l(msg);
    *out = msfAttachmentExists(&l.m, name);
    return 0;
}
StatusCode opHasAttachments(MsgHandle msg, bool* out) {
    MsfLent l(msg);
    *out = msfHasAttachments(&l.m);
    return 0;
}
struct Consuming {
    AttachConsumerFn fn;
    uintptr_t context;
};
// Adapts the table's callback to the MsfConsumer form. Only the returned status decides whether
// reading goes on; the `taken` count is not used.
StatusCode consume(const uint8_t* bytes, uint16_t count, void* state) {
    auto* c = static_cast<Consuming*>(state);
    uint16_t taken = 0;
    return c->fn(c->context, bytes, count, &taken);
}
StatusCode opReadAttachment(MsgHandle msg, const uint8_t* name, AttachConsumerFn consumer, uintptr_t context,
                            AttachmentInfo* record) {
    if (!consumer) return kMsfBadArgument;
    MsfLent l(msg);
    Consuming c{consumer, context};
    uint32_t size = 0, time = 0;
    StatusCode st = msfReadAttachment(&l.m, name, consume, &c, &size);
    if (!st) msfGetAttachmentTime(&l.m, name, &time);
    // The record is filled after a failure as well: the time is then 0, and the size is 0 unless
    // the attachment could be opened.
    if (record) {
        record->size = size;
        record->dateTime = time;
    }
    return st;
}
// A new list of texts: the attachment names in record order.
StatusCode opListAttachments(MsgHandle msg, ListHandle* out) {
    MsfLent l(msg);
    std::vector<MsfAttachRecord> rs;
    if (StatusCode st = msfListAttachments(&l.m, &rs)) return st;
    ListHandle list = nullptr;
    StatusCode st = lstCreate(kValText, kLstVariable, 0, &list);
    for (size_t i = 0; !st && i < rs.size(); ++i) st = lstInsertPStr(list, int32_t(i), rs[i].name);
    if (st) {
        if (list) {
            AttrValue v;
            valSetList(&v, list);
            valFree(&v);
        }
        return st;
    }
    *out = list;
    return 0;
}
StatusCode opRemoveAttachment(MsgHandle msg, const uint8_t* name) {
    MsfLent l(msg);
    return msfRemoveAttachment(&l.m, name);
}
// Kinds 2 and 3 take the data from the file at `path`.
StatusCode opAddAttachment(MsgHandle msg, const char* path, uint16_t kind, const uint8_t* name) {
    if (!name || !name[0] || kind < 1 || kind > 3) return kMsfBadArgument;
    StreamHandle s = 0;
    // The source is opened before the message is taken, so a bad path fails without touching the
    // message. The inner block below ends the use of the message before the stream is closed,
    // which happens whatever the status.
    if (kind & 2) {
        if (!path || !*path) return kMsfBadArgument;
        if (StatusCode st = fstrOpen(path, "r", "r", &s)) return st;
    }
    StatusCode st;
    {
        MsfLent l(msg);
        st = msfAddAttachment(&l.m, name, kind, (kind & 2) ? &s : nullptr);
    }
    if (kind & 2) fstrClose(&s);
    return st;
}
StatusCode opCreateObject(MsgHandle msg, StreamHandle* stream, uint16_t* number) {
    MsfLent l(msg);
    return msfCreateObject(&l.m, number, stream);
}
// An object reference carries the attribute in its high word and the
// object number in its low word; the file store keys objects by number.
StatusCode opOpenObject(MsgHandle msg, uint32_t objectRef, uint16_t mode, StreamHandle* stream) {
    MsfLent l(msg);
    // 0x002B00C9 splits into attribute 43 and object 201. Any nonzero mode empties the object on
    // opening.
    return msfOpenObject(&l.m, uint16_t(objectRef & 0xFFFF), mode != 0, stream);
}
}  // namespace
StatusCode msfGetObjectSize(MsgHandle, StreamHandle stream, uint32_t* out) { return fstrSize(&stream, out); }
namespace {
StatusCode opReadObject(MsgHandle, StreamHandle stream, uint32_t position, uint32_t count, uint8_t* buffer,
                        uint32_t* done) {
    *done = 0;
    // fstrSeek takes a signed 32-bit offset, so a larger position would turn negative in the cast.
    // The same limit applies in opWriteObject.
    if (position > 0x7FFFFFFFu) return kMsfBadArgument;
    if (StatusCode st = fstrSeek(&stream, int32_t(position), 0)) return st;
    return msfReadObject(&stream, buffer, count, done);
}
StatusCode opWriteObject(MsgHandle, StreamHandle stream, uint32_t position, uint32_t count, const uint8_t* buffer,
                         uint32_t* done) {
    *done = 0;
    if (position > 0x7FFFFFFFu) return kMsfBadArgument;
    if (StatusCode st = fstrSeek(&stream, int32_t(position), 0)) return st;
    return msfWriteObject(&stream, buffer, count, done);
}
}  // namespace
StatusCode msfCloseObject(MsgHandle, StreamHandle stream) { return fstrClose(&stream); }
namespace {
StatusCode opDeleteObject(MsgHandle msg, uint16_t, uint16_t number) {
    MsfLent l(msg);
    return msfDeleteObject(&l.m, number);
}
// For a number outside the object range *out is 0 and the status is kMsfBadArgument, so the two
// cases can be told apart.
StatusCode opObjectExists(MsgHandle msg, uint16_t, uint16_t number, uint8_t* out) {
    MsfLent l(msg);
    bool exists = false;
    StatusCode st = msfObjectExists(&l.m, number, &exists);
    *out = exists ? 1 : 0;
    return st;
}
}  // namespace

// Sets only the attachment and object entries; the rest of the table is left as the caller has it.
void msfFillAttachmentOps(StoreOps* o) {
    o->AttachmentExists = opAttachmentExists;
    o->HasAttachments = opHasAttachments;
    o->ReadAttachment = opReadAttachment;
    o->ListAttachments = opListAttachments;
    o->RemoveAttachment = opRemoveAttachment;
    o->AddAttachment = opAddAttachment;
    o->CreateObject = opCreateObject;
    o->OpenObject = opOpenObject;
    o->GetObjectSize = msfGetObjectSize;
    o->ReadObject = opReadObject;
    o->WriteObject = opWriteObject;
    o->CloseObject = msfCloseObject;
    o->DeleteObject = opDeleteObject;
    o->ObjectExists = opObjectExists;
}
