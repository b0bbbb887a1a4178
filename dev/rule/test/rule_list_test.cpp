// The lister: compiled programs list as text that compiles back to the same
// bytes, the listing is a fixed point, the export form keeps to 74 columns,
// the line map points at the statements, and unreadable code is refused.
#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "rulcompint.h"
#include "rule_compile_util.h"
#include "tm.h"

namespace {

using ruletest::Compiled;
using ruletest::compileText;

// Fixture for the lister tests. It brings the engine up first and the tm module second, and takes
// them down in the opposite order. The two long names it registers stay available to the tests:
// PieceStackLimits looks the 254-character one up again.
class List : public ruletest::Engine {
 protected:
  void SetUp() override {
    ruletest::Engine::SetUp();
    tmInit();
    // Field names as long as the brackets allow.
    for (const std::string& n : {std::string(254, 'F'), std::string(255, 'G')}) {
      NameId id = 0;
      ASSERT_EQ(nmtLookup(ruletest::P(n).data(), kNmtAttrName, 0, 1, &id), 0);
    }
  }
  void TearDown() override {
    tmTerm();
    ruletest::Engine::TearDown();
  }
};

// Copies a handle's bytes into a string, so embedded zero bytes survive. A null handle gives the
// empty string, which is how an absent text or line map reads in these tests. The handle stays
// with the caller. The copy length is passed as int16_t, so contents must stay within 32767 bytes.
std::string textOf(MemHandle h) {
  std::string s(size_t(h ? memGetHandleSizeLong(h) : 0), '\0');
  if (!s.empty()) memCopyOut(h, s.data(), int16_t(s.size()));
  return s;
}

// Returns a new handle that the caller must dispose of. A failed allocation is reported by EXPECT
// but does not stop the test, so the caller then goes on with whatever handle was left, null at
// the start.
MemHandle handleOf(const std::vector<uint8_t>& code) {
  MemHandle h = nullptr;
  EXPECT_EQ(memPtrToHand(code.data(), &h, int16_t(code.size())), 0);
  return h;
}

// What a test keeps of an analysis after it has been freed. Each map pair is an instruction
// offset, counted from behind the 8-byte header, and an offset into text.
struct Listed {
  StatusCode status = 0;
  std::string text;
  std::vector<std::pair<uint16_t, uint16_t>> map;
};

// Runs one program through the analysis and copies the results out. Text and map are read whatever
// the status is, so a test can also check what a refused program leaves behind.
Listed listOf(const std::vector<uint8_t>& code, uint8_t options) {
  Listed out;
  MemHandle p = handleOf(code);
  RuleAnalysis a;
  out.status = rulAnalyze(p, options, &a);
  out.text = textOf(a.sections[1].text);
  const std::string m = textOf(a.lineMap);
  // A map record is two 16-bit numbers, high byte first: the bytes 00 07 00 17 become (7, 23). The
  // casts to uint8_t matter because char may be signed, and 0xFF would otherwise spread its sign
  // into the upper bits. The bound i + 3 keeps the loop off an incomplete last record.
  for (size_t i = 0; i + 3 < m.size(); i += 4)
    out.map.emplace_back(uint16_t((uint8_t(m[i]) << 8) | uint8_t(m[i + 1])),
                         uint16_t((uint8_t(m[i + 2]) << 8) | uint8_t(m[i + 3])));
  // Safe only at this point, since text and lineMap belong to the analysis and have been copied by
  // now.
  EXPECT_EQ(rulFreeAnalysis(&a), 0);
  memDisposeHandle(p);
  return out;
}

// Lists the paths of the corpus programs. A directory that cannot be opened gives an empty list
// rather than an error, so the caller has to check the count.
std::vector<std::string> corpus() {
  std::vector<std::string> names;
  const std::string dir = std::string(OMAIL_RULE_FIXTURES) + "/../corpus";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      // The size test comes first because size() - 4 would wrap around for a shorter name such as
      // "." and make substr throw.
      if (n.size() > 4 && n.substr(n.size() - 4) == ".rul") names.push_back(dir + "/" + n);
    }
    closedir(d);
  }
  // readdir promises no order; sorting keeps the sequence of cases the same from run to run.
  std::sort(names.begin(), names.end());
  return names;
}

// Binary mode keeps the line ends as they are stored. A file that cannot be opened reads as an
// empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(List, CorpusRoundTrips) {
  const auto files = corpus();
  // Without this floor a missing corpus directory would let the test pass with nothing compared.
  ASSERT_GE(files.size(), 6u);
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    const Compiled p = compileText(readFile(f));
    ASSERT_EQ(p.status, 0) << "at " << p.result.errorPosition;
    // Plain listing, export form (0x80) and listing with line map (0x20). The two blocks below
    // check what the last two add.
    for (uint8_t options : {uint8_t(0), uint8_t(0x80), uint8_t(0x20)}) {
      SCOPED_TRACE(int(options));
      const Listed t1 = listOf(p.code, options);
      ASSERT_EQ(t1.status, 0);
      const Compiled p2 = compileText(t1.text);
      ASSERT_EQ(p2.status, 0) << "at " << p2.result.errorPosition << "\n" << t1.text;
      // The listing may differ from the source in spacing and spelling, so the bytes are compared,
      // not the texts. Listing the second program again must then give the first listing
      // unchanged.
      EXPECT_EQ(p2.code, p.code) << t1.text;
      EXPECT_EQ(listOf(p2.code, options).text, t1.text);
      if (options & 0x80) {
        size_t lineStart = 0;
        // The index runs up to size() itself so that a last line without a line end is measured
        // too.
        for (size_t at = 0; at <= t1.text.size(); ++at) {
          if (at == t1.text.size() || t1.text[at] == '\r') {
            const std::string line = t1.text.substr(lineStart, at - lineStart);
            // Longer only when one item is: a comment, or a word without blanks.
            const size_t first = line.find_first_not_of(' ');
            // An empty line has npos in first, but its length fails the 74 test before compare is
            // reached. Lines starting with "--" are exempt because they are comments.
            if (line.size() > 74 && line.compare(first, 2, "--") != 0) {
              // A line that is too long may hold no blank after its indentation, as a blank would
              // have been a place to break it.
              EXPECT_EQ(line.find(' ', first), std::string::npos) << line;
            }
            // Steps over both "\r" and "\n": with "\r" at 5 the next line starts at 7.
            lineStart = at + 2;
          }
        }
        EXPECT_EQ(t1.text.find('\n', 0) == std::string::npos || t1.text.find("\r\n") != std::string::npos, true);
      }
      if (options & 0x20) {
        ASSERT_FALSE(t1.map.empty());
        // The closing entry carries 0xFFFF instead of an instruction offset and points just behind
        // the text. The loop below therefore stops one entry short.
        EXPECT_EQ(t1.map.back().first, 0xFFFF);
        EXPECT_EQ(t1.map.back().second, t1.text.size());
        for (size_t i = 0; i + 1 < t1.map.size(); ++i) {
          // Each entry names an instruction of the program and a place where a
          // statement's text begins.
          const size_t codeAt = size_t(t1.map[i].first) + 8;
          ASSERT_LT(codeAt, p.code.size());
          ASSERT_LT(t1.map[i].second, t1.text.size());
          if (i) {
            // Text positions may repeat but must not go back.
            EXPECT_LE(t1.map[i - 1].second, t1.map[i].second);
          }
          // A blank here would mean that the entry points at the indentation and not at the
          // statement.
          const char c = t1.text[t1.map[i].second];
          EXPECT_NE(c, ' ');
        }
      }
    }
  }
}

TEST_F(List, SmallCases) {
  struct Case {
    std::string source;
    std::string listing;
  };
  // The listing is the lister's own spelling, not the source's. Blanks and line breaks are set
  // anew, a doubled quote stays doubled, and shortened or lower-case constant and option names
  // come back in full: "urgent delivery" lists as "Urgent Delivery Requested".
  const Case cases[] = {
      {"", ""},
      {"x:=\"a\"\"b\";", "x := \"a\"\"b\";"},
      {"now ( )", "now ( )"},
      {"if [Read] then beep; end;", "if [Read] then\n  beep;\nend;"},
      {"alert \"a\" ; alert \"b\" , 2;", "alert \"a\";\nalert \"b\", 2;"},
      {"[Read] of m:=true;clear x;", "[Read] of m := true;\nclear x;"},
      {"print(true);", "print ( true );"},
      {"remind [Read],\"f\",\"n\";", "remind [Read], \"f\", \"n\";"},
      {"x := constant urgent delivery;", "x := constant Urgent Delivery Requested;"},
      {"x := option everything;", "x := option Everything;"},
      {"mhs 1 : 2, 3 : \"a\";", "mhs 1 : 2, 3 : \"a\";"},
      {"beep; entry beep;", "beep;\nentry\nbeep;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const Compiled p = compileText(c.source);
    ASSERT_EQ(p.status, 0);
    const Listed l = listOf(p.code, 0);
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(l.text, c.listing);
  }
}

TEST_F(List, UnreadableCodeIsRefused) {
  struct Case {
    const char* what;
    std::vector<uint8_t> code;
    StatusCode status;
  };
  // Each program starts with the 8-byte header that places section 0 at offset 8. Opcode 176 is
  // the first number beyond the 176 descriptors, which run from 0 to 175, and opLong needs four
  // operand bytes where only two follow. The last case shows that opEnd by itself is a valid,
  // empty program.
  const Case cases[] = {
      {"no opEnd", {0, 8, 0, 0, 0, 0, 0, 0, opBeep}, 1276},
      {"opcode 176", {0, 8, 0, 0, 0, 0, 0, 0, 176, opEnd}, 1276},
      {"operand past the end", {0, 8, 0, 0, 0, 0, 0, 0, opLong, 0, 0}, 1276},
      {"operator without operands", {0, 8, 0, 0, 0, 0, 0, 0, opAdd, opEnd}, 1276},
      {"header only", {0, 8, 0, 0, 0, 0, 0, 0}, 1276},
      {"opEnd alone", {0, 8, 0, 0, 0, 0, 0, 0, opEnd}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(listOf(c.code, 0x20).status, c.status);
  }
  MemHandle none = nullptr;
  // A null program has its own status, distinct from the 1276 for unreadable code.
  EXPECT_EQ(rulListProgram(nullptr, 0, &none), 1297);
}

// The descriptor table: 176 descriptors whose templates are well formed,
// and the line-steering keywords at their numbers.
TEST_F(List, OpcodeTableIsWellFormed) {
  std::vector<uint8_t> t;
  ASSERT_EQ(rscCopyResource("HEXA", 257, &t), 0);
  ASSERT_GE(t.size(), 4u);
  // The resource starts with two little-endian words: the descriptors' offset in 16-bit units,
  // hence the doubling, and the keyword list's offset in bytes. A first word of 2 would put the
  // descriptors at byte 4.
  const size_t start = size_t(t[0] | (t[1] << 8)) * 2, words = size_t(t[2] | (t[3] << 8));
  ASSERT_GE(words, start + 176 * 11);
  ASSERT_GE(t.size(), words + 2);
  std::vector<std::string> keywords;
  // Unlike the two words at the front, the keyword count is stored high byte first.
  // Length-prefixed strings follow it: a length of 4 at offset 100 covers 101 to 104, and the next
  // length stands at 105.
  const size_t count = size_t((t[words] << 8) | t[words + 1]);
  for (size_t at = words + 2, i = 0; i < count; ++i) {
    ASSERT_LE(at + 1 + t[at], t.size());
    keywords.emplace_back(reinterpret_cast<const char*>(t.data() + at + 1), t[at]);
    at += 1 + t[at];
  }
  const std::pair<size_t, const char*> fixed[] = {{28, "then"}, {32, "else"},     {35, "end"},  {49, "entry"},
                                                  {88, "do"},   {110, "repeat"}, {117, "until"}};
  for (const auto& [k, w] : fixed) {
    ASSERT_LT(k, keywords.size());
    EXPECT_EQ(keywords[k], w);
  }
  int described = 0;
  for (size_t op = 0; op < 176; ++op) {
    SCOPED_TRACE(op);
    const uint8_t* d = t.data() + start + op * 11;
    // Bit 0 of the first byte marks an opcode that has a template; the others are passed over and
    // not counted.
    if (!(d[0] & 0x01)) continue;
    ++described;
    int slots = 0;
    bool ended = false;
    // The template takes bytes 2 to 10. 254 ends it, 255 is a slot to be counted, 253 needs no
    // lookup, and other values are keyword numbers, except 120 in opcodes 173 and 174.
    for (size_t b = 2; b < 11 && !ended; ++b) {
      if (d[b] == 254) {
        ended = true;
      } else if (d[b] == 255) {
        ++slots;
      } else if (d[b] == 120 && (op == 173 || op == 174)) {
        continue;
      } else if (d[b] != 253) {
        ASSERT_LT(d[b], keywords.size());
        EXPECT_FALSE(keywords[d[b]].empty());
      }
    }
    // The end mark must fall within the nine template bytes, and the slots found must equal the
    // number in the descriptor's second byte.
    EXPECT_TRUE(ended);
    EXPECT_EQ(slots, d[1]);
  }
  // Guards against an empty pass, in which no descriptor has its bit set and the checks above are
  // skipped.
  EXPECT_GT(described, 60);
  EXPECT_EQ(rulLoadOpcodeTable(), 0);
  rulUnloadOpcodeTable();
}

TEST_F(List, TraceListingIsLoaded) {
  const Compiled p = compileText("beep; alert \"x\";");
  ASSERT_EQ(p.status, 0);
  MemHandle h = handleOf(p.code);
  // The listing and its map are left in the current context and released by rulFreeListing, so
  // they are checked before that call. The program handle stays the test's own.
  ASSERT_EQ(rulLoadListing(h), 0);
  EXPECT_EQ(textOf(rulCurrentContext()->listingText), "beep;\nalert \"x\";");
  EXPECT_NE(rulCurrentContext()->listingMap, nullptr);
  rulFreeListing();
  memDisposeHandle(h);
}

}  // namespace

namespace {

TEST_F(List, AttributeReferencesTravelByText) {
  const Compiled p = compileText("when [Read] = FALSE do x := [Primary Folder Name]; alert \"a\";");
  ASSERT_EQ(p.status, 0);
  MemHandle in = handleOf(p.code);
  MemHandle text = nullptr, back = nullptr;
  ASSERT_EQ(rulAttrRefsToText(in, &text), 0);
  const std::string t = textOf(text);
  // In text form a reference is the opcode 6, a length byte and the name. "Read" makes 2 + 4 = 6
  // bytes, and "Primary Folder Name" has 19 characters (0x13), so 21.
  EXPECT_NE(t.find(std::string("\x06\x04Read", 6)), std::string::npos);
  EXPECT_NE(t.find(std::string("\x06\x13Primary Folder Name", 21)), std::string::npos);
  ASSERT_EQ(rulAttrRefsToNumbers(text, &back), 0);
  EXPECT_EQ(textOf(back), std::string(p.code.begin(), p.code.end()));
  // A name this installation lacks, and a cut text form, are refused.
  std::vector<uint8_t> unknown = {0, 8, 0, 0, 0, 0, 0, 0, opAttrRef, 3, 'z', 'z', 'z', opEnd};
  // The name zzz is well formed but not registered. The output handle must stay null on failure,
  // so there is nothing to dispose of.
  MemHandle u = handleOf(unknown), none = nullptr;
  EXPECT_NE(rulAttrRefsToNumbers(u, &none), 0);
  EXPECT_EQ(none, nullptr);
  // The length byte promises nine characters and only one follows.
  std::vector<uint8_t> cut = {0, 8, 0, 0, 0, 0, 0, 0, opAttrRef, 9, 'z'};
  MemHandle c = handleOf(cut);
  EXPECT_EQ(rulAttrRefsToNumbers(c, &none), 93);
  for (MemHandle h : {in, text, back, u, c}) memDisposeHandle(h);
}

}  // namespace



namespace {

// The 8-byte header (section 0 at 8) and the instructions.
std::vector<uint8_t> program(std::initializer_list<uint8_t> body) {
  // The header has room for four 2-byte section offsets, high byte first. Only the first is set,
  // to 8; the rest stay zero, meaning no such section.
  std::vector<uint8_t> code(8 + body.size(), 0);
  code[1] = 8;
  std::copy(body.begin(), body.end(), code.begin() + 8);
  return code;
}

// What stands before an item's text is stacked while the look-ahead walks:
// 32 pieces and 512 characters at most, the 33rd piece and the 513th
// character end the listing with 1072.
TEST_F(List, PieceStackLimits) {
  // Operators follow their operands in the code, so the number comes first and each opParen wraps
  // the value before it: nested(2) would list as "( ( 1 ) )".
  auto nested = [](int parens) {
    std::vector<uint8_t> code = program({opLong, 0, 0, 0, 1});
    code.insert(code.end(), size_t(parens), opParen);
    code.push_back(opEnd);
    return code;
  };
  const Listed fits = listOf(nested(32), 0);
  EXPECT_EQ(fits.status, 0);
  EXPECT_EQ(fits.text.substr(0, 6), "( ( ( ");
  EXPECT_NE(fits.text.find("( ( 1 ) )"), std::string::npos);
  EXPECT_EQ(listOf(nested(33), 0).status, kRulLimit);
  // Source that compiles can be nested deeper than that: its listing fails
  // (each sign stacks its "+", the assignment its ":=").
  for (const auto& [pluses, status] : {std::pair<int, StatusCode>{31, 0}, {32, kRulLimit}, {100, kRulLimit}}) {
    SCOPED_TRACE(pluses);
    const Compiled p = compileText("x := " + std::string(size_t(pluses), '+') + "1;");
    ASSERT_EQ(p.status, 0);
    EXPECT_EQ(listOf(p.code, 0).status, status);
  }

  // A call by a name-table name stacks the bracketed name and "(".
  std::map<char, NameId> ids;
  for (const auto& [c, n] : {std::pair<char, size_t>{'F', 254}, {'H', 253}}) {
    ASSERT_EQ(nmtLookup(ruletest::P(std::string(n, c)).data(), kNmtAttrName, 0, 1, &ids[c]), 0);
  }
  // The first call takes the number as its argument and the second takes the first call's result,
  // so b is the outer name. Name ids are stored high byte first.
  auto calls = [](NameId a, NameId b) {
    return program({opLong, 0, 0, 0, 1, opCallBuiltin, 1, 1, uint8_t(a >> 8), uint8_t(a), opCallBuiltin, 1, 1,
                    uint8_t(b >> 8), uint8_t(b), opEnd});
  };
  struct Case {
    const char* what;
    NameId inner, outer;
    StatusCode status;
  };
  // A 253-character name in brackets and its "(" count 256 characters, so two of them reach
  // exactly 512. The 254-character name adds one and passes the limit whether it is inside or
  // outside.
  const Case cases[] = {
      {"512 characters", ids['H'], ids['H'], 0},
      {"513 characters", ids['H'], ids['F'], kRulLimit},
      {"513 characters, the other way round", ids['F'], ids['H'], kRulLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Listed l = listOf(calls(c.inner, c.outer), 0x20);
    EXPECT_EQ(l.status, c.status);
    // Reaching the limit discards the listing as a whole: neither partial text nor partial map
    // remains.
    if (c.status) {
      EXPECT_TRUE(l.text.empty());
      EXPECT_TRUE(l.map.empty());
    } else {
      EXPECT_EQ(l.text, "[" + std::string(253, 'H') + "] ( [" + std::string(253, 'H') + "] ( 1 ) )");
    }
  }
}

// The line map: one entry per statement, at the statement's first
// instruction and its first character, then the end.
TEST_F(List, LineMapPointsAtStatements) {
  const Compiled p = compileText("beep; if [Read] then beep; end; x := 1 + 2;");
  ASSERT_EQ(p.status, 0);
  const Listed l = listOf(p.code, 0x20);
  ASSERT_EQ(l.status, 0);
  // Text offsets: "beep;" and its line end take 6 characters, so the if starts at 6. Its line
  // takes 15 more, and two blanks of indentation put the inner beep at 23. "end;" at 29 gets no
  // entry, and x follows at 34.
  EXPECT_EQ(l.text, "beep;\nif [Read] then\n  beep;\nend;\nx := 1 + 2;");
  // beep at 0; [Read] at 1 (op 6), its jump at 4, beep at 7, the end mark at
  // 8; x at 11.
  const std::vector<std::pair<uint16_t, uint16_t>> expected = {
      {0, 0}, {1, 6}, {7, 23}, {11, 34}, {0xFFFF, uint16_t(l.text.size())}};
  EXPECT_EQ(l.map, expected);
  // An if statement starts in the code with its condition, so its entry leads to the attribute
  // reference and not to a jump. The end entry is left out because 0xFFFF is no offset.
  for (size_t i = 0; i + 1 < l.map.size(); ++i) {
    const uint8_t op = p.code[size_t(l.map[i].first) + 8];
    EXPECT_TRUE(op == opBeep || op == opAttrRef || op == opTypedText) << int(op);
  }
}

// A statement list of more than 255 statements (op 146) lists as a short one
// (op 36) does.
TEST_F(List, LongStatementListsListAsShortOnes) {
  // 255 and 256 stand on either side of what a one-byte statement count can hold.
  for (int n : {2, 255, 256, 300}) {
    SCOPED_TRACE(n);
    std::string source = "when [Read] do", listing = "when [Read] do";
    for (int i = 0; i < n; ++i) {
      source += " beep;";
      listing += "\n  beep;";
    }
    const Compiled p = compileText(source);
    ASSERT_EQ(p.status, 0);
    // Exactly one end mark of the kind that fits the count: the short one up to 255 statements,
    // the long one above.
    EXPECT_EQ(std::count(p.code.begin(), p.code.end(), n > 255 ? opBlockEndLong : opBlockEnd), 1);
    EXPECT_EQ(listOf(p.code, 0).text, listing);
  }
}

// Code whose control structures do not close, or whose counts do not match
// the values before them, is refused.
TEST_F(List, MisshapenStructuresAreRefused) {
  struct Case {
    const char* what;
    std::vector<uint8_t> code;
    StatusCode status;
  };
  // Jump distances count from the first operand byte. In the operand case that byte is at 6, and
  // 0xFFFD is -3, so the target is 3, inside opLong's operand at 1 to 4. In the last case 2 + 6
  // gives 8, the opEnd. That valid program shows that the others are refused for their shape and
  // not for how they are built here.
  const Case cases[] = {
      {"end of an if without its head", program({opBeep, opEndIfMark, 0, 1, opEnd}), 1276},
      {"else without its head", program({opBeep, opElseMark, 0, 1, opEnd}), 1276},
      {"end of a while without its head", program({opBeep, opJump, 0xFF, 0xFE, opLoopEndMark, 0, 1, opWhileEnd, opEnd}),
       1276},
      {"repeat end without its jump", program({opBeep, opRepeatEnd, opEnd}), 1276},
      {"repeat jump into an operand", program({opLong, 0, 0, 0, 1, opJumpIfFalse, 0xFF, 0xFD, opRepeatEnd, opEnd}),
       1276},
      {"for-each kind 4", program({opTypedText, 12, 1, 'i', opNull, opForEachBegin, 4, opEnd}), 1276},
      {"count above the values", program({opBeep, opBlockEnd, 3, opEnd}), 1276},
      {"call with more arguments than values", program({opLong, 0, 0, 0, 1, opCallBuiltin, 2, 0, 0, 5, opEnd}), 1276},
      {"an if that closes", program({opTrue, opJumpIfFalse, 0, 6, opBeep, opEndIfMark, 0, 1, opEnd}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(listOf(c.code, 0x20).status, c.status);
  }
}

}  // namespace
namespace {
// Every construct lists as text that compiles back to the same code, in both
// forms, and lists again as the same text: empty bodies, comments at the
// edges of blocks, nested and neighbouring loops, repeat loops whose body
// starts with a loop exit (the jump pass moved their closing jump), the
// conditional function inside expressions and statements.
TEST_F(List, ConstructsRoundTrip) {
  // The names used here are mostly undeclared, which does not stop a program from compiling.
  // Several sources differ only in where a comment or a leave stands, since that changes the jumps
  // from which the lister has to recover the structure.
  const char* srcs[] = {
      "if a then else end;", "repeat until a;", "while a do end;", "for each message m do end;",
      "x := choose(a, choose(b,1,2), 3);", "launch \"a\", \"b\" wait;",
      "launch document \"x\", \"y\" minimized nowait maximized;", "if a then -- c\n beep; -- d\nelse -- e\nend;",
      "repeat -- x\nuntil a;", "when a do", "when a do -- c\n", "-- c", "if a then if b then beep; else beep; end; else if c then beep; end; end;",
      "exit if a; alert \"a\", 2; select printer a, b, c;", "x := - 1; x := + 1; y := not not a;",
      "x := call \"l\" \"f\" (1);", "mhs 1 : 2;", "local a;", "x := ((((((((((((((((((((1))))))))))))))))))));",
      "beep; -- c\nbeep;", "x := (1); print(1);", "for i = 1 to 2 do leave; end;",
      "repeat leave; until a;", "repeat beep; leave; until a;", "while a do leave; end;",
      "for each x in y do if x then leave; end; end;", "repeat repeat beep; until a; until b;",
      "if a then repeat beep; until b; beep; end;", "x := a and b and c or d;", "--a \n--b  \n beep;",
      "x := 1.5; y := 3/27/26; z := \"\";", "launch keys \"a\", \"b\";", "launch \"a\" plain;",
      "x := choose(a, 1, 2) + choose(b, 3, 4);", "if a then x := choose(a, 1, 2); end;",
      "when a do if b then beep; end;", "beep; entry", "entry beep;",
      "repeat leave; until a; repeat leave; until b;", "repeat repeat leave; until a; until b;",
      "repeat leave; repeat beep; until a; until b;", "while a do repeat leave; until b; end;",
      "repeat -- c\n beep; until a;", "repeat count; until a;", "if a then repeat -- c\n beep; until a; end;",
      "repeat repeat repeat leave; until a; until b; until c;", "repeat leave; leave; until a;",
      "repeat while a do repeat leave; until c; end; until b;", "for each m in x do repeat leave; until c; end;",
      "while a do leave; end; repeat beep; until b;", "while a do leave; end; repeat leave; until b;",
      "while a do while b do leave; end; repeat leave; until c; end;",
  };
  for (const char* src : srcs) {
    SCOPED_TRACE(src);
    const Compiled p = compileText(src);
    ASSERT_EQ(p.status, 0);
    for (uint8_t o : {uint8_t(0), uint8_t(0x80)}) {
      const Listed t = listOf(p.code, o);
      ASSERT_EQ(t.status, 0);
      const Compiled p2 = compileText(t.text);
      // The second compilation's status is not checked separately: if it fails, the code differs
      // here and the listing is printed.
      EXPECT_EQ(p2.code, p.code) << t.text;
      EXPECT_EQ(listOf(p2.code, o).text, t.text);
    }
  }
}
}  // namespace
