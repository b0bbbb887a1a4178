// Packed attributes: record codecs, seams and the packer.
#include <cstring>

#include "log.h"
#include "mtlpack.h"
#include "mtlpackint.h"

// Builds the packed-attributes file of a message in memory: a short or long header, then one
// record per attribute that passes the filters. mtlPackMessage is the main way in; it hands over
// to mtlPackObjects or mtlPackAttributes, which read values one by one and give them to
// mtlPackAttribute, where the type selects a record writer, and each writer ends in appendRecord.
// The finished bytes are attached to the message or moved to the caller. Message, attribute and
// environment services are reached through three tables held as file-level state, so the tables
// have to be set before packing and apply to all messages alike.
static const char kSrc[] = "\\dev\\mtlpack\\src\\mtlpack.cpp";

namespace {

const MtlMessageOps kNoMessage{};
// The setters copy the whole table, so the caller's struct need not outlive the call; passing null
// goes back to the defaults in the wrappers below.
MtlMessageOps gMsg{};
MtlAttrOps gAttr{};
MtlEnvOps gEnv{};
// Filled only while the environment table has no keepLine entry. One store serves all messages.
std::vector<std::string> gKept;

// 82 is also the status the packing loops read as "attribute absent", so without a message table
// an attribute is passed over, not reported as an error.
StatusCode noMessage() { return 82; }

}  // namespace

// ---- seams ------------------------------------------------------------------------
void mtlSetMessageOps(const MtlMessageOps* ops) { gMsg = ops ? *ops : kNoMessage; }
void mtlSetAttrOps(const MtlAttrOps* ops) { gAttr = ops ? *ops : MtlAttrOps{}; }
void mtlSetEnvOps(const MtlEnvOps* ops) { gEnv = ops ? *ops : MtlEnvOps{}; }

// Hands out the live store, not a copy: a later keepLine or clear changes what the caller sees and
// can invalidate its iterators.
const std::vector<std::string>& mtlKeptLines() { return gKept; }
void mtlClearKeptLines() { gKept.clear(); }

namespace mtlint {

// Overwrites *out without freeing it, so a value from an earlier call must go through valFree
// before the variable is used again. A successful read leaves the caller to free the result.
StatusCode getRaw(void* m, AttrId id, AttrValue* out) {
  *out = AttrValue{};
  return gMsg.getRaw ? gMsg.getRaw(m, id, out) : noMessage();
}
StatusCode setReplace(void* m, AttrId id, const AttrValue* v) {
  return gMsg.setReplace ? gMsg.setReplace(m, id, v) : noMessage();
}
// A missing entry counts as success with an empty list, so a packer finds nothing to do instead of
// failing.
StatusCode listAttributes(void* m, std::vector<AttrId>* out) {
  out->clear();
  return gMsg.listAttributes ? gMsg.listAttributes(m, out) : 0;
}
StatusCode listAttachments(void* m, std::vector<std::string>* out) {
  out->clear();
  return gMsg.listAttachments ? gMsg.listAttachments(m, out) : 0;
}
StatusCode addAttachment(void* m, const std::string& name, const std::vector<uint8_t>& data) {
  return gMsg.addAttachment ? gMsg.addAttachment(m, name, data) : noMessage();
}
StatusCode readAttachment(void* m, const std::string& name, std::vector<uint8_t>* out) {
  out->clear();
  return gMsg.readAttachment ? gMsg.readAttachment(m, name, out) : noMessage();
}
StatusCode removeAttachment(void* m, const std::string& name) {
  return gMsg.removeAttachment ? gMsg.removeAttachment(m, name) : noMessage();
}
// The buffer is zeroed first, so it holds an empty string when there is no entry to fill it.
StatusCode messageIdText(void* m, char out[17]) {
  std::memset(out, 0, 17);
  return gMsg.messageIdText ? gMsg.messageIdText(m, out) : noMessage();
}
// Unlike messageIdText, a missing entry is no error here: the caller gets 26 zero bytes and status
// 0.
StatusCode messageRef(void* m, uint8_t out[26]) {
  std::memset(out, 0, 26);
  return gMsg.messageRef ? gMsg.messageRef(m, out) : 0;
}
StatusCode objectRead(void* m, const uint8_t ref[32], std::vector<uint8_t>* out) {
  out->clear();
  return gMsg.objectRead ? gMsg.objectRead(m, ref, out) : noMessage();
}
StatusCode objectCreate(void* m, const std::vector<uint8_t>& data, uint32_t* number) {
  *number = 0;
  return gMsg.objectCreate ? gMsg.objectCreate(m, data, number) : noMessage();
}

// Refuses by default: with no attribute table, mode 1 packing filters out every attribute.
bool packable(AttrId id) { return gAttr.packable && gAttr.packable(id); }
StatusCode definedType(AttrId id, AttrType* type) { return gAttr.definedType ? gAttr.definedType(id, type) : 82; }
bool siteRefuses(AttrId id) { return gAttr.refuseOnReceipt && gAttr.refuseOnReceipt(id); }

bool isEnvelopeAttr(AttrId id, int16_t flag) { return gEnv.isEnvelopeAttr && gEnv.isEnvelopeAttr(id, flag); }
// With no entry this succeeds with an empty item, which leaves the sender field of the long header
// all zero.
StatusCode senderItem(const AttrValue& sender, std::string* item) {
  item->clear();
  return gEnv.senderItem ? gEnv.senderItem(sender, item) : 0;
}
bool isForeignAddress(const AttrValue& a) { return gEnv.isForeignAddress && gEnv.isForeignAddress(a); }
bool ownershipCheckOff() { return gEnv.ownershipCheckOff && gEnv.ownershipCheckOff(); }
bool keyword44() { return gEnv.keyword44 && gEnv.keyword44(); }
std::string defaultCharset() { return gEnv.defaultCharset ? gEnv.defaultCharset() : std::string(); }
std::string stdInfotype(int16_t entry) { return gEnv.stdInfotype ? gEnv.stdInfotype(entry) : std::string(); }
std::string infotypeToWire(const std::string& s) { return gEnv.infotypeToWire ? gEnv.infotypeToWire(s) : s; }
// Status 0 without an entry means the value goes into the file unconverted. mtlPackAttributes
// gives status 1049 a meaning of its own.
StatusCode convertAddresses(void* m, AttrId id, AttrValue* v) {
  return gEnv.convertAddresses ? gEnv.convertAddresses(m, id, v) : 0;
}
// Takes a length-prefixed name and a raw value. Without an environment entry it stores one line:
// the name 3,'F','o','o' with the value "bar" becomes "Foo: bar".
StatusCode keepLine(void* m, const uint8_t* name, const std::vector<uint8_t>& value) {
  if (gEnv.keepLine) return gEnv.keepLine(m, name, value);
  try {
    std::string line(reinterpret_cast<const char*>(name + 1), name[0]);
    line += ": ";
    line.append(value.begin(), value.end());
    gKept.push_back(std::move(line));
  } catch (const std::bad_alloc&) {
    // Turns the exception into a status, as callers of this interface check codes; the store is
    // unchanged when the push fails.
    return 12;
  }
  return 0;
}
// Follows the same choice as keepLine. The fallback store does not record which message a line
// came from, so it is emptied whatever m is.
void dropKeptLines(void* m) {
  if (gEnv.dropKeptLines)
    gEnv.dropKeptLines(m);
  else
    gKept.clear();
}

// The length comes from the first byte, so zero bytes inside the text are kept. The caller must
// guarantee that p[0] bytes follow.
std::string pstrText(const uint8_t* p) { return std::string(reinterpret_cast<const char*>(p + 1), p[0]); }

// Compares the complete type, list bit included, so a list of texts is turned down: its payload
// holds a handle, not characters. *out is left alone when the result is false.
bool textOf(const AttrValue& v, std::string* out) {
  const AttrType t = v.type;
  if (t == kValText || t == kValText2 || t == kValAddress) {
    *out = pstrText(v.payload.data());
    return true;
  }
  return false;
}

// Folds only the ASCII letters and ignores the locale; bytes from 0x80 up must match exactly.
bool equalsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = uint8_t(a[i]), y = uint8_t(b[i]);
    if (x >= 'a' && x <= 'z') x = uint8_t(x - 32);
    if (y >= 'a' && y <= 'z') y = uint8_t(y - 32);
    if (x != y) return false;
  }
  return true;
}

bool isSpecialName(const std::string& name) {
  // The asterisks are ordinary characters of the names, not wildcards, since the comparison is for
  // equality.
  static const char* const kNames[] = {"*packed*", "*orvane*", "ATTRIBS.OVN", "*encryp*", "ENCRYPT.OVN"};
  for (const char* n : kNames)
    if (equalsNoCase(name, n)) return true;
  return false;
}

// Copies the contents of a memory block into a vector. A null handle is an empty block and
// succeeds, which lets callers pass optional parts without testing them.
StatusCode handleBytes(MemHandle h, std::vector<uint8_t>* out) {
  out->clear();
  if (!h) return 0;
  const int32_t size = memGetHandleSizeLong(h);
  // memError may report 0 even though the size is unusable; the fallback code keeps such a failure
  // from looking like success.
  if (size < 0) return memError() ? memError() : kMtlBadRequest;
  uint8_t* p = memLockHandle(h);
  // A null pointer is accepted for a block of size 0, where there is nothing to copy.
  if (!p && size) return memError() ? memError() : kMtlBadRequest;
  try {
    out->assign(p, p + size);
  } catch (const std::bad_alloc&) {
    // The lock must be released on this way out too, or the block would stay locked after the
    // failure.
    memUnlockHandle(h);
    return 12;
  }
  memUnlockHandle(h);
  return 0;
}

// Low byte first, whatever the host order: 0x1234 is stored as 34 12.
void put16(std::vector<uint8_t>* o, uint16_t v) {
  o->push_back(uint8_t(v));
  o->push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t>* o, uint32_t v) {
  for (int i = 0; i < 4; ++i) o->push_back(uint8_t(v >> (8 * i)));
}

}  // namespace mtlint

using namespace mtlint;

// The listed attributes are refused whatever the site says; the site's entry can add to the set
// but cannot take anything out of it.
bool mtlIsRefusedOnReceipt(AttrId id) {
  switch (id) {
    case kMtlAttrSender:
    case kMtlAttrBody5:
    case kMtlAttrAttachNames:
    case kMtlAttrAttachInfo:
    case kMtlAttrAttachCount:
    case kMtlAttrAttachments:
    case kMtlAttrFromPacked:
    case kMtlAttrKeptLines:
    case kMtlAttrPrivate33:
    case kMtlAttrEnciphered:
    case kMtlAttrAllow33:
      return true;
    default:
      return siteRefuses(id);
  }
}

// ---- field codecs -------------------------------------------------------------------
namespace {

// Keeps the running byte count of a codec. A size is added only when its transfer succeeded, and
// the status is passed through so that each step can return early. The count pointer may be null.
struct Counter {
  uint16_t* count;
  StatusCode add(StatusCode st, size_t n) {
    if (st == 0 && count) *count = uint16_t(*count + n);
    return st;
  }
};

// The 36 bytes with which both header forms begin: 30 of signature, 2 of version, 4 reserved. The
// direction d selects reading or writing, so one sequence of calls fixes the layout for both.
StatusCode xferHeaderStart(XferCursor* c, MtlPackedHeader* h, int16_t d, Counter& n) {
  if (StatusCode st = n.add(xferMemBytes(c, h->signature, 30, d), 30)) return st;
  if (StatusCode st = n.add(xferMem16(c, &h->version, d), 2)) return st;
  return n.add(xferMem32(c, &h->reserved, d), 4);
}

}  // namespace

// Three fixed-width fields without length prefixes; the order of the calls is the order in the
// file.
StatusCode mtlXferProprietaryBlock(XferCursor* c, MtlPackedHeader* h, int16_t d, uint16_t* count) {
  Counter n{count};
  if (count) *count = 0;
  if (StatusCode st = n.add(xferMemBytes(c, h->subject, kMtlSubjectField, d), kMtlSubjectField)) return st;
  if (StatusCode st = n.add(xferMemBytes(c, h->sender, kMtlSenderField, d), kMtlSenderField)) return st;
  return n.add(xferMemBytes(c, h->reference, kMtlReferenceField, d), kMtlReferenceField);
}

// Short form: the common 36 bytes and the 28-byte trailer, 64 in all.
StatusCode mtlXferPackedHeader(XferCursor* c, MtlPackedHeader* h, int16_t d, uint16_t* count) {
  Counter n{count};
  if (count) *count = 0;
  if (StatusCode st = xferHeaderStart(c, h, d, n)) return st;
  return n.add(xferMemBytes(c, h->trailer, 28, d), 28);
}

// Long form: the proprietary block sits between the common start and the trailer, so the trailer's
// position tells nothing until the form is known.
StatusCode mtlXferPackedHeaderLong(XferCursor* c, MtlPackedHeader* h, int16_t d, uint16_t* count) {
  Counter n{count};
  if (count) *count = 0;
  if (StatusCode st = xferHeaderStart(c, h, d, n)) return st;
  uint16_t block = 0;
  if (StatusCode st = n.add(mtlXferProprietaryBlock(c, h, d, &block), block)) return st;
  return n.add(xferMemBytes(c, h->trailer, 28, d), 28);
}

// Fixed part of a record, 32 bytes: 2 + 2 + 4 + 2 + 4 + 18. The two lengths describe the name and
// the value that follow it, so they must be set before writing.
StatusCode mtlXferPackedRecord(XferCursor* c, MtlRecordHead* r, int16_t d, uint16_t* count) {
  Counter n{count};
  if (count) *count = 0;
  if (StatusCode st = n.add(xferMem16(c, &r->type, d), 2)) return st;
  if (StatusCode st = n.add(xferMem16(c, &r->reserved, d), 2)) return st;
  if (StatusCode st = n.add(xferMem32(c, &r->form, d), 4)) return st;
  if (StatusCode st = n.add(xferMem16(c, &r->nameLength, d), 2)) return st;
  if (StatusCode st = n.add(xferMem32(c, &r->valueLength, d), 4)) return st;
  return n.add(xferMemBytes(c, r->reserved2, 18, d), 18);
}

// 14 bytes: the length, the first and last byte of the text, and 10 bytes of padding.
StatusCode mtlXferFingerprint(XferCursor* c, MtlFingerprint* f, int16_t d, uint16_t* count) {
  Counter n{count};
  if (count) *count = 0;
  if (StatusCode st = n.add(xferMem16(c, &f->count, d), 2)) return st;
  if (StatusCode st = n.add(xferMemBytes(c, &f->first, 1, d), 1)) return st;
  if (StatusCode st = n.add(xferMemBytes(c, &f->last, 1, d), 1)) return st;
  return n.add(xferMemBytes(c, f->zero, 10, d), 10);
}

// Describes a text by its length and end characters: "abcd" gives count 4, first 'a', last 'd'.
// Empty text leaves the cleared result, and the text pointer is not read then, so it may be null.
StatusCode mtlTextFingerprint(const uint8_t* text, size_t length, MtlFingerprint* out) {
  *out = MtlFingerprint{};
  // The count field has 16 bits; a longer text would wrap and describe a different one.
  if (length > 0xFFFF) return kMtlBadRequest;
  if (length == 0) return 0;
  out->count = uint16_t(length);
  out->first = text[0];
  out->last = text[length - 1];
  return 0;
}

// ---- header -------------------------------------------------------------------------
namespace {

// Cuts the text to fieldSize - 1 bytes so that the field always ends in a zero: a 10-byte field
// given 12 characters keeps 9. The fill also keeps old contents out of the unused tail.
void copyField(uint8_t* field, size_t fieldSize, const std::string& text) {
  std::memset(field, 0, fieldSize);
  std::memcpy(field, text.data(), std::min(text.size(), fieldSize - 1));
}

void fillFixed(MtlPackedHeader* h, uint16_t version) {
  *h = MtlPackedHeader{};
  std::memcpy(h->signature, kMtlSignature, sizeof kMtlSignature);
  h->version = version;
  std::memcpy(h->trailer, kMtlTrailer, sizeof kMtlTrailer);
}

StatusCode appendHeader(const MtlPackedHeader& src, bool longForm, std::vector<uint8_t>* file) {
  // The codec serves reading as well and wants a writable header, so it is given a copy.
  MtlPackedHeader h = src;
  uint8_t buf[kMtlLongHeaderSize];
  XferCursor c = xferCursor(buf, sizeof buf);
  StatusCode st = longForm ? mtlXferPackedHeaderLong(&c, &h, kXferWrite, nullptr)
                           : mtlXferPackedHeader(&c, &h, kXferWrite, nullptr);
  if (st) return logInternalErrorAt(kSrc, __LINE__)(st, "packed header");
  // The buffer is sized for the long form; c.pos is what was really written, so a short header
  // does not drag unused bytes along.
  file->insert(file->end(), buf, buf + c.pos);
  return 0;
}

}  // namespace

namespace mtlint {

// Fills the three fields from the message. A missing subject, sender or reference attribute is
// tolerated and leaves zeros; in mode 2 the reference is the message id instead, and failing to
// get that is an error.
StatusCode mtlFillProprietaryBlock(void* m, int16_t mode, MtlPackedHeader* h) {
  std::memset(h->subject, 0, sizeof h->subject);
  std::memset(h->sender, 0, sizeof h->sender);
  std::memset(h->reference, 0, sizeof h->reference);
  AttrValue v;
  std::string text;
  if (getRaw(m, kMtlAttrSubject, &v) == 0) {
    if (textOf(v, &text)) copyField(h->subject, kMtlSubjectField, text);
    valFree(&v);
  }
  if (getRaw(m, kMtlAttrSender, &v) == 0) {
    std::string item;
    if (senderItem(v, &item) == 0) copyField(h->sender, kMtlSenderField, item);
    valFree(&v);
  }
  if (mode == 2) {
    char id[17];
    if (StatusCode st = messageIdText(m, id)) return logErrorAt(kSrc, __LINE__)(st, nullptr);
    // Looks at 16 bytes at most, so the length stays inside the buffer even if the id fills it
    // without a terminator.
    copyField(h->reference, kMtlReferenceField, std::string(id, strnlen(id, 16)));
  } else if (getRaw(m, kMtlAttrReference, &v) == 0) {
    if (textOf(v, &text)) copyField(h->reference, kMtlReferenceField, text);
    valFree(&v);
  }
  return 0;
}

}  // namespace mtlint

// Clears the file, so it has to come before any record. Only the long form reads from the message.
StatusCode mtlPackWriteHeader(void* m, int16_t mode, int16_t longForm, std::vector<uint8_t>* file) {
  file->clear();
  MtlPackedHeader h;
  fillFixed(&h, longForm ? kMtlLongVersion : kMtlShortVersion);
  if (longForm)
    if (StatusCode st = mtlFillProprietaryBlock(m, mode, &h)) return st;
  return appendHeader(h, longForm != 0, file);
}

// Refreshes the proprietary block of a finished file in place. The header keeps its size, so the
// records behind it need not move.
StatusCode mtlPackUpdateHeader(void* m, std::vector<uint8_t>* file) {
  if (file->size() < kMtlLongHeaderSize) return logErrorAt(kSrc, __LINE__)(kMtlBadRequest, nullptr);
  MtlPackedHeader h;
  XferCursor c = xferCursor(file->data(), kMtlLongHeaderSize);
  if (StatusCode st = mtlXferPackedHeaderLong(&c, &h, kXferRead, nullptr)) return logErrorAt(kSrc, __LINE__)(st, nullptr);
  // After a short header, records occupy the place of the block; writing a long header there would
  // destroy them.
  if (h.version != kMtlLongVersion) return logErrorAt(kSrc, __LINE__)(kMtlBadRequest, nullptr);
  if (StatusCode st = mtlFillProprietaryBlock(m, 2, &h)) return st;
  // Reading has moved the cursor past the header, so it is set back to the start before writing.
  c = xferCursor(file->data(), kMtlLongHeaderSize);
  return mtlXferPackedHeaderLong(&c, &h, kXferWrite, nullptr);
}

// ---- records ------------------------------------------------------------------------
namespace {

// Writes a record as head, name and value. The file carries the attribute's name and not its id,
// and the name's length byte moves into the head. With a 4-character name and a 6-byte value, 10
// bytes follow the head.
StatusCode appendRecord(std::vector<uint8_t>* file, AttrId id, uint16_t type, uint32_t form,
                        const std::vector<uint8_t>& value) {
  uint8_t name[256];
  if (StatusCode st = nmtGetName(id, name, nullptr)) return logErrorAt(kSrc, __LINE__)(st, nullptr);
  // Without a name nothing in the record would tell which attribute it belongs to.
  if (name[0] == 0) return logErrorAt(kSrc, __LINE__)(kNmtUnknown, nullptr);
  if (value.size() > 0xFFFFFFFFu) return logErrorAt(kSrc, __LINE__)(kMtlBadRequest, nullptr);
  MtlRecordHead r;
  r.type = type;
  r.form = form;
  r.nameLength = name[0];
  r.valueLength = uint32_t(value.size());
  uint8_t head[kMtlRecordHeadSize];
  XferCursor c = xferCursor(head, sizeof head);
  if (StatusCode st = mtlXferPackedRecord(&c, &r, kXferWrite, nullptr))
    return logInternalErrorAt(kSrc, __LINE__)(st, "record head");
  try {
    file->insert(file->end(), head, head + sizeof head);
    file->insert(file->end(), name + 1, name + 1 + name[0]);
    file->insert(file->end(), value.begin(), value.end());
  } catch (const std::bad_alloc&) {
    // Part of the record may already be in the file at this point, so the packing has to be given
    // up, as the loops below do on any error.
    return logErrorAt(kSrc, __LINE__)(12, nullptr);
  }
  return 0;
}

// u16 byte count and the bytes; counts over 65535 are refused, not wrapped.
StatusCode putCounted(std::vector<uint8_t>* o, const std::vector<uint8_t>& bytes) {
  if (bytes.size() > 0xFFFF) return logErrorAt(kSrc, __LINE__)(kMtlBadRequest, "%u bytes", unsigned(bytes.size()));
  put16(o, uint16_t(bytes.size()));
  o->insert(o->end(), bytes.begin(), bytes.end());
  return 0;
}

// Writes a 16-bit object count, then for each object a 32-bit length and its bytes. The contents
// replace the 32-byte references held in the list. A null list is written as count 0.
StatusCode putObjects(void* m, ListHandle list, std::vector<uint8_t>* o) {
  uint16_t count = 0;
  if (list)
    if (StatusCode st = lstCount(list, &count)) return logErrorAt(kSrc, __LINE__)(st, nullptr);
  put16(o, count);
  for (uint16_t i = 0; i < count; ++i) {
    uint8_t ref[32] = {};
    uint16_t full = 0;
    if (StatusCode st = lstGetEx(list, i, ref, sizeof ref, &full)) return logErrorAt(kSrc, __LINE__)(st, nullptr);
    std::vector<uint8_t> data;
    if (StatusCode st = objectRead(m, ref, &data)) return logErrorAt(kSrc, __LINE__)(st, nullptr);
    if (data.size() > 0xFFFFFFFFu) return logErrorAt(kSrc, __LINE__)(kMtlBadRequest, nullptr);
    put32(o, uint32_t(data.size()));
    o->insert(o->end(), data.begin(), data.end());
  }
  return 0;
}

// A view of a multi-part value: the handles still belong to the value and are good only until it
// is freed.
struct MultiParts {
  uint16_t slots = 0;
  MemHandle part1 = nullptr, part2 = nullptr;
  ListHandle objects = nullptr;
};

// The payload holds the slot count at offset 0 and handles at 4, 8 and 12. A handle is read only
// if the count covers it: with 2 slots, objects stays null and offset 12 is not touched.
MultiParts multiParts(const AttrValue& v) {
  MultiParts p;
  p.slots = valGet16(v.payload.data());
  if (p.slots >= 1) p.part1 = valGetHandle(v.payload.data() + 4);
  if (p.slots > 1) p.part2 = valGetHandle(v.payload.data() + 8);
  if (p.slots > 2) p.objects = valGetHandle(v.payload.data() + 12);
  return p;
}

// Appends the payload bytes of a fixed-size type as they are. Types without a case add nothing.
void encodePayload(AttrType type, const uint8_t* p, std::vector<uint8_t>* o) {
  switch (type) {
    case kValLong: o->insert(o->end(), p, p + 4); break;
    case kValBool: o->push_back(p[0]); break;
    case kValDateTime:
    case kValDate:
    case kValTime: o->insert(o->end(), p, p + 8); break;
    case kValAttrRef: o->insert(o->end(), p, p + 2); break;
    // Takes bytes 0-3, 8-11 and 26-31 of the payload, 14 in all; the bytes between are left out.
    case kValRecord18:
      o->insert(o->end(), p, p + 4);
      o->insert(o->end(), p + 8, p + 12);
      o->insert(o->end(), p + 26, p + 28);
      o->insert(o->end(), p + 28, p + 32);
      break;
    case kValDecimal: o->insert(o->end(), p, p + 14); break;
    default: break;
  }
}

// Only multi-part text has a reduced form. The other writers call this first, so a wrong request
// fails before anything is appended.
StatusCode fullFormOnly(int16_t fullForm, const AttrValue& v) {
  if (fullForm) return 0;
  return logErrorAt(kSrc, __LINE__)(kMtlBadRequest, "reduced record of type %u", unsigned(v.type));
}

// Payloads of these types contain handles, which mean nothing outside this process, so
// checkListBlock refuses them as fixed-size list elements.
bool isHandleType(int16_t t) { return t == kValLongText || t == kValRawList || t == kValMultiText || t == kValCriteria; }

bool isTextType(int16_t t) { return t == kValText || t == kValText2 || t == kValAddress; }

// Builds a failed check. The text passed as what should be a literal, since the result is used
// after this call has returned.
MtlListCheck refused(StatusCode st, const char* what, uint32_t element = 0) {
  MtlListCheck c;
  c.status = st;
  c.what = what;
  c.element = element;
  return c;
}

}  // namespace

namespace mtlint {

// Tests whether a serialized list is well formed before it is written. The header gives the
// element count at offset 2, the type at 4 and the size at 6; elements are either all of that size
// or, for kLstVariable, each preceded by a 16-bit length. An unknown type yields kMtlSkipped, a
// malformed block kMtlNotPacked. On success largest is the size of the biggest element.
MtlListCheck checkListBlock(const uint8_t* b, size_t n) {
  if (n < kLstHeaderSize) return refused(kMtlNotPacked, "no list block");
  if (n > size_t(kLstStreamMax)) return refused(kMtlNotPacked, "list block larger than 32760 bytes");
  const uint16_t count = leGetU16(b + 2);
  const int16_t type = int16_t(leGetU16(b + 4));
  const int16_t size = int16_t(leGetU16(b + 6));
  if (type < 0 || type >= int16_t(kValTypeCount)) return refused(kMtlSkipped, "element type not carried");
  MtlListCheck ok;
  if (size >= 0) {
    // Any count times 0 is 0, so the fill test below could not catch a false count here.
    if (size == 0 && count != 0) return refused(kMtlNotPacked, "elements of no size");
    if (type != kLstRawType && (isHandleType(type) || size != valTypeSize(AttrType(type))))
      return refused(kMtlNotPacked, "element size does not fit the element type");
    // The elements must fill the block exactly: 3 elements of size 4 need 12 bytes after the
    // header. The loop below relies on this to stay inside the block.
    if (size_t(count) * size_t(size) != n - kLstHeaderSize)
      return refused(kMtlNotPacked, "element count does not fill the block");
    if (isTextType(type))
      for (uint32_t i = 0; i < count; ++i)
        if (size_t(b[kLstHeaderSize + i * size]) + 1 > size_t(size))
          return refused(kMtlNotPacked, "element is not a length-prefixed text", i);
    ok.largest = uint16_t(size);
  } else if (size == kLstVariable) {
    // off never passes n: each advance is checked against the bytes left first, which keeps the
    // unsigned n - off from wrapping.
    size_t off = kLstHeaderSize;
    for (uint32_t i = 0; i < count; ++i) {
      if (n - off < 2) return refused(kMtlNotPacked, "element past the block", i);
      const size_t len = leGetU16(b + off);
      off += 2;
      if (n - off < len) return refused(kMtlNotPacked, "element past the block", i);
      // Elements of a text list are payloads of a text: a length byte and
      // that many characters.
      if (isTextType(type) && (len == 0 || size_t(b[off]) + 1 > len))
        return refused(kMtlNotPacked, "element is not a length-prefixed text", i);
      ok.largest = std::max(ok.largest, uint16_t(len));
      off += len;
    }
    // A count that is too small would otherwise leave data unread without notice.
    if (off != n) return refused(kMtlNotPacked, "bytes after the last element");
  } else {
    return refused(kMtlNotPacked, "bad element size");
  }
  return ok;
}

// True only if the second part exists and has bytes. This decides whether a value gets a reduced
// record.
bool mtlHasFormatting(const AttrValue& v) {
  if (v.type != kValMultiText) return false;
  const MultiParts p = multiParts(v);
  return p.slots > 1 && p.part2 && memGetHandleSizeLong(p.part2) > 0;
}

// The value is the length byte and the characters, with no count in front: "Hi" becomes 02 48 69.
StatusCode mtlPackTextRecord(void*, std::vector<uint8_t>* file, int16_t fullForm, AttrId id, const AttrValue& v) {
  if (StatusCode st = fullFormOnly(fullForm, v)) return st;
  const uint8_t* p = v.payload.data();
  const std::vector<uint8_t> bytes(p, p + 1 + p[0]);
  return appendRecord(file, id, AttrType(v.type & kValTypeBits), 0, bytes);
}

// The value is a 16-bit byte count and the block's contents; a null handle is written as count 0.
StatusCode mtlPackHandleRecord(void*, std::vector<uint8_t>* file, int16_t fullForm, AttrId id, const AttrValue& v) {
  if (StatusCode st = fullFormOnly(fullForm, v)) return st;
  std::vector<uint8_t> bytes, value;
  if (StatusCode st = handleBytes(valGetHandle(v.payload.data()), &bytes)) return logErrorAt(kSrc, __LINE__)(st, nullptr);
  if (StatusCode st = putCounted(&value, bytes)) return st;
  return appendRecord(file, id, AttrType(v.type & kValTypeBits), 0, value);
}

StatusCode mtlPackListRecord(void*, std::vector<uint8_t>* file, int16_t fullForm, AttrId id, const AttrValue& v) {
  if (StatusCode st = fullFormOnly(fullForm, v)) return st;
  // mtlPackAttribute also sends kValRawList values here, and one that lacks the list bit ends at
  // this line.
  if (!(v.type & kValListBit)) return logErrorAt(kSrc, __LINE__)(kMtlBadRequest, "list record without list bit");
  AttrValue copy;
  // The conversion works on the list itself, so it is done on a copy and the caller's value stays
  // as it was.
  if (StatusCode st = valCopy(&v, &copy)) return logErrorAt(kSrc, __LINE__)(st, nullptr);
  ListHandle list = valGetHandle(copy.payload.data());
  std::vector<uint8_t> block;
  // A null list leaves the block empty, and checkListBlock then refuses it for lack of a header.
  StatusCode st = list ? lstConvertElements(1, list) : 0;
  if (st == 0) st = handleBytes(list, &block);
  // Freed before the status is looked at, so the error return does not leak the copy; block
  // already has its own bytes.
  valFree(&copy);
  if (st) return logErrorAt(kSrc, __LINE__)(st, nullptr);
  // A list the reader would refuse (a text list whose elements are bare
  // characters, handles, a block past the stream limit) is refused here:
  // written, it would cost the receiver the whole file.
  const MtlListCheck check = checkListBlock(block.data(), block.size());
  if (check.status)
    return logErrorAt(kSrc, __LINE__)(kMtlBadRequest, "list of attribute %u, element %u: %s", unsigned(id),
                                      unsigned(check.element), check.what);
  std::vector<uint8_t> value;
  if (StatusCode ps = putCounted(&value, block)) return ps;
  return appendRecord(file, id, kMtlRecordList, 0, value);
}

// The full form carries the text, the second part and the objects. The reduced form puts a
// fingerprint in place of the text and marks this in form, since the value alone does not tell the
// two apart.
StatusCode mtlPackMultiPartRecord(void* m, std::vector<uint8_t>* file, int16_t fullForm, AttrId id,
                                  const AttrValue& v) {
  const MultiParts p = multiParts(v);
  std::vector<uint8_t> part1, part2, value;
  if (StatusCode st = handleBytes(p.part1, &part1)) return logErrorAt(kSrc, __LINE__)(st, nullptr);
  if (StatusCode st = handleBytes(p.part2, &part2)) return logErrorAt(kSrc, __LINE__)(st, nullptr);
  uint32_t form = 0;
  if (fullForm) {
    if (StatusCode st = putCounted(&value, part1)) return st;
  } else {
    // A reduced record leaves out the text itself, so without a second part it would have nothing
    // to deliver.
    if (!mtlHasFormatting(v)) return logErrorAt(kSrc, __LINE__)(kMtlBadRequest, "no formatting");
    MtlFingerprint f;
    if (StatusCode st = mtlTextFingerprint(part1.data(), part1.size(), &f)) return logErrorAt(kSrc, __LINE__)(st, nullptr);
    uint8_t buf[kMtlFingerprintSize];
    XferCursor c = xferCursor(buf, sizeof buf);
    mtlXferFingerprint(&c, &f, kXferWrite, nullptr);
    value.insert(value.end(), buf, buf + sizeof buf);
    form = kMtlFormReduced;
  }
  if (StatusCode st = putCounted(&value, part2)) return st;
  if (StatusCode st = putObjects(m, p.objects, &value)) return st;
  return appendRecord(file, id, kValMultiText, form, value);
}

// For types whose data lies in the payload itself: the type's size as a 16-bit number, then the
// bytes chosen by encodePayload.
StatusCode mtlPackValueRecord(void*, std::vector<uint8_t>* file, int16_t fullForm, AttrId id, const AttrValue& v) {
  if (StatusCode st = fullFormOnly(fullForm, v)) return st;
  const AttrType t = AttrType(v.type & kValTypeBits);
  const int16_t size = valTypeSize(t);
  if (size < 0) return logInternalErrorAt(kSrc, __LINE__)(kMtlBadRequest, "bad type %u", unsigned(t));
  std::vector<uint8_t> value;
  put16(&value, uint16_t(size));
  encodePayload(t, v.payload.data(), &value);
  return appendRecord(file, id, t, 0, value);
}

}  // namespace mtlint

// Chooses the writer by type and turns a failed allocation in any of them into status 12, so the
// writers can use vectors freely.
StatusCode mtlPackAttribute(void* m, std::vector<uint8_t>* file, int16_t fullForm, AttrId id, const AttrValue* v) {
  const AttrType t = AttrType(v->type & kValTypeBits);
  try {
    // The list bit has to be tested first: a list of texts has the same low type bits as a single
    // text, but its payload is a handle and would be misread as characters.
    if ((v->type & kValListBit) || t == kValRawList) return mtlPackListRecord(m, file, fullForm, id, *v);
    switch (t) {
      case kValText:
      case kValText2:
      case kValAddress: return mtlPackTextRecord(m, file, fullForm, id, *v);
      case kValLongText:
      case kValRaw: return mtlPackHandleRecord(m, file, fullForm, id, *v);
      case kValMultiText: return mtlPackMultiPartRecord(m, file, fullForm, id, *v);
      default: return mtlPackValueRecord(m, file, fullForm, id, *v);
    }
  } catch (const std::bad_alloc&) {
    return logErrorAt(kSrc, __LINE__)(12, nullptr);
  }
}

// ---- default values -----------------------------------------------------------------
StatusCode mtlIsDefaultValue(void* m, AttrId id, bool* isDefault, int16_t infotypeFlag) {
  *isDefault = false;
  AttrValue v;
  // An absent attribute is not an error: the result is success with isDefault false.
  if (StatusCode st = getRaw(m, id, &v)) return st == 82 ? 0 : st;
  const StatusCode st = mtlIsDefaultValueEx(m, &v, id, isDefault, infotypeFlag);
  valFree(&v);
  return st;
}

// Tells whether a value need not be packed because it equals a default or repeats another
// attribute. The test depends on the id; for ids without a test of their own only a boolean false
// counts as default. A null or empty value is never default.
StatusCode mtlIsDefaultValueEx(void* m, const AttrValue* value, AttrId id, bool* isDefault, int16_t infotypeFlag) {
  *isDefault = false;
  if (value == nullptr) return 0;
  const AttrValue& v = *value;
  std::string text;
  // The two charset tests come before the check for empty values and do their own type test.
  if (id == kMtlAttrCharset) {
    *isDefault = v.type == kValText && equalsNoCase(pstrText(v.payload.data()), defaultCharset());
  } else if (id == kMtlAttrCharsetMode) {
    *isDefault = v.type == kValLong && valLongOf(v) == 1;
  } else if (v.type == kValEmpty) {
    *isDefault = false;
  } else if (id == kMtlAttrRecipients) {
    // Recipients count as default when the first one equals the sender; later entries are not
    // looked at.
    AttrValue first, sender;
    bool have = false;
    if (v.type & kValListBit) {
      uint8_t buf[256] = {};
      uint16_t full = 0;
      ListHandle list = valGetHandle(v.payload.data());
      if (list && lstGetEx(list, 0, buf, sizeof buf, &full) == 0) {
        // Keeps the length byte within what the element really holds: an element of 5 bytes
        // claiming 9 characters is cut to 4, and an empty one to 0. From 256 bytes up no cut is
        // needed, as a length byte cannot exceed 255.
        if (full < sizeof buf) buf[0] = uint8_t(std::min<uint16_t>(buf[0], full ? uint16_t(full - 1) : 0));
        valSetText(&first, buf, kValAddress);
        have = true;
      }
    } else if (textOf(v, &text)) {
      valSetText(&first, v.payload.data(), kValAddress);
      have = true;
    }
    if (have && getRaw(m, kMtlAttrSender, &sender) == 0) {
      *isDefault = valCompare(&first, &sender) == 0;
      valFree(&sender);
    }
    valFree(&first);
  } else if (id == kMtlAttrRef16) {
    AttrValue ref;
    if (getRaw(m, kMtlAttrReference, &ref) == 0) {
      *isDefault = valCompare(&v, &ref) == 0;
      valFree(&ref);
    }
  } else if (id == kMtlAttrInfotype) {
    if (textOf(v, &text)) {
      // With flag 1 the text is first brought into wire form, so it is compared in the form the
      // caller asks for.
      if (infotypeFlag == 1) text = infotypeToWire(text);
      *isDefault = equalsNoCase(text, stdInfotype(1));
    }
  } else {
    *isDefault = v.type == kValBool && v.payload[0] == 0;
  }
  return 0;
}

// Lets the packers leave a message alone that already has a packing; their force flag bypasses
// this test.
StatusCode mtlHasPackedAttachment(void* m, bool* has) {
  *has = false;
  std::vector<std::string> names;
  if (StatusCode st = listAttachments(m, &names)) return logErrorAt(kSrc, __LINE__)(st, nullptr);
  for (const std::string& n : names)
    if (equalsNoCase(n, kMtlPackedName)) *has = true;
  return 0;
}

// ---- packing ------------------------------------------------------------------------
namespace {

// Mode 2 always permits kMtlAttrPrivate33. Otherwise the message needs kMtlAttrAllow33 as a true
// boolean; a failed read or another type means no.
bool allow33(void* m, int16_t mode) {
  if (mode == 2) return true;
  AttrValue v;
  if (getRaw(m, kMtlAttrAllow33, &v) != 0) return false;
  const bool yes = v.type == kValBool && v.payload[0] != 0;
  valFree(&v);
  return yes;
}

std::string attachName() { return keyword44() ? kMtlPackedAltName : kMtlPackedName; }

}  // namespace

namespace mtlint {

StatusCode mtlAttachPackFile(void* m, int16_t kind, std::vector<uint8_t>* file) {
  // Kind 1 announces a packing, kinds 2 and 3 store one: mtlPackMessage uses 2 and mtlPackObjects
  // 3.
  if (kind < 1 || kind > 3) return logInternalErrorAt(kSrc, __LINE__)(kMtlBadRequest, "attach kind %d", kind);
  // The packing is built in memory and the store takes the name and the data
  // in one call, so registering waits for the data: nothing is registered
  // before the file is complete, and a failed pack leaves no empty entry.
  if (kind == 1) return 0;
  if (StatusCode st = addAttachment(m, attachName(), *file)) return logErrorAt(kSrc, __LINE__)(st, nullptr);
  return 0;
}

// Releases the working copy after attaching or after a failure. clear alone would keep the
// capacity, hence the request to shrink.
StatusCode mtlPackClose(void*, std::vector<uint8_t>* file) {
  file->clear();
  file->shrink_to_fit();
  return 0;
}

// Appends a full record for each listed attribute that passes the filters. Mode 1 applies them
// all; mode 2 applies only the envelope test, as allow33 is true there. From the read on, st and
// skip steer the steps instead of early exits, so that each fetched value reaches the one valFree
// at the end of the loop.
StatusCode mtlPackAttributes(void* m, int16_t mode, int16_t kind, const std::vector<AttrId>& ids,
                             int16_t infotypeFlag, std::vector<uint8_t>* file) {
  const bool may33 = allow33(m, mode);
  const bool skip106 = mode == 1 && keyword44();
  for (AttrId id : ids) {
    AttrValue v;
    StatusCode st = getRaw(m, id, &v);
    if (st == 82) continue;
    if (st) return logErrorAt(kSrc, __LINE__)(st, nullptr);
    bool skip = false;
    if (mode == 1 && !packable(id)) skip = true;
    if (id == kMtlAttrPrivate33 && !may33) skip = true;
    // Kind 2 asks about envelope attributes with flag 1, kind 3 with flag 0; other kinds do not
    // filter them.
    if (!skip && (kind == 2 || kind == 3) && isEnvelopeAttr(id, kind == 2 ? 1 : 0)) skip = true;
    if (!skip && mode == 1) {
      if (id == kMtlAttrBody5 || id == kMtlAttrAttachments) skip = true;
      if (skip106 && id >= 106 && id <= 108) skip = true;
      bool isDefault = false;
      if (!skip) {
        // Reads the attribute from the message again, so the test sees the stored value and not
        // one changed by the address conversion below.
        st = mtlIsDefaultValue(m, id, &isDefault, infotypeFlag);
        skip = st == 0 && isDefault;
      }
    }
    if (st == 0 && !skip && mode == 1) {
      st = convertAddresses(m, id, &v);
      // 1049 drops this one attribute and lets the rest go on; any other error ends the packing.
      if (st == 1049) {
        st = 0;
        skip = true;
      }
    }
    if (st == 0 && !skip) {
      // In mode 1 the header waits for the first attribute that qualifies. If none does, the file
      // stays empty and the caller attaches nothing. In mode 2 the header is already there, so
      // this is passed over.
      if (file->empty()) {
        st = mtlAttachPackFile(m, 1, file);
        if (st == 0) st = mtlPackWriteHeader(m, 1, 1, file);
      }
      if (st == 0) st = mtlPackAttribute(m, file, 1, id, &v);
    }
    valFree(&v);
    if (st) return st;
  }
  return 0;
}

}  // namespace mtlint

// Packs only multi-part values with formatting, as reduced records behind a short header.
StatusCode mtlPackObjects(void* m, int16_t force) {
  if (!force) {
    bool has = false;
    if (StatusCode st = mtlHasPackedAttachment(m, &has)) return st;
    if (has) return 0;
  }
  std::vector<AttrId> ids;
  if (StatusCode st = listAttributes(m, &ids)) return logErrorAt(kSrc, __LINE__)(st, nullptr);
  const bool may33 = allow33(m, 1);
  std::vector<uint8_t> file;
  for (AttrId id : ids) {
    if (id == kMtlAttrPrivate33 && !may33) continue;
    AttrValue v;
    StatusCode st = getRaw(m, id, &v);
    if (st == 82) continue;
    if (st) return logErrorAt(kSrc, __LINE__)(st, nullptr);
    if (mtlHasFormatting(v)) {
      // Written on first need, so a message without formatting leaves the file empty and gets no
      // attachment.
      if (file.empty()) st = mtlPackWriteHeader(m, 1, 0, &file);
      if (st == 0) st = mtlPackAttribute(m, &file, 0, id, &v);
    }
    valFree(&v);
    if (st) return st;
  }
  if (file.empty()) return 0;
  const StatusCode st = mtlAttachPackFile(m, 3, &file);
  mtlPackClose(m, &file);
  return st;
}

// Mode 1 packs the message's own attributes and attaches the result; mode 2 packs the caller's
// list into *out and needs both pointers. Kind 1 goes to mtlPackObjects.
StatusCode mtlPackMessage(void* m, int16_t mode, int16_t kind, int16_t force, std::vector<uint8_t>* out,
                          const std::vector<AttrId>* list, int16_t infotypeFlag) {
  if (mode != 1 && mode != 2) return logInternalErrorAt(kSrc, __LINE__)(kMtlBadRequest, "pack mode %d", mode);
  if (mode == 2 && (!out || !list)) return logInternalErrorAt(kSrc, __LINE__)(kMtlBadRequest, "no stream");
  if (kind == 1) return mtlPackObjects(m, force);
  if (!force) {
    bool has = false;
    if (StatusCode st = mtlHasPackedAttachment(m, &has)) return st;
    // Success without packing: the message is unchanged and *out is not written.
    if (has) return 0;
  }
  std::vector<uint8_t> file;
  if (mode == 2) {
    // The header comes first regardless, so a stream in which no attribute qualifies still
    // consists of a header. *out is assigned only after everything has succeeded.
    if (StatusCode st = mtlPackWriteHeader(m, 2, 1, &file)) return st;
    if (StatusCode st = mtlPackAttributes(m, 2, kind, *list, infotypeFlag, &file)) return st;
    *out = std::move(file);
    return 0;
  }
  std::vector<AttrId> ids;
  if (StatusCode st = listAttributes(m, &ids)) return logErrorAt(kSrc, __LINE__)(st, nullptr);
  StatusCode st = mtlPackAttributes(m, 1, kind, ids, infotypeFlag, &file);
  // An empty file means no attribute qualified, which is success without an attachment.
  if (st == 0 && !file.empty()) st = mtlAttachPackFile(m, 2, &file);
  mtlPackClose(m, &file);
  return st;
}

// Uses infotype flag 1, so the infotype is converted to wire form before the default test;
// mtlPackToAttachmentEx leaves that choice to the caller.
StatusCode mtlPack(void* m, int16_t kind, int16_t force) { return mtlPackMessage(m, 1, kind, force, nullptr, nullptr, 1); }

StatusCode mtlPackToAttachmentEx(void* m, int16_t kind, int16_t force, int16_t infotypeFlag) {
  return mtlPackMessage(m, 1, kind, force, nullptr, nullptr, infotypeFlag);
}
