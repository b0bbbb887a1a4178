// Attribute text lines, the scanner primitives: header names, value lines
// with their continuations, line-count markers and the kept lines.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "deroz.h"
#include "derozint.h"
#include "env.h"
#include "fil.h"
#include "intl.h"
#include "log.h"

namespace {

const char kSrc[] = "\\dev\\deroz\\src\\mtlscan.cpp";

// Kept lines gather here over several scanner calls until mtlScanSaveKeptLines moves them into the
// message. The state is shared by the whole module, so one message must be finished or reset
// before the next is scanned, or its lines would end up in the wrong message.
std::vector<uint8_t> gKept;
bool gHaveKept = false;
constexpr ConfigKeyword kKwContinuation = 47;  // how continuation lines join (default 1)
// Set by mtlScanBody when a nameless text turns out to open with the infotype name and a colon;
// cleared together with the kept lines.
bool gHeaderBlockSeen = false;

// Lf also covers a last line without a line end. Eof means that nothing at all was read. Chunk and
// SoftBreak mean that the logical line goes on in the next unit.
enum class LineEnd { Lf, Chunk, Eof, SoftBreak };

int16_t getc(MtlStream* s) { return s->ops->getc(s->ctx); }
void ungetc(MtlStream* s) { s->ops->ungetc(s->ctx); }

// One line into dest; chunk 0 = no limit. Returns how the line ended.
LineEnd readLine(MtlStream* s, std::vector<uint8_t>* dest, bool skipBlanks, bool softMode, size_t chunk,
                 bool* cut) {
  // Counts characters of this call, including those dropped at the text limit, while dest may
  // already hold text from earlier calls. The chunk limit must therefore not be taken from
  // dest->size().
  size_t count = 0;
  bool any = false;
  int16_t c = getc(s);
  if (skipBlanks)
    while (c == ' ' || c == '\t') {
      any = true;
      c = getc(s);
    }
  for (;; c = getc(s)) {
    // The end of the stream after at least one character, even a skipped blank, counts as a normal
    // line end, so an unterminated last line is not lost.
    if (c < 0) return any ? LineEnd::Lf : LineEnd::Eof;
    any = true;
    if (c == '\n') return LineEnd::Lf;
    if (c == '\r') {
      // Carriage returns are never stored. In soft mode CR CR LF is a soft break; after any other
      // sequence the character that did not fit is put back and the returns are dropped.
      if (!softMode) continue;
      int16_t d = getc(s);
      if (d != '\r') {
        if (d >= 0) ungetc(s);
        continue;
      }
      int16_t e = getc(s);
      if (e == '\n') return LineEnd::SoftBreak;
      if (e >= 0) ungetc(s);
      continue;
    }
    // Past the limit the line is still read to its end, so the stream stays at a line boundary and
    // just the surplus is lost.
    if (dest->size() < kMtlTextMax)
      dest->push_back(uint8_t(c));
    else
      *cut = true;
    ++count;
    // Returns before looking at what follows, so a line of exactly chunk characters leaves its
    // line end unread. mtlScanMessage takes care of that after the last unit of a block.
    if (!softMode && chunk && count == chunk) return LineEnd::Chunk;
  }
}

// A driver of kind 0 reads in fixed chunks of 512 characters too.
size_t chunkSize(bool fixedChunk) {
  return fixedChunk || mtlGetPlatformCode() == 0 ? 512 : size_t(mtlLineWidth()) + 1;
}

// Matches "(# line% follow$)" against text; returns the count when it does.
template <typename Next>
bool matchMarker(Next next, std::vector<uint8_t>* read, uint16_t* count) {
  // Matches one character without regard to case; ch must be lower case. The character is recorded
  // before the comparison, so after a mismatch it is the last one in read, which mtlScanMarker
  // relies on to put it back.
  auto want = [&](char ch) {
    int16_t c = next();
    if (c < 0) return false;
    read->push_back(uint8_t(c));
    return std::tolower(c) == ch;
  };
  if (!want('(')) return false;
  uint32_t n = 0;
  int digits = 0;
  int16_t c;
  for (;;) {
    c = next();
    if (c < 0) return false;
    read->push_back(uint8_t(c));
    if (c < '0' || c > '9') break;
    n = n * 10 + uint32_t(c - '0');
    // At most five digits and at most 65535, since the count goes out as 16 bits: 65535 passes,
    // 65536 and 000012 do not.
    if (++digits > 5 || n > 65535) return false;
  }
  if (digits == 0 || c != ' ') return false;
  for (const char* p = "line"; *p; ++p)
    if (!want(*p)) return false;
  // The plural moves between the words: "(1 line follows)" but "(2 lines follow)". A count of 0
  // takes neither s and matches "(0 line follow)".
  if (n >= 2 && !want('s')) return false;
  for (const char* p = " follow"; *p; ++p)
    if (!want(*p)) return false;
  if (n == 1 && !want('s')) return false;
  if (!want(')')) return false;
  *count = uint16_t(n);
  return true;
}

StatusCode setLongText(AttrValue* v, const std::vector<uint8_t>& text) {
  valSetEmpty(v);
  if (StatusCode st = valSetLongText(v, text.data(), text.size()))
    return logErrorAt(kSrc, __LINE__)(st, "long text of %u bytes", unsigned(text.size()));
  return 0;
}

}  // namespace

void mtlSetContinuationMode(int16_t mode) { envSetSettingNumber(kKwContinuation, mode); }

// Tests the start of a text in memory with the same matcher the receiver uses. Text after the
// closing parenthesis does not matter, and a text that ends too early is no marker.
bool mtlLooksLikeMarker(const uint8_t* text, size_t length) {
  size_t at = 0;
  std::vector<uint8_t> read;
  uint16_t count = 0;
  return matchMarker([&]() -> int16_t { return at < length ? int16_t(text[at++]) : int16_t(-1); }, &read, &count);
}

// Returns true with a name, or with an empty name at a blank line, and false at the end of the
// stream. blankLine is also an input: when it is already true, a leading line break is not tested
// but collected like any other character.
bool mtlScanHeaderName(MtlStream* s, PStrByte name[256], bool* blankLine, bool* hasColon) {
  name[0] = 0;
  *hasColon = false;
  int16_t c = getc(s);
  bool skipped = false;
  // Digits before the name are dropped, so "12Subject:" gives "Subject". After digits a line break
  // no longer counts as a blank line.
  while (c >= '0' && c <= '9') {
    skipped = true;
    c = getc(s);
  }
  if (!skipped && !*blankLine) {
    if (c == '\n') {
      *blankLine = true;
      return true;
    }
    if (c == '\r') {
      int16_t d = getc(s);
      if (d == '\n') {
        *blankLine = true;
        return true;
      }
      if (d >= 0) ungetc(s);
    }
  }
  std::vector<uint8_t> collected;
  for (;; c = getc(s)) {
    if (c < 0) {
      // Text left over without a colon goes to the kept lines, cut to the 255 characters a length
      // byte can express. A lone line feed is not worth keeping.
      if (!collected.empty() && !(collected.size() == 1 && collected[0] == '\n')) {
        PStrByte text[256];
        text[0] = uint8_t(std::min<size_t>(collected.size(), 255));
        std::memcpy(text + 1, collected.data(), text[0]);
        mtlScanKeepLine(text, nullptr, false);
      }
      return false;
    }
    if (c == ':') {
      while (!collected.empty() && collected.back() == ' ') collected.pop_back();
      name[0] = uint8_t(collected.size());
      if (!collected.empty()) std::memcpy(name + 1, collected.data(), collected.size());
      // Blanks after the colon are eaten here, so the value starts at its first other character
      // and mtlScanMarker can see a parenthesis at once.
      do c = getc(s);
      while (c == ' ' || c == '\t');
      if (c >= 0) ungetc(s);
      *hasColon = true;
      return true;
    }
    // A name is full at 255 characters. The 256th is put back and hasColon stays false, which
    // tells the caller that this is a piece of text and not a header; the next call goes on right
    // behind it.
    if (collected.size() == 255) {
      name[0] = 255;
      std::memcpy(name + 1, collected.data(), 255);
      ungetc(s);
      return true;
    }
    collected.push_back(uint8_t(c));
  }
}

// Appends to dest without clearing it. soft is true for a full chunk and a soft break, but also
// when nothing was left to read. On kMtlTooLong dest still holds the text up to the limit.
StatusCode mtlScanReadLine(MtlStream* s, std::vector<uint8_t>* dest, bool skipBlanks, bool* soft, bool softMode,
                           bool fixedChunk) {
  bool cut = false;
  LineEnd end = readLine(s, dest, skipBlanks, softMode, chunkSize(fixedChunk), &cut);
  *soft = end != LineEnd::Lf;
  return cut ? kMtlTooLong : 0;
}

StatusCode mtlScanMarker(MtlStream* s, std::vector<uint8_t>* dest, uint16_t* count, bool* isMarker) {
  *isMarker = false;
  *count = 0;
  std::vector<uint8_t> read;
  bool atEnd = false;
  if (matchMarker(
          [&]() -> int16_t {
            int16_t c = getc(s);
            if (c < 0) atEnd = true;
            return c;
          },
          &read, count)) {
    // Whatever follows the marker on its line is read and thrown away, so the stream stands at the
    // first line of the block.
    std::vector<uint8_t> rest;
    bool cut = false;
    readLine(s, &rest, false, false, 0, &cut);
    *isMarker = true;
    return 0;
  }
  // Not a marker: the characters read so far start the value; the one that
  // failed the match is read again with the rest of the line.
  if (!atEnd && !read.empty()) {
    // For "(see note)" the match fails at "s": "(" goes to dest, "s" is put back and the line read
    // adds "see note)". Putting it back matters most when it is a line feed, as the read would
    // otherwise swallow the next line. At the end of the stream nothing failed to match, so all of
    // read is text.
    read.pop_back();
    ungetc(s);
  }
  for (uint8_t c : read)
    if (c != '\r') dest->push_back(c);
  bool cut = false;
  readLine(s, dest, false, false, 0, &cut);
  return cut ? kMtlTooLong : 0;
}

// Reads the value after a header name: a marker block of counted lines, or one line with its
// continuation lines. An empty name hands the stream to mtlScanBody, which comes back here with a
// real name if it finds a header block.
StatusCode mtlScanMessage(MtlStream* s, const PStrByte* name, AttrValue* value, MtlScanFile* file) {
  valSetEmpty(value);
  if (!name || name[0] == 0) {
    PStrByte bodyName[256];
    bool cut = false;
    return mtlScanBody(s, bodyName, value, file, &cut);
  }
  TransportOptions opt;
  if (mtlGetDefaultOptions(&opt) != 0) opt = TransportOptions{};
  const bool softMode = opt.lineBreakStyle != 2;
  const bool joinMode = softMode && !mtlDriverRecvScanFlag();
  // The setting counts just in join mode; otherwise continuation lines are joined as in mode 1.
  const int32_t joining = joinMode ? envSettingNumber(kKwContinuation) : 1;
  std::vector<uint8_t> text;
  uint16_t count = 0;
  bool isMarker = false;
  StatusCode st = mtlScanMarker(s, &text, &count, &isMarker);
  // A first line cut at the text limit is accepted as it is; other failures end the read.
  if (st != 0 && st != kMtlTooLong) return st;
  if (isMarker) {
    text.clear();
    bool cut = false;
    // The position right after the marker line, needed to read the block again if it proves too
    // long for memory. Without a file record or a stream that can tell and seek, the text is cut
    // instead.
    uint32_t blockStart = 0;
    const bool canSave = file && s->ops->tell && s->ops->seek && s->ops->tell(s->ctx, &blockStart) == 0;
    for (uint16_t i = 1; i <= count; ++i) {
      LineEnd end = readLine(s, &text, false, softMode, chunkSize(false), &cut);
      if (i == count && end == LineEnd::Chunk) {
        // The last unit filled its chunk: the line end the writer put after
        // it belongs to this block, not to the next header line.
        int16_t c = getc(s);
        if (c == '\r') c = getc(s);
        if (c >= 0 && c != '\n') ungetc(s);
      }
      // Line feeds go between units that ended in a real line end, and none after the last: two
      // lines "ab" and "cd" give "ab\ncd". Chunks and soft breaks run on without a separator.
      if (i < count && end != LineEnd::Chunk && end != LineEnd::SoftBreak && end != LineEnd::Eof) {
        if (text.size() < kMtlTextMax)
          text.push_back('\n');
        else
          cut = true;
      }
    }
    if (cut && canSave) {
      // Too long for memory: the block goes to a file, the value names it.
      if (StatusCode st = s->ops->seek(s->ctx, blockStart)) return logErrorAt(kSrc, __LINE__)(st, "seek back");
      return mtlScanSaveToFile(s, value, file);
    }
    // Logged but not returned: the shortened text still becomes the value.
    if (cut) logErrorAt(kSrc, __LINE__)(kMtlTooLong, "text cut at %u bytes", unsigned(kMtlTextMax));
    return setLongText(value, text);
  }
  // A single line and its continuation lines.
  for (;;) {
    // A leading blank or tab marks a continuation line. Any other character belongs to the next
    // header and is put back for mtlScanHeaderName.
    int16_t c = getc(s);
    if (c < 0) break;
    if (c != ' ' && c != '\t') {
      ungetc(s);
      break;
    }
    std::vector<uint8_t> line;
    bool cut = false;
    readLine(s, &line, false, false, 0, &cut);
    // With "abc" followed by a line of two blanks and "def", mode 1 gives "abc def" because the
    // second blank survives. With one blank it gives "abcdef", while modes 0 and 2 give "abc def"
    // in both cases.
    if (!joinMode || joining == 1) {
      // The one leading blank is dropped (already read).
    } else if (joining == 0) {
      line.erase(line.begin(), std::find_if(line.begin(), line.end(), [](uint8_t b) { return b != ' ' && b != '\t'; }));
      text.push_back(' ');
    } else if (joining == 2) {
      // Unlike mode 0, this removes at most one further space, so deeper indentation and tabs stay
      // in the value.
      text.push_back(' ');
      if (!line.empty() && line[0] == ' ') line.erase(line.begin());
    } else {
      return logInternalErrorAt(kSrc, __LINE__)(kMtlBadArgument, "continuation mode %ld", long(joining));
    }
    // The inner min keeps the unsigned subtraction from wrapping when text is already at or over
    // the limit.
    const size_t room = kMtlTextMax - std::min(kMtlTextMax, text.size());
    text.insert(text.end(), line.begin(), line.begin() + std::min(room, line.size()));
  }
  return setLongText(value, text);
}

// Adds "name: value" and a line end, or with withColon false just the bare text. Name "X-A" with
// value "b" as the first line makes ten bytes: the opening CR LF, "X-A: b" and its CR LF. name
// must not be null; value may be.
StatusCode mtlScanKeepLine(const PStrByte* name, const AttrValue* value, bool withColon) {
  if (!gHaveKept) {
    gKept = {'\r', '\n'};
    gHaveKept = true;
  }
  std::vector<uint8_t> add(name + 1, name + 1 + name[0]);
  if (withColon) add.insert(add.end(), {':', ' '});
  if (value) {
    if (value->type == kValText || value->type == kValText2 || value->type == kValAddress) {
      // These types hold a length byte followed by the characters, so the copy starts at the
      // second byte.
      add.insert(add.end(), value->payload.begin() + 1, value->payload.begin() + 1 + value->payload[0]);
    } else {
      std::vector<uint8_t> b = valBytesOf(*value);
      add.insert(add.end(), b.begin(), b.end());
    }
  }
  if (withColon) add.insert(add.end(), {'\r', '\n'});
  // A line is kept whole or not at all; when it does not fit, the lines kept before stay as they
  // are.
  if (gKept.size() + add.size() > kMtlTextMax) return logErrorAt(kSrc, __LINE__)(kMtlKeptFull, "kept lines full");
  gKept.insert(gKept.end(), add.begin(), add.end());
  return 0;
}

std::vector<uint8_t> mtlScanKeptLines() { return gHaveKept ? gKept : std::vector<uint8_t>{}; }

// Forgets the kept lines and the header block flag before the next message. mtlScanFree does the
// same and also gives the buffer's memory back.
void mtlScanReset() {
  gKept.clear();
  gHaveKept = false;
  gHeaderBlockSeen = false;
}

void mtlScanFree() {
  std::vector<uint8_t>().swap(gKept);
  gHaveKept = false;
  gHeaderBlockSeen = false;
}

bool mtlScanHeaderBlockSeen() { return gHeaderBlockSeen; }

// ---- attribute names in received text ---------------------------------------------------
namespace {

const MtlAttrDefOps* gAttrDefs = nullptr;

}  // namespace

// The pointer is stored, not the table, so the table must live as long as the scanner uses it.
// Null removes it, after which names count as unknown.
void mtlSetAttrDefOps(const MtlAttrDefOps* ops) { gAttrDefs = ops; }
const MtlAttrDefOps* mtlAttrDefs() { return gAttrDefs; }

// attr stays 0 on each failure and gets the identifier only after the name was found and the
// attribute accepts values from received text.
StatusCode mtlScanCheckAttribute(const PStrByte* name, uint16_t* attr) {
  if (!attr) return logErrorAt(kSrc, __LINE__)(kMtlBadArgument, "no result");
  *attr = 0;
  if (!name || name[0] == 0) return logErrorAt(kSrc, __LINE__)(kMtlBadArgument, "no name");
  // Without the name table no received name is known.
  if (!gAttrDefs || !gAttrDefs->lookup || !gAttrDefs->property)
    return logErrorAt(kSrc, __LINE__)(kMtlUnknownName, nullptr);
  uint16_t id = 0;
  if (StatusCode st = gAttrDefs->lookup(name, &id)) return logErrorAt(kSrc, __LINE__)(st, nullptr);
  uint8_t accept = 0;
  if (StatusCode st = gAttrDefs->property(id, kMtlPropAcceptHeader, &accept))
    return logErrorAt(kSrc, __LINE__)(st, "attribute %u", unsigned(id));
  // The attribute may not be set from received text.
  if (accept == 0) return logErrorAt(kSrc, __LINE__)(kMtlNotAccepted, "attribute %u", unsigned(id));
  *attr = id;
  return 0;
}

// ---- body, saved texts, converted values and the kept lines ------------------------------
namespace {

const MtlTextOps* gTexts = nullptr;

// The fallback is used without a text table, without a source function, or when the source reports
// that it has no text.
std::string textOr(bool (*source)(std::string*), const char* fallback) {
  std::string t;
  if (gTexts && source && source(&t)) return t;
  return fallback;
}

// Fills a notice format from the resource file. Its texts are not ours, so
// they never reach printf: one number ("%d", "%ld", "%u", "%lu") and one
// text ("%s") are put in by hand, "%%" is a percent sign, anything else is
// kept as written.
std::string fillNotice(const std::string& format, unsigned long number, const std::string& text) {
  std::string out;
  bool numberDone = false, textDone = false;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 >= format.size()) {
      out += format[i];
      continue;
    }
    size_t j = i + 1;
    if (format[j] == '%') {
      out += '%';
      i = j;
      continue;
    }
    if (format[j] == 'l') ++j;
    // Each kind of placeholder is filled once: "%d %d" with 7 gives "7 %d". For anything not
    // recognised just the percent sign is copied here, and the following rounds copy the rest.
    if (j < format.size() && (format[j] == 'd' || format[j] == 'u') && !numberDone) {
      out += std::to_string(number);
      numberDone = true;
      i = j;
    } else if (j < format.size() && format[j] == 's' && !textDone) {
      out += text;
      textDone = true;
      i = j;
    } else {
      out += format[i];
    }
  }
  return out;
}

// The name of the infotype attribute, which opens a header block.
bool infotypeName(PStrByte out[256]) {
  const MtlAttrDefOps* defs = mtlAttrDefs();
  uint16_t kind = 0;
  out[0] = 0;
  return defs && defs->name && defs->name(kMtlAttrHeaderOpen, out, &kind) == 0 && out[0] > 0;
}

bool seekTo(MtlStream* s, uint32_t position) { return s->ops->seek && s->ops->seek(s->ctx, position) == 0; }

}  // namespace

void mtlSetTextOps(const MtlTextOps* ops) { gTexts = ops; }

// Decides whether a nameless text is a header block or a plain body by reading as many characters
// as the infotype name has. On a match name is filled and the value is that header's; otherwise
// name stays empty and the value is the whole text, including the characters read for the test.
StatusCode mtlScanBody(MtlStream* s, PStrByte name[256], AttrValue* value, MtlScanFile* file, bool* cut) {
  name[0] = 0;
  *cut = false;
  valSetEmpty(value);
  // Taken before the first read, so that a body saved to a file later also contains the characters
  // consumed by the test.
  uint32_t start = 0;
  const bool canSeek = s->ops->tell && s->ops->seek && s->ops->tell(s->ctx, &start) == 0;
  std::vector<uint8_t> head;
  PStrByte infotype[256];
  if (infotypeName(infotype)) {
    int16_t c = 0;
    while (head.size() < infotype[0] && (c = getc(s)) >= 0 && c != '\r' && c != '\n') head.push_back(uint8_t(c));
    if (c == '\r' || c == '\n') ungetc(s);
    PStrByte read[256];
    read[0] = uint8_t(head.size());
    if (!head.empty()) std::memcpy(read + 1, head.data(), head.size());
    if (read[0] == infotype[0] && intlCompareP(read, infotype) == 0) {
      // Blanks and tabs may stand before the colon, within 62 characters.
      std::vector<uint8_t> gap;
      // The name itself counts towards the 62, so a name of 8 characters leaves room for 54
      // blanks.
      size_t seen = head.size();
      for (c = getc(s); (c == ' ' || c == '\t') && seen < 62; c = getc(s), ++seen) gap.push_back(uint8_t(c));
      if (c == ':') {
        // The value reads as any header value: a marker block, or the line
        // and its continuation lines.
        do c = getc(s);
        while (c == ' ' || c == '\t');
        if (c >= 0) ungetc(s);
        std::memcpy(name, infotype, size_t(infotype[0]) + 1);
        gHeaderBlockSeen = true;
        // The name is not empty here, so mtlScanMessage cannot come back to this function.
        return mtlScanMessage(s, infotype, value, file);
      }
      if (c >= 0) ungetc(s);
      head.insert(head.end(), gap.begin(), gap.end());
    }
  }
  // The body: everything left, including what was read above.
  std::vector<uint8_t> body = head;
  // The body is read to its end even past the limit, because the notice needs the number of bytes
  // dropped.
  for (int16_t c = getc(s); c >= 0; c = getc(s)) body.push_back(uint8_t(c));
  if (body.size() <= kMtlTextMax) return setLongText(value, body);
  if (file && canSeek) {
    if (!seekTo(s, start)) return logErrorAt(kSrc, __LINE__)(kMtlBadArgument, "seek back");
    return mtlScanSaveToFile(s, value, file);
  }
  // Cut: the end of what is kept says how much was dropped.
  const std::string format = textOr(gTexts ? gTexts->cutNotice : nullptr, "\r\n[%lu more bytes not shown]\r\n");
  std::string notice;
  size_t kept = kMtlTextMax;
  // The notice takes room from the text, which raises the number it shows and may lengthen it.
  // With the fallback text and a body 5 bytes over, the passes show 5, 33 and 34; the notice grows
  // from 28 to 29 bytes, and 5 + 29 = 34 bytes are then really missing.
  for (int pass = 0; pass < 3; ++pass) {
    notice = fillNotice(format, (unsigned long)(body.size() - kept), "");
    if (notice.size() > kMtlTextMax) notice.resize(kMtlTextMax);
    kept = kMtlTextMax - notice.size();
  }
  body.resize(kept);
  body.insert(body.end(), notice.begin(), notice.end());
  *cut = true;
  return setLongText(value, body);
}

// Copies the stream from its present position to its end into a new file, so the caller must seek
// first. The value becomes a short notice; the real path goes to file->path alone, and saved is
// set after the file was written and closed.
StatusCode mtlScanSaveToFile(MtlStream* s, AttrValue* value, MtlScanFile* file) {
  valSetEmpty(value);
  if (!file) return logErrorAt(kSrc, __LINE__)(kMtlBadArgument, "no file record");
  file->saved = 0;
  file->path.clear();
  const char* dir = mtlMailboxDir();
  char path[kFilPathMax] = {};
  FileNumber fn = 0;
  if (StatusCode st = filCreateUnique(dir ? dir : "", 0, sizeof path, path, &fn))
    return logErrorAt(kSrc, __LINE__)(st, "new file in '%s'", dir ? dir : "");
  std::vector<uint8_t> block;
  block.reserve(4096);
  StatusCode st = 0;
  bool more = true;
  while (st == 0 && more) {
    block.clear();
    int16_t c = 0;
    while (block.size() < 4096 && (c = getc(s)) >= 0) block.push_back(uint8_t(c));
    // A full block leaves c at a valid character, so another round follows. When the text ends
    // exactly there, that round finds an empty block and stops without writing.
    more = c >= 0;
    if (block.empty()) break;
    uint16_t written = 0;
    st = filWrite(&fn, block.data(), uint16_t(block.size()), &written);
    // A short write counts as a failure even though filWrite reported success.
    if (st == 0 && written != block.size()) st = 1169;
  }
  // The file is closed after a failed write too, before it is deleted. The write error takes
  // precedence over the close error.
  StatusCode closed = filClose(&fn);
  if (st == 0) st = closed;
  if (st) {
    // A half-written file is not left behind.
    filDelete(path);
    return logErrorAt(kSrc, __LINE__)(st, "write '%s'", path);
  }
  const std::string format = textOr(gTexts ? gTexts->savedNotice : nullptr, "The text was saved as %s.");
  const std::string shown = textOr(gTexts ? gTexts->savedName : nullptr, "a file of the mail directory");
  const std::string notice = fillNotice(format, 0, shown);
  file->saved = 1;
  file->path = path;
  std::vector<uint8_t> bytes(notice.begin(), notice.end());
  return setLongText(value, bytes);
}

// Turns scanned text into the type the attribute table gives. List and short types are built in a
// separate value and replace v after success, so a failure there leaves v for the caller to free.
bool mtlScanConvertValue(uint16_t attr, AttrValue* v) {
  if (attr == 26) {
    // Attachment records never come from received text.
    valFree(v);
    valSetEmpty(v);
    return true;
  }
  const MtlAttrDefOps* defs = mtlAttrDefs();
  uint16_t type = 0;
  if (!defs || !defs->type || defs->type(attr, &type) != 0) return false;
  const uint16_t base = type & kValTypeBits;
  if (type & kValListBit) {
    ListHandle list = nullptr;
    // A string with a length byte: one character, the comma.
    const uint8_t comma[] = {1, ','};
    // A split that fails (an element over 255 characters) may still have
    // made its list.
    if (intlSplitListSep(valGetHandle(v->payload.data()), &list, comma) != 0 || !list) {
      if (list) memDisposeHandle(list);
      return false;
    }
    AttrValue l;
    if (valSetList(&l, list) != 0) {
      memDisposeHandle(list);
      return false;
    }
    // The elements are converted to the base type of the list. From valSetList on the list belongs
    // to l, so it is released through valFree and not through memDisposeHandle.
    if (valCoerceList(valMask({base}), &l) != 0) {
      valFree(&l);
      return false;
    }
    valFree(v);
    *v = l;
    return true;
  }
  if (base == kValLongText) return true;
  if (base == kValMultiText) return valCoerce(valMask({kValMultiText}), v) == 0;
  std::vector<uint8_t> bytes = valBytesOf(*v);
  // The short text form has a one-byte length, so longer values are cut to 255 bytes before they
  // are converted.
  if (bytes.size() > 255) bytes.resize(255);
  PStrByte text[256];
  text[0] = uint8_t(bytes.size());
  if (!bytes.empty()) std::memcpy(text + 1, bytes.data(), bytes.size());
  AttrValue t;
  valSetText(&t, text, kValText);
  if (base != kValText && valCoerce(valMask({base}), &t) != 0) {
    valFree(&t);
    return false;
  }
  valFree(v);
  *v = t;
  return true;
}

// Appends the kept lines to the attribute's present value, or to an empty value of its type when
// the message has none. With nothing kept the message is not touched.
StatusCode mtlScanSaveKeptLines(void* message) {
  if (!gHaveKept) return 0;
  AttrValue current;
  StatusCode st = mtlGetMessageAttr(message, kMtlAttrKept, &current);
  AttrValue base;
  if (st == 0) {
    // The join works on a copy, so the value held by the message stays unchanged until the new one
    // is put.
    if ((st = valCopy(&current, &base))) return logErrorAt(kSrc, __LINE__)(st, "kept lines");
  } else if (st == kMtlNotFound) {
    uint16_t type = kValLongText;
    const MtlAttrDefOps* defs = mtlAttrDefs();
    if (defs && defs->type) defs->type(kMtlAttrKept, &type);
    std::vector<uint8_t> none;
    if ((st = setLongText(&base, none))) return st;
    if (type != kValLongText && valCoerce(valMask({AttrType(type)}), &base) != 0) {
      valFree(&base);
      return logErrorAt(kSrc, __LINE__)(kMtlBadArgument, "attribute 8 of type %u", unsigned(type));
    }
  } else {
    return st;
  }
  AttrValue kept;
  if ((st = setLongText(&kept, gKept))) {
    valFree(&base);
    return st;
  }
  AttrValue joined;
  st = valConcat(&base, &kept, &joined, uint16_t(kMtlTextMax));
  valFree(&base);
  valFree(&kept);
  // Lines beyond the text limit are dropped (the join is cut, not refused).
  if (st == kValCut) st = 0;
  if (st) return logErrorAt(kSrc, __LINE__)(st, "kept lines");
  if ((st = mtlPutNewAttr(message, kMtlAttrKept, &joined, true))) return st;
  // The lines are given up after they were stored; a second call then finds nothing and cannot add
  // them twice.
  mtlScanFree();
  return 0;
}

// Whether a bundle may hold the attribute: the message type and the
// sensitive attributes.
static bool bundleMayHold(const MtlAttrDefOps* defs, uint16_t attr) {
  if (attr == kMtlAttrHeaderOpen) return true;
  uint8_t sensitive = 0;
  // If the property cannot be read, the attribute counts as not sensitive and stays out of the
  // bundle.
  return defs->property && defs->property(attr, kMtlPropSensitive, &sensitive) == 0 && sensitive != 0;
}

// Reads header lines into message attributes until a blank line, an empty name or the end of the
// stream. The first error from reading or storing a value ends the loop; attributes put before it
// remain in the message.
StatusCode mtlReadTextPart(StreamHandle* stream, void* message, bool bundleOnly) {
  const MtlAttrDefOps* defs = mtlAttrDefs();
  if (!stream || !message || !defs || !defs->lookup) return logErrorAt(kSrc, __LINE__)(kMtlBadArgument, nullptr);
  mtlScanReset();
  MtlStream s = mtlStreamOf(stream);
  StatusCode st = 0;
  for (;;) {
    PStrByte name[256] = {};
    bool blank = false, colon = false;
    if (!mtlScanHeaderName(&s, name, &blank, &colon) || name[0] == 0) break;
    // A piece of 255 characters without a colon is skipped, and the scan goes on behind it.
    if (!colon) continue;
    AttrValue v;
    if ((st = mtlScanMessage(&s, name, &v))) break;
    uint16_t attr = 0;
    // The conversion comes last because it may change v, and is tried just for attributes that are
    // known and allowed here.
    if (defs->lookup(name, &attr) != 0 || attr == 0 || (bundleOnly && !bundleMayHold(defs, attr)) ||
        !mtlScanConvertValue(attr, &v)) {
      valFree(&v);  // a name this system does not know or does not take here, or a value it cannot take
      continue;
    }
    if ((st = mtlPutNewAttr(message, attr, &v, true))) break;
  }
  // Runs after errors too, so text left over from this part does not reach the kept lines of a
  // later message.
  mtlScanFree();
  if (st) return logErrorAt(kSrc, __LINE__)(st, "text part");
  return 0;
}
