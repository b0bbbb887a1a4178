// Core start-up and shut-down, and the console error printer.
#include "core.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "mem.h"
#include "procvars.h"
#include "wincon.h"

namespace {

// Brings the program's services up one after another through the function pointers in CoreHooks
// and takes them down again in reverse. One static CoreState holds the hooks, the level reached
// and the resource file number; start-up raises the level after steps that have a counterpart in
// the take-down, and coreShutdown reads it to decide what to undo. A failing step goes to fail,
// which prints the status, calls coreShutdown and passes the status back. Hooks have to be filled
// in before coreStartup runs, since an empty one counts as success.
const char kResourceFile[] = "OMAILUTL.RSC";
constexpr size_t kLineWidth = 79;
constexpr StatusCode kDstUnreadable = 1574;

CoreHooks defaultHooks() {
  CoreHooks h{};
  h.memInit = memInit;
  h.memShutdown = memShutdown;
  return h;
}

struct CoreState {
  int16_t level = 0;
  int16_t resourceFile = 0;
  CoreHooks hooks = defaultHooks();
};

// Built on the first call, so code that fills hooks during static initialisation in another source
// file still finds them ready.
CoreState& cs() {
  static CoreState s;
  return s;
}

void out(const std::string& text) {
  if (cs().hooks.console)
    cs().hooks.console(text.data(), text.size());
  else
    win::ConsoleWrite(stdout, text);
}

// The standard library's texts for the numbers that statuses share with it.
const char* libraryText(StatusCode status) {
  switch (status) {
    case 0: return "Error 0";
    case 2: return "No such file or directory";
    case 7: return "Arg list too long";
    case 8: return "Exec format error";
    case 9: return "Bad file number";
    case 12: return "Not enough memory";
    case 13: return "Permission denied";
    case 17: return "File exists";
    case 18: return "Cross-device link";
    case 22: return "Invalid argument";
    case 24: return "Too many open files";
    case 28: return "No space left on device";
    case 33: return "Math argument";
    case 34: return "Result too large";
    case 36: return "Resource deadlock would occur";
    default: return "";
  }
}

// Prints one failure (see corePrintError); extra, when not empty, is what
// the failing module told about it: it takes the place of a detail that is
// not shown, or gets a line of its own under the detail.
StatusCode vprintError(StatusCode status, const char* extra, const char* format, va_list args) {
  std::string shown;
  auto print = [&shown](const std::string& part) { shown += part; };
  std::string text;
  if (status >= kFirstMessageCode) {
    char buf[512] = {};
    if (cs().hooks.messageText && cs().hooks.messageText(status, buf, sizeof buf)) text = buf;
  } else if (status < 37) {
    text = libraryText(status);
  }
  std::string head;
  if (status) head = " " + std::to_string(status);
  if (!text.empty() || format) head += ": ";
  print("\nError" + head);
  // Five is the length of "Error". For status 12 head is " 12: ", so the column is 10 and later
  // lines are indented by ten spaces.
  const size_t headColumn = 5 + head.size();
  size_t column = headColumn;
  if (!text.empty()) {
    // For status 1300 the column is 12, so a text of 70 characters would end at 82, past 79. It
    // moves to its own line, and column 0 then keeps the detail unindented too.
    if (column + text.size() > kLineWidth) {
      print("\n");
      column = 0;
    }
    print(text + "\n");
  }
  std::string detail;
  // A user message that has a text replaces the step's detail; without a text the detail is still
  // printed, or the user would see just a number.
  bool userText = status >= kFirstMessageCode && !text.empty();
  if (format && *format && !userText) {
    char buf[1024];
    int n = std::vsnprintf(buf, sizeof buf, format, args);
    // A result longer than buf is cut but still terminated, and a negative n, a formatting error,
    // leaves detail empty.
    if (n > 0) detail = buf;
  }
  std::string more = extra ? extra : "";
  if (detail.empty() && !more.empty()) detail.swap(more);
  // A detail too wide for its column starts at the left edge. After a text the line is already
  // fresh; otherwise the break has to be printed here, since the cursor still stands behind the
  // head.
  if (column + detail.size() > kLineWidth) {
    if (text.empty()) print("\n");
  } else if (!text.empty()) {
    print(std::string(column, ' '));  // the detail lines up under the text
  }
  print(detail + "\n");
  if (!more.empty()) {
    // Under the text (or the detail), like the detail.
    if (headColumn + more.size() <= kLineWidth) print(std::string(headColumn, ' '));
    print(more + "\n");
  }
  out(shown);
  if (cs().hooks.logText) cs().hooks.logText(shown.c_str());
  return status;
}

// A failed step: print, take down what was reached, return the status.
StatusCode fail(StatusCode status, const char* format, ...) OM_PRINTF(2, 3);
// Prints before the take-down, so that the cause stands above any take-down errors. The returned
// status is that of the failed step even when coreShutdown reports others.
StatusCode fail(StatusCode status, const char* format, ...) {
  char extra[512] = {};
  const CoreHooks& h = cs().hooks;
  if (!(h.failureDetail && h.failureDetail(status, extra, sizeof extra))) extra[0] = '\0';
  va_list args;
  va_start(args, format);
  vprintError(status, extra, format, args);
  va_end(args);
  coreShutdown();
  return status;
}

StatusCode call(StatusCode (*fn)()) { return fn ? fn() : 0; }

// Writes a length byte and then the characters, with no terminator. p needs kPStrMax + 1 bytes;
// longer text is cut, and null gives length 0.
void toPStr(const char* text, PStrByte* p) {
  size_t n = text ? std::strlen(text) : 0;
  if (n > kPStrMax) n = kPStrMax;
  p[0] = static_cast<PStrByte>(n);
  if (n) std::memcpy(p + 1, text, n);
}

// The caller's name wins, then the configured one, and with neither the log-in gets an empty name.
// Runs at level 12, so a fatal failure here does not call mtlLogout.
StatusCode login(char* userName, size_t capacity) {
  CoreHooks& h = cs().hooks;
  PStrByte name[kPStrMax + 1] = {0};
  PStrByte configured[kPStrMax + 1] = {0};
  bool haveConfigured = h.configUserName && h.configUserName(configured) && configured[0] != 0;
  if (userName && userName[0])
    toPStr(userName, name);
  else if (haveConfigured)
    std::memcpy(name, configured, static_cast<size_t>(configured[0]) + 1);
  uint16_t flags = driverLoginSwitch ? 0 : 1;
  StatusCode st = h.mtlLogin ? h.mtlLogin(name, 0, 0, flags) : 0;
  if (st) {
    if (h.mtlIsMessageError && h.mtlIsMessageError(st))
      return fail(st, "Unable to login as user '%.*s'", int{name[0]}, reinterpret_cast<const char*>(name + 1));
    // Other failures, and all of them when mtlIsMessageError is empty, are printed and the
    // start-up still ends at level 13.
    corePrintError(st, nullptr);
  }
  // The log-in may have changed the name: hand it back. A name that does
  // not fit the caller's buffer leaves the buffer as it was.
  if (userName && capacity > name[0]) {
    std::memcpy(userName, name + 1, name[0]);
    userName[name[0]] = '\0';
  }
  // Written back only if a name was configured before, so a log-in never creates the setting.
  if (haveConfigured && h.setConfigUserName) h.setConfigUserName(name);
  cs().level = kCoreLevelLoggedIn;
  return 0;
}

}  // namespace

StatusCode corePrintError(StatusCode status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  StatusCode st = vprintError(status, nullptr, format, args);
  va_end(args);
  return st;
}

int16_t coreStartupLevel() { return cs().level; }

StatusCode coreStartup(char* userName, size_t capacity, bool secure, bool wantLogin) {
  CoreState& s = cs();
  CoreHooks& h = s.hooks;
  StatusCode st;
  s.level = 0;
  if (h.netDetect) h.netDetect();
  if ((st = call(h.memInit))) return fail(st, "Initializing the memory manager");
  s.level = 1;
  // Said as a finding: the step's name alone read like progress.
  if ((st = call(h.envInitProgramDir))) return fail(st, "The OMAIL program directory was not found");
  // Steps between two level changes have no take-down of their own: if filInit succeeds and
  // rscInit fails, the level is still 1 and memShutdown is the only hook called to undo.
  if ((st = call(h.filInit))) return fail(st, nullptr);
  if ((st = call(h.rscInit))) return fail(st, "Initializing the resource manager");
  std::string path = std::string(h.programDir ? h.programDir() : "") + kResourceFile;
  s.resourceFile = 0;
  if (h.rscOpenFile && (st = h.rscOpenFile(path.c_str(), &s.resourceFile)))
    return fail(st, "Opening resource file '%s'", path.c_str());
  s.level = 2;
  if ((st = call(h.intlInit))) return fail(st, "Initializing the international utilities");
  if ((st = call(h.mtlInit))) return fail(st, "Initializing DEROZ");
  s.level = 3;
  PStrByte name[kPStrMax + 1] = {0};
  toPStr(userName, name);
  if (h.envInit && (st = h.envInit(name, 0))) return fail(st, "Establishing mailbox directory path");
  if ((st = call(h.envReadConfigFiles))) return fail(st, "Reading .INI/.CFG files");
  if (h.filSecInit && (st = h.filSecInit(secure))) return fail(st, "Initializing security mailbox support");
  if ((st = call(h.tdbInit))) return fail(st, "Initializing the tiny database");
  s.level = 4;
  if ((st = call(h.lstInit))) return fail(st, "Initializing the list manager");
  s.level = 5;
  if (h.nmtInit && (st = h.nmtInit(1))) return fail(st, "Initializing the name table");
  s.level = 6;
  if ((st = call(h.tmInit))) return fail(st, "Initializing date/time handling");
  if ((st = call(h.tmLoadDstFile))) {
    // A rule file that cannot be read is reported and tolerated.
    if (st != kDstUnreadable) return fail(st, "Loading daylight savings time rules");
    corePrintError(st, "Loading daylight savings time rules");
  }
  const char* rdb = h.ruleDatabasePath ? h.ruleDatabasePath() : "";
  if (h.filExists && !h.filExists(rdb ? rdb : ""))
    if ((st = call(h.rdbCreate))) return fail(st, "Creating the rule database");
  if ((st = call(h.rdbOpen))) return fail(st, "Initializing the rule database");
  s.level = 7;
  if ((st = call(h.evtInit))) return fail(st, "Initializing the event manager");
  s.level = 8;
  // Not sent through fail, because a successful rebuild lets start-up go on. If the rebuild fails
  // as well, its own status is returned with no second print.
  if (h.attrInit && (st = h.attrInit(1))) {
    // The attribute table is rebuilt when it cannot be loaded.
    corePrintError(st, "Initializing the attribute manager");
    if ((st = call(h.attrBuildTable))) {
      coreShutdown();
      return st;
    }
  }
  s.level = 9;
  if ((st = call(h.dirInit))) return fail(st, "Initializing directory services");
  s.level = 10;
  if ((st = call(h.itpInit))) return fail(st, "Initializing the infotype management");
  s.level = 11;
  if ((st = call(h.rulInit))) return fail(st, "Initializing the rule engine");
  s.level = 12;
  if (!wantLogin) return 0;
  return login(userName, capacity);
}

void coreShutdown() {
  CoreState& s = cs();
  CoreHooks& h = s.hooks;
  struct TakeDown {
    StatusCode (*fn)();
    const char* text;
  };
  const TakeDown upper[] = {
      {h.mtlLogout, "Logging out from DEROZ"},
      {h.rulShutdown, "Logging out from Rule Engine"},
      {h.itpTerm, "Logging out from infotype management layer"},
      {h.dirTerm, "Shutting down directory services"},
      {h.attrTerm, "Shutting down the attribute manager"},
      {h.evtTerm, "Shutting down the event manager"},
      {h.rdbClose, "Shutting down the rule database"},
      {h.nmtTerm, "Shutting down the name table"},
      {h.lstTerm, "Shutting down the list manager"},
      {h.tdbTerm, "Shutting down the tiny database"},
      {h.mtlTerm, "Shutting down DEROZ"},
  };
  // Level k is taken down exactly when start-up reached it.
  int level = s.level - 12;
  bool first = true;
  for (const TakeDown& t : upper) {
    if (!first) ++level;
    first = false;
    if (level > 0 && t.fn) {
      StatusCode st = t.fn();
      if (st) corePrintError(st, "%s", t.text);
    }
  }
  ++level;  // level 2: the product resource file
  if (level > 0 && h.rscCloseFile) {
    StatusCode st = h.rscCloseFile(s.resourceFile);
    if (st) corePrintError(st, "Closing resource file %s", kResourceFile);
  }
  // Not tied to a level, so it prints even when nothing was started; it comes before memShutdown,
  // while the memory manager is still up if it was started.
  if (memReportSwitch) {
    uint32_t conventional = 0, ems = 0;
    memFreeSpace(2, &conventional, nullptr, nullptr, nullptr, nullptr);
    memFreeSpace(1, &ems, nullptr, nullptr, nullptr, nullptr);
    char buf[160];
    std::snprintf(buf, sizeof buf, "\nMemory used: %lu bytes conventional + %lu bytes EMS = %lu bytes total\n",
                  static_cast<unsigned long>(conventional), static_cast<unsigned long>(ems),
                  static_cast<unsigned long>(conventional) + static_cast<unsigned long>(ems));
    out(buf);
  }
  ++level;  // level 1: the memory manager
  if (level > 0 && h.memShutdown) {
    StatusCode st = h.memShutdown();
    if (st) corePrintError(st, "Shutting down the memory manager");
  }
  // Makes a second call run no take-down hooks.
  s.level = 0;
}

CoreHooks& coreHooks() { return cs().hooks; }
void coreResetHooks() { cs().hooks = defaultHooks(); }
