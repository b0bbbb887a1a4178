// USER windows of our Windows stand-in: window classes, windows with their
// window procedures, one message queue for the one task, the multi-line edit
// control, subclassing, the system menu, and the few metrics the programs
// ask for (fixed values that tests may change).
//
// Rendering: the edit control is the only control that shows anything. The
// text inserted into an edit control is copied to standard output as it
// comes (CR LF written as LF), so that a person sees a run as it happens;
// the recording backend keeps it for tests instead.
//
// No user clicks here: when the queue is empty and a program waits for its
// next message, the stand-in does what the user would do at the end of a
// run and asks the top-level windows to close (WM_CLOSE). A window that
// refuses stays; the next wait asks again after an idle pause.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win.h"

namespace win {

using WPARAM = uint16_t;
// Wide enough for a pointer (EM_REPLACESEL's text), unlike the 32-bit original.
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using HMENU = uint16_t;
using HINSTANCE = uint16_t;
typedef LRESULT (*WNDPROC)(HWND window, uint16_t message, WPARAM wParam, LPARAM lParam);

// ---- messages ----------------------------------------------------------------
inline constexpr uint16_t WM_CREATE = 0x0001;
inline constexpr uint16_t WM_DESTROY = 0x0002;
inline constexpr uint16_t WM_SIZE = 0x0005;
inline constexpr uint16_t WM_SETFOCUS = 0x0007;
inline constexpr uint16_t WM_CLOSE = 0x0010;
inline constexpr uint16_t WM_QUERYENDSESSION = 0x0011;
inline constexpr uint16_t WM_QUIT = 0x0012;
inline constexpr uint16_t WM_KEYDOWN = 0x0100;
inline constexpr uint16_t WM_CHAR = 0x0102;
inline constexpr uint16_t WM_SYSCOMMAND = 0x0112;
inline constexpr uint16_t WM_LBUTTONDOWN = 0x0201;
inline constexpr uint16_t WM_LBUTTONDBLCLK = 0x0203;
inline constexpr uint16_t WM_CLEAR = 0x0303;
inline constexpr uint16_t WM_USER = 0x0400;
// Edit control messages.
inline constexpr uint16_t EM_SETSEL = WM_USER + 1;
inline constexpr uint16_t EM_REPLACESEL = WM_USER + 18;
inline constexpr uint16_t WM_GETTEXTLENGTH = 0x000E;

inline constexpr uint16_t VK_CANCEL = 3;

// ---- styles ------------------------------------------------------------------
inline constexpr uint16_t CS_VREDRAW = 0x0001;
inline constexpr uint16_t CS_HREDRAW = 0x0002;
inline constexpr uint32_t WS_CHILD = 0x40000000;
inline constexpr uint32_t WS_VISIBLE = 0x10000000;
inline constexpr uint32_t WS_CAPTION = 0x00C00000;
inline constexpr uint32_t WS_BORDER = 0x00800000;
inline constexpr uint32_t WS_VSCROLL = 0x00200000;
inline constexpr uint32_t WS_SYSMENU = 0x00080000;
inline constexpr uint32_t WS_THICKFRAME = 0x00040000;
inline constexpr uint32_t ES_MULTILINE = 0x0004;
inline constexpr uint32_t ES_AUTOVSCROLL = 0x0040;
inline constexpr uint32_t ES_READONLY = 0x0800;
inline constexpr int CW_USEDEFAULT = -32768;
inline constexpr int SW_SHOWNORMAL = 1;

// ---- system menu ---------------------------------------------------------------
inline constexpr uint16_t SC_CLOSE = 0xF060;
inline constexpr uint16_t SC_TASKLIST = 0xF130;
inline constexpr uint16_t MF_BYCOMMAND = 0x0000;
inline constexpr uint16_t MF_ENABLED = 0x0000;
inline constexpr uint16_t MF_GRAYED = 0x0001;

// ---- metrics ---------------------------------------------------------------------
inline constexpr int SM_CXSCREEN = 0;
inline constexpr int SM_CYSCREEN = 1;
inline constexpr int SM_CYCAPTION = 4;
inline constexpr int SM_CXFULLSCREEN = 16;
inline constexpr int SM_CYFULLSCREEN = 17;

struct WNDCLASS {
  uint16_t style = 0;
  WNDPROC lpfnWndProc = nullptr;
  HINSTANCE hInstance = 0;
  uint16_t hIcon = 0;
  uint16_t hCursor = 0;
  uint16_t hbrBackground = 0;
  const char* lpszMenuName = nullptr;
  const char* lpszClassName = nullptr;
};

struct MSG {
  HWND hwnd = 0;
  uint16_t message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

struct RECT {
  int left = 0, top = 0, right = 0, bottom = 0;
};

struct TEXTMETRIC {
  int tmHeight = 0;
  int tmAveCharWidth = 0;
  int tmMaxCharWidth = 0;     // set by the printer's GetTextMetrics (win.h)
  int tmExternalLeading = 0;  // likewise
};

// False when the class is registered already or has no name or procedure.
bool RegisterClass(const WNDCLASS* windowClass);
// The class "EDIT" is built in. The menu argument of a child is its
// identifier. 0 when the class is unknown or WM_CREATE answered -1.
HWND CreateWindow(const char* className, const char* title, uint32_t style, int x, int y, int width, int height,
                  HWND parent, uint16_t menuOrId, HINSTANCE instance, void* param);
bool DestroyWindow(HWND window);
bool IsWindow(HWND window);
bool ShowWindow(HWND window, int show);
bool UpdateWindow(HWND window);
// Top-level window by class and title (null matches any).
HWND FindWindow(const char* className, const char* title);
HWND GetDlgItem(HWND parent, int id);
HWND SetFocus(HWND window);
bool GetWindowRect(HWND window, RECT* rect);
bool GetClientRect(HWND window, RECT* rect);
bool MoveWindow(HWND window, int x, int y, int width, int height, bool repaint);
// The window's procedure is replaced; the previous one is returned.
WNDPROC SetWindowProc(HWND window, WNDPROC procedure);
HINSTANCE GetWindowInstance(HWND window);

LRESULT SendMessage(HWND window, uint16_t message, WPARAM wParam, LPARAM lParam);
bool PostMessage(HWND window, uint16_t message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);
// False for WM_QUIT (its wParam is the exit code).
bool GetMessage(MSG* msg, HWND window, uint16_t first, uint16_t last);
bool TranslateMessage(const MSG* msg);
LRESULT DispatchMessage(const MSG* msg);
LRESULT DefWindowProc(HWND window, uint16_t message, WPARAM wParam, LPARAM lParam);
LRESULT CallWindowProc(WNDPROC procedure, HWND window, uint16_t message, WPARAM wParam, LPARAM lParam);

HMENU GetSystemMenu(HWND window, bool revert);
// The previous state of the item (MF_GRAYED or MF_ENABLED), -1 for none.
int EnableMenuItem(HMENU menu, uint16_t item, uint16_t flags);

int GetSystemMetrics(int index);
// The average character width and height of a window's font.
bool GetTextMetrics(HWND window, TEXTMETRIC* metrics);

// The edit control's whole text.
std::string GetEditText(HWND edit);
// A window's text: an edit control's contents (not shown on the terminal),
// another window's title. GetWindowText copies at most capacity - 1
// characters and answers their count.
bool SetWindowText(HWND window, const char* text);
int GetWindowText(HWND window, char* out, int capacity);

// ---- dialog boxes ------------------------------------------------------------------
// A modal dialog made from a template of the program's resources. Its
// procedure gets WM_INITDIALOG (lParam: the caller's parameter) and then one
// WM_COMMAND (wParam: the control id) per button the user presses, until it
// calls EndDialog. The pressing comes from the box backend of win.h's
// MessageBox: the terminal, the next line of $OMAIL_ANSWERS (a button's name
// without its '&', its marked letter, its unique first letter or its id), or
// the recording of tests. A dialog without an answer gets the template's
// quiet button; a procedure that does not end on it ends with -1.
inline constexpr uint16_t WM_INITDIALOG = 0x0110;
inline constexpr uint16_t WM_COMMAND = 0x0111;
typedef bool (*DLGPROC)(HWND dialog, uint16_t message, WPARAM wParam, LPARAM lParam);

enum class DialogItem : uint8_t { Button, DefaultButton, Static, Label, ReadOnlyEdit, Edit };
struct DialogControl {
  int16_t id = -1;  // -1: a static text nobody addresses
  DialogItem kind = DialogItem::Static;
  std::string text;
};
struct DialogTemplate {
  std::string caption;
  int width = 0, height = 0;  // dialog units
  std::string font;
  int fontSize = 0;
  int16_t quietId = 0;  // the button that changes nothing; 0: the first button
  std::vector<DialogControl> controls;
};
// Where DialogBoxParam finds its templates (the program installs it); false
// when the instance has no such dialog.
typedef bool (*DialogTemplateFn)(HINSTANCE instance, int id, DialogTemplate* out);
void SetDialogTemplates(DialogTemplateFn source);
// The result the procedure gave EndDialog; -1 when the dialog cannot be made.
int DialogBoxParam(HINSTANCE instance, int templateId, HWND owner, DLGPROC procedure, LPARAM param);
bool EndDialog(HWND dialog, int result);
bool SetDlgItemText(HWND dialog, int id, const char* text);
int GetDlgItemText(HWND dialog, int id, char* out, int capacity);

// A modeless dialog: a window whose messages go to the procedure (through
// DispatchMessage or IsDialogMessage), made with WM_INITDIALOG sent. The
// stand-in gives every template a text item 1 and a Cancel button (IDCANCEL
// from win.h); nothing is drawn. DestroyWindow ends it.
HWND CreateDialog(HINSTANCE instance, int templateId, HWND owner, DLGPROC procedure);
// A disabled window keeps its messages but takes no input; both answer the
// state before (EnableWindow: true when the window was disabled).
bool EnableWindow(HWND window, bool enable);
bool IsWindowEnabled(HWND window);
// The next queued message (for any window when window is 0); with PM_REMOVE
// it leaves the queue. False when none waits: unlike GetMessage it never
// waits nor asks the idle hook.
inline constexpr uint16_t PM_NOREMOVE = 0x0000;
inline constexpr uint16_t PM_REMOVE = 0x0001;
bool PeekMessage(MSG* msg, HWND window, uint16_t first, uint16_t last, uint16_t remove);
// A message for the dialog or one of its items goes to the dialog's
// procedure (true); any other is left to the caller (false).
bool IsDialogMessage(HWND dialog, const MSG* msg);

namespace test {
// The edit controls' output: kept for tests instead of going to standard
// output. Calling it again clears what was kept.
void RecordEditOutput();
const std::string& RecordedEditOutput();
void StopRecordingEditOutput();
// Fixed metrics: screen size, caption height, the font's average character
// width, and the size a window gets for CW_USEDEFAULT.
struct Metrics {
  int screenWidth = 640, screenHeight = 480, captionHeight = 20;
  int charWidth = 8, charHeight = 16;
  int defaultWidth = 480, defaultHeight = 360;
};
void SetMetrics(const Metrics& metrics);
// Tells the stand-in what the idle "user" does when a wait finds the queue
// empty (default: ask the top-level windows to close, with a short pause
// between refused requests). Tests give a hook that posts what they need.
typedef void (*IdleFn)();
void SetIdle(IdleFn idle);
// Every window, class and queued message is forgotten.
void ResetWindows();
// The menu items greyed at present.
bool MenuItemGrayed(HMENU menu, uint16_t item);
// Dialog boxes: recording backend. Each dialog is recorded with its fields'
// texts as they were when the first button was pressed; the buttons pressed
// are the next of commands (control ids), the quiet button when they run out.
struct Dialog {
  int templateId = 0;
  std::string caption;
  std::vector<std::pair<int16_t, std::string>> fields;  // edit fields by id, in template order
  std::vector<int16_t> pressed;
  int result = 0;
};
void RecordDialogs(std::vector<int16_t> commands);
const std::vector<Dialog>& RecordedDialogs();
void StopRecordingDialogs();
// Modeless dialogs made since the last ResetWindows: template and the text
// item 1 was given last.
struct ModelessDialog {
  int templateId = 0;
  std::string item1;
};
const std::vector<ModelessDialog>& ModelessDialogs();
}  // namespace test

}  // namespace win
