// Message flags of the network store: attributes 20 (read), 92, 47 and 25
// (unsent) also kept as the bits of attribute 149, written with the other
// attributes by the commit and set back from it when the header is read.
#include "log.h"
#include "ms.h"
#include "pelkoint.h"
#include "pmsint.h"
#include "val.h"

namespace {

const char kSrc[] = "\\dev\\pelko\\src\\pms_flg.cpp";

StatusCode logCode(StatusCode st, int line) {
  logAt(kSrc, line)(1, nullptr, "Error Code %d", static_cast<int>(st));
  return st;
}
StatusCode internal(StatusCode st, int line) { return logInternalErrorAt(kSrc, line)(st, nullptr); }

constexpr uint16_t kAttrFlags = 149;
// Bit order: 20, 92, 47, 25.
constexpr uint16_t kFlagAttrs[4] = {20, 92, 47, 25};

bool flag(MsgHandle msg, uint16_t attr) { return msgGetBoolRaw(msg, attr); }

// The four values as the commit leaves them: its coupling of the read
// marks runs after the flags are saved, so the saved bits follow it (else
// the next header read would set the marks back from stale bits).
struct Marks {
  bool r = false, a = false, f = false, u = false;
};
Marks coupled(MsgHandle msg) {
  Marks m{flag(msg, 20), flag(msg, 92), flag(msg, 47), flag(msg, 25)};
  const MsgAttrEntry *e20 = nullptr, *e92 = nullptr;
  for (const MsgAttrEntry& e : msg->attrs) {
    if ((e.value.type & kValTypeBits) == kValEmpty) continue;
    if (e.attr == 20) e20 = &e;
    if (e.attr == 92) e92 = &e;
  }
  if (e20 && e20->changed == 1) {
    if (m.r && e92) m.a = false;
  } else if (e92 && e92->changed == 1) {
    if (m.a) {
      if (e20 && m.r) {
        m.r = false;
        m.u = false;
      }
    } else {
      m.r = true;
    }
  }
  return m;
}

bool needed(const Marks& m) { return (m.a || !m.r) && (m.u || !m.f); }

uint32_t bitsOf(const Marks& m) {
  return (m.r ? 1u : 0u) | (m.a ? 2u : 0u) | (m.f ? 4u : 0u) | (m.u ? 8u : 0u);
}

}  // namespace

StatusCode pmsFlagsNeeded(MsgHandle msg, uint8_t* out) {
  const bool r = flag(msg, 20), a = flag(msg, 92), f = flag(msg, 47), u = flag(msg, 25);
  *out = ((a || !r) && (u || !f)) ? 1 : 0;
  return 0;
}

StatusCode pmsFlagsSave(MsgHandle msg) {
  const Marks m = coupled(msg);
  AttrValue old;
  const StatusCode present = msgGetRaw(msg, kAttrFlags, &old);
  if (present && present != kPkoNotFound) return logCode(present, __LINE__);
  if (!needed(m)) {
    if (present == kPkoNotFound) return 0;
    AttrValue none;
    valSetEmpty(&none);
    if (StatusCode st = msgSetReplace(msg, kAttrFlags, &none)) return internal(st, __LINE__);
    return 0;
  }
  const uint32_t bits = bitsOf(m);
  if (present == 0 && (old.type & kValTypeBits) == kValLong && uint32_t(valLongOf(old)) == bits) return 0;
  AttrValue v;
  valSetLong(&v, int32_t(bits));
  if (StatusCode st = msgSetReplace(msg, kAttrFlags, &v)) return internal(st, __LINE__);
  return 0;
}

StatusCode pmsFlagsLoad(MsgHandle msg) {
  AttrValue v;
  const StatusCode st = msgGetRaw(msg, kAttrFlags, &v);
  if (st == kPkoNotFound) return 0;
  if (st) return logCode(st, __LINE__);
  if ((v.type & kValTypeBits) != kValLong) return 0;
  const uint32_t bits = uint32_t(valLongOf(v));
  if (bits == 0) return 0;
  for (uint16_t a : {uint16_t(20), uint16_t(92), uint16_t(25), uint16_t(47)})
    if (StatusCode s = msgSetFalse(msg, a)) return internal(s, __LINE__);
  for (int i = 0; i < 4; ++i)
    if (bits & (1u << i))
      if (StatusCode s = msgSetTrue(msg, kFlagAttrs[i])) return internal(s, __LINE__);
  return 0;
}

StatusCode pmsFlagsToSummary(uint32_t bits, MessageSummary* summary) {
  if ((bits & 0xF) == 0) return 0;
  uint8_t f = uint8_t(summary->flags & ~(0x04 | 0x20 | 0x40));
  if (bits & 1) f |= 0x40;
  if (bits & 2) f |= 0x20;
  if (bits & 8) f |= 0x04;
  summary->flags = f;
  return 0;
}
