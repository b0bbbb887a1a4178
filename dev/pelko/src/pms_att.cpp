// The body-part list of a network-store message: its 144-byte
// descriptors loaded from the service on first use, found, added and stored
// back, the parts opened as streams, and the attachment attributes (9 names,
// 15 times, 24 count) kept in step.
#include <algorithm>
#include <cstring>
#include <set>

#include "deroz.h"
#include "fil.h"
#include "fstr.h"
#include "intl.h"
#include "log.h"
#include "lst.h"
#include "mem.h"
#include "ms.h"
#include "pelkoint.h"
#include "pmsint.h"
#include "val.h"

namespace {

const char kSrc[] = "\\dev\\pelko\\src\\pms_att.cpp";

StatusCode logCode(StatusCode st, int line) {
  logAt(kSrc, line)(1, nullptr, "Error Code %d", static_cast<int>(st));
  return st;
}
StatusCode internal(StatusCode st, int line) { return logInternalErrorAt(kSrc, line)(st, nullptr); }

constexpr uint16_t kAttrNames = 9, kAttrTimes = 15, kAttrCount = 24, kAttrUnsent = 25, kAttrOwn = 27;
// Attribute 9 is declared a list of type-8 texts: a list of any other
// element type is refused when it is set on a message of the program.
constexpr AttrType kNamesElement = kValText2;
constexpr char kPackName[] = "ATTRIBS.OVN";
constexpr StatusCode kNotAPart = 79;

// Null when the message has no store data or no attachment state; callers must test it before use.
PmsAttachState* stateOf(MsgHandle msg) {
  PmsMsgData* d = pmsMsgData(msg);
  return d ? d->attach : nullptr;
}

// An absent attribute or one of another type is false.
bool attrTrue(MsgHandle msg, uint16_t attr) {
  for (const MsgAttrEntry& e : msg->attrs)
    if (e.attr == attr) return (e.value.type & kValTypeBits) == kValBool && pmsBoolOf(e.value);
  return false;
}
const MsgAttrEntry* entryOf(MsgHandle msg, uint16_t attr) {
  for (const MsgAttrEntry& e : msg->attrs)
    if (e.attr == attr) return (e.value.type & kValTypeBits) == kValEmpty ? nullptr : &e;
  return nullptr;
}

std::string normalised(const std::string& name) {
  PStrByte out[256] = {};
  mtlNormalizePath(name.c_str(), out);
  return pelkoint::fromPStr(out);
}
// Used for descriptor names: both sides are normalised first, so spellings of the same path match.
// samePrimary below compares the texts as they stand.
bool sameName(const std::string& a, const std::string& b) {
  return pelkoint::equalNoCase(normalised(a), normalised(b));
}
bool samePrimary(const std::string& a, const std::string& b) {
  PStrByte pa[256], pb[256];
  pelkoint::toPStr(a, pa);
  pelkoint::toPStr(b, pb);
  return intlCompareAbs(pa, pb) == 0;
}

// Builds a list value from single values. Text payloads are length-prefixed strings and go in with
// variable size; other types use the fixed size of the type. The list is disposed of here on each
// failure; after success it belongs to the value.
StatusCode makeList(AttrType type, const std::vector<AttrValue>& values, AttrValue* out) {
  ListHandle list = nullptr;
  const bool text = type == kValText || type == kValText2;
  int16_t size = text ? kLstVariable : valTypeSize(type);
  if (StatusCode st = lstCreate(int16_t(type), size, 0, &list)) return st;
  for (const AttrValue& v : values) {
    StatusCode st = text ? lstInsertPStr(list, -1, v.payload.data())
                         : lstInsert(list, -1, v.payload.data(), uint16_t(size));
    if (st) {
      memDisposeHandle(list);
      return st;
    }
  }
  if (StatusCode st = valSetList(out, list)) {
    memDisposeHandle(list);
    return st;
  }
  // Written last, so that the value carries exactly the element type asked for.
  out->type = uint16_t(kValListBit | type);
  return 0;
}
StatusCode setList(MsgHandle msg, uint16_t attr, AttrType type, const std::vector<AttrValue>& values) {
  AttrValue v;
  if (StatusCode st = makeList(type, values, &v)) return st;
  StatusCode st = msgSetReplaceUnchanged(msg, attr, &v);
  // After success the message holds the value; only a refused one is freed here.
  if (st) valFree(&v);
  return st;
}
StatusCode setCount(MsgHandle msg, size_t n) {
  AttrValue v;
  valSetLong(&v, int32_t(n));
  return msgSetReplaceUnchanged(msg, kAttrCount, &v);
}
void removeAttr(MsgHandle msg, uint16_t attr) {
  for (size_t i = 0; i < msg->attrs.size(); ++i)
    if (msg->attrs[i].attr == attr) {
      // The value must be freed before the entry goes, and pointers from entryOf are no longer
      // valid afterwards.
      valFree(&msg->attrs[i].value);
      msg->attrs.erase(msg->attrs.begin() + std::ptrdiff_t(i));
      return;
    }
}

// Names the local user put into messages in this run, by message id.
std::set<std::string> gLocalNames;

// The byte-for-byte key of a name in gLocalNames and in the foreign list. Only a to z are folded:
// "a.txt" becomes "A.TXT" if normalising leaves it as it is. Both lists must use this key, or a
// name would miss its own entry.
std::string nameKey(const std::string& name) {
  std::string n = normalised(name);
  for (char& c : n)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return n;
}
// The message id is part of the key, so a name noted for one message says nothing about the same
// name in another.
std::string localKey(MsgHandle msg, const std::string& name) { return pmsMsgIdText(msg->id) + '|' + nameKey(name); }
// These two names are never treated as local files, whoever put them into the message.
bool isHiddenName(const std::string& name) {
  const std::string k = nameKey(name);
  return k == "ATTRIBS.OVN" || k == "ENCRYPT.OVN";
}

// Names of attribute 9 as texts.
StatusCode names9(MsgHandle msg, std::vector<std::string>& out) {
  out.clear();
  const MsgAttrEntry* e9 = entryOf(msg, kAttrNames);
  // No attribute 9 means no names, which is a success.
  if (!e9) return 0;
  std::vector<AttrValue> names;
  if (StatusCode st = pmsenv::listElements(e9->value, names)) return st;
  for (const AttrValue& n : names) out.push_back(pmsenv::textOf(n));
  return 0;
}

constexpr size_t kChunk = 4096;

// Copies a file or part stream into a part stream in 4096-byte chunks until
// a read returns less (that chunk is written too).
StatusCode copyChunks(StreamHandle* from, StreamHandle* to, int line) {
  std::vector<uint8_t> chunk(kChunk);
  for (;;) {
    uint16_t got = 0;
    StatusCode st = pmsStreamRead(from, chunk.data(), uint16_t(kChunk), &got);
    if (st == kPmsShortRead) st = 0;
    if (st) return internal(st, line);
    uint16_t written = 0;
    if (got) {
      st = pmsStreamWrite(to, chunk.data(), got, &written);
      // A short write is left to the comparison of the counts below, which reports it as
      // kPmsShortWrite.
      if (st && st != kFstrShortWrite) return internal(st, line);
      if (written != got) return logCode(kPmsShortWrite, line);
    }
    // A source of exactly 4096 bytes needs a second read, which returns 0 and writes nothing.
    if (got < kChunk) return 0;
  }
}

// Fills entry 0 when there is none, so that attachments keep starting at index 1.
PmsPartInfo placeholder() {
  PmsPartInfo p;
  p.partClass = '2';
  return p;
}

// The short folder name, which pmsStreamOpen takes together with the message id and part number to
// reach a part.
StatusCode folderOf(MsgHandle msg, std::string& out) {
  PStrByte s[256] = {};
  if (StatusCode st = pmsFolderGetNames(msg->folder, nullptr, s)) return st;
  out = pelkoint::fromPStr(s);
  return 0;
}

}  // namespace

// ---- descriptors ----------------------------------------------------------------------------
void pmsPartInfoToBytes(const PmsPartInfo& in, uint8_t out[kPmsPartInfoSize]) {
  // The layout is mark at 0, part at 1, class at 2, format at 4, name at 6 and tag at 134. The
  // two-byte fields are low byte first, so class '2' is stored as 32 00 in hex. Clearing the
  // buffer first supplies the zeros after a short name.
  std::memset(out, 0, kPmsPartInfoSize);
  out[0] = in.mark;
  out[1] = in.part;
  out[2] = uint8_t(in.partClass);
  out[3] = uint8_t(in.partClass >> 8);
  out[4] = uint8_t(in.format);
  out[5] = uint8_t(in.format >> 8);
  // A name of full length fills its field without a terminating zero.
  std::memcpy(out + 6, in.name.data(), std::min(in.name.size(), kPmsPartNameMax));
  std::memcpy(out + 134, in.tag.data(), in.tag.size());
}

PmsPartInfo pmsPartInfoFromBytes(const uint8_t in[kPmsPartInfoSize]) {
  PmsPartInfo r;
  r.mark = in[0];
  r.part = in[1];
  r.partClass = uint16_t(in[2] | in[3] << 8);
  r.format = uint16_t(in[4] | in[5] << 8);
  const char* name = reinterpret_cast<const char*>(in + 6);
  // The length is bounded because a name that fills the field has no zero at its end.
  r.name.assign(name, strnlen(name, kPmsPartNameMax));
  std::memcpy(r.tag.data(), in + 134, r.tag.size());
  return r;
}

// Puts a time into the tag: byte 0 is 1 as the mark that a time is present, bytes 1 to 4 hold it
// low byte first. The time 0x01020304 gives 01 04 03 02 01. The rest of the tag is cleared.
void pmsAttachSetTime(const TimeValue* time, PmsPartInfo& info) {
  info.tag.fill(0);
  info.tag[0] = 1;
  for (int i = 0; i < 4; ++i) info.tag[size_t(1 + i)] = uint8_t(*time >> (8 * i));
}

StatusCode pmsAttachGetTime(TimeInterval* out, const PmsPartInfo& info) {
  // Without the mark the tag holds no time, and out is left as it was.
  if (info.tag[0] != 1) return kPkoNotFound;
  uint32_t t = 0;
  for (int i = 0; i < 4; ++i) t |= uint32_t(info.tag[size_t(1 + i)]) << (8 * i);
  *out = TimeInterval(t);
  return 0;
}

// Attribute 27 decides; a message without it counts as received from elsewhere.
StatusCode pmsMsgCreatedHere(MsgHandle msg, bool* out) {
  *out = attrTrue(msg, kAttrOwn);
  return 0;
}

bool pmsIsPackName(const PStrByte* name) { return samePrimary(pelkoint::fromPStr(name), kPackName); }

// ---- the state -----------------------------------------------------------------------------
StatusCode pmsAttachStateCreate(MsgHandle msg) {
  // May be called again: store data and state that exist are kept.
  if (!msg->storeData) msg->storeData = new PmsMsgData;
  PmsMsgData* d = pmsMsgData(msg);
  if (!d->attach) d->attach = new PmsAttachState;
  return 0;
}

// Hands out a copy, so changes to it reach the message only through pmsAttachStateSet. Either
// output may be null.
StatusCode pmsAttachStateGet(MsgHandle msg, PmsAttachState* out, MsgId* id) {
  PmsAttachState* a = stateOf(msg);
  if (!a) return logCode(kPkoNotFound, __LINE__);
  if (out) *out = *a;
  if (id) *id = msg->id;
  return 0;
}
StatusCode pmsAttachStateSet(MsgHandle msg, const PmsAttachState& in) {
  PmsAttachState* a = stateOf(msg);
  if (!a) return logCode(kPkoNotFound, __LINE__);
  *a = in;
  return 0;
}

StatusCode pmsAttachStateFree(MsgHandle msg) {
  PmsMsgData* d = pmsMsgData(msg);
  if (!d || !d->attach) return 0;
  // Changed descriptors must reach the service before the state that holds them is deleted.
  if (StatusCode st = pmsAttachListSave(msg)) return st;  // the state is kept for another try
  delete d->attach;
  d->attach = nullptr;
  return 0;
}

StatusCode pmsAttachListFromParts(const std::vector<pko::BodyPartInfo>& parts, uint16_t count,
                                  std::vector<PmsPartInfo>& out) {
  out.clear();
  // The count reported by the service is not taken beyond the entries present or beyond the limit.
  const size_t n = std::min<size_t>({count, parts.size(), kPmsPartsMax});
  for (size_t i = 0; i < n; ++i) {
    PmsPartInfo p = pmsPartInfoFromBytes(parts[i].data());
    // Mark and part number are set from the position, whatever the bytes said, so that an entry's
    // part equals its index.
    p.mark = 1;
    p.part = uint8_t(i);
    out.push_back(std::move(p));
  }
  return 0;
}

// Fills the descriptor list once; further calls return at once until pmsAttachListSave drops it.
// The first load also records which names are foreign. If the message has attachments but no
// attribute 9, names and count are rebuilt from the descriptors.
StatusCode pmsAttachListLoad(MsgHandle msg) {
  PmsAttachState* a = stateOf(msg);
  if (!a) return internal(kPkoNotFound, __LINE__);
  if (a->loaded) return 0;
  // The work passes to the header read, whose status is returned. A caller that needs the list
  // must still test loaded, as pmsFindAttachment does.
  if (msg->flags & kMsgHeaderUnread) return pmsReadMessageHeader(msg);
  std::vector<pko::BodyPartInfo> parts(kPmsPartsMax);
  for (auto& p : parts) p.fill(0);
  uint16_t count = 0;
  // A message not yet stored has no list at the service.
  if (!(msg->flags & kMsgNew)) {
    const PkoSessionState& s = pkoState();
    const std::string id = pmsMsgIdText(msg->id);
    const StatusCode st = pkoapiGetMailBodyPartList(s.session, id, parts, count);
    // No list at the service is an empty list, not an error.
    if (st == kPkoNotFound) count = 0;
    else if (st) return logCode(st, __LINE__);
    // Names in a received message may repeat, and pmsFindAttachment returns the first match, so a
    // second part of the same name would be out of reach. The changed list is written back at once
    // to keep the service and this copy alike.
    if (!attrTrue(msg, kAttrOwn)) {
      bool changed = false;
      if (StatusCode u = pkorecvUniquePartNames(parts, count, &changed)) return internal(u, __LINE__);
      if (changed)
        if (StatusCode w = pkoapiStoreMailBodyPartList(s.session, id, parts, count)) return logCode(w, __LINE__);
    }
  }
  if (StatusCode st = pmsAttachListFromParts(parts, count, a->list)) return internal(st, __LINE__);
  a->loaded = true;
  a->changed = 0;
  // What the server holds now is the sender's, not the local user's: those
  // names are never opened as local files (unless put in here this run).
  if (!a->namesRecorded) {
    // Recorded once for the life of the state. After a save the list is loaded again, and names
    // the local user has added since must not turn foreign then.
    a->namesRecorded = true;
    if (!(msg->flags & kMsgNew)) {
      std::vector<std::string> given;
      if (StatusCode st = names9(msg, given)) return internal(st, __LINE__);
      // Both sources are taken, since the descriptors and attribute 9 may differ.
      for (const PmsPartInfo& p : a->list) given.push_back(p.name);
      for (const std::string& n : given)
        if (!n.empty() && !gLocalNames.count(localKey(msg, n))) a->foreign.push_back(nameKey(n));
    }
  }
  // With only entry 0 there is nothing to name, and an attribute 9 already present is not
  // overwritten.
  if (a->list.size() <= 1 || entryOf(msg, kAttrNames)) return 0;
  std::vector<AttrValue> names;
  // When attribute 25 is true the names keep the spelling of the descriptors; otherwise they are
  // normalised.
  const bool plain = attrTrue(msg, kAttrUnsent);
  for (size_t i = 1; i < a->list.size(); ++i) {
    AttrValue v;
    PStrByte p[256] = {};
    if (plain) pelkoint::toPStr(a->list[i].name, p);
    else mtlNormalizePath(a->list[i].name.c_str(), p);
    valSetText(&v, p, kValText);
    names.push_back(v);
  }
  if (StatusCode st = setList(msg, kAttrNames, kNamesElement, names)) return internal(st, __LINE__);
  if (StatusCode st = setCount(msg, names.size())) return internal(st, __LINE__);
  PStrByte pack[256];
  pelkoint::toPStr(kPackName, pack);
  // The pack part has a descriptor like the others but must not show up as an attachment. Taking
  // its name out also corrects the count set above.
  return pmsAttachNameRemove(msg, pack);
}

// Sends a changed list to the service, then forgets it, so that the next use loads it afresh.
// Pointers and indexes into the list are not valid after this call.
StatusCode pmsAttachListSave(MsgHandle msg) {
  PmsAttachState* a = stateOf(msg);
  if (!a || !a->loaded) return 0;
  // A message about to be deleted needs no descriptors stored; its list is just dropped.
  if (a->changed && !(msg->flags & kMsgDeleteOnRelease)) {
    std::vector<pko::BodyPartInfo> parts(kPmsPartsMax);
    for (auto& p : parts) p.fill(0);
    for (size_t i = 0; i < a->list.size() && i < kPmsPartsMax; ++i) pmsPartInfoToBytes(a->list[i], parts[i].data());
    const PkoSessionState& s = pkoState();
    // A failed store keeps the list and its mark: the descriptors of parts
    // already written must reach the service at the next try.
    if (StatusCode st = pkoapiStoreMailBodyPartList(s.session, pmsMsgIdText(msg->id), parts,
                                                    uint16_t(a->list.size())))
      return logCode(st, __LINE__);
    a->changed = 0;
  }
  a->list.clear();
  a->loaded = false;
  a->changed = 0;
  return 0;
}

// Loads the list if needed and finds an entry by name. A null name means entry 0; a given name is
// searched from entry 1 on, so it cannot hit entry 0. Outputs may be null and are left alone when
// nothing is found. kPkoNotFound is an ordinary answer here and is not logged.
StatusCode pmsFindAttachment(MsgHandle msg, const PStrByte* name, PmsPartInfo* out, uint16_t* part) {
  if (StatusCode st = pmsAttachListLoad(msg)) return st;
  PmsAttachState* a = stateOf(msg);
  if (!a || !a->loaded) return internal(kPkoNotFound, __LINE__);
  if (!name) {
    if (a->list.empty()) return kPkoNotFound;
    if (out) *out = a->list[0];
    if (part) *part = 0;
    return 0;
  }
  const std::string wanted = pelkoint::fromPStr(name);
  for (size_t i = 1; i < a->list.size(); ++i)
    if (sameName(a->list[i].name, wanted)) {
      if (out) *out = a->list[i];
      if (part) *part = uint16_t(i);
      return 0;
    }
  return kPkoNotFound;
}

// Replaces the entry of the same name or appends a new one; an empty name addresses entry 0. Only
// the copy in memory changes, and pmsAttachListSave carries it to the service later. The part
// number in info is ignored in favour of the position.
StatusCode pmsAttachPutInfo(MsgHandle msg, const PmsPartInfo& info, uint16_t* part) {
  if (!stateOf(msg)) return internal(kPkoNotFound, __LINE__);
  PStrByte name[256] = {};
  pelkoint::toPStr(info.name.substr(0, kPmsPartNameMax), name);
  uint16_t at = 0;
  StatusCode st = pmsFindAttachment(msg, info.name.empty() ? nullptr : name, nullptr, &at);
  if (st && st != kPkoNotFound) return st;
  PmsAttachState* a = stateOf(msg);
  PmsPartInfo entry = info;
  entry.name = info.name.substr(0, kPmsPartNameMax);
  if (st == 0) {
    entry.part = uint8_t(at);
    a->list[at] = entry;
  } else {
    // A first named entry in an empty list needs two places: the placeholder takes 0 and the
    // attachment 1. In a list of three the new entry simply becomes part 3.
    const size_t extra = (a->list.empty() && !entry.name.empty()) ? 2 : 1;
    // Tested before anything is appended, so a full list stays unchanged.
    if (a->list.size() + extra > kPmsPartsMax) return logCode(kPmsTooManyParts, __LINE__);
    if (extra == 2) a->list.push_back(placeholder());
    entry.part = uint8_t(a->list.size());
    at = entry.part;
    a->list.push_back(entry);
  }
  a->changed = 1;
  if (part) *part = at;
  return 0;
}

// ---- name attributes ---------------------------------------------------------------------------
StatusCode pmsAttachNameAdd(MsgHandle msg, const PStrByte* name, TimeInterval dateTime) {
  const std::string text = pelkoint::fromPStr(name);
  AttrValue item;
  valSetText(&item, name, kValText);
  const MsgAttrEntry* e9 = entryOf(msg, kAttrNames);
  // The first name creates the list by itself.
  if (!e9) {
    if (StatusCode st = setList(msg, kAttrNames, kNamesElement, {item})) return internal(st, __LINE__);
    return 0;
  }
  std::vector<AttrValue> names;
  if (StatusCode st = pmsenv::listElements(e9->value, names)) return internal(st, __LINE__);
  // A name already listed is a success and leaves names and times as they are.
  for (const AttrValue& n : names)
    if (samePrimary(pmsenv::textOf(n), text)) return 0;
  names.push_back(item);
  if (StatusCode st = setList(msg, kAttrNames, kNamesElement, names)) return internal(st, __LINE__);
  // A time is added only to a times list that exists. The entry is looked up after attribute 9 was
  // set, because setting may move the entries.
  if (const MsgAttrEntry* e15 = entryOf(msg, kAttrTimes)) {
    std::vector<AttrValue> times;
    if (StatusCode st = pmsenv::listElements(e15->value, times)) return internal(st, __LINE__);
    AttrValue t;
    valSetTime(&t, kValDateTime, dateTime);
    times.push_back(t);
    if (StatusCode st = setList(msg, kAttrTimes, kValDateTime, times)) return internal(st, __LINE__);
  }
  return 0;
}

// Removes the first matching name together with its count and time. A name that is not listed is a
// success.
StatusCode pmsAttachNameRemove(MsgHandle msg, const PStrByte* name) {
  const MsgAttrEntry* e9 = entryOf(msg, kAttrNames);
  if (!e9) return 0;
  std::vector<AttrValue> names;
  if (StatusCode st = pmsenv::listElements(e9->value, names)) return internal(st, __LINE__);
  const std::string text = pelkoint::fromPStr(name);
  size_t index = names.size();
  for (size_t i = 0; i < names.size() && index == names.size(); ++i)
    if (samePrimary(pmsenv::textOf(names[i]), text)) index = i;
  if (index == names.size()) return 0;
  // An empty list is not kept: with the last name, names and count go altogether.
  if (names.size() == 1) {
    removeAttr(msg, kAttrNames);
    removeAttr(msg, kAttrCount);
  } else {
    names.erase(names.begin() + std::ptrdiff_t(index));
    if (StatusCode st = setList(msg, kAttrNames, kNamesElement, names)) return internal(st, __LINE__);
    if (StatusCode st = setCount(msg, names.size())) return internal(st, __LINE__);
  }
  if (const MsgAttrEntry* e15 = entryOf(msg, kAttrTimes)) {
    std::vector<AttrValue> times;
    if (StatusCode st = pmsenv::listElements(e15->value, times)) return internal(st, __LINE__);
    if (times.size() <= 1) {
      removeAttr(msg, kAttrTimes);
    } else if (index < times.size()) {
      times.erase(times.begin() + std::ptrdiff_t(index));
      if (StatusCode st = setList(msg, kAttrTimes, kValDateTime, times)) return internal(st, __LINE__);
    }
  }
  return 0;
}

// ---- part streams -------------------------------------------------------------------------------
StatusCode pmsPartClose(StreamHandle* handle) {
  // File streams and part streams share one handle type; values from kFstrFirstBodyPart on belong
  // to parts. An unopened handle is a success, so callers may close without testing.
  if (*handle == kPmsNoStream) return 0;
  if (*handle < kFstrFirstBodyPart) return fstrClose(handle);
  const StatusCode st = pmsStreamClose(handle);
  // A close whose flush failed leaves the slot open with its I/O closed; the
  // second close frees it.
  if (st) pmsStreamClose(handle);
  *handle = kPmsNoStream;
  // The status of the first close is the one returned, so a failed flush is not lost.
  return st;
}

// Opens the part for reading and asks its size, since a descriptor alone does not show that data
// was written. A failure is logged and counts as no data, which sends callers on to the local
// file.
bool pmsAttachPartHasData(MsgHandle msg, uint16_t part) {
  std::string folder;
  if (StatusCode st = folderOf(msg, folder)) {
    internal(st, __LINE__);
    return false;
  }
  StreamHandle h = kPmsNoStream;
  StatusCode st = pmsStreamOpen(folder.c_str(), msg->id.bytes.data(), part, 1, &h);
  int32_t size = 0;
  if (st == 0) st = pmsStreamSize(&h, &size);
  // Closed before the status is looked at, because the size call may fail with the stream open.
  if (h != kPmsNoStream) pmsPartClose(&h);
  if (st) {
    internal(st, __LINE__);
    return false;
  }
  return size > 0;
}

StatusCode pmsOpenAttachmentStream(MsgHandle msg, const PStrByte* name, bool* stored, StreamHandle* out,
                                   uint16_t mode) {
  *out = kPmsNoStream;
  uint16_t access = 0;
  // Turns the caller's mode into stream access: 1 writes, 2 reads, 4 appends. Other modes are
  // refused.
  switch (mode) {
    case 1: access = 2; break;
    case 2: access = 1; break;
    case 4: access = 4; break;
    default: return logCode(kPmsBadArgument, __LINE__);
  }
  uint16_t part = 0;
  StatusCode st = pmsFindAttachment(msg, name, nullptr, &part);
  if (st && st != kPkoNotFound) return st;
  const bool found = st == 0;
  // For reading, a part must hold data to count as stored; for writing or appending its descriptor
  // is enough, since the data is about to come.
  const bool isStored = found && (access != 1 || pmsAttachPartHasData(msg, part));
  if (stored) *stored = isStored;
  if (!isStored) {
    // The attachment's local file, for a name the local user put in here;
    // any other name without data is an empty attachment.
    const std::string path = name ? pelkoint::fromPStr(name) : std::string();
    if (path.empty() || isHiddenName(path) || !pmsAttachIsLocalName(msg, path)) {
      // A missing attachment is logged only when it was to be read.
      if (access == 1) return logCode(kPkoNotFound, __LINE__);
      return kPkoNotFound;
    }
    const char* fileMode = access == 1 ? "r" : access == 2 ? "w" : "a";
    StreamHandle h = kPmsNoStream;
    if ((st = fstrOpen(path.c_str(), fileMode, "r", &h))) {
      if (access == 1) return logCode(kPkoNotFound, __LINE__);
      return internal(st, __LINE__);
    }
    *out = h;
    return 0;
  }
  std::string folder;
  if ((st = folderOf(msg, folder))) return internal(st, __LINE__);
  StreamHandle h = kPmsNoStream;
  if ((st = pmsStreamOpen(folder.c_str(), msg->id.bytes.data(), part, access, &h))) {
    if (h != kPmsNoStream) pmsPartClose(&h);
    return internal(st, __LINE__);
  }
  *out = h;
  return 0;
}

// ---- writing an attachment from a producer ------------------------------------------------------
StatusCode pmsTextPartProducer(uintptr_t context, uint8_t* buffer, uint16_t size, uint16_t* count) {
  *count = 0;
  // The context is the address of an open stream handle, which stays with the caller and is not
  // closed here.
  auto* stream = reinterpret_cast<StreamHandle*>(context);
  if (!stream) return logCode(kPmsBadArgument, __LINE__);
  const StatusCode st = pmsStreamRead(stream, buffer, size, count);
  // A short read is reported as success with a smaller count; that count is what ends the loop in
  // pmsWriteAttachment.
  if (st && st != kPmsShortRead) return internal(st, __LINE__);
  return 0;
}

// Enters the descriptor, opens its part and fills it from the producer until a chunk is not full.
// The record supplies the time and the producer's context.
StatusCode pmsWriteAttachment(MsgHandle msg, const PStrByte* name, AttachProducerFn producer, AttachmentInfo* record) {
  if (!producer || !record || !name) return logCode(kPmsBadArgument, __LINE__);
  PmsPartInfo info;
  StatusCode st = pmsFindAttachment(msg, name, &info, nullptr);
  // An attachment that exists keeps the other fields of its descriptor and only gets a new time.
  if (st == kPkoNotFound) {
    info = PmsPartInfo{};
    info.name = pelkoint::fromPStr(name);
  } else if (st) {
    return internal(st, __LINE__);
  }
  const TimeValue when = TimeValue(record->dateTime);
  pmsAttachSetTime(&when, info);
  // Must come before the open, which finds the part through this descriptor; without it the name
  // would lead to a local file.
  if ((st = pmsAttachPutInfo(msg, info, nullptr))) return internal(st, __LINE__);
  StreamHandle h = kPmsNoStream;
  bool stored = false;
  if ((st = pmsOpenAttachmentStream(msg, name, &stored, &h, 1))) return internal(st, __LINE__);
  // Only a part of the message on the server is written here (79: the
  // attachment opened as a local file).
  if (h < kFstrFirstBodyPart) {
    pmsPartClose(&h);
    return logCode(kNotAPart, __LINE__);
  }
  std::vector<uint8_t> chunk(4096);
  uint16_t filled = 0;
  do {
    if ((st = producer(record->context, chunk.data(), uint16_t(chunk.size()), &filled))) break;
    // A producer that claims more than the buffer holds is stopped before the count is used for
    // writing.
    if (filled > chunk.size()) {
      st = logCode(kPmsBadArgument, __LINE__);
      break;
    }
    uint16_t written = 0;
    if (filled && (st = pmsStreamWrite(&h, chunk.data(), filled, &written))) {
      st = internal(st, __LINE__);
      break;
    }
    // Also compared when nothing was produced: both counts are then 0 and the loop ends normally.
    if (written != filled) {
      st = logCode(kPmsShortWrite, __LINE__);
      break;
    }
  } while (filled == chunk.size());
  if (StatusCode c = pmsPartClose(&h); st == 0 && c) st = internal(c, __LINE__);
  return st;
}

// ---- local names ------------------------------------------------------------------------------
bool pmsAttachIsLocalName(MsgHandle msg, const std::string& name) {
  if (name.empty() || isHiddenName(name)) return false;
  // A name noted in this run is local even if the message brought the same name.
  if (gLocalNames.count(localKey(msg, name))) return true;
  PmsAttachState* a = stateOf(msg);
  // Without a state it is not known which names came with the message, so none is taken as local.
  if (!a) return false;
  const std::string k = nameKey(name);
  return std::find(a->foreign.begin(), a->foreign.end(), k) == a->foreign.end();
}

// The note lasts for the whole run and so survives a save and reload of the list or a new state
// for the message.
void pmsAttachNoteLocalName(MsgHandle msg, const std::string& name) {
  if (!name.empty() && !isHiddenName(name)) gLocalNames.insert(localKey(msg, name));
}

void pmsAttachResetForTest() { gLocalNames.clear(); }

// ---- locating, removing, reconciling, storing, copying ------------------------------------------
StatusCode pmsAttachLocate(MsgHandle msg, const PStrByte* name, bool* stored) {
  *stored = false;
  uint16_t part = 0;
  // The server comes first: a part with data wins over a local file of the same name.
  StatusCode st = pmsFindAttachment(msg, name, nullptr, &part);
  if (st && st != kPkoNotFound) return st;
  if (st == 0 && pmsAttachPartHasData(msg, part)) {
    *stored = true;
    return 0;
  }
  const std::string path = pelkoint::fromPStr(name);
  if (!pmsAttachIsLocalName(msg, path)) return kPkoNotFound;
  TimeValue t = 0;
  // The file must exist now. Success with stored false tells the caller that the attachment is
  // this file.
  if (filGetPathTime(path.c_str(), &t)) return kPkoNotFound;
  return 0;
}

namespace {
// Cuts the part to length 0 but leaves its descriptor in the list. The stream is closed even if
// opening or cutting failed, and the first error is returned.
StatusCode emptyPart(MsgHandle msg, uint16_t part) {
  std::string folder;
  if (StatusCode st = folderOf(msg, folder)) return internal(st, __LINE__);
  StreamHandle h = kPmsNoStream;
  StatusCode st = pmsStreamOpen(folder.c_str(), msg->id.bytes.data(), part, 2, &h);
  if (st == 0) st = pmsStreamTruncate(&h);
  if (StatusCode c = pmsPartClose(&h); st == 0) st = c;
  return st ? internal(st, __LINE__) : 0;
}
}  // namespace

// Empties one part, or with a null name all parts but entry 0; with drop the descriptors go as
// well. The list changes in memory only and is marked for the next save.
StatusCode pmsAttachRemove(MsgHandle msg, const PStrByte* name, bool drop) {
  if (name) {
    uint16_t part = 0;
    if (StatusCode st = pmsFindAttachment(msg, name, nullptr, &part)) return st;
    // A part that cannot be emptied is still dropped from the list when
    // asked: its descriptor must not outlive a failed write of it.
    const StatusCode emptied = (msg->flags & kMsgNew) ? 0 : emptyPart(msg, part);
    // Without drop nothing in the list has changed yet, so the error can simply go back.
    if (emptied && !drop) return emptied;
    PmsAttachState* a = stateOf(msg);
    if (drop) {
      a->list.erase(a->list.begin() + part);
      for (size_t i = 0; i < a->list.size(); ++i) a->list[i].part = uint8_t(i);
      if (a->list.empty()) a->list.push_back(placeholder());
      a->changed = 1;
    }
    // With drop the error is returned only now, after the descriptor is gone.
    if (emptied) return emptied;
  } else {
    if (StatusCode st = pmsAttachListLoad(msg)) return st;
    PmsAttachState* a = stateOf(msg);
    // A new message has no parts on the server to empty.
    if (!(msg->flags & kMsgNew))
      for (size_t i = 1; i < a->list.size(); ++i)
        if (StatusCode st = emptyPart(msg, uint16_t(i))) return st;
    // Reached only when each part was emptied. Entry 0 is kept, as it is not an attachment.
    if (drop && a->list.size() > 1) a->list.resize(1);
  }
  if (drop) {
    PmsAttachState* a = stateOf(msg);
    if (a->list.empty()) a->list.push_back(placeholder());
    if (a->list.size() > kPmsPartsMax) return logCode(kPmsTooManyParts, __LINE__);
    a->changed = 1;
  }
  return 0;
}

// Brings the descriptors into line with attribute 9, which decides: descriptors without a name
// there are removed, names without a descriptor get one. File contents are not moved here;
// pmsAttachStoreFile does that afterwards.
StatusCode pmsAttachReconcile(MsgHandle msg) {
  std::vector<std::string> names;
  if (StatusCode st = names9(msg, names)) return internal(st, __LINE__);
  if (StatusCode st = pmsAttachListLoad(msg)) return internal(st, __LINE__);
  std::vector<std::string> keys;
  for (const std::string& n : names) keys.push_back(nameKey(n));
  if (!(msg->flags & kMsgNew)) {
    PmsAttachState* a = stateOf(msg);
    // Runs from the end because pmsAttachRemove erases the entry and shifts those behind it. With
    // three entries it visits 2 and 1, not 0.
    for (size_t i = a->list.size(); i-- > 1;) {
      const std::string n = a->list[i].name;
      // The pack part is missing from attribute 9 on purpose and must survive.
      if (nameKey(n) == "ATTRIBS.OVN") continue;
      if (std::find(keys.begin(), keys.end(), nameKey(n)) != keys.end()) continue;
      PStrByte p[256];
      pelkoint::toPStr(n, p);
      if (StatusCode st = pmsAttachRemove(msg, p, true)) return internal(st, __LINE__);
    }
  }
  for (const std::string& n : names) {
    PStrByte p[256];
    pelkoint::toPStr(n, p);
    StatusCode st = pmsFindAttachment(msg, p, nullptr, nullptr);
    if (st == 0) continue;
    if (st != kPkoNotFound) return internal(st, __LINE__);
    PmsPartInfo info;
    info.name = n;
    TimeValue t = 0;
    // A local file gives the descriptor its time. Any other name still gets a descriptor, but
    // without a time.
    if (pmsAttachIsLocalName(msg, n) && filGetPathTime(n.c_str(), &t) == 0) {
      pmsAttachSetTime(&t, info);
      pmsAttachNoteLocalName(msg, n);
    }
    if ((st = pmsAttachPutInfo(msg, info, nullptr))) return internal(st, __LINE__);
  }
  return 0;
}

// Uploads the local file of one attachment into its part. The descriptor is entered first, then
// the file is copied and both streams are closed.
StatusCode pmsAttachStoreFile(MsgHandle msg, const PStrByte* name) {
  bool stored = false;
  StatusCode st = pmsAttachLocate(msg, name, &stored);
  if (st == kPkoNotFound) return logCode(st, __LINE__);
  if (st) return internal(st, __LINE__);
  // Data already on the server is not written again, so the call may be repeated.
  if (stored) return 0;
  const std::string path = pelkoint::fromPStr(name);
  TimeValue t = 0;
  if ((st = filGetPathTime(path.c_str(), &t))) return logCode(kPkoNotFound, __LINE__);
  // Noted so that a later load does not take the name for one that came with the message.
  pmsAttachNoteLocalName(msg, path);
  PmsPartInfo info;
  info.name = path;
  pmsAttachSetTime(&t, info);
  if ((st = pmsAttachPutInfo(msg, info, nullptr))) return internal(st, __LINE__);
  StreamHandle file = kPmsNoStream, part = kPmsNoStream;
  if ((st = fstrOpen(path.c_str(), "r", "r", &file))) return logCode(kPkoNotFound, __LINE__);
  bool isPart = false;
  st = pmsOpenAttachmentStream(msg, name, &isPart, &part, 1);
  // Without this test a stream on a local file could be taken for the part.
  if (st) st = internal(st, __LINE__);
  else if (!isPart) st = logCode(kNotAPart, __LINE__);
  if (st == 0) st = copyChunks(&file, &part, __LINE__);
  if (StatusCode c = pmsPartClose(&part); st == 0 && c) st = internal(c, __LINE__);
  if (StatusCode c = pmsPartClose(&file); st == 0 && c) st = internal(c, __LINE__);
  return st;
}

// Copies one attachment between messages, descriptor first. The target gives it a part number of
// its own, while time and the other fields come from the source.
StatusCode pmsAttachCopyOne(MsgHandle source, MsgHandle target, const PStrByte* name) {
  PmsPartInfo info;
  uint16_t part = 0;
  if (StatusCode st = pmsFindAttachment(source, name, &info, &part)) return st;
  if (StatusCode st = pmsAttachPutInfo(target, info, nullptr)) return internal(st, __LINE__);
  // Without data there is nothing to copy, and the descriptor alone is the result.
  if (!pmsAttachPartHasData(source, part)) {
    // Only a local file of that name: the target's descriptor names it; a
    // name the source brought from elsewhere stays foreign in the target.
    if (!pmsAttachIsLocalName(source, info.name))
      if (PmsAttachState* a = stateOf(target)) a->foreign.push_back(nameKey(info.name));
    return 0;
  }
  StreamHandle from = kPmsNoStream, to = kPmsNoStream;
  bool stored = false;
  StatusCode st = pmsOpenAttachmentStream(source, name, &stored, &from, 2);
  if (st) return internal(st, __LINE__);
  // Opened for writing, which needs only the descriptor entered above and not yet any data.
  st = pmsOpenAttachmentStream(target, name, &stored, &to, 1);
  if (st) st = internal(st, __LINE__);
  else if (!stored) st = logCode(kNotAPart, __LINE__);
  if (st == 0) st = copyChunks(&from, &to, __LINE__);
  // The target is closed first and its error counts first, since a failed flush there means the
  // copy is incomplete.
  if (StatusCode c = pmsPartClose(&to); st == 0 && c) st = internal(c, __LINE__);
  if (StatusCode c = pmsPartClose(&from); st == 0 && c) st = internal(c, __LINE__);
  return st;
}
