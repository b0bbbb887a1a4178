// The launcher's seams and their defaults, resource lists and small helpers.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "env.h"
#include "intl.h"
#include "prgint.h"
#include "rsc.h"
#include "win.h"

namespace {

// Supplies the replaceable functions through which the launcher reaches resources, values, dialogs
// and windows, plus text helpers. prgSetSeams copies the caller's table into gSeams and fill puts
// a default into each empty entry; seams does this on first use if nobody has. The list helpers
// load resources through that table, so a replaced loader serves them too.
StatusCode defaultLoad(const char* type, int16_t id, std::vector<uint8_t>* out) {
  return rscCopyResource(type, id, out);
}

// A value record as it lies in memory: u16 type word, then the payload.
uint16_t defaultType(const void* value) {
  if (!value) return kPrgTypeEmpty;
  uint16_t t;
  std::memcpy(&t, value, sizeof t);
  return t;
}

// Types 4, 8 and 9 hold a length byte and characters, 1 a truth value and 0 a 32-bit number; type
// 10 gives an empty text and others return 22. If the text does not fit, out stays empty and
// kPrgCut is returned.
StatusCode defaultToText(const void* value, char* out, size_t size) {
  if (!out || size == 0) return 22;
  out[0] = 0;
  if (!value) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(value) + 2;
  uint16_t type = defaultType(value) & 0x3FFF;
  std::string text;
  switch (type) {
    case 4:
    case 8:
    case 9: text.assign(reinterpret_cast<const char*>(p + 1), p[0]); break;
    case 10: break;
    case 1: text = p[0] ? "1" : "0"; break;
    case 0: {
      int32_t v;
      std::memcpy(&v, p, sizeof v);
      text = std::to_string(v);
      break;
    }
    default: return 22;
  }
  if (text.size() + 1 > size) return kPrgCut;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return 0;
}

// Null and type 10 count as false. Texts are not interpreted: they return 22 with out set to
// false.
StatusCode defaultToBool(const void* value, bool* out) {
  *out = false;
  if (!value) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(value) + 2;
  switch (defaultType(value) & 0x3FFF) {
    case 1: *out = p[0] != 0; return 0;
    case 0: {
      int32_t v;
      std::memcpy(&v, p, sizeof v);
      *out = v != 0;
      return 0;
    }
    case 10: return 0;
    default: return 22;
  }
}

// Declared ahead because fill needs its address before the definition below.
StatusCode defaultPlainText(const void* value, char* out, size_t size);

void* noContext() { return nullptr; }
void* noSwitch(void*) { return nullptr; }

uint16_t noWindow() { return 0; }
uint16_t activeDefault() { return win::GetActiveWindow(); }
uint16_t focusDefault() { return win::GetFocus(); }
// Every window counts as our own here, so a launch goes on to restore the old ones, which with the
// default noSet changes nothing.
bool ourWindow(uint16_t) { return true; }
void noSet(uint16_t) {}

void productDefault(uint16_t n, char* out, size_t size) { envProductPath(n, out, size); }
const char* tempDefault() { return envTempDir(); }

// The built-in PIF template: our own minimal program information file, a
// blank title and the starter as its program; every other byte is 0.
bool templateDefault(std::vector<uint8_t>* out) {
  out->assign(kPrgPifSize, 0);
  std::memset(out->data() + kPrgPifTitle, ' ', kPrgPifTitleSize);
  static const char kStarter[] = "DOSSTART.EXE";
  // Copied without its final 0; the zeros from assign end the name. prgWritePif later replaces
  // both the title and the program.
  std::memcpy(out->data() + kPrgPifProgram, kStarter, sizeof kStarter - 1);
  return true;
}

PrgSeams gSeams;
bool gFilled = false;

// Only empty entries are filled, so a caller may replace a single function and keep the defaults
// for the rest.
void fill(PrgSeams& s) {
  if (!s.loadResource) s.loadResource = defaultLoad;
  if (!s.valToText) s.valToText = defaultToText;
  if (!s.valToBool) s.valToBool = defaultToBool;
  if (!s.valType) s.valType = defaultType;
  if (!s.rulValueToPlainText) s.rulValueToPlainText = defaultPlainText;
  if (!s.rulCurrentContext) s.rulCurrentContext = noContext;
  if (!s.rulSwitchContext) s.rulSwitchContext = noSwitch;
  if (!s.rulDialogAsk3) s.rulDialogAsk3 = prgnorul::rulDialogAsk3;
  if (!s.mainWindow) s.mainWindow = noWindow;
  if (!s.activeWindow) s.activeWindow = activeDefault;
  if (!s.focusWindow) s.focusWindow = focusDefault;
  if (!s.isOurWindow) s.isOurWindow = ourWindow;
  if (!s.setActiveWindow) s.setActiveWindow = noSet;
  if (!s.setFocus) s.setFocus = noSet;
  if (!s.productPath) s.productPath = productDefault;
  if (!s.tempDir) s.tempDir = tempDefault;
  if (!s.pifTemplate) s.pifTemplate = templateDefault;
}

// Text of the value with white space collapsed, at most 255 characters.
StatusCode defaultPlainText(const void* value, char* out, size_t size) {
  char text[1024];
  // Goes through the table and not straight to defaultToText, so a replaced conversion applies
  // here as well.
  if (StatusCode st = prgint::seams().valToText(value, text, sizeof text)) return st;
  std::string r;
  for (const char* p = text; *p; ++p) {
    bool blank = std::isspace(static_cast<unsigned char>(*p)) != 0;
    if (blank) {
      // A blank is added only after a non-blank, which drops leading ones and joins runs: "  a \t
      // b" becomes "a b".
      if (!r.empty() && r.back() != ' ') r += ' ';
    } else {
      r += *p;
    }
  }
  while (!r.empty() && r.back() == ' ') r.pop_back();
  // Text beyond 255 characters is dropped silently, while an output buffer that is too small
  // returns kPrgCut.
  if (r.size() > 255) r.resize(255);
  if (!out || r.size() + 1 > size) return kPrgCut;
  std::memcpy(out, r.c_str(), r.size() + 1);
  return 0;
}

}  // namespace

namespace prgnorul {

// Without the rule language's dialog the question goes to a message box:
// Yes is the third button (go ahead), No the first (decline), Cancel the
// second.  An unattended box answers Cancel.
int16_t rulDialogAsk3(const uint8_t* title, const uint8_t* text, const uint8_t* first, const uint8_t* second,
                      const uint8_t* third, int16_t) {
  char t[256], x[256], a[256], b[256], c[256];
  pstrToC(title, t);
  pstrToC(text, x);
  pstrToC(first, a);
  pstrToC(second, b);
  pstrToC(third, c);
  std::string body = std::string(x) + "\n\nYes: " + c + "\nNo: " + a + "\nCancel: " + b;
  int16_t r = win::MessageBox(0, body.c_str(), t, win::MB_YESNOCANCEL | win::MB_ICONQUESTION);
  return r == win::IDYES ? 3 : r == win::IDNO ? 1 : 2;
}

}  // namespace prgnorul

// Null restores the defaults. The table is copied, so the caller's structure may go away, but what
// its function pointers refer to must stay.
void prgSetSeams(const PrgSeams* seams) {
  gSeams = seams ? *seams : PrgSeams{};
  fill(gSeams);
  gFilled = true;
}

namespace prgint {

// Returns a reference to the one shared table, so a later prgSetSeams also changes what holders of
// the reference see.
const PrgSeams& seams() {
  if (!gFilled) prgSetSeams(nullptr);
  return gSeams;
}

// pstr must have room for 256 bytes and is empty if the list cannot be loaded. True says only that
// the list was loaded.
bool listString(int16_t id, int n, uint8_t* pstr) {
  pstr[0] = 0;
  std::vector<uint8_t> block;
  if (seams().loadResource("STR#", id, &block) != 0) return false;
  intlIndStringFromBlock(pstr, block.data(), block.size(), n);
  return true;
}

// The item passes through a buffer of 512 bytes, which limits its length. As with listString, true
// means only that the list was loaded.
bool listCString(int16_t id, int n, std::string* out) {
  out->clear();
  std::vector<uint8_t> block;
  if (seams().loadResource("CST#", id, &block) != 0) return false;
  char text[512];
  intlCStringFromBlock(text, sizeof text, block.data(), block.size(), n);
  *out = text;
  return true;
}

// Reads little-endian words up to the first 0, which is not stored, and ignores an odd last byte.
// 3B 01 00 00 gives the single word 0x013B.
bool loadWords(int16_t id, std::vector<uint16_t>* words) {
  words->clear();
  std::vector<uint8_t> block;
  if (seams().loadResource("HEXA", id, &block) != 0) return false;
  for (size_t i = 0; i + 1 < block.size(); i += 2) {
    uint16_t w = static_cast<uint16_t>(block[i] | block[i + 1] << 8);
    if (w == 0) break;
    words->push_back(w);
  }
  return true;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Splits at the first space, and quotes have no special meaning. "EDIT  A.TXT" gives "EDIT" and "
// A.TXT": the second space stays with the arguments.
void splitCommand(const std::string& command, std::string* program, std::string* arguments) {
  size_t b = command.find(' ');
  *program = command.substr(0, b);
  *arguments = b == std::string::npos ? std::string() : command.substr(b + 1);
}

// Text longer than kPStrMax is cut without notice; pstr must hold that many bytes plus the length
// byte.
void toPStr(const std::string& text, uint8_t* pstr) {
  size_t n = std::min(text.size(), kPStrMax);
  pstr[0] = static_cast<uint8_t>(n);
  std::memcpy(pstr + 1, text.data(), n);
}

}  // namespace prgint
