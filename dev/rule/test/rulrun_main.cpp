// rulrun: the rule engine on a mailbox, for end-to-end tests. It brings the
// core up as the synchroniser does (the drives from OMAIL_DRIVES, the mail
// directory from OMAIL), starts the engine, compiles the script file (a
// host path), runs it and prints three lines:
//   status <n>
//   result <the result as text, or "(none)">
//   found <the found count>
// Usage: rulrun [-0] [-new] <script>
//   -0    run in mode 0 (the default is mode 4)
//   -new  on a fresh mail directory: make the address books and a new
//         mailbox first
// The exit status is 0 when the run's status is 0, 1 otherwise, 2 when the
// core, the engine or the script could not be started or read.
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "core.h"
#include "mem.h"
#include "msf.h"
#include "rule.h"
#include "val.h"
#include "wincon.h"
#include "dir.h"
#include "wprogboot.h"
#include "wprog_test_books.h"


int main(int argc, char** argv) {
  win::ConsoleArgs(argc, argv);
  uint16_t mode = 4;
  bool fresh = false;
  const char* script = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-0") == 0) mode = 0;
    else if (std::strcmp(argv[i], "-new") == 0) fresh = true;
    else script = argv[i];
  }
  if (!script) {
    win::ConsolePrintf(stderr, "usage: rulrun [-0] [-new] <script>\n");
    return 2;
  }
  std::ifstream in(script, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  if (!in && text.empty()) {
    win::ConsolePrintf(stderr, "rulrun: cannot read %s\n", script);
    return 2;
  }
  wprogInstallCore();
  char user[256] = "";
  if (fresh) {
    wprogtest::makeBooksAtStart();
    StatusCode st = coreStartup(user, sizeof user, false, false);
    if (st == 0) {
      st = msfCreateMailbox(8);
      if (st) win::ConsolePrintf(stderr, "rulrun: no new mailbox (%u)\n", unsigned(st));
    }
    if (st) {
      wprogReleaseCore();
      return 2;
    }
    coreShutdown();
    user[0] = '\0';
  }
  if (coreStartup(user, sizeof user, false, false) != 0) {
    wprogReleaseCore();
    return 2;
  }
  int exitStatus = 2;
  if (rulInit() == 0) {
    MemHandle source = nullptr, program = nullptr;
    RuleCompileResult compiled;
    StatusCode st = memPtrToHand(text.data(), &source, int16_t(text.size()));
    if (st == 0) st = rulCompile(source, &program, &compiled);
    memDisposeHandle(source);
    AttrValue result;
    valSetEmpty(&result);
    if (st == 0) st = rulRun(program, mode, &result);
    memDisposeHandle(program);
    std::string shown = "(none)";
    if (st == 0 && mode == 4 && result.type != kValEmpty) {
      AttrValue copy;
      if (valCopy(&result, &copy) == 0) {
        const StatusCode t = valToText(&copy);
        if (t == 0 || t == kValCut) shown.assign(reinterpret_cast<const char*>(copy.payload.data() + 1), copy.payload[0]);
        valFree(&copy);
      }
    }
    if (result.type == kValCriteria) valSetEmpty(&result);
    valFree(&result);
    RuleEngineContext* c = rulCurrentContext();
    win::ConsolePrintf(stdout, "status %u\nresult %s\nfound %u\n", unsigned(st), shown.c_str(),
                       unsigned(c ? c->foundCount : 0));
    rulReleaseCurrentMessage();
    rulShutdown();
    exitStatus = st == 0 ? 0 : 1;
  }
  coreShutdown();
  wprogReleaseCore();
  return exitStatus;
}
