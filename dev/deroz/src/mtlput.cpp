// Attribute text lines, the writer: header lines wrapped at 74 columns,
// long texts under a line-count marker, address lists.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "deroz.h"
#include "intl.h"
#include "lst.h"
#include "derozint.h"
#include "log.h"

namespace {

// Turns attribute values into text lines on a stream. mtlPutAttribute fetches a value, copies it,
// brings addresses into the network's form and passes the copy to mtlPutLine, which chooses
// between a wrapped header line, an address list and a block under a line-count marker.
// mtlPutWrapped does the cutting for headers and blocks, and runs without a stream when only the
// count is wanted. The line width, the cached options and the infotype table are shared by all
// calls, so they should be set before writing begins.
const char kSrc[] = "\\dev\\deroz\\src\\mtlput.cpp";

uint16_t gLineWidth = 76;  // configuration keyword 15, as the driver's log-in sets it
bool gOptionsLoaded = false;
TransportOptions gOptions;

// Loaded on first use and kept until mtlForgetOptions; changed options have no effect here before
// that call. If loading fails, default-constructed options are cached in the same way.
const TransportOptions& options() {
  if (!gOptionsLoaded) {
    if (mtlGetDefaultOptions(&gOptions) != 0) gOptions = TransportOptions{};
    gOptionsLoaded = true;
  }
  return gOptions;
}

// Soft line breaks are on unless the options' byte at offset 5 is 2.
bool softBreaks() {
  uint8_t bytes[kMtlOptionsSize];
  mtlOptionsToBytes(options(), bytes);
  return bytes[5] != 2;
}

StatusCode out(MtlStream* s, const void* data, size_t n) {
  // A null stream swallows the output and reports success. lineCount relies on this to run the
  // real wrapping code and learn the count without writing.
  if (!s || n == 0) return 0;
  return s->ops->write(s->ctx, static_cast<const uint8_t*>(data), n);
}
StatusCode outText(MtlStream* s, const char* text) { return out(s, text, std::strlen(text)); }

bool isText(uint16_t type) { return type == kValText || type == kValText2 || type == kValAddress; }

// The text of a single value as the writer puts it; status of a coercion.
StatusCode textOf(const AttrValue* v, std::vector<uint8_t>* text) {
  text->clear();
  if (isText(v->type)) {
    // Byte 0 of the payload is the length, the characters follow it.
    text->assign(v->payload.begin() + 1, v->payload.begin() + 1 + v->payload[0]);
    return 0;
  }
  if (v->type == kValLongText || v->type == kValMultiText) {
    *text = valBytesOf(*v);
    return 0;
  }
  if (v->type & kValListBit) {
    MemHandle joined = nullptr;
    const uint8_t comma[] = {1, ','};
    // A list becomes one text with commas between its elements, bounded by kMtlTextMax.
    StatusCode st = intlJoinListSep(valGetHandle(v->payload.data()), &joined, kMtlTextMax, comma);
    // Checked before the status, so a joined text is released even when the join reports an error.
    if (joined) {
      int32_t size = memGetHandleSizeLong(joined);
      uint8_t* p = memLockHandle(joined);
      if (p && size > 0) text->assign(p, p + size);
      memUnlockHandle(joined);
      memDisposeHandle(joined);
    }
    return st;
  }
  // Any other type is turned into text on a copy, so the caller's value keeps its type.
  AttrValue copy;
  if (StatusCode st = valCopy(v, &copy)) return st;
  StatusCode st = valCoerce(valMask({kValText}), &copy);
  if (st == 0) text->assign(copy.payload.begin() + 1, copy.payload.begin() + 1 + copy.payload[0]);
  valFree(&copy);
  return st;
}

bool isBlank(uint8_t c) { return c == ' ' || c == '\t'; }

// A header-style line that the scanner would not read back as written: line
// ends, a leading blank (skipped after the colon) or a text that reads as a
// line-count marker. Such texts go out in the marker form instead.
bool needsMarkerForm(const std::vector<uint8_t>& t) {
  if (t.empty()) return false;
  if (isBlank(t[0])) return true;
  if (std::find_if(t.begin(), t.end(), [](uint8_t c) { return c == '\r' || c == '\n'; }) != t.end()) return true;
  return mtlLooksLikeMarker(t.data(), t.size());
}

StatusCode lineCount(const std::vector<uint8_t>& text, bool soft, uint16_t* lines) {
  return mtlPutWrapped(nullptr, 0, text.data(), text.size(), false, soft, lines);
}

// The marker and the text; `lines` is the text's count, taken before
// anything was written so that a refused text leaves no half line.
StatusCode putMarkerBlock(MtlStream* s, const std::vector<uint8_t>& text, bool soft, uint16_t lines) {
  char marker[40];
  // The two endings complete the word "line": 1 gives "(1 line follows)" and 3 gives "(3 lines
  // follow)". The number must come from the same text and the same soft setting as the block
  // below, or it will not match the lines written.
  std::snprintf(marker, sizeof marker, "(%u line%s\r\n", unsigned(lines), lines == 1 ? " follows)" : "s follow)");
  if (StatusCode st = outText(s, marker)) return st;
  uint16_t written = 0;
  return mtlPutWrapped(s, 0, text.data(), text.size(), false, soft, &written);
}

// Decides which values get no line at all, not even a name: a false flag, an empty long text, and
// a list that is null, empty or cannot be counted. An empty single text is not among them and goes
// out as the name with nothing after it.
bool writesNothing(const AttrValue* v) {
  if (v->type == kValBool) return v->payload[0] == 0;
  if (v->type == kValLongText || v->type == kValMultiText) return valBytesOf(*v).empty();
  if (v->type & kValListBit) {
    uint16_t n = 0;
    MemHandle list = valGetHandle(v->payload.data());
    return !list || lstCount(list, &n) != 0 || n == 0;
  }
  return false;
}

StatusCode putName(MtlStream* s, const PStrByte* name, size_t* column) {
  *column = 0;
  if (!name) return 0;
  if (StatusCode st = out(s, name + 1, name[0])) return st;
  *column = size_t(name[0]) + 2;
  return outText(s, ": ");
}

}  // namespace

void mtlForgetOptions() { gOptionsLoaded = false; }

void mtlSetLineWidth(uint16_t width) { gLineWidth = width; }
uint16_t mtlLineWidth() { return gLineWidth; }

// Cuts the text into pieces, writes them and counts them in lines. Header mode prefers to break
// after commas and indents continuation lines by one space; otherwise breaks fall at line ends,
// spaces or the width. An empty header text still writes its line end and counts 1, while an empty
// block writes nothing and counts 0.
StatusCode mtlPutWrapped(MtlStream* s, size_t column, const uint8_t* text, size_t length, bool header, bool soft,
                         uint16_t* lines) {
  *lines = 0;
  if (!header && gLineWidth == 0) return logErrorAt(kSrc, __LINE__)(kMtlBadArgument, "line width 0");
  // Carriage returns are dropped before measuring, so that the pieces the
  // scanner counts are the pieces written.
  std::vector<uint8_t> t;
  // With the text's own carriage returns gone, the doubled one in a soft break below can only come
  // from this writer.
  t.reserve(length);
  for (size_t i = 0; i < length; ++i)
    if (text[i] != '\r') t.push_back(text[i]);
  // Without soft breaks a piece is one character longer. At width 76, 100 characters with no space
  // split into 77 and 23; with soft breaks they split into 76 and 24.
  const size_t width = header ? kMtlHeaderWidth : (soft ? gLineWidth : size_t(gLineWidth) + 1);
  if (header && t.empty()) {
    *lines = 1;
    return outText(s, "\r\n");
  }
  // c is the column already used on the current line. At a header width of 74, a name and colon
  // filling 9 columns leave room for 65 characters, and a continuation line, starting at column 1,
  // has room for 73.
  size_t pos = 0, c = column;
  while (pos < t.size()) {
    // A name wider than the line still leaves room for two characters.
    const size_t room = width > c + 1 ? width - c : 2;
    const size_t rest = t.size() - pos;
    bool lineEnd = false, softBreak = false;
    size_t n = 0, consumed = 0;
    const uint8_t* at = t.data() + pos;
    // Only the part that fits is searched; a line end further on is found by a later round.
    const uint8_t* lf = static_cast<const uint8_t*>(std::memchr(at, '\n', std::min(rest, room)));
    if (rest <= room) {
      // Everything left fits; inner line ends become line ends.
      for (size_t i = 0; i < rest; ++i) {
        // Each inner line end counts as a line of its own: "a\nb" makes 2, one here and one for
        // the end of the piece. In a header the added space marks what follows as a continuation.
        if (at[i] == '\n') {
          if (StatusCode st = outText(s, header ? "\r\n " : "\r\n")) return st;
          ++*lines;
        } else if (StatusCode st = out(s, at + i, 1)) {
          return st;
        }
      }
      consumed = rest;
      lineEnd = true;
    } else if (lf) {
      n = size_t(lf - at);
      // The line feed is consumed but not written; the line end below takes its place.
      consumed = n + 1;
      lineEnd = true;
      if (StatusCode st = out(s, at, n)) return st;
    } else if (header) {
      if (at[room - 1] == ',') {
        n = room - 1;
      } else {
        // Looks back for the last comma, so that the break falls between list elements; the comma
        // stays on the line it ends.
        size_t k = room - 1;
        while (k > 0 && at[k - 1] != ',') --k;
        if (k > 0) {
          n = k;
        } else if (rest <= 512) {
          // No comma fits in the room. With at most 512 characters left, the line is allowed to
          // run past the width, up to and including the next comma or to the end of the text,
          // rather than split an element. Only a longer rest is cut inside the room.
          const uint8_t* comma = static_cast<const uint8_t*>(std::memchr(at + room, ',', rest - room));
          n = comma ? size_t(comma - at) + 1 : rest;
        } else {
          n = room - 1;
        }
      }
      if (n == 0) n = 1;
      consumed = n;
      if (StatusCode st = out(s, at, n)) return st;
    } else {
      n = room;
      if (soft) {
        // Breaks after the last space, which stays on this line; a word that fills the whole room
        // is cut at its edge.
        size_t k = room;
        while (k > 0 && at[k - 1] != ' ') --k;
        if (k > 0) n = k;
      }
      consumed = n;
      softBreak = true;
      if (StatusCode st = out(s, at, n)) return st;
    }
    pos += consumed;
    const bool more = pos < t.size();
    if (lineEnd || header) {
      if (StatusCode st = outText(s, "\r\n")) return st;
      if (header && more)
        if (StatusCode st = outText(s, " ")) return st;
    } else if (softBreak && soft) {
      // The doubled carriage return sets a soft break apart from a real line end, which has one.
      // With soft breaks off nothing is written between two pieces.
      if (StatusCode st = outText(s, "\r\r\n")) return st;
    }
    // Pieces are counted even where no break was written, so the count follows the cutting and not
    // the line ends in the output.
    ++*lines;
    // The continuation space written above already takes one column.
    c = header && more ? 1 : 0;
  }
  return 0;
}

// Writes whole addresses, comma separated, and never splits one: an address longer than the line
// gets a line to itself. Each is brought to canonical form and then passed to the driver's hook
// before it is measured, because both may change its length.
StatusCode mtlPutAddressList(MtlStream* s, const AttrValue* v, size_t column) {
  if (!(v->type & kValListBit)) return logErrorAt(kSrc, __LINE__)(kMtlBadArgument, "not a list");
  MemHandle list = valGetHandle(v->payload.data());
  uint16_t count = 0;
  if (list)
    if (StatusCode st = lstCount(list, &count)) return st;
  std::vector<uint8_t> line;
  bool firstLine = true;
  // Every line after the first starts with a space that marks it as a continuation. The name's
  // column counts for the first line only, so it is cleared here.
  auto flush = [&]() -> StatusCode {
    if (!firstLine)
      if (StatusCode st = outText(s, " ")) return st;
    if (StatusCode st = out(s, line.data(), line.size())) return st;
    line.clear();
    firstLine = false;
    column = 0;
    return outText(s, "\r\n");
  };
  for (uint16_t i = 0; i < count; ++i) {
    uint8_t element[260] = {};
    uint16_t full = 0;
    if (StatusCode st = lstGetEx(list, i, element, sizeof element, &full)) return st;
    // The longest length-prefixed text is 255 characters plus the length byte, so a larger element
    // is refused, not cut.
    if (full > 256) return logErrorAt(kSrc, __LINE__)(kMtlBadArgument, "address of %u bytes", unsigned(full));
    PStrByte canonical[256];
    if (StatusCode st = mtlCanonicalAddress(element, canonical)) return st;
    if (StatusCode st = mtlDriverPutAddrHook(canonical)) return st;
    std::vector<uint8_t> piece(canonical + 1, canonical + 1 + canonical[0]);
    if (i + 1 < count) piece.push_back(',');
    // The one column beyond the address is the room for its comma.
    if (!line.empty() && column + line.size() + canonical[0] + 1 > kMtlHeaderWidth)
      if (StatusCode st = flush()) return st;
    line.insert(line.end(), piece.begin(), piece.end());
  }
  // firstLine is still set when the list was empty or nothing was flushed yet, so at least one
  // line end is always written after the name.
  if (!line.empty() || firstLine) return flush();
  return 0;
}

// Writes the value without a name; column says how much of the line the caller has already used.
// An address list reports 1 line however many it fills, while other values report what
// mtlPutWrapped counted.
StatusCode mtlPutText(MtlStream* s, size_t column, const AttrValue* v, bool longText, uint16_t* lines) {
  *lines = 0;
  if ((v->type & kValListBit) && (v->type & kValTypeBits) == kValAddress) {
    *lines = 1;
    return mtlPutAddressList(s, v, column);
  }
  std::vector<uint8_t> text;
  if (StatusCode st = textOf(v, &text)) return logErrorAt(kSrc, __LINE__)(st, "value of type %u", unsigned(v->type));
  return mtlPutWrapped(s, column, text.data(), text.size(), !longText, longText && softBreaks(), lines);
}

StatusCode mtlPutLine(MtlStream* s, const PStrByte* name, const AttrValue* v) {
  if (writesNothing(v)) return 0;
  const bool isAddressList = (v->type & kValListBit) && (v->type & kValTypeBits) == kValAddress;
  std::vector<uint8_t> text;
  bool marker = v->type == kValLongText || v->type == kValMultiText;
  if (!marker && !isAddressList) {
    if (StatusCode st = textOf(v, &text)) return logErrorAt(kSrc, __LINE__)(st, "value of type %u", unsigned(v->type));
    // A short text can still need the marker form, for example when it contains a line end.
    marker = needsMarkerForm(text);
  } else if (marker) {
    text = valBytesOf(*v);
  }
  const bool soft = softBreaks();
  uint16_t lines = 0;
  if (marker)
    if (StatusCode st = lineCount(text, soft, &lines)) return st;
  size_t column = 0;
  if (StatusCode st = putName(s, name, &column)) return st;
  if (marker) return putMarkerBlock(s, text, soft, lines);
  if (isAddressList) return mtlPutAddressList(s, v, column);
  return mtlPutWrapped(s, column, text.data(), text.size(), true, false, &lines);
}

// A long text goes out here without a marker: the name, a line end, then the lines of
// mtlPutLongText. All other types take the usual path through mtlPutLine.
StatusCode mtlPutValue(MtlStream* s, const PStrByte* name, const AttrValue* v) {
  if (v->type != kValLongText) return mtlPutLine(s, name, v);
  if (writesNothing(v)) return 0;
  // Refused before the name is written: no half line is left behind.
  if (gLineWidth == 0) return logErrorAt(kSrc, __LINE__)(kMtlBadArgument, "line width 0");
  size_t column = 0;
  if (StatusCode st = putName(s, name, &column)) return st;
  if (StatusCode st = outText(s, "\r\n")) return st;
  return mtlPutLongText(s, v);
}

// Wraps by words and writes no line count. At width 10, "hello world again" becomes "hello ",
// "world " and "again", the space staying at the end of the broken line.
StatusCode mtlPutLongText(MtlStream* s, const AttrValue* v) {
  if (gLineWidth == 0) return logErrorAt(kSrc, __LINE__)(kMtlBadArgument, "line width 0");
  const size_t width = std::min<size_t>(gLineWidth, 255);
  const char* softBreak = softBreaks() ? "\r\n" : "\n";
  std::vector<uint8_t> t;
  for (uint8_t c : valBytesOf(*v))
    if (c != '\r') t.push_back(c);
  auto isSep = [](uint8_t c) { return c == ' ' || c == ',' || c == '\t'; };
  size_t pos = 0;
  while (pos < t.size()) {
    size_t col = 0, i = pos;
    while (i < t.size() && t[i] != '\n') {
      // A tab is measured as 5 columns but written as the single character it is.
      const size_t w = t[i] == '\t' ? 5 : 1;
      // The first character is accepted whatever its width, so every round moves forward even at a
      // width below 5.
      if (col + w > width && i > pos) break;
      col += w;
      ++i;
    }
    if (i >= t.size() || t[i] == '\n') {
      if (StatusCode st = out(s, t.data() + pos, i - pos)) return st;
      if (StatusCode st = outText(s, "\r\n")) return st;
      // Steps over the line feed. At the end of the text this passes the size and ends the loop,
      // after the last line has received its line end as well.
      pos = i + 1;
      continue;
    }
    // Full line: break after the last run of separators.
    size_t end = i;
    // Searches back for the last separator. If there is none beyond the first character, end stays
    // at i and the word is cut at the width.
    size_t k = i;
    while (k > pos + 1 && !isSep(t[k - 1])) --k;
    if (k > pos + 1) {
      size_t runStart = k - 1;
      while (runStart > pos + 1 && isSep(t[runStart - 1])) --runStart;
      // At most 11 characters of a run of separators stay on this line: of 15 spaces, 11 end the
      // line and 4 start the next.
      end = std::min(k, runStart + 11);
    }
    if (StatusCode st = out(s, t.data() + pos, end - pos)) return st;
    if (StatusCode st = outText(s, softBreak)) return st;
    pos = end;
    if (pos < t.size() && t[pos] == '\n') ++pos;  // a line end right after a soft break is consumed
  }
  return 0;
}

// ---- infotype names on the wire ----------------------------------------------------------
namespace {

const MtlInfotypeOps* gInfotypes = nullptr;

void setPStr(PStrByte out[256], const std::string& text) {
  const size_t n = std::min<size_t>(text.size(), 255);
  out[0] = uint8_t(n);
  std::memcpy(out + 1, text.data(), n);
}

}  // namespace

// The table is not copied and must stay alive; null is allowed and makes every name unknown.
void mtlSetInfotypeOps(const MtlInfotypeOps* ops) { gInfotypes = ops; }

StatusCode mtlInfotypeToWire(PStrByte name[256]) {
  if (!name) return logErrorAt(kSrc, __LINE__)(kMtlBadArgument, "no name");
  std::string alias;
  const std::string text(reinterpret_cast<const char*>(name + 1), name[0]);
  // An infotype the registry does not know travels as the plain memo type.
  if (!gInfotypes || !gInfotypes->alias || gInfotypes->alias(text, &alias) != 0 || alias.empty()) alias = "Memo";
  setPStr(name, alias);
  return 0;
}

StatusCode mtlInfotypeFromWire(PStrByte alias[256]) {
  if (!alias) return logErrorAt(kSrc, __LINE__)(kMtlBadArgument, "no alias");
  std::string name;
  const std::string text(reinterpret_cast<const char*>(alias + 1), alias[0]);
  // An alias the registry does not know is kept as received.
  if (!gInfotypes || !gInfotypes->nameByAlias || gInfotypes->nameByAlias(text, &name) != 0 || name.empty())
    return 0;
  setPStr(alias, name);
  return 0;
}

// ---- attributes of a message ---------------------------------------------------------------
namespace {

bool isAddressValue(const AttrValue& v) { return (v.type & kValTypeBits) == kValAddress; }

// A null list or a failed count gives 0, so callers treat an unreadable list as empty.
uint16_t listCount(const AttrValue& v) {
  uint16_t n = 0;
  MemHandle list = valGetHandle(v.payload.data());
  if (!list || lstCount(list, &n) != 0) return 0;
  return n;
}

// Expands every element of an address list (or the single address) in place.
StatusCode expandAll(AttrValue* v) {
  if (!(v->type & kValListBit)) {
    PStrByte name[256];
    std::memcpy(name, v->payload.data(), size_t(v->payload[0]) + 1);
    mtlDriverExpandName(name);
    // The original type is handed back in, so a single address remains an address and does not
    // become plain text.
    valSetText(v, name, AttrType(v->type));
    return 0;
  }
  MemHandle list = valGetHandle(v->payload.data());
  const uint16_t n = listCount(*v);
  for (uint16_t i = 0; i < n; ++i) {
    uint8_t element[260] = {};
    uint16_t full = 0;
    if (StatusCode st = lstGetEx(list, i, element, sizeof element, &full)) return st;
    mtlDriverExpandName(element);
    if (StatusCode st = lstReplacePStr(list, i, element)) return st;
  }
  return 0;
}

// The one recipient equals the sender: it is expanded to its full form.
bool soleRecipientIsSender(void* message, const AttrValue& recipients, bool byText) {
  if (!(recipients.type & kValListBit) || listCount(recipients) != 1) return false;
  AttrValue sender;
  if (mtlGetMessageAttr(message, 2, &sender) != 0 || !isAddressValue(sender) || (sender.type & kValListBit))
    return false;
  uint8_t element[260] = {};
  uint16_t full = 0;
  if (lstGetEx(valGetHandle(recipients.payload.data()), 0, element, sizeof element, &full) != 0) return false;
  if (byText) return intlCompareP(element, sender.payload.data()) == 0;
  AttrValue one;
  valSetText(&one, element, kValAddress);
  return mtlDriverAddrCompare(&one, &sender) == 0;
}

// A deep copy of an address value in the network's form. The driver may
// put a new list into the copy; both lists are then the caller's to free.
struct Converted {
  AttrValue value;
  AttrValue replaced;  // the copy's own list when the driver made a new one
  bool madeList = false;
  // Runs on every return path, so the functions using this type need no clean-up of their own.
  ~Converted() {
    valFree(&value);
    if (madeList) valFree(&replaced);
  }
};

StatusCode convertAddresses(uint16_t attr, Converted* c) {
  // The present list is remembered before the driver call, which may put another one in its place.
  c->replaced = c->value;
  bool made = false;
  StatusCode st = mtlDriverAddrAttrText(attr, &c->value, 0, &made);
  // Set before the status is tested, so a new list is released after a failure too. The handles
  // are compared because the same list in both values would otherwise be freed twice.
  c->madeList = made && valGetHandle(c->value.payload.data()) != valGetHandle(c->replaced.payload.data());
  if (st) return logErrorAt(kSrc, __LINE__)(st, "addresses of attribute %u", unsigned(attr));
  return 0;
}

}  // namespace

StatusCode mtlPutAttachmentNames(MtlStream* s, const PStrByte* name, const AttrValue* v, bool keepPaths) {
  // Paths that are to be kept, and values that are not a list, are written unchanged.
  if (keepPaths || !(v->type & kValListBit)) return mtlPutLine(s, name, v);
  ListHandle names = nullptr;
  if (StatusCode st = lstCreate(int16_t(kValText2), -1, 0, &names)) return logErrorAt(kSrc, __LINE__)(st, nullptr);
  MemHandle list = valGetHandle(v->payload.data());
  const uint16_t n = listCount(*v);
  StatusCode st = 0;
  for (uint16_t i = 0; st == 0 && i < n; ++i) {
    uint8_t element[260] = {};
    uint16_t full = 0;
    st = lstGetEx(list, i, element, sizeof element, &full);
    if (st) break;
    const std::string path(reinterpret_cast<const char*>(element + 1), element[0]);
    PStrByte file[256];
    mtlNormalizePath(path.c_str(), file);
    st = lstInsertPStr(names, -1, file);
  }
  AttrValue reduced;
  if (st == 0) st = valSetList(&reduced, names);
  if (st) {
    // Until valSetList succeeds the new list belongs to this function; afterwards it is part of
    // reduced and is released through valFree.
    memDisposeHandle(names);
    return logErrorAt(kSrc, __LINE__)(st, "attachment names");
  }
  st = mtlPutLine(s, name, &reduced);
  valFree(&reduced);
  return st;
}

// Writes one attribute of the message, or nothing. Attributes that are missing, empty or filtered
// out return 0, so a caller can go through a range of numbers without treating gaps as errors. The
// name buffer is filled from the attribute definitions when they know the number.
StatusCode mtlPutAttribute(void* message, MtlStream* s, uint16_t attr, PStrByte name[256], bool addresses,
                           bool checkNameKind, bool packableOnly) {
  if (!name) return logErrorAt(kSrc, __LINE__)(kMtlBadArgument, "no name buffer");
  const MtlAttrDefOps* defs = mtlAttrDefs();
  if (packableOnly) {
    uint8_t packable = 0;
    // Without definitions nothing can be shown to be packable, so nothing is written.
    if (!defs || !defs->property || defs->property(attr, kMtlPropPackable, &packable) != 0 || packable == 0) return 0;
  }
  // The attachment records travel as attachments, never as a line.
  if (attr == 26) return 0;
  AttrValue keep;
  // A missing attribute, or one that is not a flag, means that paths are reduced to file names.
  const bool keepPaths = mtlGetMessageAttr(message, kMtlAttrKeepPaths, &keep) == 0 && keep.type == kValBool &&
                         keep.payload[0] != 0;
  AttrValue raw;
  StatusCode st = mtlGetMessageAttr(message, attr, &raw);
  if (st == kMtlNotFound) return 0;
  if (st) return st;
  if ((raw.type & kValListBit) && listCount(raw) == 0) return 0;
  uint16_t kind = 0;
  const bool fetched = defs && defs->name && defs->name(attr, name, &kind) == 0;
  if (checkNameKind && (!fetched || kind != kMtlNameKindAttr)) return 0;
  // Without a definition the name already in the buffer is used, so the caller must set its length
  // byte, to 0 if it has none to offer.
  if (!fetched && name[0] == 0) return 0;
  // The lines are written from a copy: writing does not change the message.
  Converted c;
  if ((st = valCopy(&raw, &c.value))) return logErrorAt(kSrc, __LINE__)(st, "attribute %u", unsigned(attr));
  if (addresses && isAddressValue(c.value)) {
    // When the only recipient of attribute 69 is the sender, the address is expanded and the
    // driver's conversion is skipped. Other recipients are converted first and then expanded.
    // Attribute 2 itself is written as it stands.
    if (attr == 69 && soleRecipientIsSender(message, c.value, false)) {
      if ((st = expandAll(&c.value))) return logErrorAt(kSrc, __LINE__)(st, "recipients");
    } else if (attr != 2) {
      if ((st = convertAddresses(attr, &c))) return st;
      if (attr == 69 && (st = expandAll(&c.value))) return logErrorAt(kSrc, __LINE__)(st, "recipients");
    }
  }
  // Attribute 9 holds the attachment names, which may need their paths removed first.
  if (attr == 9) return mtlPutAttachmentNames(s, name, &c.value, keepPaths);
  return mtlPutLine(s, name, &c.value);
}

// Unlike mtlPutAttribute, this changes the message: the converted addresses replace the stored
// ones. Nothing is written to a stream, and all converted attributes are expanded, not just 69. A
// null value, a value without addresses and attribute 2 return 0 and leave the message alone.
StatusCode mtlPutConvertAddresses(void* message, uint16_t attr, const AttrValue* value) {
  if (!value || !isAddressValue(*value)) return 0;
  Converted c;
  if (StatusCode st = valCopy(value, &c.value)) return logErrorAt(kSrc, __LINE__)(st, "attribute %u", unsigned(attr));
  bool handled = false;
  // The sender is compared by text here, whereas mtlPutAttribute asks the driver.
  if (attr == 69 && soleRecipientIsSender(message, c.value, true)) {
    if (StatusCode st = expandAll(&c.value)) return logErrorAt(kSrc, __LINE__)(st, "recipients");
    uint8_t element[260] = {};
    uint16_t full = 0;
    if (lstGetEx(valGetHandle(c.value.payload.data()), 0, element, sizeof element, &full) == 0)
      mtlDriverPutAddrHook(element);
    handled = true;
  } else if (attr != 2) {
    if (StatusCode st = convertAddresses(attr, &c)) return st;
    if (StatusCode st = expandAll(&c.value)) return logErrorAt(kSrc, __LINE__)(st, "addresses");
    handled = true;
  }
  if (!handled) return 0;
  // The message takes over the converted value.
  MtlAttrEntry e;
  e.attr = attr;
  e.changed = 1;
  e.value = c.value;
  if (StatusCode st = mtlPutMessageAttr(message, e)) return st;
  // Emptied only after the message accepted the value, so that the destructor does not free what
  // the message now holds. If storing fails, the destructor releases it as usual.
  valSetEmpty(&c.value);
  mtlMarkMessageChanged(message);
  return 0;
}
