// libFuzzer target: a body-part list and the bytes of a packed-attributes
// part as the service might hand them over, taken into a message of the
// network store: the list with its names in attribute 9, the pack unpacked
// with its side objects registered (their offsets and lengths as the bytes
// say, past the end too), then the objects opened, sized, read and moved.
#include <cstring>
#include <vector>

#include "pelko_fuzz_util.h"

namespace {

int entry(const uint8_t* data, size_t size) {
  if (!pelkofuzz::messagesReady() || size == 0) return 0;
  // First byte: the descriptor count; then the descriptors; the rest is the pack.
  const uint16_t count = uint16_t(data[0] % 14);
  size_t at = 1;
  std::vector<pko::BodyPartInfo> parts;
  for (uint16_t i = 0; i < count && at + kPmsPartInfoSize <= size; ++i, at += kPmsPartInfoSize) {
    pko::BodyPartInfo p{};
    std::memcpy(p.data(), data + at, kPmsPartInfoSize);
    parts.push_back(p);
  }
  pelkofuzz::NetMessage m("M2");
  MsgHandle msg = m.get();
  if (m.ready()) {
    bool changed = false;
    pkorecvUniquePartNames(parts, uint16_t(parts.size()), &changed);
    PmsAttachState* a = pmsMsgData(msg)->attach;
    if (pmsAttachListFromParts(parts, uint16_t(parts.size()), a->list) == 0) {
      a->loaded = true;
      a->namesRecorded = true;
      for (size_t i = 1; i < a->list.size(); ++i) {
        PStrByte name[256];
        pelkoint::toPStr(a->list[i].name, name);
        a->foreign.push_back(a->list[i].name);
        pmsAttachNameAdd(msg, name, 0);
        bool stored = false;
        pmsAttachLocate(msg, name, &stored);
      }
      PStrByte pack[256];
      pelkoint::toPStr("ATTRIBS.OVN", pack);
      pmsAttachNameRemove(msg, pack);
    }
    const std::vector<uint8_t> bytes(data + at, data + size);
    pmsPackUnpackBytes(msg, bytes);
    PmsPackState state;
    if (pmsPackStateGet(msg, &state) == 0) {
      for (const auto& raw : state.objects) {
        const PmsSideObject e = pmsSideObjectFromBytes(raw);
        StreamHandle h = 0;
        if (pmsOpenObject(msg, e.number, 0, &h) == 0) {
          uint32_t n = 0;
          uint8_t buffer[256];
          pmsGetObjectSize(msg, h, &n);
          pmsReadObject(msg, h, 0, sizeof buffer, buffer, &n);
          pmsCloseObject(msg, h);
        }
      }
      pmsObjectsToTempFile(msg);
    }
    a->changed = 0;
  }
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
