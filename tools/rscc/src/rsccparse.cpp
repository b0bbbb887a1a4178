// Reading the resource sources: a small tokenizer and a recursive-descent
// parser for the three statements (resource, message, table).
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "rscc.h"

namespace {

// Turns the text of one fragment into entries of an RsccSource. The Lexer cuts the text into
// tokens on demand, and the Parser holds one unread token and descends from statement to list,
// field and text. Both report into the same error list, and after a failed statement the parser
// skips to the next statement word, so one run can report several errors. A statement is stored
// only once it has parsed completely. Plain bodies become stored bytes at once, while shared lists
// stay as numbered entries for rsccResolve to merge.
enum class TokKind { End, Text, Number, Word, LBrace, RBrace, Colon, Plus, Bad };

// The kind decides which fields mean something: a Text fills bytes, a Number fills raw and value,
// a Word fills raw. The default token is End.
struct Token {
  TokKind kind = TokKind::End;
  std::string raw;    // the token as written (words, numbers)
  std::string bytes;  // the decoded bytes of a text
  int64_t value = 0;  // a number's value
  int line = 0;
};

class Lexer {
 public:
  Lexer(const std::string& text, const std::string& file, std::vector<std::string>& errors)
      : text_(text), file_(file), errors_(&errors) {}

  // A copy for looking ahead; whatever it reports goes to `sink`.
  Lexer lookahead(std::vector<std::string>& sink) const {
    // The copy has its own position and line count, so reading from it leaves this lexer where it
    // stands.
    Lexer copy = *this;
    copy.errors_ = &sink;
    return copy;
  }

  // Chooses the reader by the first character. At the end of the text it returns End, and does so
  // again on every further call.
  Token next() {
    skipBlank();
    Token t;
    t.line = line_;
    if (pos_ >= text_.size()) return t;
    char c = text_[pos_];
    if (c == '{') { ++pos_; t.kind = TokKind::LBrace; return t; }
    if (c == '}') { ++pos_; t.kind = TokKind::RBrace; return t; }
    if (c == ':') { ++pos_; t.kind = TokKind::Colon; return t; }
    if (c == '+') { ++pos_; t.kind = TokKind::Plus; return t; }
    if (c == '"') return readText(t);
    if (c == '\'') return readChar(t);
    // This choice is provisional: readNumber hands back a Word when the run is not a valid number,
    // as for "12ab" or a lone "-".
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '-') return readNumber(t);
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t start = pos_;
      while (pos_ < text_.size() &&
             (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_'))
        ++pos_;
      t.kind = TokKind::Word;
      t.raw = text_.substr(start, pos_ - start);
      return t;
    }
    error(line_, std::string("unexpected character '") + printable(c) + "'");
    // Step over the character, or the next call would report it again without end.
    ++pos_;
    t.kind = TokKind::Bad;
    return t;
  }

  void error(int line, const std::string& what) {
    errors_->push_back(file_ + ":" + std::to_string(line) + ": " + what);
  }

 private:
  static std::string printable(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) return std::string(1, c);
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02X", u);
    return buf;
  }

  void skipBlank() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      // This is where blank space advances the line count, so the comment branch below stops on
      // the newline and leaves it for this one.
      if (c == '\n') { ++line_; ++pos_; }
      else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') ++pos_;
      else if (c == '#') { while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_; }
      else break;
    }
  }

  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Called with pos_ on the opening quote. A fault inside the text marks the token Bad but reading
  // goes on to the closing quote, so the rest of the text is not taken for tokens and further
  // faults in it are reported too.
  Token readText(Token& t) {
    ++pos_;  // opening quote
    t.kind = TokKind::Text;
    while (true) {
      // The newline is not consumed, so skipBlank still counts it.
      if (pos_ >= text_.size() || text_[pos_] == '\n') {
        error(t.line, "text not closed before the end of the line");
        t.kind = TokKind::Bad;
        return t;
      }
      char c = text_[pos_++];
      if (c == '"') {
        // A text ends at a blank, a line end, '+', '}' or a comment. Anything
        // else right after the quote means a double quote inside the text
        // was not written as \" and the text would be cut there.
        if (pos_ < text_.size() && !std::strchr(" \t\r\n\f\v+}#", text_[pos_])) {
          error(t.line, "a text ends right before '" + printable(text_[pos_]) +
                            "': write a double quote inside a text as \\\"");
          t.kind = TokKind::Bad;
        }
        return t;
      }
      unsigned char u = static_cast<unsigned char>(c);
      if (u < 0x20 || u >= 0x7F) {
        error(line_, "character " + printable(c) +
                         " written literally in a text; write it as \\xHH");
        t.kind = TokKind::Bad;
        continue;
      }
      if (c != '\\') { t.bytes.push_back(c); continue; }
      // With nothing after the backslash, the check at the top of the loop reports the unclosed
      // text.
      if (pos_ >= text_.size()) continue;
      char e = text_[pos_++];
      switch (e) {
        case '\\': t.bytes.push_back('\\'); break;
        case '"': t.bytes.push_back('"'); break;
        case 'n': t.bytes.push_back('\n'); break;
        case 'r': t.bytes.push_back('\r'); break;
        case 't': t.bytes.push_back('\t'); break;
        // A single NUL byte, not the start of an octal escape: \012 gives NUL, '1', '2'.
        case '0': t.bytes.push_back('\0'); break;
        // Takes two digits and no more, so \x41B is the byte 0x41 followed by the letter B.
        case 'x': {
          int h = pos_ < text_.size() ? hexDigit(text_[pos_]) : -1;
          int l = pos_ + 1 < text_.size() ? hexDigit(text_[pos_ + 1]) : -1;
          if (h < 0 || l < 0) {
            error(line_, "\\x needs exactly two hex digits");
            t.kind = TokKind::Bad;
            break;
          }
          pos_ += 2;
          t.bytes.push_back(static_cast<char>(h * 16 + l));
          break;
        }
        default:
          error(line_, std::string("unknown escape \\") + printable(e));
          t.kind = TokKind::Bad;
      }
    }
  }

  Token readChar(Token& t) {
    // 'A': one printable character, its code as a number.
    if (pos_ + 2 < text_.size() && text_[pos_ + 2] == '\'' && text_[pos_ + 1] != '\\' &&
        static_cast<unsigned char>(text_[pos_ + 1]) >= 0x20 &&
        static_cast<unsigned char>(text_[pos_ + 1]) < 0x7F) {
      t.kind = TokKind::Number;
      t.raw = text_.substr(pos_, 3);
      t.value = static_cast<unsigned char>(text_[pos_ + 1]);
      pos_ += 3;
      return t;
    }
    error(line_, "a character constant holds one printable character, as 'A'");
    // Only the quote is skipped; what follows it is read as ordinary tokens.
    ++pos_;
    t.kind = TokKind::Bad;
    return t;
  }

  // Takes the whole run of letters, digits and underscores before judging it, so "12ab" stays one
  // token instead of splitting into 12 and ab. "0x1F" gives 31 and "-5" gives -5.
  Token readNumber(Token& t) {
    size_t start = pos_;
    if (text_[pos_] == '-') ++pos_;
    while (pos_ < text_.size() &&
           (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_'))
      ++pos_;
    t.raw = text_.substr(start, pos_ - start);
    t.kind = TokKind::Number;
    std::string body = t.raw;
    bool negative = false;
    if (!body.empty() && body[0] == '-') { negative = true; body.erase(0, 1); }
    int base = 10;
    // A bare "0x" is too short for the prefix, is tried as decimal, fails at the x and ends up as
    // a Word.
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
      base = 16;
      body.erase(0, 2);
    }
    int64_t v = 0;
    bool ok = !body.empty();
    for (char c : body) {
      int d = hexDigit(c);
      // The limit is tested before each multiplication, so v never exceeds 2^40 * 16 + 15 and
      // cannot overflow. A longer run becomes a Word with its raw text whole, which the hex field
      // can still use.
      if (d < 0 || d >= base || v > (int64_t{1} << 40)) { ok = false; break; }
      v = v * base + d;
    }
    // Hex digit runs such as "00ff" are numbers only where a hex field asks
    // for them; keep the raw text so that field can read them.
    t.value = negative ? -v : v;
    if (!ok) t.kind = TokKind::Word;
    return t;
  }

  // Held by reference: the source string must outlive the lexer and its copies.
  const std::string& text_;
  std::string file_;
  // A pointer rather than a reference, so that lookahead can aim a copy at another list.
  std::vector<std::string>* errors_;
  size_t pos_ = 0;
  int line_ = 1;
};

// Each parsing method starts with cur_ on the first token of its part and, on success, leaves cur_
// on the token after it. A false result means that an error has already been reported, so callers
// just pass it on.
class Parser {
 public:
  Parser(const std::string& text, const std::string& file, RsccSource& into,
         std::vector<std::string>& errors)
      : lex_(text, file, errors), file_(file), into_(into), errors_(errors) {
    // Loads the first token, since run and the methods below look at cur_ before they advance.
    advance();
  }

  bool run() {
    // The list may already hold errors of earlier fragments, so success means that none was added.
    // A Bad first token, read before this count, still makes the run fail, because statement
    // reports it as well.
    size_t before = errors_.size();
    while (cur_.kind != TokKind::End) {
      // A failed statement has either consumed its word or stands on a token that is no word, so
      // the skipping below cannot get stuck on the same spot.
      if (!statement()) {
        // Resynchronise at the next statement word.
        while (cur_.kind != TokKind::End &&
               !(cur_.kind == TokKind::Word &&
                 (cur_.raw == "resource" || cur_.raw == "message" || cur_.raw == "table")))
          advance();
      }
    }
    return errors_.size() == before;
  }

 private:
  void advance() { cur_ = lex_.next(); }

  // Reports at the line of the current token. Errors about a whole statement go to lex_.error with
  // the line of its first word instead, since cur_ may be lines further on by then.
  bool fail(const std::string& what) {
    lex_.error(cur_.line, what);
    return false;
  }

  static std::string describe(const Token& t) {
    switch (t.kind) {
      case TokKind::End: return "the end of the file";
      case TokKind::Text: return "a text";
      case TokKind::Number: return "'" + t.raw + "'";
      case TokKind::Word: return "'" + t.raw + "'";
      case TokKind::LBrace: return "'{'";
      case TokKind::RBrace: return "'}'";
      case TokKind::Colon: return "':'";
      case TokKind::Plus: return "'+'";
      case TokKind::Bad: return "a bad token";
    }
    return "?";
  }

  bool expect(TokKind k, const char* what) {
    if (cur_.kind != k) return fail(std::string("expected ") + what + ", found " + describe(cur_));
    advance();
    return true;
  }

  // A text, possibly several joined with '+'.
  bool text(std::string& out) {
    if (cur_.kind != TokKind::Text) return fail("expected a text, found " + describe(cur_));
    out = cur_.bytes;
    advance();
    // Line ends count as blanks, so a long text can run over several lines: "ab" + "cd" gives
    // "abcd".
    while (cur_.kind == TokKind::Plus) {
      advance();
      if (cur_.kind != TokKind::Text) return fail("expected a text after '+', found " + describe(cur_));
      out += cur_.bytes;
      advance();
    }
    return true;
  }

  // Both bounds are inclusive. Callers pass the range of the type they narrow to, so their casts
  // lose nothing. A refused number stays in cur_, and the message quotes it as written.
  bool number(int64_t lo, int64_t hi, int64_t& out, const char* what) {
    if (cur_.kind != TokKind::Number)
      return fail(std::string("expected ") + what + ", found " + describe(cur_));
    if (cur_.value < lo || cur_.value > hi)
      return fail(std::string(what) + " " + cur_.raw + " out of range " + std::to_string(lo) +
                  ".." + std::to_string(hi));
    out = cur_.value;
    advance();
    return true;
  }

  bool statement() {
    if (cur_.kind != TokKind::Word)
      return fail("expected 'resource', 'message' or 'table', found " + describe(cur_));
    // Word and line are copied because advance overwrites cur_.
    std::string word = cur_.raw;
    RsccPlace place{file_, cur_.line};
    advance();
    if (word == "resource") return resource(place);
    if (word == "message") return message(place);
    if (word == "table") return table(place);
    lex_.error(place.line, "unknown statement '" + word + "'");
    return false;
  }

  // A message may be used as a printf format with one 32-bit number, so it
  // may hold one numeric conversion and nothing that would take another
  // kind of argument.
  static bool messageFormatOk(const std::string& t) {
    // In "100%% of %5ld" the pair %% is skipped, then width 5, 'l' and 'd' make the one
    // conversion: accepted. "%s" fails at the type letter, "%*d" at the star, which would take a
    // second argument, and a lone '%' at the end fails for want of a letter.
    int conversions = 0;
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] != '%') continue;
      if (++i < t.size() && t[i] == '%') continue;
      while (i < t.size() && std::strchr("-+ #0", t[i])) ++i;
      while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
      if (i < t.size() && t[i] == 'l') ++i;
      if (i >= t.size() || !std::strchr("diuxX", t[i])) return false;
      if (++conversions > 1) return false;
    }
    return true;
  }

  bool message(const RsccPlace& place) {
    RsccMessage m;
    m.place = place;
    int64_t code = 0;
    if (!number(1024, 65535, code, "message code")) return false;
    m.code = static_cast<uint16_t>(code);
    if (!text(m.text)) return false;
    // Messages end up in "STR#" lists, where the length of a text is a single byte.
    if (m.text.size() > 255) {
      lex_.error(place.line, "message " + std::to_string(code) + " is longer than 255 bytes");
      return false;
    }
    if (!messageFormatOk(m.text)) {
      lex_.error(place.line, "message " + std::to_string(code) +
                                 ": a message holds at most one numeric conversion"
                                 " (%d, %ld, %u, %lu, %x, %lx); write %% for a percent sign");
      return false;
    }
    into_.messages.push_back(std::move(m));
    return true;
  }

  // Entries of a list body: [N:] item, numbers rising from `first`.
  template <typename ItemFn>
  bool entries(int64_t first, size_t& count, ItemFn item) {
    if (!expect(TokKind::LBrace, "'{'")) return false;
    // The lowest number the coming entry may carry. With first = 1, the body { "a" 4: "b" "c" }
    // calls item with indexes 0, 3 and 4 and leaves count at 5, gaps included.
    int64_t next = first;
    count = 0;
    while (cur_.kind != TokKind::RBrace) {
      if (cur_.kind == TokKind::End) return fail("list not closed with '}'");
      int line = cur_.line;
      int64_t number = next;
      // A number alone is the item itself, as in a "NUM#" body { 5 7 }; only a colon after it
      // makes it an entry number.
      if (cur_.kind == TokKind::Number && peekColon()) {
        number = cur_.value;
        advance();
        advance();  // the colon
        if (number < next) {
          lex_.error(line, "entry number " + std::to_string(number) + " must be " +
                               std::to_string(next) + " or more");
          return false;
        }
        // Caps the index at 65535 before item sees it, since the callbacks grow their list to
        // index + 1 at once.
        if (number > 65535 + first) {
          lex_.error(line, "entry number " + std::to_string(number) + " is too large");
          return false;
        }
      }
      if (!item(number - first, line)) return false;
      next = number + 1;
      count = static_cast<size_t>(next - first);
    }
    advance();
    return true;
  }

  // Looks one token ahead for the ':' of a numbered entry.
  bool peekColon() {
    // The real lexer will read the same token later and report its faults then; reporting them
    // here too would double them.
    std::vector<std::string> ignored;
    Lexer copy = lex_.lookahead(ignored);
    Token t = copy.next();
    return t.kind == TokKind::Colon;
  }

  bool textList(int64_t first, std::vector<std::string>& out, bool allowNul, size_t maxLen,
                const char* what, std::vector<std::pair<size_t, int>>* given = nullptr) {
    size_t count = 0;
    bool ok = entries(first, count, [&](int64_t index, int line) {
      // Notes the entries that were really written, which out alone cannot tell from the empty
      // texts filling a gap.
      if (given) given->emplace_back(static_cast<size_t>(index), line);
      std::string t;
      if (!text(t)) return false;
      // Where texts are stored NUL-terminated, a NUL inside would end the text early for a reader;
      // "STR#" texts carry a length and may hold one.
      if (!allowNul && t.find('\0') != std::string::npos) {
        lex_.error(line, std::string("a NUL byte cannot stand inside ") + what);
        return false;
      }
      if (t.size() > maxLen) {
        lex_.error(line, std::string("text longer than ") + std::to_string(maxLen) +
                             " bytes in " + what);
        return false;
      }
      // Numbers that were skipped become empty texts: entries 1 and 4 of a list from 1 give four
      // texts, the middle two empty.
      out.resize(static_cast<size_t>(index) + 1);
      out[static_cast<size_t>(index)] = std::move(t);
      return true;
    });
    // Index 65535 is allowed above but makes 65536 entries, one more than the 16-bit count can
    // store.
    if (ok && out.size() > 65535) return fail(std::string("too many entries in ") + what);
    return ok;
  }

  // Highest byte first: 0x1234 in two bytes gives 12 34. A negative value arrives in two's
  // complement, so -2 gives FF FE.
  static void putBE(std::vector<uint8_t>& d, uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) d.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  // Lowest byte first: 0x1234 gives 34 12.
  static void putLE(std::vector<uint8_t>& d, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) d.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }

  // Reads type, id, options and body, where the type decides the syntax of the body. The resource
  // is built in a local and moved into the source only at the end, so a failure leaves nothing
  // half made behind.
  bool resource(const RsccPlace& place) {
    RsccResource r;
    r.place = place;
    std::string type;
    if (!text(type)) return false;
    if (type.size() != 4) {
      lex_.error(place.line, "a resource type has exactly four characters");
      return false;
    }
    for (int i = 0; i < 4; ++i) r.type[static_cast<size_t>(i)] = static_cast<uint8_t>(type[static_cast<size_t>(i)]);
    int64_t id = 0;
    if (!number(-32768, 32767, id, "resource id")) return false;
    r.id = static_cast<int16_t>(id);
    // Options come in any order and end at the first token that is not a word; whether that is the
    // '{' is checked by the body.
    while (cur_.kind == TokKind::Word) {
      if (cur_.raw == "preload") {
        r.preload = true;
        advance();
      } else if (cur_.raw == "shared") {
        if (type != "STR#" && type != "CST#" && type != "NUM#")
          return fail("only \"STR#\", \"CST#\" and \"NUM#\" lists can be shared");
        r.shared = true;
        advance();
      } else if (cur_.raw == "flags") {
        advance();
        int64_t f = 0;
        if (!number(0, 0x7F, f, "flags")) return false;
        // The range above already keeps out bit 7, the odd-length mark; bit 2 is refused here
        // because preload is kept in a field of its own.
        if (f & 0x04) return fail("flag bit 2 is the preload mark: write 'preload'");
        r.flags = static_cast<uint8_t>(f);
      } else {
        return fail("expected 'preload', 'shared', 'flags' or '{', found " + describe(cur_));
      }
    }
    bool ok;
    if (type == "STR#" || type == "CST#") {
      // "STR#" puts a length byte before each text, hence the limit of 255; "CST#" ends each text
      // with a NUL.
      bool pascal = type == "STR#";
      std::vector<std::string> list;
      std::vector<std::pair<size_t, int>> given;
      ok = textList(1, list, pascal, pascal ? 255 : 65535, pascal ? "a \"STR#\" list" : "a \"CST#\" list",
                    &given);
      // A shared list passes on only the entries written here, with their numbers and lines, and
      // leaves data empty. Gaps are left out, so another fragment can fill them without a clash.
      if (ok && r.shared) {
        for (const auto& [index, line] : given)
          r.entries.push_back(RsccEntry{index + 1, list[index], 0, RsccPlace{file_, line}});
      } else if (ok) {
        // { "Hi" "A" } is stored as 00 02 02 48 69 01 41 for "STR#" and as 00 02 48 69 00 41 00
        // for "CST#".
        putBE(r.data, list.size(), 2);
        for (const std::string& s : list) {
          if (pascal) r.data.push_back(static_cast<uint8_t>(s.size()));
          r.data.insert(r.data.end(), s.begin(), s.end());
          if (!pascal) r.data.push_back(0);
        }
      }
    } else if (type == "NUM#") {
      std::vector<uint32_t> list;
      size_t count = 0;
      ok = entries(1, count, [&](int64_t index, int line) {
        int64_t v = 0;
        // The range covers signed and unsigned 32-bit values; -1 and 4294967295 are both stored as
        // FF FF FF FF.
        if (!number(-2147483648LL, 4294967295LL, v, "number")) return false;
        // Skipped numbers are filled with zero.
        list.resize(static_cast<size_t>(index) + 1, 0);
        list[static_cast<size_t>(index)] = static_cast<uint32_t>(v);
        if (r.shared)
          r.entries.push_back(RsccEntry{static_cast<size_t>(index) + 1, "", static_cast<uint32_t>(v),
                                        RsccPlace{file_, line}});
        return true;
      });
      if (ok && list.size() > 65535) ok = fail("too many entries in a \"NUM#\" list");
      if (ok && !r.shared) {
        putBE(r.data, list.size(), 2);
        for (uint32_t v : list) putBE(r.data, v, 4);
      }
    } else if (type == "STR ") {
      std::string s;
      // One text in braces, stored as its length byte and its bytes, without a count.
      ok = expect(TokKind::LBrace, "'{'") && text(s);
      if (ok && s.size() > 255) ok = fail("a \"STR \" text is at most 255 bytes");
      if (ok) ok = expect(TokKind::RBrace, "'}'");
      if (ok) {
        r.data.push_back(static_cast<uint8_t>(s.size()));
        r.data.insert(r.data.end(), s.begin(), s.end());
      }
    } else {
      ok = fields(r.data);
    }
    if (!ok) return false;
    into_.resources.push_back(std::move(r));
    return true;
  }

  // The body of any other type: each field appends its bytes to d in source order, with no
  // alignment between them.
  bool fields(std::vector<uint8_t>& d) {
    if (!expect(TokKind::LBrace, "'{'")) return false;
    while (cur_.kind != TokKind::RBrace) {
      if (cur_.kind != TokKind::Word) return fail("expected a field, found " + describe(cur_));
      std::string f = cur_.raw;
      advance();
      struct IntField { const char* name; int width; bool little; int64_t lo, hi; };
      // The bounds double as the check before the value is cut to its width. The little-endian
      // kinds accept both signed and unsigned values.
      static const IntField kInts[] = {
          {"u8", 1, false, 0, 0xFF},          {"i8", 1, false, -128, 127},
          {"u16", 2, false, 0, 0xFFFF},       {"i16", 2, false, -32768, 32767},
          {"u32", 4, false, 0, 0xFFFFFFFFLL}, {"i32", 4, false, -2147483648LL, 2147483647},
          {"le16", 2, true, -32768, 0xFFFF},  {"le32", 4, true, -2147483648LL, 0xFFFFFFFFLL},
      };
      const IntField* kind = nullptr;
      for (const IntField& k : kInts)
        if (f == k.name) kind = &k;
      if (kind) {
        if (cur_.kind != TokKind::Number) return fail("'" + f + "' needs at least one number");
        // One field name can serve several numbers: u16 1 258 gives 00 01 01 02. A malformed
        // number is a Word, ends this loop and is then reported as an unknown field.
        while (cur_.kind == TokKind::Number) {
          int64_t v = 0;
          if (!number(kind->lo, kind->hi, v, f.c_str())) return false;
          uint64_t bits = static_cast<uint64_t>(v);
          if (kind->little) putLE(d, bits, kind->width);
          else putBE(d, bits, kind->width);
        }
      } else if (f == "text" || f == "cstr" || f == "pstr") {
        std::string s;
        if (!text(s)) return false;
        if (f == "pstr") {
          if (s.size() > 255) return fail("a 'pstr' text is at most 255 bytes");
          d.push_back(static_cast<uint8_t>(s.size()));
        }
        d.insert(d.end(), s.begin(), s.end());
        if (f == "cstr") d.push_back(0);
      } else if (f == "hex") {
        std::string digits;
        // Looks at the raw text because the lexer splits hex runs by their look: "00" arrives as a
        // Number, "ff" and "00ff" as Words. A prefix as in "0x10" is refused for its x.
        auto isHexRun = [](const std::string& s) {
          if (s.empty()) return false;
          for (char c : s)
            if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
          return true;
        };
        // The runs are joined before they are paired, so blanks may stand anywhere between digits.
        // The next field name ends the loop, since every field name has a letter that is no hex
        // digit.
        while ((cur_.kind == TokKind::Number || cur_.kind == TokKind::Word) && isHexRun(cur_.raw)) {
          digits += cur_.raw;
          advance();
        }
        if (digits.empty()) return fail("'hex' needs hex digit pairs");
        if (digits.size() % 2) return fail("'hex' needs an even number of hex digits");
        for (size_t i = 0; i < digits.size(); i += 2)
          d.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
      } else if (f == "fill") {
        int64_t n = 0, v = 0;
        // The count is read first and the value second. -1 and 255 both fill with FF.
        if (!number(0, 65536, n, "fill count") || !number(-128, 255, v, "fill value")) return false;
        d.insert(d.end(), static_cast<size_t>(n), static_cast<uint8_t>(v));
      } else {
        return fail("unknown field '" + f + "'");
      }
      // Data offsets in the resource file are 24 bits wide. The test runs after each field, before
      // the next one can add more.
      if (d.size() > 0xFFFFFF) return fail("resource data too large");
    }
    advance();
    return true;
  }

  // Entries count from 0 here, not from 1 as in the resource lists. The limit of 65534 bytes
  // becomes 65535 with the closing NUL.
  bool table(const RsccPlace& place) {
    RsccTable t;
    t.place = place;
    if (!text(t.name)) return false;
    if (t.name.empty() || t.name.size() > 8) {
      lex_.error(place.line, "a table name has 1 to 8 characters");
      return false;
    }
    if (!textList(0, t.texts, false, 65534, "a table")) return false;
    into_.tables.push_back(std::move(t));
    return true;
  }

  Lexer lex_;
  Token cur_;
  std::string file_;
  // Both lists belong to the caller and are only appended to, so several fragments can be parsed
  // into one source.
  RsccSource& into_;
  std::vector<std::string>& errors_;
};

}  // namespace

// On false, the source still holds the statements that did parse.
bool rsccParse(const std::string& text, const std::string& fileName, RsccSource& into,
               std::vector<std::string>& errors) {
  Parser p(text, fileName, into, errors);
  return p.run();
}

bool rsccParseFile(const std::string& path, RsccSource& into, std::vector<std::string>& errors) {
  // Binary mode delivers the bytes unchanged; the lexer itself skips a '\r' before a line end.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    errors.push_back(path + ": cannot be read");
    return false;
  }
  std::ostringstream all;
  all << in.rdbuf();
  // An empty file is no error: it leaves in without the bad bit and the collected text empty, and
  // the parse succeeds with nothing added.
  if (in.bad()) {
    errors.push_back(path + ": read failed");
    return false;
  }
  return rsccParse(all.str(), path, into, errors);
}
