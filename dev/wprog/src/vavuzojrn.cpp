// The download's recovery journal and the progress record of its import.
//
// The download export leg writes the network messages into VAVUZO.EXP and,
// once a message's section is on the disk, changes the network copy: tags it
// as downloaded, deletes it ("Save Network Messages" No), or tags it as
// skipped for its size. A run stopped anywhere in between must neither import
// a cut section nor import a message whose network step never happened (the
// next run would download it again), nor do a step twice. So before each
// network step the leg appends one line to the journal, committed:
//
//   VAVUZO.EXL   text lines, each ended by CR LF (a line without it is
//                ignored: the stop came while it was written)
//
//     <length> TAG <folder> <second> <id> <name>
//     <length> DELETE <folder> <second> <id> <name>
//     <length> SKIP <folder> <second> <id> <total> <log> <name>
//
//   length   VAVUZO.EXP's length when the line was written: every section
//            up to there is whole on the disk (decimal)
//   folder, second
//            the network folder reference (decimal)
//   id       the network message's MsgId, 36 hexadecimal digits
//   total    the attachments' total a size skip records (signed decimal)
//   log      ATTACH.LOG's size before the skip's entry, or "-" when the
//            skip writes none
//   name     the folder's name as the store gives it; bytes below 32, 127
//            and "%" written as "%" and two hexadecimal digits
//
// Each line is written only when the step before it is done, so only the
// last line's step may be pending. The recovery cuts VAVUZO.EXP to the last
// line's length before it imports the file; the next export leg redoes that
// step (a step done already changes nothing) and starts the journal afresh.
// A finished leg removes it: nothing is pending then.
//
// The import of VAVUZO.EXP into the local store appends a mark before each
// message is stored:
//
//   VAVUZO.IML   text lines ended by CR LF:  <ordinal> <folder> <second> <count>
//
//   ordinal  the message's place among the file's messages, from 1
//   folder, second
//            the local folder it goes into
//   count    that folder's messages before it, as its index lists them
//
// An import that read its file to the end appends the mark of the message
// after its last one, with folder 0 (no folder).
//
// A recovery reads the last mark and skips the messages before it, and that
// one too when its folder now lists more messages than the mark says: those
// are stored, and with "Save Network Messages" No nothing else tells them
// from new ones. A message whose file was written but whose index entry was
// not is not listed, so it is imported again.
#include <cstdio>
#include <cstring>
#include <string>

#include "deroz.h"
#include "fil.h"
#include "lst.h"
#include "ms.h"
#include "vavuzo.h"

namespace {

constexpr AttrNumber kAttrSend = 25, kAttrProcessed = 144;
// A sound line is far shorter: longer ones are damaged.
constexpr size_t kLineMax = 1024;
constexpr uint16_t kReadChunk = 4096;

// The two records in use. Each line opens its file for the write: the file
// table has few slots, and the store's writes between two lines need them.
bool gJournalOn = false, gImportLogOn = false;
uint32_t gWhole = 0;

unsigned long handleNumber(MsgHandle msg) {
  return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(msg) & 0xFFFFFFFFu);
}

// ---- fields ------------------------------------------------------------------------------

// The next field up to a blank (or the end); false when empty.
bool field(const std::string& line, size_t* at, std::string* out) {
  const size_t from = *at;
  size_t to = line.find(' ', from);
  if (to == std::string::npos) to = line.size();
  if (to == from) return false;
  *out = line.substr(from, to - from);
  *at = to < line.size() ? to + 1 : to;
  return true;
}

bool unsignedOf(const std::string& text, uint32_t* out) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool signedOf(const std::string& text, int32_t* out) {
  const bool negative = !text.empty() && text[0] == '-';
  uint32_t magnitude = 0;
  if (!unsignedOf(negative ? text.substr(1) : text, &magnitude)) return false;
  if (negative ? magnitude > 0x80000000u : magnitude > 0x7FFFFFFFu) return false;
  *out = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude)) : static_cast<int32_t>(magnitude);
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char kHex[] = "0123456789abcdef";

std::string idHex(const MsgId& id) {
  std::string out;
  for (uint8_t b : id.bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool idOfHex(const std::string& text, MsgId* id) {
  if (text.size() != 2 * kMsgIdSize) return false;
  for (size_t i = 0; i < kMsgIdSize; ++i) {
    const int hi = hexDigit(text[2 * i]), lo = hexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    id->bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::string escaped(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (c < 32 || c == 127 || c == '%') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool unescaped(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == 127) return false;
    if (c != '%') {
      *out += static_cast<char>(c);
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int hi = hexDigit(text[i + 1]), lo = hexDigit(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return out->size() <= 255;
}

bool folderOf(const std::string& line, size_t* at, FolderRef* folder) {
  std::string a, b;
  return field(line, at, &a) && field(line, at, &b) && unsignedOf(a, &folder->id) && unsignedOf(b, &folder->second);
}

// ---- whole files -----------------------------------------------------------------------------

// Feeds a work file's bytes to the scanner; 82 when it is not there.
StatusCode scanFile(const char* path, VavuzoLineScan* scan, bool (*take)(const std::string&, void*), void* context) {
  FileNumber f = 0;
  if (StatusCode st = filOpen(path, "r", "", &f)) return st;
  uint8_t buffer[kReadChunk];
  StatusCode st = 0;
  for (;;) {
    uint16_t got = 0;
    st = filRead(&f, buffer, sizeof buffer, &got);
    if (st || got == 0) break;
    vavuzoScanLines(scan, buffer, got, take, context);
  }
  filClose(&f);
  if (st == kFilShortRead) st = 0;
  if (scan->damaged) vavuzoPrint(1, "vavuzo: %lu damaged line(s) of \"%s\" ignored.\n",
                                 static_cast<unsigned long>(scan->damaged), path);
  return st;
}

bool takeStep(const std::string& line, void* context) {
  auto* last = static_cast<std::pair<VavuzoJournalStep, bool>*>(context);
  VavuzoJournalStep step;
  if (!vavuzoJournalParseLine(line, &step)) return false;
  last->first = step;
  last->second = true;
  return true;
}

bool takeMark(const std::string& line, void* context) {
  auto* last = static_cast<std::pair<VavuzoImportMark, bool>*>(context);
  VavuzoImportMark mark;
  if (!vavuzoImportMarkParseLine(line, &mark)) return false;
  last->first = mark;
  last->second = true;
  return true;
}

// The journal's last step; 82 when there is no journal.
StatusCode readJournal(VavuzoJournalStep* last, bool* have) {
  std::pair<VavuzoJournalStep, bool> found{VavuzoJournalStep(), false};
  VavuzoLineScan scan;
  const StatusCode st = scanFile(vavuzoRun().journalPath, &scan, takeStep, &found);
  *last = found.first;
  *have = found.second;
  return st;
}

// One line appended and committed to the disk.
StatusCode appendLine(const std::string& line, const char* path) {
  FileNumber f = 0;
  StatusCode st = filOpen(path, "a", "", &f);
  if (!st) {
    st = filWriteExact(&f, line.data(), static_cast<uint16_t>(line.size()));
    if (!st) st = filCommitIfEnabled(&f);
    const StatusCode closed = filClose(&f);
    if (!st) st = closed;
  }
  if (st) vavuzoPrint(1, "vavuzo: error writing \"%s\" (%u).\n", path, unsigned{st});
  return st;
}

// A record made empty (or new).
StatusCode emptyFile(const char* path) {
  FileNumber f = 0;
  StatusCode st = filOpen(path, "w", "", &f);
  if (!st) st = filClose(&f);
  if (st) vavuzoPrint(1, "vavuzo: error opening \"%s\" (%u).\n", path, unsigned{st});
  return st;
}

}  // namespace

// ---- lines -------------------------------------------------------------------------------------

void vavuzoScanLines(VavuzoLineScan* scan, const uint8_t* bytes, size_t count,
                     bool (*take)(const std::string& line, void* context), void* context) {
  for (size_t i = 0; i < count; ++i) {
    const char c = static_cast<char>(bytes[i]);
    if (c != '\n') {
      if (scan->overlong) continue;
      scan->partial += c;
      if (scan->partial.size() > kLineMax) {
        scan->overlong = true;
        scan->partial.clear();
      }
      continue;
    }
    ++scan->lines;
    const bool crlf = !scan->overlong && !scan->partial.empty() && scan->partial.back() == '\r';
    if (crlf) scan->partial.pop_back();
    if (!crlf || !take(scan->partial, context)) ++scan->damaged;
    scan->partial.clear();
    scan->overlong = false;
  }
}

std::string vavuzoJournalLine(const VavuzoJournalStep& step) {
  char head[128];
  const char* kind = step.kind == VavuzoStepKind::Tag ? "TAG" : step.kind == VavuzoStepKind::Delete ? "DELETE" : "SKIP";
  std::snprintf(head, sizeof head, "%lu %s %lu %lu ", static_cast<unsigned long>(step.length), kind,
                static_cast<unsigned long>(step.folder.id), static_cast<unsigned long>(step.folder.second));
  std::string line = head + idHex(step.id) + " ";
  if (step.kind == VavuzoStepKind::Skip) {
    char numbers[64];
    if (step.logSize < 0)
      std::snprintf(numbers, sizeof numbers, "%ld - ", static_cast<long>(step.total));
    else
      std::snprintf(numbers, sizeof numbers, "%ld %lu ", static_cast<long>(step.total),
                    static_cast<unsigned long>(step.logSize));
    line += numbers;
  }
  return line + escaped(step.folderName) + "\r\n";
}

bool vavuzoJournalParseLine(const std::string& line, VavuzoJournalStep* out) {
  VavuzoJournalStep s;
  size_t at = 0;
  std::string length, kind, id;
  if (!field(line, &at, &length) || !unsignedOf(length, &s.length) || !field(line, &at, &kind)) return false;
  if (kind == "TAG")
    s.kind = VavuzoStepKind::Tag;
  else if (kind == "DELETE")
    s.kind = VavuzoStepKind::Delete;
  else if (kind == "SKIP")
    s.kind = VavuzoStepKind::Skip;
  else
    return false;
  if (!folderOf(line, &at, &s.folder) || !field(line, &at, &id) || !idOfHex(id, &s.id)) return false;
  if (s.kind == VavuzoStepKind::Skip) {
    std::string total, log;
    if (!field(line, &at, &total) || !signedOf(total, &s.total) || !field(line, &at, &log)) return false;
    uint32_t size = 0;
    if (log == "-")
      s.logSize = -1;
    else if (unsignedOf(log, &size))
      s.logSize = size;
    else
      return false;
  }
  // The name is the rest, after one blank (it may be empty).
  if (at == 0 || at > line.size() || line[at - 1] != ' ') return false;
  if (!unescaped(line.substr(at), &s.folderName)) return false;
  *out = s;
  return true;
}

bool vavuzoJournalLast(const uint8_t* bytes, size_t count, VavuzoJournalStep* last, uint32_t* damaged) {
  std::pair<VavuzoJournalStep, bool> found{VavuzoJournalStep(), false};
  VavuzoLineScan scan;
  vavuzoScanLines(&scan, bytes, count, takeStep, &found);
  if (damaged) *damaged = scan.damaged;
  if (found.second) *last = found.first;
  return found.second;
}

std::string vavuzoImportMarkLine(const VavuzoImportMark& mark) {
  char line[96];
  std::snprintf(line, sizeof line, "%lu %lu %lu %lu\r\n", static_cast<unsigned long>(mark.ordinal),
                static_cast<unsigned long>(mark.folder.id), static_cast<unsigned long>(mark.folder.second),
                static_cast<unsigned long>(mark.count));
  return line;
}

bool vavuzoImportMarkParseLine(const std::string& line, VavuzoImportMark* out) {
  VavuzoImportMark m;
  size_t at = 0;
  std::string ordinal, count;
  if (!field(line, &at, &ordinal) || !unsignedOf(ordinal, &m.ordinal) || m.ordinal == 0) return false;
  if (!folderOf(line, &at, &m.folder) || !field(line, &at, &count) || !unsignedOf(count, &m.count)) return false;
  if (at != line.size() || line.back() == ' ') return false;
  *out = m;
  return true;
}

bool vavuzoImportMarkLast(const uint8_t* bytes, size_t count, VavuzoImportMark* last, uint32_t* damaged) {
  std::pair<VavuzoImportMark, bool> found{VavuzoImportMark(), false};
  VavuzoLineScan scan;
  vavuzoScanLines(&scan, bytes, count, takeMark, &found);
  if (damaged) *damaged = scan.damaged;
  if (found.second) *last = found.first;
  return found.second;
}

// ---- the export leg ---------------------------------------------------------------------------

StatusCode vavuzoTagDownloaded(FolderRef folder, MsgId id, const char* folderName, const char* idText, bool* opened) {
  *opened = false;
  MsgHandle msg = nullptr;
  if (StatusCode st = msgGetHandle(&msg, id, folder)) return st;
  *opened = true;
  StatusCode result = vavuzoSetLink(0, msg, folderName, idText, 0, nullptr);
  if (mtlGetPlatformCode() == 2 && !msgGetBool(msg, kAttrSend) && !msgGetBool(msg, kAttrProcessed))
    msgSetReplaceTrue(msg, kAttrProcessed);
  if (StatusCode st = msgClose(msg)) {
    vavuzoPrint(1, vavuzoText(kOmsnXerr, 58), handleNumber(msg));
    if (!result) result = st;
  }
  return result;
}

namespace {

// A message that cannot be opened is gone when the store says so, when its
// folder is gone, or when its folder does not list it.
bool gone(StatusCode st, FolderRef folder, MsgId id) {
  if (st == kMsNotFound) return true;
  FolderHandle h = nullptr;
  if (fdrGetHandle(folder, &h)) return true;
  OrderHandle order = nullptr;
  ListHandle ids = nullptr;
  bool listed = false, known = false;
  if (fdrOpenOrder(&order, h, 0, 0, &ids) == 0 && ids) {
    uint16_t n = 0;
    known = lstCount(ids, &n) == 0;
    for (uint16_t i = 0; known && i < n && !listed; ++i) {
      uint8_t e[64] = {};
      uint16_t full = 0;
      MsgId other;
      if (lstGetEx(ids, i, e, sizeof e, &full) || full < kMsgIdSize) continue;
      std::memcpy(other.bytes.data(), e, kMsgIdSize);
      listed = msgCompareIds(other, id);
    }
  }
  if (order) fdrCloseOrder(order);
  fdrRelease(h);
  return known && !listed;
}

}  // namespace

StatusCode vavuzoRedoStep(const VavuzoJournalStep& step) {
  char idText[64] = {};
  if (step.kind != VavuzoStepKind::Delete)
    if (StatusCode st = mtl_MsgUid2Str(&step.id, idText, sizeof idText)) return st;
  if (step.kind == VavuzoStepKind::Tag) {
    bool opened = false;
    const StatusCode st = vavuzoTagDownloaded(step.folder, step.id, step.folderName.c_str(), idText, &opened);
    return !opened && st && gone(st, step.folder, step.id) ? 0 : st;
  }
  MsgHandle msg = nullptr;
  if (StatusCode st = msgGetHandle(&msg, step.id, step.folder)) return gone(st, step.folder, step.id) ? 0 : st;
  if (step.kind == VavuzoStepKind::Delete) return msgDelete(msg);
  // The entry was written when ATTACH.LOG grew past the size noted before it.
  if (step.logSize >= 0 && vavuzoSkipLogSize() == static_cast<uint64_t>(step.logSize))
    vavuzoAppendSkipLog(msg, step.folderName.c_str(), step.total);
  int32_t total = step.total;
  if (StatusCode st = vavuzoSetLink(0, msg, step.folderName.c_str(), idText, 1, &total)) {
    msgDiscardChanges(msg);
    msgClose(msg);
    return st;
  }
  return msgClose(msg);
}

StatusCode vavuzoJournalBegin() {
  VavuzoRun& run = vavuzoRun();
  vavuzoJournalFinish(false);
  gWhole = 0;
  if (!run.journalPath[0]) return 0;
  // A progress record counted the messages of an earlier exchange file.
  if (run.importLogPath[0] && filExists(run.importLogPath)) filDelete(run.importLogPath);
  if (filExists(run.journalPath)) {
    VavuzoJournalStep last;
    bool have = false;
    if (StatusCode st = readJournal(&last, &have)) {
      vavuzoPrint(1, "vavuzo: error reading \"%s\" (%u).\n", run.journalPath, unsigned{st});
      return st;
    }
    if (have) {
      if (StatusCode st = vavuzoRedoStep(last)) {
        // Kept: the next run tries the step again before it downloads.
        vavuzoPrint(1, "vavuzo: the last step of the stopped download could not be done (%u).\n", unsigned{st});
        return st;
      }
    }
  }
  // Emptied: its step is done.
  if (StatusCode st = emptyFile(run.journalPath)) return st;
  gJournalOn = true;
  return 0;
}

StatusCode vavuzoJournalNote(const VavuzoJournalStep& step) {
  if (!gJournalOn) return 0;
  if (StatusCode st = appendLine(vavuzoJournalLine(step), vavuzoRun().journalPath)) return st;
  gWhole = step.length;
  return 0;
}

uint32_t vavuzoJournalWholeLength() { return gWhole; }
bool vavuzoJournalIsOpen() { return gJournalOn; }

void vavuzoJournalFinish(bool finished) {
  if (!gJournalOn) return;
  gJournalOn = false;
  if (finished) filDelete(vavuzoRun().journalPath);
}

StatusCode vavuzoJournalCutExchange() {
  const VavuzoRun& run = vavuzoRun();
  if (!run.journalPath[0] || !filExists(run.journalPath)) return 0;
  VavuzoJournalStep last;
  bool have = false;
  if (StatusCode st = readJournal(&last, &have)) {
    vavuzoPrint(1, "vavuzo: error reading \"%s\" (%u).\n", run.journalPath, unsigned{st});
    return st;
  }
  const uint32_t whole = have ? last.length : 0;
  FileNumber f = 0;
  StatusCode st = filOpen(run.downloadPath, "r+", "", &f);
  if (st) {
    vavuzoPrint(1, vavuzoText(kOmsnXerr, 2), run.downloadPath);
    return st;
  }
  uint32_t size = 0;
  st = filSize(&f, &size);
  if (!st && size > whole) {
    // The rest was being written when the run stopped: no whole message.
    st = filSeek(&f, static_cast<int32_t>(whole), 0);
    if (!st) st = filTruncate(&f);
    if (!st) st = filCommitIfEnabled(&f);
  }
  const StatusCode closed = filClose(&f);
  if (!st) st = closed;
  if (st) vavuzoPrint(1, "vavuzo: error writing \"%s\" (%u).\n", run.downloadPath, unsigned{st});
  return st;
}

// ---- the import's progress ----------------------------------------------------------------------

StatusCode vavuzoImportLogStart(bool recovering, VavuzoImportMark* last, bool* haveLast) {
  *haveLast = false;
  vavuzoImportLogClose();
  const char* path = vavuzoRun().importLogPath;
  if (!path[0]) return 0;
  if (recovering) {
    std::pair<VavuzoImportMark, bool> found{VavuzoImportMark(), false};
    VavuzoLineScan scan;
    const StatusCode st = scanFile(path, &scan, takeMark, &found);
    if (st && st != kFilMissing) {
      vavuzoPrint(1, "vavuzo: error reading \"%s\" (%u).\n", path, unsigned{st});
      return st;
    }
    *last = found.first;
    *haveLast = found.second;
  }
  // A recovery appends to the marks it read.
  if (!recovering)
    if (StatusCode st = emptyFile(path)) return st;
  gImportLogOn = true;
  return 0;
}

StatusCode vavuzoImportLogNote(const VavuzoImportMark& mark) {
  if (!gImportLogOn) return 0;
  return appendLine(vavuzoImportMarkLine(mark), vavuzoRun().importLogPath);
}

bool vavuzoImportLogIsOpen() { return gImportLogOn; }

void vavuzoImportLogClose() {
  if (!gImportLogOn) return;
  gImportLogOn = false;
}
