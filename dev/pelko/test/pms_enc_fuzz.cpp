// libFuzzer target: arbitrary bytes as a deciphered "ENCRYPT.OVN", read by
// the network store's bundle reader into a message. Only the message type
// and sensitive attributes may come out of it.
#include <fstream>
#include <string>

#include "pelko_fuzz_util.h"

namespace {

bool setUp() { return pelkofuzz::startPacking(fuzz::hostPath("drive"), fuzz::hostPath("omail.log")); }

bool mayHold(uint16_t attr) {
  if (attr == 19) return true;
  uint8_t flag = 0;
  return attrGetProperty(attr, kAttrPropSensitive, &flag) == 0 && flag != 0;
}

int readOne(const uint8_t* data, size_t size) {
  {
    std::ofstream f(fuzz::hostPath("drive/BUNDLE.TXT"), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  auto* msg = new MsgBlock{};
  msg->flags = kMsgNew | kMsgAllLoaded;
  pmsEncReadBundle(msg, "T:\\BUNDLE.TXT");
  for (const MsgAttrEntry& e : msg->attrs)
    if ((e.value.type & kValTypeBits) != kValEmpty && !mayHold(e.attr)) std::abort();
  for (MsgAttrEntry& e : msg->attrs) valFree(&e.value);
  delete msg;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = setUp();
  if (!ready) return 0;
  readOne(data, size);
  fuzz::checkHandles(data, size, readOne);
  return 0;
}
