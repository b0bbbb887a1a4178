// Windows, classes, the one message queue and the edit control of the
// USER stand-in (see winuser.h).
#include "winuser.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>

#include <time.h>

#include "wincon.h"

namespace win {
namespace {

// Keeps each window as a record in a map under its handle and moves messages to the window
// procedures. CreateWindow copies the procedure from a registered class; SendMessage calls it at
// once, while PostMessage queues a message that GetMessage hands out and DispatchMessage passes on
// to SendMessage. The shared state is the one UserState behind us(), and code looks windows up
// through find(), for which a destroyed window no longer exists. When the queue runs dry,
// GetMessage calls the idle step, which by default posts WM_CLOSE to the top-level windows, or
// quits once none is left.
struct Window {
  std::string className;
  std::string title;
  uint32_t style = 0;
  RECT rect;
  HWND parent = 0;
  uint16_t id = 0;
  HINSTANCE instance = 0;
  WNDPROC proc = nullptr;
  // Edit control state.
  std::string text;
  // Byte offsets into text with selStart <= selEnd <= text.size(). Code that changes text must set
  // both again, since erase and replace throw when the start lies past the end.
  size_t selStart = 0, selEnd = 0;
  // System menu items greyed.
  std::set<uint16_t> grayed;
  // DestroyWindow clears this flag and leaves the map entry, so Window pointers and loops over the
  // map survive a procedure that destroys windows.
  bool alive = true;
  bool disabled = false;
  DLGPROC dialogProc = nullptr;  // a modeless dialog's procedure
};

struct UserState {
  // The WNDCLASS is copied but its strings are not: lpszClassName must stay valid as long as the
  // class is registered, because CreateWindow reads it.
  std::map<std::string, WNDCLASS> classes;  // by upper-cased name
  std::map<HWND, Window> windows;
  std::deque<MSG> queue;
  // Only counts up, and ResetWindows leaves it alone, so a handle from before a reset finds
  // nothing instead of a newer window.
  HWND nextHandle = 0x100;
  HWND focus = 0;
  // A flag and not a queued message, so that messages posted after PostQuitMessage still come out
  // before WM_QUIT.
  bool quitPosted = false;
  int quitCode = 0;
  bool recording = false;
  std::string recorded;
  test::Metrics metrics;
  test::IdleFn idle = nullptr;
  bool closeAsked = false;  // a close request went out and nothing came since
  std::vector<test::ModelessDialog> modeless;
  // An index and not a pointer, because modeless moves its records when it grows.
  std::map<HWND, size_t> modelessRecord;  // a dialog's item 1 -> its record
};

UserState& us() {
  static UserState state;
  return state;
}

std::string upper(const char* s) {
  std::string out = s ? s : "";
  // toupper is undefined for negative values, which a plain char above 127 may have, hence the
  // cast to unsigned char.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The pointer stays good while other windows come and go, as map nodes do not move; only
// ResetWindows ends it.
Window* find(HWND window) {
  auto it = us().windows.find(window);
  return it == us().windows.end() || !it->second.alive ? nullptr : &it->second;
}

// Inserted text goes to the terminal as lines: CR LF and a lone CR become LF.
void showInserted(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      // The CR is dropped here and the LF copied on the next turn: "a\r\nb\rc" comes out as
      // "a\nb\nc".
      if (i + 1 < text.size() && text[i + 1] == '\n') continue;
      out += '\n';
    } else {
      out += text[i];
    }
  }
  if (us().recording) {
    us().recorded += out;
    return;
  }
  ConsoleWrite(stdout, out);
}

LRESULT editProc(HWND window, uint16_t message, WPARAM wParam, LPARAM lParam) {
  Window* w = find(window);
  if (!w) return 0;
  switch (message) {
    case EM_SETSEL: {
      // Low word the start, high word the end; an end of 0xFFFF (or -1) is the end of the text.
      size_t start = static_cast<uint16_t>(lParam & 0xFFFF);
      size_t end = static_cast<uint16_t>((lParam >> 16) & 0xFFFF);
      // With 10 bytes of text, 0xFFFF0004 selects 4 to 10. An lParam of -1 gives 0xFFFF for both
      // words, and both become 10: an empty selection at the end, where the next insertion
      // appends.
      if (end == 0xFFFF || end > w->text.size()) end = w->text.size();
      if (start > w->text.size()) start = w->text.size();
      if (start > end) std::swap(start, end);
      w->selStart = start;
      w->selEnd = end;
      return 1;
    }
    case WM_CLEAR:
      w->text.erase(w->selStart, w->selEnd - w->selStart);
      w->selEnd = w->selStart;
      return 0;
    case EM_REPLACESEL: {
      const char* insert = reinterpret_cast<const char*>(lParam);
      std::string text = insert ? insert : "";
      // With "abcd" and the selection 1 to 3, inserting "XYZ" gives "aXYZd" and puts both ends at
      // 4, so the next insertion continues behind this one. Only the inserted text is shown; what
      // it replaced stays on the terminal.
      w->text.replace(w->selStart, w->selEnd - w->selStart, text);
      w->selStart += text.size();
      w->selEnd = w->selStart;
      showInserted(text);
      return 0;
    }
    case WM_GETTEXTLENGTH:
      return static_cast<LRESULT>(w->text.size());
    default:
      return DefWindowProc(window, message, wParam, lParam);
  }
}

// Called with an empty queue. Each pass either posts a WM_CLOSE or sets the quit flag, so the loop
// in GetMessage has something to return on its next turn.
void defaultIdle() {
  UserState& s = us();
  bool any = false;
  for (auto& [handle, w] : s.windows)
    if (w.alive && w.parent == 0) any = true;
  if (!any) {
    // A program whose windows are all gone gets WM_QUIT with code 0 even if it did not post one
    // itself.
    PostQuitMessage(0);
    return;
  }
  if (s.closeAsked) {
    // A window refused to close: wait a little before asking again.
    struct timespec pause = {0, 20 * 1000 * 1000};
    // 20 ms; without it a window that keeps refusing would make the message loop spin at full
    // speed.
    nanosleep(&pause, nullptr);
  }
  for (auto& [handle, w] : s.windows)
    if (w.alive && w.parent == 0) s.queue.push_back(MSG{handle, WM_CLOSE, 0, 0});
  s.closeAsked = true;
}

// A modeless dialog's window procedure: everything goes to its DLGPROC.
LRESULT modelessProc(HWND window, uint16_t message, WPARAM wParam, LPARAM lParam) {
  Window* w = find(window);
  // dialogProc is still null while CreateDialog creates the window, so WM_CREATE is answered with
  // 0. DefWindowProc is not called for a dialog: WM_CLOSE destroys it only if its DLGPROC does so.
  if (!w || !w->dialogProc) return 0;
  return w->dialogProc(window, message, wParam, lParam) ? 1 : 0;
}

LRESULT itemProc(HWND window, uint16_t message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProc(window, message, wParam, lParam);
}

void ensureBuiltins() {
  UserState& s = us();
  // "EDIT" stands for all three classes, which are added together. ResetWindows drops them, and
  // the next RegisterClass or CreateWindow puts them back.
  if (s.classes.count("EDIT")) return;
  WNDCLASS edit;
  edit.lpfnWndProc = editProc;
  edit.lpszClassName = "EDIT";
  s.classes["EDIT"] = edit;
  WNDCLASS dialog;
  dialog.lpfnWndProc = modelessProc;
  dialog.lpszClassName = "#MODELESS";
  s.classes["#MODELESS"] = dialog;
  WNDCLASS item;
  item.lpfnWndProc = itemProc;
  item.lpszClassName = "#DLGITEM";
  s.classes["#DLGITEM"] = item;
}

}  // namespace

bool RegisterClass(const WNDCLASS* windowClass) {
  // Comes first so that a program's own "Edit" meets the built-in class and is refused as a
  // duplicate.
  ensureBuiltins();
  if (!windowClass || !windowClass->lpszClassName || !*windowClass->lpszClassName || !windowClass->lpfnWndProc)
    return false;
  std::string key = upper(windowClass->lpszClassName);
  if (us().classes.count(key)) return false;
  us().classes[key] = *windowClass;
  return true;
}

HWND CreateWindow(const char* className, const char* title, uint32_t style, int x, int y, int width, int height,
                  HWND parent, uint16_t menuOrId, HINSTANCE instance, void*) {
  ensureBuiltins();
  UserState& s = us();
  auto cls = s.classes.find(upper(className));
  if (cls == s.classes.end()) return 0;
  if (parent && !find(parent)) return 0;
  if (s.nextHandle == 0) return 0;  // handles ran out
  HWND handle = s.nextHandle++;
  Window w;
  w.className = cls->second.lpszClassName;
  w.title = title ? title : "";
  w.style = style;
  // The x value alone decides for both coordinates, as the width does for both sizes below; y or
  // height is then ignored.
  if (x == CW_USEDEFAULT) x = 0, y = 0;
  if (width == CW_USEDEFAULT) width = s.metrics.defaultWidth, height = s.metrics.defaultHeight;
  w.rect = RECT{x, y, x + width, y + height};
  w.parent = parent;
  w.id = parent ? menuOrId : 0;
  w.instance = instance;
  w.proc = cls->second.lpfnWndProc;
  // Stored before WM_CREATE goes out, since the procedure may already use its handle. The local w
  // is only a copy from here on.
  s.windows[handle] = w;
  if (SendMessage(handle, WM_CREATE, 0, 0) == -1) {
    DestroyWindow(handle);
    return 0;
  }
  // The procedure may have destroyed the window during WM_CREATE without answering -1.
  return find(handle) ? handle : 0;
}

bool DestroyWindow(HWND window) {
  Window* w = find(window);
  if (!w) return false;
  // Sent while the window and its children still exist, so the procedure can read them one last
  // time; the children follow after it.
  SendMessage(window, WM_DESTROY, 0, 0);
  // Collected first because destroying a child runs its procedure, which may add windows to the
  // map being walked.
  std::vector<HWND> children;
  for (auto& [handle, c] : us().windows)
    if (c.alive && c.parent == window) children.push_back(handle);
  for (HWND child : children) DestroyWindow(child);
  // Looked up again, as the procedures called above may have ended this window already.
  if (Window* again = find(window)) again->alive = false;
  if (us().focus == window) us().focus = 0;
  return true;
}

bool IsWindow(HWND window) { return find(window) != nullptr; }

bool ShowWindow(HWND window, int) {
  Window* w = find(window);
  if (!w) return false;
  w->style |= WS_VISIBLE;
  RECT client;
  GetClientRect(window, &client);
  // Height in the high word, width in the low one. A default 480 x 360 window with a caption has a
  // client area of 472 x 332, sent as 0x014C01D8.
  SendMessage(window, WM_SIZE, 0, (static_cast<LPARAM>(client.bottom) << 16) | (client.right & 0xFFFF));
  return true;
}

bool UpdateWindow(HWND window) { return find(window) != nullptr; }

HWND FindWindow(const char* className, const char* title) {
  std::string cls = upper(className);
  // The map runs in handle order, so the oldest match wins. Class names match without regard to
  // case, titles exactly.
  for (auto& [handle, w] : us().windows) {
    if (!w.alive || w.parent) continue;
    if (className && upper(w.className.c_str()) != cls) continue;
    if (title && w.title != title) continue;
    return handle;
  }
  return 0;
}

HWND GetDlgItem(HWND parent, int id) {
  for (auto& [handle, w] : us().windows)
    if (w.alive && w.parent == parent && parent && w.id == id) return handle;
  return 0;
}

HWND GetFocus() { return us().focus; }

HWND SetFocus(HWND window) {
  HWND previous = us().focus;
  // A handle that finds no window, 0 included, leaves the focus where it is.
  if (find(window)) us().focus = window;
  return previous;
}

bool GetWindowRect(HWND window, RECT* rect) {
  Window* w = find(window);
  if (!w || !rect) return false;
  *rect = w->rect;
  return true;
}

// A top-level window's frame takes 4 units on each side and its caption the
// caption height; a child's client area is its whole rectangle.
bool GetClientRect(HWND window, RECT* rect) {
  Window* w = find(window);
  if (!w || !rect) return false;
  int width = w->rect.right - w->rect.left, height = w->rect.bottom - w->rect.top;
  if (!w->parent) {
    width -= 8;
    // WS_CAPTION is two bits, one of them WS_BORDER, so both must be set; a plain non-zero test
    // would give a merely bordered window a caption.
    height -= 8 + ((w->style & WS_CAPTION) == WS_CAPTION ? us().metrics.captionHeight : 0);
  }
  *rect = RECT{0, 0, width < 0 ? 0 : width, height < 0 ? 0 : height};
  return true;
}

bool MoveWindow(HWND window, int x, int y, int width, int height, bool) {
  Window* w = find(window);
  if (!w) return false;
  // Compared before the rectangle is overwritten. A pure move sends no WM_SIZE, and a WM_SIZE
  // handler that asks for the same size again does not recurse.
  bool resized = width != w->rect.right - w->rect.left || height != w->rect.bottom - w->rect.top;
  w->rect = RECT{x, y, x + width, y + height};
  if (resized) {
    RECT client;
    GetClientRect(window, &client);
    SendMessage(window, WM_SIZE, 0, (static_cast<LPARAM>(client.bottom) << 16) | (client.right & 0xFFFF));
  }
  return true;
}

WNDPROC SetWindowProc(HWND window, WNDPROC procedure) {
  Window* w = find(window);
  if (!w || !procedure) return nullptr;
  WNDPROC previous = w->proc;
  w->proc = procedure;
  return previous;
}

HINSTANCE GetWindowInstance(HWND window) {
  Window* w = find(window);
  return w ? w->instance : 0;
}

LRESULT SendMessage(HWND window, uint16_t message, WPARAM wParam, LPARAM lParam) {
  Window* w = find(window);
  // The 0 for a missing window looks the same as a procedure's own 0.
  if (!w || !w->proc) return 0;
  return w->proc(window, message, wParam, lParam);
}

bool PostMessage(HWND window, uint16_t message, WPARAM wParam, LPARAM lParam) {
  // Window 0 is accepted: GetMessage returns such a message, but DispatchMessage drops it.
  if (window && !find(window)) return false;
  us().queue.push_back(MSG{window, message, wParam, lParam});
  return true;
}

void PostQuitMessage(int exitCode) {
  us().quitPosted = true;
  us().quitCode = exitCode;
}

bool GetMessage(MSG* msg, HWND, uint16_t, uint16_t) {
  UserState& s = us();
  for (;;) {
    if (!s.queue.empty()) {
      *msg = s.queue.front();
      s.queue.pop_front();
      // Anything but a close request counts as activity, so the next idle step asks again without
      // the pause.
      if (msg->message != WM_CLOSE) s.closeAsked = false;
      return true;
    }
    // Windows hands out the quit message once the queue holds nothing else.
    if (s.quitPosted) {
      // Handed out once; a further wait goes back to the idle step.
      s.quitPosted = false;
      *msg = MSG{0, WM_QUIT, static_cast<WPARAM>(s.quitCode), 0};
      return false;
    }
    // A hook must post a message or quit sooner or later, or this loop does not end.
    if (s.idle)
      s.idle();
    else
      defaultIdle();
  }
}

bool TranslateMessage(const MSG*) { return false; }

LRESULT DispatchMessage(const MSG* msg) {
  if (!msg || !msg->hwnd) return 0;
  return SendMessage(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

LRESULT DefWindowProc(HWND window, uint16_t message, WPARAM, LPARAM) {
  switch (message) {
    // A procedure refuses to close by not passing WM_CLOSE on to here.
    case WM_CLOSE: DestroyWindow(window); return 0;
    case WM_QUERYENDSESSION: return 1;
    default: return 0;
  }
}

LRESULT CallWindowProc(WNDPROC procedure, HWND window, uint16_t message, WPARAM wParam, LPARAM lParam) {
  return procedure ? procedure(window, message, wParam, lParam) : 0;
}

HMENU GetSystemMenu(HWND window, bool revert) {
  Window* w = find(window);
  if (!w) return 0;
  if (revert) {
    w->grayed.clear();
    return 0;
  }
  return window;  // one system menu per window, named by the window
}

int EnableMenuItem(HMENU menu, uint16_t item, uint16_t flags) {
  Window* w = find(menu);
  if (!w) return -1;
  int previous = w->grayed.count(item) ? MF_GRAYED : MF_ENABLED;
  // MF_ENABLED is 0 and cannot be tested for, so flags without MF_GRAYED enable the item.
  if (flags & MF_GRAYED)
    w->grayed.insert(item);
  else
    w->grayed.erase(item);
  return previous;
}

int GetSystemMetrics(int index) {
  const test::Metrics& m = us().metrics;
  switch (index) {
    case SM_CXSCREEN: case SM_CXFULLSCREEN: return m.screenWidth;
    case SM_CYSCREEN: return m.screenHeight;
    case SM_CYFULLSCREEN: return m.screenHeight - m.captionHeight;
    case SM_CYCAPTION: return m.captionHeight;
    default: return 0;
  }
}

bool GetTextMetrics(HWND window, TEXTMETRIC* metrics) {
  if (!find(window) || !metrics) return false;
  metrics->tmAveCharWidth = us().metrics.charWidth;
  metrics->tmHeight = us().metrics.charHeight;
  return true;
}

std::string GetEditText(HWND edit) {
  Window* w = find(edit);
  return w ? w->text : std::string();
}

bool SetWindowText(HWND window, const char* text) {
  Window* w = find(window);
  if (!w) return false;
  std::string t = text ? text : "";
  auto record = us().modelessRecord.find(window);
  // Only item 1 of a modeless dialog has an entry, so this keeps its latest text for
  // ModelessDialogs.
  if (record != us().modelessRecord.end()) us().modeless[record->second].item1 = t;
  if (upper(w->className.c_str()) == "EDIT") {
    w->text = t;
    // The caret goes to the end, so a following EM_REPLACESEL appends.
    w->selStart = w->selEnd = t.size();
  } else {
    w->title = t;
  }
  return true;
}

int GetWindowText(HWND window, char* out, int capacity) {
  Window* w = find(window);
  if (!out || capacity <= 0) return 0;
  // Done before the window is checked, so out holds a valid string even when there is none.
  out[0] = '\0';
  if (!w) return 0;
  const std::string& t = upper(w->className.c_str()) == "EDIT" ? w->text : w->title;
  // One byte is kept for the NUL: "Cancel" with a capacity of 5 gives "Canc" and 4.
  size_t n = std::min(t.size(), static_cast<size_t>(capacity - 1));
  std::memcpy(out, t.data(), n);
  out[n] = '\0';
  return static_cast<int>(n);
}

HWND CreateDialog(HINSTANCE instance, int templateId, HWND owner, DLGPROC procedure) {
  if (!procedure) return 0;
  HWND dialog = CreateWindow("#MODELESS", nullptr, WS_CAPTION, 0, 0, 0, 0, 0, 0, instance, nullptr);
  if (!dialog) return 0;
  find(dialog)->dialogProc = procedure;
  (void)owner;
  HWND text = CreateWindow("#DLGITEM", nullptr, WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, dialog, 1, instance, nullptr);
  HWND cancel = CreateWindow("#DLGITEM", "Cancel", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, dialog,
                             static_cast<uint16_t>(IDCANCEL), instance, nullptr);
  if (!text || !cancel) {
    DestroyWindow(dialog);
    return 0;
  }
  // Recorded before WM_INITDIALOG, so that a text the procedure sets there is kept. The record
  // outlives the dialog until ResetWindows.
  us().modeless.push_back(test::ModelessDialog{templateId, std::string()});
  us().modelessRecord[text] = us().modeless.size() - 1;
  procedure(dialog, WM_INITDIALOG, 0, 0);
  return find(dialog) ? dialog : 0;
}

bool EnableWindow(HWND window, bool enable) {
  Window* w = find(window);
  if (!w) return false;
  const bool wasDisabled = w->disabled;
  w->disabled = !enable;
  return wasDisabled;
}

bool IsWindowEnabled(HWND window) {
  Window* w = find(window);
  return w && !w->disabled;
}

bool PeekMessage(MSG* msg, HWND window, uint16_t, uint16_t, uint16_t remove) {
  UserState& s = us();
  for (auto it = s.queue.begin(); it != s.queue.end(); ++it) {
    if (window && it->hwnd != window) continue;
    // Copied before the erase, which invalidates the iterator; the loop is left right after.
    if (msg) *msg = *it;
    if (remove & PM_REMOVE) s.queue.erase(it);
    return true;
  }
  return false;
}

bool IsDialogMessage(HWND dialog, const MSG* msg) {
  Window* d = find(dialog);
  if (!d || !d->dialogProc || !msg || !msg->hwnd) return false;
  Window* target = find(msg->hwnd);
  if (!target || (msg->hwnd != dialog && target->parent != dialog)) return false;
  // Calls the DLGPROC directly, past any procedure set with SetWindowProc. A message for an item
  // arrives under the dialog's handle.
  d->dialogProc(dialog, msg->message, msg->wParam, msg->lParam);
  return true;
}

namespace test {
const std::vector<ModelessDialog>& ModelessDialogs() { return us().modeless; }
void RecordEditOutput() {
  us().recording = true;
  us().recorded.clear();
}
const std::string& RecordedEditOutput() { return us().recorded; }
void StopRecordingEditOutput() { us().recording = false; }
void SetMetrics(const Metrics& metrics) { us().metrics = metrics; }
void SetIdle(IdleFn idle) { us().idle = idle; }
// No WM_DESTROY is sent, and Window pointers die here, so it must not run inside a window
// procedure. Metrics, the idle hook and recorded output stay.
void ResetWindows() {
  UserState& s = us();
  s.classes.clear();
  s.windows.clear();
  s.queue.clear();
  s.focus = 0;
  s.modeless.clear();
  s.modelessRecord.clear();
  s.quitPosted = false;
  s.quitCode = 0;
  s.closeAsked = false;
}
bool MenuItemGrayed(HMENU menu, uint16_t item) {
  Window* w = find(menu);
  return w && w->grayed.count(item);
}
}  // namespace test

}  // namespace win
