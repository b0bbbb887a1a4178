// Failure recording and the log file.
//
// One line of the log:
//   dd-Mon-yy hh:mm:ss [elapsed ms] source(line) title:\r\n
//       detail\r\n
// The elapsed figure counts from the opening of the log, less the time
// spent writing the log. Lines collect in a 4096-byte buffer; an existing
// log larger than 51200 bytes is emptied when it is opened by a program that
// has it to itself.
//
// Several programs may append to one log at once: each flush goes to the
// end of the file whole, under an exclusive lock that every program takes.
// SIGINT and SIGTERM write the buffered lines before the program ends with
// the signal; the handler only calls write(2) and fcntl(2) on a descriptor
// opened beforehand, and leaves the work to the interrupted log call when
// the signal comes in the middle of one.
#include "log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dosappend.h"
#include "logint.h"
#include "win.h"

namespace {

const char kSrc[] = "\\dev\\util\\src\\log.cpp";
const char kLogName[] = "omail.log";
constexpr size_t kBufferSize = 4096;
constexpr size_t kLineSize = 256;
constexpr size_t kPathMax = 128;
constexpr size_t kNameSize = 128;
constexpr uint32_t kMaxKeptLog = 51200;
constexpr StatusCode kDoesNotFit = 101;

// ---- default file sink: POSIX calls ----
std::vector<int>& fds() {
  static std::vector<int> v;
  return v;
}

StatusCode errnoStatus(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR: return kStatusNotFound;
    case EACCES:
    case EPERM:
    case EBUSY: return 1169;
    case EMFILE:
    case ENFILE: return 24;
    default: return 1167;
  }
}

int* fdOf(const uint16_t* number) {
  if (!number || *number == 0 || *number > fds().size()) return nullptr;
  int* fd = &fds()[*number - 1];
  return *fd >= 0 ? fd : nullptr;
}

using dos::lockByte;

StatusCode posixOpen(const char* path, uint16_t* number) {
  std::string p = path ? path : "";
  for (char& c : p)
    if (c == '\\') c = '/';
  // Read access as well: the in-use mark is a read lock.
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return errnoStatus(errno);
  // In use by this program while it is open (a shared mark: all hold it).
  lockByte(fd, kLogInUseByte, F_RDLCK, false);
  auto& v = fds();
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] < 0) {
      v[i] = fd;
      *number = static_cast<uint16_t>(i + 1);
      return 0;
    }
  v.push_back(fd);
  *number = static_cast<uint16_t>(v.size());
  return 0;
}

StatusCode posixSize(uint16_t* number, uint32_t* size) {
  int* fd = fdOf(number);
  if (!fd) return 111;
  struct stat st;
  if (fstat(*fd, &st) != 0) return errnoStatus(errno);
  *size = st.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(st.st_size);
  return 0;
}

StatusCode posixTruncate(uint16_t* number) {
  int* fd = fdOf(number);
  if (!fd) return 111;
  if (ftruncate(*fd, 0) != 0) return errnoStatus(errno);
  return 0;
}

StatusCode posixWrite(uint16_t* number, const void* data, uint16_t count) {
  int* fd = fdOf(number);
  if (!fd) return 111;
  const char* p = static_cast<const char*>(data);
  size_t left = count;
  while (left) {
    ssize_t n = ::write(*fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoStatus(errno);
    }
    if (n == 0) return 1167;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

// Appends under the append lock; the descriptor appends by itself.
StatusCode posixAppend(uint16_t* number, const void* data, uint16_t count) {
  int* fd = fdOf(number);
  if (!fd) return 111;
  // Where the file system has no such locks, the descriptor's own appends
  // still land whole at the end.
  bool locked = lockByte(*fd, kLogAppendLockByte, F_WRLCK, true);
  StatusCode st = posixWrite(number, data, count);
  if (locked) lockByte(*fd, kLogAppendLockByte, F_UNLCK, false);
  return st;
}

StatusCode posixTrim(uint16_t* number, uint32_t limit) {
  int* fd = fdOf(number);
  if (!fd) return 111;
  if (!lockByte(*fd, kLogAppendLockByte, F_WRLCK, true)) return errnoStatus(errno);
  StatusCode st = 0;
  struct stat sb;
  if (fstat(*fd, &sb) != 0) {
    st = errnoStatus(errno);
  } else if (sb.st_size > static_cast<off_t>(limit)) {
    // Another holder of the in-use mark keeps the file as it is.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(kLogInUseByte);
    fl.l_len = 1;
    bool alone = ::fcntl(*fd, F_OFD_GETLK, &fl) == 0 && fl.l_type == F_UNLCK;
    if (alone && ftruncate(*fd, 0) != 0) st = errnoStatus(errno);
  }
  lockByte(*fd, kLogAppendLockByte, F_UNLCK, false);
  return st;
}

int posixSignalDescriptor(uint16_t* number) {
  int* fd = fdOf(number);
  return fd ? *fd : -1;
}

StatusCode posixCommit(uint16_t* number) {
  int* fd = fdOf(number);
  if (!fd) return 111;
  if (fsync(*fd) != 0 && errno != EINVAL) return errnoStatus(errno);
  return 0;
}

StatusCode posixClose(uint16_t* number) {
  int* fd = fdOf(number);
  if (!fd) return 111;
  int r = ::close(*fd);
  *fd = -1;
  *number = 0;
  return r == 0 ? 0 : errnoStatus(errno);
}

const LogFileSink kPosixSink = {posixOpen,   posixSize, posixTruncate, posixWrite,           posixCommit,
                                posixClose,  posixAppend, posixTrim,   posixSignalDescriptor};

// ---- default seams ----
void asctimeText(time_t when, char* out, size_t capacity) {
  struct tm t;
  char buf[64];
  if (!localtime_r(&when, &t) || !asctime_r(&t, buf)) {
    if (capacity) out[0] = '\0';
    return;
  }
  std::snprintf(out, capacity, "%s", buf);
}

const char* noUserMailDir() { return nullptr; }

void systemClock(LogDateTime* now) {
  time_t t = time(nullptr);
  struct tm tm;
  if (!localtime_r(&t, &tm)) {
    *now = LogDateTime{1980, 1, 1, 0, 0, 0};
    return;
  }
  now->year = static_cast<uint16_t>(tm.tm_year + 1900);
  now->month = static_cast<uint8_t>(tm.tm_mon + 1);
  now->day = static_cast<uint8_t>(tm.tm_mday);
  now->hour = static_cast<uint8_t>(tm.tm_hour);
  now->minute = static_cast<uint8_t>(tm.tm_min);
  now->second = static_cast<uint8_t>(tm.tm_sec);
}

struct LogState {
  // Bindings.
  const char* errSrc = nullptr;
  uint16_t errLine = 0;
  const char* logSrc = nullptr;
  uint16_t logLine = 0;
  LogRecordedError recorded{};
  // Switches.
  bool enabled = true;
  int16_t level = 1;
  bool flushEach = false;
  bool open = false;
  char path[kPathMax + 1] = {};
  char programName[kNameSize] = {};
  // Buffer and file.
  uint8_t buffer[kBufferSize] = {};
  size_t fill = 0;
  uint16_t file = 0;
  uint32_t refTick = 0;
  bool exitRegistered = false;
  // Seams.
  LogFileSink sink = kPosixSink;
  LogDateTextFn dateText = asctimeText;
  LogUserMailDirFn userMailDir = noUserMailDir;
  LogClockFn clock = systemClock;
};

LogState& ls() {
  static LogState s;
  return s;
}

// ---- the end of the program by a signal ----
//
// Log calls run inside a busy section. A signal that comes outside one
// writes the buffer from the handler; one that comes inside is left
// pending, and the section's end flushes and ends the program.
std::atomic<int> gBusyDepth{0};
std::atomic<int> gPendingSignal{0};
std::atomic<int> gSignalFd{-1};
LogState* gSignalState = nullptr;
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free flags");

const int kEndingSignals[] = {SIGINT, SIGTERM};

// Default action for sig, then sig again: the program ends as the signal
// would have ended it.
void endBySignal(int sig) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  raise(sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  _exit(128 + sig);  // only if the default action did not end the program
}

void writeBufferFromHandler() {
  LogState* s = gSignalState;
  int fd = gSignalFd.load();
  if (!s || fd < 0 || !s->open || s->fill == 0) return;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(kLogAppendLockByte);
  fl.l_len = 1;
  while (fcntl(fd, F_OFD_SETLKW, &fl) != 0 && errno == EINTR) {
  }
  const uint8_t* p = s->buffer;
  size_t left = s->fill;
  while (left) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  fl.l_type = F_UNLCK;
  fcntl(fd, F_OFD_SETLK, &fl);
}

void onEndingSignal(int sig) {
  int saved = errno;
  if (gBusyDepth.load() > 0) {
    gPendingSignal.store(sig);
    errno = saved;
    return;
  }
  writeBufferFromHandler();
  endBySignal(sig);
}

// Installed with the first opening of the log, for the signals whose
// action is still the default one.
void installSignalHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int sig : kEndingSignals) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) continue;
    struct sigaction sa {};
    sa.sa_handler = onEndingSignal;
    sigemptyset(&sa.sa_mask);
    for (int other : kEndingSignals) sigaddset(&sa.sa_mask, other);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
  }
}

StatusCode logFlushBufferNow();

class BusySection {
 public:
  BusySection() { gBusyDepth.fetch_add(1); }
  ~BusySection() {
    if (gBusyDepth.fetch_sub(1) != 1) return;
    int sig = gPendingSignal.exchange(0);
    if (!sig) return;
    gBusyDepth.fetch_add(1);
    logFlushBufferNow();
    endBySignal(sig);
  }
  BusySection(const BusySection&) = delete;
  BusySection& operator=(const BusySection&) = delete;
};

// The part of a bound source path that a line shows: the last component,
// without ".c" or ".cpp" when something is left before it.
std::string sourceName(const char* path) {
  if (!path) return "";
  const char* slash = std::strrchr(path, '\\');
  std::string name = slash ? slash + 1 : path;
  for (const char* ext : {".cpp", ".c"}) {
    size_t n = std::strlen(ext);
    if (name.size() > n && name.compare(name.size() - n, n, ext) == 0) {
      name.resize(name.size() - n);
      break;
    }
  }
  return name;
}

const char* monthName(unsigned m) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return m >= 1 && m <= 12 ? kMonths[m - 1] : "???";
}

void atExitClose() { logClose(); }

StatusCode vlogPrintf(int16_t level, const char* title, const char* format, va_list args) {
  LogState& s = ls();
  if (!s.enabled || level > s.level) return 0;
  BusySection busy;
  if (!s.open) {
    StatusCode st = logOpen();
    if (st) return st;
  }
  uint32_t start = win::GetTickCount();
  LogDateTime now{};
  s.clock(&now);
  std::string name = sourceName(s.logSrc);
  char line[kLineSize];
  int head = std::snprintf(line, sizeof line, "%02u-%.3s-%02u %02u:%02u:%02u [%lu] %.*s(%u) %s:\r\n    ",
                           unsigned{now.day}, monthName(now.month), unsigned{now.year} % 100u, unsigned{now.hour},
                           unsigned{now.minute}, unsigned{now.second},
                           static_cast<unsigned long>(start - s.refTick), static_cast<int>(name.size()),
                           name.c_str(), unsigned{s.logLine}, title ? title : "");
  // A line longer than the line buffer is cut, and still ends in a line break.
  const size_t room = sizeof line - 2;
  size_t len = head < 0 ? 0 : std::min<size_t>(static_cast<size_t>(head), room);
  if (format && len < room) {
    int n = std::vsnprintf(line + len, room + 1 - len, format, args);
    if (n > 0) len = std::min<size_t>(len + static_cast<size_t>(n), room);
  }
  line[len++] = '\r';
  line[len++] = '\n';
  if (len > kBufferSize - s.fill) {
    StatusCode st = logFlushBuffer();
    if (st) return st;
  }
  std::memcpy(s.buffer + s.fill, line, len);
  s.fill += len;
  StatusCode st = 0;
  if (s.flushEach) st = logFlush();
  s.refTick += win::GetTickCount() - start;
  return st;
}

void vrecord(StatusCode status, const char* format, va_list args) {
  LogState& s = ls();
  s.recorded.sourcePath = s.errSrc;
  s.recorded.line = s.errLine;
  s.recorded.code = status;
  s.recorded.detail[0] = '\0';
  if (format && *format) std::vsnprintf(s.recorded.detail, sizeof s.recorded.detail, format, args);
}

StatusCode lineAt(const char* src, int line, const char* title, const char* text) {
  LogState& s = ls();
  s.logSrc = src;
  s.logLine = static_cast<uint16_t>(line);
  return logPrintf(1, title, "%s", text);
}

}  // namespace

// ---- bindings ----

LogPrintfFn logAt(const char* sourcePath, int line) {
  ls().logSrc = sourcePath;
  ls().logLine = static_cast<uint16_t>(line);
  return logPrintf;
}

LogErrorFn logErrorAt(const char* sourcePath, int line) {
  ls().errSrc = sourcePath;
  ls().errLine = static_cast<uint16_t>(line);
  return logRecordError;
}

LogErrorFn logInternalErrorAt(const char* sourcePath, int line) {
  ls().errSrc = sourcePath;
  ls().errLine = static_cast<uint16_t>(line);
  return logInternalError;
}

StatusCode logPrintf(int16_t level, const char* title, const char* format, ...) {
  va_list args;
  va_start(args, format);
  StatusCode st = vlogPrintf(level, title, format, args);
  va_end(args);
  return st;
}

StatusCode logRecordError(StatusCode status, const char* format, ...) {
  if (status == 0) return 0;
  // User messages are shown, not recorded; 1167 (a DOS failure) is the exception.
  if (status >= kFirstMessageCode && status != 1167) return status;
  va_list args;
  va_start(args, format);
  vrecord(status, format, args);
  va_end(args);
  return status;
}

StatusCode logInternalError(StatusCode status, const char* format, ...) {
  if (status == 0) return 0;
  va_list args;
  va_start(args, format);
  vrecord(status, format, args);
  va_end(args);
  LogState& s = ls();
  char title[32];
  std::snprintf(title, sizeof title, "Internal error %u", unsigned{status});
  s.logSrc = s.recorded.sourcePath;
  s.logLine = s.recorded.line;
  // The detail is written as it stands, never used as a format again.
  logPrintf(1, title, "%s", s.recorded.detail[0] ? s.recorded.detail : "Internal error.");
  return status;
}

StatusCode logTitledError(const char* sourcePath, int line, StatusCode status, const char* title,
                          const char* format, ...) {
  char text[kLogDetailSize] = "";
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  logAt(sourcePath, line)(1, title, "%s", text);
  return logErrorAt(sourcePath, line)(status, "%s", text);
}

StatusCode logShownError(StatusCode status) {
  LogState& s = ls();
  if (status == 0 || status != s.recorded.code) return status;
  s.recorded.code = 0;
  char title[32];
  std::snprintf(title, sizeof title, "Internal error %u", unsigned{status});
  s.logSrc = s.recorded.sourcePath;
  s.logLine = s.recorded.line;
  return logPrintf(1, title, "%s", s.recorded.detail[0] ? s.recorded.detail : "Displayed to user.");
}

const LogRecordedError* logRecorded() { return &ls().recorded; }

// ---- switches ----

bool logSetEnabled(bool enabled) {
  bool old = ls().enabled;
  ls().enabled = enabled;
  return old;
}

bool logSetFlushEach(bool flushEach) {
  bool old = ls().flushEach;
  ls().flushEach = flushEach;
  return old;
}

int16_t logSetLevel(int16_t level) {
  int16_t old = ls().level;
  ls().level = level;
  return old;
}

StatusCode logSetPath(const char* path) {
  // A path that does not fit is refused rather than cut: a cut path would
  // name some other file.
  if (path && std::strlen(path) > kPathMax) return kDoesNotFit;
  StatusCode st = logClose();
  if (st) return st;
  std::snprintf(ls().path, sizeof ls().path, "%s", path ? path : "");
  return 0;
}

void logSetProgramName(const char* format, ...) {
  LogState& s = ls();
  s.programName[0] = '\0';
  if (!format) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(s.programName, sizeof s.programName, format, args);
  va_end(args);
}

// ---- the file ----

StatusCode logOpen() {
  LogState& s = ls();
  if (s.open) return 0;
  BusySection busy;
  bool wasEnabled = s.enabled;
  // Nothing that the file sink logs may come back in here.
  s.enabled = false;
  std::string path;
  const char* dir = s.userMailDir();
  if (s.path[0]) {
    path = s.path;
  } else if (dir && *dir && std::strlen(dir) + std::strlen(kLogName) < kPathMax) {
    path = dir;
    if (path.back() != '\\') path += '\\';
    path += kLogName;
  } else {
    path = kLogName;
  }
  uint16_t file = 0;
  StatusCode st = s.sink.openAppend(path.c_str(), &file);
  if (st && path != kLogName) st = s.sink.openAppend(kLogName, &file);
  if (st) {
    s.enabled = wasEnabled;
    return st;
  }
  uint32_t size = 0;
  if (s.sink.trimIfAlone)
    s.sink.trimIfAlone(&file, kMaxKeptLog);
  else if (s.sink.size(&file, &size) == 0 && size > kMaxKeptLog)
    s.sink.truncateAll(&file);
  gSignalState = &s;
  gSignalFd.store(s.sink.signalDescriptor ? s.sink.signalDescriptor(&file) : -1);
  installSignalHandlers();
  if (!s.exitRegistered) {
    std::atexit(atExitClose);
    s.exitRegistered = true;
  }
  s.file = file;
  s.open = true;
  s.enabled = true;
  s.refTick = win::GetTickCount();

  // Header line, bound to this module; the caller's binding comes back after.
  const char* savedSrc = s.logSrc;
  uint16_t savedLine = s.logLine;
  char module[260];
  win::GetModuleFileName(0, module, sizeof module);
  const char* name = s.programName[0] ? s.programName : module;
  struct stat st_;
  bool haveStat = module[0] && ::stat(module, &st_) == 0;
  char date[128] = {};
  if (haveStat) {
    s.dateText(st_.st_mtime, date, sizeof date);
    size_t n = std::strlen(date);
    if (n) date[n - 1] = '\0';  // the date text ends in a line break
  }
  s.logSrc = kSrc;
  s.logLine = __LINE__;
  if (haveStat && date[0])
    st = logPrintf(1, "Opening log file", "Program: %s\r\n    Program date/time: %s, Program size: %lu", name, date,
                   static_cast<unsigned long>(st_.st_size));
  else
    st = logPrintf(1, "Opening log file",
                   "Program file: '%s'\n    Program date/time: (unknown), Program size: (unknown)", name);
  s.logSrc = savedSrc;
  s.logLine = savedLine;
  s.enabled = wasEnabled;
  return st;
}

StatusCode logFlushBuffer() {
  BusySection busy;
  return logFlushBufferNow();
}

namespace {
StatusCode logFlushBufferNow() {
  LogState& s = ls();
  if (!s.fill) return 0;
  if (!s.open) return 0;
  bool wasEnabled = s.enabled;
  s.enabled = false;
  StatusCode st = s.sink.appendExact ? s.sink.appendExact(&s.file, s.buffer, static_cast<uint16_t>(s.fill))
                                     : s.sink.writeExact(&s.file, s.buffer, static_cast<uint16_t>(s.fill));
  s.enabled = wasEnabled;
  // On failure the lines stay in the buffer for the next attempt.
  if (st == 0) s.fill = 0;
  return st;
}
}  // namespace

StatusCode logFlush() {
  BusySection busy;
  StatusCode st = logFlushBuffer();
  if (st) return st;
  if (!ls().open) return 0;
  return ls().sink.commit(&ls().file);
}

StatusCode logClose() {
  LogState& s = ls();
  if (!s.open) return 0;
  BusySection busy;
  bool wasEnabled = s.enabled;
  s.enabled = true;
  StatusCode st = lineAt(kSrc, __LINE__, "Closing log file", "*** Logging Terminated ***\r\n");
  s.enabled = wasEnabled;
  if (st) return st;
  st = logFlushBuffer();
  if (st) return st;
  gSignalFd.store(-1);
  st = s.sink.close(&s.file);
  if (st) return st;
  s.open = false;
  return 0;
}

bool logIsOpen() { return ls().open; }

// ---- seams ----

void logSetFileSink(const LogFileSink* sink) { ls().sink = sink ? *sink : kPosixSink; }
void logSetDateText(LogDateTextFn fn) { ls().dateText = fn ? fn : asctimeText; }
void logSetUserMailDir(LogUserMailDirFn fn) { ls().userMailDir = fn ? fn : noUserMailDir; }
void logSetClock(LogClockFn fn) { ls().clock = fn ? fn : systemClock; }

void logBoxNotice(const char* notice) { lineAt(kSrc, __LINE__, "Message box", notice ? notice : ""); }

// ---- for tests ----

void logTestReset() {
  LogState& s = ls();
  gSignalFd.store(-1);
  if (s.open) s.sink.close(&s.file);
  bool registered = s.exitRegistered;
  s = LogState();
  s.exitRegistered = registered;
}
