// Message boxes through one user-interface backend:
//   recording  tests: every box is recorded and answered from a table;
//   terminal   standard input and output are terminals: the box is printed
//              and the answer read from the keyboard;
//   scripted   otherwise: answers come in order from the file named by
//              $OMAIL_ANSWERS, one button name per line (OK, Cancel, ...).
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

#include <unistd.h>

namespace win {
namespace {

struct Button {
  const char* name;
  int16_t id;
};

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

std::string trim(const std::string& s) {
  size_t a = 0, e = s.size();
  while (a < e && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (e > a && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(a, e - a);
}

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
  while (pos <= t.size()) {
    size_t nl = t.find('\n', pos);
    std::string line = t.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    ConsolePrintf(stdout, "| %s\n", line.c_str());
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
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

int16_t scriptedBox(const char* caption, const std::vector<Button>& buttons) {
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
  if (s.nextScript < s.script.size()) {
    const std::string& word = s.script[s.nextScript++];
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

}  // namespace

int16_t MessageBox(HWND, const char* text, const char* caption, uint16_t style) {
  const char* t = text ? text : "";
  const char* c = caption ? caption : "Error";
  std::vector<Button> buttons = buttonsOf(style);
  BoxState& s = bs();
  if (s.recording) {
    int16_t id = quietAnswer(buttons);
    if (s.nextAnswer < s.answers.size()) id = s.answers[s.nextAnswer++];
    s.boxes.push_back({t, c, style, id});
    return id;
  }
  if (!s.forceScripted && isatty(0) && isatty(1)) return terminalBox(t, c, buttons);
  return scriptedBox(c, buttons);
}

HWND GetFocus() { return 0; }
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
const std::vector<Box>& RecordedBoxes() { return bs().boxes; }
void StopRecording() { bs().recording = false; }
void ForceScripted(bool on) {
  BoxState& s = bs();
  s.forceScripted = on;
  s.scriptLoaded = false;
  s.script.clear();
  s.nextScript = 0;
}
}  // namespace test

}  // namespace win
