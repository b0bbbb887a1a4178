// Settings text: export of the per-directory layer, import into the user
// layer with its message section and confirmation, and the start-up
// re-import. The format is drawn in stg.h.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "env.h"
#include "fil.h"
#include "fstr.h"
#include "log.h"
#include "stg.h"
#include "stgint.h"
#include "win.h"

namespace {

const char kSrc[] = "\\dev\\stg\\src\\stgtext.cpp";

// Measured after splitLines has cut the line at a tab or carriage return; a line of exactly 768
// characters still passes.
constexpr size_t kLineMax = 768;

const char* defaultUserDir() {
  const char* d = envUserMailDir();
  return d ? d : "";
}
const char* (*gUserDir)() = defaultUserDir;

// The import takes its section and key words from the string table through this, so a settings
// file has to use the same words as the table in force.
std::string str(uint16_t id) {
  std::string s;
  stgLoadString(id, &s);
  return s;
}

// The export applies this to the escaped value, so a tab, by then written as \t, passes, while a
// byte such as 0x81 keeps its entry out. An empty string passes.
bool printable(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

StatusCode writeText(StreamHandle* s, const std::string& text) {
  uint16_t done = 0;
  if (text.empty()) return 0;
  if (StatusCode st = fstrWrite(s, text.data(), uint16_t(text.size()), &done)) return st;
  return done == text.size() ? 0 : logErrorAt(kSrc, __LINE__)(kFstrShortWrite, nullptr);
}

// Fills out with the whole file. The stream is closed after a failed read too, and the first error
// wins over that of the close. After an error the content may be partly zero bytes, so callers
// must look at the status first.
StatusCode readAll(const char* path, std::string* out) {
  StreamHandle s = 0;
  if (StatusCode st = fstrOpen(path, "r", "r", &s)) return st;
  uint32_t size = 0;
  StatusCode st = fstrSize(&s, &size);
  out->assign(st ? 0 : size, '\0');
  uint32_t done = 0;
  while (!st && done < size) {
    uint16_t want = uint16_t(std::min<uint32_t>(size - done, 0x4000)), got = 0;
    st = fstrRead(&s, &(*out)[done], want, &got);
    // A read that succeeds with no bytes would leave done unchanged and repeat this loop for ever,
    // so it counts as an error.
    if (!st && got == 0) st = logErrorAt(kSrc, __LINE__)(139, "short read");
    done += got;
  }
  StatusCode closed = fstrClose(&s);
  return st ? st : closed;
}

// A newline at the end of the text adds no empty last line: "a\nb\n" gives two lines.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    // Everything from the first raw tab or carriage return on is dropped, which also handles CR LF
    // endings. A value that holds a tab must therefore be written with the escape.
    size_t cut = line.find_first_of("\t\r");
    if (cut != std::string::npos) line.resize(cut);
    lines.push_back(line);
  }
  return lines;
}

// The casts matter: tolower is undefined for the negative values a plain char can have above 0x7F.
bool eqNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// How an import runs.
struct ImportMode {
  bool withMessage;     // the message section and the confirmation apply
  bool alwaysAsk;       // a file found at start-up: the user must say yes
  uint8_t numberedTo;   // layer of numbered settings
  uint8_t namedTo;      // layer of named settings
};

// A box that needs an answer (OK/Cancel or Yes/No) gives consent; a plain
// notice does not.
bool asksConsent(int type) { return type != 0 && type != 1; }

// Works through the file once, line by line, storing entries as it meets them. Message keys are
// only collected; their box appears when the next ordinary section opens, before anything of that
// section is touched. A refusal gives 104, and entries of earlier sections stay stored. A failed
// entry is reported and skipped, and does not change the returned status.
StatusCode importFile(const char* path, const ImportMode& mode) {
  const std::string msgSection = str(kStgMsgSection), numbered = str(kStgNumberedSection);
  const std::string kText = str(kStgMsgText), kType = str(kStgMsgType), kCaption = str(kStgMsgCaption),
                    kDelete = str(kStgMsgDelete);
  std::string content;
  if (StatusCode st = readAll(path, &content)) return st;

  enum { kNone, kMessage, kNumbered, kNamed } where = kNone;
  std::string section;
  bool pending = false, confirmed = false, stopped = false;
  std::string text, caption;
  int boxType = 3, deleteMode = 0;  // before any message: the default question

  auto showPending = [&]() -> bool {
    // Cleared before the box so that one message section is shown once. Empty caption or text goes
    // on as null, which makes stgConfirmBox use the default strings.
    pending = false;
    bool ok = stgConfirmBox(caption.empty() ? nullptr : caption.c_str(), text.empty() ? nullptr : text.c_str(),
                            boxType);
    if (ok && mode.alwaysAsk && asksConsent(boxType)) confirmed = true;
    return ok;
  };

  for (std::string line : splitLines(content)) {
    if (line.size() > kLineMax) {
      // Longer than a line may be: refused whole rather than cut in two.
      logErrorAt(kSrc, __LINE__)(kStgReadFailed, "line of %u characters skipped", unsigned(line.size()));
      continue;
    }
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      // Without a closing bracket the rest of the line is the name. For "[Print]" the bracket is
      // at 6, so five characters are taken from position 1.
      section = line.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      if (mode.withMessage && eqNoCase(section, msgSection)) {
        where = kMessage;
        // A message section starts from nothing: if two follow each other directly, only the
        // second is shown. With no Type line the type stays 0, and stgConfirmBox then shows no
        // box.
        pending = true;
        text.clear();
        caption.clear();
        boxType = 0;
        deleteMode = 0;
        // A file's own message stands for the confirmation, except at start-up.
        if (!mode.alwaysAsk) confirmed = true;
        continue;
      }
      // Consent has to be settled here, at the header, because opening a named section below
      // already deletes the stored one.
      if (mode.withMessage) {
        if (pending && !showPending()) {
          stopped = true;
          break;
        }
        if (!confirmed) {
          // At start-up a file with type 0 or 1 has not really asked the user, so the question
          // becomes Yes/No (3). Type 2 got its answer in showPending and does not reach this.
          int ask = mode.alwaysAsk && !asksConsent(boxType) ? 3 : boxType;
          if (!stgConfirmBox(nullptr, nullptr, ask)) {
            stopped = true;
            break;
          }
          confirmed = true;
        }
      }
      if (eqNoCase(section, numbered)) {
        where = kNumbered;
      } else if (!mode.withMessage && eqNoCase(section, msgSection)) {
        where = kNone;  // no message section here
      } else {
        where = kNamed;
        // Keys that the file no longer lists disappear with the old section. A section with two
        // headers in one file is cleared at both.
        stgNamedDeleteSectionLayer(mode.namedTo, section);
      }
      continue;
    }
    // Only the first equals sign separates: "Copies=a=b" is the key Copies with the value "a=b".
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (where == kMessage) {
      if (eqNoCase(key, kText)) {
        // Repeated text lines add up, and an empty one makes a line break: "Read", "this" and an
        // empty line give "Read this \n". Escapes are not decoded in message values.
        text += value.empty() ? std::string("\n") : value + " ";
      } else if (eqNoCase(key, kType)) {
        boxType = int(std::strtol(value.c_str(), nullptr, 10));
      } else if (eqNoCase(key, kCaption)) {
        caption = value;
      } else if (eqNoCase(key, kDelete)) {
        deleteMode = int(std::strtol(value.c_str(), nullptr, 10));
      }
      continue;
    }
    // Keys before the first header are skipped as well, since where starts as kNone. The length
    // rule drops a bare "P_".
    if (where == kNone || key.size() <= 2) continue;
    const std::string v = stgUnescape(value);
    if (v.empty()) continue;
    StatusCode st = 0;
    if (where == kNumbered) {
      SettingId id = stgFindIdByName(key);
      if (id == 0) continue;
      // A name with the P_ prefix yields the id of a lock record, yet it is passed with the value
      // kind; stgPut has to recognise it by the id.
      st = stgPut(mode.numberedTo, kStgKindValue, id, v);
    } else if (!stgNamedPutLayer(mode.namedTo, stgJoinName(section, key.c_str()), v)) {
      st = kStgWriteFailed;
    }
    if (st == kStgRefused) continue;  // a lock record offered to the user: recorded, not shown
    if (st && st != kStgNotFound) shlError(st);
  }
  // Boxes wait for the next header, so a message section that ends the file still has its box due.
  if (!stopped && pending) showPending();
  // Marked before the return for a refusal, because sections ahead of the refused one may already
  // have changed the layer.
  stgSetDirty();
  if (stopped) return 104;
  if (mode.withMessage && deleteMode != 0) {
    // The file that was imported is the one deleted; a file found at
    // start-up asks first whatever it says.
    stgDeleteTextFile(path, deleteMode == 1 || mode.alwaysAsk);
  }
  return 0;
}

}  // namespace

void stgSetUserDirSource(const char* (*dir)()) { gUserDir = dir ? dir : defaultUserDir; }

// Directory and name are simply joined, so the directory must end in its separator, as in "T:\"
// plus "OMSET.TXT".
std::string stgUserTextFile() { return std::string(gUserDir()) + str(kStgTextFileName); }

// Keeps a value on one line of the file: a raw newline, carriage return or tab would end or cut it
// in splitLines. stgUnescape reverses each of these escapes.
std::string stgEscape(const std::string& text) {
  std::string out;
  for (char ch : text) {
    switch (ch) {
      case '\0': out += "\\0"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      default: out += ch;
    }
  }
  return out;
}

std::string stgUnescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash at the very end has no partner and is kept.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char c = text[i + 1];
    char made = 0;
    switch (c) {
      case '"': made = '"'; break;
      case '\'': made = '\''; break;
      case '0': made = '\0'; break;
      case '\\': made = '\\'; break;
      case 'a': made = '\a'; break;
      case 'b': made = '\b'; break;
      case 'f': made = '\f'; break;
      case 'n': made = '\n'; break;
      case 'r': made = '\r'; break;
      case 't': made = '\t'; break;
      case 'v': made = '\v'; break;
      default:
        out += '\\';  // an unknown escape stays as written
        // Continues the for loop without skipping c, so the next round copies it: \q comes out as
        // \q.
        continue;
    }
    out += made;
    ++i;
  }
  return out;
}

// Same layout as asctime, 25 characters with the newline for a four-digit year. Names are picked
// at three characters each: weekday 3 starts at offset 9, "Wed".
std::string stgDateText(uint32_t fileTime) {
  static const char kDays[] = "SunMonTueWedThuFriSat";
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::time_t t = std::time_t(fileTime);
  std::tm local{};
  if (const std::tm* lt = std::localtime(&t)) local = *lt;  // one task: the shared result is safe
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n", &kDays[(local.tm_wday % 7) * 3],
                &kMonths[(local.tm_mon % 12) * 3], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                1900 + local.tm_year);
  return buf;
}

// Writes only the per-directory layer. Each part runs while st is 0, so the first failed write
// ends the export, but the stream is still closed.
StatusCode stgExportText(const char* path, int, bool numbered, bool named) {
  StreamHandle s = 0;
  if (StatusCode st = fstrOpen(path, "a+", nullptr, &s)) return st;
  StatusCode st = fstrSeek(&s, 0, 2);
  if (!st && numbered) {
    st = writeText(&s, "\n[" + str(kStgNumberedSection) + "]\n");
    for (const StgEntry& e : stgLayerEntries(kStgDir)) {
      if (st) break;
      if (e.value.empty()) continue;
      std::string name;
      if (stgIsLockId(e.id)) {
        // A lock record goes out under the name of its value: 0x4011 belongs to 0x4001, "Font",
        // and becomes "P_Font". Without a name the entry is left out below.
        if (stgLoadName(stgValueId(e.id), &name)) name = "P_" + name;
      } else {
        stgLoadName(e.id, &name);
      }
      const std::string v = stgEscape(e.value);
      if (name.empty() || v.empty()) continue;
      st = writeText(&s, name + "=" + v + "\n");
    }
    if (!st) st = writeText(&s, "\n");
  }
  if (!st && named) {
    std::string previous;
    bool first = true;
    for (const StgNamedEntry& e : stgLayerNamedEntries(kStgDir)) {
      if (st) break;
      const std::string v = stgEscape(e.value);
      if (e.value.empty() || !printable(e.name) || !printable(v)) continue;
      std::string section, key;
      stgSplitName(e.name, &section, &key);
      // A header is written when the section changes, so entries of a section must stand together;
      // a split one would get two headers and lose its first keys on import. The first flag covers
      // a section with an empty name, which equals the initial previous.
      if (first || section != previous) st = writeText(&s, "\n[" + section + "]\n");
      first = false;
      previous = section;
      if (!st) st = writeText(&s, key + "=" + v + "\n");
    }
  }
  StatusCode closed = fstrClose(&s);
  return st ? st : closed;
}

StatusCode stgImportText(const char* path) {
  const std::string file = path ? std::string(path) : stgUserTextFile();
  return importFile(file.c_str(), ImportMode{true, false, kStgUser, kStgUser});
}

// The layer argument applies to named settings only; numbered ones go to kStgDir whatever it is.
// No box is shown and message sections are skipped.
StatusCode stgImportTextToLayer(const char* path, uint8_t layer) {
  return importFile(path, ImportMode{false, false, kStgDir, layer});
}

// True means the file was new and was offered, not that it was accepted. The stamp is stored after
// a refusal too, so the same file is not offered again until its time changes.
bool stgReimportIfChanged() {
  const std::string file = stgUserTextFile();
  TimeValue t = 0;
  if (!filExists(file.c_str()) || filGetPathTime(file.c_str(), &t) != 0) return false;
  const std::string stamp = stgDateText(t);
  std::string last;
  uint8_t used = 0;
  if (stgGet(kStgUser, kStgKindValue, kStgImportTime, &last, &used) == 0 && last == stamp) return false;
  // Whatever the file says, a file found here is imported only on the user's yes.
  importFile(file.c_str(), ImportMode{true, true, kStgUser, kStgUser});
  stgPut(kStgUser, kStgKindValue, kStgImportTime, stamp);
  return true;
}

// True only when the file is really gone. Null stands for the user's own text file, so an import
// must hand over its own path.
bool stgDeleteTextFile(const char* path, bool ask) {
  const std::string file = path ? std::string(path) : stgUserTextFile();
  if (!filExists(file.c_str())) return false;
  if (ask) {
    const std::string text = str(kStgDeleteText), caption = str(kStgDeleteCaption);
    if (win::MessageBox(win::GetFocus(), text.c_str(), caption.c_str(), win::MB_YESNO | win::MB_ICONQUESTION) !=
        win::IDYES) {
      return false;
    }
  }
  return filDelete(file.c_str()) == 0;
}

// Type 0 agrees without a box, 1 is a notice with OK, 3 is Yes/No, and other numbers give
// OK/Cancel. asksConsent sorts the same numbers and must be kept in step.
bool stgConfirmBox(const char* caption, const char* text, int type) {
  if (type == 0) return true;
  const std::string c = caption ? std::string(caption) : str(kStgDefaultCaption);
  const std::string t = text ? std::string(text) : str(kStgDefaultText);
  uint16_t style = win::MB_OKCANCEL | win::MB_ICONEXCLAMATION;
  int16_t expect = win::IDOK;
  if (type == 1) {
    style = win::MB_OK | win::MB_ICONEXCLAMATION;
  } else if (type == 3) {
    style = win::MB_YESNO | win::MB_ICONQUESTION;
    expect = win::IDYES;
  }
  return win::MessageBox(win::GetFocus(), t.c_str(), c.c_str(), style) == expect;
}
