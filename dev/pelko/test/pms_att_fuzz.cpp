// libFuzzer target: a body-part list as the mail service might hand it
// over (up to 11 descriptors of 144 bytes, names without a zero), taken into
// a message's list, searched by each of its names and by none, and added to.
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
  std::vector<pko::BodyPartInfo> parts;
  for (size_t at = 0; at + kPmsPartInfoSize <= size && parts.size() < kPmsPartsMax + 2; at += kPmsPartInfoSize) {
    pko::BodyPartInfo p{};
    std::memcpy(p.data(), data + at, kPmsPartInfoSize);
    parts.push_back(p);
  }
  const uint16_t count = size ? uint16_t(data[0] % 14) : 0;
  MsgId id;
  std::memcpy(id.bytes.data(), "M1", 2);
  id.bytes[16] = 3;
  MsgHandle msg = nullptr;
  if (msgNewBlock(FolderRef{1, 3}, &msg, id) != 0) return 0;
  msg->flags = 0;
  if (pmsInitMessage(msg) == 0) {
    PmsAttachState* a = pmsMsgData(msg)->attach;
    if (pmsAttachListFromParts(parts, count, a->list) == 0) {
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
    }
  }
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
