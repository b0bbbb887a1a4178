// The compiler over whole sources: programs against golden bytes from the
// independent assembler under fixtures/, the statuses with their error
// positions, the limits and the required levels.
#include <fstream>
#include <sstream>

#include "rule_compile_util.h"
#include "tm.h"

namespace {

using ruletest::Compiled;
using ruletest::compileText;

// Calls tmInit once the engine is up and tmTerm before it goes down, so the two nest inside the
// engine's life.
class Compile : public ruletest::Engine {
 protected:
  void SetUp() override {
    ruletest::Engine::SetUp();
    tmInit();
  }
  void TearDown() override {
    tmTerm();
    ruletest::Engine::TearDown();
  }
};

// Reads lines of a name, a tab and hex digits into a map, so "name", a tab and "083C" would give
// the bytes 08 and 3C. A line without a tab is skipped. If the file cannot be opened the map stays
// empty, and the test then fails at its first lookup.
std::map<std::string, std::vector<uint8_t>> golden() {
  std::map<std::string, std::vector<uint8_t>> out;
  std::ifstream in(std::string(OMAIL_RULE_FIXTURES) + "/compiled.txt");
  std::string line;
  while (std::getline(in, line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::vector<uint8_t> bytes;
    // Takes two digits at a time; the i + 1 bound keeps a single digit at the end from being read
    // as a byte.
    for (size_t i = tab + 1; i + 1 < line.size(); i += 2) bytes.push_back(uint8_t(std::stoi(line.substr(i, 2), nullptr, 16)));
    out[line.substr(0, tab)] = bytes;
  }
  return out;
}

// Turns the bytes into text so that a failed comparison prints both programs in the notation of
// the fixture file.
std::string hex(const std::vector<uint8_t>& b) {
  std::string s;
  char t[4];
  for (uint8_t c : b) {
    snprintf(t, sizeof t, "%02X", c);
    s += t;
  }
  return s;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(Compile, ProgramsMatchTheAssembler) {
  const auto expected = golden();
  struct Case {
    const char* name;
    std::string source;
    // The level the compiler must report. condition_256 needs 2 where the short condition needs 0:
    // its source is 15 + 256 * 5 = 1295 bytes, past the 1024 that
    // LevelsFollowTheConstructsAndSizes tests.
    uint16_t level;
  };
  // The name is the key into compiled.txt, so a new case needs a line of its own there.
  const Case cases[] = {
      {"long", "5", 0},
      {"negative", "-7", 0},
      {"text", "\"a\"\"b\"", 0},
      {"field", "[Read]", 0},
      {"assign", "x := 1;", 0},
      {"assign_of", "[Read] of m := true;", 0},
      {"alert_code", "alert \"hi\", 7;", 0},
      {"print", "print (true); print to \"f\"; append to \"g\"; print folder false, true, null;"
                " select printer \"p\", false, \"LPT1\";", 0},
      {"search", "search null, \"Inbox\", \"[Read] = FALSE\";", 0},
      {"folders", "create folder \"a\"; rename folder \"a\" to \"b\"; file in \"b\"; copy to \"c\"; archive;"
                  " empty; empty folder \"d\"; delete folder \"e\";", 0},
      {"messages", "send m; delete message; current m; attach \"x\"; save attachment \"a\" to \"f\";"
                   " append body \"t\", false; read \"f\" into m; remind [Read], \"o\", \"n\";"
                   " write \"[Read]\", null, \"f\", false; import \"[Read]\", \"f\", null;", 0},
      {"client", "compose \"a\", \"b\"; compose select \"a\", \"b\", \"c\"; select m; select from \"x\", m;"
                 " select single m; redirect \"r\"; service m, \"s\"; service m, \"s\", \"t\"; client \"k\";"
                 " client quiet \"k\"; dialog; dialog close; resolve \"n*\", \"a\"; trace 3;", 5},
      {"dde", "dde initiate \"svc\", \"topic\", c; dde execute \"cmd\", c; dde poke \"item\", c, \"data\";"
              " dde request \"item\", c, v; dde advise \"item\", c; dde unadvise \"item\", c; dde terminate c;", 2},
      {"mhs", "mhs 1 : \"a\", 12 : null; mhs;", 5},
      {"constants", "x := constant Urgent Delivery; x := constant return receipt; y := option Summary Only;", 0},
      {"entry", "beep; entry beep;", 0},
      {"dates", "a := 1/2/1990; b := 1/2/1990 10:15;", 0},
      {"marks", "if [Read] then beep; count; mark; end;", 2},
      {"and", "[Read] and [Read]", 0},
      {"or", "[Read] or [Read]", 0},
      {"and_or", "[Read] and [Read] or [Read]", 0},
      {"if", "if [Read] then beep; end;", 0},
      {"if_else", "if [Read] then beep; else beep; beep; end;", 0},
      {"while", "while [Read] do beep; end;", 2},
      {"repeat", "repeat beep; until [Read];", 3},
      {"foreach_message", "for each message m do leave; end;", 3},
      {"foreach_folder", "for each message m in folder null reverse do beep; end;", 2},
      {"foreach_list", "for each e in [Read] do leave; end;", 3},
      {"foreach_number", "for i = 1 to 3 step 2 do beep; end;", 2},
      {"foreach_number_nostep", "for i = 1 to 3 do beep; end;", 2},
      {"choose", "choose([Read], 1, 2)", 0},
      {"condition", "when [Read] do beep;", 0},
      {"condition_256", "when [Read] do " + repeat("beep;", 256), 2},
      {"call0", "now()", 0},
      {"call3", "substring(\"abc\", 1, 2)", 0},
      {"addin", "call \"lib\" \"fn\"(1)", 2},
      {"declare", "local a, b; global c;", 2},
      {"statements", "clear x; exit; exit if [Read]; quit; alert \"hi\"; status \"s\";", 3},
      {"launch0", "launch \"p\" minimized;", 0},
      {"launch0_wait", "launch \"p\", \"a\" wait normal;", 2},
      {"launch1", "launch keys \"p\" visible;", 0},
      {"launch1_arg", "launch keys \"p\", \"k\" plain;", 2},
      {"launch2", "launch document \"d\" nowait maximized;", 5},
      {"query",
       "( ( ( ([Primary Folder Name] != \"In \"\"x\"\"\") or (not exists(\"attr\", \"Primary Folder Name\")) )"
       " or ( ([Message Synchronization Flags] = 2) and ([Attachment Sizes] <= -5))) and ([Read] = FALSE) )",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto it = expected.find(c.name);
    // Has to be an ASSERT, since it->second below may not be read when the name is missing.
    ASSERT_NE(it, expected.end());
    Compiled got = compileText(c.source);
    ASSERT_EQ(got.status, 0) << "at " << got.result.errorPosition;
    EXPECT_EQ(hex(got.code), hex(it->second));
    EXPECT_EQ(got.result.length, got.code.size());
    // After a successful compile the error position is -1, because 0 is a real position: the first
    // character.
    EXPECT_EQ(got.result.errorPosition, -1);
    EXPECT_EQ(got.result.level, c.level);
  }
}

TEST_F(Compile, FailuresGiveTheirStatusAtTheFailingToken) {
  struct Case {
    std::string source;
    StatusCode status;
    // Counted in characters from 0 to the start of the token that could not be taken. In "x := ;"
    // the semicolon stands at 5; when the source ends too early, the position is its length, as 10
    // for "beep; beep".
    int16_t position;
  };
  // For named constants the position is that of the token after the words read: in "x := constant
  // Urgent Receipt;" it is the semicolon at 28, not the wrong word at 21. The long sources at the
  // end build a number of 255 digits and a text, a name and a field name of 256 characters, which
  // give 1121, 1126 and 1199.
  const Case cases[] = {
      {")", 1166, 0},
      {"x := ;", 1166, 5},
      {"beep; beep", 1166, 10},                  // the end of the source where ";" was due
      {"x := 1 $", 1166, 7},                     // a character of no token
      {"x := \"open", 1166, 5},                  // an unterminated text
      {"x := [Read", 1166, 5},                   // an unterminated field name
      {"[No Such Field]", 1138, 0},
      {"a ! b", 1166, 2},
      {"leave;", 1381, 0},
      {"if [Read] then leave; end;", 1381, 15},
      {"choose(1, 2)", 1166, 11},                // the conditional function takes three
      {"choose(1, 2, 3, 4)", 1166, 17},
      // Named constants: a word more than the constant has, a word that
      // differs, the other kind, a first word that starts no constant.
      {"x := constant Urgent Delivery Requested Twice;", 1166, 45},
      {"x := constant Urgent Receipt;", 1166, 28},
      {"x := option Urgent;", 1166, 18},
      {"x := constant Receipt;", 1166, 21},
      {"x := constant Return Receipt Summary;", 1166, 36},  // runs into the next constant
      {"print true;", 1166, 6},                           // print takes its flag in parentheses
      {"mhs 1;", 1166, 5},
      {"dde terminate \"c\";", 1166, 14},                 // the conversation is a variable
      {"x := " + std::string(255, '9'), 1121, 5},
      {"x := \"" + std::string(256, 'a') + "\"", 1126, 5},
      {std::string(256, 'n') + " := 1;", 1199, 0},
      {"x := [" + std::string(256, 'f') + "]", 1199, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source.substr(0, 40));
    Compiled got = compileText(c.source);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.result.errorPosition, c.position);
    // A failed compile hands out no partial program: there is no code, and the length is 0.
    EXPECT_TRUE(got.code.empty());
    EXPECT_EQ(got.result.length, 0);
  }
}

TEST_F(Compile, LimitsGive1072) {
  // Wraps a single beep in n blocks, so the depth of nesting is the one thing that changes between
  // two cases.
  auto nested = [](const std::string& open, const std::string& close, int n) {
    return repeat(open, n) + "beep;" + repeat(close, n);
  };
  struct Case {
    const char* what;
    std::string source;
    StatusCode status;
  };
  // Most limits are tested by a source that just fits and one that goes a step beyond. The 32
  // loops that fail are no deeper than the 32 blocks that pass, so it is the fix-ups that run out
  // there. At six bytes a statement, 5000 statements make 30000 bytes and fit, while 6000 make
  // 36000 and do not.
  const Case cases[] = {
      {"32 open blocks", nested("if [Read] then ", "end;", 32), 0},
      {"33rd block", nested("if [Read] then ", "end;", 33), 1072},
      {"63 waiting fix-ups", nested("for i = 1 to 2 do ", "end;", 31), 0},
      {"64th fix-up", nested("for i = 1 to 2 do ", "end;", 32), 1072},
      {"parser stack", repeat("(", 140) + "1" + repeat(")", 140), 0},
      {"151st parser entry", repeat("(", 150) + "1" + repeat(")", 150), 1072},
      {"32 call frames", repeat("abs(", 32) + "1" + repeat(")", 32), 0},
      {"33rd call frame", repeat("abs(", 33) + "1" + repeat(")", 33), 1072},
      {"program past 32760 bytes", repeat("1;", 6000), 1072},
      {"program under the limit", repeat("1;", 5000), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Compiled got = compileText(c.source);
    EXPECT_EQ(got.status, c.status);
    if (c.status) {
      EXPECT_TRUE(got.code.empty());
    }
  }
}

// The level is the highest that a construct or a size in the source asks for; plain statements ask
// for 0. One use of a newer statement therefore raises the whole program.
TEST_F(Compile, LevelsFollowTheConstructsAndSizes) {
  struct Case {
    std::string source;
    uint16_t level;
  };
  // The size cases keep the two limits apart. The blanks make the source 1105 bytes long but add
  // no code. The twelve assignments are 48 characters each, 576 in all, so the source stays under
  // 1024 and it is the program's size that counts.
  const Case cases[] = {
      {"beep;", 0},
      {"beep;" + std::string(1100, ' '), 2},              // source over 1024 bytes
      {repeat("x := \"" + std::string(40, 'a') + "\";", 12), 2},  // program over 512 bytes
      {"-- a comment\nbeep;", 2},
      {"weekday(now())", 0},                              // built-in 64
      {"eventService()", 2},                              // built-in 65
      {"setSetting(1, 2)", 2},                            // built-in 88
      {"split(1)", 4},                                    // built-in 89
      {"foundCount()", 0},
      // Statements older engines lack.
      {"resolve \"a*\", \"b\";", 2},
      {"select single m;", 2},
      {"select m; select from \"x\", m;", 0},
      {"redirect \"r\";", 2},
      {"dialog;", 2},
      {"dialog close;", 2},
      {"service m, \"s\";", 2},
      {"service m, \"s\", \"t\";", 5},
      {"dde terminate c;", 2},
      {"dde advise \"i\", c;", 2},
      {"mhs;", 5},
      {"mark;", 2},
      {"count;", 0},
      {"quit;", 3},
      {"beep; entry beep;", 0},
      {"x := constant Urgent; print (true); remind [Read], \"f\", \"n\";", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source.substr(0, 30));
    Compiled got = compileText(c.source);
    // Stops the test when a source does not compile, since its level would mean nothing.
    ASSERT_EQ(got.status, 0);
    EXPECT_EQ(got.result.level, c.level);
  }
}

TEST_F(Compile, EmptySourceIsAnEmptyProgram) {
  Compiled got = compileText("");
  ASSERT_EQ(got.status, 0);
  // Nine bytes are the smallest program: the 8-byte header and opEnd.
  EXPECT_EQ(hex(got.code), "00080000000000003C");
}

// Counts how often the compiler asks whether it was cancelled. It is a global because the hooks
// are lambdas without captures.
int gPolls = 0;
// Brings the engine up itself instead of using the fixture, because it needs its own progress
// hooks, and so it must also call engineDown at the end.
TEST(CompileProgress, CancellingTheProgressGives104) {
  RuleValueStack stack{};
  RuleStackSave saved;
  int16_t file = -1;
  ruletest::engineUp(true,
                     [](RulSeams& s) {
                       s.pollUi = [] { return true; };
                       // Counts the question and answers yes the first time, so a compile that
                       // asks at all is cancelled.
                       s.isCancelled = [](uint16_t) { return ++gPolls >= 1; };
                     },
                     &stack, &saved, &file);
  struct Case {
    int lines;
    StatusCode status;
  };
  // Nine lines compile without a question, and ten are enough for the first one. That places the
  // first check at the tenth line and keeps short sources free of it.
  for (const Case c : {Case{8, 0}, Case{9, 0}, Case{10, 104}, Case{30, 104}}) {
    gPolls = 0;
    Compiled got = compileText(repeat("beep;\n", c.lines));
    EXPECT_EQ(got.status, c.status) << c.lines;
    // With 30 lines there is still just one question: the compile ends at the first yes and does
    // not go on to ask again.
    EXPECT_EQ(gPolls, c.status ? 1 : 0);
  }
  ruletest::engineDown(&saved);
}

// The same source is compiled into a buffer with room to spare and into one that is a byte short.
// A program that does not fit is refused with 1072, not cut off.
TEST_F(Compile, ToBufferCopiesOrRefuses) {
  const std::string src = "x := 1;";
  uint8_t buffer[64];
  RuleCompileResult r;
  EXPECT_EQ(rulCompileToBuffer(reinterpret_cast<const uint8_t*>(src.data()), uint16_t(src.size()), buffer,
                               sizeof buffer, &r),
            0);
  // The length covers the whole program, with the header and the closing opEnd, so it is also the
  // smallest buffer that will do.
  EXPECT_EQ(r.length, 20);
  EXPECT_EQ(buffer[r.length - 1], opEnd);
  EXPECT_EQ(rulCompileToBuffer(reinterpret_cast<const uint8_t*>(src.data()), uint16_t(src.size()), buffer, 19, &r),
            1072);
}

TEST_F(Compile, FindsTextsOfAConstantList) {
  // The list starts with a two-byte count, high byte first, followed by that many texts, each
  // ended by a NUL.
  const uint8_t list[] = {0, 2, 'o', 'n', 'e', 0, 'T', 'w', 'o', 0};
  MemHandle h = nullptr;
  ASSERT_EQ(memPtrToHand(list, &h, int16_t(sizeof list)), 0);
  EXPECT_EQ(rulFindCStringInHandle(h, "one"), 0);
  // The index counts from 0 and case is ignored, so "two" finds "Two" at 1. A text that is not
  // there and a null handle both give -1, which cannot be mistaken for an index.
  EXPECT_EQ(rulFindCStringInHandle(h, "two"), 1);
  EXPECT_EQ(rulFindCStringInHandle(h, "three"), -1);
  EXPECT_EQ(rulFindCStringInHandle(nullptr, "one"), -1);
  memDisposeHandle(h);
}

}  // namespace

