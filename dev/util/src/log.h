// Failure recording, the log file "omail.log" and alerts.
//
// Reporting idiom: the place that sees a failure binds its source path and
// line and calls the routine it gets back, then returns what that returns:
//
//   static const char kSrc[] = "\\dev\\fil\\src\\filopen.cpp";
//   return logInternalErrorAt(kSrc, __LINE__)(1167, "write '%s'", name);  // recorded and logged
//   return logErrorAt(kSrc, __LINE__)(82, nullptr);                        // recorded only
//   logAt(kSrc, __LINE__)(1, "Opening", "path '%s'", path);               // a log line
//
// The bound path must outlive the call (use a static string); the binding
// holds only until the reporting call that follows it. Formats are literals
// of our code: outside text goes in as an argument ("%s").
//
// Log lines are buffered (4096 bytes) and reach the file when the buffer is
// full, after each line when flush-after-each-line is on, at close, and when
// SIGINT (Ctrl-Break) or SIGTERM ends the program. Programs that share one
// log append whole flushes that no other program's flush overwrites. The
// log opens on the first line that passes the level test; a failure of the
// log file only returns its status (the next line tries again).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "omtypes.h"

// Reporting routines handed out by the binding calls.
typedef StatusCode (*LogPrintfFn)(int16_t level, const char* title, const char* format, ...) OM_PRINTF(3, 4);
typedef StatusCode (*LogErrorFn)(StatusCode status, const char* format, ...) OM_PRINTF(2, 3);

LogPrintfFn logAt(const char* sourcePath, int line);
LogErrorFn logErrorAt(const char* sourcePath, int line);
LogErrorFn logInternalErrorAt(const char* sourcePath, int line);

// One log line at the current log binding; 0 or the status of opening or
// flushing the log.
StatusCode logPrintf(int16_t level, const char* title, const char* format, ...) OM_PRINTF(3, 4);
// Records the failure (not user messages other than 1167); returns status.
StatusCode logRecordError(StatusCode status, const char* format, ...) OM_PRINTF(2, 3);
// Records the failure and writes it to the log; returns status.
StatusCode logInternalError(StatusCode status, const char* format, ...) OM_PRINTF(2, 3);
// A status has been shown to the user: logs the recorded failure once.
StatusCode logShownError(StatusCode status);
// A failure reported with a title: one log line at level 1 under the title,
// and the failure recorded with the same text; returns status.
StatusCode logTitledError(const char* sourcePath, int line, StatusCode status, const char* title,
                          const char* format, ...) OM_PRINTF(5, 6);

// The last recorded failure (code 0: none).
inline constexpr size_t kLogDetailSize = 260;
struct LogRecordedError {
  const char* sourcePath;  // nullptr when none
  uint16_t line;
  StatusCode code;
  char detail[kLogDetailSize];
};
const LogRecordedError* logRecorded();

// Switches; each returns the old value.
bool logSetEnabled(bool enabled);
bool logSetFlushEach(bool flushEach);
int16_t logSetLevel(int16_t level);
// Closes the log and keeps the path for the next opening; a path longer
// than 128 characters is refused with 101 (the log is left as it was).
StatusCode logSetPath(const char* path);
void logSetProgramName(const char* format, ...) OM_PRINTF(1, 2);

StatusCode logOpen();
StatusCode logFlushBuffer();
StatusCode logFlush();
StatusCode logClose();
bool logIsOpen();
// Writes a line saying which message box was answered without the user
// (the Windows layer calls it through win::SetBoxNotice).
void logBoxNotice(const char* notice);

// Alerts. Texts are length-prefixed strings (PStr).
StatusCode shlError(StatusCode status);
void shlSetSubCode(int32_t subCode);
int32_t shlSubCode();
void shlAlert(const PStrByte* text);
void shlAlertEx(const PStrByte* text, uint16_t ignored);
// kind 1: OK; kind 2: OK and Cancel; kind 3: OK. Returns the button pressed
// (kShlIdOk, kShlIdCancel).
inline constexpr int16_t kShlIdOk = 1;
inline constexpr int16_t kShlIdCancel = 2;
int16_t shlMessageBox(const PStrByte* text, const PStrByte* caption, int16_t kind);
int16_t shlAlertOk(const PStrByte* text, const PStrByte* caption, uint16_t ignored = 0);
bool shlConfirmOkCancel(const PStrByte* text, const PStrByte* caption, uint16_t ignored = 0);
int16_t shlAlertKind3(const PStrByte* text, const PStrByte* caption, uint16_t ignored = 0);
// "STR " resource id copied whole into out (256 bytes); empty when absent.
void intlGetString(int16_t resourceId, PStrByte* out);
// Entry index of "STR#" list 1024 into out (NUL-terminated, cut to capacity).
void shlGetListText(int16_t index, char* out, size_t capacity);

// ---- Seams filled by higher modules at start-up ----------------------------
// Each setter takes nullptr to go back to the default.

// The log's file. Default: POSIX calls. The file manager plugs itself in.
struct LogFileSink {
  // Opens path for appending, creating it when missing.
  StatusCode (*openAppend)(const char* path, uint16_t* number);
  StatusCode (*size)(uint16_t* number, uint32_t* size);
  // Empties the file (seek to its start, truncate there).
  StatusCode (*truncateAll)(uint16_t* number);
  StatusCode (*writeExact)(uint16_t* number, const void* data, uint16_t count);
  StatusCode (*commit)(uint16_t* number);
  StatusCode (*close)(uint16_t* number);
  // Entries of a sink whose file other programs append to at the same time
  // (each may be nullptr: the log then uses writeExact, size and
  // truncateAll, and no signal flush).
  // Appends data at the file's end as one piece that no other program's
  // append splits or overwrites.
  StatusCode (*appendExact)(uint16_t* number, const void* data, uint16_t count) = nullptr;
  // At opening: empties the file when it is longer than limit and no other
  // program has it open.
  StatusCode (*trimIfAlone)(uint16_t* number, uint32_t limit) = nullptr;
  // A descriptor that write(2) appends to, under the lock of the byte
  // kLogAppendLockByte (an open-file-description lock); -1 when none. A
  // signal that ends the program writes the buffered lines through it.
  int (*signalDescriptor)(uint16_t* number) = nullptr;
};
// The byte whose exclusive lock every shared appender of the log holds
// around an append, and the byte whose shared lock marks the file in use
// (the DOS layer's shared appends take the same bytes).
inline constexpr int64_t kLogAppendLockByte = 0x7FFFFFFFFFFE0000LL;
inline constexpr int64_t kLogInUseByte = kLogAppendLockByte + 1;
void logSetFileSink(const LogFileSink* sink);

// Date text of the program file in the header line. Default: asctime form
// (ending in a line break, which the header drops). Writes a NUL-terminated
// text; an empty text means unknown.
typedef void (*LogDateTextFn)(time_t when, char* out, size_t capacity);
void logSetDateText(LogDateTextFn fn);

// The user mail directory (DirKind 1). Default: none (nullptr or "").
typedef const char* (*LogUserMailDirFn)();
void logSetUserMailDir(LogUserMailDirFn fn);

// Local date and time stamped on each line. Default: the system clock.
struct LogDateTime {
  uint16_t year;   // e.g. 1994
  uint8_t month;   // 1..12
  uint8_t day;     // 1..31
  uint8_t hour, minute, second;
};
typedef void (*LogClockFn)(LogDateTime* now);
void logSetClock(LogClockFn fn);

// Resource texts behind intlGetString and shlGetListText. Default: none.
struct LogResourceTexts {
  bool (*getString)(int16_t resourceId, PStrByte* out);            // out: 256 bytes
  bool (*getListText)(int16_t index, char* out, size_t capacity);  // list 1024
};
void logSetResourceTexts(const LogResourceTexts* texts);
