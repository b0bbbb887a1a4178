// The output stream, the emitter's operations, the final jump pass and the
// lexer's tokens, each run under the engine's error exit as a compile does.
#include <functional>

#include "rule_compile_util.h"
#include "rulcompint.h"
#include "tm.h"

namespace {

// Checks the compiler's lowest layers through their global state: the output buffer, the emitter's
// stacks, the jump pass and the lexer. A test opens the output, runs its steps through caught so
// that a thrown error comes back as a status, then reads the block with finalBytes and compares it
// byte by byte. With rulOutOpen(0) the block starts with 8 header bytes, so the first code byte is
// at 8; with rulOutOpen(1) it holds plain text without a header.
class Emit : public ruletest::Engine {
 protected:
  void SetUp() override {
    ruletest::Engine::SetUp();
    tmInit();
    ASSERT_EQ(rulLockCompilerTables(), 0);
  }
  void TearDown() override {
    // Closing runs whatever the test did. Some tests have already closed the output and others
    // never opened the lexer, so both calls must accept being made with nothing open.
    rulOutClose();
    rulLexClose();
    rulEmitterReset();
    tmTerm();
    ruletest::Engine::TearDown();
  }
  // Runs the steps as a compile runs them: a throw ends them with its status.
  StatusCode caught(const std::function<void()>& steps) {
    IntlCatchBuffer* buffer = nullptr;
    EXPECT_EQ(intlNewCatchBuffer(&buffer, nullptr, nullptr), 0);
    RuleEngineContext* ctx = rulCurrentContext();
    // The previous buffer is put back before this one is disposed of; otherwise the context would
    // keep pointing at a disposed buffer and the next error would use it.
    IntlCatchBuffer* previous = ctx->catchBuffer;
    ctx->catchBuffer = buffer;
    // The lambda captures nothing so that it can convert to a plain function pointer. The steps
    // travel through the void pointer instead, which is why the call below casts away const; they
    // are still called as const.
    auto run = [](void* p) -> StatusCode {
      (*static_cast<const std::function<void()>*>(p))();
      return 0;
    };
    const StatusCode st = intlCatch(buffer, run, const_cast<std::function<void()>*>(&steps));
    ctx->catchBuffer = previous;
    intlDisposeCatchBuffer(buffer);
    return st;
  }
  std::vector<uint8_t> finalBytes() {
    // Only the final flush releases the last byte, which an ordinary flush holds back, so the
    // block is complete only after this call.
    rulOutFlush(true);
    return rulOutBlock();
  }
};

TEST_F(Emit, FlushKeepsTheLastByteUntilTheFinalFlush) {
  ASSERT_EQ(rulOutOpen(0), 0);
  // The 600 bytes start at 8, so the position reaches 608. One byte can be taken back after the
  // flush, giving 607; the second attempt ends the steps with 95, and what was flushed stays
  // intact.
  EXPECT_EQ(caught([] {
              for (int i = 0; i < 600; ++i) rulEmitByte(uint8_t(i));
              EXPECT_EQ(rulOutPos(), 608);
              rulOutFlush(false);
              rulOutUnemit();  // the kept byte can still be taken back
              EXPECT_EQ(rulOutPos(), 607);
              rulOutUnemit();  // nothing is left in the buffer
            }),
            95);
  std::vector<uint8_t> bytes = finalBytes();
  ASSERT_EQ(bytes.size(), 607u);
  EXPECT_EQ(bytes[8], 0);
  // Index 606 holds the byte emitted for i = 606 - 8 = 598, stored modulo 256 as 86. The byte for
  // 599 is the one taken back.
  EXPECT_EQ(bytes[606], uint8_t(598));
}

TEST_F(Emit, LimitsEndWith1072And1381) {
  struct Case {
    const char* what;
    std::function<void()> steps;
    StatusCode status;
  };
  // Where a case passes just below a limit, its neighbour goes one over, so a limit that shifts by
  // one either way shows up.
  const Case cases[] = {
      {"reservation of 512", [] { rulOutReserve(512); }, 0},
      {"reservation of 513", [] { rulOutReserve(513); }, 1072},
      {"a whole buffer after a flush",
       [] {
         // Single bytes may pass 512 in total because the buffer empties itself on the way; the
         // limit applies to one reservation. The 512 bytes that follow must fit in one piece,
         // giving 8 + 600 + 512 = 1120.
         for (int i = 0; i < 600; ++i) rulEmitByte(1);
         const std::vector<uint8_t> big(512, 2);
         rulEmitBytes(big.data(), 512);
         rulOutFlush(true);
         EXPECT_EQ(rulOutBlock().size(), 8u + 600 + 512);
       },
       0},
      {"63 fix-ups", [] { for (int i = 0; i < 63; ++i) rulFixupPush(i); }, 0},
      {"64th fix-up", [] { for (int i = 0; i < 64; ++i) rulFixupPush(i); }, 1072},
      {"32 blocks", [] { for (int i = 0; i < 32; ++i) rulPushBlock(opIfMark); }, 0},
      {"33rd block", [] { for (int i = 0; i < 33; ++i) rulPushBlock(opIfMark); }, 1072},
      {"33rd call frame", [] { for (int i = 0; i < 33; ++i) rulPushCallFrame(); }, 1072},
      {"33rd exit",
       [] {
         // An exit needs an enclosing loop block, otherwise it would end with 1381 before the exit
         // limit could be reached.
         rulPushBlock(opWhileEnd);
         for (int i = 0; i < 33; ++i) rulEmitExitLoop();
       },
       1072},
      {"count of 256 names",
       [] {
         // The call with true starts the count at the first name, so 255 more calls make 256, the
         // first count refused.
         rulListCount(true);
         for (int i = 0; i < 255; ++i) rulListCount(false);
       },
       1072},
      {"exit inside an if only",
       [] {
         rulPushBlock(opIfMark);
         rulEmitExitLoop();
       },
       1381},
      {"fourth argument of the conditional function",
       [] {
         rulPushCallFrame();
         // Setting the count directly stands for three arguments already taken, so the next one is
         // the fourth.
         rulTopCallFrame()->argc = 3;
         rulEmitCondArg();
       },
       1166},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A case that ends in an error leaves its blocks, frames and fix-ups on the stacks. Without
    // the reset, 32 leftover blocks would make the next case fail on its first push.
    rulEmitterReset();
    ASSERT_EQ(rulOutOpen(0), 0);
    EXPECT_EQ(caught(c.steps), c.status);
    rulOutClose();
  }
}

TEST_F(Emit, TagsOnlyTaggableLiterals) {
  ASSERT_EQ(rulOutOpen(0), 0);
  ASSERT_EQ(caught([] {
              AttrValue t = ruletest::text("f");
              // With 255 no operator byte follows the literal, so the text takes 4 bytes and the
              // next literal starts at 12. The long takes 5 bytes plus its opAssign, which puts
              // the name at 18.
              rulEmitLiteral(&t, 255);  // at 8
              AttrValue n = ruletest::longValue(7);
              rulEmitLiteral(&n, opAssign);  // at 12
              rulTagLiteral(8, 14);
              rulTagLiteral(12, 14);
              // A negative position is accepted and changes nothing.
              rulTagLiteral(-1, 14);
              // A variable named by its text stays a variable.
              const uint8_t v[] = {1, 'v'};
              rulEmitName(kNmtVariableName, 0x0123, v);  // at 18
              rulTagLiteral(18, 14);
            }),
            0);
  const std::vector<uint8_t> b = finalBytes();
  const std::vector<uint8_t> want = {0, 0, 0, 0, 0, 0, 0, 0, opText, 14, 1, 'f', opLong, 0, 0, 0, 7, opAssign,
                                     opTypedText, kNmtVariableName, 1, 'v'};
  EXPECT_EQ(b, want);
}

TEST_F(Emit, QuotedTextDoublesTheQuote) {
  ASSERT_EQ(rulOutOpen(1), 0);
  ASSERT_EQ(caught([] {
              const std::vector<uint8_t> t = ruletest::P("a\"b\"c");
              // Only a character equal to the closing mark's quote is doubled. The same text in
              // brackets keeps its quotes single.
              rulEmitQuoted('"', t.data(), '"');
              rulEmitQuoted('[', t.data(), ']');
            }),
            0);
  const std::vector<uint8_t> b = finalBytes();
  EXPECT_EQ(std::string(b.begin(), b.end()), "\"a\"\"b\"\"c\"[a\"b\"c]");
}

TEST_F(Emit, TextModeWrapsItemsThatDoNotFit) {
  ASSERT_EQ(rulOutOpen(1), 0);
  // The line width is 10. Six characters leave room for four, so the second six go to a new line
  // and the next four fill it exactly without a break. Twelve never fit, so they get their own
  // line and run past the width.
  rulOutSetText(10, false, true);
  ASSERT_EQ(caught([] {
              const uint8_t a[] = {'a', 'a', 'a', 'a', 'a', 'a'};
              rulEmitBytes(a, 6);  // fits
              rulEmitBytes(a, 6);  // does not: a new line first
              rulEmitBytes(a, 4);  // exactly fills the line
              const std::vector<uint8_t> lng(12, 'b');
              rulEmitBytes(lng.data(), 12);  // new line, then written whole
            }),
            0);
  const std::vector<uint8_t> b = finalBytes();
  EXPECT_EQ(std::string(b.begin(), b.end()), "aaaaaa\naaaaaaaaaa\nbbbbbbbbbbbb");
}

TEST_F(Emit, JumpPassRedirectsChains) {
  // Each program: header, then code; the jump at 8 (operand at 9) is checked.
  auto program = [](std::vector<uint8_t> code) {
    std::vector<uint8_t> p = {0, 8, 0, 0, 0, 0, 0, 0};
    p.insert(p.end(), code.begin(), code.end());
    return p;
  };
  // A jump's operand is a signed 16-bit distance, high byte first, counted from the operand's own
  // position. From 12 back to 8 it is -4, stored as FF FC.
  auto offset = [](int operand, int target) { return uint16_t(target - operand); };
  auto hi = [](uint16_t v) { return uint8_t(v >> 8); };
  auto lo = [](uint16_t v) { return uint8_t(v); };
  struct Case {
    const char* what;
    std::vector<uint8_t> code;
    int target;  // where the jump at 8 lands afterwards
  };
  const uint16_t to14 = offset(9, 14), to17 = offset(12, 17);
  // In the first case the jump at 8 leads to 11, where an unconditional jump leads to 17, so it is
  // redirected to 17. In the fourth, a false value can't take the jump-if-true at 11, so the
  // target becomes 14, just after it. The last case goes 8, 11, 8 and must stop there.
  const Case cases[] = {
      {"onto an unconditional jump",
       {opJumpIfFalse, hi(offset(9, 11)), lo(offset(9, 11)), opJump, hi(offset(12, 17)), lo(offset(12, 17)), opBeep,
        opBeep, opBeep, opEnd},
       17},
      {"onto a jump of its own kind past a marker",
       {opJumpIfFalseKeep, 0, 2, opParen, opJumpIfFalseKeep, 0, 6, opBeep, opBeep, opBeep, opBeep, opEnd},
       19},
      {"false-keep onto true-keep moves past it and its markers",
       {opJumpIfFalseKeep, hi(offset(9, 11)), lo(offset(9, 11)), opJumpIfTrueKeep, 0, 5, opParen, opBeep, opEnd},
       15},
      {"false onto true moves past it",
       {opJumpIfFalse, hi(offset(9, 11)), lo(offset(9, 11)), opJumpIfTrue, 0, 5, opBeep, opBeep, opEnd},
       14},
      {"onto something else stays",
       {opJumpIfFalse, hi(to14), lo(to14), opBeep, opBeep, opBeep, opBeep, opEnd}, 14},
      {"a loop of jumps ends",
       {opJump, hi(offset(9, 11)), lo(offset(9, 11)), opJump, hi(offset(12, 8)), lo(offset(12, 8)), opEnd}, 8},
  };
  (void)to17;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> p = program(c.code);
    rulFixJumps(p.data(), p.size());
    // The cast to 16 bits makes backward offsets work: for the loop the operand is FFFF, and 9 +
    // 65535 wraps to 8.
    EXPECT_EQ(uint16_t(9 + ((p[9] << 8) | p[10])), c.target);
  }
  // After the first opEnd jumps keep their offsets.
  std::vector<uint8_t> p = program({opEnd, opJumpIfFalse, 0, 2, opJump, 0, 9, opBeep, opEnd});
  // The jump at 9 leads to the unconditional jump at 12, a chain that would be redirected if it
  // stood before opEnd.
  const std::vector<uint8_t> before = p;
  rulFixJumps(p.data(), p.size());
  EXPECT_EQ(p, before);
}

// The lexer's tokens over one source, with the code its literals wrote.
struct Lexed {
  StatusCode status = 0;
  std::vector<uint16_t> tokens;
  std::vector<uint8_t> code;
  int32_t errorPosition = 0;
};

TEST_F(Emit, LexerEdgeCases) {
  auto lex = [this](const std::string& src) {
    Lexed out;
    MemHandle h = nullptr;
    // The length is passed explicitly, so a source with a NUL inside reaches the lexer whole.
    EXPECT_EQ(memPtrToHand(src.data(), &h, int16_t(src.size())), 0);
    rulEmitterReset();
    // The output must be open before lexing, because literals write their code while they are
    // being read.
    EXPECT_EQ(rulOutOpen(0), 0);
    EXPECT_EQ(rulLexOpen(h), 0);
    out.status = caught([&] {
      // The cap ends the test even if the lexer never returns the closing 0. Tokens read before an
      // error are kept, so "a !x" still yields 260 along with status 1166.
      for (int i = 0; i < 100; ++i) {
        const uint16_t t = rulNextToken();
        if (t == 0) break;
        out.tokens.push_back(t);
      }
    });
    out.errorPosition = rulErrorPosition();
    rulOutFlush(true);
    out.code.assign(rulOutBlock().begin() + 8, rulOutBlock().end());
    rulLexClose();
    rulOutClose();
    memDisposeHandle(h);
    return out;
  };
  using T = std::vector<uint16_t>;
  using C = std::vector<uint8_t>;
  struct Case {
    std::string source;
    StatusCode status;
    T tokens;
    C code;  // nullopt-like: empty means "not checked" unless checkCode
    bool checkCode;
  };
  // With checkCode set, an empty code means that nothing may be written, as for the operators. A
  // built-in's name gives 262 only when "(" follows. 2147483647 is the largest long, and one more
  // turns the token from 257 into 268.
  const Case cases[] = {
      {"a.b", 0, {260, '.', 260}, {opTypedText, 12, 1, 'a', opTypedText, 12, 1, 'b'}, true},
      {"abs.x", 0, {260, '.', 260}, {}, false},              // a built-in's name before "." is a name
      {"not.x", 0, {260, '.', 260}, {}, false},              // so is a keyword's
      {"abs (1)", 0, {262, '(', 257, ')'}, {opLong, 0, 0, 0, 1}, true},
      {"abs", 0, {260}, {}, false},                          // without "(" a plain name
      {"< =", 0, {264}, {}, true},
      {"<>!=#", 0, {263, 263, 263}, {}, true},
      {">= > =", 0, {265, 265}, {}, true},      // the second character is the next non-blank one
      {"== =", 0, {61, 61}, {}, true},
      {"- - rest of line\n-", 0, {267, '-'}, {}, true},
      {"1-2", 0, {259}, {}, false},                          // digits try a date first
      {"x-2", 0, {260, '-', 257}, {}, false},
      {std::string(254, '7'), 1090, {}, {}, false},        // 254 digits are read; the decimal refuses them
      {std::string(255, '7'), 1121, {}, {}, false},
      {"2147483647", 0, {257}, {opLong, 0x7F, 0xFF, 0xFF, 0xFF}, true},
      {"2147483648", 0, {268}, {}, false},                   // overflow becomes a decimal
      {"12:30", 0, {259}, {}, false},
      {"3/29/26* 1:1", 0, {259, '*', 259}, {}, false},     // a date ends before an operator
      {"1;2;", 0, {257, ';', 257, ';'}, {}, false},
      {"'it''s' \"a'b\"", 0, {258, 258}, {opText, 0, 4, 'i', 't', '\'', 's', opText, 0, 3, 'a', '\'', 'b'}, true},
      {"[Read]", 0, {261}, {opAttrRef, 0, 20}, true},
      {"and OR Not", 0, {270, 271, 272}, {}, true},          // keywords by the international comparison
      {"launch minimized plain", 0, {307, 310, 316}, {}, true},
      {"@", 1166, {}, {}, false},
      {"a !x", 1166, {260}, {}, false},
      {std::string("a\0b", 3), 0, {260, 260}, {}, false},    // a NUL reads as a blank
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source.substr(0, 30));
    const Lexed got = lex(c.source);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.tokens, c.tokens);
    if (c.checkCode) {
      EXPECT_EQ(got.code, c.code);
    }
  }
  // Error positions: the failing token's first character.
  EXPECT_EQ(lex("@").errorPosition, 0);
  EXPECT_EQ(lex("ab  @").errorPosition, 4);
  // An unclosed text is reported at its opening quote, not at the end of the source where the
  // closing one is missing.
  EXPECT_EQ(lex("x \"open").errorPosition, 2);
}

TEST_F(Emit, ForEachLayout) {
  ASSERT_EQ(rulOutOpen(0), 0);
  ASSERT_EQ(caught([] {
              rulEmitForEachBegin(opEndForEachElement, 2);
              rulEmitByte(opBeep);
              // The statement counted here is the 1 stored after opLoopEndMark.
              rulCountStatement();
              rulEmitForEachEnd(opEndForEachElement);
            }),
            0);
  EXPECT_EQ(rulRequiredLevel(), 2);
  const std::vector<uint8_t> b = finalBytes();
  // 8: begin kind 2; 10: next; 11: jump-if-false to 21; 14 beep; 15 back to 10;
  // 18 loop-end count 1; 21 leave.
  const std::vector<uint8_t> want = {0, 0, 0, 0, 0, 0, 0, 0, opForEachBegin, 2, opForEachNext, opJumpIfFalse, 0, 9,
                                     opBeep, opJump, 0xFF, 0xFA, opLoopEndMark, 0, 1, opEndForEachElement};
  EXPECT_EQ(b, want);
}

}  // namespace
