// Printing, private to the rule language's sources and their tests: the
// printer list that WIN.INI gives, the user's choice and the driver's device
// mode kept in the settings store, one print job at a time on a Windows
// printer (GDI) or in a text file, and the layout engine every output goes
// through (current line and column inside margins, words wrapped, tabs
// expanded, pages broken).
//
// Settings (text values): 16962 and 16963 the smallest and largest margin
// column, 16964 and 16965 the top and bottom line (read at every job's
// start), 16966 the tab width (0: tabs take no room), 16967 the choice
// "device,driver,port", 16969-16975 the device mode in pieces of at most 255
// bytes. The choice and the device mode live in the per-directory layer.
//
// The print file "OMAIL.PRN" is the path of a printer selected without a file
// name. A named print file gets CR LF line ends, never a form feed nor a
// Ctrl-Z; after a failed write it keeps what was written and the job's end
// reports the failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fstr.h"
#include "ms.h"
#include "omtypes.h"
#include "win.h"

inline constexpr StatusCode kPrnNoPrinter = 1081, kPrnBadPort = 1082, kPrnFileRefused = 1026,
                            kPrnCancelled = 104, kPrnShown = 105, kPrnNoMemory = 1024, kPrnSensitive = 148;
inline constexpr uint16_t kPrnSetMinColumn = 16962, kPrnSetMaxColumn = 16963, kPrnSetTopLine = 16964,
                          kPrnSetBottomLine = 16965, kPrnSetTabWidth = 16966, kPrnSetChoice = 16967,
                          kPrnSetModeFirst = 16969, kPrnSetModeLast = 16975;
inline constexpr size_t kPrnMaxPrinters = 10;
inline constexpr uint8_t kPrnToPrinter = 0x01, kPrnAppending = 0x40, kPrnFailed = 0x80;

// One printer of the list: a device on one of its ports.
struct PrinterEntry {
  int16_t portNumber = -1;  // position among the keys of WIN.INI [ports]
  uint8_t flags = 0;
  std::string device;  // at most 64 characters
  std::string port;    // at most 127
  std::string driver;  // at most 64; the file is driver + ".DRV"
};

// The selection and the layout: what prnSaveState keeps.
struct PrnLayout {
  int16_t line = 1, column = 1;
  int16_t top = 1, bottom = 60, left = 1, right = 77;
  int16_t minColumn = 1, maxColumn = 77;
  uint8_t append = 0, mode2 = 0;
  int16_t formLine = 1, formColumn = 1;
};
struct PrnState {
  int16_t current = -1;
  bool toFile = false;
  bool defaultSelection = true;
  std::string path;
  PrnLayout layout;
  // The choice in force when the state was saved.
  std::string device, driver, port;
};

// ---- printers, choice and selection (prnlist.cpp) ------------------------------------
StatusCode prnLoadPrinters();
StatusCode prnReadDevices();
StatusCode prnSelect(int16_t printer, int16_t port, const char* file);
int16_t prnFindCurrent();
StatusCode prnDescribe(int16_t index, uint8_t* out);  // PStr
void prnGetChoice(std::string* device, std::string* driver, std::string* port);
void prnSaveChoice(const std::string& driver, const std::string& device, const std::string& port);
bool prnPortName(int16_t number, std::string* out);
int16_t prnPortIndex(const std::string& port);
bool prnDeviceListed(const std::string& device);
void prnDefaultDevice(std::string* device, std::string* driver, std::string* port);
void prnParseDeviceLine(const std::string& text, bool addExtension, std::string* driver, std::string* device,
                        std::string* port);
// The keys of a WIN.INI section read into a buffer of size bytes; *cut when
// they did not fit (the last, incomplete key is dropped).
std::vector<std::string> prnProfileKeys(const char* section, int16_t size, bool* cut);
StatusCode prnFillPrinterList(win::HWND dialog, int listControl);
StatusCode prnTakeListChoice(win::HWND dialog, int listControl);
StatusCode prnSetup(win::HWND window);
void prnSaveState(PrnState* out);
void prnRestoreState(const PrnState& in);
uint8_t prnGetAppend();
void prnSetAppend(uint8_t value);
uint8_t prnGetMode2();
// The device mode as it stands (created from the settings at first use).
const std::vector<uint8_t>& prnDeviceMode();
uint16_t prnCount();
const PrinterEntry* prnEntry(int16_t index);

// ---- jobs and device output (prnjob.cpp) ----------------------------------------------
StatusCode prnBeginSession();
StatusCode prnEndSession();
StatusCode prnBeginJob();
StatusCode prnEndJob();
StatusCode prnOpenPrinter(win::HDC* dc);
StatusCode prnClosePrinter(win::HDC* dc);
StatusCode prnGetDC(win::HDC* dc);
StatusCode prnPutChar(uint8_t c);
// prnPutChar of a job into the print file.
StatusCode prnFilePutChar(uint8_t c);
// The layout settings of a job's start (absent ones keep the selection's).
void prnReadLayoutSettings();
// The program's main window, disabled while the printer prints (0: none).
void prnSetMainWindow(win::HWND window);

// ---- layout and output (prnlayout.cpp) ---------------------------------------------------
StatusCode prnPutCharLayout(uint8_t c);
StatusCode prnNewLine();
StatusCode prnNewPage();
StatusCode prnTab();
StatusCode prnPutText(const char* text);
StatusCode prnPutChars(const uint8_t* text, size_t count);
StatusCode prnPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
StatusCode prnPutWord(const uint8_t* text, size_t count);
StatusCode prnPutTextWrapped(const uint8_t* text, size_t count);
StatusCode prnPutHandleText(MemHandle text);
StatusCode prnPrintLabelLine(const char* text, int16_t width, uint16_t style);
StatusCode prnPutPadded(const char* text, int16_t width);
void prnSetMargins(int16_t left, int16_t right);
void prnGetMargins(int16_t* left, int16_t* right);
void prnGetPos(int16_t* line, int16_t* column);
StatusCode prnMoveTo(int16_t line, int16_t column);
void prnGetFormPos(int16_t* line, int16_t* column);
StatusCode prnPadToColumn(int16_t column);
StatusCode prnSkipToLine(int16_t line);
int16_t prnTextWidth(const char* text);
int16_t prnCharWidth(uint8_t c);
int16_t prnGetColumn();
void prnSetColumn(int16_t column);
int16_t prnGetLine();
void prnSetLine(int16_t line);
int16_t prnGetLeft();
void prnSetLeft(int16_t left);
int16_t prnGetRight();
void prnSetRight(int16_t right);
int16_t prnGetTop();
void prnSetTop(int16_t top);
int16_t prnGetBottom();
void prnSetBottom(int16_t bottom);

// ---- messages (prnmsg.cpp) -----------------------------------------------------------------
StatusCode prnPrintMessage(MsgHandle message);

namespace prnint {
// The module's state, shared by its files.
struct Job {
  PrnState s;
  PrinterEntry entries[kPrnMaxPrinters];
  uint16_t count = 0;
  bool loaded = false;
  std::vector<uint8_t> hexa;      // "HEXA" 1042
  uint8_t text1024[256] = {};     // "STR#" 1024 item 8
  StreamHandle stream = 0;
  bool streamOpen = false;
  StatusCode outputStatus = 0;    // the first output failure of the job
  win::HDC dc{};
  bool haveMode = false;          // the device mode was read from the settings
  bool savedMode = false;         // ... and some piece was there
  std::vector<uint8_t> mode;
  std::vector<uint8_t> run;       // the text run not yet drawn
  int runX = 0, runY = 0;
  int cellWidth = 8, lineHeight = 16;
  int16_t tabWidth = 8;
  bool pagePending = false;
  bool cancelled = false;
  int16_t nesting = -1;
  StatusCode lastStatus = 0;
  win::HWND dialog = 0, focus = 0, mainWindow = 0;
  bool mainWasEnabled = false;
};
Job& job();
// Back to the state before the first use (tests); nothing is closed.
void resetForTest();
// Forgets the stored choice (setting 16967): the WIN.INI default is next.
void deleteChoice();
// The program string of the printing dialogs and the job (486, 487, 491-493).
void programString(uint16_t id, uint8_t* out);
// Where message printing finds a form's compiled definition (test hook;
// null restores the infotype registry).
using DefinitionFn = StatusCode (*)(const std::string& name, const std::vector<uint8_t>** out);
using ReleaseFn = StatusCode (*)(const std::vector<uint8_t>* definition);
void setDefinitionSource(DefinitionFn load, ReleaseFn release);
}  // namespace prnint
