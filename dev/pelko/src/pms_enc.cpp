// Message encryption in the network store. An enciphered message stays an
// ordinary network message:
//   - its sensitive attributes (definition property 9) leave the envelope
//     and travel as attribute lines, after the line of the message type, in
//     the hidden attachment "ENCRYPT.OVN", enciphered as a whole;
//   - "ATTRIBS.OVN" is written again without them; it and every other
//     attachment are enciphered where they lie;
//   - the text part holds a neutral text; attribute 34 the cipher type, 35
//     true.
// The cipher works on files (cipEncryptFile, cipDecryptFile), so each part
// passes through a unique owner-only file of the temporary directory. Those
// files may hold the clear bytes: they are overwritten and removed on every
// path, and the key is never written anywhere.
//
// Both directions are all or nothing. A failure while enciphering turns
// back the parts already enciphered, takes "ENCRYPT.OVN" out again and puts
// the attribute list back; deciphering first deciphers every part into its
// file, stores them only when all came out, and turns the stored ones back
// when a store fails. A part without the cipher header is taken as plain.
#include <algorithm>
#include <cstring>
#include <set>

#include "attr.h"
#include "cip.h"
#include "deroz.h"
#include "dir.h"
#include "env.h"
#include "fil.h"
#include "fstr.h"
#include "intl.h"
#include "log.h"
#include "lst.h"
#include "mem.h"
#include "ms.h"
#include "mtlpack.h"
#include "nmt.h"
#include "pelkoint.h"
#include "pmsint.h"
#include "tm.h"
#include "val.h"

namespace {

const char kSrc[] = "\\dev\\pelko\\src\\pms_enc.cpp";

StatusCode logCode(StatusCode st, int line) {
  logAt(kSrc, line)(1, nullptr, "Error Code %d", static_cast<int>(st));
  return st;
}
StatusCode internal(StatusCode st, int line) { return logInternalErrorAt(kSrc, line)(st, nullptr); }

constexpr uint16_t kAttrNames = 9, kAttrType = 19, kAttrKey = 32, kAttrCipherType = 34, kAttrEncrypted = 35;
constexpr StatusCode kAlreadyEncrypted = 148, kNotEncrypted = 149, kNothingPacked = 1278, kNothingToUnpack = 1279;
constexpr char kBundleName[] = "ENCRYPT.OVN";
constexpr char kPackName[] = "ATTRIBS.OVN";
constexpr int16_t kDeliveryTexts = 923;
constexpr int kNeutralText = 18;
constexpr size_t kMaxAttachments = 8;
constexpr size_t kChunk = 4096;

// Test seam: the Nth copy to a file / store from a file from now fails.
int gCopyFault = 0, gStoreFault = 0;

bool hit(int& countdown) { return countdown > 0 && --countdown == 0; }

bool samePrimary(const std::string& a, const char* b) {
  PStrByte pa[256], pb[256];
  pelkoint::toPStr(a, pa);
  pelkoint::toPStr(b, pb);
  return intlCompareAbs(pa, pb) == 0;
}
bool isBundle(const std::string& name) { return pelkoint::equalNoCase(name, kBundleName); }

const MsgAttrEntry* entryOf(MsgHandle msg, uint16_t attr) {
  for (const MsgAttrEntry& e : msg->attrs)
    if (e.attr == attr) return (e.value.type & kValTypeBits) == kValEmpty ? nullptr : &e;
  return nullptr;
}
bool isTrue(MsgHandle msg, uint16_t attr) {
  const MsgAttrEntry* e = entryOf(msg, attr);
  return e && (e->value.type & kValTypeBits) == kValBool && pmsBoolOf(e->value);
}
bool sensitive(uint16_t attr) {
  uint8_t flag = 0;
  return attrGetProperty(attr, kAttrPropSensitive, &flag) == 0 && flag != 0;
}

// Frees a value and clears its bytes, which may have held a secret.
void dropValue(AttrValue* v) {
  valFree(v);
  cipWipe(v->payload.data(), v->payload.size());
  valSetEmpty(v);
}
// Removed attributes stay as empty entries marked changed: the commit then
// takes them out of the envelope.
void removeAttr(MsgHandle msg, uint16_t attr) {
  for (MsgAttrEntry& e : msg->attrs)
    if (e.attr == attr && (e.value.type & kValTypeBits) != kValEmpty) {
      dropValue(&e.value);
      e.changed = 1;
      msg->flags |= kMsgChanged;
      return;
    }
}

// The attribute list and flags as they were, put back when the operation fails.
struct Saved {
  MsgHandle msg = nullptr;
  uint8_t flags = 0;
  std::vector<MsgAttrEntry> attrs;
  bool taken = false;
  ~Saved() {
    for (MsgAttrEntry& a : attrs) dropValue(&a.value);
  }
  StatusCode take(MsgHandle m) {
    msg = m;
    flags = m->flags;
    for (const MsgAttrEntry& a : m->attrs) {
      MsgAttrEntry c{a.attr, a.changed, AttrValue{}};
      if (StatusCode st = valCopy(&a.value, &c.value)) return st;
      attrs.push_back(c);
    }
    taken = true;
    return 0;
  }
  void restore() {
    if (!taken) return;
    for (MsgAttrEntry& a : msg->attrs) dropValue(&a.value);
    msg->attrs = std::move(attrs);
    attrs.clear();
    msg->flags = flags;
    taken = false;
  }
};

// A file of the temporary directory, overwritten and removed however we leave.
struct TempFile {
  std::string path;
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile(TempFile&& o) noexcept : path(std::move(o.path)) { o.path.clear(); }
  ~TempFile() { remove(); }
  void remove() {
    if (path.empty()) return;
    if (filWipe(path.c_str()) != 0 && filExists(path.c_str())) filDelete(path.c_str());
    path.clear();
  }
};

StatusCode createTemp(std::string* path, FileNumber* number) {
  const char* dir = envTempDir();
  char made[kFilPathMax] = {};
  if (StatusCode st = filCreateUnique(dir ? dir : "", 0, sizeof made, made, number)) return st;
  *path = made;
  return 0;
}

// Opens a part of the message for writing from its start (part 0 when the
// name is empty); 82 when it is not a body part.
StatusCode openPartForWrite(MsgHandle msg, const std::string& name, StreamHandle* out) {
  PStrByte p[256] = {};
  pelkoint::toPStr(name, p);
  bool stored = false;
  StatusCode st = pmsOpenAttachmentStream(msg, name.empty() ? nullptr : p, &stored, out, 1);
  if (st == kPkoNotFound) return logCode(st, __LINE__);
  if (st) return internal(st, __LINE__);
  if (!stored || *out < kFstrFirstBodyPart) {
    pmsPartClose(out);
    return logCode(kPkoNotFound, __LINE__);
  }
  return 0;
}

std::string shortNameOf(MsgHandle msg) {
  PStrByte s[256] = {};
  if (pmsFolderGetNames(msg->folder, nullptr, s)) return std::string();
  return pelkoint::fromPStr(s);
}

// Body part 0 from the given bytes (the close adds the terminating zero).
StatusCode writeTextPart(MsgHandle msg, const uint8_t* data, uint16_t count) {
  const std::string folder = shortNameOf(msg);
  StreamHandle h = kPmsNoStream;
  StatusCode st = pmsStreamOpen(folder.c_str(), msg->id.bytes.data(), 0, 2, &h);
  if (st) st = internal(st, __LINE__);
  uint16_t written = 0;
  if (st == 0 && count) {
    st = pmsStreamWrite(&h, data, count, &written);
    if (st == 0 && written != count) st = logCode(kPmsShortWrite, __LINE__);
    else if (st) st = internal(st, __LINE__);
  }
  if (h != kPmsNoStream)
    if (StatusCode c = pmsPartClose(&h); st == 0 && c) st = internal(c, __LINE__);
  return st;
}

// ---- one part through a file -----------------------------------------------------------
StatusCode repack(MsgHandle msg);

// Where enciphering stands, for turning it back.
struct EncryptUndo {
  std::vector<std::string> enciphered;  // parts stored enciphered
  bool bundle = false;                  // "ENCRYPT.OVN" may be in the message
  TempFile text;                        // body part 0 as it was
  bool textCopied = false;
  bool textWritten = false;
  bool repacked = false;  // "ATTRIBS.OVN" was written again
};

// Deciphers a part the run enciphered (or one whose store failed halfway)
// and stores it back; plain bytes are stored back as they are.
StatusCode restorePart(MsgHandle msg, const std::string& name, const uint8_t* key) {
  TempFile t;
  if (StatusCode st = pmsAttachToTempFile(msg, name.c_str(), &t.path)) return st;
  uint16_t type = 0;
  StatusCode st = cipDecryptFile(key, t.path.c_str(), &type, false);
  if (st && st != kCipBadHeader) return internal(st, __LINE__);
  return pmsAttachFromFile(msg, name.c_str(), t.path.c_str());
}

// Stores an enciphered file as the part; a failed store puts the plain
// bytes back (the file is deciphered again) so the part never stays half
// written.
StatusCode storeEnciphered(MsgHandle msg, const std::string& name, const std::string& path, const uint8_t* key) {
  StatusCode st = pmsAttachFromFile(msg, name.c_str(), path.c_str());
  if (st == 0) return 0;
  uint16_t type = 0;
  if (StatusCode d = cipDecryptFile(key, path.c_str(), &type, false)) {
    internal(d, __LINE__);
  } else if (StatusCode r = pmsAttachFromFile(msg, name.c_str(), path.c_str())) {
    internal(r, __LINE__);
  }
  return st;
}

StatusCode encipherPart(MsgHandle msg, const std::string& name, uint16_t type, const uint8_t* key,
                        EncryptUndo* undo) {
  TempFile t;
  if (StatusCode st = pmsAttachToTempFile(msg, name.c_str(), &t.path)) return st;
  if (StatusCode st = cipEncryptFile(type, key, t.path.c_str(), false)) return internal(st, __LINE__);
  if (StatusCode st = storeEnciphered(msg, name, t.path, key)) return st;
  undo->enciphered.push_back(name);
  return 0;
}

void undoEncrypt(MsgHandle msg, const uint8_t* key, EncryptUndo* undo, Saved* saved) {
  for (auto it = undo->enciphered.rbegin(); it != undo->enciphered.rend(); ++it)
    if (StatusCode st = restorePart(msg, *it, key)) internal(st, __LINE__);
  if (undo->bundle) {
    PStrByte p[256];
    pelkoint::toPStr(kBundleName, p);
    StatusCode st = pmsAttachRemove(msg, p, true);
    if (st && st != kPkoNotFound) internal(st, __LINE__);
  }
  if (undo->textWritten) {
    StatusCode st = undo->textCopied ? pmsAttachFromFile(msg, "", undo->text.path.c_str())
                                     : writeTextPart(msg, nullptr, 0);
    if (st) internal(st, __LINE__);
  }
  saved->restore();
  if (undo->repacked)
    if (StatusCode st = repack(msg)) internal(st, __LINE__);
}

// Writes "ATTRIBS.OVN" again from the message's attributes that travel in
// it, as a commit packs them; nothing for a stored message without a pack.
StatusCode repack(MsgHandle msg) {
  PStrByte name[256];
  pelkoint::toPStr(kPackName, name);
  StatusCode st = pmsFindAttachment(msg, name, nullptr, nullptr);
  if (st == kPkoNotFound && !(msg->flags & kMsgNew)) return 0;
  if (st && st != kPkoNotFound) return internal(st, __LINE__);
  st = 0;
  for (const MsgAttrEntry& e : msg->attrs) {
    if ((e.value.type & kValTypeBits) == kValEmpty || pmsIsEnvelopeType(e.attr)) continue;
    if (e.attr == kAttrNames || e.attr == 24 || e.attr == 25 || e.attr == 27 || e.attr == 47 || e.attr == 28) continue;
    if ((st = pmsPackAddAttribute(msg, e.attr))) break;
  }
  if (st == 0) st = pmsPackWrite(msg);
  if (PmsMsgData* d = pmsMsgData(msg); d && d->pack) d->pack->packList.clear();
  return st ? internal(st, __LINE__) : 0;
}

// ---- the bundle -----------------------------------------------------------------------------
StatusCode writeBundle(MsgHandle msg, FileNumber* number, std::vector<uint16_t>* noted) {
  StreamHandle h = kPmsNoStream;
  if (StatusCode st = fstrAttach(number, &h)) {
    filClose(number);
    return internal(st, __LINE__);
  }
  MtlStream s = mtlStreamOf(&h);
  StatusCode st = 0;
  PStrByte name[256] = {};
  NameKind kind = 0;
  if ((st = nmtGetName(kAttrType, name, &kind))) st = internal(st, __LINE__);
  if (st == 0) {
    if (const MsgAttrEntry* e = entryOf(msg, kAttrType)) {
      st = mtlPutLine(&s, name, &e->value);
    } else {
      PStrByte standard[256] = {};
      intlGetStdText(1, standard);
      AttrValue v;
      valSetText(&v, standard, kValText);
      st = mtlPutLine(&s, name, &v);
    }
    if (st) st = internal(st, __LINE__);
  }
  std::vector<uint16_t> ids;
  for (const MsgAttrEntry& e : msg->attrs)
    if ((e.value.type & kValTypeBits) != kValEmpty) ids.push_back(e.attr);
  for (size_t i = 0; st == 0 && i < ids.size(); ++i) {
    // The key itself never goes into the bundle.
    if (ids[i] == kAttrKey || ids[i] == kAttrType || !sensitive(ids[i])) continue;
    PStrByte attrName[256] = {};
    if ((st = mtlPutAttribute(msg, &s, ids[i], attrName, false, true, false))) {
      st = internal(st, __LINE__);
      break;
    }
    noted->push_back(ids[i]);
  }
  if (StatusCode c = fstrClose(&h); st == 0 && c) st = internal(c, __LINE__);
  return st;
}

// The bytes of the neutral text part, or of the message's attribute lines
// when the packing setting is on.
StatusCode rewriteTextPart(MsgHandle msg) {
  if (!envPackingSetting()) {
    PStrByte text[256] = {};
    intlGetIndString(text, kDeliveryTexts, kNeutralText);
    return writeTextPart(msg, text + 1, text[0]);
  }
  const std::string folder = shortNameOf(msg);
  StreamHandle h = kPmsNoStream;
  StatusCode st = pmsStreamOpen(folder.c_str(), msg->id.bytes.data(), 0, 2, &h);
  if (st) st = internal(st, __LINE__);
  if (st == 0 && (st = pkoxmitWriteText(msg, nullptr, &h, false, false, true))) st = internal(st, __LINE__);
  if (h != kPmsNoStream)
    if (StatusCode c = pmsPartClose(&h); st == 0 && c) st = internal(c, __LINE__);
  return st;
}

std::vector<std::string> namesOf(ListHandle list) {
  std::vector<std::string> out;
  uint16_t count = 0;
  lstCount(list, &count);
  for (uint16_t i = 0; i < count; ++i) {
    uint8_t name[260] = {};
    uint16_t length = 0;
    if (lstGetEx(list, i, name, sizeof name, &length) == 0) out.push_back(pelkoint::fromPStr(name));
  }
  return out;
}

StatusCode loadAll(MsgHandle msg) {
  if (msg->flags & kMsgNew) return 0;
  FieldListIter it;
  if (StatusCode st = msgOpenFieldList(&it, msg)) return internal(st, __LINE__);
  return 0;
}

// Steps 3 to 12 of enciphering; the caller turns a failure back.
StatusCode encryptSteps(MsgHandle msg, uint16_t type, const uint8_t* key, EncryptUndo* undo) {
  if (StatusCode st = dirInit()) return internal(st, __LINE__);
  if (StatusCode st = pmsTranslateOut(msg)) return internal(st, __LINE__);
  TempFile bundle;
  FileNumber number = 0;
  if (StatusCode st = createTemp(&bundle.path, &number)) return internal(st, __LINE__);
  std::vector<uint16_t> noted;
  if (StatusCode st = writeBundle(msg, &number, &noted)) return st;
  if (StatusCode st = pmsPackPreserveObjects(msg)) return internal(st, __LINE__);
  if (StatusCode st = mtlPack(msg, 1, 1)) return internal(st, __LINE__);
  if (StatusCode st = pmsStoreNewAttachments(msg)) return internal(st, __LINE__);
  for (uint16_t attr : noted) removeAttr(msg, attr);
  removeAttr(msg, kAttrKey);
  // "ATTRIBS.OVN" held the sensitive attributes too (records and header
  // block): written again without them, before it is enciphered with the
  // other parts. The commit below packs nothing.
  undo->repacked = true;
  if (StatusCode st = repack(msg)) return st;
  ListHandle list = nullptr;
  if (StatusCode st = pmsListAttachments(msg, &list)) return internal(st, __LINE__);
  const std::vector<std::string> parts = namesOf(list);
  memDisposeHandle(list);
  if (StatusCode st = cipEncryptFile(type, key, bundle.path.c_str(), false)) return internal(st, __LINE__);
  // A failed store of the bundle is not followed by its plain bytes: the
  // part is emptied and dropped by the undo.
  undo->bundle = true;
  if (StatusCode st = pmsAttachFromFile(msg, kBundleName, bundle.path.c_str())) return st;
  bundle.remove();
  PStrByte bundleName[256];
  pelkoint::toPStr(kBundleName, bundleName);
  TimeInterval now = 0;
  tmNowValue(&now);
  if (StatusCode st = pmsAttachNameAdd(msg, bundleName, now)) return internal(st, __LINE__);
  for (const std::string& name : parts) {
    if (isBundle(name)) continue;
    if (StatusCode st = encipherPart(msg, name, type, key, undo)) return st;
  }
  AttrValue v;
  valSetLong(&v, type);
  if (StatusCode st = msgSetReplace(msg, kAttrCipherType, &v)) return internal(st, __LINE__);
  valSetBool(&v, true);
  if (StatusCode st = msgSetReplace(msg, kAttrEncrypted, &v)) return internal(st, __LINE__);
  if (!(msg->flags & kMsgNew)) {
    // The text part as it was, for turning back a failure from here on.
    StatusCode st = pmsAttachToTempFile(msg, "", &undo->text.path);
    if (st == 0) undo->textCopied = true;
    else if (st != kPkoNotFound) return st;
  }
  undo->textWritten = true;
  if (StatusCode st = rewriteTextPart(msg)) return st;
  if (StatusCode st = pmsMsgCommit(msg, kPmsSkipText | kPmsSkipPack)) return internal(st, __LINE__);
  msg->flags &= uint8_t(~(kMsgChanged | kMsgNew));
  return 0;
}

// ---- deciphering ----------------------------------------------------------------------------
struct Deciphered {
  std::string name;
  TempFile file;
  uint16_t type = 0;
  bool plain = false;  // had no cipher header: nothing to store back
};

// Puts the stored parts back as they were (enciphered again with the same
// key and type, which gives the same bytes).
void reencipher(MsgHandle msg, std::vector<Deciphered>& parts, size_t upTo, const uint8_t* key) {
  for (size_t i = 0; i < upTo && i < parts.size(); ++i) {
    Deciphered& d = parts[i];
    if (d.plain || isBundle(d.name)) continue;
    if (StatusCode st = cipEncryptFile(d.type, key, d.file.path.c_str(), false)) {
      internal(st, __LINE__);
      continue;
    }
    if (StatusCode st = pmsAttachFromFile(msg, d.name.c_str(), d.file.path.c_str())) internal(st, __LINE__);
  }
}

// The deciphered "ATTRIBS.OVN" (the network form) into the message; a pack
// that cannot be read is logged and returned, its attributes not taken.
StatusCode unpackFile(MsgHandle msg, const std::string& path) {
  FileNumber f = 0;
  if (StatusCode st = filOpen(path.c_str(), "r", "r", &f)) return internal(st, __LINE__);
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> chunk(kChunk);
  StatusCode st = 0;
  for (;;) {
    uint16_t got = 0;
    if ((st = filRead(&f, chunk.data(), uint16_t(kChunk), &got))) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
    if (got < kChunk) break;
  }
  filClose(&f);
  if (st) return internal(st, __LINE__);
  st = pmsPackUnpackBytes(msg, bytes);
  cipWipe(bytes.data(), bytes.size());
  if (st == kPkoNotFound || st == kNothingPacked || st == kNothingToUnpack) st = 0;
  if (st) return logCode(st, __LINE__);
  PStrByte name[256];
  pelkoint::toPStr(kPackName, name);
  if ((st = pmsAttachNameRemove(msg, name))) return internal(st, __LINE__);
  return 0;
}

bool holdsLongText(MsgHandle msg) {
  for (const MsgAttrEntry& e : msg->attrs) {
    const uint16_t t = e.value.type & kValTypeBits;
    if (t == kValLongText || t == kValMultiText) return true;
  }
  return false;
}


}  // namespace

StatusCode pmsEncReadBundle(MsgHandle msg, const char* path) {
  StreamHandle h = kPmsNoStream;
  if (StatusCode st = fstrOpen(path, "r", "r", &h)) return internal(st, __LINE__);
  // Only the message type and the sensitive attributes are taken: for
  // received mail the bundle holds another user's bytes.
  StatusCode st = mtlReadTextPart(&h, msg, true);
  if (st) st = internal(st, __LINE__);
  if (StatusCode c = fstrClose(&h); st == 0 && c) st = internal(c, __LINE__);
  return st;
}

void pmsEncSetFaultsForTest(int nthCopy, int nthStore) {
  gCopyFault = nthCopy;
  gStoreFault = nthStore;
}

// ---- attachments and files ------------------------------------------------------------------
StatusCode pmsAttachToTempFile(MsgHandle msg, const char* name, std::string* path) {
  path->clear();
  const std::string text = name ? name : "";
  PStrByte p[256] = {};
  pelkoint::toPStr(text, p);
  StreamHandle in = kPmsNoStream;
  bool stored = false;
  StatusCode st = pmsOpenAttachmentStream(msg, text.empty() ? nullptr : p, &stored, &in, 2);
  if (st == kPkoNotFound) return logCode(st, __LINE__);
  if (st) return internal(st, __LINE__);
  if (!stored || in < kFstrFirstBodyPart) {
    pmsPartClose(&in);
    return logCode(kPkoNotFound, __LINE__);
  }
  TempFile t;
  FileNumber f = 0;
  if ((st = createTemp(&t.path, &f))) {
    pmsPartClose(&in);
    return internal(st, __LINE__);
  }
  if (hit(gCopyFault)) st = logCode(kPmsShortWrite, __LINE__);
  if (st == 0) {
    bool shortWrite = false;
    st = pmsCopyStream(
        &in,
        [](void* sink, const uint8_t* data, uint16_t count, uint16_t* put) {
          return filWrite(static_cast<FileNumber*>(sink), data, count, put);
        },
        &f, &shortWrite);
    if (st) st = shortWrite ? logCode(kPmsShortWrite, __LINE__) : internal(st, __LINE__);
  }
  if (StatusCode c = pmsPartClose(&in); st == 0 && c) st = internal(c, __LINE__);
  if (StatusCode c = filClose(&f); st == 0 && c) st = internal(c, __LINE__);
  if (st) return st;
  *path = t.path;
  t.path.clear();
  return 0;
}

StatusCode pmsAttachFromFile(MsgHandle msg, const char* name, const char* path) {
  const std::string text = name ? name : "";
  if (!path) return logCode(kPmsBadArgument, __LINE__);
  PStrByte p[256] = {};
  pelkoint::toPStr(text, p);
  if (!text.empty()) {
    StatusCode st = pmsFindAttachment(msg, p, nullptr, nullptr);
    if (st == kPkoNotFound) {
      PmsPartInfo info;
      info.mark = 1;
      info.partClass = '0';
      info.format = 0;
      info.name = text;
      TimeValue now = 0;
      tmNow(&now);
      pmsAttachSetTime(&now, info);
      st = pmsAttachPutInfo(msg, info, nullptr);
    }
    if (st) return internal(st, __LINE__);
  }
  FileNumber f = 0;
  if (StatusCode st = filOpen(path, "r", "r", &f)) return internal(st, __LINE__);
  StreamHandle out = kPmsNoStream;
  StatusCode st = openPartForWrite(msg, text, &out);
  if (st == 0 && hit(gStoreFault)) st = logCode(kPmsShortWrite, __LINE__);
  std::vector<uint8_t> chunk(kChunk);
  while (st == 0) {
    uint16_t got = 0, put = 0;
    st = filRead(&f, chunk.data(), uint16_t(kChunk), &got);
    if (st) {
      st = internal(st, __LINE__);
      break;
    }
    if (got) {
      st = pmsStreamWrite(&out, chunk.data(), got, &put);
      if (st && st != kFstrShortWrite) {
        st = internal(st, __LINE__);
        break;
      }
      if (put != got) {
        st = logCode(kPmsShortWrite, __LINE__);
        break;
      }
      st = 0;
    }
    if (got < kChunk) break;
  }
  cipWipe(chunk.data(), chunk.size());
  if (out != kPmsNoStream)
    if (StatusCode c = pmsPartClose(&out); st == 0 && c) st = internal(c, __LINE__);
  if (StatusCode c = filClose(&f); st == 0 && c) st = internal(c, __LINE__);
  return st;
}

// ---- the store operations (slots 69 and 70) -----------------------------------------------
StatusCode pmsEncryptMessage(MsgHandle msg, uint16_t type, const char* key, uint32_t reserved1, uint32_t reserved2) {
  if (!msg || reserved1 || reserved2) return logCode(kPmsBadArgument, __LINE__);
  const auto* k = reinterpret_cast<const uint8_t*>(key);
  if (StatusCode st = loadAll(msg)) return st;
  if (isTrue(msg, kAttrEncrypted)) return logCode(kAlreadyEncrypted, __LINE__);
  // A key or type the cipher refuses is refused before anything changes.
  if (!k || k[0] == 0 || type != kCipType1) return logCode(kPmsBadArgument, __LINE__);
  if (const MsgAttrEntry* e = entryOf(msg, kAttrNames); e && (e->value.type & kValListBit)) {
    std::vector<AttrValue> names;
    if (StatusCode st = pmsenv::listElements(e->value, names)) return internal(st, __LINE__);
    size_t count = 0;
    for (const AttrValue& n : names) {
      const std::string t = pmsenv::textOf(n);
      if (!samePrimary(t, kPackName) && !samePrimary(t, kBundleName)) ++count;
    }
    if (count > kMaxAttachments) return logCode(kPmsTooManyParts, __LINE__);
  }
  Saved saved;
  if (StatusCode st = saved.take(msg)) return internal(st, __LINE__);
  EncryptUndo undo;
  const StatusCode st = encryptSteps(msg, type, k, &undo);
  if (st) undoEncrypt(msg, k, &undo, &saved);
  return st;
}

StatusCode pmsDecryptMessage(MsgHandle msg, const char* key, uint32_t reserved1, uint32_t reserved2) {
  if (!msg) return logCode(kPmsBadArgument, __LINE__);
  const auto* k = reinterpret_cast<const uint8_t*>(key);
  if (StatusCode st = loadAll(msg)) return st;
  if (!isTrue(msg, kAttrEncrypted)) return logCode(kNotEncrypted, __LINE__);
  if (reserved1 || reserved2 || !k || k[0] == 0) return logCode(kPmsBadArgument, __LINE__);
  std::set<uint16_t> before;
  for (const MsgAttrEntry& e : msg->attrs)
    if ((e.value.type & kValTypeBits) != kValEmpty) before.insert(e.attr);
  // Every part deciphered into its file first: a wrong key or a damaged
  // part stops here, with nothing changed.
  ListHandle list = nullptr;
  if (StatusCode st = pmsListAttachments(msg, &list)) return internal(st, __LINE__);
  const std::vector<std::string> names = namesOf(list);
  memDisposeHandle(list);
  std::vector<Deciphered> parts;
  parts.reserve(names.size());
  int bundle = -1;
  for (const std::string& name : names) {
    Deciphered d;
    d.name = name;
    if (StatusCode st = pmsAttachToTempFile(msg, name.c_str(), &d.file.path)) return st;
    StatusCode st = cipDecryptFile(k, d.file.path.c_str(), &d.type, false);
    if (st == kCipBadHeader) d.plain = true;
    else if (st) return logCode(st, __LINE__);
    if (bundle < 0 && isBundle(name)) bundle = int(parts.size());
    parts.push_back(std::move(d));
  }
  if (bundle < 0 || parts[size_t(bundle)].plain) return logCode(kPkoNotFound, __LINE__);
  Saved saved;
  if (StatusCode st = saved.take(msg)) return internal(st, __LINE__);
  // The packed attributes first: reading a verified pack clears the kept
  // lines (attribute 8), so the bundle's text must come after it.
  StatusCode unpacked = 0;
  for (const Deciphered& d : parts)
    if (samePrimary(d.name, kPackName)) {
      unpacked = unpackFile(msg, d.file.path);
      break;
    }
  if (StatusCode st = pmsEncReadBundle(msg, parts[size_t(bundle)].file.path.c_str())) {
    saved.restore();
    return st;
  }
  parts[size_t(bundle)].file.remove();
  for (size_t i = 0; i < parts.size(); ++i) {
    Deciphered& d = parts[i];
    if (d.plain || int(i) == bundle) continue;
    if (StatusCode st = pmsAttachFromFile(msg, d.name.c_str(), d.file.path.c_str())) {
      reencipher(msg, parts, i + 1, k);
      saved.restore();
      return st;
    }
  }
  if (!holdsLongText(msg)) {
    TempFile text;
    StatusCode st = pmsAttachToTempFile(msg, "", &text.path);
    const bool copied = st == 0;
    if (st == kPkoNotFound) st = 0;
    if (st == 0) st = writeTextPart(msg, nullptr, 0);
    if (st) {
      if (copied)
        if (StatusCode r = pmsAttachFromFile(msg, "", text.path.c_str())) internal(r, __LINE__);
      reencipher(msg, parts, parts.size(), k);
      saved.restore();
      return st;
    }
  }
  for (Deciphered& d : parts) d.file.remove();
  // Deciphered from here on: what follows tidies the message, and a failure
  // is returned with the message left deciphered.
  StatusCode result = 0;
  PStrByte bundleName[256];
  pelkoint::toPStr(parts[size_t(bundle)].name, bundleName);
  if (StatusCode st = pmsAttachRemove(msg, bundleName, true); st && st != kPkoNotFound) result = internal(st, __LINE__);
  if (StatusCode st = pmsAttachNameRemove(msg, bundleName); st && !result) result = internal(st, __LINE__);
  removeAttr(msg, kAttrCipherType);
  AttrValue v;
  valSetBool(&v, false);
  if (StatusCode st = msgSetReplace(msg, kAttrEncrypted, &v); st && !result) result = internal(st, __LINE__);
  if (unpacked && !result) result = unpacked;
  // The pack's header block shows the deciphered values again.
  StatusCode st = pmsPackUpdateHeader(msg);
  if (st && !result) result = internal(st, __LINE__);
  std::vector<uint16_t> fresh;
  for (const MsgAttrEntry& e : msg->attrs)
    if ((e.value.type & kValTypeBits) != kValEmpty && (e.attr == kAttrType || !before.count(e.attr)))
      fresh.push_back(e.attr);
  for (uint16_t attr : fresh) {
    const MsgAttrEntry* e = entryOf(msg, attr);
    if (!e) continue;
    AttrValue copy;
    if ((st = valCopy(&e->value, &copy))) {
      if (!result) result = internal(st, __LINE__);
      continue;
    }
    if ((st = pmsTranslateValueIn(attr, &copy)) || (st = msgSetReplace(msg, attr, &copy))) {
      valFree(&copy);
      if (!result) result = internal(st, __LINE__);
    }
  }
  return result;
}
