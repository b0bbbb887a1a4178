// Bring-up shared by the network adapter's benchmarks: the DOS drives of a
// scratch folder, the product resources, a network root with Ann and Bob,
// and the adapter logged in as one of them on fixed clocks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "dosfs.h"
#include "env.h"
#include "fil.h"
#include "intl.h"
#include "log.h"
#include "mem.h"
#include "modreg.h"
#include "pelko.h"
#include "pelkoint.h"
#include "pko.h"
#include "rsc.h"
#include "rsc_host_files.h"
#include "tm.h"

namespace pelkobench {

constexpr const char* kAnn = "Ann@Sales@Acme";
constexpr const char* kBob = "Bob@Sales@Acme";

inline uint32_t gNetClock = 800000000;
inline uint32_t gWaitClock = 1000000000;
inline uint32_t waitNow() { return gWaitClock; }
inline void waitPause() { ++gWaitClock; }

// Drive T: is `drive` (its USER folder the mail directory), the log goes to
// `logPath`, the root is made afresh with both users and `user` logged in
// there and through the adapter (`shortName` its short name, a length
// byte first). False when a step fails.
inline bool startAdapter(const std::string& drive, const std::string& root, const std::string& logPath,
                         const char* user, const uint8_t* shortName) {
  std::filesystem::create_directories(drive + "/USER");
  if (dos::configure(("C=/;T=" + drive).c_str(), "")) return false;
  logSetPath(logPath.c_str());
  logSetEnabled(false);
  memInit();
  rscSetFileOps(rsctest::hostFileOps());
  rscInit();
  int16_t rsc = -1;
  if (rscOpenFile((std::string(OMAIL_PROGRAM_DIR) + "/OMAILUTL.RSC").c_str(), &rsc)) return false;
  intlSetResourceOps(nullptr);
  intlInit();
  tmInit();
  pko::resetProcessState();
  pko::setRootForTest(root);
  pko::setClockForTest([] { return gNetClock; });
  if (pko::adminCreateRoot(root)) return false;
  for (const char* u : {kAnn, kBob})
    if (pko::adminAddUser(u, "")) return false;
  if (pko::adminLogin(user)) return false;
  modreg::clearRegistry();
  modreg::installNetworkClient();
  pelkoint::resetForTest();
  static const PelkoClock clock{waitNow, waitPause};
  pelkoSetClock(&clock);
  envSetNetStoreMode(false);
  envSetLineWidth(80);
  filInit();
  envSetDirKind(kDirUser, "T:\\USER", nullptr);
  if (mtd_mta_setup()) return false;
  return pkoMtaInit(shortName, 0, 0, 0, 0, 0) == 0;
}

}  // namespace pelkobench
