// The scripted transport driver of mtl_fake_driver.h.
#include "mtl_fake_driver.h"

#include <algorithm>
#include <cstring>

#include "ms.h"
#include "val.h"

namespace mtltest {

// Holds the script and the record of a send run, both in this one global. The named entries of
// kScriptedSendDriver go through MtlScript::step, which logs the name and gives 0 or the planned
// fault, and the send entry also stores what it saw. Since the state is global, calls and counts
// add up until a test resets it.
MtlScript gScript;

// The name is logged before the fault is looked up, so a failing step still appears in calls.
StatusCode MtlScript::step(const char* name) {
  calls.emplace_back(name);
  auto it = faults.find(name);
  return it == faults.end() ? 0 : it->second;
}

namespace {

MsgHandle H(void* m) { return static_cast<MsgHandle>(m); }

bool hasAttr(MsgHandle m, uint16_t a) {
  AttrValue v;
  return msgGetRaw(m, a, &v) == 0;
}

std::string textOf(const AttrValue& v) {
  return std::string(reinterpret_cast<const char*>(v.payload.data() + 1), v.payload[0]);
}

TransportDriver makeDriver() {
  TransportDriver d{};
  d.mtd_mtl_net_loaded = [] { return StatusCode(0); };
  // The time is stored even when netTime makes the call fail.
  d.pnetGetTime = [](uint32_t* out) {
    *out = kScriptedNetTime;
    return gScript.netTime;
  };
  d.pkoGetUserIfReady = [](PStrByte* out) {
    static const char kUser[] = "NET USER";
    out[0] = static_cast<PStrByte>(std::strlen(kUser));
    std::memcpy(out + 1, kUser, out[0]);
    return StatusCode(0);
  };
  return d;
}

}  // namespace

// The entries are matched by position, so their order must follow the members of MtlSendDriver.
const MtlSendDriver kScriptedSendDriver = {
    [](void*) { return gScript.step("tag"); },
    [] { return gScript.step("pendingHook"); },
    [](void*, bool* send) {
      *send = gScript.sendNow;
      return gScript.step("prepare");
    },
    [](void*) { return gScript.step("begin"); },
    [](void*) { return gScript.step("msgid"); },
    [](void* m) {
      // A planned fault prevents the real copy; otherwise the status of mtlFileCopy is the step's
      // answer.
      StatusCode st = gScript.step("filecopy");
      return st ? st : mtlFileCopy(m);
    },
    [](void*, uint8_t* mode, uint8_t* force, uint8_t* infotype) {
      // The result here is the packs flag, so a fault planned for "mode" has no effect.
      gScript.step("mode");
      *mode = gScript.mode;
      *force = gScript.force;
      *infotype = gScript.infotype;
      return gScript.packs;
    },
    [] { return true; },
    [](AttrValue*, bool* changed) {
      *changed = gScript.resolveChanges;
      return gScript.step("resolve");
    },
    [](void* m, void* pending, uint8_t f1, uint8_t f2, uint8_t f3) {
      StatusCode st = gScript.step("send");
      // Runs before the message is examined, so changes made by the hook show in the notes below,
      // which are taken for failed sends too.
      if (gScript.onSend) gScript.onSend();
      gScript.flags[0] = f1;
      gScript.flags[1] = f2;
      gScript.flags[2] = f3;
      gScript.keySeen = hasAttr(H(m), 32);
      gScript.pendingSeen = pending != nullptr;
      gScript.pendingKeySeen = pending && hasAttr(H(pending), 32);
      AttrValue s;
      if (msgGetRaw(H(m), 3, &s) == 0) gScript.subjectSent = textOf(s);
      if (st == 0) {
        ++gScript.sends;
        gScript.subjectsSent.push_back(gScript.subjectSent);
      }
      return st;
    },
    [] { return gScript.step("end"); },
};

const TransportDriver* scriptedDriver() {
  static const TransportDriver d = makeDriver();
  return &d;
}

}  // namespace mtltest
