// The journal "journal.dat": dated, timed lines in a 4096-byte buffer,
// emptied at opening once it has reached 51200 bytes.
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "deroz.h"
#include "env.h"
#include "fil.h"
#include "log.h"

namespace {

// Collects formatted lines in memory and hands them to the file when the next line would not fit,
// on a flush or at the end. mtlJournalPrintf opens the journal by itself on first use, stamps the
// line and passes it to mtlJournalWrite. Two switches are shared: gOpen says whether gFile is
// valid, gOn whether lines are accepted at all. gOn is dropped during file work, so that a journal
// call made from inside the file layer returns at once instead of coming back into the buffer.
const char kSrc[] = "\\dev\\deroz\\src\\mtljrnl.cpp";

bool gOpen = false;
bool gOn = true;
FileNumber gFile = 0;
std::vector<uint8_t> gBuffer;
uint32_t gJournalMillis = 0;  // time spent inside the journal

uint32_t defaultMillis() {
  static const auto start = std::chrono::steady_clock::now();
  // Milliseconds since the first call, wrapping after 2^32 ms, about 49.7 days; unsigned
  // subtraction of two readings still gives the right span across one wrap.
  return uint32_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}
std::time_t defaultNow() { return std::time(nullptr); }
uint32_t (*gMillis)() = defaultMillis;
std::time_t (*gNow)() = defaultNow;

// Journaling is off while the journal itself works on its file.
struct Suspend {
  bool saved;
  // Nesting works because an inner object saves false and restores false; only the outermost one
  // brings the old state back.
  Suspend() : saved(gOn) { gOn = false; }
  ~Suspend() { gOn = saved; }
  void keepOff() { saved = false; }
};

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

StatusCode writeBuffer() {
  if (gBuffer.empty()) return 0;
  uint16_t written = 0;
  StatusCode st = filWrite(&gFile, gBuffer.data(), uint16_t(gBuffer.size()), &written);
  if (st == 0 && written != gBuffer.size()) st = logErrorAt(kSrc, __LINE__)(kFilIoError, "short write");
  // The buffer is emptied even when the write failed, so those lines are dropped and not tried
  // again.
  gBuffer.clear();
  return st;
}

}  // namespace

void mtlSetJournalClocks(uint32_t (*millis)(), std::time_t (*now)()) {
  gMillis = millis ? millis : defaultMillis;
  gNow = now ? now : defaultNow;
}

bool mtlJournalIsOpen() { return gOpen; }

void mtlJournalDateText(const std::tm& t, char out[25]) {
  // An index outside its table falls back to entry 0, so a bad tm cannot read past the names.
  const int wday = t.tm_wday >= 0 && t.tm_wday < 7 ? t.tm_wday : 0;
  const int mon = t.tm_mon >= 0 && t.tm_mon < 12 ? t.tm_mon : 0;
  char text[64];
  std::snprintf(text, sizeof text, "%.3s %.3s%3d %.2d:%.2d:%.2d %d", kDays[wday], kMonths[mon], t.tm_mday % 100,
                t.tm_hour % 100, t.tm_min % 100, t.tm_sec % 100, (1900 + t.tm_year) % 10000);
  // With a four-digit year the text is exactly 3+1+3+3+1+8+1+4 = 24 characters: day, space, month,
  // day of month padded to 3, space, time, space, year.
  std::memcpy(out, text, 24);
  out[24] = 0;
}

StatusCode mtlJournalOpen(bool useInbox) {
  if (gOpen) return 0;
  gBuffer.clear();
  gBuffer.reserve(kMtlJournalBuffer);
  std::string path;
  if (useInbox) {
    const char* dir = envUserMailDir();
    path = dir ? dir : "";
    if (!path.empty() && path.back() != '\\') path += '\\';
  }
  path += "journal.dat";
  Suspend suspend;
  FileNumber file = 0;
  if (StatusCode st = filOpen(path.c_str(), "a", "rw", &file)) return st;
  uint32_t size = 0;
  StatusCode st = filSize(&file, &size);
  if (st == 0 && size >= kMtlJournalLimit) {
    // filTruncate is given no length, so the position is moved to 0 first.
    st = filSeek(&file, 0, 0);
    if (st == 0) st = filTruncate(&file);
  }
  if (st) {
    filClose(&file);
    return st;
  }
  gFile = file;
  gOpen = true;
  // A successful open switches journaling on even if it was off before; a failed one restores the
  // earlier state.
  suspend.saved = true;  // journaling on
  return 0;
}

StatusCode mtlJournalWrite(const char* text) {
  const size_t n = std::strlen(text);
  // At most 4095 bytes are held. With 4000 waiting, 95 more still fit, while 96 send the waiting
  // bytes to the file first.
  if (gBuffer.size() + n > kMtlJournalBuffer - 1) {
    Suspend suspend;
    if (StatusCode st = writeBuffer()) {
      // After a failed write journaling stays off, so later mtlJournalPrintf calls return 0
      // without trying the file again.
      suspend.keepOff();
      return st;
    }
  }
  const size_t take = std::min(n, kMtlJournalBuffer - 1 - gBuffer.size());
  gBuffer.insert(gBuffer.end(), text, text + take);
  return 0;
}

StatusCode mtlJournalPrintf(bool useInbox, const char* format, ...) {
  const uint32_t started = gMillis();
  if (!gOn) return 0;
  if (!gOpen) {
    gJournalMillis = 0;
    if (StatusCode st = mtlJournalOpen(useInbox)) return st;
  }
  // Both buffers are bounded: a longer text is cut, never overrun.
  char text[kMtlJournalTextMax + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::time_t now = gNow();
  std::tm local{};
  localtime_r(&now, &local);
  char date[25];
  mtlJournalDateText(local, date);
  char line[kMtlJournalLineMax + 1];
  // Time spent inside the journal is taken out of the stamp: started at 5000 with 40 ms used so
  // far prints 4960.
  const long elapsed = long(started - gJournalMillis);
  int len = std::snprintf(line, sizeof line, "%s %ld %s\r\n", date, elapsed, text);
  if (len >= int(sizeof line)) {
    // Cut inside the text but keep the line end.
    line[sizeof line - 3] = '\r';
    line[sizeof line - 2] = '\n';
  }
  StatusCode st = mtlJournalWrite(line);
  gJournalMillis += gMillis() - started;
  return st;
}

StatusCode mtlJournalFlush() {
  if (!gOpen) return 0;
  Suspend suspend;
  if (StatusCode st = writeBuffer()) return st;
  return filCommitIfEnabled(&gFile);
}

StatusCode mtlJournalEnd() {
  if (!gOpen) return 0;
  // The journal is open here, so the false is not looked at. A failure in this or a later step
  // leaves gOpen set, and the call can be repeated.
  if (StatusCode st = mtlJournalPrintf(false, "Journaling TERMINATED")) return st;
  if (StatusCode st = mtlJournalFlush()) return st;
  {
    Suspend suspend;
    if (StatusCode st = filClose(&gFile)) return st;
  }
  gOpen = false;
  gBuffer.clear();
  return 0;
}
