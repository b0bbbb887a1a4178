// Login and logout through the network's own programs in the PC dial-in
// directory, and the program runs and directory changes they need.
//
// The login program is run as "<dial-in>\.\LOGIN.EXE <user>": the user name
// is one argument (a name with blanks or control characters is refused, as
// the command line has no quoting) and a command line over 255 characters
// is refused rather than cut. The logout runs the dial-in directory's
// LOGOUT.EXE by its full path, never a program found elsewhere, and the
// current directory goes back to where the run started.
#include <cstdio>
#include <cstring>
#include <string>

#include "deroz.h"
#include "env.h"
#include "fil.h"
#include "log.h"
#include "net.h"
#include "prg.h"
#include "val.h"
#include "vavuzo.h"

namespace {

const char kSrc[] = "\\dev\\wprog\\src\\vavuzologin.cpp";

const char kLoginTemplate[] = ".\\LOGIN.EXE ";
const size_t kCommandMax = 255;

bool endsWithBackslash(const std::string& s) { return !s.empty() && s.back() == '\\'; }

bool hasBlankOrControl(const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    if (*p < 0x20 || *p == 0x7F || *p == ' ') return true;
  return false;
}

std::string trimmedRight(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

StatusCode backToStart() {
  const char* start = vavuzoRun().startDir;
  return start[0] ? vavuzoChangeDir(start) : 0;
}

}  // namespace

std::string vavuzoJoinCommand(const char* directory, const char* command) {
  std::string joined = directory ? directory : "";
  if (!joined.empty() && !endsWithBackslash(joined)) joined += '\\';
  joined += command ? command : "";
  while (!joined.empty() && joined.back() == ' ') joined.pop_back();
  return joined;
}

StatusCode vavuzoSetDriveDir(char drive, const char* directory) {
  if (drive) {
    if (StatusCode st = filSetDrive(drive)) {
      vavuzoPrint(1, vavuzoText(kOmsnErr, 20), drive);
      return st;
    }
  }
  if (directory && *directory) {
    if (StatusCode st = filSetDir(directory)) {
      vavuzoPrint(1, vavuzoText(kOmsnErr, 21), directory);
      return st;
    }
  }
  return 0;
}

StatusCode vavuzoChangeDir(const char* path) {
  std::string p = path ? path : "";
  char drive = 0;
  if (p.size() >= 2 && p[1] == ':') drive = p[0];
  size_t slash = p.rfind('\\');
  std::string dir = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
  // The directory part without its trailing backslash, unless it is the root.
  std::string bare = drive ? dir.substr(std::min<size_t>(2, dir.size())) : dir;
  if (bare.size() > 1 && endsWithBackslash(bare)) bare.pop_back();
  return vavuzoSetDriveDir(drive, bare.c_str());
}

StatusCode vavuzoRunProgram(uint16_t, const char* command, const char*) {
  const char* temp = vavuzoTempDirRemembered();
  if (temp && *temp) envSetTempDir(temp);
  uint8_t pstr[256];
  size_t n = std::strlen(command);
  if (n > kCommandMax) return kPrgTooLong;
  pstr[0] = static_cast<uint8_t>(n);
  std::memcpy(pstr + 1, command, n);
  AttrValue text, keys, no, yes;
  valSetText(&text, pstr);
  valSetEmpty(&keys);
  valSetBool(&no, false);
  valSetBool(&yes, true);
  return prgLaunch(&text, &keys, &no, &yes, &yes);
}

StatusCode vavuzoLogin() {
  VavuzoRun& run = vavuzoRun();
  const SyncConfig& cfg = vavuzoConfig();
  if (run.loggedInAtStart || !run.notLoggedInMark) return 0;
  run.notLoggedInMark = 0;
  if (!cfg.autoLogin) {
    vavuzoPrint(1, vavuzoText(kOmsnXerr, 94));
    return 0xFFFF;
  }
  if (!cfg.dialinAbsolute[0] || !filDirExists(cfg.dialinAbsolute)) {
    vavuzoPrint(1, vavuzoText(kOmsnErr, 16), cfg.dialin);
    return 0xFFFF;
  }
  std::string user = trimmedRight(run.options.userName);
  if (hasBlankOrControl(user.c_str())) {
    vavuzoPrint(1, vavuzoText(kOmsnXerr, 93), 22);
    return 22;
  }
  std::string command = vavuzoJoinCommand(cfg.dialinAbsolute, (std::string(kLoginTemplate) + user).c_str());
  if (command.size() > kCommandMax) {
    vavuzoPrint(1, vavuzoText(kOmsnXerr, 93), int{kPrgTooLong});
    return kPrgTooLong;
  }
  vavuzoPrint(1, vavuzoText(kOmsnStat, 23));
  if (StatusCode st = vavuzoConnectTo(kVavuzoLocal)) return st;
  if (StatusCode st = vavuzoRunProgram(0, command.c_str(), nullptr)) {
    vavuzoPrint(1, vavuzoText(kOmsnXerr, 93), int{st});
    return st;
  }
  if (cfg.autoLogout) vavuzoConfig().autoLogoutAfter = 1;
  char name[64] = {};
  if (!netGetPkoUserName(name, sizeof name) || !name[0]) {
    vavuzoPrint(1, vavuzoText(kOmsnXerr, 94));
    return 0xFFFF;
  }
  run.loggedIn = 1;
  // The transport driver logged in when the local store came up for the
  // launcher, while the network did not know the user yet, so no mail
  // session is open: it logs in again now, or neither the Outbox's sending
  // nor the network store could work in this run.
  uint8_t pname[257] = {};
  pname[0] = static_cast<uint8_t>(user.size() < 255 ? user.size() : 255);
  std::memcpy(pname + 1, user.data(), pname[0]);
  if (StatusCode st = mtlDriverLoginAgain(pname)) logErrorAt(kSrc, __LINE__)(st, "transport log-in after login.exe");
  return 0;
}

StatusCode vavuzoLogout() {
  VavuzoRun& run = vavuzoRun();
  const SyncConfig& cfg = vavuzoConfig();
  if (run.logoutDone || !run.loggedIn || !cfg.autoLogoutAfter) return 0;
  run.logoutDone = 1;
  if (!cfg.dialinAbsolute[0] || !filDirExists(cfg.dialinAbsolute)) return 0;
  if (StatusCode st = vavuzoChangeDir(cfg.dialinAbsolute)) {
    vavuzoPrint(1, vavuzoText(kOmsnErr, 13), cfg.dialinAbsolute);
    return st;
  }
  vavuzoPrint(1, vavuzoText(kOmsnStat, 24));
  std::string command = vavuzoJoinCommand(cfg.dialinAbsolute, "LOGOUT.EXE");
  StatusCode st = command.size() > kCommandMax ? kPrgTooLong : vavuzoRunProgram(0, command.c_str(), nullptr);
  // The end of the run deletes work files in the configuration directory,
  // which may be named relative to the start directory.
  backToStart();
  if (st) return st;
  run.loggedIn = 0;
  return 0;
}
