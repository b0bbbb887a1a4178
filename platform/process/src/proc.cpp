// Starting and watching programs through the host, without a shell.
#include "proc.h"

#include <dirent.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "dosfs.h"

extern char** environ;

namespace proc {
namespace {

// Instance handles: slot i is 0x0040 + 16 * i, so every handle is 32 or more.
constexpr size_t kSlots = 64;
constexpr uint16_t kFirstHandle = 0x0040;
// The last slot, 63, gets 0x0040 + 63 * 16 = 0x0430. Start codes stay below 32, so one 16-bit
// result can carry either a handle or a code.
constexpr uint16_t kHandleStep = 0x0010;

// The PIF fields this layer reads.
constexpr size_t kPifSize = 545;
// Offsets are from the start of the file. The furthest field read ends at 453 + 64 = 517, inside
// the 545 bytes that WinExec insists on.
constexpr size_t kPifProgram = 36;
constexpr size_t kPifProgramSize = 63;
constexpr size_t kPifParamsStandard = 165;
constexpr size_t kPifParamsEnhanced = 453;
constexpr size_t kPifParamsSize = 64;

// One started program. An ended one keeps its slot, so its exit code and name can still be asked
// for until the slot is reused.
struct Instance {
  bool used = false;
  bool running = false;
  // Has no host process behind it: pid is 0, poll leaves it alone, and test::EndFake is what ends
  // it.
  bool fake = false;
  pid_t pid = 0;
  // Means something once running is false. 255 stands for a program ended by a signal or one whose
  // status could not be collected.
  int exitCode = 0;
  std::string moduleName;  // DOS path started
  uint64_t age = 0;        // start order, for reuse of the oldest ended slot
};

// Everything this layer remembers between calls. No lock guards it, so calls have to come from one
// thread at a time.
struct State {
  // Grows to kSlots and then reuses entries. Growing may move the entries, so an Instance pointer
  // must not be kept across a start.
  std::vector<Instance> table;
  uint64_t starts = 0;
  HINSTANCE lastStarted = 0;
  test::StartRecord last;
  // A code from 0 to 31 makes the next startHost call return it; -1 means no failure is waiting.
  int failNext = -1;
  std::vector<std::string> fakes;
  bool recordKeys = false;
  // How many focus questions are answered with 0 after a start before the program has the focus; a
  // negative value means it never gets it.
  int focusAfter = 0;
  int focusQuestions = 0;
  std::vector<test::PostedKey> posted;
  std::string untypable;
  std::string windowsDir, systemDir;
  // Zero means not set, and GetWinFlags then reports enhanced mode.
  uint32_t winFlags = 0;
  std::vector<std::pair<std::string, std::string>> associations;
  uint8_t keyboard[256] = {};
};

State& st() {
  static State s;
  return s;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// DOS folds names as ASCII, whatever the locale.
std::string asciiUpper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

bool endsWithNoCase(const std::string& s, const char* tail) {
  size_t n = std::strlen(tail);
  return s.size() >= n && upper(s.substr(s.size() - n)) == upper(tail);
}


// A colon counts as well, so a drive-relative name such as "C:GAME.EXE" passes as a path.
bool hasDirectoryPart(const std::string& name) {
  return name.find_first_of(":\\/") != std::string::npos;
}

// Notices the end of a program without blocking: waitpid gives 0 while the child runs, and nothing
// changes. Once the child is collected its pid may be given to another process, so running must go
// false to stop further waits on it.
void poll(Instance& in) {
  if (!in.running || in.fake) return;
  int status = 0;
  pid_t r = ::waitpid(in.pid, &status, WNOHANG);
  if (r == in.pid) {
    in.running = false;
    in.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 255;
  } else if (r < 0 && errno != EINTR) {
    // The child can no longer be waited for, for instance because it was collected elsewhere. It
    // counts as ended, since otherwise it would hold its slot for good.
    in.running = false;
    in.exitCode = 255;
  }
}

Instance* find(HINSTANCE h) {
  State& s = st();
  // Rejects values that no slot can have: 0x0050 is slot 1, but 0x0048 lies between two slots. The
  // lower bound is tested first so that the subtraction cannot go negative.
  if (h < kFirstHandle || (h - kFirstHandle) % kHandleStep) return nullptr;
  size_t i = (h - kFirstHandle) / kHandleStep;
  if (i >= s.table.size() || !s.table[i].used) return nullptr;
  return &s.table[i];
}

// A slot for a new start: a fresh one while there is room, else the one that
// ended longest ago; none while every program still runs.
int newSlot() {
  State& s = st();
  if (s.table.size() < kSlots) {
    s.table.emplace_back();
    return static_cast<int>(s.table.size() - 1);
  }
  int best = -1;
  for (size_t i = 0; i < s.table.size(); ++i) {
    // Polling first lets a program that ended unnoticed give up its slot.
    poll(s.table[i]);
    if (s.table[i].running) continue;
    // Age is the start number, so of two ended programs with ages 3 and 9 the slot with 3 is
    // taken.
    if (best < 0 || s.table[i].age < s.table[best].age) best = static_cast<int>(i);
  }
  return best;
}

// Asks without taking a slot, so that Spawn can refuse before a process exists.
bool haveSlot() {
  State& s = st();
  if (s.table.size() < kSlots) return true;
  for (Instance& in : s.table) {
    poll(in);
    if (!in.running) return true;
  }
  return false;
}

// Registers a started program and gives its handle, or 0 when no slot is free. A reused slot
// yields the same handle as before, so an old handle then refers to the new program.
HINSTANCE enter(pid_t pid, bool fake, const std::string& moduleName) {
  State& s = st();
  int i = newSlot();
  if (i < 0) return 0;
  Instance& in = s.table[i];
  in = Instance{};
  in.used = true;
  in.running = true;
  in.fake = fake;
  in.pid = pid;
  in.moduleName = moduleName;
  in.age = ++s.starts;
  HINSTANCE h = static_cast<HINSTANCE>(kFirstHandle + kHandleStep * i);
  s.lastStarted = h;
  // The wait for the focus begins again with each start.
  s.focusQuestions = 0;
  return h;
}

// Turns a host error into a start code below 32. Errors without a case of their own, such as
// ENOEXEC, count as a bad format.
uint16_t startError(int err) {
  switch (err) {
    case ENOENT: return kStartFileNotFound;
    case ENOTDIR: return kStartPathNotFound;
    case EACCES:
    case EPERM: return kStartAccessDenied;
    case ENOMEM:
    case EAGAIN: return kStartNoMemory;
    default: return kStartBadFormat;
  }
}

// Host path of a DOS path: 2 or 3 when it cannot be found.
uint16_t resolve(const std::string& dosPath, std::string* host) {
  if (dos::hostPath(dosPath.c_str(), host) != 0) {
    return dos::getExtendedError().code == dos::kErrPathNotFound ? kStartPathNotFound : kStartFileNotFound;
  }
  struct stat sb;
  if (::stat(host->c_str(), &sb) != 0) return kStartFileNotFound;
  // A directory or a device exists but cannot be run, so it is told apart from a missing file.
  if (!S_ISREG(sb.st_mode)) return kStartAccessDenied;
  return 0;
}

// Common path of WinExec, LoadModule and ShellExecute to a real process. A failure set by a test
// is used up first, before the path is looked at, and so applies even to a program that does not
// exist.
uint16_t startHost(const std::string& dosPath, const std::vector<std::string>& args, uint16_t show) {
  State& s = st();
  if (s.failNext >= 0 && s.failNext < 32) {
    uint16_t code = static_cast<uint16_t>(s.failNext);
    s.failNext = -1;
    return code;
  }
  s.failNext = -1;
  // A bare name would be looked up relative to the current directory: the
  // callers find programs themselves and hand over paths.
  if (!hasDirectoryPart(dosPath)) return kStartFileNotFound;
  std::string host;
  if (uint16_t e = resolve(dosPath, &host)) return e;
  std::vector<std::string> argv;
  // The host path serves as argv[0] because Spawn starts whatever argv[0] names. The DOS path
  // travels separately as the module name.
  argv.push_back(host);
  argv.insert(argv.end(), args.begin(), args.end());
  return Spawn(argv, show, dosPath);
}

// Reads a fixed-size text field that ends at the first NUL or, when full, at its size. Padding
// blanks at the end are dropped.
std::string fieldText(const uint8_t* p, size_t size) {
  size_t n = 0;
  while (n < size && p[n]) ++n;
  std::string t(reinterpret_cast<const char*>(p), n);
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

}  // namespace

// Quotes have no special meaning, so a path with a blank in it falls into two words. Runs of
// blanks and tabs count as one gap: "  A.EXE   /x " gives "A.EXE" and "/x".
std::vector<std::string> SplitBlanks(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t b = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    // With blanks at the end of the text the last round finds no word, and nothing is added.
    if (i > b) out.push_back(text.substr(b, i - b));
  }
  return out;
}

// Starts a host program and returns its handle, or a code below 32. argv[0] must be a host path,
// as no search is made.
uint16_t Spawn(const std::vector<std::string>& argv, uint16_t show, const std::string& moduleName) {
  State& s = st();
  if (argv.empty()) return kStartFileNotFound;
  // Recorded before anything can fail, so test::LastStart also shows an attempt that was refused
  // by the host.
  s.last.argv = argv;
  s.last.show = show;
  s.last.moduleName = moduleName;
  if (!haveSlot()) return kStartNoMemory;
  std::vector<char*> args;
  // posix_spawn wants non-const pointers. They point into argv, which outlives the call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Buffered output is written out first, so that it appears before anything the child prints.
  std::fflush(nullptr);
  pid_t pid = 0;
  // The error comes back as the return value, not in errno. Unlike posix_spawnp, this call does
  // not search PATH.
  int err = ::posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, args.data(), environ);
  if (err != 0) return startError(err);
  HINSTANCE h = enter(pid, false, moduleName);
  // A running child without a slot could not be watched by anyone, so it is waited for here, which
  // leaves no zombie behind.
  if (h == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return kStartNoMemory;
  }
  return h;
}

// Runs a program to its end and blocks meanwhile. It takes no instance slot and gives no handle;
// error tells why a start failed, and exitCode counts when started is true.
RunResult RunAndWait(const std::vector<std::string>& argv) {
  RunResult r;
  // A bare name would be taken from the current directory.
  if (argv.empty() || argv[0].find('/') == std::string::npos) {
    r.error = ENOENT;
    return r;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::fflush(nullptr);
  pid_t pid = 0;
  r.error = ::posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, args.data(), environ);
  if (r.error != 0) return r;
  r.started = true;
  int status = 0;
  pid_t got = 0;
  // A signal can interrupt the wait while the child still runs. Giving up then would lose its exit
  // code and leave it uncollected.
  while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  // A lost child (SIGCHLD ignored by the caller) has no code to give.
  r.exitCode = got == pid && WIFEXITED(status) ? WEXITSTATUS(status) : 255;
  return r;
}

// Finds a file by exact spelling first and by ASCII case folding second, and hands back the
// spelling on disk. Returns 0 when found, 2 when missing and 5 when several entries match.
uint16_t FindInDirectory(const std::string& hostDir, const std::string& name, std::string* spelled) {
  // An empty directory is not taken for the current one.
  if (hostDir.empty()) return 2;
  std::string dir = hostDir;
  if (dir.back() != '/') dir += '/';
  struct stat sb;
  if (::stat((dir + name).c_str(), &sb) == 0) {
    *spelled = name;
    return 0;
  }
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 2;
  std::string want = asciiUpper(name);
  std::vector<std::string> found;
  while (const struct dirent* e = ::readdir(d)) {
    std::string entry = e->d_name;
    // The exact spelling was asked for already: a dangling link is no match.
    if (entry != name && asciiUpper(entry) == want) found.push_back(entry);
  }
  ::closedir(d);
  // With "Game.exe" and "GAME.EXE" present, "game.exe" could mean either. Taking the first would
  // depend on the order in which the directory is read.
  if (found.size() > 1) return 5;
  if (found.empty() || ::stat((dir + found[0]).c_str(), &sb) != 0) return 2;
  *spelled = found[0];
  return 0;
}

// The first word is the program and the rest are its arguments. A PIF is not started itself: the
// program it names is, with the PIF's own parameters before those of the command line.
uint16_t WinExec(const char* commandLine, uint16_t show) {
  std::vector<std::string> words = SplitBlanks(commandLine ? commandLine : "");
  if (words.empty()) return kStartFileNotFound;
  std::string program = words[0];
  std::vector<std::string> args(words.begin() + 1, words.end());
  if (endsWithNoCase(program, ".PIF")) {
    if (!hasDirectoryPart(program)) return kStartFileNotFound;
    std::string host;
    if (uint16_t e = resolve(program, &host)) return e;
    std::ifstream in(host, std::ios::binary);
    std::vector<uint8_t> pif(kPifSize);
    in.read(reinterpret_cast<char*>(pif.data()), static_cast<std::streamsize>(kPifSize));
    // A shorter file may lack the enhanced section, so it is refused. Bytes beyond the first 545
    // are not read.
    if (static_cast<size_t>(in.gcount()) != kPifSize) return kStartBadFormat;
    std::string inner = fieldText(&pif[kPifProgram], kPifProgramSize);
    // Windows reads the parameters of the section of its own mode.
    size_t at = (GetWinFlags() & WF_ENHANCED) ? kPifParamsEnhanced : kPifParamsStandard;
    std::vector<std::string> params = SplitBlanks(fieldText(&pif[at], kPifParamsSize));
    params.insert(params.end(), args.begin(), args.end());
    if (inner.empty()) return kStartBadFormat;
    return startHost(inner, params, show);
  }
  return startHost(program, args, show);
}

// Unlike WinExec, the path is taken whole, so it may contain blanks; the command tail is what gets
// split. Fake programs are matched first, ignoring case, and need no file on disk.
uint16_t LoadModule(const char* path, const LoadParams* params) {
  State& s = st();
  std::string p = path ? path : "";
  uint16_t show = params ? params->show : SW_SHOWNORMAL;
  for (const std::string& f : s.fakes) {
    if (upper(f) == upper(p)) {
      s.last.argv = {p};
      for (const std::string& a : SplitBlanks(params && params->commandTail ? params->commandTail : ""))
        s.last.argv.push_back(a);
      s.last.show = show;
      s.last.moduleName = p;
      // Fakes go straight to enter, so a failure set with FailNextStart stays waiting for the next
      // real start.
      HINSTANCE h = enter(0, true, p);
      return h ? h : kStartNoMemory;
    }
  }
  std::vector<std::string> args = SplitBlanks(params && params->commandTail ? params->commandTail : "");
  return startHost(p, args, show);
}

// Opens a document with the program associated with its extension. The unnamed arguments have no
// effect: the document and show decide everything.
uint16_t ShellExecute(HWND, const char*, const char* file, const char*, const char*, uint16_t show) {
  State& s = st();
  std::string doc = file ? file : "";
  std::string host;
  if (doc.empty() || dos::hostPath(doc.c_str(), &host) != 0 || ::access(host.c_str(), F_OK) != 0)
    return kStartFileNotFound;
  // Finds the last dot or separator, whichever comes later. In "C:\A.B\README" that is the
  // backslash, so the dot in the directory name is not mistaken for an extension.
  size_t dot = doc.find_last_of(".\\/:");
  if (dot == std::string::npos || doc[dot] != '.') return kStartNoAssociation;
  std::string ext = upper(doc.substr(dot + 1));
  // Associations set by a test replace WIN.INI entirely; the file is read when there are none.
  std::vector<std::pair<std::string, std::string>> lines = s.associations;
  if (lines.empty()) {
    char dir[260];
    std::string iniHost;
    if (GetWindowsDirectory(dir, sizeof dir) &&
        dos::hostPath((std::string(dir) + "\\WIN.INI").c_str(), &iniHost) == 0) {
      std::ifstream in(iniHost);
      std::string line;
      bool inSection = false;
      while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] == '[') {
          // Matches at the start of the line, ignoring case. Any other line that opens with a
          // bracket ends the section.
          inSection = upper(line).rfind("[EXTENSIONS]", 0) == 0;
          continue;
        }
        size_t eq = line.find('=');
        if (inSection && eq != std::string::npos) lines.emplace_back(line.substr(0, eq), line.substr(eq + 1));
      }
    }
  }
  for (const auto& [key, value] : lines) {
    // The first line for the extension decides, even if its program turns out to be missing.
    if (upper(key) != ext) continue;
    std::vector<std::string> words = SplitBlanks(value);
    if (words.empty()) return kStartNoAssociation;
    // Further words of the value are dropped, and the document is passed as the one argument:
    // "txt=notepad.exe ^.txt" starts notepad.exe with the document's own path.
    std::string program = words[0];
    if (!hasDirectoryPart(program)) {
      // The associated program is looked for in the Windows and system
      // directories, never in the current directory.
      char d[260];
      std::string found;
      // The Windows directory comes first, and the system directory is tried when nothing was
      // found there.
      for (int k = 0; k < 2 && found.empty(); ++k) {
        uint16_t n = k == 0 ? GetWindowsDirectory(d, sizeof d) : GetSystemDirectory(d, sizeof d);
        std::string candidate = std::string(d, n) + "\\" + program;
        std::string h;
        if (n && dos::hostPath(candidate.c_str(), &h) == 0 && ::access(h.c_str(), F_OK) == 0) found = candidate;
      }
      if (found.empty()) return kStartFileNotFound;
      program = found;
    }
    return startHost(program, {doc}, show);
  }
  return kStartNoAssociation;
}

// Gives 1 while the program runs and 0 once it has ended or when the handle is unknown. Each
// started program has its own handle, so the count does not go higher.
int16_t GetModuleUsage(HINSTANCE instance) {
  Instance* in = find(instance);
  if (!in) return 0;
  poll(*in);
  return in->running ? 1 : 0;
}

int16_t GetModuleFileName(HINSTANCE instance, char* out, int16_t capacity) {
  Instance* in = find(instance);
  if (!in || !out || capacity <= 0) return 0;
  // A long name is cut to leave room for the NUL, which the result does not count: "C:\GAME.EXE"
  // with a capacity of 5 gives "C:\G" and 4.
  size_t n = std::min(in->moduleName.size(), static_cast<size_t>(capacity - 1));
  std::memcpy(out, in->moduleName.data(), n);
  out[n] = 0;
  return static_cast<int16_t>(n);
}

// False covers both an unknown handle and a program still running; GetModuleUsage tells the two
// apart.
bool GetExitCode(HINSTANCE instance, int* code) {
  Instance* in = find(instance);
  if (!in) return false;
  poll(*in);
  if (in->running) return false;
  if (code) *code = in->exitCode;
  return true;
}

void Yield() { std::this_thread::yield(); }

// Tries all mapped drives and keeps the one with the longest root. With C: on /dos and D: on
// /dos/games, the path /dos/games/a becomes D:\a, not C:\games\a. The result is empty when no
// drive contains the path.
std::string DosPathOfHost(const std::string& hostPath) {
  std::string best;
  size_t bestLen = 0;
  bool have = false;
  for (uint8_t d = 0; d < 26; ++d) {
    if (!dos::isDriveMapped(d)) continue;
    char root[4] = {static_cast<char>('A' + d), ':', '\\', 0};
    std::string r;
    if (dos::hostPath(root, &r) != 0) continue;
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    // The character after the root must be a slash, or /dosbox would count as lying inside /dos.
    // The root "/" already ends in one and is let through.
    bool inside = hostPath == r || (hostPath.rfind(r, 0) == 0 && (r == "/" || hostPath[r.size()] == '/'));
    // Of two drives with the same root, the one with the lower letter stays.
    if (!inside || (have && r.size() <= bestLen)) continue;
    std::string rest = hostPath.substr(r == "/" ? 1 : r.size());
    if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
    for (char& c : rest) if (c == '/') c = '\\';
    best = std::string(1, static_cast<char>('A' + d)) + ":\\" + rest;
    bestLen = r.size();
    have = true;
  }
  while (best.size() > 3 && best.back() == '\\') best.pop_back();
  return best;
}

// Takes the directory set by a test, else WINDIR, else the directory of the running executable.
// Returns the length without the NUL, or 0 when there is no directory or it does not fit.
uint16_t GetWindowsDirectory(char* out, uint16_t size) {
  State& s = st();
  std::string dir = s.windowsDir;
  if (dir.empty()) {
    const char* w = std::getenv("WINDIR");
    if (w && *w) {
      // A colon or a leading backslash marks a DOS path, which is used as it is; anything else is
      // a host path to be translated.
      dir = std::strchr(w, ':') || w[0] == '\\' ? std::string(w) : DosPathOfHost(w);
    } else {
      char self[4096];
      ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
      if (n > 0) {
        // readlink does not terminate its result, so the length it returned sets the end.
        std::string p(self, static_cast<size_t>(n));
        dir = DosPathOfHost(p.substr(0, p.find_last_of('/')));
      }
    }
  }
  while (dir.size() > 3 && dir.back() == '\\') dir.pop_back();
  // The NUL needs room as well: "C:\WINDOWS" has 10 characters and takes a size of at least 11.
  if (!out || dir.empty() || dir.size() + 1 > size) return 0;
  std::memcpy(out, dir.c_str(), dir.size() + 1);
  return static_cast<uint16_t>(dir.size());
}

uint16_t GetSystemDirectory(char* out, uint16_t size) {
  State& s = st();
  std::string dir = s.systemDir;
  if (dir.empty()) {
    char w[260];
    uint16_t n = GetWindowsDirectory(w, sizeof w);
    if (!n) return 0;
    // A root such as "C:\" already ends in a backslash, and a second one would give "C:\\SYSTEM".
    dir = std::string(w, n) + (w[n - 1] == '\\' ? "" : "\\") + "SYSTEM";
  }
  if (!out || dir.size() + 1 > size) return 0;
  std::memcpy(out, dir.c_str(), dir.size() + 1);
  return static_cast<uint16_t>(dir.size());
}

uint32_t GetWinFlags() { return st().winFlags ? st().winFlags : WF_ENHANCED; }

// Keys are recorded, not delivered, so a real process cannot receive them and a fake one is
// required.
bool CanTakeKeys(HINSTANCE instance) {
  Instance* in = find(instance);
  return st().recordKeys && in && in->fake;
}

HTASK GetInstanceTask(HINSTANCE instance) {
  State& s = st();
  if (!s.recordKeys || !find(instance)) return 0;
  return instance;  // one task per instance
}

// With focusAfter at 2, the first two calls after a start give 0 and the third gives the program
// started last. Asking is what moves the count on, and GetFocusWindow counts as asking.
HTASK GetFocusTask() {
  State& s = st();
  if (!s.recordKeys || s.focusAfter < 0) return 0;
  if (s.focusQuestions < s.focusAfter) {
    ++s.focusQuestions;
    return 0;
  }
  return s.lastStarted;
}

HWND GetFocusWindow() {
  HTASK t = GetFocusTask();
  // Handles reach at most 0x0430, so setting 0x4000 keeps window values apart from task values:
  // task 0x0040 has window 0x4040.
  return t ? static_cast<HWND>(0x4000 | t) : 0;
}

bool PostKeyMessage(HWND window, uint16_t message, uint16_t key, uint32_t lParam) {
  State& s = st();
  if (!s.recordKeys || window == 0) return false;
  s.posted.push_back({window, message, key, lParam});
  return true;
}

// The low byte is the key and bit 8 means shift: 'a' gives 0x41, 'A' gives 0x141 and '!' gives
// 0x131. Characters outside the layout, and those a test declared untypable, give -1.
int16_t VkKeyScan(uint8_t ch) {
  State& s = st();
  if (s.untypable.find(static_cast<char>(ch)) != std::string::npos) return -1;
  if (ch >= 'a' && ch <= 'z') return static_cast<int16_t>(ch - 'a' + 'A');
  if (ch >= 'A' && ch <= 'Z') return static_cast<int16_t>(0x100 | ch);
  if (ch >= '0' && ch <= '9') return ch;
  // A small US layout for the rest of printable ASCII: {char, key, shift}.
  static const struct { char c; uint8_t key; uint8_t shift; } kOthers[] = {
      {' ', 0x20, 0}, {'\r', 0x0D, 0}, {'\t', 0x09, 0}, {'-', 0xBD, 0}, {'=', 0xBB, 0}, {'[', 0xDB, 0},
      {']', 0xDD, 0}, {';', 0xBA, 0},  {'\'', 0xDE, 0}, {',', 0xBC, 0}, {'.', 0xBE, 0}, {'/', 0xBF, 0},
      {'\\', 0xDC, 0}, {'`', 0xC0, 0}, {'!', '1', 1},   {'@', '2', 1},  {'#', '3', 1},  {'$', '4', 1},
      {'%', '5', 1},  {'^', '6', 1},   {'&', '7', 1},   {'*', '8', 1},  {'(', '9', 1},  {')', '0', 1},
      {'_', 0xBD, 1}, {'+', 0xBB, 1},  {'{', 0xDB, 1},  {'}', 0xDD, 1}, {':', 0xBA, 1}, {'"', 0xDE, 1},
      {'<', 0xBC, 1}, {'>', 0xBE, 1},  {'?', 0xBF, 1},  {'|', 0xDC, 1}, {'~', 0xC0, 1},
  };
  for (const auto& o : kOthers)
    if (o.c == static_cast<char>(ch)) return static_cast<int16_t>(o.shift << 8 | o.key);
  return -1;
}

// The stand-in keyboard's scan code: the key's low seven bits.
uint16_t MapVirtualKey(uint16_t key, uint16_t) { return key & 0x7F; }

void GetKeyboardState(uint8_t* state) {
  if (state) std::memcpy(state, st().keyboard, sizeof st().keyboard);
}

void SetKeyboardState(const uint8_t* state) {
  if (state) std::memcpy(st().keyboard, state, sizeof st().keyboard);
}

namespace test {
const StartRecord& LastStart() { return st().last; }
void FailNextStart(int code) { st().failNext = code; }
void AddFakeProgram(const std::string& dosPath) { st().fakes.push_back(dosPath); }
// A real program is left alone, because its end has to come from waitpid.
void EndFake(HINSTANCE instance, int exitCode) {
  Instance* in = find(instance);
  if (in && in->fake) {
    in->running = false;
    in->exitCode = exitCode;
  }
}
void ClearFakes() { st().fakes.clear(); }
// Switching either way drops the keys posted so far and starts the focus count again.
void RecordKeys(bool on, int focusAfter) {
  st().recordKeys = on;
  st().focusAfter = focusAfter;
  st().focusQuestions = 0;
  st().posted.clear();
}
const std::vector<PostedKey>& PostedKeys() { return st().posted; }
void SetUntypable(const std::string& chars) { st().untypable = chars; }
void SetWindowsDirectory(const std::string& dosPath) { st().windowsDir = dosPath; }
void SetSystemDirectory(const std::string& dosPath) { st().systemDir = dosPath; }
void SetWinFlags(uint32_t flags) { st().winFlags = flags; }
void SetAssociations(const std::vector<std::pair<std::string, std::string>>& lines) { st().associations = lines; }
// Waits for each real program that still runs, and so blocks until they end. This has to come
// before the table is cleared, since the pids are lost with it.
void Reset() {
  State& s = st();
  for (Instance& in : s.table) {
    if (in.used && in.running && !in.fake) {
      int status = 0;
      ::waitpid(in.pid, &status, 0);
    }
  }
  s.table.clear();
  s.lastStarted = 0;
  s.failNext = -1;
  s.fakes.clear();
  s.recordKeys = false;
  s.posted.clear();
  s.untypable.clear();
  s.windowsDir.clear();
  s.systemDir.clear();
  s.winFlags = 0;
  s.associations.clear();
  std::memset(s.keyboard, 0, sizeof s.keyboard);
}
}  // namespace test

}  // namespace proc
