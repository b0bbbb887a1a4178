// Launching programs and documents, the confirmation and the wait.
#include <cstring>
#include <string>

#include "fil.h"
#include "intl.h"
#include "log.h"
#include "prgint.h"
#include "proc.h"
#include "procvars.h"
#include "stub.h"

using namespace prgint;

namespace {
// Starts a program or document and, if asked, waits for its end. prgLaunch converts typed values
// and passes them to prgLaunchText, which confirms, picks one of three ways to start, types keys,
// waits and restores the windows. A DOS program is started through a PIF and a launch file holding
// a result word, the command line and the key codes; prgWaitCallback watches that word. The exit
// code goes to gExitCode, which a later launch overwrites. prgLaunchViaClient shares the
// confirmation but leaves the start to the client stub.
const char kSrc[] = "\\dev\\prg\\src\\prglaunch.cpp";

// Set to 0 when prgLaunchText begins and changed only when a waited DOS launch delivers a result,
// so 0 can also mean that no exit code was received.
uint8_t gExitCode = 0;

// Status of a failed Windows start result (below 32).
StatusCode launchError(uint16_t h) {
  switch (h) {
    case 0: return 3200;
    case 2: return 3201;
    case 3: return 3202;
    case 10:
    case 14:
    case 15: return 3203;
    case 26: return 3204;
    case 27: return 3205;
    case 28: return 3206;
    case 29: return 3207;
    case 30: return 3208;
    case 31: return 3209;
    default: return kPrgStartFailed;
  }
}

// "C:\WP\WP.EXE" gives "WP.EXE"; a path ending in a separator gives an empty name.
std::string fileNameOf(const std::string& path) {
  size_t sep = path.find_last_of("\\/:");
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

// Converts the five typed values of a launch request.
StatusCode convert(const void* command, const void* keys, const void* confirm, const void* wait, const void* show,
                   std::string* commandText, std::string* keyText, bool* c, bool* w, bool* s) {
  const PrgSeams& sm = seams();
  // One buffer serves both texts, so each is copied out before the next conversion. The first
  // failure ends the work and leaves the later outputs as the caller set them.
  char text[1024];
  if (StatusCode st = sm.valToText(command, text, sizeof text)) return st;
  *commandText = text;
  if (StatusCode st = sm.valToText(keys, text, sizeof text)) return st;
  *keyText = text;
  if (StatusCode st = sm.valToBool(confirm, c)) return st;
  if (StatusCode st = sm.valToBool(wait, w)) return st;
  return sm.valToBool(show, s);
}

// Writes a u16 little-endian.
StatusCode writeWord(FileNumber* f, uint16_t w) {
  uint8_t b[2] = {static_cast<uint8_t>(w & 0xFF), static_cast<uint8_t>(w >> 8)};
  return filWriteExact(f, b, 2);
}

// Creates the launch file and fills it (command line, keystroke codes).
StatusCode writeLaunchFile(const std::string& commandLine, const std::string& keys, const std::string& program,
                           char* path, size_t size) {
  const PrgSeams& sm = seams();
  const char* dir = sm.tempDir();
  FileNumber f = kFilNoFile;
  // Created exclusively and owner-only: nobody else may read or replace
  // what the starter will run.
  if (StatusCode st = filCreateUnique(dir ? dir : "", 0, size, path, &f)) return st;
  filClose(&f);
  StatusCode st = filOpen(path, "w", nullptr, &f);
  if (st) return st;
  // The pending word must come first, because prgWaitCallback reads the result from offset 0. The
  // command line follows with its final 0, which separates it from the key codes after it.
  st = writeWord(&f, kPrgResultPending);
  if (!st) st = filWriteExact(&f, commandLine.c_str(), static_cast<uint16_t>(commandLine.size() + 1));
  if (!st && !keys.empty()) {
    char expanded[kPrgPathMax];
    uint8_t pathP[256];
    toPStr(program, pathP);
    size_t pos = 0;
    StatusCode e = prgExpandMacros(keys.c_str(), pathP, sizeof expanded, true, false, expanded, &pos);
    // The helper's statuses are turned into those of a launch: a cut here means the expanded text
    // is too long, while a cut from prgParseKeys below means too many keys.
    if (e) st = e == kPrgCut ? kPrgTooLong : kPrgExpandFailed;
    if (!st) {
      prgKeyBufferReset();
      e = prgParseKeys(expanded, &pos);
      if (e) st = e == kPrgCut ? kPrgTooManyKeys : kPrgKeysInvalid;
    }
    if (!st) {
      for (uint16_t code : prgKeyBuffer())
        if ((st = writeWord(&f, code)) != 0) break;
    }
    // The buffer is shared, so it is emptied even after a failure, when it may hold part of the
    // codes.
    prgKeyBufferReset();
  }
  // The file is closed on every path from here, and a close error counts only if nothing failed
  // before it.
  StatusCode c = filClose(&f);
  if (!st) st = c;
  return st;
}

}  // namespace

uint8_t prgGetExitCode() { return gExitCode; }

// Returns 0 to go ahead, kPrgDeclined for the first button and kPrgSecondChoice for the second. A
// null name is shown as empty.
StatusCode prgConfirm(int16_t message, const uint8_t* name) {
  uint8_t title[256], tmpl[256], text[256], b1[256], b2[256], b3[256];
  listString(268, 8, title);
  listString(268, 10, b1);
  listString(268, 12, b2);
  listString(268, 11, b3);
  tmpl[0] = 0;
  std::vector<uint8_t> r;
  if (seams().loadResource("STR ", message, &r) == 0 && !r.empty()) {
    // The length byte may promise more than the resource holds, so the copy is limited to the
    // bytes present.
    size_t n = std::min<size_t>(r[0], r.size() - 1);
    tmpl[0] = static_cast<uint8_t>(n);
    std::memcpy(tmpl + 1, r.data() + 1, n);
  }
  uint8_t empty[1] = {0};
  pstrFormat(text, tmpl, {name ? name : empty});
  int16_t answer = seams().rulDialogAsk3(title, text, b1, b2, b3, 3);
  if (answer == 1) return kPrgDeclined;
  if (answer == 2) return kPrgSecondChoice;
  return 0;
}

// Returning true ends the wait. The program has ended when its module has no users left or when
// the handle now belongs to a module of another name, as a handle can be used again.
bool prgWaitCallback(void* state) {
  PrgWaitState* w = static_cast<PrgWaitState*>(state);
  char now[kPrgPathMax];
  bool ended = proc::GetModuleUsage(w->instance) == 0 ||
               (proc::GetModuleFileName(w->instance, now, sizeof now), std::strcmp(now, w->moduleName) != 0);
  if (!w->dosWay) return ended;
  FileNumber f = w->file;
  uint8_t b[2];
  // The file is read before ended is returned, so a result written just before the program went
  // away is still picked up. If the file cannot be read the wait ends without a result.
  if (filSeek(&f, 0, 0) != 0 || filReadExact(&f, b, 2) != 0) return true;
  uint16_t word = static_cast<uint16_t>(b[0] | b[1] << 8);
  if (word != kPrgResultPending) {
    w->haveResult = true;
    // The exit code is the high byte: bytes 00 05 in the file give the word 0x0500 and exit code
    // 5.
    w->result = static_cast<uint8_t>(word >> 8);
    return true;
  }
  return ended;
}

StatusCode prgLaunch(const void* command, const void* keystrokes, const void* confirm, const void* wait,
                     const void* show) {
  std::string cmd, keys;
  bool c = false, w = false, s = false;
  if (StatusCode st = convert(command, keystrokes, confirm, wait, show, &cmd, &keys, &c, &w, &s)) return st;
  // The mask removes the two top bits of the type word before the comparison, as the default value
  // conversions also do.
  bool document = (seams().valType(command) & 0x3FFF) == kPrgTypeDocument;
  return prgLaunchText(cmd.c_str(), document, keys.c_str(), c, w, s);
}

StatusCode prgLaunchText(const char* command, bool document, const char* keystrokes, bool confirm, bool wait,
                         bool show) {
  const PrgSeams& sm = seams();
  gExitCode = 0;
  std::string cmd = command ? command : "";
  std::string keys = keystrokes ? keystrokes : "";
  std::string program, arguments;
  splitCommand(cmd, &program, &arguments);

  if (confirm) {
    uint8_t name[256];
    toPStr(fileNameOf(document ? cmd : program), name);
    StatusCode st = prgConfirm(document ? kPrgConfirmDocument : kPrgConfirmProgram, name);
    // Declining is not an error and ends the launch with 0; the second choice goes back to the
    // caller as its own status.
    if (st == kPrgDeclined) return 0;
    if (st) return st;
  }

  // Taken after the question but before the start, since the started program may take the
  // activation and the focus.
  void* context = sm.rulCurrentContext();
  uint16_t active = sm.activeWindow();
  uint16_t focus = sm.focusWindow();

  char found[kPrgPathMax] = {};
  bool windows = !document && prgLocateProgram(cmd.c_str(), found, sizeof found);
  // found is zero-filled, so for a document or a program that was not located it is empty and the
  // name from the command is used.
  std::string programPath = *found ? std::string(found) : program;
  // Keys are posted only while the program has the focus, so a Windows program that gets keys is
  // shown normally even when show is false.
  uint16_t showMode = (show || (windows && !keys.empty())) ? proc::SW_SHOWNORMAL : proc::SW_SHOWMINNOACTIVE;

  char launchFile[kPrgPathMax] = {};
  bool haveLaunchFile = false;
  StatusCode st = 0;
  uint16_t h = 0;
  if (document) {
    h = proc::ShellExecute(sm.mainWindow(), nullptr, cmd.c_str(), nullptr, nullptr, showMode);
  } else if (windows) {
    std::string tail = arguments.empty() ? std::string() : " " + arguments;
    proc::LoadParams params;
    params.commandTail = tail.c_str();
    params.show = showMode;
    h = proc::LoadModule(programPath.c_str(), &params);
  } else {
    char commandLine[kPrgPathMax];
    // Must come before the launch file: it writes the PIF that WinExec starts and produces the
    // command line that goes into the launch file.
    st = prgWritePif(programPath.c_str(), arguments.empty() ? nullptr : arguments.c_str(), commandLine,
                     sizeof commandLine);
    if (!st) {
      st = writeLaunchFile(commandLine, keys, programPath, launchFile, sizeof launchFile);
      haveLaunchFile = *launchFile != 0;
      // A launch file that could not be completed is never left behind.
      if (st && haveLaunchFile) {
        filDelete(launchFile);
        haveLaunchFile = false;
      }
    }
    if (!st) {
      char pif[kPrgPathMax + 128];
      sm.productPath(7, pif, sizeof pif);
      std::string line = std::string(pif) + " " + launchFile;
      h = proc::WinExec(line.c_str(), showMode);
    }
  }

  bool waited = false;
  // h is still 0 when the preparation failed, so st is tested first to keep the earlier status.
  if (!st && h < 32) st = logErrorAt(kSrc, __LINE__)(launchError(h), "start '%s': %u", cmd.c_str(), h);
  if (!st) {
    PrgWaitState ws;
    ws.instance = h;
    // Recorded right after the start, as prgWaitCallback compares later names with it.
    if (wait) proc::GetModuleFileName(h, ws.moduleName, sizeof ws.moduleName);
    // Only a Windows program is typed into here; for a DOS program the codes are already in the
    // launch file.
    if (windows && !keys.empty()) {
      char expanded[kPrgPathMax];
      uint8_t pathP[256];
      toPStr(programPath, pathP);
      size_t pos = 0;
      StatusCode e = prgExpandMacros(keys.c_str(), pathP, sizeof expanded, true, false, expanded, &pos);
      if (e) st = e == kPrgCut ? kPrgTooLong : kPrgExpandFailed;
      if (!st) {
        PrgPostState post;
        post.instance = h;
        post.window = sm.mainWindow();
        st = prgSendKeys(&post, expanded);
      }
    }
    if (!st && !wait) {
      if (document || windows) proc::Yield();
    } else if (!st) {
      waited = true;
      if (!document && !windows) {
        FileNumber f = kFilNoFile;
        if (filOpen(launchFile, "r", "rw", &f) != 0) {
          st = logErrorAt(kSrc, __LINE__)(kPrgStartFailed, "launch file '%s'", launchFile);
        } else {
          ws.dosWay = true;
          // The file stays open for the whole wait, and the callback reads its first word again
          // each time.
          ws.file = f;
        }
      }
      if (!st) {
        uint16_t r = vavuzoPumpUntil(prgWaitCallback, 0, sm.mainWindow(), &ws);
        if (ws.dosWay) {
          FileNumber f = ws.file;
          filClose(&f);
        }
        if (r != 0) st = logErrorAt(kSrc, __LINE__)(kPrgWaitAbnormal, "waiting for '%s'", cmd.c_str());
        else if (ws.haveResult) gExitCode = ws.result;
      }
    }
  }

  // Give the windows back unless the program was shown and left running.
  if (!(showMode == proc::SW_SHOWNORMAL && !waited)) {
    uint16_t now = sm.activeWindow();
    // The old windows come back only if one of our own is active now, so another program the user
    // has moved to keeps the focus.
    if (now && sm.isOurWindow(now)) {
      if (active) sm.setActiveWindow(active);
      if (focus) sm.setFocus(focus);
    }
  }
  // Errors after the context was taken are carried in st instead of returned, so this line is
  // always reached and the context is put back.
  sm.rulSwitchContext(context);
  // Without a wait the file stays, since the started program may not have read it yet.
  if (wait && haveLaunchFile) filDelete(launchFile);
  return st;
}

// Takes the command as plain text, and the keystrokes only if their value is not empty. It does
// not touch gExitCode.
StatusCode prgLaunchViaClient(void* message, const void* command, const void* keystrokes, const void* confirm,
                              const void* wait, const void* show) {
  const PrgSeams& sm = seams();
  char text[512];
  if (StatusCode st = sm.rulValueToPlainText(command, text, sizeof text)) return st;
  std::string cmd = text;
  std::string keys;
  if ((sm.valType(keystrokes) & 0x3FFF) != kPrgTypeEmpty) {
    if (StatusCode st = sm.valToText(keystrokes, text, sizeof text)) return st;
    keys = text;
  }
  bool c = false, w = false, s = false;
  if (StatusCode st = sm.valToBool(confirm, &c)) return st;
  if (StatusCode st = sm.valToBool(wait, &w)) return st;
  if (StatusCode st = sm.valToBool(show, &s)) return st;
  void* context = sm.rulCurrentContext();
  StatusCode result = 0;
  if (stubClientLaunchCheck(message, cmd.c_str()) != -1) {
    // Declining clears go and leaves result at 0, so the context is still switched back below.
    bool go = true;
    if (c) {
      std::string program, arguments;
      splitCommand(cmd, &program, &arguments);
      uint8_t name[256];
      toPStr(fileNameOf(program), name);
      StatusCode st = prgConfirm(kPrgConfirmDocument, name);
      if (st == kPrgDeclined) go = false;
      else if (st) {
        result = st;
        go = false;
      }
    }
    if (go) result = stubClientLaunch(message, cmd.c_str(), keys.c_str(), w, s);
  } else {
    // The client declined: a program registered for the message.  The
    // facility's lookup says there is none here.
    char program[kPrgPathMax];
    if (!stubClientFindProgram(message, program, sizeof program)) result = kPrgNoClientProgram;
    else result = stubClientResolveProgram(message, program, sizeof program);
  }
  sm.rulSwitchContext(context);
  return result;
}
