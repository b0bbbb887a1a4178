// libFuzzer target: the bytes of a packed-attributes part as the service
// might return them, unpacked into a message of the network store, and the
// attachment names kept in step.
#include <vector>

#include "pelko_fuzz_util.h"

namespace {

int entry(const uint8_t* data, size_t size) {
  if (!pelkofuzz::messagesReady()) return 0;
  pelkofuzz::NetMessage m("M1");
  if (!m.ready()) return 0;
  MsgHandle msg = m.get();
  const std::vector<uint8_t> bytes(data, data + size);
  pmsPackUnpackBytes(msg, bytes);
  PStrByte name[256];
  pelkoint::toPStr("ATTRIBS.OVN", name);
  pmsAttachNameRemove(msg, name);
  pmsPackScanObjects(msg);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pelkofuzz::messagesReady();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return pelkofuzz::runInput(data, size, entry);
}
