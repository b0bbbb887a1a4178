// Delivery reports and notices. The mail service reports on delivery in
// two ways, and both become notice messages of the local store: ordinary
// messages told apart by their message type (attribute 19, standard texts
// 4 receipt, 5 status, 6 non-delivery) and their attributes 3, 16, 37, 39,
// 61 and 152.
//
// Classic mode: reports arrive in "General" as messages of their own, class
// 'S' (status) and 'U' (non-delivery); body part 0 is laid out as
//
//   To: ...                       at the very start
//   Cc: ...                       a later line
//   Subject: <reported subject>   a later line
//   <TAB>PKM3042: Bob@Sales@Acme  one line per recipient (a status report
//                                 has one line and only its name is used)
//
// and the undelivered message can be detached from a non-delivery report.
//
// Extended mode: any message may carry a status text, lines ended by a
// line feed, each value after its keyword and blanks:
//
//   MSGID: <id of the reported message>
//   MSGTYPE: 1 non-delivery, 2 receipt, 3 status, 4 none
//   RECIPIENT: / NAME: <name> / STATUS: <digits> / RECIPIENT:   per recipient
#include <cstring>
#include <string>
#include <vector>

#include "deroz.h"
#include "env.h"
#include "intl.h"
#include "log.h"
#include "lst.h"
#include "mem.h"
#include "ms.h"
#include "mtlpack.h"
#include "pelkoint.h"
#include "pmsint.h"

namespace {

const char kSrc[] = "\\dev\\pelko\\src\\pkorecvrpt.cpp";

// These numbers are what the store keeps, so they must not be renumbered. Attributes 61 and 152 go
// together: 61 holds one status line, 152 the list of them.
constexpr uint16_t kAttrSender = 2, kAttrSubject = 3, kAttrText = 8, kAttrReceipt = 10, kAttrReportedId = 16,
                   kAttrDate = 18, kAttrType = 19, kAttr20 = 20, kAttr25 = 25, kAttrReportDate = 37,
                   kAttrConcerned = 39, kAttrFirstStatus = 61, kAttrReader = 125, kAttrStatusLines = 152;
constexpr int16_t kDeliveryTexts = 923, kReceiptTexts = 921;
constexpr int kStdMessage = 1, kStdReceipt = 4, kStdStatus = 5, kStdNonDelivery = 6;
// All of these index string list 923 except kTextReceiptNotice, which belongs to list 921. That is
// why the value 2 occurs twice, so a text must be fetched with its own list.
constexpr int kTextStatusNotice = 1, kTextStatusLine = 2, kTextStatusCodeOnly = 3, kTextUndeliveredPrefix = 4,
              kTextNonDeliveryNotice = 5, kTextNoSubject = 16, kTextReceiptNotice = 2;
// kNonDeliveryLayout is also a signal: nonDeliveryWork returns it to make pkorecvNonDelivery fall
// back to an ordinary message, whereas its other errors make the receive fail.
constexpr StatusCode kStatusLayout = 1255, kNonDeliveryLayout = 1246, kNotDetached = 22, kStatusTooLong = 79;
constexpr size_t kCodeMax = 99;
constexpr size_t kStatusValueMax = 27;
constexpr size_t kSubjectMax = 255;
constexpr uint16_t kStatusChunk = 1024;
constexpr uint8_t kBeingReceived = 0x08;
constexpr FolderId kReportFolder = 6;
const char kGeneral[] = "General";

// Copies of the report being received, already in built-in folder 6.
std::vector<MsgId> gReportCopies;

// Declared ahead because pkorecvNonDelivery needs the detached flag, which the public
// pkorecvDetachUndelivered does not pass on.
StatusCode detachUndelivered(const std::string& reportId, bool* detached);

// The delivery status codes that have a text of string list 923.
struct NetStatusRow {
  char code[10];
  int16_t text;
};
// The row with the empty code ends the search in pkorecvStatusText and must stay last. New codes
// go before it and must fit the ten characters of the code field.
const NetStatusRow kNetStatusCodes[] = {
    {"PKM3011", 6},  {"PKM3036", 7},  {"PKM3042", 8},  {"PKM3043", 9},  {"PKM3044", 10}, {"PKM3045", 11},
    {"PKM3046", 12}, {"PKM3047", 13}, {"PKM3048", 14}, {"PKM3049", 15}, {"", -1},
};

// Hands the code back so that a caller can log and return in one statement. The line is passed in
// because __LINE__ evaluated here would name this helper for every error.
StatusCode logCode(StatusCode st, int line) {
  logAt(kSrc, line)(1, nullptr, "Error Code %d", static_cast<int>(st));
  return st;
}
StatusCode internal(StatusCode st, int line) { return logInternalErrorAt(kSrc, line)(st, nullptr); }

std::string indString(int16_t list, int n) {
  PStrByte p[256] = {};
  intlGetIndString(p, list, int16_t(n));
  return pelkoint::fromPStr(p);
}

// A format of string list 923 with its "%s" replaced by the arguments in order.
std::string formatText(int n, const std::vector<std::string>& args) {
  // A "%s" without an argument left vanishes, and surplus arguments are ignored. "%s: %s" with the
  // single argument "A" gives "A: ". Inserted text is not scanned again, so a "%s" inside an
  // argument stays as it is.
  const std::string f = indString(kDeliveryTexts, n);
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '%' && i + 1 < f.size() && f[i + 1] == 's') {
      if (next < args.size()) out += args[next++];
      ++i;
    } else {
      out += f[i];
    }
  }
  return out;
}

// Shorter ids are padded with zero bytes up to the 18 of the array. kMsgIdNetTextMax must not
// exceed 18, since it alone bounds the copy.
std::array<uint8_t, 18> idBytes(const std::string& id) {
  std::array<uint8_t, 18> b{};
  std::memcpy(b.data(), id.data(), std::min(id.size(), kMsgIdNetTextMax));
  return b;
}

// Takes the value over from the caller: it is freed here when the store refuses it, so callers
// must not free it after this call, whatever the result.
StatusCode setOwned(MsgHandle msg, uint16_t attr, AttrValue* v) {
  if (StatusCode st = msgSetReplace(msg, attr, v)) {
    valFree(v);
    return internal(st, __LINE__);
  }
  return 0;
}

// Cuts the text to 255 characters, the most a Pascal string with its length byte can hold. The
// value is coerced to the attribute's form before it is set, and until setOwned takes it, each
// failure has to free it here.
StatusCode setTextValue(MsgHandle msg, uint16_t attr, const std::string& text) {
  AttrValue v;
  PStrByte p[256];
  pelkoint::toPStr(text.substr(0, 255), p);
  valSetText(&v, p);
  if (StatusCode st = msgCoerceValue(attr, &v)) {
    valFree(&v);
    return internal(st, __LINE__);
  }
  return setOwned(msg, attr, &v);
}

// For texts that may exceed the 255 characters of setTextValue, such as a whole report body kept
// under attribute 8.
StatusCode setLongText(MsgHandle msg, uint16_t attr, const std::string& text) {
  AttrValue v;
  if (StatusCode st = valSetLongText(&v, text.data(), text.size())) return internal(st, __LINE__);
  if (StatusCode st = msgCoerceValue(attr, &v)) {
    valFree(&v);
    return internal(st, __LINE__);
  }
  return setOwned(msg, attr, &v);
}

StatusCode setType(MsgHandle msg, int standard) {
  PStrByte p[256] = {};
  intlGetStdText(standard, p);
  return setTextValue(msg, kAttrType, pelkoint::fromPStr(p));
}

// One address text, in the attribute's declared form.
StatusCode setAddress(MsgHandle msg, uint16_t attr, const std::string& name) {
  AttrValue v;
  PStrByte p[256];
  pelkoint::toPStr(name.substr(0, 255), p);
  valSetText(&v, p, kValAddress);
  if (StatusCode st = msgCoerceValue(attr, &v)) {
    valFree(&v);
    return internal(st, __LINE__);
  }
  return setOwned(msg, attr, &v);
}

StatusCode setList(MsgHandle msg, uint16_t attr, const std::vector<std::string>& items, AttrType type) {
  AttrValue v;
  if (StatusCode st = pmsenv::makeAddressList(items, type, &v)) return internal(st, __LINE__);
  return setOwned(msg, attr, &v);
}

// The report date: 37 := 18 when the message has one.
StatusCode copyDate(MsgHandle msg) {
  AttrValue d;
  // A message without a date is no error; attribute 37 is then left as it was.
  if (msgGetRaw(msg, kAttrDate, &d) != 0) return 0;
  AttrValue c;
  // Attribute 37 gets a value of its own, because setOwned may free what it is given and the value
  // read from attribute 18 must not be touched by that.
  if (StatusCode st = valCopy(&d, &c)) return internal(st, __LINE__);
  return setOwned(msg, kAttrReportDate, &c);
}

// Body part 0 of a message whole.
StatusCode readPartZero(const std::string& folder, const std::string& id, std::string* out) {
  out->clear();
  const std::array<uint8_t, 18> b = idBytes(id);
  StreamHandle stream = kPmsNoStream;
  if (StatusCode st = pmsStreamOpen(folder.c_str(), b.data(), 0, 1, &stream)) return internal(st, __LINE__);
  StatusCode st = 0;
  uint8_t buffer[1024];
  for (;;) {
    uint16_t got = 0;
    st = pmsStreamRead(&stream, buffer, sizeof buffer, &got);
    // Not found from a read means the end of the body part, not a failure.
    if (st == kPkoNotFound) st = 0;
    if (st || got == 0) break;
    out->append(reinterpret_cast<const char*>(buffer), got);
    if (out->size() > 32767) break;
  }
  // The stream is closed after a failed read too. The result of closing counts only when reading
  // went well, so the first error is the one reported.
  const StatusCode closed = pmsStreamClose(&stream);
  if (st == 0 && closed) st = closed;
  if (st) return internal(st, __LINE__);
  return 0;
}

// Any failure to read the attribute counts as its absence.
bool has(MsgHandle msg, uint16_t attr) {
  AttrValue v;
  return msgGetRaw(msg, attr, &v) == 0;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// A value from *pos to the line feed (or a NUL); a carriage return before
// it is not part of it. False without a line end.
bool valueToLineEnd(const std::string& text, size_t* pos, std::string* value) {
  // On success *pos stays on the line end itself, not behind it, so a later search for a line feed
  // still finds this one. For "Hi\r\n" from 0 the scan stops at 3, the value is "Hi" and *pos
  // becomes 3. On failure neither *pos nor the value changes.
  size_t e = *pos;
  while (e < text.size() && text[e] != '\n' && text[e] != '\0') ++e;
  if (e >= text.size()) return false;
  size_t end = e;
  if (end > *pos && text[end - 1] == '\r') --end;
  *value = text.substr(*pos, end - *pos);
  *pos = e;
  return true;
}

}  // namespace

// ---- status codes and lines -----------------------------------------------------------------

StatusCode pkorecvStatusText(const std::string& code, std::string* text) {
  text->clear();
  // An unknown or overlong code is not an error: the result is 0 with an empty text, and
  // pkorecvStatusLineText chooses its format by that.
  if (code.size() > kCodeMax) return 0;
  for (const NetStatusRow* r = kNetStatusCodes; r->code[0]; ++r) {
    const size_t n = strnlen(r->code, sizeof r->code);
    // Lengths must agree before the comparison, which ignores case: "pkm3042" finds its row,
    // "PKM30421" does not.
    if (n != code.size()) continue;
    bool same = true;
    for (size_t i = 0; i < n && same; ++i)
      same = std::tolower(static_cast<unsigned char>(r->code[i])) == std::tolower(static_cast<unsigned char>(code[i]));
    if (same) {
      *text = indString(kDeliveryTexts, r->text);
      return 0;
    }
  }
  return 0;
}

// The status line of one recipient: text 2 with the code and its text, or
// text 3 with the code alone.
std::string pkorecvStatusLineText(const std::string& code) {
  std::string text;
  pkorecvStatusText(code, &text);
  // "PKM3042" is in the table and gives text 2 with the code and string 8; "PKM9999" is not and
  // gives text 3 with the code alone.
  if (text.empty()) return formatText(kTextStatusCodeOnly, {code});
  return formatText(kTextStatusLine, {code, text});
}

// Moves *pos behind the keyword when it is found and leaves it alone otherwise. The answer is in
// *found, as the return value is 0 either way. Delimiter 0 demands the keyword exactly at *pos;
// any other delimiter demands it directly after a later occurrence of that character.
StatusCode pkorecvFindLine(const std::string& text, size_t* pos, char delimiter, const char* keyword, bool* found) {
  *found = false;
  const size_t k = keyword ? std::strlen(keyword) : 0;
  size_t at = *pos;
  if (delimiter == 0) {
    // The test of the start position must come before the comparison, because std::string::compare
    // throws when the position lies beyond the end.
    if (keyword && at <= text.size() && text.compare(at, k, keyword) == 0 && at + k <= text.size()) {
      *pos = at + k;
      *found = true;
    }
    return 0;
  }
  for (;;) {
    // The search includes *pos itself, and lines that do not begin with the keyword are passed
    // over. In "To: a\nCc: b\n" with *pos at 3 the line feed is found at 5, "Cc:" matches at 6 and
    // *pos becomes 9.
    const size_t d = text.find(delimiter, at);
    if (d == std::string::npos) return 0;
    at = d + 1;
    // Without a keyword the start of the next line is all that is wanted.
    if (!keyword) {
      *pos = at;
      *found = true;
      return 0;
    }
    if (text.compare(at, k, keyword) == 0 && at + k <= text.size()) {
      *pos = at + k;
      *found = true;
      return 0;
    }
  }
}

// Reads the line at *pos only, without searching. kPmsFull means the text is used up, kPkoNotFound
// that another keyword stands here; in both cases *pos stays. On success *pos is behind the line
// feed, unlike with valueToLineEnd, so calls can follow one another directly. The last line may
// lack its line feed.
StatusCode pkorecvStatusLine(const std::string& text, size_t* pos, const char* keyword, std::string* value) {
  if (value) value->clear();
  if (*pos >= text.size()) return kPmsFull;
  const size_t k = std::strlen(keyword);
  if (text.compare(*pos, k, keyword) != 0) return kPkoNotFound;
  size_t b = *pos + k;
  while (b < text.size() && blank(text[b])) ++b;
  size_t e = b;
  while (e < text.size() && text[e] != '\n') ++e;
  size_t end = e;
  // "STATUS: 3042\r\n" gives "3042": the blank after the keyword and the carriage return are both
  // left out.
  if (end > b && text[end - 1] == '\r') --end;
  if (value) *value = text.substr(b, end - b);
  *pos = e < text.size() ? e + 1 : e;
  return 0;
}

// ---- classic report texts -------------------------------------------------------------------

StatusCode pkorecvParseReportHead(const std::string& text, std::string* subject, size_t* pos) {
  // The three keywords must come in this order and are matched with case. Lines in between are
  // skipped, so further lines after "To:" or "Cc:" do no harm. On success *pos is on the line feed
  // ending the subject, where the search for recipient lines goes on.
  subject->clear();
  *pos = 0;
  bool found = false;
  if (text.empty()) return kPkoNotFound;
  pkorecvFindLine(text, pos, 0, "To:", &found);
  if (!found) return kPkoNotFound;
  pkorecvFindLine(text, pos, '\n', "Cc:", &found);
  if (!found) return kPkoNotFound;
  pkorecvFindLine(text, pos, '\n', "Subject:", &found);
  if (!found) return kPkoNotFound;
  while (*pos < text.size() && blank(text[*pos])) ++(*pos);
  if (!valueToLineEnd(text, pos, subject)) return kPkoNotFound;
  return 0;
}

// The two failures mean different things to nonDeliveryWork: kPkoNotFound says that no tab is left
// and ends the list normally, kPmsBadArgument says that a line was begun but does not fit the
// layout. *pos moves only on success. Without withCode the whole rest of the line is the name.
StatusCode pkorecvParseRecipientLine(const std::string& text, size_t* pos, bool withCode, std::string* code,
                                     std::string* name) {
  code->clear();
  name->clear();
  const size_t tab = text.find('\t', *pos);
  if (tab == std::string::npos) return kPkoNotFound;  // no further recipient line
  size_t at = tab + 1;
  while (at < text.size() && blank(text[at])) ++at;
  if (withCode) {
    const size_t colon = text.find(':', at);
    const size_t lf = text.find('\n', at);
    // The colon must be on the same line; otherwise a line without a code would borrow the colon
    // of a later one. "\tPKM3042: Bob@Sales@Acme\n" splits into "PKM3042" and "Bob@Sales@Acme".
    if (colon == std::string::npos || (lf != std::string::npos && colon > lf)) return kPmsBadArgument;
    *code = text.substr(at, colon - at);
    at = colon + 1;
    while (at < text.size() && blank(text[at])) ++at;
  }
  if (!valueToLineEnd(text, &at, name)) return kPmsBadArgument;
  *pos = at;
  return 0;
}

namespace {

// A layout mismatch: the report stays an ordinary message with its text.
StatusCode keepAsMessage(MsgHandle msg, const std::string& text, StatusCode why, int line) {
  // The reason is only logged. The result is that of the two setters, so a report with an unknown
  // layout still counts as received.
  logCode(why, line);
  if (StatusCode st = setType(msg, kStdMessage)) return st;
  return setLongText(msg, kAttrText, text);
}

StatusCode fetchEnvelope(const std::string& id, const std::string& folder, MsgHandle msg) {
  const PkoSessionState& s = pkoState();
  pko::ClassicEnvelope env{};
  if (StatusCode st = pkoapiGetMailEnvelope(s.session, s.savedLogin, folder, id, env)) return internal(st, __LINE__);
  return pkorecvEnvelopeToAttrs(msg, folder, id, &env);
}

// Called at the end of both classic paths, even when fetching the envelope failed, which is why
// not found is accepted here. An earlier error in st is kept in preference to a failed release.
StatusCode releaseEnvelope(const std::string& id, StatusCode st) {
  const StatusCode released = pkoapiReleaseMailEnvelope(pkoState().session, id);
  if (released && released != kPkoNotFound) {
    logCode(released, __LINE__);
    if (st == 0) st = released;
  }
  return st;
}

// A report with an empty subject shows the standard text for that case instead of a blank line.
StatusCode setSubject(MsgHandle msg, const std::string& subject) {
  return setTextValue(msg, kAttrSubject, subject.empty() ? indString(kDeliveryTexts, kTextNoSubject) : subject);
}

// One recipient line of a non-delivery report into a notice.
StatusCode fillRecipient(MsgHandle msg, const std::string& code, const std::string& name) {
  const std::string line = pkorecvStatusLineText(code);
  StatusCode st = setTextValue(msg, kAttrFirstStatus, line);
  if (st == 0) st = setList(msg, kAttrStatusLines, {line}, kValText);
  if (st == 0) st = setList(msg, kAttrConcerned, {name}, kValAddress);
  if (st == 0) st = setLongText(msg, kAttrText, indString(kDeliveryTexts, kTextNonDeliveryNotice));
  return st;
}

FolderRef reportFolder() {
  FolderRef f;
  f.id = kReportFolder;
  return f;
}

// Makes one notice per recipient: the first goes into msg, each further one into a copy added to
// copies. Three recipient lines give msg and two copies. The copies belong to the caller, on
// failure as well.
StatusCode nonDeliveryWork(const std::string& id, const std::string& folder, MsgHandle msg, std::string& text,
                           std::vector<MsgHandle>& copies) {
  std::string subject;
  size_t pos = 0;
  if (pkorecvParseReportHead(text, &subject, &pos) != 0) return kNonDeliveryLayout;
  if (StatusCode st = setSubject(msg, subject)) return st;
  int handled = 0;
  for (;;) {
    std::string code, name;
    const StatusCode p = pkorecvParseRecipientLine(text, &pos, true, &code, &name);
    if (p == kPkoNotFound) break;
    // One malformed line rejects the whole report, even if earlier lines have already been turned
    // into notices.
    if (p) return kNonDeliveryLayout;
    MsgHandle target = msg;
    if (handled > 0) {
      void* copy = nullptr;
      // The subject, type and envelope attributes are set on msg before this point, so each copy
      // brings them along.
      if (StatusCode st = mtlCopyToPending(msg, &copy)) return internal(st, __LINE__);
      target = static_cast<MsgHandle>(copy);
      // Recorded before it is filled, so that the caller can delete it if filling fails.
      copies.push_back(target);
    }
    if (StatusCode st = fillRecipient(target, code, name)) return st;
    ++handled;
  }
  // A report head without any recipient line is a layout mismatch too, not an empty notice.
  if (handled == 0) return kNonDeliveryLayout;
  (void)folder;
  (void)id;
  return 0;
}

}  // namespace

// Each step runs only while st is 0, and all paths end in releaseEnvelope; an early return would
// skip the release. The type is set after the envelope attributes, and keepAsMessage sets it back
// if the text does not parse.
StatusCode pkorecvStatusReport(const std::string& id, const std::string& folder, MsgHandle msg) {
  StatusCode st = fetchEnvelope(id, folder, msg);
  if (st == 0) st = setType(msg, kStdStatus);
  std::string text;
  if (st == 0) st = readPartZero(kGeneral, id, &text);
  if (st == 0) {
    std::string subject, code, name;
    size_t pos = 0;
    if (pkorecvParseReportHead(text, &subject, &pos) != 0 ||
        pkorecvParseRecipientLine(text, &pos, false, &code, &name) != 0) {
      st = keepAsMessage(msg, text, kStatusLayout, __LINE__);
    } else {
      st = setSubject(msg, subject);
      if (st == 0) st = setList(msg, kAttrConcerned, {name}, kValAddress);
      if (st == 0) st = copyDate(msg);
      if (st == 0) st = setLongText(msg, kAttrText, indString(kDeliveryTexts, kTextStatusNotice));
    }
  }
  return releaseEnvelope(id, st);
}

StatusCode pkorecvNonDelivery(const std::string& id, const std::string& folder, MsgHandle msg) {
  StatusCode st = fetchEnvelope(id, folder, msg);
  if (st == 0) st = setType(msg, kStdNonDelivery);
  std::string text;
  if (st == 0) st = readPartZero(kGeneral, id, &text);
  std::vector<MsgHandle> copies;
  if (st == 0) {
    st = nonDeliveryWork(id, folder, msg, text, copies);
    if (st == kNonDeliveryLayout) {
      // The copies made before the mismatch would otherwise be left beside the ordinary message
      // that now carries the full text.
      for (MsgHandle c : copies) msgDelete(c);
      copies.clear();
      st = keepAsMessage(msg, text, kNonDeliveryLayout, __LINE__);
    }
  }
  // The copies go into built-in folder 6; until the poll hands the report
  // over they are remembered, so that a receive failing later removes them
  // with the report's own message.
  for (size_t i = 0; st == 0 && i < copies.size(); ++i) {
    MsgId moved;
    if (StatusCode mv = msgMove(&moved, reportFolder(), copies[i])) {
      st = internal(mv, __LINE__);
    } else {
      // An empty slot marks a copy that has been moved. The loop below deletes only those still
      // pending, and the moved ones are removed by their ids in pkorecvDropReportCopies.
      copies[i] = nullptr;
      gReportCopies.push_back(moved);
    }
  }
  for (MsgHandle c : copies)
    if (c) msgDelete(c);
  if (st == 0 && has(msg, kAttrFirstStatus)) {
    // Gives back the report text, which can exceed 32 KB, before the detached message is received
    // inside this call.
    text.clear();
    text.shrink_to_fit();
    bool detached = false;
    const StatusCode d = detachUndelivered(id, &detached);
    if (d != 0 && !detached) {
      // Nothing came off the report: it must stay whole on the server (the
      // error folder), or the undelivered message would go with it.
      st = d;
    } else if (d != 0 && d != 12 && d != 28 && d != 77 && d != 1214) {
      // The undelivered message has left the report, so the report can no longer be refused. It is
      // received as an ordinary message, while codes 12, 28, 77 and 1214 leave it a notice. Either
      // way st stays 0 unless setting the type fails.
      logCode(kNonDeliveryLayout, __LINE__);
      st = setType(msg, kStdMessage);
    }
  }
  if (st) pkorecvDropReportCopies();
  return releaseEnvelope(id, st);
}

// For a receive that failed: deletes the copies already moved to folder 6. Clearing the list makes
// a second call harmless.
void pkorecvDropReportCopies() {
  for (const MsgId& id : gReportCopies) msgDeleteById(reportFolder(), id);
  gReportCopies.clear();
}
// For a report handed over successfully: only the ids are forgotten, the messages stay. Without
// this, a later failing report would delete them.
void pkorecvKeepReportCopies() { gReportCopies.clear(); }

StatusCode pkorecvDetachUndelivered(const std::string& reportId) {
  bool detached = false;
  return detachUndelivered(reportId, &detached);
}

namespace {

// Takes the undelivered message off the report, receives it into folder 6 as a message of its own,
// marks its subject and files it. *detachedOut becomes true as soon as the service has detached it
// and stays true on later errors; pkorecvNonDelivery needs this to tell whether the report is
// still whole.
StatusCode detachUndelivered(const std::string& reportId, bool* detachedOut) {
  *detachedOut = false;
  PkoSessionState& s = pkoState();
  std::string detached;
  StatusCode st = pkoapiDetachMailUndeliv(s.session, s.savedLogin, kGeneral, reportId, detached);
  // Nothing to detach is a normal outcome: the result is 0 and the flag stays false.
  if (st == kPkoNotFound) return 0;
  if (st) return logCode(st, __LINE__);
  *detachedOut = true;
  char netId[14] = {};
  char msgClass = 0;
  if ((st = pkorecvFindNext(kGeneral, '2', netId, &msgClass))) return st;
  // The id may fill all 14 bytes without a terminator, so its length is bounded by the array.
  const std::string id(netId, strnlen(netId, sizeof netId));
  if (msgClass != 'R') return logCode(kNotDetached, __LINE__);
  MsgHandle msg = nullptr;
  MsgId local;
  if ((st = msgCreateInFolder(reportFolder(), &msg, &local))) {
    internal(st, __LINE__);
  } else {
    msg->flags |= kBeingReceived;
    st = pkorecvMessage(id, kGeneral, msg);
  }
  if (st == 0) {
    // Setting 14 is 0 only while unpacking. It must be restored before the result is looked at, so
    // no return may come between the two calls.
    const int16_t kept = int16_t(envSettingNumber(14));
    envSetSettingNumber(14, 0);
    const StatusCode u = mtlUnpack(msg);
    envSetSettingNumber(14, kept);
    // Only codes that pkoIsMessageError accepts stop the receive; after any other unpacking result
    // the message is kept.
    if (u && pkoIsMessageError(u)) st = internal(u, __LINE__);
  }
  if (st == 0) {
    AttrValue subject;
    std::string old;
    if (msgGetRaw(msg, kAttrSubject, &subject) == 0) old = pmsenv::textOf(subject);
    std::string made = indString(kDeliveryTexts, kTextUndeliveredPrefix) + old;
    // The prefix stays whole and the end of the old subject is lost: a prefix of 10 and a subject
    // of 250 characters make 260, cut to 255.
    if (made.size() > kSubjectMax) made.resize(kSubjectMax);
    st = setTextValue(msg, kAttrSubject, made);
    if (st == 0 && (st = msgSetReplaceTrue(msg, kAttr20))) st = internal(st, __LINE__);
    if (st == 0 && has(msg, kAttrReceipt) && (st = msgSetReplace(msg, kAttrReceipt, nullptr)))
      st = internal(st, __LINE__);
    if (st == 0 && (st = mtlCompleteDefaults(msg))) st = internal(st, __LINE__);
    if (st == 0 && (st = msgSetReplaceTrue(msg, kAttr25))) st = internal(st, __LINE__);
  }
  MsgId stored;
  if (msg && st == 0) {
    if ((st = msgRelease(msg, &stored))) st = internal(st, __LINE__);
    // The handle is given up even if the release failed, so the delete below applies only to
    // errors that came before it.
    msg = nullptr;
  }
  if (msg) msgDelete(msg);
  if (st == 0 && s.mailAlive && (st = pkorecvFileMessage(id))) {
    // Kept locally but not filed: the local copy goes, as for any message
    // that cannot be filed, so that it is never there twice.
    msgDeleteById(reportFolder(), stored);
  }
  if (st) {
    // A detached message that could not be received would stay in
    // "General" where no poll looks for it: it goes to the error folder.
    pkorecvErrorFolder(id);
  }
  return st;
}

}  // namespace

// ---- extended status texts ------------------------------------------------------------------

// One recipient block: "RECIPIENT:", "NAME:", "STATUS:", "RECIPIENT:".
StatusCode pkorecvStatusRecipient(const std::string& text, size_t* pos, PkoStatusRecipient* r) {
  // The four lines must follow one another in this order, and the closing "RECIPIENT:" is
  // required. "NAME: Bob" and "STATUS: 3042" give the name "Bob" and the code "PKM3042". If a line
  // is missing, *pos stays there and the lines before it remain consumed.
  std::string status;
  StatusCode st = pkorecvStatusLine(text, pos, "RECIPIENT:", nullptr);
  if (st == 0) st = pkorecvStatusLine(text, pos, "NAME:", &r->name);
  if (st == 0) st = pkorecvStatusLine(text, pos, "STATUS:", &status);
  if (st == 0) st = pkorecvStatusLine(text, pos, "RECIPIENT:", nullptr);
  if (st) return st;
  if (status.size() > kStatusValueMax) return logCode(kStatusTooLong, __LINE__);
  // The parser copies the name into a zeroed buffer of 256 bytes, so 254 characters leave room for
  // the terminator.
  if (r->name.size() > 254) r->name.resize(254);
  r->code = "PKM" + status;
  return 0;
}

// A text without its first two lines is logged but returns 0, with *msgType left at 0;
// pkorecvNoticeStatus takes that as no notice. Recipients are parsed only when withRecipients is
// set and out is given.
StatusCode pkorecvParseStatusText(const std::string& text, bool withRecipients, std::string* msgId, int* msgType,
                                  std::vector<PkoStatusRecipient>* out) {
  msgId->clear();
  *msgType = 0;
  if (out) out->clear();
  size_t pos = 0;
  std::string value;
  if (pkorecvStatusLine(text, &pos, "MSGID:", msgId) != 0) {
    logCode(kPkoNotFound, __LINE__);
    return 0;
  }
  if (pkorecvStatusLine(text, &pos, "MSGTYPE:", &value) != 0) {
    logCode(kPkoNotFound, __LINE__);
    return 0;
  }
  int n = 0;
  // At most five digits are accepted, so the number cannot overflow. "2" gives 2; an empty value,
  // "2a" or "100000" gives -1, which no notice type uses.
  bool digits = !value.empty() && value.size() < 6;
  for (char c : value) digits = digits && c >= '0' && c <= '9';
  if (digits)
    for (char c : value) n = n * 10 + (c - '0');
  *msgType = digits ? n : -1;
  if (!withRecipients || !out) return 0;
  for (;;) {
    PkoStatusRecipient r;
    StatusCode st = pkorecvStatusRecipient(text, &pos, &r);
    // A missing or incomplete block ends the list without an error, and the recipients read so far
    // are kept. Only an overlong status discards them all.
    if (st == kPkoNotFound || st == kPmsFull) return 0;
    if (st) {
      out->clear();
      return st;
    }
    char converted[256] = {};
    std::memcpy(converted, r.name.data(), r.name.size());
    pkoConvertInName(converted, sizeof converted);
    r.name = converted;
    out->push_back(r);
  }
}

namespace {

// Names the place the service is asked about: "General" with the given id for a message just
// arriving, or the short folder name and id of msg itself when it is already in the store.
StatusCode noticeSource(MsgHandle msg, const std::string& givenId, bool fromMessage, std::string* folder,
                        std::string* id) {
  if (!fromMessage) {
    *folder = kGeneral;
    *id = givenId;
    return 0;
  }
  PStrByte longName[256] = {}, shortName[256] = {};
  if (StatusCode st = pmsFolderGetNames(msg->folder, longName, shortName)) return internal(st, __LINE__);
  *folder = pelkoint::fromPStr(shortName);
  *id = pmsMsgIdText(msg->id);
  return 0;
}

}  // namespace

// Fetches the text in chunks of 1024 bytes. With out null the first chunk is enough, because the
// id and type are the first two lines; the caller uses that to look at the type cheaply.
StatusCode pkorecvGetStatusText(const std::string& id, const std::string& folder, std::string* msgId, int* msgType,
                                std::vector<PkoStatusRecipient>* out) {
  const PkoSessionState& s = pkoState();
  std::string text;
  for (uint16_t chunk = 0;; ++chunk) {
    uint8_t buffer[kStatusChunk];
    uint16_t count = kStatusChunk;
    StatusCode st = pkoapiGetMailMsgStatus(s.session, s.savedLogin, folder, id, buffer, chunk, count);
    // Nothing in the first chunk means that the message has no status text; later it is just the
    // end. A text of exactly 2048 bytes needs this, as its second chunk is full and a third is
    // asked for.
    if (st == kPkoNotFound || (st == 0 && count == 0)) {
      if (chunk == 0) return kPkoNotFound;
      break;
    }
    if (st) return logCode(st, __LINE__);
    // The chunk that would pass the limit is dropped whole: 31 full chunks make 31744 bytes, and a
    // full 32nd would make 32768.
    if (text.size() + count > 32767) break;  // the text cannot grow any further
    text.append(reinterpret_cast<const char*>(buffer), count);
    if (!out || count < kStatusChunk) break;
  }
  return pkorecvParseStatusText(text, out != nullptr, msgId, msgType, out);
}

// kPkoNotFound says that body part 0 is not laid out as a report; buildNotice then goes on without
// changing the subject.
StatusCode pkorecvOriginalSubject(const std::string& folder, const std::string& id, std::string* subject) {
  std::string text;
  if (StatusCode st = readPartZero(folder, id, &text)) return st;
  size_t pos = 0;
  if (pkorecvParseReportHead(text, subject, &pos) != 0) return kPkoNotFound;
  PStrByte p[256];
  pelkoint::toPStr(subject->substr(0, 255), p);
  pkoConvertInLine(p);
  *subject = pelkoint::fromPStr(p);
  return 0;
}

namespace {

enum class Notice { Undelivered, Status, Receipt };

// Unlike the classic path, this makes a single notice naming all recipients. The status text is
// read first, so a failure there leaves msg untouched.
StatusCode buildNotice(MsgHandle msg, const std::string& folder, const std::string& id, Notice kind,
                       bool detach, bool fromMessage) {
  std::string msgId;
  int msgType = 0;
  std::vector<PkoStatusRecipient> recipients;
  StatusCode st = pkorecvGetStatusText(id, folder, &msgId, &msgType, &recipients);
  if (st) return st;
  const int standard = kind == Notice::Undelivered ? kStdNonDelivery : kind == Notice::Status ? kStdStatus : kStdReceipt;
  if ((st = setType(msg, standard))) return st;
  std::string subject;
  st = pkorecvOriginalSubject(folder, id, &subject);
  if (st == 0 && (st = setTextValue(msg, kAttrSubject, subject))) return st;
  if (st && st != kPkoNotFound) return logCode(st, __LINE__);
  std::string reported = msgId;
  // A status notice stores the id without its last character, so "AB123" becomes "AB12"; the other
  // two kinds store it complete.
  if (kind == Notice::Status && !reported.empty()) reported.pop_back();
  if ((st = setTextValue(msg, kAttrReportedId, reported))) return st;
  const std::string body = kind == Notice::Receipt ? indString(kReceiptTexts, kTextReceiptNotice)
                                                   : indString(kDeliveryTexts, kind == Notice::Status
                                                                                    ? kTextStatusNotice
                                                                                    : kTextNonDeliveryNotice);
  if ((st = setLongText(msg, kAttrText, body))) return st;
  std::vector<std::string> names, lines;
  for (const PkoStatusRecipient& r : recipients) {
    names.push_back(r.name);
    lines.push_back(pkorecvStatusLineText(r.code));
  }
  if (kind == Notice::Receipt) {
    // A receipt concerns one reader: the first recipient becomes both the sender and attribute
    // 125, and further ones are ignored.
    if (names.empty()) return 0;
    if ((st = setAddress(msg, kAttrSender, names[0]))) return st;
    return setAddress(msg, kAttrReader, names[0]);
  }
  if (!names.empty() && (st = setList(msg, kAttrConcerned, names, kValAddress))) return st;
  if (kind == Notice::Status) return copyDate(msg);
  // Attribute 61 takes only the first recipient's line, while attribute 152 below takes the lines
  // of all, in the order of the names in attribute 39.
  if (!lines.empty() && (st = setTextValue(msg, kAttrFirstStatus, lines[0]))) return st;
  if (!lines.empty() && (st = setList(msg, kAttrStatusLines, lines, kValText))) return st;
  if (!detach) return 0;
  // A message already in the store has its undelivered message recovered on the server; a report
  // still in "General" has it detached and received.
  return fromMessage ? pkorecvRecoverUndelivered(msg) : pkorecvDetachUndelivered(id);
}

}  // namespace

StatusCode pkorecvUndeliveredNotice(MsgHandle msg, const std::string& folder, const std::string& id, bool detach,
                                    bool fromMessage) {
  return buildNotice(msg, folder, id, Notice::Undelivered, detach, fromMessage);
}
// The two false arguments have no effect here, since buildNotice returns before the detaching step
// for status notices and receipts.
StatusCode pkorecvStatusNotice(MsgHandle msg, const std::string& folder, const std::string& id) {
  return buildNotice(msg, folder, id, Notice::Status, false, false);
}
StatusCode pkorecvReceiptNotice(MsgHandle msg, const std::string& folder, const std::string& id) {
  return buildNotice(msg, folder, id, Notice::Receipt, false, false);
}

namespace {

bool isNoticeType(MsgHandle msg) {
  AttrValue v;
  if (msgGetRaw(msg, kAttrType, &v) != 0) return false;
  PStrByte have[256];
  pelkoint::toPStr(pmsenv::textOf(v), have);
  for (int n : {kStdStatus, kStdReceipt, kStdNonDelivery}) {
    PStrByte p[256] = {};
    intlGetStdText(n, p);
    // An empty standard text is passed over, or a message with an empty type would count as a
    // notice.
    if (p[0] && intlCompareP(have, p) == 0) return true;
  }
  return false;
}

}  // namespace

// A result of 0 means that msg has become a notice; kPkoNotFound means that it is none and remains
// what it was.
StatusCode pkorecvNoticeStatus(MsgHandle msg, const std::string& givenId, uint8_t status, uint8_t detach,
                               uint8_t fromMessage) {
  (void)status;
  // The notice is written into msg itself, so a stored message that already became one must not be
  // converted again.
  if (fromMessage && isNoticeType(msg)) return kPkoNotFound;
  std::string folder, id;
  if (StatusCode st = noticeSource(msg, givenId, fromMessage != 0, &folder, &id)) return st;
  std::string msgId;
  int msgType = 0;
  StatusCode st = pkorecvGetStatusText(id, folder, &msgId, &msgType, nullptr);
  if (st == kPkoNotFound) return st;
  if (st) return logCode(st, __LINE__);
  switch (msgType) {
    case 1:
      st = pkorecvUndeliveredNotice(msg, folder, id, detach != 0, fromMessage != 0);
      break;
    case 2:
      st = pkorecvReceiptNotice(msg, folder, id);
      break;
    case 3:
      st = pkorecvStatusNotice(msg, folder, id);
      break;
    // Type 0 stands for a text whose first lines were missing, 4 for an explicit none. Neither is
    // logged, unlike the unknown numbers below.
    case 0:
    case 4:
      return kPkoNotFound;
    default:
      logCode(kPmsBadArgument, __LINE__);
      return kPkoNotFound;
  }
  if (st) return internal(st, __LINE__);
  return 0;
}

// Has the service recover the undelivered message of a stored report, moves it from "General" to
// folder 6 and then brings the folder count and the message header up to date.
StatusCode pkorecvRecoverUndelivered(MsgHandle msg) {
  PkoSessionState& s = pkoState();
  std::string folder, id;
  if (StatusCode st = noticeSource(msg, std::string(), true, &folder, &id)) return st;
  std::string recovered;
  StatusCode st = pkoapiRecoverMailUndeliv(s.session, s.savedLogin, folder, id, recovered);
  if (st == kPkoNotFound) return 0;
  if (st) return logCode(st, __LINE__);
  PStrByte longName[256] = {}, shortName[256] = {};
  if ((st = pmsFolderGetNames(reportFolder(), longName, shortName))) {
    // From here to the move, failures are logged but return 0, so the notice that is already built
    // is not lost over them.
    logCode(st, __LINE__);
    return 0;
  }
  const std::string target = pelkoint::fromPStr(shortName);
  if ((st = pkoapiMoveMailMsg(s.session, s.savedLogin, kGeneral, recovered, target))) {
    logCode(st, __LINE__);
    return 0;
  }
  // The move was made through the mail service, so the count of folder 6 is raised separately, and
  // only once the move has succeeded.
  if ((st = pmsFolderUpdateCounts(reportFolder(), 1, 0, 0))) return internal(st, __LINE__);
  MsgHandle opened = nullptr;
  MsgId local;
  if ((st = pmsTextToMsgId(recovered.c_str(), &local))) return internal(st, __LINE__);
  if ((st = msgGetHandle(&opened, local, reportFolder()))) return internal(st, __LINE__);
  st = pmsPackUpdateHeader(opened);
  MsgId kept;
  // The handle is released even if the header update failed, and that earlier error is the one
  // returned.
  const StatusCode released = msgRelease(opened, &kept);
  if (st == 0 && released) st = internal(released, __LINE__);
  return st;
}
