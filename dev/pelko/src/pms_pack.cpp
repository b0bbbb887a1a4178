// The packed attributes of a network-store message: the attributes the
// envelope has no field for travel in the hidden part "ATTRIBS.OVN", which
// the commit rewrites from its pack list and the whole read unpacks.
#include <algorithm>
#include <cstring>

#include "env.h"
#include "fil.h"
#include "fstr.h"
#include "log.h"
#include "ms.h"
#include "mtlpack.h"
#include "pelkoint.h"
#include "pmsint.h"
#include "tm.h"
#include "val.h"

namespace {

// Keeps a pack state per message and moves packed attributes between the message and its hidden
// part. A read goes from pmsPackRead through mtlUnpackAttachment, which calls
// pmsPackObjectCallback to record where an object's bytes lie; a write takes the ids gathered by
// pmsPackAddAttribute and packs them in pmsPackWrite. Object offsets refer to the stored part
// while location is 1 and to a temp file once it is 2, so pmsObjectsToTempFile has to run before
// the part is rewritten. The functions that use the state need pmsPackStateCreate first. The last
// group serves ordinary attachments through the same part streams.
const char kSrc[] = "\\dev\\pelko\\src\\pms_pck.cpp";

StatusCode logCode(StatusCode st, int line) {
  logAt(kSrc, line)(1, nullptr, "Error Code %d", static_cast<int>(st));
  return st;
}
StatusCode internal(StatusCode st, int line) { return logInternalErrorAt(kSrc, line)(st, nullptr); }

constexpr char kPackName[] = "ATTRIBS.OVN";
constexpr uint16_t kAttrEncrypted = 35;
// None and Objects record what a scan of the attributes found, Unsettled means that scan is still
// due, and Reading means readStream is open and belongs to the state.
constexpr uint16_t kFlagNone = 0x0001, kFlagObjects = 0x0002, kFlagUnsettled = 0x0004, kFlagReading = 0x0008;
// The stream calls take 16-bit lengths, so a chunk must stay below 65536 bytes.
constexpr size_t kChunk = 4096;
constexpr StatusCode kNotBuilt98 = 98;  // objects no longer in ATTRIBS.OVN

PmsPackState* stateOf(MsgHandle msg) {
  PmsMsgData* d = pmsMsgData(msg);
  return d ? d->pack : nullptr;
}

void packName(PStrByte out[256]) { pelkoint::toPStr(kPackName, out); }

// An object value: a long text whose three part slots are in use, the third filled.
bool holdsObject(const AttrValue& v) {
  if ((v.type & kValTypeBits) != kValMultiText) return false;
  const uint8_t* p = v.payload.data();
  // The payload opens with the part count, low byte first (03 00 here), and the third slot's
  // handle is looked up at byte 12.
  return uint16_t(p[0] | p[1] << 8) == 3 && valGetHandle(p + 12) != nullptr;
}

}  // namespace

// Can be called repeatedly: store data and a pack state that already exist are kept with their
// contents.
StatusCode pmsPackStateCreate(MsgHandle msg) {
  if (!msg->storeData) msg->storeData = new PmsMsgData;
  PmsMsgData* d = pmsMsgData(msg);
  if (!d->pack) d->pack = new PmsPackState;
  return 0;
}

StatusCode pmsPackStateFree(MsgHandle msg) {
  PmsMsgData* d = pmsMsgData(msg);
  if (!d || !d->pack) return 0;
  PmsPackState* p = d->pack;
  // Detached before the cleanup, so stateOf no longer finds a state that is being taken apart.
  d->pack = nullptr;
  p->objects.clear();
  p->packList.clear();
  StatusCode st = 0;
  if (p->location == 2) {
    if (StatusCode c = pmsPartClose(&p->tempFile)) st = internal(c, __LINE__);
    // The file goes even when its last flush failed: nothing reads it again.
    if (StatusCode c = filDelete(p->tempPath.c_str()); c && st == 0) st = internal(c, __LINE__);
    p->location = 1;
  }
  if (p->flags & kFlagReading) {
    // The close runs even after an earlier failure, but the first error is the one returned.
    if (StatusCode c = pmsPartClose(&p->readStream); c && st == 0) st = internal(c, __LINE__);
    p->flags &= uint16_t(~kFlagReading);
  }
  delete p;
  return st;
}

StatusCode pmsPackStateGet(MsgHandle msg, PmsPackState* out) {
  PmsPackState* p = stateOf(msg);
  if (!p) return logCode(kPkoNotFound, __LINE__);
  *out = *p;
  return 0;
}
// Replaces the whole state, so a caller who wants to change one field starts from the copy that
// pmsPackStateGet gives.
StatusCode pmsPackStateSet(MsgHandle msg, const PmsPackState& in) {
  PmsPackState* p = stateOf(msg);
  if (!p) return logCode(kPkoNotFound, __LINE__);
  *p = in;
  return 0;
}

StatusCode pmsPackScanObjects(MsgHandle msg) {
  PmsPackState* p = stateOf(msg);
  if (!p) return logCode(kPkoNotFound, __LINE__);
  bool objects = false;
  for (const MsgAttrEntry& e : msg->attrs)
    if (holdsObject(e.value)) objects = true;
  // An Objects bit that is already set stays set even when no attribute holds an object now; the
  // scan can add it but not take it away.
  p->flags = uint16_t((p->flags & (kFlagNone | kFlagObjects)) | (objects ? kFlagObjects : kFlagNone));
  return 0;
}

StatusCode pmsPackAddAttribute(MsgHandle msg, uint16_t attr) {
  PmsPackState* p = stateOf(msg);
  if (!p) return logCode(kPkoNotFound, __LINE__);
  // Settles the object question before the first id is listed. The list itself is not checked for
  // duplicates: an id added twice is in it twice.
  if (p->flags & kFlagUnsettled) {
    if (StatusCode st = pmsPackScanObjects(msg)) return internal(st, __LINE__);
    p->flags &= uint16_t(~kFlagUnsettled);
  }
  p->packList.push_back(attr);
  return 0;
}

StatusCode pmsPackOpenStream(MsgHandle msg, StreamHandle* out, uint16_t access) {
  *out = kPmsNoStream;
  uint16_t mode = 0;
  // Translates the caller's access into the part stream's mode: 1 (read) becomes 2, 2 (write)
  // becomes 1, and 4 (read and rewrite in place) stays 4.
  switch (access) {
    case 1: mode = 2; break;
    case 2: mode = 1; break;
    case 4: mode = 4; break;
    default: return logCode(kPmsBadArgument, __LINE__);
  }
  PStrByte name[256];
  packName(name);
  StatusCode st = pmsFindAttachment(msg, name, nullptr, nullptr);
  // A message without a pack is an ordinary case, so this result goes back without being logged as
  // an internal error.
  if (st == kPkoNotFound) return st;
  if (st) return internal(st, __LINE__);
  bool stored = false;
  st = pmsOpenAttachmentStream(msg, name, &stored, out, mode);
  if (st == kPkoNotFound) return st;
  if (st) return internal(st, __LINE__);
  // A stream that is not the stored part is closed again and reported as not found, so callers
  // never take its bytes for a pack.
  if (!stored) {
    pmsPartClose(out);
    *out = kPmsNoStream;
    return kPkoNotFound;
  }
  return 0;
}

StatusCode pmsPackWrite(MsgHandle msg) {
  PmsPackState* p = stateOf(msg);
  if (!p) return logCode(kPkoNotFound, __LINE__);
  // The objects' offsets point into the part that is about to be rewritten, so their bytes must be
  // in the temp file before it is opened for writing.
  if (p->flags & kFlagObjects)
    if (StatusCode st = pmsObjectsToTempFile(msg)) return internal(st, __LINE__);
  PStrByte name[256];
  packName(name);
  StatusCode st = pmsFindAttachment(msg, name, nullptr, nullptr);
  // The first write of a pack makes the part's descriptor and its name entry; later writes reuse
  // both.
  if (st == kPkoNotFound) {
    PmsPartInfo info;
    info.name = kPackName;
    TimeValue now = 0;
    tmNow(&now);
    pmsAttachSetTime(&now, info);
    if ((st = pmsAttachPutInfo(msg, info, nullptr))) return internal(st, __LINE__);
    TimeInterval stamp = 0;
    tmNowValue(&stamp);
    if ((st = pmsAttachNameAdd(msg, name, stamp))) return internal(st, __LINE__);
  } else if (st) {
    return internal(st, __LINE__);
  }
  std::vector<AttrId> list(p->packList.begin(), p->packList.end());
  std::vector<uint8_t> bytes;
  if ((st = mtlPackMessage(msg, 2, 0, 1, &bytes, &list, 0))) return internal(st, __LINE__);
  StreamHandle h = kPmsNoStream;
  bool stored = false;
  if ((st = pmsOpenAttachmentStream(msg, name, &stored, &h, 1))) return internal(st, __LINE__);
  // Writes in chunks: 10000 bytes go out as 4096, 4096 and 1808. A count that falls short with
  // status 0 is turned into an error, which ends the loop.
  for (size_t at = 0; st == 0 && at < bytes.size(); at += kChunk) {
    const uint16_t n = uint16_t(std::min(kChunk, bytes.size() - at));
    uint16_t written = 0;
    st = pmsStreamWrite(&h, bytes.data() + at, n, &written);
    if (st == 0 && written != n) st = kPmsShortWrite;
  }
  // Closed after a failed write too; the close's own status counts only when the writes went well.
  if (StatusCode c = pmsPartClose(&h); st == 0) st = c;
  return st ? internal(st, __LINE__) : 0;
}

StatusCode pmsPackUnpackBytes(MsgHandle msg, const std::vector<uint8_t>& bytes) {
  // A pack read with a record skipped has set the others: it counts as read.
  const StatusCode st = mtlUnpackAttachment(msg, 2, &bytes, pmsPackObjectCallback);
  // Bytes that are no pack count as a missing pack, which pmsPackRead passes on without logging
  // and without removing the part's name.
  if (st == kMtlNotPacked) return kPkoNotFound;
  return st == kMtlSkipped ? 0 : st;
}

StatusCode pmsPackRead(MsgHandle msg, uint16_t) {
  // A message whose encrypted attribute is true is left alone: the call succeeds with its pack
  // unread.
  for (const MsgAttrEntry& e : msg->attrs)
    if (e.attr == kAttrEncrypted && (e.value.type & kValTypeBits) == kValBool && pmsBoolOf(e.value)) return 0;
  StreamHandle h = kPmsNoStream;
  StatusCode st = pmsPackOpenStream(msg, &h, 1);
  if (st) return st;
  std::vector<uint8_t> bytes;
  uint8_t buffer[kChunk];
  for (;;) {
    uint16_t got = 0;
    st = pmsStreamRead(&h, buffer, uint16_t(kChunk), &got);
    if (st == kPmsShortRead) st = 0;
    if (st) break;
    bytes.insert(bytes.end(), buffer, buffer + got);
    // A chunk that is not full marks the end. A part of exactly 8192 bytes takes a third read,
    // which brings 0 bytes.
    if (got < kChunk) break;
  }
  if (StatusCode c = pmsPartClose(&h); st == 0) st = c;
  if (st) return internal(st, __LINE__);
  st = pmsPackUnpackBytes(msg, bytes);
  if (st == kPkoNotFound) return st;
  if (st) return logCode(st, __LINE__);
  PStrByte name[256];
  packName(name);
  // Once the attributes are on the message, the hidden part's name leaves the attachment names. A
  // failed unpack returns earlier and keeps it.
  if ((st = pmsAttachNameRemove(msg, name))) return internal(st, __LINE__);
  return 0;
}

// ---- side objects ---------------------------------------------------------------------------------
PmsSideObject pmsSideObjectFromBytes(const std::array<uint8_t, 20>& in) {
  // Reads four bytes, low byte first: 34 12 00 00 gives 0x1234. The record holds the state at byte
  // 0, 32-bit fields at 2, 6, 10 and 16, and a 16-bit handle at 14.
  auto u32 = [&](size_t at) {
    return uint32_t(in[at]) | uint32_t(in[at + 1]) << 8 | uint32_t(in[at + 2]) << 16 | uint32_t(in[at + 3]) << 24;
  };
  PmsSideObject r;
  r.state = in[0];
  r.number = u32(2);
  r.offset = u32(6);
  r.length = u32(10);
  r.handle = uint16_t(in[14] | in[15] << 8);
  r.position = u32(16);
  return r;
}

std::array<uint8_t, 20> pmsSideObjectToBytes(const PmsSideObject& in) {
  // Byte 1 belongs to no field and comes out as zero, so a record read and written back loses
  // whatever stood there.
  std::array<uint8_t, 20> r{};
  auto put32 = [&](size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) r[at + i] = uint8_t(v >> (8 * i));
  };
  r[0] = in.state;
  put32(2, in.number);
  put32(6, in.offset);
  put32(10, in.length);
  r[14] = uint8_t(in.handle);
  r[15] = uint8_t(in.handle >> 8);
  put32(16, in.position);
  return r;
}

StatusCode pmsPackObjectCallback(void* message, uint32_t offset, uint32_t length, uint32_t* number) {
  *number = 0;
  auto msg = static_cast<MsgHandle>(message);
  PmsPackState* p = stateOf(msg);
  if (!p) return logCode(kPkoNotFound, __LINE__);
  // The offset counts from the start of the stored pack. After the move to the temp file it would
  // point into the wrong stream, so the object is refused.
  if (p->location != 1) return logCode(kNotBuilt98, __LINE__);
  PmsSideObject e;
  e.number = p->nextObject++;
  e.offset = offset;
  e.length = length;
  p->objects.push_back(pmsSideObjectToBytes(e));
  // Finding an object settles the question without a scan and leaves Reading as it was: 0x000C
  // becomes 0x000A.
  p->flags = uint16_t((p->flags & ~(kFlagNone | kFlagUnsettled)) | kFlagObjects);
  *number = e.number;
  return 0;
}

StatusCode pmsCopyStreamRange(StreamHandle* source, StreamHandle* target, uint32_t count) {
  std::vector<uint8_t> buffer(kChunk);
  // Copies from the two streams' current positions, so the caller seeks first. A count of 5000
  // takes steps of 4096 and 904, and a count of 0 succeeds without touching either stream.
  while (count > 0) {
    const uint16_t want = uint16_t(std::min<uint32_t>(uint32_t(kChunk), count));
    uint16_t got = 0;
    StatusCode st = pmsStreamRead(source, buffer.data(), want, &got);
    if (st && st != kPmsShortRead) return internal(st, __LINE__);
    // A source that ends early stops the copy: the object is damaged.
    if (got != want) return logCode(kPmsShortWrite, __LINE__);
    uint16_t written = 0;
    st = pmsStreamWrite(target, buffer.data(), got, &written);
    // The short-write status is let through here because the byte count below catches it and
    // reports kPmsShortWrite instead.
    if (st && st != kFstrShortWrite) return internal(st, __LINE__);
    if (written != got) return logCode(kPmsShortWrite, __LINE__);
    count -= got;
  }
  return 0;
}

StatusCode pmsObjectsToTempFile(MsgHandle msg) {
  PmsPackState* p = stateOf(msg);
  if (!p) return logCode(kPkoNotFound, __LINE__);
  // The objects are moved once; a second call finds them in the temp file and does nothing.
  if (p->location == 2) return 0;
  const char* dir = envTempDir();
  char path[260] = {};
  FileNumber number = 0;
  if (StatusCode st = filCreateUnique(dir ? dir : "", 0, sizeof path, path, &number)) return internal(st, __LINE__);
  StreamHandle file = kPmsNoStream;
  // Without a stream to own it, the new file has to be closed by its number and deleted here.
  if (StatusCode st = fstrAttach(&number, &file)) {
    filClose(&number);
    filDelete(path);
    return internal(st, __LINE__);
  }
  StatusCode st = 0;
  if (std::strlen(path) > 127) st = logCode(kPmsBadArgument, __LINE__);
  StreamHandle source = kPmsNoStream;
  bool ownSource = false;
  if (st == 0) {
    // An already open read stream is borrowed; otherwise the pack is opened here and ownSource
    // records that this function must close it.
    if (p->flags & kFlagReading) {
      source = p->readStream;
    } else {
      st = pmsPackOpenStream(msg, &source, 1);
      // A message with no stored pack is no error here, and the switch to location 2 still goes
      // on.
      if (st == kPkoNotFound) st = 0;
      else if (st) st = internal(st, __LINE__);
      else ownSource = true;
    }
  }
  // The new offsets go into a copy, so a failure halfway leaves the state's records valid for the
  // stored part.
  std::vector<std::array<uint8_t, 20>> moved = p->objects;
  if (st == 0 && source != kPmsNoStream) {
    uint32_t total = 0;
    for (auto& raw : moved) {
      PmsSideObject e = pmsSideObjectFromBytes(raw);
      if ((st = pmsStreamSeek(&source, int32_t(e.offset), 0))) {
        st = internal(st, __LINE__);
        break;
      }
      if ((st = pmsCopyStreamRange(&source, &file, e.length))) break;
      // Objects are laid end to end in the temp file: lengths 100 and 50 at offsets 4000 and 9000
      // end up at 0 and 100, with total at 150.
      e.offset = total;
      total += e.length;
      raw = pmsSideObjectToBytes(e);
    }
  }
  if (st) {
    // A borrowed read stream stays open after a failure, since the state still refers to it.
    if (ownSource) pmsPartClose(&source);
    pmsPartClose(&file);
    filDelete(path);
    return st;
  }
  p->objects = std::move(moved);
  p->tempPath = path;
  p->tempFile = file;
  p->location = 2;
  // With the objects moved, the state gives up its read stream. It is cleared there first and then
  // closed below through source, so pmsPackStateFree does not close it again.
  if (p->flags & kFlagReading) {
    p->flags &= uint16_t(~kFlagReading);
    p->readStream = kPmsNoStream;
    ownSource = true;
  }
  if (ownSource)
    if (StatusCode c = pmsPartClose(&source)) return internal(c, __LINE__);
  return 0;
}

// Moves the objects out of the stored part ahead of a change to it, scanning first if it is not
// yet known whether there are any.
StatusCode pmsPackPreserveObjects(MsgHandle msg) {
  PmsPackState* p = stateOf(msg);
  if (!p) return logCode(kPkoNotFound, __LINE__);
  if (p->flags & kFlagUnsettled) {
    if (StatusCode st = pmsPackScanObjects(msg)) return internal(st, __LINE__);
    p->flags &= uint16_t(~kFlagUnsettled);
  }
  if (!(p->flags & kFlagObjects)) return 0;
  if (StatusCode st = pmsObjectsToTempFile(msg)) return internal(st, __LINE__);
  return 0;
}

StatusCode pmsPackUpdateHeader(MsgHandle msg) {
  StreamHandle h = kPmsNoStream;
  StatusCode st = pmsPackOpenStream(msg, &h, 4);
  // A message without a pack has no header to refresh, which counts as success.
  if (st == kPkoNotFound) return 0;
  if (st) return internal(st, __LINE__);
  std::vector<uint8_t> bytes;
  uint8_t buffer[kChunk];
  for (;;) {
    uint16_t got = 0;
    st = pmsStreamRead(&h, buffer, uint16_t(kChunk), &got);
    if (st == kPmsShortRead) st = 0;
    if (st) break;
    bytes.insert(bytes.end(), buffer, buffer + got);
    if (got < kChunk) break;
  }
  const size_t size = bytes.size();
  if (st == 0) st = mtlPackUpdateHeader(msg, &bytes);
  // The block is refilled in place: the part keeps its length.
  if (st == 0 && bytes.size() != size) st = kPmsBadArgument;
  // Reading left the stream at the end of the part, so it must go back to the start for the new
  // bytes to cover the old ones.
  if (st == 0) st = pmsStreamSeek(&h, 0, 0);
  for (size_t at = 0; st == 0 && at < bytes.size(); at += kChunk) {
    const uint16_t n = uint16_t(std::min(kChunk, bytes.size() - at));
    uint16_t written = 0;
    st = pmsStreamWrite(&h, bytes.data() + at, n, &written);
    if (st == 0 && written != n) st = kPmsShortWrite;
  }
  if (StatusCode c = pmsPartClose(&h); st == 0) st = c;
  return st ? internal(st, __LINE__) : 0;
}

StatusCode pmsPackFinishImport(MsgHandle msg) { return pmsPackUpdateHeader(msg); }

StatusCode pmsPackRemove(MsgHandle msg) {
  PStrByte name[256];
  packName(name);
  StatusCode st = pmsAttachRemove(msg, name, true);
  if (st == kPkoNotFound) return st;
  if (st) return logCode(st, __LINE__);
  // The name goes only after the part has been removed; if there was no part, the early return
  // leaves the names untouched.
  if ((st = pmsAttachNameRemove(msg, name))) return logCode(st, __LINE__);
  return 0;
}

// ---- the store layer's attachment operations (slots 55-59) -----------------------------------------
StatusCode pmsOpenAttachment(MsgHandle msg, const uint8_t* name, StreamHandle* out) {
  *out = kPmsNoStream;
  if (!name) return logCode(kPmsBadArgument, __LINE__);
  if (StatusCode st = pmsFindAttachment(msg, name, nullptr, nullptr)) return logCode(st, __LINE__);
  bool stored = false;
  if (StatusCode st = pmsOpenAttachmentStream(msg, name, &stored, out, 2)) return internal(st, __LINE__);
  return 0;
}

StatusCode pmsSetAttachmentInfo(MsgHandle msg, const uint8_t* name, const AttachmentInfo* info) {
  if (!name || !info) return logCode(kPmsBadArgument, __LINE__);
  PmsPartInfo part;
  StatusCode st = pmsFindAttachment(msg, name, &part, nullptr);
  // A missing part is logged, but the caller still gets success.
  if (st == kPkoNotFound) {
    logCode(st, __LINE__);
    return 0;
  }
  if (st) return internal(st, __LINE__);
  // Only the date is taken from info; the descriptor's other fields go back as pmsFindAttachment
  // delivered them.
  const TimeValue when = TimeValue(info->dateTime);
  pmsAttachSetTime(&when, part);
  if ((st = pmsAttachPutInfo(msg, part, nullptr))) return internal(st, __LINE__);
  return 0;
}

StatusCode pmsRemoveAttachment(MsgHandle, const uint8_t*) { return 0; }

StatusCode pmsAddAttachment(MsgHandle msg, const char* path, uint16_t kind, const uint8_t* name) {
  if (!name || !name[0]) return logCode(kPmsBadArgument, __LINE__);
  // Kind 1 adds only the name, kind 3 adds the name and copies the file, and another kind such as
  // 2 copies the file without listing a name.
  if (kind == 1 || kind == 3) {
    TimeInterval now = 0;
    tmNowValue(&now);
    if (StatusCode st = pmsAttachNameAdd(msg, name, now)) return internal(st, __LINE__);
  }
  if (kind == 1) {
    // The name alone: the local user's file, stored at the next send.
    pmsAttachNoteLocalName(msg, pelkoint::fromPStr(name));
    return 0;
  }
  if (!path || !*path) return logCode(kPmsBadArgument, __LINE__);
  StreamHandle source = kPmsNoStream;
  if (StatusCode st = fstrOpen(path, "r", "r", &source)) return internal(st, __LINE__);
  PmsPartInfo info;
  StatusCode st = pmsFindAttachment(msg, name, &info, nullptr);
  // Remembers whether the descriptor is new, because only then may a failed copy remove it; a part
  // that existed before is kept.
  const bool made = st == kPkoNotFound;
  if (made) {
    info = PmsPartInfo{};
    info.name = pelkoint::fromPStr(name);
    TimeValue now = 0;
    tmNow(&now);
    pmsAttachSetTime(&now, info);
    st = pmsAttachPutInfo(msg, info, nullptr);
  }
  if (st) {
    pmsPartClose(&source);
    if (kind == 3) pmsAttachNameRemove(msg, name);
    return internal(st, __LINE__);
  }
  StreamHandle part = kPmsNoStream;
  bool stored = false;
  st = pmsOpenAttachmentStream(msg, name, &stored, &part, 1);
  if (st == 0 && !stored) st = kPmsShortRead;  // 79: not a part
  if (st == 0) st = pmsStreamSeek(&source, 0, 0);
  std::vector<uint8_t> chunk(kChunk);
  while (st == 0) {
    uint16_t got = 0;
    st = pmsStreamRead(&source, chunk.data(), uint16_t(kChunk), &got);
    if (st == kPmsShortRead) st = 0;
    if (st) break;
    uint16_t written = 0;
    // A file whose length is a multiple of 4096 ends with an empty read, and nothing is written
    // for it.
    if (got) {
      st = pmsStreamWrite(&part, chunk.data(), got, &written);
      if (st == kFstrShortWrite) st = 0;
      if (st == 0 && written != got) st = logCode(kPmsShortWrite, __LINE__);
    }
    if (got < kChunk) break;
  }
  // Closing the written part can still fail the call, whereas the source was only read, so its
  // close status is ignored.
  if (StatusCode c = pmsPartClose(&part); st == 0) st = c;
  pmsPartClose(&source);
  if (st && made) {
    // A descriptor of ours for a part that did not get its data goes again.
    pmsAttachRemove(msg, name, true);
    if (kind == 3) pmsAttachNameRemove(msg, name);
  }
  return st ? internal(st, __LINE__) : 0;
}

// The handle arrives by value, so the caller's own variable keeps its old value and must not be
// used again.
StatusCode pmsCloseAttachment(MsgHandle, StreamHandle stream) { return pmsPartClose(&stream); }
