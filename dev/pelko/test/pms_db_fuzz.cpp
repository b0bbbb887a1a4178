// The folders database opened over arbitrary bytes with a fixed folder
// list: it loads or is rebuilt, and never crashes.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "dosfs.h"
#include "env.h"
#include "fil.h"
#include "intl.h"
#include "log.h"
#include "mem.h"
#include "modreg.h"
#include "pelko_fuzz_util.h"
#include "pelkoint.h"
#include "pko.h"
#include "pmsint.h"
#include "rsc.h"

namespace {

std::string gDir;
bool gReady = false;

bool setUp() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/pmsdbfuzzXXXXXX";
  if (!::mkdtemp(base.data())) return false;
  gDir = base;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(gDir, ec);
  });
  if (!pelkofuzz::startOnDrive(gDir + "/drive", gDir + "/omail.log")) return false;
  pko::setRootForTest(gDir + "/net");
  pko::adminCreateRoot(gDir + "/net");
  pko::adminAddUser("Ann@Sales@Acme", "");
  PkoSessionState& s = pkoState();
  s.savedLogin = s.loginCopy = "Ann@Sales@Acme";
  s.mailbox = "MAILSVC@Servers@Net";
  if (pko::PkoStartMailSession2(s.loginCopy, s.mailbox, s.mailRevision, s.session, s.sessionArea, s.sessionStamp))
    return false;
  // A fixed folder list: the standard folders and two own ones.
  if (pmsFolderDbOpen(s.session, s.mailbox, s.savedLogin) != 0) return false;
  pmsFolderDbClose();
  pko::PkoCreateMailFolder(s.session, s.savedLogin, "Projects");
  pko::PkoCreateMailFolder(s.session, s.savedLogin, "Zeta");
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!gReady) gReady = setUp();
  if (!gReady) return 0;
  {
    std::ofstream out(gDir + "/drive/USER/PELKOFDR.DB", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  const PkoSessionState& s = pkoState();
  const StatusCode st = pmsFolderDbOpen(s.session, s.mailbox, s.savedLogin);
  if (st == 0) {
    // Whatever it was, the database now answers for every standard folder.
    for (uint32_t id = 1; id <= 7; ++id) {
      uint8_t name[256];
      if (pmsFolderGetNames(FolderRef{id, 3}, name, nullptr) != 0) std::abort();
    }
  }
  pmsFolderDbClose();
  return 0;
}
