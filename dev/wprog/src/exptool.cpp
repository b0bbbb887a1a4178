// The EXPORT tool: its command line, the core start, the output file and
// the end sequence that deletes a failed export's own file.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core.h"
#include "env.h"
#include "exim.h"
#include "fil.h"
#include "filsec.h"
#include "fstr.h"
#include "intl.h"
#include "mem.h"
#include "ms.h"

void expShowUsage() { eximPrint("%s\n", expMsg(2)); }

void expAddBackslash(char* path, size_t size) {
  const size_t n = std::strlen(path);
  if (n == 0 || path[n - 1] == '\\' || path[n - 1] == ':' || n + 1 >= size) return;
  path[n] = '\\';
  path[n + 1] = '\0';
}

namespace {

// While this is null the -W text goes to standard output; a sink gets it instead, in blocks of up
// to 16384 bytes.
void (*gConsoleSink)(const char*, size_t) = nullptr;

void showBanner() { eximPrint(expMsg(1), expMsg(0)); }

// The console output of -W: written to a scratch file of the temporary
// directory and handed to standard output when the export ends.
bool openConsole(StreamHandle* stream, std::string* scratch) {
  const char* dir = envTempDir();
  if (!dir || !*dir) dir = envUserMailDir();
  char path[261] = {};
  FileNumber f = 0;
  // On success the stream works on the new file and scratch holds its path. On failure scratch
  // stays empty, which is how expMain knows that there's nothing to flush.
  if (filCreateUnique(dir ? dir : "", 0, sizeof path, path, &f) != 0) return false;
  if (fstrAttach(&f, stream) != 0) {
    filClose(&f);
    filDelete(path);
    return false;
  }
  *scratch = path;
  return true;
}

// Call it after expClose, so that the whole export is in the file. The delete is tried even if the
// file couldn't be opened for reading.
void flushConsole(const std::string& scratch) {
  FileNumber f = 0;
  if (filOpen(scratch.c_str(), "r", nullptr, &f) == 0) {
    std::vector<char> buffer(16384);
    uint16_t got = 0;
    while (filRead(&f, buffer.data(), static_cast<uint16_t>(buffer.size()), &got) == 0 && got > 0) {
      if (gConsoleSink)
        gConsoleSink(buffer.data(), got);
      else
        std::fwrite(buffer.data(), 1, got, stdout);
    }
    filClose(&f);
  }
  std::fflush(stdout);
  filDelete(scratch.c_str());
}

}  // namespace

void eximSetConsoleSink(void (*sink)(const char*, size_t)) { gConsoleSink = sink; }

int expMain(int argc, char** argv) {
  // The state is static, so an earlier run in the same process could leave options behind.
  expResetState();
  eximSetOutput(EximOutput::Console);
  ExpState& s = expState();
  if (!expLoadTexts()) {
    // A non-empty message 0 shows that the first table is there, so the error table must be the
    // missing one.
    eximPrint("%s", expMsg(0)[0] ? "ZAVURAV errors not found!\n" : "ZAVURAV messages not found!\n");
    return kStatusShown;
  }
  if (argc < 2) {
    showBanner();
    expShowUsage();
    return 0;
  }
  char output[261] = {};
  char productDir[261] = {};
  bool messageOption = false, noVersionCheck = false;
  StatusCode status = 0;
  bool commandError = false;
  for (int i = 1; i < argc && !commandError; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-') {
      if (output[0]) {
        eximPrint(expErr(10), arg);
        commandError = true;
        break;
      }
      std::snprintf(output, sizeof output, "%s", arg);
      continue;
    }
    const char letter = char(std::toupper(static_cast<unsigned char>(arg[1])));
    // Takes the next argument as the option's value and moves i past it. A missing value, or one
    // that begins with a dash, gives null and sets commandError, which ends the argument loop.
    auto nextValue = [&](uint16_t error) -> const char* {
      if (i + 1 >= argc || argv[i + 1][0] == '-') {
        eximPrint("%s", expErr(error));
        commandError = true;
        return nullptr;
      }
      return argv[++i];
    };
    switch (letter) {
      case 'A': {
        // The comparison runs from left to right and stops at the end mark, so a bare -A reads
        // nothing past its end and falls through to the error below.
        if (std::toupper(static_cast<unsigned char>(arg[2])) == 'L' &&
            std::toupper(static_cast<unsigned char>(arg[3])) == 'L' && arg[4] == '\0') {
          s.messages = 1;
          s.allFolders = 1;
          messageOption = true;
          break;
        }
        if (arg[2] == '0' && arg[3] == '\0') {
          s.exportAttachments = 0;
          s.attachmentsToDirectory = 0;
        } else if (arg[2] == '1' && arg[3] == '\0') {
          s.exportAttachments = 1;
          s.attachmentsToDirectory = 0;
        } else if (arg[2] == '2' && arg[3] == '\0') {
          const char* dir = nextValue(1);
          if (!dir) break;
          if (filFullPath(dir, s.attachmentDirectory, 260) != 0) {
            eximPrint("%s", expErr(2));
            commandError = true;
            break;
          }
          if (!filExists(s.attachmentDirectory)) {
            eximPrint(expErr(3), s.attachmentDirectory);
            commandError = true;
            break;
          }
          expAddBackslash(s.attachmentDirectory, sizeof s.attachmentDirectory);
          s.exportAttachments = 1;
          s.attachmentsToDirectory = 1;
        } else {
          eximPrint(expErr(4), arg[2] ? arg[2] : ' ');
          commandError = true;
        }
        break;
      }
      case 'E': {
        const char* dir = nextValue(8);
        if (dir) std::snprintf(productDir, sizeof productDir, "%s", dir);
        break;
      }
      case 'F': {
        s.messages = 1;
        messageOption = true;
        std::vector<const char*> names;
        // Each argument up to the next dash counts as a folder name, so -F INBOX out.txt names two
        // folders and no output file. The file has to stand before -F or behind another option, as
        // in -F INBOX -P out.txt.
        if (arg[2]) names.push_back(arg + 2);
        while (i + 1 < argc && argv[i + 1][0] != '-') names.push_back(argv[++i]);
        if (names.empty()) {
          eximPrint(expErr(5), arg[1]);
          commandError = true;
          break;
        }
        for (const char* n : names) {
          // The limit of 32 covers the names of all -F options together.
          if (s.folderCount == 32) {
            eximPrint(expErr(6), 32);
            commandError = true;
            break;
          }
          s.folderNames[s.folderCount++] = n;
        }
        break;
      }
      case 'P': s.pageBreaks = 1; break;
      case 'R': s.rules = 1; break;
      case 'S': s.systemRules = 1; break;
      case 'T': s.enciphered = 1; break;
      case 'U': {
        const char* user = nextValue(7);
        if (user) std::snprintf(s.userName, sizeof s.userName, "%s", user);
        break;
      }
      case 'W': s.console = 1; break;
      case '!': noVersionCheck = true; break;
      case '#': break;  // the core prints no memory report in this build
      case '?':
      case 'H':
        expShowUsage();
        return 0;
      default:
        eximPrint(expErr(9), arg[1]);
        commandError = true;
    }
  }
  (void)noVersionCheck;
  // The core isn't started yet, so the returns up to coreStartup need no coreShutdown.
  if (commandError) {
    expShowUsage();
    return 1;
  }
  if (!s.console) showBanner();
  if (!output[0] && !s.console) {
    eximPrint("%s", expErr(11));
    expShowUsage();
    return 1;
  }
  if (productDir[0]) envSetUserDirOverride(productDir);
  char user[256];
  std::snprintf(user, sizeof user, "%s", s.userName);
  if (StatusCode st = coreStartup(user[0] ? user : nullptr, user[0] ? sizeof user : 0, !s.enciphered, true)) {
    eximPrint("%s", expErr(12));
    return st;
  }
  int exitCode = 0;
  bool created = false;
  std::string scratch;
  // Runs once; a break leads to the shared end below, so expClose and coreShutdown run however far
  // the export got.
  do {
    if (s.enciphered && !filSecKeyIsSet()) {
      eximPrint("%s", expErr(39));
      exitCode = 1;
      break;
    }
    if (s.folderCount) {
      uint16_t known = 0;
      for (uint16_t k = 0; k < s.folderCount; ++k) {
        uint8_t name[256];
        const std::string& n = s.folderNames[k];
        name[0] = uint8_t(n.size() > 255 ? 255 : n.size());
        std::memcpy(name + 1, n.data(), name[0]);
        // The reverse of folderNameForFile: outside a network store the typed name is turned into
        // the store's character set for the lookup.
        if (expStoreKind() != 3) intlAnsiToOemP(name);
        FolderRef ref;
        if (fdrFindByName(name, &ref) == 0)
          ++known;
        else
          eximPrint(expErr(13), n.c_str());
      }
      // Unknown names are only reported; the run stops when not one of them is found.
      if (known == 0) {
        eximPrint("%s", expErr(14));
        exitCode = 1;
        break;
      }
    }
    if (s.console) {
      if (!openConsole(&s.output, &scratch)) {
        eximPrint("%s", expErr(37));
        exitCode = 1;
        break;
      }
      // Progress messages are silenced from here on so that they don't mix with the export text;
      // the console is restored just before the flush.
      eximSetOutput(EximOutput::Null);
    } else {
      if (fstrOpen(output, s.enciphered ? "w+e" : "w", "", &s.output) != 0) {
        eximPrint(expErr(15), output);
        exitCode = 1;
        break;
      }
      // Marks the file as this run's own. One that couldn't be opened isn't deleted at the end,
      // and a -W run has none to delete.
      created = true;
    }
    s.outputOpened = 1;
    // Must stand before the defaults below. -R alone gives 1 and -R with -ALL or -F gives 0. With
    // none of these it stays 0, while messages, rules and all folders are switched on.
    s.rulesOnly = s.rules && !messageOption;
    if (s.attachmentsToDirectory) eximPrint(expMsg(11), s.attachmentDirectory);
    if (!s.messages && !s.rules) {
      s.messages = 1;
      s.rules = 1;
      s.allFolders = 1;
    }
    eximPrint("%s", expMsg(37));
    if (s.messages) eximPrint("%s", expMsg(38));
    if (s.messages && s.rules) eximPrint("%s", expMsg(39));
    if (s.rules) eximPrint("%s", expMsg(40));
    if (s.console)
      eximPrint("%s", expMsg(41));
    else
      eximPrint(expMsg(42), output);
    if (s.userName[0]) eximPrint(expMsg(15), s.userName);
    uint8_t failed = 0;
    if (!s.rulesOnly) status = expWriteHeader(nullptr, expMsg(0), &failed);
    if (status) break;
    if (lstCreate(kLstRawType, 26, 0, &s.exported) != 0) {
      s.exported = nullptr;
      eximPrint("%s", expErr(17));
      exitCode = 1;
      break;
    }
    if (s.messages && !s.rulesOnly) {
      status = expWriteFolders();
      if (status == 0) status = expFinish();
    } else {
      status = expFinish();
    }
  } while (false);
  if (status == kFstrShortWrite) eximPrint("%s", expErr(19));
  // Closing comes before the flush and the delete, which both need the stream finished. A close
  // error turns a successful run into a failed one, so its output file is deleted too.
  const StatusCode closed = expClose();
  if (status == 0) status = closed;
  if (!scratch.empty()) {
    eximSetOutput(EximOutput::Console);
    flushConsole(scratch);
  }
  coreShutdown();
  if (status != 0 && created) {
    filDelete(output);
    eximPrint(expErr(20), output);
  }
  expResetState();
  return status ? status : exitCode;
}
