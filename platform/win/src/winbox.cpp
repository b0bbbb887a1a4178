// Message boxes and modal dialog boxes through one user-interface backend:
//   recording  tests: every box is recorded and answered from a table;
//   terminal   standard input and output are terminals: the box is printed
//              and the answer read from the keyboard;
//   scripted   otherwise: answers come in order from the file named by
//              $OMAIL_ANSWERS, one button name per line (OK, Cancel, ...).
// Dialogs are answered by the buttons pressed (see winuser.h).
// A box without an answer takes the one that changes nothing (Cancel or No
// where the box has it, else its first button) and says so on standard error.
// What the terminal shows and what is typed there go through the console
// routines (wincon.h), which convert the product's characters.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "win.h"
#include "wincon.h"
#include "winuser.h"

#include <unistd.h>

namespace win {
namespace {

// Gets button ids for message boxes and dialogs from whichever source is active. MessageBox
// derives its buttons from the style and asks for one answer; DialogBoxParam builds windows from a
// template and keeps asking, passing each id to the dialog procedure as WM_COMMAND until EndDialog
// marks that run as ended or nobody answers. The state behind bs() and ds() is process-wide and
// has no lock. Boxes and dialogs record separately but share one script position, so script lines
// must follow the order in which both kinds appear. SetDialogTemplates has to come before the
// first DialogBoxParam.
struct Button {
  const char* name;
  int16_t id;
};

// The mask keeps only the button bits, so other bits in the style do not change the choice. A type
// not listed gets a lone OK, so the list is never empty; quietAnswer relies on that when it calls
// front().
std::vector<Button> buttonsOf(uint16_t style) {
  switch (style & MB_TYPEMASK) {
    case MB_OKCANCEL: return {{"OK", IDOK}, {"Cancel", IDCANCEL}};
    case MB_ABORTRETRYIGNORE: return {{"Abort", IDABORT}, {"Retry", IDRETRY}, {"Ignore", IDIGNORE}};
    case MB_YESNOCANCEL: return {{"Yes", IDYES}, {"No", IDNO}, {"Cancel", IDCANCEL}};
    case MB_YESNO: return {{"Yes", IDYES}, {"No", IDNO}};
    case MB_RETRYCANCEL: return {{"Retry", IDRETRY}, {"Cancel", IDCANCEL}};
    default: return {{"OK", IDOK}};
  }
}

// Two passes, so that Cancel wins wherever it stands: Yes/No/Cancel gives IDCANCEL although No
// comes earlier in the list, and Yes/No gives IDNO.
int16_t quietAnswer(const std::vector<Button>& buttons) {
  for (const Button& b : buttons)
    if (b.id == IDCANCEL) return b.id;
  for (const Button& b : buttons)
    if (b.id == IDNO) return b.id;
  // Abort/Retry/Ignore has neither: Abort stops what asked.
  return buttons.front().id;
}

const char* nameOf(const std::vector<Button>& buttons, int16_t id) {
  for (const Button& b : buttons)
    if (b.id == id) return b.name;
  return "?";
}

// A string of blanks gives an empty one. The casts are needed because isspace is undefined for
// negative char values, which bytes from 0x80 up can be. This also removes the '\r' that a script
// file with CRLF line ends leaves.
std::string trim(const std::string& s) {
  size_t a = 0, e = s.size();
  while (a < e && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (e > a && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(a, e - a);
}

// Ignores case, and both strings must end together: "Can" against "Cancel" stops at i = 3 with
// b[3] still 'c', so it is no match.
bool sameWord(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return i == a.size() && b[i] == '\0';
}

// A typed answer: the button's name, or its first letter when that is unique.
bool matchButton(const std::vector<Button>& buttons, const std::string& word, int16_t* id) {
  for (const Button& b : buttons)
    if (sameWord(word, b.name)) return *id = b.id, true;
  // *id is written at each hit, so it counts only when the result is true. "y" on Yes/No gives
  // found = 1 and IDYES; "x" leaves found at 0.
  if (word.size() == 1) {
    int found = 0;
    for (const Button& b : buttons)
      if (std::tolower(static_cast<unsigned char>(b.name[0])) == std::tolower(static_cast<unsigned char>(word[0]))) {
        *id = b.id;
        ++found;
      }
    return found == 1;
  }
  return false;
}

struct BoxState {
  bool recording = false;
  std::vector<int16_t> answers;
  size_t nextAnswer = 0;
  std::vector<test::Box> boxes;
  // Set at the first request even when no file could be read, so the file is tried once and not
  // again until ForceScripted clears this.
  bool scriptLoaded = false;
  std::vector<std::string> script;
  size_t nextScript = 0;
  bool forceScripted = false;
};

BoxNoticeFn gNotice = nullptr;

// Writes a notice on standard error and hands it to the log.
void notice(const char* caption, const char* what, const char* button) {
  char text[512];
  std::snprintf(text, sizeof text, "MessageBox \"%s\": %s, answered %s", caption, what, button);
  // The text goes in as an argument, not as the format, because a caption may contain '%'.
  ConsolePrintf(stderr, "%s\n", text);
  if (gNotice) gNotice(text);
}

BoxState& bs() {
  static BoxState s;
  return s;
}

int16_t terminalBox(const char* text, const char* caption, const std::vector<Button>& buttons) {
  ConsolePrintf(stdout, "\n+-- %s --\n", caption);
  std::string t = text;
  size_t pos = 0;
  // The test is <= so that empty text still prints one bare line. "a\n" prints "a" and then an
  // empty line, since pos = 2 equals the size.
  while (pos <= t.size()) {
    size_t nl = t.find('\n', pos);
    std::string line = t.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    ConsolePrintf(stdout, "| %s\n", line.c_str());
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  // An answer that matches no button prints the prompt again. The end of input has to leave the
  // loop, or it would spin for ever.
  for (;;) {
    std::string prompt = "+--";
    for (const Button& b : buttons) prompt += std::string(" [") + b.name + "]";
    ConsoleWrite(stdout, prompt + " ? ");
    std::string line;
    if (!ConsoleReadLine(stdin, line)) {
      int16_t id = quietAnswer(buttons);
      notice(caption, "no answer", nameOf(buttons, id));
      return id;
    }
    int16_t id;
    if (matchButton(buttons, trim(line), &id)) return id;
  }
}

// The next line of $OMAIL_ANSWERS (boxes and dialogs share them, in order).
bool nextScriptLine(std::string* word) {
  BoxState& s = bs();
  if (!s.scriptLoaded) {
    s.scriptLoaded = true;
    const char* path = std::getenv("OMAIL_ANSWERS");
    if (path && *path) {
      std::ifstream in(path);
      std::string line;
      while (std::getline(in, line)) {
        line = trim(line);
        if (!line.empty()) s.script.push_back(line);
      }
    }
  }
  // Each successful call uses up a line, whether or not the caller can match it; a wrong word is
  // not offered to the next box.
  if (s.nextScript >= s.script.size()) return false;
  *word = s.script[s.nextScript++];
  return true;
}

int16_t scriptedBox(const char* caption, const std::vector<Button>& buttons) {
  std::string word;
  if (nextScriptLine(&word)) {
    int16_t id;
    if (matchButton(buttons, word, &id)) {
      notice(caption, "scripted answer", nameOf(buttons, id));
      return id;
    }
    int16_t quiet = quietAnswer(buttons);
    notice(caption, "scripted answer is not a button of this box", nameOf(buttons, quiet));
    return quiet;
  }
  int16_t id = quietAnswer(buttons);
  notice(caption, "no scripted answer", nameOf(buttons, id));
  return id;
}

// ---- dialog boxes --------------------------------------------------------------------

struct DialogRun {
  HWND window = 0;
  bool ended = false;
  int result = 0;
};

struct DialogState {
  DialogTemplateFn templates = nullptr;
  // Points at DialogRun objects on the stacks of DialogBoxParam calls in progress, so an entry
  // must be popped before its call returns.
  std::vector<DialogRun*> open;  // innermost last
  bool recording = false;
  std::vector<int16_t> commands;
  size_t nextCommand = 0;
  std::vector<test::Dialog> dialogs;
};

DialogState& ds() {
  static DialogState s;
  return s;
}

// A button's name as shown and typed: without its '&'; *marked gets the
// letter after the '&' (0 when none).
std::string plainName(const std::string& text, char* marked) {
  std::string out;
  *marked = 0;
  // "&Send" gives "Send" with 'S' marked. Only the first mark is reported, and an '&' at the very
  // end has no letter to mark and stays in the name.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&' && i + 1 < text.size()) {
      if (!*marked) *marked = text[i + 1];
      continue;
    }
    out += text[i];
  }
  return out;
}

bool isButton(const DialogControl& c) { return c.kind == DialogItem::Button || c.kind == DialogItem::DefaultButton; }

// A nonzero quietId from the template wins over the first button. The result is 0 when the
// template has neither.
int16_t quietButton(const DialogTemplate& t) {
  if (t.quietId) return t.quietId;
  for (const DialogControl& c : t.controls)
    if (isButton(c)) return c.id;
  return 0;
}

std::string buttonName(const DialogTemplate& t, int16_t id) {
  for (const DialogControl& c : t.controls)
    if (isButton(c) && c.id == id) {
      char marked;
      return plainName(c.text, &marked);
    }
  return "?";
}

// A typed answer: the name, the id, the marked letter or a unique first letter.
bool matchDialogButton(const DialogTemplate& t, const std::string& word, int16_t* id) {
  if (word.empty()) return false;
  for (const DialogControl& c : t.controls) {
    if (!isButton(c)) continue;
    char marked;
    // Ids are compared as decimal text, so "2" picks the button with id 2 before marked or first
    // letters are looked at.
    if (sameWord(word, plainName(c.text, &marked).c_str()) || word == std::to_string(c.id)) return *id = c.id, true;
  }
  if (word.size() != 1) return false;
  const int w = std::tolower(static_cast<unsigned char>(word[0]));
  // Marked letters come before first letters: with "&Save" and "S&kip", "s" gives Save here, while
  // first letters alone would count two and refuse.
  for (const DialogControl& c : t.controls) {
    char marked;
    plainName(c.text, &marked);
    if (isButton(c) && marked && std::tolower(static_cast<unsigned char>(marked)) == w) return *id = c.id, true;
  }
  int found = 0;
  for (const DialogControl& c : t.controls) {
    char marked;
    const std::string name = plainName(c.text, &marked);
    if (isButton(c) && !name.empty() && std::tolower(static_cast<unsigned char>(name[0])) == w) {
      *id = c.id;
      ++found;
    }
  }
  return found == 1;
}

std::string fieldText(HWND dialog, int16_t id) {
  char text[1100];
  GetDlgItemText(dialog, id, text, sizeof text);
  return text;
}

void printDialog(HWND dialog, const DialogTemplate& t) {
  ConsolePrintf(stdout, "\n+-- %s --\n", t.caption.c_str());
  // A Label is held back and printed on the line of the next edit field; clearing it there keeps
  // it from showing again before a second field.
  std::string label;
  for (const DialogControl& c : t.controls) {
    char marked;
    switch (c.kind) {
      case DialogItem::Static: ConsolePrintf(stdout, "| %s\n", c.text.c_str()); break;
      case DialogItem::Label: label = plainName(c.text, &marked); break;
      case DialogItem::ReadOnlyEdit:
      case DialogItem::Edit:
        ConsolePrintf(stdout, "| %s %s\n", label.c_str(), fieldText(dialog, c.id).c_str());
        label.clear();
        break;
      default: break;
    }
  }
}

// The next button pressed; *quiet when nobody answered.
int16_t nextPress(HWND dialog, const DialogTemplate& t, bool* quiet) {
  *quiet = false;
  DialogState& d = ds();
  // Recording comes first, so a recorded dialog touches neither the terminal nor the script. Ids
  // from the table are returned without a check that the template has such a button.
  if (d.recording) {
    if (d.nextCommand < d.commands.size()) return d.commands[d.nextCommand++];
    *quiet = true;
    return quietButton(t);
  }
  const int16_t q = quietButton(t);
  if (!bs().forceScripted && isatty(0) && isatty(1)) {
    printDialog(dialog, t);
    for (;;) {
      std::string prompt = "+--";
      for (const DialogControl& c : t.controls) {
        char marked;
        if (isButton(c)) prompt += " [" + plainName(c.text, &marked) + "]";
      }
      ConsoleWrite(stdout, prompt + " ? ");
      std::string line;
      if (!ConsoleReadLine(stdin, line)) {
        notice(t.caption.c_str(), "no answer", buttonName(t, q).c_str());
        *quiet = true;
        return q;
      }
      int16_t id;
      if (matchDialogButton(t, trim(line), &id)) return id;
    }
  }
  std::string word;
  // Both failures below, a word that is no button and no line at all, end with *quiet set, which
  // lets DialogBoxParam close a dialog that the quiet button leaves open.
  if (nextScriptLine(&word)) {
    int16_t id;
    if (matchDialogButton(t, word, &id)) {
      notice(t.caption.c_str(), "scripted answer", buttonName(t, id).c_str());
      return id;
    }
    notice(t.caption.c_str(), "scripted answer is not a button of this dialog", buttonName(t, q).c_str());
  } else {
    notice(t.caption.c_str(), "no scripted answer", buttonName(t, q).c_str());
  }
  *quiet = true;
  return q;
}

LRESULT dialogWindowProc(HWND window, uint16_t message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProc(window, message, wParam, lParam);
}

void registerDialogClasses() {
  for (const char* name : {"#32770", "BUTTON", "STATIC"}) {
    WNDCLASS c;
    c.lpfnWndProc = dialogWindowProc;
    c.lpszClassName = name;
    RegisterClass(&c);  // false when it is there already
  }
}

}  // namespace

void SetDialogTemplates(DialogTemplateFn source) { ds().templates = source; }

int DialogBoxParam(HINSTANCE instance, int templateId, HWND, DLGPROC procedure, LPARAM param) {
  DialogState& d = ds();
  DialogTemplate t;
  if (!procedure || !d.templates || !d.templates(instance, templateId, &t)) return -1;
  registerDialogClasses();
  // Dialog units: a quarter of the font's average width, an eighth of its height.
  TEXTMETRIC m;
  GetTextMetrics(0, &m);
  // The fallbacks of 8 and 16 apply when the metrics give no positive size. With them a template
  // of 160 by 100 units becomes 160 * 8 / 4 = 320 by 100 * 16 / 8 = 200 pixels.
  const int cw = m.tmAveCharWidth > 0 ? m.tmAveCharWidth : 8, ch = m.tmHeight > 0 ? m.tmHeight : 16;
  HWND dialog = CreateWindow("#32770", t.caption.c_str(), WS_CAPTION | WS_SYSMENU, 0, 0, t.width * cw / 4,
                             t.height * ch / 8, 0, 0, instance, nullptr);
  if (!dialog) return -1;
  // The child windows must exist before WM_INITDIALOG, since the procedure reaches them by id, as
  // SetDlgItemText does. Edit fields start without text; the procedure fills them.
  for (const DialogControl& c : t.controls) {
    const char* cls = isButton(c) ? "BUTTON" : (c.kind == DialogItem::Static || c.kind == DialogItem::Label) ? "STATIC" : "EDIT";
    const bool field = c.kind == DialogItem::Edit || c.kind == DialogItem::ReadOnlyEdit;
    HWND item = CreateWindow(cls, field ? nullptr : c.text.c_str(), WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, dialog,
                             static_cast<uint16_t>(c.id), instance, nullptr);
    if (!item) {
      DestroyWindow(dialog);
      return -1;
    }
  }
  DialogRun run;
  run.window = dialog;
  // Entered before WM_INITDIALOG so that the procedure can already call EndDialog there; the loop
  // is then skipped and the record keeps no fields and no presses.
  d.open.push_back(&run);
  procedure(dialog, WM_INITDIALOG, 0, param);
  test::Dialog record;
  record.templateId = templateId;
  record.caption = t.caption;
  bool first = true;
  while (!run.ended) {
    // Fields are read once, after WM_INITDIALOG and before the first press, so the record holds
    // what was shown at first, not later changes by the procedure.
    if (first) {
      for (const DialogControl& c : t.controls)
        if (c.kind == DialogItem::Edit || c.kind == DialogItem::ReadOnlyEdit)
          record.fields.emplace_back(c.id, fieldText(dialog, c.id));
      first = false;
    }
    bool quiet = false;
    const int16_t id = nextPress(dialog, t, &quiet);
    record.pressed.push_back(id);
    // The procedure may open another dialog here; that one pushes and pops its own run, so this
    // run is the last entry again on return.
    procedure(dialog, WM_COMMAND, static_cast<WPARAM>(id), 0);
    // When nobody answered and the procedure kept the dialog open, asking again could repeat the
    // quiet answer for ever, so the dialog ends with -1. A result set by EndDialog is kept.
    if (!run.ended && quiet) {
      run.ended = true;
      run.result = -1;
    }
  }
  d.open.pop_back();
  DestroyWindow(dialog);
  record.result = run.result;
  // A nested dialog finishes first and so stands before its opener in the list.
  if (d.recording) d.dialogs.push_back(record);
  return run.result;
}

// Only marks the run: the window lives until the procedure returns and DialogBoxParam destroys it,
// so fields can still be read after this call. A second call replaces the result. False means the
// window is not that of a running dialog.
bool EndDialog(HWND dialog, int result) {
  for (DialogRun* r : ds().open)
    if (r->window == dialog) {
      r->ended = true;
      r->result = result;
      return true;
    }
  return false;
}

bool SetDlgItemText(HWND dialog, int id, const char* text) { return SetWindowText(GetDlgItem(dialog, id), text); }

int GetDlgItemText(HWND dialog, int id, char* out, int capacity) {
  return GetWindowText(GetDlgItem(dialog, id), out, capacity);
}

int16_t MessageBox(HWND, const char* text, const char* caption, uint16_t style) {
  const char* t = text ? text : "";
  const char* c = caption ? caption : "Error";
  std::vector<Button> buttons = buttonsOf(style);
  BoxState& s = bs();
  if (s.recording) {
    // The quiet answer stands once the given answers run out. A given answer is returned as it is,
    // even when the box has no such button.
    int16_t id = quietAnswer(buttons);
    if (s.nextAnswer < s.answers.size()) id = s.answers[s.nextAnswer++];
    s.boxes.push_back({t, c, style, id});
    return id;
  }
  if (!s.forceScripted && isatty(0) && isatty(1)) return terminalBox(t, c, buttons);
  return scriptedBox(c, buttons);
}

HWND GetActiveWindow() { return 0; }
void SetBoxNotice(BoxNoticeFn fn) { gNotice = fn; }

namespace test {
void RecordBoxes(std::vector<int16_t> answers) {
  BoxState& s = bs();
  s.recording = true;
  s.answers = std::move(answers);
  s.nextAnswer = 0;
  s.boxes.clear();
}
// Refers to the live list: StopRecording leaves it as it is, the next RecordBoxes empties it.
const std::vector<Box>& RecordedBoxes() { return bs().boxes; }
void StopRecording() { bs().recording = false; }
void RecordDialogs(std::vector<int16_t> commands) {
  DialogState& d = ds();
  d.recording = true;
  d.commands = std::move(commands);
  d.nextCommand = 0;
  d.dialogs.clear();
}
const std::vector<Dialog>& RecordedDialogs() { return ds().dialogs; }
void StopRecordingDialogs() { ds().recording = false; }
// Either value also forgets the loaded lines and the position, so the next scripted request reads
// OMAIL_ANSWERS again from the first line.
void ForceScripted(bool on) {
  BoxState& s = bs();
  s.forceScripted = on;
  s.scriptLoaded = false;
  s.script.clear();
  s.nextScript = 0;
}
}  // namespace test

}  // namespace win
