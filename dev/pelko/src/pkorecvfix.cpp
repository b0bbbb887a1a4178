// After a message was received (or its header or body read from the
// network store) two passes complete it:
//
// - the address fix-up completes the network names of its address
//   attributes with the sender's group and organisation and, for a message
//   sent on someone's behalf (attribute 150, the author), puts the author's
//   sender and recipients in place and keeps the transport's own in 106-108;
// - the text pass writes the transit details as labelled lines into the
//   text: each transit date (157) after a label-3 line, the second date
//   (154) and the transport's sender and recipients after the label-4 line,
//   which starts the trailing part kept as attribute 33.
//
// A labelled line is: label, tab, value, carriage return, line feed. The
// labels are the texts of string list 928.
#include <cstring>
#include <string>
#include <vector>

#include "attr.h"
#include "intl.h"
#include "log.h"
#include "lst.h"
#include "mem.h"
#include "ms.h"
#include "pelkoint.h"
#include "pmsint.h"
#include "val.h"

namespace {

// Rewrites the attributes of a received message in place. pkorecvFixAttrs takes group and
// organisation from the first sender name, after putting the author there if one is present,
// completes the loaded address attributes with them and then settles recipients and dates.
// pkorecvTextLines turns 154, 157 and 106 to 108 into lines of text; it has to run second, because
// the fix-up fills 154 and 106 to 108 and the text pass removes 154 and 157 when it is done. Both
// find their places through pkorecvFindLabel, whose position carries on from one search to the
// next.
const char kSrc[] = "\\dev\\pelko\\src\\pkorecvfix.cpp";

constexpr uint16_t kAttrTo = 1, kAttrSender = 2, kAttrCc = 4, kAttrText = 8, kAttrSender14 = 14, kAttrDate = 18,
                   kAttrType = 19, kAttrTrailing = 33, kAttrOldTo = 68, kAttrDelivered = 69, kAttr86 = 86,
                   kAttrOldCc = 99, kAttrNetSender = 106, kAttrNetTo = 107, kAttrNetCc = 108, kAttrAuthor = 150,
                   kAttrSecondDate = 154, kAttrTransit = 157;
constexpr int16_t kLabelList = 928;
constexpr int16_t kStandardTexts = 1031;
constexpr int kStandardMessage = 3;
constexpr int kLabelTransit = 1, kLabelSecond = 2, kLabelAfter = 3, kLabelTrailing = 4, kLabelUnknownDate = 5,
              kLabelAuthorTo = 6, kLabelAuthorCc = 7, kLabelNetTo = 8, kLabelNetCc = 9, kLabelNetSender = 10;
// The largest text pkorecvInsertLine may produce, and the size beyond which readPartZero stops
// reading.
constexpr size_t kTextMax = 32760;
constexpr size_t kValueMax = 255;

// Shared by all messages. Mode 1 swaps date and second date for each message that reaches the end
// of the fix-up, mode 2 only for one with an author, and other values swap nothing.
uint8_t gDateMode = 2;

StatusCode logCode(StatusCode st, int line) {
  logAt(kSrc, line)(1, nullptr, "Error Code %d", static_cast<int>(st));
  return st;
}
StatusCode internal(StatusCode st, int line) { return logInternalErrorAt(kSrc, line)(st, nullptr); }

std::string label(int n) {
  PStrByte p[256] = {};
  intlGetIndString(p, kLabelList, int16_t(n));
  return pelkoint::fromPStr(p);
}

// Reads an attribute: 82 when absent, another failure logged.
StatusCode readAttr(MsgHandle msg, uint16_t attr, AttrValue* v, int line) {
  // The value read stays the message's: callers here do not free it, and they copy it before
  // changing it or storing it elsewhere.
  const StatusCode st = msgGetRaw(msg, attr, v);
  if (st && st != kPkoNotFound) return logCode(st, line);
  return st;
}

// Any failure to read counts as absent, without a log entry.
bool present(MsgHandle msg, uint16_t attr) {
  AttrValue v;
  return msgGetRaw(msg, attr, &v) == 0;
}

// Sets a copy of a value.
StatusCode setCopy(MsgHandle msg, uint16_t attr, const AttrValue& v) {
  AttrValue c;
  if (StatusCode st = valCopy(&v, &c)) return internal(st, __LINE__);
  // The message takes over the copy on success, so it is freed here only on failure.
  if (StatusCode st = msgSetReplace(msg, attr, &c)) {
    valFree(&c);
    return internal(st, __LINE__);
  }
  return 0;
}

// Setting a null value removes the attribute. Removing one that is absent succeeds without
// touching the message.
StatusCode removeAttr(MsgHandle msg, uint16_t attr) {
  if (!present(msg, attr)) return 0;
  if (StatusCode st = msgSetReplace(msg, attr, nullptr)) return internal(st, __LINE__);
  return 0;
}

// attr := a copy of `from` (removed when `from` is absent).
StatusCode copyOrRemove(MsgHandle msg, uint16_t attr, uint16_t from) {
  AttrValue v;
  const StatusCode st = readAttr(msg, from, &v, __LINE__);
  // Removing the target keeps an earlier value from passing for a copy: with no attribute 4, any
  // old 108 goes too.
  if (st == kPkoNotFound) return removeAttr(msg, attr);
  if (st) return st;
  return setCopy(msg, attr, v);
}

// A text as a value of the attribute's declared type; the message owns it.
StatusCode setTextAs(MsgHandle msg, uint16_t attr, const std::string& text) {
  AttrValue v;
  if (StatusCode st = valSetLongText(&v, text.data(), text.size())) return internal(st, __LINE__);
  // The value is converted before it is stored, so the attribute does not end up with a long text
  // where another type is declared.
  StatusCode st = msgCoerceValue(attr, &v);
  if (st == 0) st = msgSetReplace(msg, attr, &v);
  if (st) {
    valFree(&v);
    return internal(st, __LINE__);
  }
  return 0;
}

// The text of a value (a copy turned into long text).
StatusCode textOfValue(const AttrValue& v, std::string* out) {
  AttrValue c;
  // The conversion works in place, so it is done on a copy to leave the message's own value alone.
  // Failures are returned unlogged; the callers log them.
  if (StatusCode st = valCopy(&v, &c)) return st;
  StatusCode st = valToLongText(&c);
  if (st == 0) {
    const std::vector<uint8_t> b = valBytesOf(c);
    out->assign(b.begin(), b.end());
  }
  valFree(&c);
  return st;
}

// A date-time as text; false when it cannot be converted.
bool dateText(const AttrValue& v, std::string* out) {
  if ((v.type & kValTypeBits) == kValDateTime && valTimeOf(v) == TimeInterval(-1)) return false;  // all four words -1: no date
  AttrValue c;
  if (valCopy(&v, &c) != 0) return false;
  const bool ok = valToText(&c) == 0 && (c.type & kValTypeBits) == kValText;
  // A short text starts with its length byte: "ab" is held as 2, 'a', 'b', so the characters begin
  // at offset 1.
  if (ok) out->assign(reinterpret_cast<const char*>(c.payload.data() + 1), c.payload[0]);
  valFree(&c);
  return ok;
}

// An address value (single or list) as text: names joined by ", ".
std::string addressText(const AttrValue& v) {
  if (!(v.type & kValListBit)) return pmsenv::textOf(v);
  std::vector<AttrValue> e;
  // A list that cannot be taken apart gives an empty text, and the labelled line then has nothing
  // behind its tab.
  if (pmsenv::listElements(v, e) != 0) return {};
  std::string out;
  for (const AttrValue& x : e) {
    if (!out.empty()) out += ", ";
    out += pmsenv::textOf(x);
  }
  return out;
}

// A single value gives one item, even if its text is empty. A list that is empty or cannot be read
// gives no items, so callers test for that before they use the first one.
std::vector<std::string> itemsOf(const AttrValue& v) {
  std::vector<std::string> out;
  if (!(v.type & kValListBit)) {
    out.push_back(pmsenv::textOf(v));
    return out;
  }
  std::vector<AttrValue> e;
  if (pmsenv::listElements(v, e) == 0)
    for (const AttrValue& x : e) out.push_back(pmsenv::textOf(x));
  return out;
}

bool sameName(const std::string& a, const std::string& b) {
  PStrByte pa[256], pb[256];
  pelkoint::toPStr(a, pa);
  pelkoint::toPStr(b, pb);
  return pnamCompareNames(pa, pb) == 0;
}

}  // namespace

void pkorecvSetDateMode(uint8_t mode) { gDateMode = mode; }

// ---- labelled lines -------------------------------------------------------------------------

StatusCode pkorecvFindLabel(const std::string& text, const std::string& labelText, size_t* position, int mode,
                            std::string* value) {
  // On success the position is the label's start in mode 1 and otherwise the line feed ending its
  // line; on a miss it stays unchanged and the value is empty. In "To:\tann\r\n" with label "To:"
  // and position 0, mode 0 gives 8, mode 1 gives 0, and the value is "ann".
  if (value) value->clear();
  if (text.empty() || *position >= text.size() || labelText.empty()) return kPkoNotFound;
  size_t from = *position;
  for (;;) {
    // The label is matched wherever it stands in the text, not just at the start of a line.
    const size_t at = text.find(labelText, from);
    if (at == std::string::npos) return kPkoNotFound;
    const size_t after = at + labelText.size();
    const size_t lf = text.find('\n', after);
    // Without a line end behind it no later occurrence can have one either.
    if (lf == std::string::npos) return kPkoNotFound;
    if (value) {
      size_t b = after;
      while (b < text.size() && (text[b] == ' ' || text[b] == '\t')) ++b;
      size_t e = b;
      while (e < text.size() && text[e] != '\r' && text[e] != '\n') ++e;
      // A longer value is cut: a value holds at most 255 characters.
      *value = text.substr(b, std::min(e - b, kValueMax));
    }
    *position = mode == 1 ? at : lf;
    return 0;
  }
}

StatusCode pkorecvInsertLine(std::string& text, const std::string& line, size_t* position) {
  // The position must be that of a line feed, as mode 0 of pkorecvFindLabel leaves it. The line
  // goes in right behind it, and the position moves to the new line's own line feed, so the next
  // call adds below: from 8, a line of 5 characters fills 9 to 15 and the position becomes 15.
  if (*position >= text.size() || text.size() + line.size() + 2 > kTextMax) return logCode(kPmsFull, __LINE__);
  text.insert(*position + 1, line + "\r\n");
  *position += line.size() + 2;
  return 0;
}

// ---- the text pass --------------------------------------------------------------------------

namespace {

// Steps 2 to 6 of the pass. *skipEnd: attributes 154 and 157 stay.
StatusCode textLinesWork(MsgHandle msg, const std::vector<AttrValue>& dates, bool* skipEnd) {
  // Works on a local string, so the message keeps its text unless all dates find a place and the
  // trailing label is found. A missing label or lack of room is no error: 0 is returned with
  // skipEnd unset, and the caller still removes 154 and 157.
  AttrValue body;
  StatusCode st = readAttr(msg, kAttrText, &body, __LINE__);
  if (st == kPkoNotFound) return 0;
  if (st) {
    *skipEnd = true;
    return st;
  }
  std::string text;
  if ((st = textOfValue(body, &text))) {
    *skipEnd = true;
    return internal(st, __LINE__);
  }
  size_t pos = 0;
  const std::string after = label(kLabelAfter), transitLabel = label(kLabelTransit);
  for (const AttrValue& d : dates) {
    // The search goes on from the last inserted line, so each date needs a label-3 line of its own
    // further down.
    if (pkorecvFindLabel(text, after, &pos, 0, nullptr) != 0) return 0;
    std::string when;
    if (!dateText(d, &when)) when = label(kLabelUnknownDate);
    if (pkorecvInsertLine(text, transitLabel + "\t" + when, &pos) != 0) return 0;
  }
  const std::string trailing = label(kLabelTrailing);
  // Mode 1 gives the label's start, so the label itself opens the trailing part. Only a label
  // below the last inserted date line counts.
  if (pkorecvFindLabel(text, trailing, &pos, 1, nullptr) != 0) return 0;
  // Both halves are stored before the tail gets more lines, so stopping later still leaves the
  // text split completely between attributes 8 and 33.
  if ((st = setTextAs(msg, kAttrText, text.substr(0, pos))) || (st = setTextAs(msg, kAttrTrailing, text.substr(pos)))) {
    *skipEnd = true;
    return st;
  }
  std::string tail = text.substr(pos);
  size_t at = 0;
  // The tail begins with the label, and mode 0 now gives the end of that line, where the first
  // insertion belongs.
  if (pkorecvFindLabel(tail, trailing, &at, 0, nullptr) != 0) return 0;
  AttrValue v;
  if (readAttr(msg, kAttrSecondDate, &v, __LINE__) == 0) {
    std::string when;
    if (!dateText(v, &when)) {
      // A second date that has no text form is logged but not returned as an error. Attributes 154
      // and 157 stay, and 33 keeps the tail without added lines.
      logCode(kPmsBadArgument, __LINE__);
      *skipEnd = true;
      return 0;
    }
    if (pkorecvInsertLine(tail, label(kLabelSecond) + "\t" + when, &at) != 0) return 0;
  }
  // Each insertion moves the position on, so the lines appear in the order of this table, below
  // the second date. An absent attribute gives no line.
  const struct {
    uint16_t attr;
    int label;
  } kTransport[] = {{kAttrNetSender, kLabelNetSender}, {kAttrNetTo, kLabelNetTo}, {kAttrNetCc, kLabelNetCc}};
  for (const auto& t : kTransport) {
    if (readAttr(msg, t.attr, &v, __LINE__) != 0) continue;
    // The tail is stored only after the loop, so if one line does not fit, none of the added lines
    // reaches attribute 33.
    if (pkorecvInsertLine(tail, label(t.label) + "\t" + addressText(v), &at) != 0) return 0;
  }
  if ((st = setTextAs(msg, kAttrTrailing, tail))) *skipEnd = true;
  return st;
}

}  // namespace

StatusCode pkorecvTextLines(MsgHandle msg) {
  AttrValue transit;
  StatusCode st = readAttr(msg, kAttrTransit, &transit, __LINE__);
  bool skipEnd = false;
  if (st == 0) {
    std::vector<AttrValue> dates;
    if (transit.type & kValListBit) {
      if ((st = pmsenv::listElements(transit, dates))) return internal(st, __LINE__);
    } else {
      dates.push_back(transit);
    }
    if (!dates.empty()) {
      st = textLinesWork(msg, dates, &skipEnd);
      if (st || skipEnd) return st;
    }
  }
  // Done even when there was no transit date, because the fix-up also gives 154 a copy of the date
  // for ordinary messages.
  if ((st = removeAttr(msg, kAttrSecondDate))) return st;
  return removeAttr(msg, kAttrTransit);
}

// ---- the address fix-up ---------------------------------------------------------------------

StatusCode pkorecvCompleteNames(AttrValue* value, const std::string& org, const std::string& group, bool* changed) {
  *changed = false;
  // Only address values are accepted. The value is replaced once a complete new one exists, so
  // after an error the caller still holds the old one.
  if ((value->type & kValTypeBits) != kValAddress) return logCode(kPmsBadArgument, __LINE__);
  // Completion needs both parts of the sender's name; with just one of them no name is touched.
  if (org.empty() || group.empty()) return 0;
  std::vector<std::string> names = itemsOf(*value);
  for (std::string& n : names) {
    PStrByte p[256];
    pelkoint::toPStr(n, p);
    NameParts parts;
    int16_t typed = 0;
    // A name that cannot be parsed stays in the list as it is.
    if (pnamParseName(p, &parts, &typed, 0) != 0) continue;
    // A name with a bracketed suffix (text after its name part) is left alone.
    if (size_t(typed) < n.size()) continue;
    // Only the missing part is filled in. With sender group g1 and organisation o1, a name parsed
    // as item ann with group g2 becomes ann@g2@o1, and ann alone becomes ann@g1@o1.
    std::string g = pnamSlotText(parts, kNameSlotGroup), o = pnamSlotText(parts, kNameSlotOrg);
    if (!g.empty() && !o.empty()) continue;
    if (g.empty()) g = group;
    if (o.empty()) o = org;
    n = pnamSlotText(parts, kNameSlotItem) + "@" + g + "@" + o;
    *changed = true;
  }
  if (!*changed) return 0;
  AttrValue made;
  // A list stays a list and a single address stays single, so the attribute keeps its shape.
  if (value->type & kValListBit) {
    if (StatusCode st = pmsenv::makeAddressList(names, kValAddress, &made)) return internal(st, __LINE__);
  } else {
    PStrByte p[256];
    pelkoint::toPStr(names.empty() ? std::string() : names[0], p);
    valSetText(&made, p, kValAddress);
  }
  valFree(value);
  *value = made;
  return 0;
}

namespace {

// The whole of body part 0 of a message of the network store.
StatusCode readPartZero(MsgHandle msg, std::string* out) {
  out->clear();
  PStrByte longName[256] = {}, shortName[256] = {};
  if (StatusCode st = pmsFolderGetNames(msg->folder, longName, shortName)) return internal(st, __LINE__);
  const std::string folder = pelkoint::fromPStr(shortName);
  StreamHandle stream = kPmsNoStream;
  if (StatusCode st = pmsStreamOpen(folder.c_str(), msg->id.bytes.data(), 0, 1, &stream)) return internal(st, __LINE__);
  StatusCode st = 0;
  uint8_t buffer[1024];
  for (;;) {
    uint16_t got = 0;
    st = pmsStreamRead(&stream, buffer, sizeof buffer, &got);
    // Not found from a read means the end of the part, just like a read of no bytes.
    if (st == kPkoNotFound) st = 0;
    if (st || got == 0) break;
    out->append(reinterpret_cast<const char*>(buffer), got);
    // Checked after each block of up to 1024 bytes, so at most 33784 bytes are held. Label lines
    // further down are not seen.
    if (out->size() > kTextMax) break;
  }
  const StatusCode closed = pmsStreamClose(&stream);
  // The stream is closed after a failed read as well, and the read's error wins over one from
  // closing.
  if (st == 0 && closed) st = closed;
  if (st) return internal(st, __LINE__);
  return 0;
}

// A label line's value split at commas into an address list (none: no list).
StatusCode scanLine(const std::string& value, AttrValue* out, bool* made) {
  *made = false;
  MemHandle h = memNewHandleLong(int32_t(value.size()));
  if (!h) return internal(kPmsNoMemory, __LINE__);
  if (!value.empty()) {
    std::memcpy(memLockHandle(h), value.data(), value.size());
    memUnlockHandle(h);
  }
  // A length-prefixed string: one character, the comma.
  PStrByte sep[2] = {1, ','};
  ListHandle list = nullptr;
  StatusCode st = pnamScanAddrText(h, &list, sep);
  memDisposeHandle(h);
  if (st) return st;
  if ((st = valSetList(out, list))) {
    memDisposeHandle(list);
    return internal(st, __LINE__);
  }
  // Marks the list as addresses, which pkorecvCompleteNames requires.
  out->type = uint16_t(kValListBit | kValAddress);
  *made = true;
  return 0;
}

}  // namespace

StatusCode pkorecvAddrLines(MsgHandle msg, AttrValue* to, bool* hasTo, AttrValue* cc, bool* hasCc, bool fromStore) {
  *hasTo = *hasCc = false;
  std::string text;
  if (fromStore) {
    const StatusCode st = readPartZero(msg, &text);
    // Running out of memory is treated as a text without label lines: success, with both flags
    // false.
    if (st == kPmsNoMemory) return 0;
    if (st) return st;
  } else {
    AttrValue body;
    const StatusCode st = readAttr(msg, kAttrText, &body, __LINE__);
    if (st == kPkoNotFound) return 0;
    if (st) return st;
    if (StatusCode c = textOfValue(body, &text)) return internal(c, __LINE__);
  }
  size_t pos = 0;
  std::string value;
  StatusCode st = 0;
  // The second label is searched for below the first one if that was found, otherwise from the
  // start of the text.
  if (pkorecvFindLabel(text, label(kLabelAuthorTo), &pos, 0, &value) == 0) {
    st = scanLine(value, to, hasTo);
  } else {
    pos = 0;
  }
  if (st == 0 && pkorecvFindLabel(text, label(kLabelAuthorCc), &pos, 0, &value) == 0 && !value.empty())
    st = scanLine(value, cc, hasCc);
  // If the second list fails, the first may already exist. It is freed and the flags are cleared,
  // so after an error the caller owns nothing.
  if (st) {
    if (*hasTo) valFree(to);
    if (*hasCc) valFree(cc);
    *hasTo = *hasCc = false;
  }
  return st;
}

namespace {

// Date modes 1 and 2: the second date becomes the date; true when a
// former date went into 154.
StatusCode swapDates(MsgHandle msg, bool* kept) {
  AttrValue second, date;
  StatusCode st = readAttr(msg, kAttrSecondDate, &second, __LINE__);
  if (st == kPkoNotFound) return 0;
  if (st) return st;
  st = readAttr(msg, kAttrDate, &date, __LINE__);
  if (st && st != kPkoNotFound) return st;
  AttrValue former;
  const bool had = st == 0;
  // The former date has to be copied before attribute 18 is overwritten. With date D1 and second
  // date D2 the result is date D2, second date D1 and kept true.
  if (had && (st = valCopy(&date, &former))) return internal(st, __LINE__);
  if ((st = setCopy(msg, kAttrDate, second))) {
    if (had) valFree(&former);
    return st;
  }
  // Without a former date 154 keeps its value and kept stays false.
  if (!had) return 0;
  if ((st = msgSetReplace(msg, kAttrSecondDate, &former))) {
    valFree(&former);
    return internal(st, __LINE__);
  }
  *kept = true;
  return 0;
}

StatusCode completeList(AttrValue* v, const std::string& org, const std::string& group) {
  bool changed = false;
  return pkorecvCompleteNames(v, org, group, &changed);
}

// Steps 4.6 and 4.7: the transport's list kept, the author's in place.
StatusCode putAuthorList(MsgHandle msg, uint16_t attr, uint16_t old, uint16_t net, AttrValue* author, bool has) {
  StatusCode st = 0;
  // The older attribute is filled only if still absent, while the net one always follows the
  // current value. Both copies come before the overwrite: with bob in 1 and ann in the text, 68
  // (if absent) and 107 get bob and 1 becomes ann.
  if (present(msg, attr) && !present(msg, old) && (st = copyOrRemove(msg, old, attr))) return st;
  if ((st = copyOrRemove(msg, net, attr))) return st;
  // Without a list from the author the attribute is removed, so the transport's recipients do not
  // pass for the author's.
  if (!has) return removeAttr(msg, attr);
  if ((st = msgSetReplace(msg, attr, author))) return internal(st, __LINE__);
  return 0;
}

}  // namespace

StatusCode pkorecvFixAttrs(MsgHandle msg, uint16_t fromStore) {
  AttrValue v;
  StatusCode st = readAttr(msg, kAttrAuthor, &v, __LINE__);
  if (st && st != kPkoNotFound) return st;
  const bool onBehalf = st == 0;
  if (onBehalf) {
    // The sender is saved to 14, unless that is taken, and to 106 before the author overwrites it;
    // any other order would lose the transport's sender.
    if (present(msg, kAttrSender) && !present(msg, kAttrSender14) && (st = copyOrRemove(msg, kAttrSender14, kAttrSender)))
      return st;
    if ((st = copyOrRemove(msg, kAttrNetSender, kAttrSender))) return st;
    if ((st = copyOrRemove(msg, kAttrSender, kAttrAuthor))) return st;
  }
  AttrValue sender;
  if ((st = readAttr(msg, kAttrSender, &sender, __LINE__))) return st == kPkoNotFound ? 0 : st;
  // Held as strings because the loop below may replace the sender attribute these names come from.
  const std::vector<std::string> senderNames = itemsOf(sender);
  if (senderNames.empty()) return 0;
  PStrByte p[256];
  pelkoint::toPStr(senderNames[0], p);
  NameParts parts;
  // A sender that cannot be parsed ends the fix-up with 0, before names are completed and before
  // the remaining author and date steps.
  if (pnamParseName(p, &parts, nullptr, 0) != 0) return 0;
  const std::string group = pnamSlotText(parts, kNameSlotGroup), org = pnamSlotText(parts, kNameSlotOrg);

  // Every address attribute in memory.
  std::vector<uint16_t> addressAttrs;
  // The numbers are collected first and the values changed afterwards, so the field list is not
  // altered while it is being walked.
  FieldListIter it;
  if ((st = msgOpenLoadedFieldList(&it, msg))) return internal(st, __LINE__);
  AttrNumber attr = 0;
  while (msgFieldListNext(&it, &attr) == 0) {
    uint16_t type = 0;
    if (attrGetProperty(attr, kAttrPropType, &type) == 0 && (type & kValTypeBits) == kValAddress)
      addressAttrs.push_back(attr);
  }
  for (uint16_t a : addressAttrs) {
    AttrValue cur;
    if ((st = readAttr(msg, a, &cur, __LINE__))) {
      if (st == kPkoNotFound) continue;
      return st;
    }
    // The declared type chose the attribute, but the value may be of another kind, which
    // pkorecvCompleteNames would refuse with an error.
    if ((cur.type & kValTypeBits) != kValAddress) continue;
    AttrValue c;
    if ((st = valCopy(&cur, &c))) return internal(st, __LINE__);
    bool changed = false;
    if ((st = pkorecvCompleteNames(&c, org, group, &changed)) || !changed) {
      valFree(&c);
      if (st) return st;
      continue;
    }
    if ((st = msgSetReplace(msg, a, &c))) {
      valFree(&c);
      return internal(st, __LINE__);
    }
  }

  bool keptDate = false;
  if (onBehalf) {
    PStrByte standard[256] = {};
    intlGetIndString(standard, kStandardTexts, kStandardMessage);
    AttrValue t;
    valSetText(&t, standard);
    if ((st = msgCoerceValue(kAttrType, &t)) == 0) st = msgSetReplace(msg, kAttrType, &t);
    if (st) {
      valFree(&t);
      return internal(st, __LINE__);
    }
    AttrValue delivered;
    st = readAttr(msg, kAttrDelivered, &delivered, __LINE__);
    if (st && st != kPkoNotFound) return st;
    if (st == 0) {
      // The sender is already the author here. With bob and me delivered, login me and author ann,
      // the list becomes bob and ann. If attribute 69 is absent it is not created.
      std::vector<std::string> names = itemsOf(delivered);
      const std::string& login = pkoState().savedLogin;
      // Walks from the end and removes one entry at most, the last that matches the login. An
      // empty login removes nothing.
      for (size_t i = names.size(); i-- > 0;)
        if (!login.empty() && sameName(names[i], login)) {
          names.erase(names.begin() + long(i));
          break;
        }
      bool found = false;
      for (const std::string& n : names) found = found || sameName(n, senderNames[0]);
      if (!found) names.push_back(senderNames[0]);
      AttrValue made;
      if ((st = pmsenv::makeAddressList(names, kValAddress, &made))) return internal(st, __LINE__);
      if ((st = msgSetReplace(msg, kAttrDelivered, &made))) {
        valFree(&made);
        return internal(st, __LINE__);
      }
    }
    if (gDateMode == 2 && (st = swapDates(msg, &keptDate))) return st;
    if ((st = removeAttr(msg, kAttr86))) return st;
    AttrValue to, cc;
    bool hasTo = false, hasCc = false;
    if ((st = pkorecvAddrLines(msg, &to, &hasTo, &cc, &hasCc, fromStore != 0))) return st;
    // These lists come from the text and were not among the attributes completed above, so they
    // need the same treatment before they are stored.
    if (hasTo) st = completeList(&to, org, group);
    if (st == 0 && hasCc) st = completeList(&cc, org, group);
    if (st == 0) {
      st = putAuthorList(msg, kAttrTo, kAttrOldTo, kAttrNetTo, &to, hasTo);
      // After success the message owns the list, so the flag stays set only on failure and the
      // clean-up below frees just what is still held here.
      hasTo = hasTo && st != 0;
    }
    if (st == 0) {
      st = putAuthorList(msg, kAttrCc, kAttrOldCc, kAttrNetCc, &cc, hasCc);
      hasCc = hasCc && st != 0;
    }
    if (hasTo) valFree(&to);
    if (hasCc) valFree(&cc);
    if (st) return st;
    // Removed last, so an earlier failure leaves the author in place, and a later run without it
    // skips the whole author branch.
    if ((st = removeAttr(msg, kAttrAuthor))) return st;
  }
  if (gDateMode == 1 && (st = swapDates(msg, &keptDate))) return st;
  // With no former date in 154, the current date is copied there, which gives the text pass a
  // second date to write. If there is no date either, 154 is left as it is.
  if (!keptDate) {
    AttrValue date;
    st = readAttr(msg, kAttrDate, &date, __LINE__);
    if (st == 0) return setCopy(msg, kAttrSecondDate, date);
    if (st != kPkoNotFound) return st;
  }
  return 0;
}
