// libFuzzer target: a body-part list as the mail service might hand it
// over (up to 11 descriptors of 144 bytes, names without a zero), taken into
// a message's list, searched by each of its names and by none, and added to.
#include <cstring>
#include <string>
#include <vector>

#include "pelko_fuzz_util.h"

namespace {

int entry(const uint8_t* data, size_t size) {
  if (!pelkofuzz::messagesReady()) return 0;
  std::vector<pko::BodyPartInfo> parts;
  for (size_t at = 0; at + kPmsPartInfoSize <= size && parts.size() < kPmsPartsMax + 2; at += kPmsPartInfoSize) {
    pko::BodyPartInfo p{};
    std::memcpy(p.data(), data + at, kPmsPartInfoSize);
    parts.push_back(p);
  }
  const uint16_t count = size ? uint16_t(data[0] % 14) : 0;
  pelkofuzz::NetMessage m("M1");
  if (!m.ready()) return 0;
  MsgHandle msg = m.get();
  PmsAttachState* a = pmsMsgData(msg)->attach;
  if (pmsAttachListFromParts(parts, count, a->list) != 0) return 0;
  a->loaded = true;
  std::vector<std::string> names;
  for (const PmsPartInfo& p : a->list) names.push_back(p.name);
  for (const std::string& n : names) {
    PStrByte name[256];
    pelkoint::toPStr(n, name);
    PmsPartInfo found;
    uint16_t part = 0;
    pmsFindAttachment(msg, name, &found, &part);
    uint8_t back[kPmsPartInfoSize];
    pmsPartInfoToBytes(found, back);
    pmsIsPackName(name);
  }
  pmsFindAttachment(msg, nullptr, nullptr, nullptr);
  PmsPartInfo extra;
  extra.name = "EXTRA.TXT";
  pmsAttachPutInfo(msg, extra, nullptr);
  a->changed = 0;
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
