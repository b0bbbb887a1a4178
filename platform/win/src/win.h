// Our stand-in for the parts of Windows 3.x that the system calls: KERNEL
// global memory and tick count, USER message boxes, and the program's module
// file name. Everything lives in namespace win. Each area has a test seam
// (see the "test" functions) that product code does not call.
//
// Global memory: a block is named by a 16-bit selector; GlobalLock gives the
// address of its first byte. A resize may move the bytes (earlier addresses
// then become invalid) but keeps the handle and selector. As with Windows,
// fresh bytes are zero only with GMEM_ZEROINIT: all of a new block, the
// added bytes of a grown one; otherwise their content is undefined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace win {

using HGLOBAL = uint16_t;  // 0: none
using HWND = uint16_t;     // 0: none

inline constexpr uint16_t GMEM_FIXED = 0x0000;
inline constexpr uint16_t GMEM_MOVEABLE = 0x0002;
inline constexpr uint16_t GMEM_ZEROINIT = 0x0040;

// ---- Global memory -----------------------------------------------------
HGLOBAL GlobalAlloc(uint16_t flags, uint32_t bytes);
// Address of the block's first byte, nullptr for a bad handle. Counts a lock.
uint8_t* GlobalLock(HGLOBAL handle);
bool GlobalUnlock(HGLOBAL handle);
// The same handle on success (the bytes may have moved), 0 on failure (the
// block is then unchanged).
HGLOBAL GlobalReAlloc(HGLOBAL handle, uint32_t bytes, uint16_t flags);
// Low word: the handle of the block with this selector; high word: the
// selector. 0 for an unknown selector.
uint32_t GlobalHandle(uint16_t selector);
// 0 on success, the handle when it could not be freed.
HGLOBAL GlobalFree(HGLOBAL handle);
uint32_t GlobalSize(HGLOBAL handle);
// Free global memory in bytes (flag ignored).
uint32_t GetFreeSpace(uint16_t flag);

// Far-pointer helpers: the selector and offset of an address inside a live
// block, false when the address lies in none; the address of selector:offset
// (nullptr when outside the block).
bool AddressToSelector(const void* address, uint16_t* selector, uint32_t* offset);
uint8_t* SelectorToAddress(uint16_t selector, uint32_t offset);

// ---- Tick count ----------------------------------------------------------
// Milliseconds since start, wrapping at 32 bits.
uint32_t GetTickCount();

// ---- Message boxes -------------------------------------------------------
inline constexpr uint16_t MB_OK = 0x0000;
inline constexpr uint16_t MB_OKCANCEL = 0x0001;
inline constexpr uint16_t MB_ABORTRETRYIGNORE = 0x0002;
inline constexpr uint16_t MB_YESNOCANCEL = 0x0003;
inline constexpr uint16_t MB_YESNO = 0x0004;
inline constexpr uint16_t MB_RETRYCANCEL = 0x0005;
inline constexpr uint16_t MB_TYPEMASK = 0x000F;
inline constexpr uint16_t MB_ICONHAND = 0x0010;
inline constexpr uint16_t MB_ICONQUESTION = 0x0020;
inline constexpr uint16_t MB_ICONEXCLAMATION = 0x0030;
inline constexpr uint16_t MB_ICONASTERISK = 0x0040;
inline constexpr uint16_t MB_ICONMASK = 0x00F0;
inline constexpr uint16_t MB_TASKMODAL = 0x2000;

inline constexpr int16_t IDOK = 1;
inline constexpr int16_t IDCANCEL = 2;
inline constexpr int16_t IDABORT = 3;
inline constexpr int16_t IDRETRY = 4;
inline constexpr int16_t IDIGNORE = 5;
inline constexpr int16_t IDYES = 6;
inline constexpr int16_t IDNO = 7;

int16_t MessageBox(HWND owner, const char* text, const char* caption, uint16_t style);
HWND GetFocus();
// The system beep of the given kind (0: the standard beep).
void MessageBeep(uint16_t kind);
// Told (besides standard error) which box was answered without the user:
// the log fills it so that the log says so too. nullptr: standard error only.
typedef void (*BoxNoticeFn)(const char* notice);
void SetBoxNotice(BoxNoticeFn notice);
HWND GetActiveWindow();

// ---- Clipboard and version ------------------------------------------------
// Text only (CF_TEXT, zero-terminated). The clipboard owns a block handed to
// SetClipboardData; GetClipboardData lends the clipboard's block while it is
// open. $OMAIL_CLIPBOARD, when set, names a file that also holds the text
// (read at open, written at the close of a changed clipboard).
inline constexpr uint16_t CF_TEXT = 1;
inline constexpr size_t kClipboardFileMax = 65535;  // bytes of the file read
bool OpenClipboard(HWND owner);
bool EmptyClipboard();
HGLOBAL GetClipboardData(uint16_t format);
HGLOBAL SetClipboardData(uint16_t format, HGLOBAL data);
bool CloseClipboard();
// A new movable block holding bytes up to their first zero (at most
// kClipboardFileMax) and a terminating zero; 0 without memory.
HGLOBAL ClipboardTextFromBytes(const uint8_t* bytes, size_t count);
// Low byte the major version, next byte the minor: Windows 3.10.
uint32_t GetVersion();

// ---- Module -----------------------------------------------------------
// Full path of the running program; the length copied (0 on failure).
int16_t GetModuleFileName(uint16_t module, char* out, int16_t capacity);

// ---- GDI: the text-grid printer ---------------------------------------------
// A printer device context draws on a page that is a grid of characters:
// text drawn at (x, y) starts at column x / 8 of line y / 16 (both counted
// from 1; the font's cells are 8 by 12 with an external leading of 4).
// NEWFRAME writes the page's lines to the port, trailing blanks dropped,
// each ended by CR LF, then a form feed; ENDDOC ends the output. The port
// (LPT1:, COM2:, PRN ...) writes to the file $OMAIL_DEVICES names for it,
// as the DOS devices do; a port without such a file gives no device
// context. CreateDC knows the drivers of the stand-in: "TEXTPRN" (its
// ExtDeviceMode is TextPrinterExtDeviceMode) and those a test adds.
enum class HDC : uint16_t {};  // HDC{} : none
struct TEXTMETRIC;              // winuser.h
inline constexpr int16_t NEWFRAME = 1;
inline constexpr int16_t SETABORTPROC = 9;
inline constexpr int16_t STARTDOC = 10;
inline constexpr int16_t ENDDOC = 11;
inline constexpr int16_t SP_ERROR = -1;
inline constexpr int16_t SP_APPABORT = -2;
inline constexpr int16_t SP_OUTOFDISK = -4;
// Called at every new page with 0 or the spooler's error; false cancels the job.
typedef bool (*ABORTPROC)(HDC dc, int16_t error);
HDC CreateDC(const char* driver, const char* device, const char* port, const void* deviceMode);
bool DeleteDC(HDC dc);
// tmMaxCharWidth 8, tmHeight 12, tmExternalLeading 4.
bool GetTextMetrics(HDC dc, TEXTMETRIC* metrics);
bool TextOut(HDC dc, int x, int y, const char* text, int count);
// SETABORTPROC: in is the ABORTPROC; STARTDOC: in is the document name.
// Above 0 on success, an SP_ code on failure.
int16_t Escape(HDC dc, int16_t escape, int16_t count, const void* in, void* out);

// Printer drivers' set-up entry points. ExtDeviceMode (ordinal 90) with
// mode 0 answers the size of its device mode; DM_COPY fills out (from in
// when given, DM_MODIFY), DM_PROMPT asks the user; IDOK on success.
// DeviceMode (ordinal 13) shows the driver's dialog for the device and port.
inline constexpr uint16_t DM_MODIFY = 8;
inline constexpr uint16_t DM_PROMPT = 4;
inline constexpr uint16_t DM_COPY = 2;
typedef int16_t (*EXTDEVICEMODE)(HWND window, uint16_t module, uint8_t* out, const char* device, const char* port,
                                 const uint8_t* in, const char* profile, uint16_t mode);
typedef int16_t (*DEVICEMODE)(HWND window, uint16_t module, const char* device, const char* port);
// The text printer's: a device mode of 1785 bytes whose first 32 hold the
// device name (NUL-padded); its set-up shows no dialog and answers IDOK.
inline constexpr uint16_t kTextPrinterModeSize = 1785;
int16_t TextPrinterExtDeviceMode(HWND window, uint16_t module, uint8_t* out, const char* device, const char* port,
                                 const uint8_t* in, const char* profile, uint16_t mode);
// A port's saved driver environment (device mode); the count kept, or 0.
int16_t SetEnvironment(const char* port, const uint8_t* data, uint16_t count);
// The bytes copied (at most size); 0 when the port has none.
int16_t GetEnvironment(const char* port, uint8_t* out, uint16_t size);

// ---- Test seams -----------------------------------------------------------
namespace test {
// CreateDC also accepts this driver (a name without ".DRV").
void AddPrinterDriver(const std::string& name);
// What printer device contexts were asked to do, in order.
struct PrinterCall {
  int16_t escape = 0;  // 0 for TextOut
  int x = 0, y = 0;
  std::string text;    // TextOut's run, STARTDOC's document name
};
void RecordPrinter();  // clears the record too
const std::vector<PrinterCall>& PrinterCalls();
// The abort procedure sees this error at the next NEWFRAME (0: none).
void SetSpoolerError(int16_t error);
// The next n CreateDC calls fail.
void FailNextCreateDC(int n);
// Every device context, driver added, environment and record is forgotten.
void ResetPrinters();
// The next n allocations and reallocations of global memory fail.
void FailNextAllocations(int n);
// Live global blocks (for leak checks in tests).
size_t LiveBlocks();
// Ticks come from clock() instead of the monotonic clock; nullptr restores it.
void SetClock(uint32_t (*clock)());
// Message boxes: recording backend. Each box is recorded; the answer is the
// next of answers (button ids), or the box's "changes nothing" answer when
// they run out. Calling it again clears the record.
struct Box {
  std::string text;
  std::string caption;
  uint16_t style;
  int16_t answer;
};
void RecordBoxes(std::vector<int16_t> answers);
const std::vector<Box>& RecordedBoxes();
// Back to the terminal or scripted backend.
void StopRecording();
// Scripted backend even on a terminal; $OMAIL_ANSWERS is read afresh.
void ForceScripted(bool on);
// Path reported by GetModuleFileName; empty restores the real one.
void SetModuleFileName(const std::string& path);
// The beeps asked for since the last call (their kinds), and the record cleared.
std::vector<uint16_t> TakeBeeps();
// OpenClipboard fails; GetClipboardData gives a block whose lock fails.
void FailClipboardOpen(bool on);
void FailClipboardLock(bool on);
// Closes and empties the clipboard without touching its file.
void ResetClipboard();
}  // namespace test

}  // namespace win
