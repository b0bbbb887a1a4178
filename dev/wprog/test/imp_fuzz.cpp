// libFuzzer entry: arbitrary bytes as an export file, read by the
// importer's scanner into a scratch file store on drive M (the program
// directory P holds the product resource file). After each input the
// folders it made are removed again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core.h"
#include "dosfs.h"
#include "env.h"
#include "exim.h"
#include "fil.h"
#include "fstr.h"
#include "log.h"
#include "lst.h"
#include "mem.h"
#include "ms.h"
#include "msf.h"
#include "util_fuzz.h"
#include "win.h"
#include "wprog_test_books.h"
#include "wprogboot.h"

namespace {

// Feeds each input to the importer as the file T:\IN.EXP and runs the read loop and then the rule
// import over it. The initialiser builds the scratch drives, creates the mailbox in a first start
// and leaves a second start running for all inputs, with output hooks that drop their text. Each
// input resets the importer's state before and after its run and then removes the folders that are
// not built in, so that one input does not fill the store for the next.
void quiet(const char*, size_t) {}
void quietPrint(const char*) {}

// Every folder but the built-in ones goes again.
void removeFolders() {
  ListHandle folders = nullptr;
  if (fdrListFolders(&folders, 0) != 0 || !folders) return;
  uint16_t n = 0;
  lstCount(folders, &n);
  for (uint16_t i = 0; i < n; ++i) {
    uint8_t e[22 + 256] = {};
    uint16_t full = 0;
    if (lstGetEx(folders, i, e, sizeof e, &full) != 0 || full < 8) continue;
    FolderRef ref;
    // The folder id is the entry's first four bytes, low byte first: 05 01 00 00 is folder 261.
    ref.id = uint32_t(e[0]) | uint32_t(e[1]) << 8 | uint32_t(e[2]) << 16 | uint32_t(e[3]) << 24;
    if (fdrIsBuiltIn(ref.id)) continue;
    FolderHandle h = nullptr;
    if (fdrGetHandle(ref, &h) != 0) continue;
    fdrEmpty(h);
    fdrDelete(h);
  }
  memDisposeHandle(folders);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  namespace fs = std::filesystem;
  const std::string root = fuzz::scratch();
  fs::create_directories(root + "/mail");
  fs::create_directories(root + "/prog");
  fs::create_directories(root + "/work");
  fuzz::writeHost("mail/OMAIL.CFG", "UserName=ann\r\n", 14);
  fuzz::writeHost("prog/RIZADAD", "x", 1);
  // The product resource file, from the build's program directory beside
  // the fuzz programs.
  const fs::path self = fs::absolute((*argc > 0) ? fs::path((*argv)[0]) : fs::path("imp_fuzz"));
  // Two places are tried and the first that exists wins. The error-code forms keep a missing file
  // from throwing.
  for (const fs::path& p : {self.parent_path().parent_path() / "bin" / "OMAILUTL.RSC",
                            self.parent_path() / "OMAILUTL.RSC"}) {
    std::error_code ec;
    if (fs::exists(p, ec)) {
      fs::copy_file(p, root + "/prog/OMAILUTL.RSC", fs::copy_options::overwrite_existing, ec);
      break;
    }
  }
  win::test::SetModuleFileName(root + "/prog/RIZADAD");
  const std::string drives = "M=" + root + "/mail;P=" + root + "/prog;T=" + root + "/work";
  if (dos::configure(drives.c_str(), "") != 0) std::abort();
  ::setenv("OMAIL", "M:\\", 1);
  ::unsetenv("OMAILUSER");
  ::unsetenv("PELKO_ROOT");
  logSetEnabled(false);
  wprogInstallCore();
  wprogtest::makeBooksAtStart();
  coreHooks().console = quiet;
  eximSetPrintHook(quietPrint);
  char user[256] = "";
  if (coreStartup(user, sizeof user, false, false) != 0 || msfCreateMailbox(8) != 0) std::abort();
  coreShutdown();
  user[0] = '\0';
  // This start stays up, since the inputs share it.
  if (coreStartup(user, sizeof user, false, true) != 0) std::abort();
  if (impTextBufCreate() != 0 || !impLoadTexts()) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::writeHost("work/IN.EXP", data, size);
  impResetState();
  ImpState& s = impState();
  // The first byte is both file content and a switch: a file starting with 'A' (0x41) turns the
  // option on, one with 'B' (0x42) leaves it off.
  s.attachmentsFromDirectory = size > 0 && (data[0] & 1);
  std::strcpy(s.attachmentDirectory, "T:\\");
  if (fstrOpen("T:\\IN.EXP", "r", "", &s.input) != 0) return 0;
  lstCreate(kLstRawType, kLstVariable, 0, &s.importMap);
  impSetInput(&s.input);
  impReadLoop();
  uint8_t reported = 0;
  impImportRules(&reported, 0);
  // The importer's pointer to the input is taken back before the file it points to is closed.
  impSetInput(nullptr);
  fstrClose(&s.input);
  impResetState();
  removeFolders();
  return 0;
}
