// The compile driver and the table-driven LALR(1) parser: the grammar's
// tables come from "HEXA" 256 (written by res/tools/make_rulegrammar.py), and
// each reduction runs one action that writes code through the emitter.
#include <cstring>
#include <string>

#include "rulcompint.h"
#include "rulgram.h"
#include "ruleint.h"

namespace {

// Both parser stacks hold this many entries, the start state included; push fails with kRulLimit
// when they are full, so deeply nested source ends in an error instead of an overrun.
constexpr uint16_t kParseDepth = 150;

struct Tables {
  std::vector<uint8_t> grammar, second, keywords, builtins;
  bool loaded = false;
  // Set by locate() once the starts below are worked out. Loading replaces the whole struct with
  // this flag false, so the starts are computed again for newly loaded tables.
  bool located = false;
  // Thresholds and sub-table starts, read from the table.
  int32_t D = 0, S = 0, B = 0, lastAction = 0, rules = 0, actions = 0;
  // Absolute word indexes into `grammar`, as rulParse uses them: 0 default rule by state, 1 rule
  // lists by waiting token, 2 shift tokens, 3 a state's start in 2, 4 goto lists, 5 a rule's start
  // in 4, 6 the number of symbols a rule pops.
  int32_t sub[7] = {};
};
Tables gTables;

// Reads a signed little-endian word. An index outside the table leaves through rulOutFail, so the
// search loops in rulParse cannot run past the end of a damaged table.
int16_t word(int32_t i) {
  const std::vector<uint8_t>& g = gTables.grammar;
  if (i < 0 || size_t(i) * 2 + 1 >= g.size()) rulOutFail(kRulBadProgram);
  return int16_t(uint16_t(g[size_t(i) * 2] | (g[size_t(i) * 2 + 1] << 8)));
}

StatusCode locate() {
  const std::vector<uint8_t>& g = gTables.grammar;
  // Same reading as word(), but a bad index gives -1, so that locate() can return a status instead
  // of leaving through rulOutFail.
  auto at = [&](int32_t i) -> int32_t {
    if (i < 0 || size_t(i) * 2 + 1 >= g.size()) return -1;
    return int16_t(uint16_t(g[size_t(i) * 2] | (g[size_t(i) * 2 + 1] << 8)));
  };
  const int32_t n = at(0);
  // Word 0 gives the start of the seven sub-table offsets. It must be at least 7, because words 0
  // to 6 are the header read below.
  if (n < 7 || at(n + 6) < 0) return kRulBadProgram;
  gTables.D = at(1);
  gTables.S = at(2);
  gTables.B = at(3);
  gTables.lastAction = at(4);
  gTables.rules = at(5);
  gTables.actions = n + at(6);
  // Offsets count from word n, not from the table's start: with n = 7 and an offset of 20, the
  // sub-table begins at word 27.
  for (int k = 0; k < 7; ++k) gTables.sub[k] = n + at(n + k);
  // rulParse relies on this order: states are tested against S before D, and B <= S keeps `state -
  // B` from going negative for a state at or above S.
  if (gTables.D < 1 || gTables.S < gTables.D || gTables.B < 0 || gTables.B > gTables.S || gTables.rules < 1)
    return kRulBadProgram;
  gTables.located = true;
  return 0;
}

// ---- the parser -----------------------------------------------------------------------------

struct Parser {
  // The two arrays run in parallel: values[i] belongs to the symbol that led to states[i].
  int16_t states[kParseDepth];
  int32_t values[kParseDepth];
  uint16_t depth = 0;
  int32_t token = -1;  // none waiting
  int32_t tokenValue = -1;
};

void push(Parser& p, int32_t state, int32_t value) {
  if (p.depth >= kParseDepth) rulOutFail(kRulLimit);
  p.states[p.depth] = int16_t(state);
  p.values[p.depth] = value;
  ++p.depth;
}

// Keeps one token of lookahead and does nothing while one is waiting. The parser calls it only
// where a decision needs a token, so a reduction that needs none can run its action before the
// lexer moves on. A negative token becomes 0, because -1 means that none is waiting.
void readToken(Parser& p) {
  if (p.token >= 0) return;
  const int32_t t = rulNextToken();
  p.token = t < 0 ? 0 : t;
  p.tokenValue = rulTokenValue();
}

// Must run before the block is popped, since the count comes from the top block. A count of 255
// still fits the short form; 256 takes the long one, which also raises the level the program
// requires.
void blockEndMarker() {
  const RulBlock* b = rulTopBlock();
  const uint16_t count = b ? b->count : 0;
  if (count > 255) {
    rulEmitByte(opBlockEndLong);
    rulEmitU16(count);
    rulRaiseLevel(2);
  } else {
    rulEmitByte(opBlockEnd);
    rulEmitByte(uint8_t(count));
  }
}

// ---- named constants ("STR#" 288) ---------------------------------------------------------
// Entries: a length byte counting the flag byte, the flag byte (0x01 first
// word of a constant, 0x02 its last, 0x40 a constant of the first kind),
// the word. Constants are numbered from 1 by their first words.

std::vector<std::vector<uint8_t>> gWords;  // the words collected so far (PStr each)

// `text` points into the list that was parsed, so that list must outlive these entries and stay
// unchanged.
struct ConstantWord {
  uint8_t flags = 0;
  const uint8_t* text = nullptr;
  uint8_t length = 0;
};

std::vector<ConstantWord> constantWords(const std::vector<uint8_t>& list) {
  std::vector<ConstantWord> out;
  if (list.size() < 2) return out;
  // The list starts with a big-endian count. The loop also stops at the end of the data, so a
  // count that is too large or an entry that is cut off only shortens the result.
  const size_t count = size_t((list[0] << 8) | list[1]);
  size_t at = 2;
  for (size_t i = 0; i < count && at < list.size(); ++i) {
    const uint8_t len = list[at];
    if (at + 1 + len > list.size()) break;
    ConstantWord w;
    if (len > 0) {
      w.flags = list[at + 1];
      w.text = list.data() + at + 2;
      // The length byte includes the flag byte: the bytes 4, 3, 'F', 'o', 'o' give flags 3 and a
      // text of length 3.
      w.length = uint8_t(len - 1);
    }
    // An empty entry is kept, with flags 0 and no text, so that indexes here still match positions
    // in the list.
    out.push_back(w);
    at += 1 + size_t(len);
  }
  return out;
}

const std::vector<uint8_t>& constantList() {
  static std::vector<uint8_t> list;
  static bool loaded = false;
  if (!loaded) {
    if (StatusCode st = rulint::loadResource("STR#", 288, &list)) rulOutFail(st);
    // Set only after a successful load, so a failed one is tried again at the next call. The
    // static list also keeps alive the text pointers that matchConstant works with.
    loaded = true;
  }
  return list;
}

bool sameWord(const uint8_t* a, size_t la, const uint8_t* b, size_t lb) {
  bool prefix = false;
  return intlCompareN(a, b, la, lb, &prefix) == 0;
}

// The name literal just written at `position` goes back out of the code; its
// text joins the collected words.
void collectWord(int32_t position) {
  // The position is the value of a grammar symbol; -1 means that symbol carried none, so there is
  // no literal to take back.
  if (position < 0) rulOutFail(kRulSyntax);
  const uint8_t op = rulOutByteAt(position);
  std::vector<uint8_t> word(1, 0);
  if (op == opAttrRef) {
    uint8_t name[256] = {0};
    NameKind kind = 0;
    // The name's number follows the opcode, high byte first: 1 and 2 give 258.
    const uint16_t number = uint16_t((rulOutByteAt(position + 1) << 8) | rulOutByteAt(position + 2));
    if (nmtGetName(number, name, &kind)) rulOutFail(kRulSyntax);
    word.assign(name, name + 1 + name[0]);
  } else if (op == opTypedText) {
    const uint8_t len = rulOutByteAt(position + 2);
    // A typed text is the opcode, one byte not needed here, the length, then the characters from
    // position + 3.
    word[0] = len;
    for (uint8_t i = 0; i < len; ++i) word.push_back(rulOutByteAt(position + 3 + i));
  } else {
    rulOutFail(kRulSyntax);
  }
  // Has to follow the reads above, since the word's bytes are taken from the very code that is cut
  // off here.
  rulOutCutBack(position);
  gWords.push_back(std::move(word));
}

// The number of the constant the collected words name, of the kind asked
// for (1 first, 2 second); anything else is a syntax error.
uint16_t matchConstant(uint8_t kind) {
  const std::vector<ConstantWord> words = constantWords(constantList());
  if (gWords.empty()) rulOutFail(kRulSyntax);
  uint16_t number = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    if (!(words[i].flags & 0x01)) continue;
    // Counts first words only, so this is the constant's number and not the index of its entry.
    // With Foo (flags 1), Bar (2) and Baz (3), the word Baz alone gives number 2, of the second
    // kind because 0x40 is not set.
    ++number;
    if (!sameWord(gWords[0].data() + 1, gWords[0][0], words[i].text, words[i].length)) continue;
    // The first constant with that first word decides; no other is tried.
    if (((words[i].flags & 0x40) ? 1 : 2) != kind) rulOutFail(kRulSyntax);
    for (size_t k = 1; k < gWords.size(); ++k) {
      const size_t e = i + k;
      // A further word has to lie in the same constant: the entry before it must not be a last
      // word, and the entry itself must not be a first one.
      if (e >= words.size() || (words[e - 1].flags & 0x02) || (words[e].flags & 0x01) ||
          !sameWord(gWords[k].data() + 1, gWords[k][0], words[e].text, words[e].length))
        rulOutFail(kRulSyntax);
    }
    return number;
  }
  rulOutFail(kRulSyntax);
}

uint16_t topCount() {
  const RulBlock* b = rulTopBlock();
  return b ? b->count : 0;
}

// Runs the action of a reduction; v[0] is $1. The result is the new value.
int32_t act(uint16_t action, int32_t arg, const int32_t* v, uint16_t n, int32_t value) {
  // Gives -1 for a symbol the rule does not have, the same value that stands for "no value" on the
  // stack.
  auto $ = [&](uint16_t k) { return k >= 1 && k <= n ? v[k - 1] : -1; };
  switch (action) {
    case kActNone: return value;
    case kActEnd: rulEmitByte(opEnd); return -1;
    // Opens a block and a forward jump that kActCondEnd closes again, so the two actions must stay
    // paired.
    case kActCondStart:
      rulEmitByte(opSectionMark);
      rulSetSectionStart(4);
      rulEmitJumpForward(opJumpIfFalseKeep);
      rulPushBlock(opSectionMark);
      return -1;
    case kActCondEnd:
      blockEndMarker();
      rulPopBlock();
      rulSetSectionStart(6);
      rulPatchJump(0);
      rulEmitByte(opEnd);
      return -1;
    // Passing `value` on instead of -1 keeps what $1 carries, such as a code position, for a later
    // reduction.
    case kActCount: rulCountStatement(); return value;
    case kActComment: {
      const uint8_t* text = rulCommentText();
      rulEmitByte(opComment);
      rulEmitPString(text);
      rulRaiseLevel(2);
      rulCountStatement();
      return -1;
    }
    case kActOp: rulEmitByte(uint8_t(arg)); return -1;
    // The argument packs two things: 0x0233 emits opcode 0x33 and raises the level to 2.
    case kActOpLevel:
      rulEmitByte(uint8_t(arg & 0xFF));
      rulRaiseLevel(uint8_t(arg >> 8));
      return -1;
    case kActUnemitOp:  // the parentheses' marker goes: the statement lists them
      rulOutUnemit();
      rulEmitByte(uint8_t(arg));
      return -1;
    case kActTag: rulTagLiteral($(1), uint8_t(arg)); return -1;
    case kActCountMark:
      rulEmitByte(opBlockCountMark);
      rulEmitU16(topCount());
      return -1;
    case kActEntry:
      rulSetSectionStart(2);
      rulEmitByte(opMarker70);
      return -1;
    case kActMhs: {
      uint8_t count = 0;
      if (n > 1) {
        // The count is copied before the frame is popped. A rule of one symbol has no argument
        // list and no frame to pop, so its count stays 0.
        const RulCallFrame* f = rulTopCallFrame();
        count = f ? f->argc : 0;
        rulPopCallFrame();
      }
      rulEmitByte(opRemoteMhs);
      rulEmitByte(count);
      rulRaiseLevel(5);
      return -1;
    }
    // Drops words left over from a constant that was not finished, for instance when an earlier
    // compile stopped with an error.
    case kActWordFirst: gWords.clear(); [[fallthrough]];
    case kActWord: collectWord($(n)); return -1;
    case kActConstant: {
      const uint16_t number = matchConstant(uint8_t(arg));
      gWords.clear();
      rulEmitByte(arg == 1 ? opNamedConst : opNamedConst2);
      rulEmitU16(number);
      return -1;
    }
    case kActLeave:
      rulEmitExitLoop();
      rulEmitByte(opExitLoopMark);
      rulRaiseLevel(3);
      return -1;
    case kActDeclare: {
      const RulCallFrame* f = rulTopCallFrame();
      const uint8_t count = f ? f->argc : 0;
      rulPopCallFrame();
      rulEmitByte(uint8_t(arg));
      rulEmitByte(count);
      rulRaiseLevel(2);
      return -1;
    }
    case kActListStart: rulListCount(true); return value;
    case kActListNext: rulListCount(false); return value;
    case kActIfStart:
      rulEmitJumpForward(opJumpIfFalse);
      rulPushBlock(opIfMark);
      return -1;
    case kActElse:
      // The 6 accounts for what is still to be written here: a three-byte jump plus the else mark
      // with its two-byte count. The false branch thus lands behind both. Changing what is emitted
      // below means changing this number.
      rulPatchJump(6);
      rulEmitJumpForward(opJump);
      rulEmitByte(opElseMark);
      rulEmitU16(topCount());
      // Starts the count afresh, so that the end mark written by kActIfEnd counts only the
      // statements of the else branch.
      if (RulBlock* b = rulTopBlock()) b->count = 0;
      return -1;
    case kActIfEnd:
      rulEmitByte(opEndIfMark);
      rulEmitU16(topCount());
      // Patched after the mark is written, so the jump lands behind it. The block goes last,
      // because topCount() above still needs it.
      rulPatchJump(0);
      rulPopBlock();
      return -1;
    case kActPosition: return rulOutPos();
    // Returns `value` unchanged, so a position from kActPosition held in $1 survives until
    // kActWhileEnd jumps back to it and the condition is evaluated again.
    case kActWhileStart:
      rulEmitJumpForward(opJumpIfFalse);
      rulPushBlock(opWhileEnd);
      return value;
    case kActWhileEnd:
      // The 7 is made up of the jump back (3 bytes), the loop mark with its count (3) and
      // opWhileEnd (1), so the false condition and the exits land behind the whole loop end. The
      // same sum at kActRepeatEnd is 3 + 1 = 4.
      rulPatchJump(7);
      rulPatchExits(7);
      rulEmitJumpBack(opJump, $(1));
      rulEmitByte(opLoopEndMark);
      rulEmitU16(topCount());
      rulEmitByte(opWhileEnd);
      rulPopBlock();
      rulRaiseLevel(2);
      return -1;
    case kActRepeatStart:
      rulPushBlock(opRepeatEnd);
      // The position of the body's first instruction becomes the value to which kActRepeatEnd
      // jumps back while its condition is false.
      return rulOutPos();
    case kActRepeatEnd:
      rulPatchExits(4);
      rulEmitJumpBack(opJumpIfFalse, $(1));
      rulEmitByte(opRepeatEnd);
      rulPopBlock();
      rulRaiseLevel(3);
      return -1;
    case kActForBegin: {
      static const uint8_t kLeave[4] = {uint8_t(opEndForEachMessage), uint8_t(opEndForEachFolder),
                                        uint8_t(opEndForEachElement),
                                        uint8_t(opEndForEachNumber)};
      // The end opcode chosen here goes along with the loop's start; kActForEnd later takes the
      // opcode to emit from the open block's kind.
      rulEmitForEachBegin(kLeave[arg & 3], uint8_t(arg & 3));
      return -1;
    }
    case kActForEnd: {
      const RulBlock* b = rulTopBlock();
      rulEmitForEachEnd(b ? b->kind : uint8_t(opEndForEachMessage));
      return -1;
    }
    // The operator is written before the patch, so a jump made by kActJumpKeep skips the operator
    // as well and leaves the kept value as the result.
    case kActLogic:
      rulEmitByte(uint8_t(arg));
      rulPatchJump(0);
      return -1;
    case kActJumpKeep: rulEmitJumpForward(uint8_t(arg)); return -1;
    case kActCall: rulEmitBuiltinCall(); return -1;
    case kActAddInStart: {
      rulTagLiteral($(2), 15);
      rulTagLiteral($(3), 13);
      rulPushCallFrame();
      RulCallFrame* f = rulTopCallFrame();
      // These values mark the frame as an add-in's; a frame with kind 0 and number 0 would make
      // kActArgument call rulEmitCondArg for its arguments.
      f->kind = 1;
      f->number = 0xFFFF;
      rulRaiseLevel(2);
      return -1;
    }
    case kActAddIn: rulEmitAddInCall(); return -1;
    case kActValue: return arg;
    case kActOrValue: return $(1) | $(2);
    case kActLaunch: rulEmitLaunch(uint8_t(arg), $(n - 1), uint8_t($(n))); return -1;
    case kActArgument: {
      RulCallFrame* f = rulTopCallFrame();
      if (!f) rulOutFail(kRulBadProgram);
      if (f->kind == 0 && f->number == 0) rulEmitCondArg();
      // Checked before the increment, since argc is written into the code as a single byte and 256
      // would come out as 0.
      if (f->argc == 255) rulOutFail(kRulLimit);
      ++f->argc;
      return -1;
    }
    default: rulOutFail(kRulBadProgram);
  }
}

// ---- the compile --------------------------------------------------------------------------------

struct CompileRun {
  MemHandle source = nullptr;
  MemHandle program = nullptr;
  RuleCompileResult* result = nullptr;
  int32_t sourceSize = 0;
};

StatusCode compileWork(void* context) {
  CompileRun& run = *static_cast<CompileRun*>(context);
  if (StatusCode st = rulLockCompilerTables()) return st;
  if (StatusCode st = rulOutOpen(0)) return st;
  // Fills in the header's size byte before the parser adds any code behind it.
  rulOutSetByteAt(1, kRulHeaderSize);
  if (StatusCode st = rulParse()) return st;
  rulOutFlush(true);
  std::vector<uint8_t> code = rulOutBlock();
  // Works on the copied block, after the flush has brought all the code into it and before the
  // copy goes into the handle.
  rulFixJumps(code.data(), code.size());
  // Size alone can raise the level: 513 bytes of code or 1025 bytes of source are enough.
  if (code.size() > 512 || run.sourceSize > 1024) rulRaiseLevel(2);
  MemHandle h = nullptr;
  if (StatusCode st = memPtrToHand(code.data(), &h, int16_t(code.size()))) rulOutFail(st == 101 ? kRulLimit : st);
  run.program = h;
  run.result->length = uint16_t(code.size());
  return 0;
}

}  // namespace

// 0 when the source is a sentence of the grammar, 1166 at the first error.
StatusCode rulParse() {
  const Tables& t = gTables;
  Parser p;
  // The start state sits at the bottom and is not popped, so the top of the stack can be read on
  // each round.
  push(p, 0, -1);
  for (;;) {
    const int32_t state = p.states[p.depth - 1];
    int32_t rule = -1;
    if (state >= t.S) {
      // A state at or above S reduces without a look at the token; its rule is in its number: with
      // S = 10 and B = 8, state 12 reduces by rule 4.
      rule = state - t.B;
    } else {
      const int32_t start = word(t.sub[3] + state);
      if (word(t.sub[2] + start) >= 0) {
        readToken(p);
        int32_t target = -1;
        for (int32_t i = 0;; ++i) {
          const int32_t tok = word(t.sub[2] + start + i);
          // Tokens are in ascending order and end with a negative word, so the search can stop at
          // the first larger one.
          if (tok < 0 || tok < p.token) break;
          if (tok == p.token) {
            // Targets are stored as complements, running downwards from just before the tokens.
            // With start 20, a match at 22 reads its target from 17, and -31 there means state 30.
            target = ~word(t.sub[2] + start - 1 - i);
            break;
          }
        }
        if (target >= 0) {
          const int32_t value = p.tokenValue;
          p.token = -1;
          push(p, target, value);
          continue;
        }
      }
      // States from D up to S can only shift, so a token that does not fit is a syntax error here.
      if (state >= t.D) return kRulSyntax;
      const int32_t d = word(t.sub[0] + state);
      if (d >= 0) {
        rule = d;
      } else {
        readToken(p);
        // A negative entry is the complement of an offset: -5 leads to offset 4. The list there
        // holds pairs of token and rule, and a negative token ends it with the rule for the rest.
        // With 7, 12, -1, 3, token 7 reduces by rule 12 and others by rule 3.
        const int32_t list = t.sub[1] + ~d;
        for (int32_t k = 0;; k += 2) {
          const int32_t tok = word(list + k);
          if (tok < 0 || tok == p.token) {
            rule = word(list + k + 1);
            break;
          }
        }
      }
    }
    if (rule < 0 || rule >= t.rules) rulOutFail(kRulBadProgram);
    if (rule == 0) return 0;
    const int32_t n = word(t.sub[6] + rule);
    // One state must remain under the popped symbols, because the goto below starts from it.
    if (n < 0 || n >= p.depth) rulOutFail(kRulBadProgram);
    const int32_t* v = p.values + (p.depth - n);
    int32_t value = n > 0 ? v[0] : -1;
    // Rules above lastAction have no action and simply pass on $1, or -1 when they are empty. The
    // others have two words each: rule 5 finds its action at actions + 10 and the argument at
    // actions + 11.
    if (rule <= t.lastAction) {
      const uint16_t action = uint16_t(word(t.actions + 2 * rule));
      value = act(action, word(t.actions + 2 * rule + 1), v, uint16_t(n), value);
    }
    // The symbols are popped only after the action has run, since `v` points into the value stack.
    p.depth = uint16_t(p.depth - n);
    const int32_t from = p.states[p.depth - 1];
    // The word at g is the default target. Ascending source states follow it and their targets lie
    // before it, mirrored: a match at g + 1 takes its target from g - 1.
    const int32_t g = t.sub[4] + word(t.sub[5] + rule);
    int32_t target = ~word(g);
    for (int32_t i = 0;; ++i) {
      const int32_t f = word(g + 1 + i);
      if (f < 0 || f < from) break;
      if (f == from) {
        target = ~word(g - 1 - i);
        break;
      }
    }
    if (target < 0) rulOutFail(kRulBadProgram);
    push(p, target, value);
  }
}


// Turns a number from matchConstant back into its words, joined by blanks. It loads the list
// itself, so a failed load returns false instead of leaving through rulOutFail.
bool rulNamedConstantWords(uint16_t number, std::string* text) {
  std::vector<uint8_t> list;
  if (rulint::loadResource("STR#", 288, &list)) return false;
  const std::vector<ConstantWord> words = constantWords(list);
  uint16_t seen = 0;
  text->clear();
  for (size_t i = 0; i < words.size(); ++i) {
    if (!(words[i].flags & 0x01) || ++seen != number) continue;
    for (size_t e = i; e < words.size(); ++e) {
      if (e > i && (words[e].flags & 0x01)) break;
      if (e > i) *text += ' ';
      text->append(reinterpret_cast<const char*>(words[e].text), words[e].length);
      if (words[e].flags & 0x02) break;
    }
    return !text->empty();
  }
  return false;
}

StatusCode rulLoadCompilerTables() {
  if (gTables.loaded) return 0;
  // Filled completely before it replaces gTables, so a resource that fails to load leaves the old
  // state untouched and the next call tries again.
  Tables t;
  if (StatusCode st = rulint::loadResource("HEXA", 256, &t.grammar)) return st;
  if (StatusCode st = rulint::loadResource("HEXA", 270, &t.second)) return st;
  if (StatusCode st = rulint::loadResource("STR#", 258, &t.keywords)) return st;
  if (StatusCode st = rulint::loadResource("STR#", 272, &t.builtins)) return st;
  t.loaded = true;
  gTables = std::move(t);
  return 0;
}

StatusCode rulLockCompilerTables() {
  if (StatusCode st = rulLoadCompilerTables()) return st;
  if (!gTables.located) return locate();
  return 0;
}

int16_t rulFindKeywordIndex(const uint8_t* name) {
  const std::vector<uint8_t>& k = gTables.keywords;
  return k.empty() ? int16_t(intlFindIndString(name, 258)) : int16_t(intlFindIndStringBlock(name, k.data(), k.size()));
}

int16_t rulFindBuiltinNumber(const uint8_t* name) {
  const std::vector<uint8_t>& b = gTables.builtins;
  if (b.empty()) return rulLookupKeyword(name);
  const int index = intlFindIndStringBlock(name, b.data(), b.size());
  if (index <= 0 || index > kRulBuiltinCount) return -1;
  const int16_t number = int16_t(index - 1);
  // The number is one less than the index: index 66 gives number 65 and level 2, index 90 gives 89
  // and level 4. Merely looking up a name therefore raises the level the program needs.
  rulRaiseLevel(number > 88 ? 4 : number > 64 ? 2 : 0);
  return number;
}

// The tables are the compiler's own copies: nothing moves under a lock, so
// only the bookkeeping of the levels remains.
void rulUnlockCompilerTables(int16_t level) { (void)level; }

StatusCode rulCompile(MemHandle source, MemHandle* program, RuleCompileResult* result) {
  RuleCompileResult scratch;
  // Stands in when the caller passes no result, so the code below can write to `r` without
  // testing.
  RuleCompileResult& r = result ? *result : scratch;
  r = RuleCompileResult{};
  r.errorPosition = -1;
  r.spare1 = -1;
  if (program) *program = nullptr;
  RuleEngineContext* ctx = rulCurrentContext();
  if (!program || !ctx) return 22;

  CompileRun run;
  run.source = source;
  run.result = &r;
  run.sourceSize = source ? memGetHandleSizeLong(source) : 0;

  IntlCatchBuffer* buffer = nullptr;
  if (StatusCode st = intlNewCatchBuffer(&buffer, nullptr, nullptr)) return st;
  // The outer catch buffer is put back at the end, so a compile can run inside another operation
  // that uses the same context.
  IntlCatchBuffer* previous = ctx->catchBuffer;
  const uint8_t previousLevel = ctx->compileLevel;
  ctx->catchBuffer = buffer;
  ctx->compileLevel = 0;
  rulEmitterReset();
  StatusCode st = rulLexOpen(source);
  if (st == 0) st = intlCatch(buffer, compileWork, &run);
  // Read before rulEmitterReset below, just as the error position is read before rulLexClose; the
  // cleanup must stay after both.
  const uint8_t level = std::max(rulRequiredLevel(), ctx->compileLevel);
  if (st) {
    r.errorPosition = int16_t(rulErrorPosition());
    memDisposeHandle(run.program);
    run.program = nullptr;
    r.length = 0;
  } else {
    r.level = level;
    *program = run.program;
  }
  rulUnlockCompilerTables(-1);
  ctx->catchBuffer = previous;
  // A successful compile leaves its level in the context; a failed one restores the level from
  // before.
  ctx->compileLevel = st ? previousLevel : level;
  intlDisposeCatchBuffer(buffer);
  rulLexClose();
  rulOutClose();
  rulEmitterReset();
  return st;
}

StatusCode rulCompileToBuffer(const uint8_t* text, uint16_t length, uint8_t* buffer, uint16_t size,
                              RuleCompileResult* result) {
  MemHandle source = nullptr;
  if (StatusCode st = memPtrToHand(text, &source, int16_t(length))) return st;
  MemHandle program = nullptr;
  StatusCode st = rulCompile(source, &program, result);
  if (st == 0) {
    const int32_t n = memGetHandleSizeLong(program);
    // The size is tested first, so a program of 600 bytes for a buffer of 512 gives kRulLimit and
    // copies nothing. Both handles are disposed of either way.
    if (n > size) {
      st = kRulLimit;
    } else {
      st = memCopyOut(program, buffer, int16_t(n));
    }
  }
  memDisposeHandle(program);
  memDisposeHandle(source);
  return st;
}

int16_t rulFindCStringInHandle(MemHandle list, const char* text) {
  if (!list) return -1;
  const uint8_t* block = memLockHandle(list);
  if (!block) return -1;
  const int index = intlFindIndCStringBlock(text, block, size_t(memGetHandleSizeLong(list)));
  memUnlockHandle(list);
  // Turns the search's index, which starts at 1, into one that starts at 0; -1 stands for not
  // found as well as for a missing or unlockable list.
  return int16_t(index > 0 ? index - 1 : -1);
}
