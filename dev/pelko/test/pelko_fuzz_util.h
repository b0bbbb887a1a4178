// The network adapter's fuzz targets start the same pieces of the core: the
// memory manager, typed values, the product resource file (copied into the
// scratch folder, mapped as drive T), the international tables, the name
// table and the attribute table, with the adapter in extended mode.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "attr.h"
#include "dosfs.h"
#include "env.h"
#include "fil.h"
#include "intl.h"
#include "log.h"
#include "mem.h"
#include "ms.h"
#include "deroz.h"
#include "nmt.h"
#include "pelkoint.h"
#include "pmsint.h"
#include "rsc.h"
#include "util_fuzz.h"
#include "val.h"

namespace pelkofuzz {

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "cannot start: %s\n", what);
  std::abort();
}

// The product resource file, from the build's program directory beside the
// fuzz programs, copied into the folder `dir`.
inline void copyResourceFile(const std::string& dir) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  for (const auto& p : {self.parent_path().parent_path() / "bin" / "OMAILUTL.RSC", self.parent_path() / "OMAILUTL.RSC"})
    if (std::filesystem::exists(p, ec)) {
      std::filesystem::copy_file(p, dir + "/OMAILUTL.RSC", std::filesystem::copy_options::overwrite_existing, ec);
      break;
    }
}

// Drive T over the host folder `drive` (with its USER folder, the user's
// directory), the log at `log`, the memory manager, the file layer, the
// product resource file and the international tables.
inline bool startOnDrive(const std::string& drive, const std::string& log) {
  std::filesystem::create_directories(drive + "/USER");
  logSetPath(log.c_str());
  memInit();
  copyResourceFile(drive);
  dos::configure(("T=" + drive).c_str(), "");
  dos::selectDisk('T' - 'A');
  filInit();
  rscInit();
  int16_t file = -1;
  if (rscOpenFile("T:\\OMAILUTL.RSC", &file) != 0) return false;
  intlInit();
  envSetDirKind(kDirUser, "T:\\USER", nullptr);
  return true;
}

// The attribute definitions as the name and attribute tables hold them,
// for the packer.
inline StatusCode defLookup(const PStrByte* name, uint16_t* attr) {
  NameId id = 0;
  StatusCode st = nmtLookup(name, kNmtAttrName, kNmtLookupOnly, 0, &id);
  *attr = uint16_t(id);
  return st;
}
inline StatusCode defProperty(uint16_t attr, uint16_t property, uint8_t* out) {
  return attrGetProperty(attr, property, out);
}
inline StatusCode defName(uint16_t attr, PStrByte out[256], uint16_t* kind) {
  NameKind k = 0;
  StatusCode st = nmtGetName(attr, out, &k);
  *kind = k;
  return st;
}
inline StatusCode defType(uint16_t attr, uint16_t* type) { return attrGetProperty(attr, kAttrPropType, type); }
inline const MtlAttrDefOps kTableDefs = {defLookup, defProperty, defName, defType};

inline void cachePathOnT(char* out, size_t size) { std::snprintf(out, size, "T:\\ATTRIBS.C00"); }

// startOnDrive, then the name and attribute tables (the attribute cache on
// T) and messages packing as the store's do over those definitions.
inline bool startPacking(const std::string& drive, const std::string& log) {
  if (!startOnDrive(drive, log)) return false;
  attrSetCachePathSource(cachePathOnT);
  if (nmtInit(1) != 0 || attrInit(0) != 0) return false;
  mtlUseStoreMessages();
  mtlSetAttrDefOps(&kTableDefs);
  return true;
}

// messages: also the message table; packs: messages pack as the store's do.
inline bool startCore(bool messages, bool packs) {
  const std::string dir = fuzz::scratch();
  logSetPath((dir + "/omail.log").c_str());
  memInit();
  valInit();
  copyResourceFile(dir);
  fuzz::mapScratchDrive('T');
  rscInit();
  int16_t file = -1;
  if (rscOpenFile("T:\\OMAILUTL.RSC", &file) != 0) fail("the product resource file");
  intlInit();
  if (nmtInit(1) != 0) fail("the name table");
  if (attrInit(0) != 0) fail("the attribute table");
  if (messages) msgTableCreate();
  if (packs) mtlUseStoreMessages();
  pkoState().extended = true;
  return true;
}

// The start-up of the targets that work on network-store messages (the
// message table, packing as the store's messages do), once per program.
inline bool messagesReady() {
  static const bool ready = startCore(true, true);
  return ready;
}

// A message of the network store's folder {1, 3} with the id `name` (at
// most 16 characters), set up for the adapter; freed unchanged at the end.
class NetMessage {
 public:
  explicit NetMessage(const char* name) {
    MsgId id;
    std::memcpy(id.bytes.data(), name, std::min<size_t>(std::strlen(name), 16));
    id.bytes[16] = 3;
    if (msgNewBlock(FolderRef{1, 3}, &msg_, id) != 0) {
      msg_ = nullptr;
      return;
    }
    msg_->flags = 0;
    ready_ = pmsInitMessage(msg_) == 0;
  }
  ~NetMessage() {
    if (!msg_) return;
    msg_->flags = 0;
    pmsFreeMessage(msg_);  // the store dispatch is not the network store here
    msgReleaseEx(msg_, kMsgReleaseFree, nullptr);
  }
  NetMessage(const NetMessage&) = delete;
  NetMessage& operator=(const NetMessage&) = delete;

  MsgHandle get() const { return msg_; }
  bool made() const { return msg_ != nullptr; }
  // Made, and the adapter's own part of the message set up.
  bool ready() const { return ready_; }

 private:
  MsgHandle msg_ = nullptr;
  bool ready_ = false;
};

// One input: the target's work, then the check that it kept no handle.
inline int runInput(const uint8_t* data, size_t size, fuzz::FuzzEntry entry) {
  entry(data, size);
  fuzz::checkHandles(data, size, entry);
  return 0;
}

// Reads the input from the front.
struct Reader {
  const uint8_t* p;
  size_t n;
  size_t at = 0;
  bool get(void* out, size_t k) {
    if (n - at < k) return false;
    std::memcpy(out, p + at, k);
    at += k;
    return true;
  }
};

}  // namespace pelkofuzz
