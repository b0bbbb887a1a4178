// The IMPORT tool: its command line, the core start, the input file (or
// the console) and the rule import after the messages.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "attr.h"
#include "core.h"
#include "env.h"
#include "exim.h"
#include "fil.h"
#include "fstr.h"
#include "lst.h"
#include "mem.h"

// Runs one import from an argument list to an exit status. impMain parses the options into the
// shared ImpState, echoes the plan, starts the core, opens the input and drives impReadLoop; where
// that loop reached rules, the rule import goes on with the same stream. Console input is first
// spooled by readConsole into a scratch file, so the reader gets a path either way. The texts load
// before the options are parsed, because usage and error messages come from them. Once the core is
// up, failures leave through the shared cleanup at the end.
void impShowUsage() { eximPrint("%s\n", impMsg(2)); }

// Works in place and leaves the path alone when it is empty, already ends in a separator, or has
// no room for one more character and the terminator. A trailing colon stays bare because "C:" and
// "C:\" name different directories. With size 261, a path of 259 characters grows to 260 and one
// of 260 is left as it is.
void impAddBackslash(char* path, size_t size) {
  const size_t n = std::strlen(path);
  if (n == 0 || path[n - 1] == '\\' || path[n - 1] == ':' || n + 1 >= size) return;
  path[n] = '\\';
  path[n + 1] = '\0';
}

namespace {

// Null means stdin. A replacement follows fread: it returns the number of bytes stored, and 0 ends
// the input.
size_t (*gConsoleSource)(char*, size_t) = nullptr;

void showBanner() { eximPrint(impMsg(1), impMsg(0)); }

// The console input of -I: read whole into a scratch file of the temporary
// directory, which the reader then takes like any export file.
bool readConsole(std::string* scratch) {
  const char* dir = envTempDir();
  if (!dir || !*dir) dir = envUserMailDir();
  char path[261] = {};
  FileNumber f = 0;
  if (filCreateUnique(dir ? dir : "", 0, sizeof path, path, &f) != 0) return false;
  // The size must stay below 65536: the count read is cast to uint16_t for filWriteExact.
  std::vector<char> buffer(16384);
  bool ok = true;
  for (;;) {
    const size_t n = gConsoleSource ? gConsoleSource(buffer.data(), buffer.size())
                                    : std::fread(buffer.data(), 1, buffer.size(), stdin);
    if (n == 0) break;
    if (filWriteExact(&f, buffer.data(), static_cast<uint16_t>(n)) != 0) {
      ok = false;
      break;
    }
  }
  // Closed before either use of the name, the delete below or the reader's own open.
  filClose(&f);
  if (!ok) {
    filDelete(path);
    return false;
  }
  *scratch = path;
  return true;
}

}  // namespace

void eximSetConsoleSource(size_t (*source)(char*, size_t)) { gConsoleSource = source; }

int impMain(int argc, char** argv) {
  impResetState();
  eximSetOutput(EximOutput::Console);
  ImpState& s = impState();
  if (!impLoadTexts()) {
    // A first message that is not empty shows that the message table did load, so the errors are
    // the missing part.
    eximPrint("%s", impMsg(0)[0] ? "ZAVURAV errors not found!" : "ZAVURAV messages not found!");
    return kStatusShown;
  }
  if (argc < 2) {
    showBanner();
    impShowUsage();
    return 1;
  }
  char input[261] = {};
  char productDir[261] = {};
  bool messageOption = false, commandError = false;
  s.messages = 0;
  s.rules = 0;
  for (int i = 1; i < argc && !commandError; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-') {
      // A second bare argument is refused. Option values do not get here, since nextValue and the
      // -F loop move i past them.
      if (input[0]) {
        eximPrint(impErr(8), arg);
        commandError = true;
        break;
      }
      std::snprintf(input, sizeof input, "%s", arg);
      continue;
    }
    const char letter = char(std::toupper(static_cast<unsigned char>(arg[1])));
    // Takes the next argument as the option's value and steps over it. A missing value, or one
    // starting with '-', prints the given error, sets commandError and yields null, which the
    // caller has to test.
    auto nextValue = [&](uint16_t error) -> const char* {
      if (i + 1 >= argc || argv[i + 1][0] == '-') {
        eximPrint("%s", impErr(error));
        commandError = true;
        return nullptr;
      }
      return argv[++i];
    };
    switch (letter) {
      case 'A': {
        // The && chain stops at the terminator, so a bare "-A" is not read past its end. "-all"
        // matches, "-ALLX" falls through to the error.
        if (std::toupper(static_cast<unsigned char>(arg[2])) == 'L' &&
            std::toupper(static_cast<unsigned char>(arg[3])) == 'L' && arg[4] == '\0') {
          s.messages = 1;
          s.allFolders = 1;
          messageOption = true;
        } else if (arg[2] == '0' && arg[3] == '\0') {
          s.attachmentsWanted = 0;
          s.attachmentsFromDirectory = 0;
        } else if (arg[2] == '1' && arg[3] == '\0') {
          s.attachmentsWanted = 1;
          s.attachmentsFromDirectory = 0;
        } else if (arg[2] == '2' && arg[3] == '\0') {
          const char* dir = nextValue(0);
          if (!dir) break;
          if (filFullPath(dir, s.attachmentDirectory, 260) != 0) {
            eximPrint("%s", impErr(1));
            commandError = true;
            break;
          }
          if (!filExists(s.attachmentDirectory)) {
            eximPrint(impErr(2), s.attachmentDirectory);
            commandError = true;
            break;
          }
          impAddBackslash(s.attachmentDirectory, sizeof s.attachmentDirectory);
          s.attachmentsWanted = 1;
          s.attachmentsFromDirectory = 1;
        } else {
          eximPrint(impErr(3), arg[2] ? arg[2] : ' ');
          commandError = true;
        }
        break;
      }
      // Clearing happens later and needs rules selected too. -C alone counts as no choice, so
      // messages and rules both come on and the store is cleared; -C with -F leaves rules off and
      // clears nothing.
      case 'C': s.clearFirst = 1; s.overwriteRules = 1; break;
      case 'E': {
        const char* dir = nextValue(4);
        if (dir) std::snprintf(productDir, sizeof productDir, "%s", dir);
        break;
      }
      case 'F': {
        s.messages = 1;
        messageOption = true;
        // Names are taken up to the next option, so "-F Inbox mail.txt" reads both words as
        // folders. The input file has to stand before -F or after another option.
        std::vector<const char*> names;
        while (i + 1 < argc && argv[i + 1][0] != '-') names.push_back(argv[++i]);
        if (names.empty()) {
          eximPrint("%s", impErr(5));
          commandError = true;
          break;
        }
        for (const char* n : names) {
          // The table holds 20 names: a 21st is refused rather than dropped.
          if (s.folderCount == 20) {
            eximPrint(impErr(40), 20);
            commandError = true;
            break;
          }
          s.folderNames[s.folderCount++] = n;
        }
        break;
      }
      case 'I': s.consoleInput = 1; break;
      case 'O': s.overwriteRules = 1; break;
      case 'P': attrSetPrivateDatabase(true); break;
      case 'R': s.rules = 1; s.rGiven = 1; break;
      case 'S': s.systemRules = 1; break;
      case 'T': s.enciphered = 1; break;
      case 'U': {
        const char* user = nextValue(6);
        if (user) std::snprintf(s.userName, sizeof s.userName, "%s", user);
        break;
      }
      case '#': break;  // the core prints no memory report in this build
      case '?':
      case 'H':
        impShowUsage();
        return 1;
      default:
        eximPrint(impErr(7), arg[1]);
        commandError = true;
    }
  }
  if (commandError) {
    impShowUsage();
    return 1;
  }
  // From here on the texts, error messages included, go to the Null output; the return value is
  // what tells the caller how the run went.
  if (s.consoleInput) eximSetOutput(EximOutput::Null);
  showBanner();
  if (s.attachmentsFromDirectory) eximPrint(impMsg(3), s.attachmentDirectory);
  if (!s.messages && !s.rules) {
    s.messages = 1;
    s.rules = 1;
    s.allFolders = 1;
  }
  (void)messageOption;
  if (!input[0] && !s.consoleInput) {
    eximPrint("%s", impErr(10));
    impShowUsage();
    return 1;
  }
  eximPrint("%s", impMsg(4));
  if (s.messages) eximPrint("%s", impMsg(5));
  if (s.messages && s.rules) eximPrint("%s", impMsg(6));
  if (s.rules) eximPrint("%s", impMsg(7));
  if (s.consoleInput)
    eximPrint("%s", impMsg(8));
  else
    eximPrint(impMsg(9), input);
  if (productDir[0]) envSetUserDirOverride(productDir);
  // A local copy is passed on with its size, so s.userName keeps what was typed for the test after
  // the open.
  char user[256];
  std::snprintf(user, sizeof user, "%s", s.userName);
  if (coreStartup(user[0] ? user : nullptr, user[0] ? sizeof user : 0, false, true) != 0) {
    eximPrint("%s", impErr(11));
    return 1;
  }
  StatusCode status = 0;
  int exitCode = 0;
  std::string scratch;
  // A single pass: break jumps to the cleanup with the result already in status or exitCode.
  do {
    if (s.clearFirst && s.rules) {
      if ((status = impClearStore(s.systemRules != 0))) {
        eximPrint("%s", impErr(16));
        break;
      }
    }
    const char* path = input;
    if (s.consoleInput) {
      if (!readConsole(&scratch)) {
        eximPrint("%s", impErr(9));
        exitCode = 1;
        break;
      }
      path = scratch.c_str();
    }
    if ((status = fstrOpen(path, s.enciphered ? "r+e" : "r", "", &s.input))) {
      eximPrint(impErr(12), path);
      break;
    }
    s.inputOpen = 1;
    if (s.userName[0]) eximPrint(impMsg(10), s.userName);
    if (lstCreate(kLstRawType, kLstVariable, 0, &s.importMap) != 0 || impTextBufCreate() != 0) {
      eximPrint("%s", impErr(13));
      status = 12;
      break;
    }
    impSetInput(&s.input);
    if ((status = impReadLoop())) {
      corePrintError(status, "%s", impErr(14));
      eximPrint("%s", impErr(15));
      break;
    }
    // Rules bound to messages are imported even without -R once mapUsed is set. With -F alone,
    // selection then holds just kRulMessageBound.
    if (s.rules || s.mapUsed) {
      if (s.rulesReached) {
        if ((status = eximRulInit())) {
          eximPrint("%s", impErr(16));
          break;
        }
        uint16_t selection = 0;
        if (s.rules) selection |= kRulUser;
        if (s.systemRules) selection |= kRulSystem;
        if (s.mapUsed) selection |= kRulMessageBound;
        impSyncInput();
        status = eximRulImportFromStream(&s.input, s.overwriteRules, selection);
        break;
      }
      if (s.rulesInHeader) {
        eximPrint("%s", impErr(17));
        break;
      }
    }
    // Reached when nothing failed and no rule import took place; the other outcomes break out
    // earlier.
    eximPrint("%s", impErr(18));
  } while (false);
  // Order matters: the reader lets go of the stream before it is closed, the scratch file is
  // deleted after the close, and the core goes down last because the steps before it still use it.
  impSetInput(nullptr);
  impTextBufFree();
  if (s.importMap) memDisposeHandle(s.importMap);
  s.importMap = nullptr;
  if (s.inputOpen) fstrClose(&s.input);
  s.inputOpen = 0;
  if (!scratch.empty()) filDelete(scratch.c_str());
  coreShutdown();
  eximSetOutput(EximOutput::Console);
  // exitCode is set just for a failed console read, which has no status code of its own.
  return status ? status : exitCode;
}
