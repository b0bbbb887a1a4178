// The monitor window, the run log and the small services every part of the
// synchroniser uses.
#include <csignal>
#include <signal.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "env.h"
#include "fil.h"
#include "intl.h"
#include "log.h"
#include "ms.h"
#include "procvars.h"
#include "vavuzo.h"
#include "zavurav.h"

namespace {

// Runs the synchroniser inside a monitor window and copies its printed text to a read-only edit
// control and, when logging is on, to a log file. vavuzoRunWindow creates the window and loops
// over messages; creation checks the message table and posts a start message, whose handler asks
// the user and then calls vavuzoMain. A later done message collects the exit code and lets the
// window close, and the quit message carries that code back to the caller. One static Monitor
// holds the state all of this shares, while the cancel flags sit beside it. vavuzoSetArguments
// must come before the start message is handled.
const char kSrc[] = "\\dev\\wprog\\src\\vavuzowin.cpp";
const char kBufferCleared[] = "Buffer cleared, see log file for earlier VAVUZO information\r\n";
const char kStartText[] =
    "Click Ok to start VAVUZO or Cancel to quit. Once you start VAVUZO, you should not switch to other "
    "applications until it completes. If you wish to stop export processing, press Ctrl-Break.";
const char kDoneText[] =
    "VAVUZO has completed. Check the information in the screen for errors and or logging information. Close "
    "the VAVUZO Monitor window when done.";

struct Monitor {
  win::HWND window = 0;
  win::HWND edit = 0;
  // Set only while vavuzoEditProc is hooked into the edit control; vavuzoCancelFlag also reads it
  // as a sign that a break may count.
  win::WNDPROC editPrevious = nullptr;
  win::HMENU systemMenu = 0;
  bool closeAllowed = false;
  win::HINSTANCE instance = 0;
  int argc = 0;
  // The pointer is kept, not the strings, so the caller's array must outlive the run.
  char** argv = nullptr;
  uint16_t shown = 0;  // characters added since the last clear
  // The run log.
  FileNumber log = 0;
  bool logTried = false;  // rotated and opened (or failed to) once this run
  int exitCode = 2;       // nothing ran yet
  bool logging = false;   // set by the main sequence before it prints
};

Monitor& mon() {
  static Monitor m;
  return m;
}

// A signal handler may safely write little more than this type, so it only leaves a mark that
// vavuzoCancelFlag picks up later.
volatile std::sig_atomic_t breakSignal = 0;
// Stays set once raised, by the Ctrl-Break key or by SIGINT, until vavuzoResetLog clears it.
uint16_t cancelFlag = 0;

void onBreakSignal(int) { breakSignal = 1; }

// Formats twice, first to measure and then to write. The first pass uses up its argument list,
// hence the copy. A null format or a formatting error gives an empty string, which vavuzoPrint may
// take as the request to close the log.
std::string formatV(const char* format, va_list args) {
  if (!format) return std::string();
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

// CR dropped, LF as CR LF, except a leading LF, which is dropped.
std::string toCrLf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\n') {
      // Tests the output, not the input position, so a whole run of leading line feeds disappears:
      // "\n\nA\n" becomes "A\r\n".
      if (out.empty()) continue;
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

void editInsert(win::HWND edit, const char* text) {
  // Drops any selection first, so that EM_REPLACESEL inserts the text instead of overwriting what
  // was selected.
  win::SendMessage(edit, win::EM_SETSEL, 0, static_cast<win::LPARAM>(0xFFFFFFFFu));
  win::SendMessage(edit, win::EM_REPLACESEL, 0, reinterpret_cast<win::LPARAM>(text));
}

void logWrite(const std::string& text) {
  Monitor& m = mon();
  for (size_t at = 0; at < text.size();) {
    // The count passed on is 16 bits wide, so long text goes out in pieces: 40000 bytes are
    // written as 32767 and then 7233. A failed write abandons the rest without a report.
    uint16_t chunk = static_cast<uint16_t>(std::min<size_t>(text.size() - at, 0x7FFF));
    if (filWriteExact(&m.log, text.data() + at, chunk) != 0) return;
    at += chunk;
  }
}

// The first output of a run: VAVUZO.LOG becomes VAVUZO.BAK and a new log
// is opened. Done once per run, so a failed open does not rotate again
// (which would delete the previous run's log).
void openRunLog() {
  Monitor& m = mon();
  if (m.logTried) return;
  m.logTried = true;
  envInitProgramDir();
  std::string dir = vavuzoRun().options.configDir;
  // The file names are appended directly, so configDir has to end in its own separator.
  std::string log = dir + "VAVUZO.LOG", bak = dir + "VAVUZO.BAK";
  // The old backup goes first to free its name for the rename. Both results are ignored, so a
  // missing file does not keep the new log from being opened.
  filDelete(bak.c_str());
  filRename(log.c_str(), bak.c_str());
  FileNumber number = 0;
  if (filOpen(log.c_str(), "w", "", &number) == 0) m.log = number;
}

}  // namespace

void vavuzoSetArguments(int argc, char** argv) {
  mon().argc = argc;
  mon().argv = argv;
}

uint16_t vavuzoCancelFlag() {
  // SIGINT is the terminal's Ctrl-Break: it counts only while a run goes on.
  if (breakSignal && !mon().closeAllowed && mon().editPrevious) cancelFlag = 1;
  // Cleared even when the break did not count, so one pressed outside a run cannot cancel the
  // next.
  breakSignal = 0;
  return cancelFlag;
}

// Prepares for another run: the next logged print rotates the files again, and an earlier cancel
// is forgotten. The logging switch keeps its setting.
void vavuzoResetLog() {
  Monitor& m = mon();
  if (m.log) filClose(&m.log);
  m.log = 0;
  m.logTried = false;
  m.shown = 0;
  cancelFlag = 0;
  breakSignal = 0;
}

void vavuzoSetLogging(bool on) { mon().logging = on; }

// Shows the text in the monitor, if there is one, and then logs it. The newline argument affects
// only the window; a log entry is ended with a line break whatever its value.
void vavuzoPrint(int newline, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = formatV(format, args);
  va_end(args);
  Monitor& m = mon();
  bool logging = m.logging;
  // Empty text while the log is open means close it. Because logTried stays set, later prints
  // reach only the window until vavuzoResetLog is called.
  if (m.log && logging && text.empty()) {
    filClose(&m.log);
    m.log = 0;
    return;
  }
  win::HWND monitor = win::FindWindow(kVavuzoMonitor, kVavuzoMonitor);
  win::HWND edit = monitor ? win::GetDlgItem(monitor, kVavuzoEditId) : 0;
  std::string shown = toCrLf(text);
  if (edit) {
    // Keeps the edit control's text bounded. With 31990 characters shown, 20 more would make
    // 32010, so the count restarts at the notice's 61 and becomes 81 after the insert.
    if (uint32_t{m.shown} + shown.size() > 32000) {
      win::SendMessage(edit, win::EM_SETSEL, 0, static_cast<win::LPARAM>(0xFFFF0000u));
      win::SendMessage(edit, win::WM_CLEAR, 0, 0);
      editInsert(edit, kBufferCleared);
      m.shown = static_cast<uint16_t>(std::strlen(kBufferCleared));
    }
    editInsert(edit, shown.c_str());
    m.shown = static_cast<uint16_t>(m.shown + shown.size());
    if (newline && (shown.empty() || shown.back() != '\n')) {
      editInsert(edit, "\r\n");
      m.shown = static_cast<uint16_t>(m.shown + 2);
    }
  }
  if (!logging) return;
  if (!m.log) openRunLog();
  if (!m.log) return;
  logWrite(shown);
  if (shown.empty() || shown.back() != '\n') logWrite("\r\n");
}

void vavuzoCentreWindow(win::HWND window) {
  win::RECT r;
  if (!win::GetWindowRect(window, &r)) return;
  int width = r.right - r.left, height = r.bottom - r.top;
  int screenWidth = win::GetSystemMetrics(win::SM_CXFULLSCREEN);
  int screenHeight = win::GetSystemMetrics(win::SM_CYFULLSCREEN);
  int caption = win::GetSystemMetrics(win::SM_CYCAPTION);
  // Halves are subtracted to find the corner: a 400 wide window on a 640 wide screen starts at 320
  // - 200 = 120. The caption height is added because SM_CYFULLSCREEN leaves it out.
  win::MoveWindow(window, screenWidth / 2 - width / 2, (caption + screenHeight) / 2 - height / 2, width, height,
                  true);
}

// Keeps the window alive while something waits. GetMessage blocks, so the condition is tested
// again only after a message has arrived; the two numeric arguments are ignored.
uint16_t vavuzoMonitorPump(bool (*condition)(void*), uint16_t, uint16_t, void* state) {
  win::MSG msg;
  while (!condition(state)) {
    if (!win::GetMessage(&msg, 0, 0, 0)) continue;  // a quit message is dropped
    win::TranslateMessage(&msg);
    win::DispatchMessage(&msg);
  }
  return 0;
}

uint16_t vavuzoStoreKind() {
  uint16_t kind = 0;
  return msGetStoreKind(&kind) == 0 ? kind : 0;
}

// Translates in place; a character set of 0 or a null text leaves everything unchanged.
void vavuzoToStoreCharset(char* text) {
  uint16_t set = envStoreCharSet();
  if (set && text) intlTranslateC(set, 850, text);
}

void vavuzoFromStoreCharset(char* text) {
  uint16_t set = envStoreCharSet();
  if (set && text) intlTranslateC(850, set, text);
}

win::LRESULT vavuzoEditProc(win::HWND window, uint16_t message, win::WPARAM wParam, win::LPARAM lParam) {
  if (message == win::WM_KEYDOWN) {
    if (wParam == win::VK_CANCEL) {
      cancelFlag = 1;
      return 0;
    }
    // Page Up, Page Down, End, Home and the arrow keys are swallowed, as are left clicks below, so
    // the user cannot move the caret with them.
    if (wParam >= 33 && wParam <= 40) return 0;
  }
  if (message == win::WM_LBUTTONDOWN || message == win::WM_LBUTTONDBLCLK) return 0;
  return win::CallWindowProc(mon().editPrevious, window, message, wParam, lParam);
}

win::LRESULT rizadaDndProc(win::HWND window, uint16_t message, win::WPARAM wParam, win::LPARAM lParam) {
  Monitor& m = mon();
  switch (message) {
    case win::WM_CREATE: {
      m.window = window;
      m.instance = win::GetWindowInstance(window);
      m.closeAllowed = false;
      // Created with no size; WM_SIZE stretches it over the client area.
      m.edit = win::CreateWindow("EDIT", nullptr,
                                 win::WS_CHILD | win::WS_VISIBLE | win::WS_BORDER | win::WS_VSCROLL |
                                     win::ES_MULTILINE | win::ES_AUTOVSCROLL | win::ES_READONLY,
                                 0, 0, 0, 0, window, kVavuzoEditId, m.instance, nullptr);
      // The edit fills the monitor's client area, so the monitor's client
      // width is the width the edit will have.
      win::TEXTMETRIC tm;
      win::RECT client, r;
      // With an average character width of 8, a client area under 640 is too narrow and the window
      // is made 720 wide, borders included. This precedes the centring, which needs the final
      // width.
      if (m.edit && win::GetTextMetrics(m.edit, &tm) && win::GetClientRect(window, &client) &&
          client.right < 80 * tm.tmAveCharWidth && win::GetWindowRect(window, &r))
        win::MoveWindow(window, r.left, r.top, 90 * tm.tmAveCharWidth, r.bottom - r.top, true);
      vavuzoCentreWindow(window);
      m.editPrevious = m.edit ? win::SetWindowProc(m.edit, vavuzoEditProc) : nullptr;
      m.systemMenu = win::GetSystemMenu(window, false);
      win::EnableMenuItem(m.systemMenu, win::SC_CLOSE, win::MF_BYCOMMAND | win::MF_GRAYED);
      win::EnableMenuItem(m.systemMenu, win::SC_TASKLIST, win::MF_BYCOMMAND | win::MF_GRAYED);
      uint16_t count = 0;
      const char* const* texts = zavuravLoadTable("OMAILUTL", &count);
      if (texts && count == 4) {
        // Posted, not sent, so the question appears only after window creation has finished.
        win::PostMessage(window, kVavuzoStartMessage, 0, 0);
      } else {
        char box[160];
        std::snprintf(box, sizeof box, "\nERROR: Wrong number of messages: %u found, %u expected\n",
                      unsigned{count}, 4u);
        // The table's first text replaces the built-in one as the format, so it must accept the
        // same two unsigned numbers.
        if (texts && count > 0) std::snprintf(box, sizeof box, texts[0], unsigned{count}, 4u);
        win::MessageBox(window, box, kVavuzoMonitor, win::MB_ICONEXCLAMATION);
        // Must be set before DestroyWindow, since WM_DESTROY passes it to PostQuitMessage.
        m.exitCode = 2;
        win::DestroyWindow(window);
      }
      return 0;
    }
    case win::WM_SIZE: {
      win::RECT client;
      if (m.edit && win::GetClientRect(window, &client)) win::MoveWindow(m.edit, 0, 0, client.right, client.bottom, true);
      return 0;
    }
    case win::WM_SETFOCUS:
      // Focus goes on to the edit control because its procedure is the one that catches
      // Ctrl-Break.
      if (m.edit) win::SetFocus(m.edit);
      return 0;
    case win::WM_CLOSE:
      if (!m.closeAllowed) return 0;
      return win::DefWindowProc(window, message, wParam, lParam);
    case win::WM_DESTROY:
      win::PostQuitMessage(m.exitCode);
      return 0;
    case win::WM_QUERYENDSESSION:
      return 1;
    case kVavuzoStartMessage: {
      int answer = win::MessageBox(window, kStartText, kVavuzoMonitor, win::MB_ICONEXCLAMATION | win::MB_OKCANCEL);
      if (answer == win::IDOK) {
        // During the run SIGINT is the terminal's Ctrl-Break: it asks the
        // export to stop instead of ending the program.
        struct sigaction breakAction = {}, previousAction = {};
        breakAction.sa_handler = onBreakSignal;
        sigemptyset(&breakAction.sa_mask);
        sigaction(SIGINT, &breakAction, &previousAction);
        // The pump is installed just for the length of vavuzoMain, and the former SIGINT action is
        // put back afterwards.
        procSetPump(vavuzoMonitorPump);
        vavuzoMain(m.argc, m.argv);
        procSetPump(nullptr);
        sigaction(SIGINT, &previousAction, nullptr);
      } else {
        m.exitCode = 2;
        win::DestroyWindow(window);
      }
      return 0;
    }
    case kVavuzoDoneMessage:
      m.exitCode = vavuzoExitCode();
      win::MessageBox(window, kDoneText, kVavuzoMonitor, win::MB_ICONEXCLAMATION);
      win::EnableMenuItem(m.systemMenu, win::SC_CLOSE, win::MF_BYCOMMAND | win::MF_ENABLED);
      win::EnableMenuItem(m.systemMenu, win::SC_TASKLIST, win::MF_BYCOMMAND | win::MF_ENABLED);
      m.closeAllowed = true;
      // The original procedure is restored before the pointer is cleared; the other way round,
      // vavuzoEditProc could forward a message to a null procedure.
      if (m.edit && m.editPrevious) win::SetWindowProc(m.edit, m.editPrevious);
      m.editPrevious = nullptr;
      return 0;
    default:
      return win::DefWindowProc(window, message, wParam, lParam);
  }
}

int vavuzoRunWindow(win::HINSTANCE instance, win::HINSTANCE previous, const char*, int show) {
  // Under 16-bit Windows a window class is shared between instances, so only the first one
  // registers it.
  if (!previous) {
    win::WNDCLASS cls;
    cls.style = win::CS_HREDRAW | win::CS_VREDRAW;
    cls.lpfnWndProc = rizadaDndProc;
    cls.hInstance = instance;
    cls.hbrBackground = 6;  // the window colour (index 5) plus one
    cls.lpszClassName = kVavuzoMonitor;
    win::RegisterClass(&cls);
  }
  mon().exitCode = 2;
  mon().closeAllowed = false;
  win::HWND window = win::CreateWindow(kVavuzoMonitor, kVavuzoMonitor,
                                       win::WS_CAPTION | win::WS_SYSMENU | win::WS_THICKFRAME, win::CW_USEDEFAULT,
                                       0, win::CW_USEDEFAULT, 0, 0, 0, instance, nullptr);
  if (!window) return 2;
  win::ShowWindow(window, show);
  win::UpdateWindow(window);
  win::MSG msg;
  while (win::GetMessage(&msg, 0, 0, 0)) {
    win::TranslateMessage(&msg);
    win::DispatchMessage(&msg);
  }
  // GetMessage returned zero for the quit message, whose wParam is the exit code given to
  // PostQuitMessage.
  return static_cast<int>(msg.wParam);
}
