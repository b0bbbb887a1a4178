// The packed attributes of a network-store message: the attributes the
// envelope has no field for travel in the hidden part "ATTRIBS.OVN", which
// the commit rewrites from its pack list and the whole read unpacks.
#include <algorithm>
#include <cstring>

#include "log.h"
#include "ms.h"
#include "mtlpack.h"
#include "pelkoint.h"
#include "pmsint.h"
#include "tm.h"
#include "val.h"

namespace {

const char kSrc[] = "\\dev\\pelko\\src\\pms_pck.cpp";

StatusCode logCode(StatusCode st, int line) {
  logAt(kSrc, line)(1, nullptr, "Error Code %d", static_cast<int>(st));
  return st;
}
StatusCode internal(StatusCode st, int line) { return logInternalErrorAt(kSrc, line)(st, nullptr); }

constexpr char kPackName[] = "ATTRIBS.OVN";
constexpr uint16_t kAttrEncrypted = 35;
constexpr uint16_t kFlagNone = 0x0001, kFlagObjects = 0x0002, kFlagUnsettled = 0x0004, kFlagReading = 0x0008;
constexpr size_t kChunk = 4096;

PmsPackState* stateOf(MsgHandle msg) {
  PmsMsgData* d = pmsMsgData(msg);
  return d ? d->pack : nullptr;
}

void packName(PStrByte out[256]) { pelkoint::toPStr(kPackName, out); }

// An object value: a long text whose three part slots are in use, the third filled.
bool holdsObject(const AttrValue& v) {
  if ((v.type & kValTypeBits) != kValMultiText) return false;
  const uint8_t* p = v.payload.data();
  return uint16_t(p[0] | p[1] << 8) == 3 && valGetHandle(p + 8) != nullptr;
}

}  // namespace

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
  d->pack = nullptr;
  if (p->flags & kFlagReading) {
    pmsPartClose(&p->readStream);
    p->flags &= uint16_t(~kFlagReading);
  }
  delete p;
  return 0;
}

StatusCode pmsPackStateGet(MsgHandle msg, PmsPackState* out) {
  PmsPackState* p = stateOf(msg);
  if (!p) return logCode(kPkoNotFound, __LINE__);
  *out = *p;
  return 0;
}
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
  p->flags = uint16_t((p->flags & (kFlagNone | kFlagObjects)) | (objects ? kFlagObjects : kFlagNone));
  return 0;
}

StatusCode pmsPackAddAttribute(MsgHandle msg, uint16_t attr) {
  PmsPackState* p = stateOf(msg);
  if (!p) return logCode(kPkoNotFound, __LINE__);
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
  switch (access) {
    case 1: mode = 2; break;
    case 2: mode = 1; break;
    case 4: mode = 4; break;
    default: return logCode(kPmsBadArgument, __LINE__);
  }
  PStrByte name[256];
  packName(name);
  StatusCode st = pmsFindAttachment(msg, name, nullptr, nullptr);
  if (st == kPkoNotFound) return st;
  if (st) return internal(st, __LINE__);
  bool stored = false;
  st = pmsOpenAttachmentStream(msg, name, &stored, out, mode);
  if (st == kPkoNotFound) return st;
  if (st) return internal(st, __LINE__);
  return 0;
}

StatusCode pmsPackWrite(MsgHandle msg) {
  PmsPackState* p = stateOf(msg);
  if (!p) return logCode(kPkoNotFound, __LINE__);
  if (p->flags & kFlagObjects)
    if (StatusCode st = pmsObjectsToTempFile(msg)) return internal(st, __LINE__);
  PStrByte name[256];
  packName(name);
  StatusCode st = pmsFindAttachment(msg, name, nullptr, nullptr);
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
  for (size_t at = 0; st == 0 && at < bytes.size(); at += kChunk) {
    const uint16_t n = uint16_t(std::min(kChunk, bytes.size() - at));
    uint16_t written = 0;
    st = pmsStreamWrite(&h, bytes.data() + at, n, &written);
    if (st == 0 && written != n) st = kPmsShortWrite;
  }
  if (StatusCode c = pmsPartClose(&h); st == 0) st = c;
  return st ? internal(st, __LINE__) : 0;
}

StatusCode pmsPackUnpackBytes(MsgHandle msg, const std::vector<uint8_t>& bytes) {
  // A pack read with a record skipped has set the others: it counts as read.
  const StatusCode st = mtlUnpackAttachment(msg, 2, &bytes, pmsPackObjectCallback);
  if (st == kMtlNotPacked) return kPkoNotFound;
  return st == kMtlSkipped ? 0 : st;
}

StatusCode pmsPackRead(MsgHandle msg, uint16_t) {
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
    if (got < kChunk) break;
  }
  if (StatusCode c = pmsPartClose(&h); st == 0) st = c;
  if (st) return internal(st, __LINE__);
  st = pmsPackUnpackBytes(msg, bytes);
  if (st == kPkoNotFound) return st;
  if (st) return logCode(st, __LINE__);
  PStrByte name[256];
  packName(name);
  if ((st = pmsAttachNameRemove(msg, name))) return internal(st, __LINE__);
  return 0;
}
