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

bool defaultIsLocal(const MsfMessage*) { return false; }
MsfIsLocalFn gIsLocal = defaultIsLocal;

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

std::string side(const MsfMessage* m, uint16_t n) {
    std::string p;
    msfSideFilePath(m->folder, m->uid, n, &p);
    return p;
}

// The file-name part of a PStr path.
std::string fileNamePart(const uint8_t* p) {
    std::string s(reinterpret_cast<const char*>(p + 1), p[0]);
    size_t cut = s.find_last_of("\\/:");
    return cut == std::string::npos ? s : s.substr(cut + 1);
}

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
        if (!filExists(from.c_str())) continue;
        st = filRename(from.c_str(), side(m, uint16_t(i + delta)).c_str());
        if (!st) done.push_back(i);
    }
    if (st)
        for (auto it = done.rbegin(); it != done.rend(); ++it)
            filRename(side(m, uint16_t(*it + delta)).c_str(), side(m, uint16_t(*it)).c_str());
    return st;
}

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
        if (got < sizeof buf) break;
    }
    if (!st) st = fstrFlush(&t, 1);
    StatusCode c = fstrClose(&t);
    if (!st) st = c;
    if (st) filDelete(to.c_str());
    return st;
}

// A bare file name: no drive, no directory, no "..".
bool isBareName(const std::string& n) {
    return !n.empty() && n.find_first_of("\\/:") == std::string::npos && n != "." && n != "..";
}
}  // namespace

void msfSetIsLocalHook(MsfIsLocalFn fn) { gIsLocal = fn ? fn : defaultIsLocal; }

StatusCode msfXferAttachRecord(uint8_t* bytes, MsfAttachRecord* r, int16_t d) {
    XferCursor c = xferCursor(bytes, kMsfAttachRecordSize);
    StatusCode st;
    if ((st = xferMem16(&c, &r->zero, d)) || (st = xferMem32(&c, &r->size, d)) ||
        (st = xferMem32(&c, &r->dateTime, d)) || (st = xferMemBytes(&c, r->name, 256, d)) ||
        (st = xferMemBytes(&c, r->origin, 256, d)))
        return st;
    return 0;
}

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

bool msfHasAttachments(const MsfMessage* m) { return msfMsgFind(*m, kMsfAttrAttachRecords) != nullptr; }

StatusCode msfGetAttachmentRecord(const MsfMessage* m, const uint8_t* name, uint16_t* index, MsfAttachRecord* out) {
    std::vector<MsfAttachRecord> rs;
    if (StatusCode st = msfListAttachments(m, &rs)) return st;
    for (size_t i = 0; i < rs.size(); ++i) {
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

bool msfAttachmentExists(const MsfMessage* m, const uint8_t* name) {
    return msfGetAttachmentRecord(m, name, nullptr, nullptr) == 0;
}

StatusCode msfAddAttachment(MsfMessage* m, const uint8_t* name, uint16_t kind, StreamHandle* source) {
    if (kind < 1 || kind > 3 || !name) return kMsfBadArgument;
    if (kind == 2) {
        // Data for the record added before: written beside, then moved in.
        std::string tmp = msfMessagePath(m->folder, m->uid) + ".new";
        StatusCode st = copyStream(source, tmp);
        if (!st) st = filReplace(tmp.c_str(), side(m, 0).c_str());
        if (st) {
            filDelete(tmp.c_str());
            return st;
        }
        return 0;
    }
    ListHandle old26 = listOf(m, kMsfAttrAttachRecords), old9 = listOf(m, kMsfAttrAttachNames),
               old15 = listOf(m, kMsfAttrAttachTimes);
    uint16_t count = countOf(old26);
    ListHandle n26 = nullptr, n9 = nullptr, n15 = nullptr;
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
    std::memcpy(r.origin, name, size_t(name[0]) + 1);
    uint8_t rb[kMsfAttachRecordSize] = {};
    msfXferAttachRecord(rb, &r, kXferWrite);
    StatusCode st = old26 ? lstDuplicate(&n26, old26) : lstCreate(kLstRawType, kMsfAttachRecordSize, 0, &n26);
    if (!st) st = lstInsert(n26, 0, rb, kMsfAttachRecordSize);
    if (!st) st = old9 ? lstDuplicate(&n9, old9) : lstCreate(kValText, kLstVariable, 0, &n9);
    if (!st) st = lstInsertPStr(n9, 0, name);
    if (!st && old15) {
        uint8_t t[8] = {};
        lePutU32(t, now);
        st = lstDuplicate(&n15, old15);
        if (!st) st = lstInsert(n15, 0, t, 8);
    }
    if (st) {
        dropNew();
        return st == 12 ? 1254 : st;
    }
    // Then the side files move up; a failure undoes the moves.
    st = shiftSideFiles(m, 0, int(count) - 1, +1);
    if (!st && (kind & 2)) {
        st = copyStream(source, side(m, 0));
        if (st) shiftSideFiles(m, 1, int(count), -1);
    }
    if (st) {
        dropNew();
        return st;
    }
    AttrValue v;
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
        FileNumber f = 0;
        uint32_t size = 0;
        if (filOpen(side(m, 0).c_str(), "r", "rw", &f) == 0) {
            filSize(&f, &size);
            filClose(&f);
        }
        r.size = size;
        msfXferAttachRecord(rb, &r, kXferWrite);
        lstReplace(n26, 0, rb, kMsfAttachRecordSize);
    }
    return 0;
}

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
    if (had && (st = filRename(side(m, j).c_str(), aside.c_str()))) return st;
    st = shiftSideFiles(m, j + 1, int(count) - 1, -1);
    if (st) {
        if (had) filRename(aside.c_str(), side(m, j).c_str());
        return st;
    }
    if (had) filDelete(aside.c_str());
    lstDelete(l26, j);
    ListHandle l9 = listOf(m, kMsfAttrAttachNames);
    for (uint16_t i = 0; i < countOf(l9); ++i) {
        uint8_t n[256] = {};
        uint16_t full = 0;
        if (lstGetEx(l9, i, n + 1, 255, &full)) break;
        n[0] = static_cast<uint8_t>(std::min<uint16_t>(full, 255));
        if (intlCompareP(n, r.name) != 0) continue;
        for (uint16_t attr : {uint16_t(9), uint16_t(15), uint16_t(138), uint16_t(140), uint16_t(156), uint16_t(139),
                              uint16_t(158)}) {
            ListHandle p = listOf(m, attr);
            if (p && i < countOf(p)) lstDelete(p, i);
        }
        break;
    }
    m->flags |= kMsfMsgChanged;
    for (auto& a : m->attrs)
        if (a.id == kMsfAttrAttachRecords || a.id == kMsfAttrAttachNames) a.changed = 1;
    return 0;
}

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
    if (size) *size = total;
    uint8_t buf[1024];
    st = 0;
    for (;;) {
        uint16_t got = 0;
        st = fstrRead(&s, buf, sizeof buf, &got);
        if (st) break;
        st = consumer(buf, got, state);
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

StatusCode msfOpenObject(const MsfMessage* m, uint16_t number, bool empty, StreamHandle* s) {
    StatusCode st = fstrOpen(side(m, number).c_str(), "r+e", "r", s);
    if (!st && empty) {
        st = fstrSeek(s, 0, 0);
        if (!st) st = fstrTruncate(s);
    }
    return st;
}

StatusCode msfDeleteObject(const MsfMessage* m, uint16_t number) { return filDelete(side(m, number).c_str()); }

StatusCode msfObjectExists(const MsfMessage* m, uint16_t number, bool* exists) {
    *exists = filExists(side(m, number).c_str());
    return 0;
}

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
