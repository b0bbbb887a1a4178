// libFuzzer target: arbitrary bytes as a deciphered "ENCRYPT.OVN", read by
// the network store's bundle reader into a message. Only the message type
// and sensitive attributes may come out of it.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "attr.h"
#include "deroz.h"
#include "dosfs.h"
#include "env.h"
#include "fil.h"
#include "fstr.h"
#include "intl.h"
#include "log.h"
#include "mem.h"
#include "ms.h"
#include "nmt.h"
#include "pelkoint.h"
#include "pmsint.h"
#include "rsc.h"
#include "util_fuzz.h"

namespace {

StatusCode defLookup(const PStrByte* name, uint16_t* attr) {
  NameId id = 0;
  StatusCode st = nmtLookup(name, kNmtAttrName, kNmtLookupOnly, 0, &id);
  *attr = uint16_t(id);
  return st;
}
StatusCode defProperty(uint16_t attr, uint16_t property, uint8_t* out) { return attrGetProperty(attr, property, out); }
StatusCode defName(uint16_t attr, PStrByte out[256], uint16_t* kind) {
  NameKind k = 0;
  StatusCode st = nmtGetName(attr, out, &k);
  *kind = k;
  return st;
}
StatusCode defType(uint16_t attr, uint16_t* type) { return attrGetProperty(attr, kAttrPropType, type); }
const MtlAttrDefOps kDefs = {defLookup, defProperty, defName, defType};

void cachePath(char* out, size_t size) { std::snprintf(out, size, "T:\\ATTRIBS.C00"); }

bool setUp() {
  std::filesystem::create_directories(fuzz::hostPath("drive/USER"));
  logSetPath(fuzz::hostPath("omail.log").c_str());
  memInit();
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  for (const auto& p : {self.parent_path().parent_path() / "bin" / "OMAILUTL.RSC", self.parent_path() / "OMAILUTL.RSC"})
    if (std::filesystem::exists(p, ec)) {
      std::filesystem::copy_file(p, fuzz::hostPath("drive/OMAILUTL.RSC"),
                                 std::filesystem::copy_options::overwrite_existing, ec);
      break;
    }
  dos::configure(("T=" + fuzz::hostPath("drive")).c_str(), "");
  dos::selectDisk('T' - 'A');
  filInit();
  rscInit();
  int16_t file = -1;
  if (rscOpenFile("T:\\OMAILUTL.RSC", &file) != 0) return false;
  intlInit();
  envSetDirKind(kDirUser, "T:\\USER", nullptr);
  attrSetCachePathSource(cachePath);
  if (nmtInit(1) != 0 || attrInit(0) != 0) return false;
  mtlUseStoreMessages();
  mtlSetAttrDefOps(&kDefs);
  return true;
}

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
