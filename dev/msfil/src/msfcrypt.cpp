// Message encryption in the file store: the sensitive attributes travel in
// the attachment "ENCRYPT.OVN" and every side file is enciphered in place.
//
// Both directions are all or nothing: the message's attribute list is kept
// as a copy until the end, side files already enciphered (or deciphered)
// are turned back, and attachments made on the way are taken out again, so
// a failure leaves the message as it was in memory and on disk.
#include <algorithm>
#include <cstring>

#include "attr.h"
#include "cip.h"
#include "fil.h"
#include "intl.h"
#include "log.h"
#include "lst.h"
#include "msfint.h"
#include "nmt.h"
#include "tm.h"

namespace {
const char kSrc[] = "\\dev\\msfil\\src\\msfcrypt.cpp";

bool definedSensitive(uint16_t attr) {
    uint8_t flag = 0;
    return attrGetProperty(attr, kAttrPropSensitive, &flag) == 0 && flag != 0;
}
StatusCode nothing(MsgBlock*) { return 0; }
StatusCode nothingToUnpack(MsgBlock*) { return 1279; }

const MsfCryptHooks kDefaults = {definedSensitive, nothing, nothing, nothingToUnpack,
                                 nullptr,          nullptr, nullptr, nothing};
MsfCryptHooks gHooks = kDefaults;

template <typename F>
void fill(F& slot, F fallback) {
    if (!slot) slot = fallback;
}

// ---- the message block ---------------------------------------------------------------
MsgAttrEntry* entryOf(MsgBlock* b, uint16_t id) {
    for (auto& a : b->attrs)
        if (a.attr == id) return &a;
    return nullptr;
}
bool present(const MsgAttrEntry* e) { return e && (e->value.type & kValTypeBits) != kValEmpty; }
bool isTrue(MsgBlock* b, uint16_t id) {
    const MsgAttrEntry* e = entryOf(b, id);
    return present(e) && msfIsTrue(&e->value);
}

// Frees a value and clears its payload bytes, which may have held a secret.
void dropValue(AttrValue* v) {
    valFree(v);
    cipWipe(v->payload.data(), v->payload.size());
}

// Sets an attribute of the block; the block takes over the value's blocks.
void setAttr(MsgBlock* b, uint16_t id, const AttrValue& v) {
    b->flags |= kMsgChanged;
    if (MsgAttrEntry* e = entryOf(b, id)) {
        dropValue(&e->value);
        e->value = v;
        e->changed = 1;
        return;
    }
    b->attrs.push_back(MsgAttrEntry{id, 1, v});
}
// Removed attributes stay in the list as empty entries until the message is written.
void removeAttr(MsgBlock* b, uint16_t id) {
    MsgAttrEntry* e = entryOf(b, id);
    if (!present(e)) return;
    dropValue(&e->value);
    valSetEmpty(&e->value);
    e->changed = 1;
    b->flags |= kMsgChanged;
}

// Every attribute is needed in memory before anything moves.
StatusCode loadAll(MsgBlock* b) {
    if (b->flags & (kMsgAllLoaded | kMsgNew)) return 0;
    MsfLent l(b);
    return msfReadMessage(&l.m);
}

// A copy of the attribute list and flags, put back when the operation fails.
struct Saved {
    MsgBlock* b = nullptr;
    uint8_t flags = 0;
    std::vector<MsgAttrEntry> attrs;
    ~Saved() {
        for (auto& a : attrs) dropValue(&a.value);
    }
    StatusCode take(MsgBlock* block) {
        b = block;
        flags = b->flags;
        for (const auto& a : b->attrs) {
            MsgAttrEntry c{a.attr, a.changed, AttrValue{}};
            if (StatusCode st = valCopy(&a.value, &c.value)) return st;
            attrs.push_back(c);
        }
        return 0;
    }
    void restore() {
        for (auto& a : b->attrs) dropValue(&a.value);
        b->attrs = std::move(attrs);
        attrs.clear();
        b->flags = flags;
    }
};

std::string sidePath(FolderId folder, uint32_t uid, uint16_t n) {
    std::string p;
    msfSideFilePath(folder, uid, n, &p);
    return p;
}

StatusCode fileSize(const std::string& path, uint32_t* size) {
    FileNumber f = 0;
    StatusCode st = filOpen(path.c_str(), "re", "r", &f);
    if (st) return st;
    st = filSize(&f, size);
    StatusCode c = filClose(&f);
    return st ? st : c;
}

std::string nameText(const uint8_t* p) { return std::string(reinterpret_cast<const char*>(p + 1), p[0]); }

struct Name {
    uint8_t b[256] = {};
    explicit Name(const char* text) {
        size_t n = std::min<size_t>(std::strlen(text), 255);
        b[0] = static_cast<uint8_t>(n);
        std::memcpy(b + 1, text, n);
    }
};

bool isBundleName(const uint8_t* name) {
    return intlCompareP(name, Name(kMsfBundleName).b) == 0 || intlCompareP(name, Name(kMsfBundleAltName).b) == 0;
}

uint16_t countOf(const MsfAttrEntry* e) {
    uint16_t n = 0;
    lstCount(valGetHandle(e->value.payload.data()), &n);
    return n;
}

// ---- undoing the side files -----------------------------------------------------------
// A record stands for the same attachment when name, origin and date-time
// agree (the size changes with the ciphering).
bool sameAttachment(const MsfAttachRecord& a, const MsfAttachRecord& b) {
    return a.dateTime == b.dateTime && std::memcmp(a.name, b.name, size_t(a.name[0]) + 1) == 0 &&
           std::memcmp(a.origin, b.origin, size_t(a.origin[0]) + 1) == 0;
}

// Puts the side files back under the numbers of the records `before`:
// attachments added since are wiped, the others move down to their old
// numbers.  Records are only ever inserted, so the old ones keep their
// order and each moves to a number at or below its present one.
void restoreSideFiles(MsgBlock* b, const std::vector<MsfAttachRecord>& before) {
    std::vector<MsfAttachRecord> now;
    {
        MsfLent l(b);
        if (msfListAttachments(&l.m, &now)) return;
    }
    FolderId folder = b->folder.id;
    uint32_t uid = msfUidOf(b->id);
    size_t next = 0;
    for (size_t k = 0; k < now.size(); ++k) {
        std::string here = sidePath(folder, uid, uint16_t(k));
        bool exists = !here.empty() && filExists(here.c_str());
        if (next < before.size() && sameAttachment(now[k], before[next])) {
            if (exists && next != k) {
                StatusCode st = filRename(here.c_str(), sidePath(folder, uid, uint16_t(next)).c_str());
                if (st) logInternalErrorAt(kSrc, __LINE__)(st, "Attachment #%u", unsigned(next));
            }
            ++next;
        } else if (exists) {
            // Made by this run; removed even when it cannot be overwritten.
            StatusCode st = filWipe(here.c_str());
            if (st && filExists(here.c_str())) st = filDelete(here.c_str());
            if (st) logInternalErrorAt(kSrc, __LINE__)(st, "Attachment #%u", unsigned(k));
        }
    }
}

struct Ciphered {
    std::string path;
    uint16_t type = 0;
};

// Turns back the side files an interrupted run has already changed.
void reverseCiphering(const std::vector<Ciphered>& done, const uint8_t* key, bool wereEnciphered) {
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
        uint16_t type = 0;
        StatusCode st = wereEnciphered ? cipDecryptFile(key, it->path.c_str(), &type, true)
                                       : cipEncryptFile(it->type, key, it->path.c_str(), true);
        if (st) logInternalErrorAt(kSrc, __LINE__)(st, "Attachment: '%s'", it->path.c_str());
    }
}

// Sets record j's size to that of its side file.
StatusCode updateSize(MsfMessage* m, uint16_t j, const std::string& path) {
    std::vector<MsfAttachRecord> rs;
    StatusCode st = msfListAttachments(m, &rs);
    if (st || j >= rs.size()) return st ? st : kStatusNotFound;
    MsfAttachRecord r = rs[j];
    if ((st = fileSize(path, &r.size))) return st;
    uint8_t rb[kMsfAttachRecordSize] = {};
    msfXferAttachRecord(rb, &r, kXferWrite);
    for (auto& a : m->attrs)
        if (a.id == kMsfAttrAttachRecords) {
            a.changed = 1;
            m->flags |= kMsfMsgChanged;
            return lstReplace(valGetHandle(a.value.payload.data()), j, rb, kMsfAttachRecordSize);
        }
    return kStatusNotFound;
}

// ---- encrypting -------------------------------------------------------------------------
// The bundle's lines are gathered in memory, not in a work file of the
// temporary directory, so the sensitive texts are never left lying there.
struct Bundle {
    std::vector<uint8_t> bytes;
    size_t at = 0;
    Bundle() { bytes.reserve(16384); }  // room up front: fewer stray copies of the text
    ~Bundle() { cipWipe(bytes.data(), bytes.size()); }
};

StatusCode produceBundle(uint8_t* buffer, uint16_t size, uint16_t* count, void* state) {
    auto* bundle = static_cast<Bundle*>(state);
    size_t n = std::min<size_t>(size, bundle->bytes.size() - bundle->at);
    std::memcpy(buffer, bundle->bytes.data() + bundle->at, n);
    bundle->at += n;
    *count = static_cast<uint16_t>(n);
    return 0;
}

// Attribute 19 opens the bundle: the message's infotype, or the standard one.
StatusCode putInfotype(MsgBlock* b, Bundle* bundle) {
    uint8_t name[256] = {};
    if (StatusCode st = nmtGetName(kMsfAttrInfotype, name, nullptr))
        return logInternalErrorAt(kSrc, __LINE__)(st, "Attribute #%u", unsigned(kMsfAttrInfotype));
    const MsgAttrEntry* e = entryOf(b, kMsfAttrInfotype);
    if (present(e)) return gHooks.putLine(name, &e->value, &bundle->bytes);
    uint8_t text[256] = {};
    intlGetStdText(1, text);
    AttrValue v;
    valSetText(&v, text);
    return gHooks.putLine(name, &v, &bundle->bytes);
}

// The sensitive attributes in list order go into the bundle and leave the
// message, and so does the key text of attribute 32.
StatusCode moveSensitive(MsgBlock* b, Bundle* bundle) {
    std::vector<uint16_t> ids, noted;
    for (const auto& a : b->attrs)
        if (present(&a)) ids.push_back(a.attr);
    for (uint16_t id : ids) {
        if (!gHooks.sensitive(id) || !present(entryOf(b, id))) continue;
        if (StatusCode st = gHooks.putAttribute(b, id, &bundle->bytes))
            return logInternalErrorAt(kSrc, __LINE__)(st, "Attribute #%u", unsigned(id));
        noted.push_back(id);
    }
    for (uint16_t id : noted) removeAttr(b, id);
    removeAttr(b, kMsfAttrCryptKey);
    return 0;
}

// The bundle becomes an attachment: record, side file, name and date-time.
StatusCode attachBundle(MsgBlock* b, Bundle* bundle) {
    MsfLent l(b);
    Name name(kMsfBundleName);
    TimeValue now = 0;
    tmNow(&now);
    uint32_t size = 0;
    StatusCode st = msfWriteAttachment(&l.m, name.b, produceBundle, bundle, now, &size);
    if (st) return logInternalErrorAt(kSrc, __LINE__)(st, "Attachment: '%.*s'", int(name.b[0]), name.b + 1);
    // Attribute 9 lists the bundle's name, attribute 15 (when kept) its date-time.
    MsfAttrEntry* names = nullptr;
    MsfAttrEntry* times = nullptr;
    for (auto& a : l.m.attrs) {
        if (a.id == kMsfAttrAttachNames && (a.value.type & kValListBit)) names = &a;
        if (a.id == kMsfAttrAttachTimes && (a.value.type & kValListBit)) times = &a;
    }
    if (names) {
        st = lstInsertPStr(valGetHandle(names->value.payload.data()), countOf(names), name.b);
        names->changed = 1;
    } else {
        ListHandle list = nullptr;
        st = lstCreate(kValText, kLstVariable, 0, &list);
        if (!st) st = lstInsertPStr(list, 0, name.b);
        if (!st) st = msfCoerceToDefinedType(kMsfAttrAttachNames, &list);
        AttrValue v;
        if (list) valSetList(&v, list);
        if (!st) msfMsgSet(&l.m, kMsfAttrAttachNames, v);
        else if (list) valFree(&v);
    }
    if (!st && times) {
        uint8_t t[8] = {};
        lePutU32(t, now);
        st = lstInsert(valGetHandle(times->value.payload.data()), countOf(times), t, sizeof t);
        times->changed = 1;
    }
    l.m.flags |= kMsfMsgChanged;
    if (st) return logInternalErrorAt(kSrc, __LINE__)(st, "Attachment: '%.*s'", int(name.b[0]), name.b + 1);
    return 0;
}

// Enciphers every side file that exists and records its new size.
StatusCode encipherSideFiles(MsgBlock* b, uint16_t type, const uint8_t* key, std::vector<Ciphered>* done) {
    MsfLent l(b);
    std::vector<MsfAttachRecord> rs;
    if (StatusCode st = msfListAttachments(&l.m, &rs)) return st;
    for (size_t j = 0; j < rs.size(); ++j) {
        std::string path = sidePath(l.m.folder, l.m.uid, uint16_t(j));
        if (path.empty() || !filExists(path.c_str())) continue;
        if (StatusCode st = cipEncryptFile(type, key, path.c_str(), true))
            return logInternalErrorAt(kSrc, __LINE__)(st, "Attachment: '%s'", nameText(rs[j].name).c_str());
        done->push_back(Ciphered{path, type});
        if (StatusCode st = updateSize(&l.m, uint16_t(j), path))
            return logInternalErrorAt(kSrc, __LINE__)(st, "Attachment #%u", unsigned(j));
    }
    return 0;
}

StatusCode encryptSteps(MsgBlock* b, uint16_t type, const uint8_t* key, std::vector<Ciphered>* done) {
    if (StatusCode st = gHooks.beforeEncrypt(b)) return st;
    Bundle bundle;
    if (StatusCode st = putInfotype(b, &bundle)) return st;
    if (StatusCode st = gHooks.pack(b)) return st;
    if (StatusCode st = moveSensitive(b, &bundle)) return st;
    const MsgAttrEntry* count = entryOf(b, kMsfAttrAttachCount);
    if (present(count) && valLongOf(count->value) > 0) {
        MsfLent l(b);
        if (StatusCode st = msfStoreNewAttachments(&l.m)) return st;
    }
    if (StatusCode st = attachBundle(b, &bundle)) return st;
    if (StatusCode st = encipherSideFiles(b, type, key, done)) return st;
    if (MsgAttrEntry* e = entryOf(b, kMsfAttrAttachRecords)) e->changed = 1;
    AttrValue v;
    valSetLong(&v, type);
    setAttr(b, kMsfAttrCipherType, v);
    valSetBool(&v, true);
    setAttr(b, kMsfAttrEncrypted, v);
    return 0;
}

// ---- decrypting -------------------------------------------------------------------------
// Deciphers every enciphered side file; plain ones are left as they are.
// The bundle's record number is noted.
StatusCode decipherSideFiles(MsgBlock* b, const uint8_t* key, std::vector<Ciphered>* done, int* bundle,
                             uint8_t* bundleName) {
    MsfLent l(b);
    std::vector<MsfAttachRecord> rs;
    if (StatusCode st = msfListAttachments(&l.m, &rs)) return st;
    for (size_t i = 0; i < rs.size(); ++i) {
        if (*bundle < 0 && isBundleName(rs[i].name)) {
            *bundle = int(i);
            std::memcpy(bundleName, rs[i].name, size_t(rs[i].name[0]) + 1);
        }
        std::string path = sidePath(l.m.folder, l.m.uid, uint16_t(i));
        if (path.empty() || !filExists(path.c_str())) continue;
        uint16_t type = 0;
        StatusCode st = cipDecryptFile(key, path.c_str(), &type, true);
        if (st == kCipBadHeader) continue;  // never enciphered
        if (st) return logInternalErrorAt(kSrc, __LINE__)(st, "Attachment: '%s'", nameText(rs[i].name).c_str());
        done->push_back(Ciphered{path, type});
        if ((st = updateSize(&l.m, uint16_t(i), path)))
            return logInternalErrorAt(kSrc, __LINE__)(st, "Attachment #%u", unsigned(i));
    }
    return 0;
}

// Reads the bundle's lines back into the message.
StatusCode readBundle(MsgBlock* b, int index) {
    std::string path = sidePath(b->folder.id, msfUidOf(b->id), uint16_t(index));
    StreamHandle s = 0;
    StatusCode st = fstrOpen(path.c_str(), "re", "r", &s);
    if (st) return logInternalErrorAt(kSrc, __LINE__)(st, "Attachment: '%s'", kMsfBundleName);
    st = gHooks.readTextPart(&s, b);
    StatusCode c = fstrClose(&s);
    if (!st) st = c;
    if (st) return logInternalErrorAt(kSrc, __LINE__)(st, "Attachment: '%s'", kMsfBundleName);
    return 0;
}
}  // namespace

void msfSetCryptHooks(const MsfCryptHooks* hooks) {
    gHooks = hooks ? *hooks : kDefaults;
    fill(gHooks.sensitive, kDefaults.sensitive);
    fill(gHooks.beforeEncrypt, kDefaults.beforeEncrypt);
    fill(gHooks.pack, kDefaults.pack);
    fill(gHooks.unpack, kDefaults.unpack);
    fill(gHooks.tagCharsetIn, kDefaults.tagCharsetIn);
}

StatusCode msfEncryptMessage(MsgBlock* b, uint16_t type, const uint8_t* key, uint32_t reserved1,
                             uint32_t reserved2) {
    if (!b || reserved1 || reserved2) return logErrorAt(kSrc, __LINE__)(kMsfBadArgument, nullptr);
    if (StatusCode st = loadAll(b)) return st;
    if (isTrue(b, kMsfAttrEncrypted)) return logErrorAt(kSrc, __LINE__)(kMsfAlreadyEncrypted, nullptr);
    if (!key || key[0] == 0 || type != kCipType1) return logErrorAt(kSrc, __LINE__)(kMsfBadArgument, nullptr);
    if (!gHooks.putLine || !gHooks.putAttribute) return logErrorAt(kSrc, __LINE__)(kMsfNoCryptSupport, nullptr);
    Saved saved;
    std::vector<MsfAttachRecord> before;
    StatusCode st = saved.take(b);
    if (!st) {
        MsfLent l(b);
        st = msfListAttachments(&l.m, &before);
    }
    if (st) return logInternalErrorAt(kSrc, __LINE__)(st, "Encrypting message %s", msfMsgIdToText(msfUidOf(b->id)).c_str());
    std::vector<Ciphered> done;
    st = encryptSteps(b, type, key, &done);
    if (st) {
        reverseCiphering(done, key, true);
        restoreSideFiles(b, before);
        saved.restore();
    }
    return st;
}

StatusCode msfDecryptMessage(MsgBlock* b, const uint8_t* key, uint32_t reserved1, uint32_t reserved2) {
    if (!b) return logErrorAt(kSrc, __LINE__)(kMsfBadArgument, nullptr);
    if (StatusCode st = loadAll(b)) return st;
    if (!isTrue(b, kMsfAttrEncrypted)) return logErrorAt(kSrc, __LINE__)(kMsfNotEncrypted, nullptr);
    if (reserved1 || reserved2 || !key || key[0] == 0) return logErrorAt(kSrc, __LINE__)(kMsfBadArgument, nullptr);
    if (!gHooks.readTextPart) return logErrorAt(kSrc, __LINE__)(kMsfNoCryptSupport, nullptr);
    Saved saved;
    if (StatusCode st = saved.take(b))
        return logInternalErrorAt(kSrc, __LINE__)(st, "Decrypting message %s", msfMsgIdToText(msfUidOf(b->id)).c_str());
    std::vector<Ciphered> done;
    int bundle = -1;
    uint8_t bundleName[256] = {};
    StatusCode st = decipherSideFiles(b, key, &done, &bundle, bundleName);
    if (!st && bundle >= 0) st = readBundle(b, bundle);
    if (!st && bundle >= 0) {
        MsfLent l(b);
        st = msfRemoveAttachment(&l.m, bundleName);
        if (st) logInternalErrorAt(kSrc, __LINE__)(st, "Attachment: '%s'", kMsfBundleName);
    }
    if (st) {
        reverseCiphering(done, key, false);
        saved.restore();
        return st;
    }
    // The message is decrypted from here on; what follows only tidies it.
    removeAttr(b, kMsfAttrCipherType);
    AttrValue v;
    valSetBool(&v, false);
    setAttr(b, kMsfAttrEncrypted, v);
    st = gHooks.unpack(b);
    if (st == 1279 || st == 1278) st = 0;
    if (!st && !isTrue(b, kMsfAttrRead)) st = gHooks.tagCharsetIn(b);
    return st;
}

namespace {
// The store table passes the key as a char pointer; it is a length-prefixed text.
StatusCode opEncryptMessage(MsgHandle msg, uint16_t type, const char* key, uint32_t reserved1, uint32_t reserved2) {
    return msfEncryptMessage(msg, type, reinterpret_cast<const uint8_t*>(key), reserved1, reserved2);
}
StatusCode opDecryptMessage(MsgHandle msg, const char* key, uint32_t reserved1, uint32_t reserved2) {
    return msfDecryptMessage(msg, reinterpret_cast<const uint8_t*>(key), reserved1, reserved2);
}
}  // namespace

void msfFillCryptOps(StoreOps* o) {
    o->EncryptMessage = opEncryptMessage;
    o->DecryptMessage = opDecryptMessage;
}
