// libFuzzer target: the bytes of a packed-attributes part as the service
// might return them, unpacked into a message of the network store, and the
// attachment names kept in step.
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "attr.h"
#include "deroz.h"
#include "dosfs.h"
#include "intl.h"
#include "log.h"
#include "mem.h"
#include "ms.h"
#include "mtlpack.h"
#include "nmt.h"
#include "pelkoint.h"
#include "pmsint.h"
#include "rsc.h"
#include "pelko_fuzz_util.h"
#include "util_fuzz.h"
#include "val.h"

namespace {

bool gReady = false;

bool setUp() { return pelkofuzz::startCore(true, true); }

int entry(const uint8_t* data, size_t size) {
  if (!gReady) gReady = setUp();
  if (!gReady) return 0;
  MsgId id;
  std::memcpy(id.bytes.data(), "M1", 2);
  id.bytes[16] = 3;
  MsgHandle msg = nullptr;
  if (msgNewBlock(FolderRef{1, 3}, &msg, id) != 0) return 0;
  msg->flags = 0;
  if (pmsInitMessage(msg) == 0) {
    const std::vector<uint8_t> bytes(data, data + size);
    pmsPackUnpackBytes(msg, bytes);
    PStrByte name[256];
    pelkoint::toPStr("ATTRIBS.OVN", name);
    pmsAttachNameRemove(msg, name);
    pmsPackScanObjects(msg);
  }
  msg->flags = 0;
  pmsFreeMessage(msg);  // the store dispatch is not the network store here
  msgReleaseEx(msg, kMsgReleaseFree, nullptr);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gReady = setUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  entry(data, size);
  fuzz::checkHandles(data, size, entry);
  return 0;
}
