// The program launcher: finds a program, tells Windows programs from DOS
// programs, starts Windows programs and documents directly and DOS programs
// through a program information file (PIF) and the DOS starter, types
// keystrokes into the started program, and waits for it while the window
// messages are pumped.
//
// Program search: a name with ":", "\" or "/" is taken as given; a bare name
// is looked for in the Windows directory, the system directory and the
// entries of "PATH" (DOS directories separated by ";"), in that order, never
// in the current directory (a program planted there must not run; empty and
// "." entries are skipped).  Without an extension ".COM", ".EXE"
// and ".BAT" are tried in that order.
//
// Temporary launch file (a DOS launch), little-endian, created exclusively
// and readable by its owner only in the work directory:
//
//   offset  width        field
//   0       u16          result word: 0xFFFF until the starter has run the
//                        program, then the program's exit code in the high
//                        byte (low byte 0)
//   2       NUL-ended    command line: program path, and a blank and the
//                        arguments when there are any
//   ...     count x u16  DOS key codes of the keystrokes (no terminating 0);
//                        absent without keystrokes
//
// PIF (545 bytes) fields used here: title at 2 (30 bytes, blank-padded),
// program file at 36 (63 bytes, NUL-padded), parameters at 165 (standard
// mode) and 453 (enhanced mode), 64 bytes each.  The PIF written for a launch
// names the DOS starter as its program, so that Windows runs the starter with
// the launch file's path as its argument.
//
// Keystroke text: plain characters, named keys ("{Enter}", from "STR#" 2563
// with the codes of "HEXA" 2563 for DOS and 2565 for Windows, little-endian
// words ending in 0) and pauses "{Wait n}" (n seconds, 1..255).  Macros
// between the delimiters of "CST#" 2566 entry 68 name parts of the program
// path (keywords: "CST#" 2564 entries 1-9).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "omtypes.h"

// Statuses of the launcher.
inline constexpr StatusCode kPrgNoTemplate = 70;
inline constexpr StatusCode kPrgHandedOver = 79;
inline constexpr StatusCode kPrgBadToken = 82;
inline constexpr StatusCode kPrgDeclined = 87;
inline constexpr StatusCode kPrgNoClosing = 90;
inline constexpr StatusCode kPrgCut = 103;
inline constexpr StatusCode kPrgNoResource = 1029;
inline constexpr StatusCode kPrgSecondChoice = 1047;
inline constexpr StatusCode kPrgNoClientProgram = 1066;
inline constexpr StatusCode kPrgTooLong = 1077;
inline constexpr StatusCode kPrgExpandFailed = 1078;
inline constexpr StatusCode kPrgKeysInvalid = 1079;
inline constexpr StatusCode kPrgTooManyKeys = 1142;
inline constexpr StatusCode kPrgUnknownKeyword = 1166;
inline constexpr StatusCode kPrgStartFailed = 3263;
inline constexpr StatusCode kPrgPifName = 3202;
inline constexpr StatusCode kPrgNoStarter = 3261;
inline constexpr StatusCode kPrgPifRead = 3351;
inline constexpr StatusCode kPrgPifWrite = 3352;
inline constexpr StatusCode kPrgWaitAbnormal = 3368;
inline constexpr StatusCode kPrgKeyWaitAbnormal = 3369;

inline constexpr size_t kPrgPathMax = 128;
inline constexpr size_t kPrgPifSize = 545;
inline constexpr size_t kPrgPifTitle = 2;
inline constexpr size_t kPrgPifTitleSize = 30;
inline constexpr size_t kPrgPifProgram = 36;
inline constexpr size_t kPrgPifProgramSize = 63;
inline constexpr size_t kPrgPifParamsStandard = 165;
inline constexpr size_t kPrgPifParamsEnhanced = 453;
inline constexpr size_t kPrgPifParamsSize = 64;
inline constexpr uint16_t kPrgResultPending = 0xFFFF;
inline constexpr size_t kPrgKeyMax = 127;  // DOS key codes per launch
inline constexpr uint32_t kPrgKeyDeadlineMs = 90000;

// Messages of the confirmation ("STR " resources).
inline constexpr int16_t kPrgConfirmProgram = 269;
inline constexpr int16_t kPrgConfirmDocument = 271;

// Value types the launcher tells apart.
inline constexpr uint16_t kPrgTypeDocument = 8;
inline constexpr uint16_t kPrgTypeEmpty = 10;

// ---- Launching ----------------------------------------------------------------
// The arguments are typed values (read through PrgSeams).  0 also when the
// user declined at the confirmation.
StatusCode prgLaunch(const void* command, const void* keystrokes, const void* confirm, const void* wait,
                     const void* show);
// The same after the values were turned into text and booleans.
StatusCode prgLaunchText(const char* command, bool document, const char* keystrokes, bool confirm, bool wait,
                         bool show);
// The rule language's launch action: handed to the client facility, which
// takes it (79) after the confirmation.
StatusCode prgLaunchViaClient(void* message, const void* command, const void* keystrokes, const void* confirm,
                              const void* wait, const void* show);
// The last result code: 0 after every launch start, a waited-for DOS
// program's exit code after its end.
uint8_t prgGetExitCode();

// ---- Finding programs ----------------------------------------------------------
bool prgFindProgram(const char* name, char* out, size_t size);
bool prgProbeProgram(const char* dir, char* path, size_t size);
bool prgIsWindowsProgram(const char* path);
bool prgLocateProgram(const char* command, char* out, size_t size);
// Writes the launch PIF (product file 7) for program and its arguments
// (null: the PIF's own) and gives the command line for the launch file.
StatusCode prgWritePif(const char* program, const char* arguments, char* commandLine, size_t size);
// 0 go ahead, 87 declined, 1047 second choice.  name: a PStr.
StatusCode prgConfirm(int16_t message, const uint8_t* name);

// What prgWaitCallback watches.
struct PrgWaitState {
  uint16_t instance = 0;
  char moduleName[kPrgPathMax] = {};
  uint16_t file = 0;       // the launch file opened for reading, 0 for a Windows program
  bool dosWay = false;
  bool haveResult = false;
  uint8_t result = 0;
};
// True when the started program has ended (state: a PrgWaitState).
bool prgWaitCallback(void* state);

// ---- Macros and keystrokes ---------------------------------------------------------
// Expands the macros of text into out (limit bytes, NUL included).  path: a
// PStr or null.  errorPos: offset of a bad delimiter (may be null).
StatusCode prgExpandMacros(const char* text, const uint8_t* path, size_t limit, bool keepUnknown, bool allowDelimiters,
                           char* out, size_t* errorPos);
// Parses keystrokes into the DOS key buffer (appending).
StatusCode prgParseKeys(const char* text, size_t* errorPos);
void prgKeyBufferReset();
// The codes in the DOS key buffer (without the terminating 0).
std::vector<uint16_t> prgKeyBuffer();

// Typing into a started Windows program.
struct PrgPostState {
  uint16_t instance = 0;
  uint16_t task = 0;
  uint16_t window = 0;      // the window the pump runs for
  uint16_t message = 0;
  uint16_t key = 0;
  uint32_t lParam = 0;
  bool keyDown = false;
  uint32_t deadline = 0;
  int skip = 0;
  bool success = false;
};
StatusCode prgSendKeys(PrgPostState* state, const char* text);
// One key press (down) or release; alt: the event is part of an Alt chord.
StatusCode prgPostKey(PrgPostState* state, uint16_t key, bool down, bool alt);

// ---- Seams -----------------------------------------------------------------------------
// Filled at start-up by the modules above; each null entry keeps its default.
struct PrgSeams {
  // Resource bytes.  Default: the resource manager (rscCopyResource).
  StatusCode (*loadResource)(const char* type, int16_t id, std::vector<uint8_t>* out) = nullptr;
  // Typed values.  Default: a value record as it lies in memory, a u16 type
  // word then the payload (types 4, 8, 9 a PStr; 1 a byte; 0 an int32; 10
  // empty); other types give 22.
  StatusCode (*valToText)(const void* value, char* out, size_t size) = nullptr;
  StatusCode (*valToBool)(const void* value, bool* out) = nullptr;
  uint16_t (*valType)(const void* value) = nullptr;
  // The rule language: plain text of a value (default valToText with white
  // space collapsed), its context (default: none) and its three-button
  // question (default: a Yes/No/Cancel message box, Yes = button 3, No =
  // button 1, Cancel = button 2).
  StatusCode (*rulValueToPlainText)(const void* value, char* out, size_t size) = nullptr;
  void* (*rulCurrentContext)() = nullptr;
  void* (*rulSwitchContext)(void* context) = nullptr;
  int16_t (*rulDialogAsk3)(const uint8_t* title, const uint8_t* text, const uint8_t* first, const uint8_t* second,
                           const uint8_t* third, int16_t defaultButton) = nullptr;
  // Windows of this task.  Defaults: the Windows layer's active and focus
  // windows, no main window, nothing to give back.
  uint16_t (*mainWindow)() = nullptr;
  uint16_t (*activeWindow)() = nullptr;
  uint16_t (*focusWindow)() = nullptr;
  bool (*isOurWindow)(uint16_t window) = nullptr;
  void (*setActiveWindow)(uint16_t window) = nullptr;
  void (*setFocus)(uint16_t window) = nullptr;
  // Paths: a product file (default envProductPath) and the work directory
  // for the launch file (default envTempDir).
  void (*productPath)(uint16_t number, char* out, size_t size) = nullptr;
  const char* (*tempDir)() = nullptr;
  // The program's own PIF template (RCDATA 101); false when missing.
  // Default: the built-in template.
  bool (*pifTemplate)(std::vector<uint8_t>* out) = nullptr;
};
void prgSetSeams(const PrgSeams* seams);  // nullptr: every default
