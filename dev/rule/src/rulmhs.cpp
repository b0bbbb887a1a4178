// The remote MHS exchange (opcode 172): RMHS.EXE run with a command line
// built from the statement's options, or, where a local MHS gateway stands
// in for remote MHS, the parameter file OMOMS.DAT written and the gateway
// run with it; and RSETUP.EXE for the set-up. Every program is started by
// its full path under the MHS base path (the launcher searches no current
// directory), with MHS\EXE made current for the run.
//
// The rule's texts go between double quotes on the command line: a text
// holding a quote or a control character would add options of its own, and
// is refused (1084).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "env.h"
#include "fil.h"
#include "intl.h"
#include "log.h"
#include "prg.h"
#include "ruleint.h"
#include "rulrunint.h"
#include "rulmhsint.h"
#include "stg.h"
#include "win.h"

// An exchange request arrives as a statement's option pairs, is reduced to plain values and goes
// to one run function, which asks the installation seam what this machine has. A remote
// installation takes precedence over the gateway. Either path first refuses a machine that holds
// the server file, then checks the marker file, starts the program through the launch seam and
// turns its exit code into a status. The set-up uses the same seams and the same temporary change
// of directory. The seams are shared state, so replacements must be set before a call that is to
// use them.
static const char kSrc[] = "\\dev\\rule\\src\\rulmhs.cpp";

namespace {

// The exit codes 1 to 9 of RMHS.EXE are added to kRmhsExit and give 1473 to 1481; kRmhsOther
// follows directly for the rest. The base has the same number as kNoMhs, which is free for that
// because exit code 0 is not added.
constexpr StatusCode kBadCode = 79, kNoGatewayProgram = 1161, kNoMhs = 1472, kRmhsExit = 1472, kRmhsOther = 1482,
                     kSetupRefused = 1484, kServerRemote = 1485, kSetupFailed = 1486, kServerGateway = 1492,
                     kGatewayExit1 = 1493, kGatewayExit2 = 1494;
constexpr int32_t kShowSetting = 17799;
// Marks an absent number option. Zero can't serve, because a given 0 has its own meaning: it
// yields -T0. A given 65535 is therefore treated as absent.
constexpr uint16_t kNotGiven = 0xFFFF;

// An empty path stays empty, so that later tests for a missing base still work instead of seeing
// the root directory.
std::string withSlash(std::string s) {
  if (!s.empty() && s.back() != '\\' && s.back() != '/') s += '\\';
  return s;
}

// The result is reset first, so without a configuration the texts stay empty and the wait value
// stays -1, which the gateway path takes as no wait line.
void installationDefault(RulMhsInstallation* out) {
  *out = RulMhsInstallation{};
  const EnvMhsFlags& f = envMhsFlags();
  out->remote = f.flavourA;
  out->gateway = f.flavourB;
  out->networkUser = f.networkSwitch;
  out->hostP = f.userMode;
  out->mailbox = f.mailboxFound;
  if (const MhsConfig* c = envMhsConfig()) {
    out->application = c->f9;
    out->user = c->f5;
    out->mhsDir = c->f39;
    out->base = withSlash(c->root);
    out->wait = int16_t(c->f15);
  }
  const char* mail = envUserMailDir();
  out->mailDir = withSlash(mail ? mail : "");
  out->marker = envProductPathString(63);
  out->gatewayProgram = envProductPathString(64);
}

// The exit code is read after a successful launch that was waited for; otherwise the caller gets
// 0, which it can't tell from a program that ended well.
StatusCode launchDefault(const char* command, bool wait, bool show, uint8_t* exitCode) {
  *exitCode = 0;
  StatusCode st = prgLaunchText(command, false, "", false, wait, show);
  if (st == 0 && wait) *exitCode = prgGetExitCode();
  return st;
}

RulMhsSeams gSeams{installationDefault, launchDefault};

// A text that goes between double quotes on a command line.
bool quotable(const std::string& s) {
  // The bytes are taken as unsigned: as signed characters, accented letters from 0x80 up would be
  // negative and be refused as control characters.
  for (unsigned char c : s)
    if (c == '"' || c < 0x20 || c == 0x7F) return false;
  return true;
}

// Shows a message with an optional second line for the file concerned. The message text carries
// its length in the first byte, so the characters start at text + 1.
void errorBox(StatusCode code, const std::string& argument) {
  uint8_t text[256] = {};
  shlSetSubCode(0);
  intlMessageText(code, text);
  std::string shown(reinterpret_cast<const char*>(text + 1), text[0]);
  if (!argument.empty()) shown += "\n" + argument;
  char caption[256];
  rulint::messageString(53, caption, sizeof caption);
  // The engine context is noted before the box opens and switched back afterwards if another one
  // has become current meanwhile; the caller goes on in its own context.
  RuleEngineContext* was = rulCurrentContext();
  rulUiEnter();
  win::MessageBox(0, shown.c_str(), caption, uint16_t(win::MB_ICONHAND | win::MB_OK));
  rulUiLeave();
  if (rulCurrentContext() != was) rulSwitchContext(was);
}

// The server file of an MHS server: this machine must not exchange as a client.
bool serverFilePresent(const RulMhsInstallation& m, StatusCode code) {
  const std::string path = m.base + "MHS\\MAIL\\PUBLIC\\SERVER00.DAT";
  // With no base path the name would be relative to the current directory, so the test is answered
  // with false. When the file is found the user is told here, and callers return kStatusShown.
  if (m.base.empty() || !filExists(path.c_str())) return false;
  errorBox(code, path);
  return true;
}

bool showPrograms() { return stgGetLong(SettingId(kShowSetting)) != 0; }

// Switching off passes the zeroed buffer, a text of length 0, to the same seam.
void statusText(bool on) {
  uint8_t text[256] = {};
  if (on) intlGetIndString(text, 1024, 58);
  rulint::seams().showStatus(text);
}

// Opening for writing and closing at once leaves an empty file. The callers test for its existence
// and don't read it.
StatusCode createMarker(const std::string& path) {
  FileNumber f = 0;
  if (StatusCode st = filOpen(path.c_str(), "w", "", &f)) return st;
  return filClose(&f);
}

// Runs a program with MHS\EXE under the base path as the current directory.
struct InMhsExe {
  // Directory to go back to, as filGetDir gave it; its first character is used as the drive
  // letter.
  char saved[260] = {};
  // Set once the change has fully succeeded, so that the destructor undoes nothing after a failed
  // enter.
  bool moved = false;
  StatusCode enter(const RulMhsInstallation& m) {
    if (StatusCode st = filGetDir(saved, sizeof saved)) return st;
    const std::string dir = m.base + "MHS\\EXE";
    // The drive is changed separately before the directory. For a base of "D:\" the directory is
    // "D:\MHS\EXE" and the drive letter D.
    if (dir.size() > 1 && dir[1] == ':')
      if (StatusCode st = filSetDrive(dir[0])) return st;
    StatusCode st = filSetDir(dir.c_str());
    if (st) {
      // The drive may already have changed when the directory fails, and the destructor won't act
      // because moved is still false, so the drive is put back here.
      filSetDrive(saved[0]);
      return st;
    }
    moved = true;
    return 0;
  }
  // Runs on every return after a successful enter, so the callers need no clean-up on their error
  // paths.
  ~InMhsExe() {
    if (!moved) return;
    filSetDrive(saved[0]);
    filSetDir(saved);
  }
};

// Writes the parameter file, runs the gateway and waits for it. An existing marker ends the call
// with success before anything is written or started.
StatusCode gatewayExchange(const RulMhsInstallation& m, bool show, bool sFlag, uint16_t tValue) {
  if (serverFilePresent(m, kServerGateway)) return kStatusShown;
  if (!m.marker.empty() && filExists(m.marker.c_str())) return 0;
  if (m.gatewayProgram.empty() || !filExists(m.gatewayProgram.c_str()))
    return logErrorAt(kSrc, __LINE__)(kNoGatewayProgram, nullptr);
  // The parameter file: one line per template of "CST#" 1808.
  auto line = [](int n, RulBoxArgs args) {
    char format[256] = {}, out[512] = {};
    intlGetIndCString(format, sizeof format, 1808, n);
    rulFormatMessage(out, sizeof out, format, args);
    return std::string(out) + "\r\n";
  };
  std::string text;
  std::string app = m.application;
  // The capitals serve the comparison alone; the line itself carries the name as configured. Only
  // the letters a to z are changed.
  for (char& c : app) c = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
  if (app != "OMAIL") text += line(4, {m.application.c_str()});
  text += line(10, {m.mailDir.c_str()});
  text += line(sFlag ? 1 : 2, {});
  text += line(3, {m.user.c_str()});
  // The parameter is the part of the directory ahead of MHS: "D:\NET\MHS" gives "D:\NET". The
  // second search covers a name without a backslash before it, as in "D:MHS", which gives "D:".
  // With no match the whole text is used.
  size_t cut = m.mhsDir.find("\\MHS");
  if (cut == std::string::npos) cut = m.mhsDir.find("MHS");
  text += line(5, {m.mhsDir.substr(0, cut == std::string::npos ? m.mhsDir.size() : cut).c_str()});
  text += line(6, {m.base.c_str()});
  // Widening to 32 bits keeps the two sources apart: an option of 40000 stays positive, while a
  // configured -1 stays -1. Neither 0 nor -1 produces a line.
  const int32_t wait = tValue != kNotGiven ? int32_t(tValue) : int32_t(m.wait);
  if (wait != -1 && wait != 0) text += line(7, {wait});
  const std::string dat = m.mailDir + "OMOMS.DAT";
  FileNumber f = 0;
  StatusCode st = filOpen(dat.c_str(), "w", "", &f);
  if (st) return st;
  // The length fits 16 bits: there are at most seven lines of up to 511 characters plus the line
  // end, 3591 bytes together.
  st = filWriteExact(&f, text.data(), uint16_t(text.size()));
  // The file is closed even after a failed write, and the write's status is kept in preference to
  // that of the close.
  if (StatusCode c = filClose(&f); st == 0) st = c;
  if (st) return st;
  char full[260] = {};
  // The gateway is given the full path, so the parameter file is found whatever directory the
  // gateway works in.
  if ((st = filFullPath(dat.c_str(), full, sizeof full)) != 0) return st;
  const std::string command = m.gatewayProgram + " @" + full;
  if (show) statusText(true);
  uint8_t exit = 0;
  st = gSeams.launch(command.c_str(), true, showPrograms(), &exit);
  if (show) statusText(false);
  if (st) return st;
  // Exit code 3 gives the same status as finding the server file before the run. Other nonzero
  // codes are not turned into a failure.
  if (exit == 1) st = kGatewayExit1;
  else if (exit == 2) st = kGatewayExit2;
  else if (exit == 3) st = kServerGateway;
  if (m.networkUser && !m.marker.empty() && !filExists(m.marker.c_str())) st = createMarker(m.marker);
  return st;
}

}  // namespace

// The defaults are put back before the given functions are taken over, so a null member selects
// the default and nothing remains from an earlier call.
void rulSetMhsSeams(const RulMhsSeams* seams) {
  gSeams = RulMhsSeams{installationDefault, launchDefault};
  if (!seams) return;
  if (seams->installation) gSeams.installation = seams->installation;
  if (seams->launch) gSeams.launch = seams->launch;
}

// Runs one exchange. Null texts count as empty and are left out of the command. The marker is
// honoured here just when hostP is set and force is not.
StatusCode rulMhsRunRemote(const char* name, const char* directory, const char* third, bool show, bool sFlag,
                           bool force, uint16_t lChoice, uint16_t pChoice, uint16_t tValue, uint16_t firstR,
                           uint16_t secondR, const char* logCopy) {
  const std::string texts[] = {name ? name : "", directory ? directory : "", third ? third : ""};
  for (const std::string& t : texts)
    if (!quotable(t)) return logErrorAt(kSrc, __LINE__)(kRulBadArgument, "a text of the MHS exchange holds a quote");
  RulMhsInstallation m;
  gSeams.installation(&m);
  // Without a remote installation the gateway takes over, and the three texts, force, the choices
  // and the log copy play no part. A gateway without a mailbox means there is nothing to exchange,
  // which is a success.
  if (!m.remote) {
    if (!m.gateway) return logErrorAt(kSrc, __LINE__)(kNoMhs, nullptr);
    if (!m.mailbox) return 0;
    return gatewayExchange(m, show, sFlag, tValue);
  }
  if (serverFilePresent(m, kServerRemote)) return kStatusShown;
  if (m.hostP && !force && !m.marker.empty() && filExists(m.marker.c_str())) return 0;
  // Lives until the function returns, so the former directory comes back after the log has been
  // copied.
  InMhsExe here;
  if (StatusCode st = here.enter(m)) return st;
  char part[300];
  std::string cmd = m.base + "MHS\\EXE\\RMHS.EXE -R1 -X ";
  // Whether the variable exists decides; its value is not used.
  if (const char* mv = std::getenv("MV"); mv) {
    std::snprintf(part, sizeof part, "-M\"%s\" ", m.base.c_str());
    cmd += part;
  }
  if (force && m.mailbox) cmd += "-E ";
  if (tValue == 0) {
    cmd += "-T0 ";
  } else if (tValue != kNotGiven) {
    std::snprintf(part, sizeof part, "-T%u ", unsigned(tValue));
    cmd += part;
  }
  if (sFlag) cmd += "-S ";
  // In this case -Y stands in for the texts, choices and numbers, which are then ignored even if
  // given.
  if (m.mailbox && m.hostP) {
    cmd += "-Y ";
  } else {
    const char* formats[] = {"-N\"%s\" ", "-D\"%s\" ", "-C\"%s\" "};
    for (size_t i = 0; i < 3; ++i) {
      if (texts[i].empty()) continue;
      std::snprintf(part, sizeof part, formats[i], texts[i].c_str());
      cmd += part;
    }
    if (lChoice == 6) cmd += "-LT ";
    else if (lChoice == 7) cmd += "-LP ";
    if (pChoice == 1) cmd += "-P+ ";
    else if (pChoice == 2) cmd += "-P- ";
    // A first number of 3 with a second of 7 gives -R3,7; without a second it gives -R3. A second
    // number alone yields nothing.
    if (firstR != kNotGiven) {
      if (secondR != kNotGiven) std::snprintf(part, sizeof part, "-R%u,%u ", unsigned(firstR), unsigned(secondR));
      else std::snprintf(part, sizeof part, "-R%u ", unsigned(firstR));
      cmd += part;
    }
  }
  const std::string copyTo = logCopy ? logCopy : "";
  // Copying the log requires waiting even when nothing is shown, because the log is complete only
  // after the program has ended. Without waiting, exit stays 0 and its checks are skipped.
  const bool wait = show || !copyTo.empty();
  if (wait) statusText(true);
  uint8_t exit = 0;
  StatusCode st = gSeams.launch(cmd.c_str(), wait, show || showPrograms(), &exit);
  if (wait) statusText(false);
  if (st) return st;
  if (m.mailbox && m.hostP && !m.marker.empty() && !filExists(m.marker.c_str())) st = createMarker(m.marker);
  if (wait) {
    const std::string log = m.base + "MHS\\MAIL\\PUBLIC\\RMHS.LOG";
    if (!copyTo.empty() && filExists(log.c_str())) {
      // A failed copy becomes the result if there is no earlier failure; otherwise it is shown in
      // a box, so that neither failure is lost at this point.
      if (StatusCode c = filCopy(log.c_str(), copyTo.c_str())) {
        if (st == 0) st = c;
        else errorBox(c, copyTo);
      }
    }
    // The program's own failure replaces a status from the marker or the copy: exit code 4 gives
    // 1476.
    if (exit >= 1 && exit <= 9) st = StatusCode(kRmhsExit + exit);
    else if (exit != 0) st = kRmhsOther;
  }
  return st;
}

// Unlike the exchange, the set-up has no gateway path, so it needs a remote installation.
StatusCode rulMhsSetup(const char* first, const char* second) {
  const std::string a = first ? first : "", b = second ? second : "";
  if (!quotable(a) || !quotable(b))
    return logErrorAt(kSrc, __LINE__)(kRulBadArgument, "a text of the MHS set-up holds a quote");
  RulMhsInstallation m;
  gSeams.installation(&m);
  if (!m.remote) return logErrorAt(kSrc, __LINE__)(kNoMhs, nullptr);
  if (m.hostP && !m.mailbox) return logErrorAt(kSrc, __LINE__)(kSetupRefused, nullptr);
  std::string ua = a, ub = b;
  // Two texts that differ just in the case of a to z count as equal and end the call with success,
  // as do two empty ones. The command below uses the original spelling.
  for (std::string* s : {&ua, &ub})
    for (char& c : *s) c = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
  if (ua == ub) return 0;
  InMhsExe here;
  if (StatusCode st = here.enter(m)) return st;
  std::string cmd = m.base + "MHS\\EXE\\RSETUP.EXE -Q2 -P " + m.base + " -E\"" + a + "\"";
  if (!b.empty()) cmd += ",\"" + b + "\"";
  cmd += " ";
  statusText(true);
  uint8_t exit = 0;
  StatusCode st = gSeams.launch(cmd.c_str(), true, false, &exit);
  statusText(false);
  if (st) return st;
  return exit ? logErrorAt(kSrc, __LINE__)(kSetupFailed, nullptr) : StatusCode(0);
}

StatusCode rulStmtRemoteMhs(uint8_t count) {
  // Each option is a code and a value ("mhs 1 : \"Ann\", 12 : null"), the
  // value pushed last; the options come off the stack last first and are
  // then taken in the order given, so a later one overrides an earlier one.
  struct Option {
    int16_t code = 0;
    AttrValue value;
  };
  std::vector<Option> options(count);
  StatusCode st = 0;
  // Filling from the last index down puts the options back in the order given. Within a pair the
  // value comes off before the code. A failure stops the popping.
  for (int i = int(count) - 1; i >= 0 && st == 0; --i) {
    st = rulPop(&options[size_t(i)].value);
    if (st == 0) st = rulPopLong(&options[size_t(i)].code);
  }
  std::string texts[4];  // 1 name, 2 directory, 3 third text, 11 log copy path
  bool show = false, sFlag = false, force = false;
  uint16_t lChoice = 0, pChoice = 0, tValue = kNotGiven, firstR = kNotGiven, secondR = kNotGiven;
  for (Option& o : options) {
    if (st) break;
    auto number = [&](uint16_t* out) {
      // The low 16 bits are kept: 65541 arrives as 5, and -1 becomes kNotGiven. On a failed
      // conversion the target keeps its default.
      st = valToLong(&o.value);
      if (st == 0) *out = uint16_t(valLongOf(o.value));
    };
    auto text = [&](std::string* out) {
      st = valToText(&o.value);
      // A text that had to be cut is accepted in its shortened form. The payload starts with the
      // length byte.
      if (st == kValCut) st = 0;
      if (st == 0) *out = std::string(reinterpret_cast<const char*>(o.value.payload.data() + 1), o.value.payload[0]);
    };
    switch (o.code) {
      case 1: text(&texts[0]); break;
      case 2: text(&texts[1]); break;
      case 3: text(&texts[2]); break;
      case 4: number(&pChoice); break;
      // For the switches the value is ignored; giving the code is enough, even with null.
      case 5: sFlag = true; break;
      case 6: case 7: lChoice = uint16_t(o.code); break;
      case 8: number(&tValue); break;
      case 9: number(&firstR); break;
      case 10: number(&secondR); break;
      case 11: text(&texts[3]); break;
      case 12: show = true; break;
      case 13: force = true; break;
      default: st = logErrorAt(kSrc, __LINE__)(kBadCode, nullptr); break;
    }
  }
  // Runs after a failure too, since values already popped belong to this function. All texts have
  // been taken out as strings by now.
  for (Option& o : options) rulFreeRunValue(&o.value);
  if (st) return st;
  if (firstR == kNotGiven) secondR = kNotGiven;  // the second number only with the first
  return rulMhsRunRemote(texts[0].c_str(), texts[1].c_str(), texts[2].c_str(), show, sFlag, force, lChoice, pChoice,
                         tValue, firstR, secondR, texts[3].empty() ? nullptr : texts[3].c_str());
}
