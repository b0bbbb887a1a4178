// The compiler's output stream and code emitter: bytes through a 512-byte
// buffer into the program, literals, forward jumps with their fix-up stack,
// loop exits, blocks and call frames, the conditional function, for-each
// loops, the header's sections, and the final jump pass. The stream's text
// mode serves the lister: line ends, indentation, wrapping, progress.
#include <algorithm>
#include <array>
#include <cstring>

#include "rulcompint.h"
#include "ruleint.h"

namespace {

// The one output stream. Bytes collect in buffer and move to block on a flush, so a position in
// the output is block.size() plus used, and code that reads or patches a position has to look in
// both places.
struct Stream {
  bool open = false;
  uint8_t mode = 0;
  std::vector<uint8_t> block;  // flushed bytes
  std::array<uint8_t, kRulOutBuffer> buffer{};
  uint16_t used = 0;
  // Zero turns wrapping off; it applies only in mode 1.
  uint16_t wrap = 0;
  // Columns left on the current line. It goes negative when a single item is wider than the line,
  // which forces a break before the next item.
  int32_t room = 0;
  bool exportLineEnd = false;
  bool listing = false;
  int16_t indent = 0;
};
Stream gOut;

uint16_t gLines = 1;
bool gProgress = false;

// Holds operand positions of open forward jumps and also the top positions of for-each loops, so
// pushes and pops must nest exactly like the constructs that make them.
std::array<int32_t, kRulFixupDepth> gFixups{};
uint16_t gFixupCount = 0;
std::array<RulBlock, kRulFrameDepth> gBlocks{};
uint16_t gBlockCount = 0;
// One stack shared by all open loops. Each loop's block counts its own exits, and since inner
// loops close first, their entries are on top when they are patched.
std::array<int32_t, kRulFrameDepth> gExits{};
uint16_t gExitCount = 0;
std::array<RulCallFrame, kRulFrameDepth> gFrames{};
uint16_t gFrameCount = 0;
uint8_t gLevel = 0;

uint8_t blankChar() { return ' '; }

// Folds a failed measurement into -1, so the jump pass can stop on any n <= 0 instead of stepping
// by a bad length.
int32_t ownLength(const uint8_t* at, const uint8_t* end) {
  StatusCode st = 0;
  const uint16_t n = rulInstrLength(at, end, false, &st);
  return st ? -1 : n;
}

}  // namespace

// Does not come back: callers such as rulOutByteAt end on it without returning a value, and the
// checks in this code rely on nothing after it running.
void rulOutFail(StatusCode status) { rulThrowCompileError(status); }

// ---- output stream ------------------------------------------------------------------------

StatusCode rulOutOpen(uint8_t mode) {
  gOut = Stream{};
  gOut.open = true;
  gOut.mode = mode;
  // Zeroed room for the header makes stream positions equal program offsets, and lets
  // rulSetSectionStart fill the header in later.
  if (mode == 0) gOut.block.assign(kRulHeaderSize, 0);
  return 0;
}

// Drops whatever the stream still holds, so rulOutTake has to come first when the output is
// wanted.
void rulOutClose() {
  gOut = Stream{};
  if (gProgress) rulProgressEnd(26);
  gProgress = false;
}

int32_t rulOutPos() { return int32_t(gOut.block.size()) + gOut.used; }

// Unless final, the last byte stays in the buffer so that rulOutUnemit can still take it back.
// With 512 bytes used, 511 go to the block, the last moves to buffer[0] and used becomes 1.
void rulOutFlush(bool final) {
  uint16_t keep = (!final && gOut.used > 0) ? 1 : 0;
  const uint16_t n = uint16_t(gOut.used - keep);
  if (int32_t(gOut.block.size()) + n + keep > kRulProgramLimit) rulOutFail(kRulLimit);
  gOut.block.insert(gOut.block.end(), gOut.buffer.begin(), gOut.buffer.begin() + n);
  if (keep) gOut.buffer[0] = gOut.buffer[n];
  gOut.used = keep;
}

// On return the buffer has n free bytes in a row, which is why the emitters may write into it
// without further checks. Each call counts as one item for wrapping, so bytes that must stay on
// one line need a single reserve.
void rulOutReserve(uint16_t n) {
  if (n > kRulOutBuffer) rulOutFail(kRulLimit);
  if (gOut.mode == 1 && gOut.wrap) {
    const bool lineHasText = gOut.room < int32_t(gOut.wrap);
    // With wrap 80, indent 3, room 5 and n 8, the break comes first and resets room to 78, and the
    // item then leaves 70. A line still at full width is not broken, however wide the item.
    if (lineHasText && n > gOut.room) rulOutNewLine();
    gOut.room -= n;
  }
  if (kRulOutBuffer - gOut.used < n) rulOutFlush(false);
  if (kRulOutBuffer - gOut.used < n) rulOutFlush(true);  // a whole buffer: the kept byte goes too
}

namespace {
// Goes around rulOutReserve, so line ends and indentation cost no room and a new line started by a
// reserve cannot start another.
void putRaw(uint8_t b) {
  if (gOut.used == kRulOutBuffer) rulOutFlush(false);
  gOut.buffer[gOut.used++] = b;
}
}  // namespace

void rulOutNewLine() {
  size_t count = 0;
  const uint8_t* punct = rulPunctuation(&count);
  if (gOut.exportLineEnd) {
    const uint8_t* end = rulLineEnd();
    // The line end is a length-prefixed string, of which at most three bytes are used.
    for (uint8_t i = 0; i < end[0] && i < 3; ++i) putRaw(end[1 + i]);
  } else {
    putRaw(count > 1 ? punct[1] : uint8_t('\n'));
  }
  // Indent is counted from 1: level 1 writes no blanks, level 3 writes two, and room is reduced by
  // the same amount.
  for (int16_t i = 1; i < gOut.indent; ++i) putRaw(blankChar());
  gOut.room = gOut.wrap - std::max<int32_t>(0, gOut.indent - 1);
  rulCountLine();
}

// Reaches only into the buffer. One byte is certain to be there after a non-final flush, but none
// after a final one, and then this fails.
void rulOutUnemit() {
  if (gOut.used == 0) rulOutFail(kRulStackFull);
  --gOut.used;
  if (gOut.mode == 1 && gOut.wrap) ++gOut.room;
}

// The final flush puts all output into the block, so one resize can cut at any earlier position.
// The buffer is empty afterwards, so nothing can be unemitted until more is written.
void rulOutCutBack(int32_t pos) {
  rulOutFlush(true);
  if (pos < 0 || pos > int32_t(gOut.block.size())) rulOutFail(kRulStackFull);
  gOut.block.resize(size_t(pos));
}

void rulOutTrimBlank() {
  if (gOut.used > 0 && gOut.buffer[gOut.used - 1] == blankChar()) rulOutUnemit();
}

void rulOutSetText(uint16_t wrapWidth, bool exportLineEnd, bool listing) {
  gOut.wrap = wrapWidth;
  gOut.room = wrapWidth;
  gOut.exportLineEnd = exportLineEnd;
  gOut.listing = listing;
}
void rulOutSetIndent(int16_t level) { gOut.indent = level; }
int16_t rulOutIndent() { return gOut.indent; }

// Flushed bytes only; what is still in the buffer shows up here after rulOutFlush(true).
const std::vector<uint8_t>& rulOutBlock() { return gOut.block; }

// The caller gets the new handle. The stream stays open but empty, without header room, so
// positions start again from 0.
MemHandle rulOutTake() {
  rulOutFlush(true);
  const size_t n = gOut.block.size();
  MemHandle h = memNewHandle(int16_t(n));
  if (!h) rulOutFail(memError() == 101 ? kRulLimit : memError());
  if (n) {
    uint8_t* p = memLockHandle(h);
    std::memcpy(p, gOut.block.data(), n);
    memUnlockHandle(h);
  }
  gOut.block.clear();
  return h;
}

// Works a byte at a time because a flush can split a two-byte operand between block and buffer.
uint8_t rulOutByteAt(int32_t pos) {
  const int32_t flushed = int32_t(gOut.block.size());
  if (pos >= 0 && pos < flushed) return gOut.block[size_t(pos)];
  if (pos >= flushed && pos < flushed + gOut.used) return gOut.buffer[size_t(pos - flushed)];
  rulOutFail(kRulBadProgram);
}

void rulOutSetByteAt(int32_t pos, uint8_t value) {
  const int32_t flushed = int32_t(gOut.block.size());
  if (pos >= 0 && pos < flushed) {
    gOut.block[size_t(pos)] = value;
  } else if (pos >= flushed && pos < flushed + gOut.used) {
    gOut.buffer[size_t(pos - flushed)] = value;
  } else {
    rulOutFail(kRulBadProgram);
  }
}

void rulEmitByte(uint8_t b) {
  rulOutReserve(1);
  gOut.buffer[gOut.used++] = b;
}
// Numbers are stored high byte first, whatever the machine's own order; the jump pass reads
// operands back the same way.
void rulEmitU16(uint16_t v) {
  rulOutReserve(2);
  gOut.buffer[gOut.used++] = uint8_t(v >> 8);
  gOut.buffer[gOut.used++] = uint8_t(v);
}
void rulEmitU32(uint32_t v) {
  rulOutReserve(4);
  for (int s = 24; s >= 0; s -= 8) gOut.buffer[gOut.used++] = uint8_t(v >> s);
}
void rulEmitReal(int64_t v) {
  rulOutReserve(8);
  const uint64_t u = uint64_t(v);
  for (int s = 56; s >= 0; s -= 8) gOut.buffer[gOut.used++] = uint8_t(u >> s);
}
void rulEmitDecimal(const uint8_t* bytes14) { rulEmitBytes(bytes14, 14); }
void rulEmitBytes(const uint8_t* bytes, uint16_t n) {
  rulOutReserve(n);
  std::memcpy(gOut.buffer.data() + gOut.used, bytes, n);
  gOut.used = uint16_t(gOut.used + n);
}
void rulEmitPString(const uint8_t* pstr) { rulEmitBytes(pstr, uint16_t(pstr[0] + 1)); }

void rulEmitQuoted(uint8_t open, const uint8_t* pstr, uint8_t close) {
  size_t count = 0;
  const uint8_t* punct = rulPunctuation(&count);
  const uint8_t quote = count > 4 ? punct[4] : uint8_t('"');
  std::vector<uint8_t> text;
  text.push_back(open);
  for (uint8_t i = 0; i < pstr[0]; ++i) {
    text.push_back(pstr[1 + i]);
    // A quote inside quoted text is doubled, so a"b becomes the six bytes "a""b". The worst case,
    // 255 quotes, gives 2 + 510 = 512 bytes and just fills the buffer.
    if (open == quote && pstr[1 + i] == quote) text.push_back(quote);
  }
  text.push_back(close);
  // Written whole: an item wraps as one piece.
  if (text.size() > kRulOutBuffer) rulOutFail(kRulLimit);
  rulEmitBytes(text.data(), uint16_t(text.size()));
}

// ---- lines and progress ---------------------------------------------------------------------

void rulResetLines() {
  gLines = 1;
  if (gProgress) rulProgressEnd(26);
  gProgress = false;
}

void rulCountLine() {
  ++gLines;
  if (gLines == 10) {
    gProgress = !rulProgressBegin(26, 0, 0, false);
    return;
  }
  if (gLines > 10 && gProgress) {
    const StatusCode st = rulProgressStep(26, 1);
    if (st == kRulCancelled || st == 1047) rulOutFail(kRulUserCancelled);
    if (st) rulOutFail(st);
  }
}

uint16_t rulLineCount() { return gLines; }

// ---- literals -------------------------------------------------------------------------------

void rulEmitLiteral(const AttrValue* value, uint8_t following) {
  // The two top bits of the type are masked off, so they play no part in choosing the literal's
  // form.
  const AttrType type = AttrType(value->type & 0x3FFF);
  const uint8_t* p = value->payload.data();
  switch (type) {
    case kValLong:
      rulEmitByte(opLong);
      rulEmitU32(uint32_t(valLongOf(*value)));
      break;
    case kValBool: rulEmitByte(p[0] ? opTrue : opFalse); break;
    case kValDateTime: case kValDate: case kValTime:
      rulEmitByte(type == kValDateTime ? opDateTime : type == kValDate ? opDate : opTime);
      // This zero is the tag byte at literal position + 1, which rulTagLiteral may overwrite
      // later.
      rulEmitByte(0);
      rulEmitReal(valTimeOf(*value));
      break;
    case kValAttrRef: rulEmitAttrRef(valGet16(p)); break;
    case kValDecimal:
      rulEmitByte(opDecimal);
      rulEmitDecimal(p);
      break;
    case kValText: case kValText2: case kValAddress:
      rulEmitByte(opText);
      rulEmitByte(0);
      rulEmitPString(p);
      break;
    // A type with no literal form still emits one value, an empty text, so the operand count stays
    // right.
    default: {
      const uint8_t empty[1] = {0};
      rulEmitByte(opText);
      rulEmitByte(0);
      rulEmitPString(empty);
    }
  }
  // 255 means that no opcode follows the literal.
  if (following != 255) rulEmitByte(following);
}

void rulEmitAttrRef(uint16_t number) {
  rulEmitByte(opAttrRef);
  rulEmitU16(number);
}

// Names whose number has a high byte (less its top bit) travel by text.
void rulEmitName(uint8_t kind, uint16_t number, const uint8_t* pstr) {
  // For example 0x8012 has only the top bit in its high byte and goes out as a number, while
  // 0x0112 goes out as text.
  if (((number >> 8) & 0x7F) == 0) {
    rulEmitAttrRef(number);
    return;
  }
  rulEmitByte(opTypedText);
  rulEmitByte(kind);
  rulEmitPString(pstr);
}

// Uses the function in the top call frame, so it must run before that frame is popped. With no
// frame the name is empty.
void rulEmitBuiltinNameText() {
  const RulCallFrame* f = rulTopCallFrame();
  uint8_t name[256] = {0};
  if (f) rulBuiltinName(f->number, name);
  rulEmitByte(opTypedText);
  rulEmitByte(13);
  rulEmitPString(name);
}

void rulTagLiteral(int32_t position, uint8_t tag) {
  // A negative position means there is no literal to tag.
  if (position < 0) return;
  rulOutFlush(false);
  if (position + 1 >= rulOutPos()) return;
  const uint8_t op = rulOutByteAt(position);
  // A name given by its text keeps its kind: a field or variable name
  // retagged would run, and list, as a text.
  if (op == opTypedText) {
    const uint8_t kind = rulOutByteAt(position + 1);
    if (kind == kNmtAttrName || kind == kNmtVariableName) return;
  }
  // Only these opcodes have a tag byte right after them. In others, such as opLong, that byte is
  // part of the value and writing it would change the number.
  if (op == opText || op == opTypedText || op == opDate || op == opDateTime || op == opTime)
    rulOutSetByteAt(position + 1, tag);
}

// ---- jumps ----------------------------------------------------------------------------------

void rulFixupPush(int32_t position) {
  if (gFixupCount >= kRulFixupDepth) rulOutFail(kRulLimit);
  gFixups[gFixupCount++] = position;
}

int32_t rulFixupPop() {
  if (gFixupCount == 0) rulOutFail(kRulBadProgram);
  return gFixups[--gFixupCount];
}

void rulEmitJumpForward(uint8_t opcode) {
  // The operand starts one byte after the opcode, so its position is taken before anything is
  // emitted.
  rulFixupPush(rulOutPos() + 1);
  rulEmitByte(opcode);
  rulEmitU16(0);
}

// Offsets count from the operand itself, and extra covers bytes still to be emitted. With the
// operand at 100, output at 120 and extra 3, the offset is 23 and the jump lands at 123, past a
// three-byte instruction about to follow.
void rulPatchJumpAt(int32_t extra, int32_t operand) {
  rulOutFlush(false);
  const uint16_t offset = uint16_t(rulOutPos() + extra - operand);
  rulOutSetByteAt(operand, uint8_t(offset >> 8));
  rulOutSetByteAt(operand + 1, uint8_t(offset));
}

void rulPatchJump(int32_t extra) { rulPatchJumpAt(extra, rulFixupPop()); }

void rulEmitJumpBack(uint8_t opcode, int32_t target) {
  rulEmitByte(opcode);
  // After the opcode, rulOutPos is the operand's position. Target 50 with the operand at 81 gives
  // -31, stored as 0xFFE1; adding it to 81 in 16 bits gives 50 again.
  rulEmitU16(uint16_t(target - rulOutPos()));
}

void rulEmitExitLoop() {
  RulBlock* loop = nullptr;
  for (uint16_t i = gBlockCount; i > 0; --i) {
    // Sections and ifs are not loops, so an exit inside them belongs to the nearest enclosing
    // block of another kind.
    if (gBlocks[i - 1].kind != opSectionMark && gBlocks[i - 1].kind != opIfMark) {
      loop = &gBlocks[i - 1];
      break;
    }
  }
  if (!loop) rulOutFail(kRulNoLoop);
  if (gExitCount >= kRulFrameDepth || loop->exits == 0xFFFF) rulOutFail(kRulLimit);
  ++loop->exits;
  rulEmitByte(opJump);
  gExits[gExitCount++] = rulOutPos();
  rulEmitU16(0);
}

// Works on the top block, so it must run at the loop's end before rulPopBlock.
void rulPatchExits(int32_t extra) {
  RulBlock* top = rulTopBlock();
  if (!top) return;
  for (; top->exits > 0; --top->exits) {
    if (gExitCount == 0) rulOutFail(kRulBadProgram);
    const int32_t operand = gExits[--gExitCount];
    rulPatchJumpAt(extra, operand);
  }
}

// ---- blocks and call frames -------------------------------------------------------------------

void rulPushBlock(uint8_t kind) {
  if (gBlockCount >= kRulFrameDepth) rulOutFail(kRulLimit);
  gBlocks[gBlockCount++] = RulBlock{kind, 0, 0};
}
void rulPopBlock() {
  if (gBlockCount) --gBlockCount;
}
RulBlock* rulTopBlock() { return gBlockCount ? &gBlocks[gBlockCount - 1] : nullptr; }

// The count becomes the operand of the loop's end mark. Statements outside any block are not
// counted.
void rulCountStatement() {
  RulBlock* top = rulTopBlock();
  if (!top) return;
  if (top->count == 0xFFFF) rulOutFail(kRulLimit);
  ++top->count;
}

void rulPushCallFrame() {
  if (gFrameCount >= kRulFrameDepth) rulOutFail(kRulLimit);
  gFrames[gFrameCount++] = RulCallFrame{};
}
RulCallFrame* rulTopCallFrame() { return gFrameCount ? &gFrames[gFrameCount - 1] : nullptr; }
void rulPopCallFrame() {
  if (gFrameCount) --gFrameCount;
}

// The start call opens a frame that already counts the first element; each later call adds one, up
// to the 255 that fit the call's argument byte.
void rulListCount(bool start) {
  if (start) {
    rulPushCallFrame();
    gFrames[gFrameCount - 1].argc = 1;
    return;
  }
  RulCallFrame* f = rulTopCallFrame();
  if (!f) rulOutFail(kRulBadProgram);
  if (f->argc == 255) rulOutFail(kRulLimit);
  ++f->argc;
}

// Lays out the conditional function between its arguments; argc tells how many came before. After
// the condition a jump skips the first branch when false; the condition stays on the stack across
// it, so both paths begin with a pop.
void rulEmitCondArg() {
  const RulCallFrame* f = rulTopCallFrame();
  if (!f) rulOutFail(kRulBadProgram);
  switch (f->argc) {
    case 0:
      rulEmitJumpForward(opJumpIfFalseKeep);
      rulEmitByte(opPop);
      break;
    case 1:
      // The 3 is the length of the opJump emitted next, so the false path lands on the opPop that
      // starts the second branch.
      rulPatchJump(3);
      rulEmitJumpForward(opJump);
      rulEmitByte(opPop);
      break;
    case 2: break;
    default: rulOutFail(kRulSyntax);
  }
}

namespace {
void emitCall(uint8_t opcode) {
  const RulCallFrame* f = rulTopCallFrame();
  if (!f) rulOutFail(kRulBadProgram);
  // Copied because the frame's slot is free for reuse once popped.
  const RulCallFrame frame = *f;
  rulPopCallFrame();
  rulEmitByte(opcode);
  rulEmitByte(frame.argc);
  rulEmitByte(frame.kind);
  rulEmitU16(frame.number);
}
}  // namespace

void rulEmitBuiltinCall() {
  const RulCallFrame* f = rulTopCallFrame();
  if (!f) rulOutFail(kRulBadProgram);
  if (f->kind == 0 && f->number == 0) {
    // The conditional function: its branches are already laid out.
    if (f->argc != 3) rulOutFail(kRulSyntax);
    // Neither path runs the call: the second branch jumps over it here, and the first branch's
    // pending jump is patched to the same place. The two patches pop this jump first and then that
    // one.
    rulEmitJumpForward(opJump);
    emitCall(opCallBuiltin);
    rulPatchJump(0);
    rulPatchJump(0);
    return;
  }
  emitCall(opCallBuiltin);
}

void rulEmitAddInCall() { emitCall(opCallAddIn); }

void rulEmitForEachBegin(uint8_t leave, uint8_t kind) {
  rulEmitByte(opForEachBegin);
  rulEmitByte(kind);
  // The loop top goes on the fix-up stack before the leaving jump, and rulEmitForEachEnd pops them
  // in reverse.
  rulFixupPush(rulOutPos());
  rulEmitByte(opForEachNext);
  rulEmitJumpForward(opJumpIfFalse);
  rulPushBlock(leave);
}

void rulEmitForEachEnd(uint8_t leave) {
  // The 6 covers the back jump and the end mark, three bytes each. If the loop ends at 200, both
  // the leaving jump and the exits land at 206, on the leave opcode.
  rulPatchJump(6);
  rulPatchExits(6);
  const int32_t top = rulFixupPop();
  rulEmitJumpBack(opJump, top);
  const RulBlock* b = rulTopBlock();
  rulEmitByte(opLoopEndMark);
  rulEmitU16(b ? b->count : 0);
  rulEmitByte(leave);
  rulPopBlock();
  rulRaiseLevel(2);
}

// ---- the launch statement ---------------------------------------------------------------------

// Form 0 program, 1 program with keys, 2 document; p 0 when the optional
// second operand is absent; flags from the option words.
void rulEmitLaunch(uint8_t form, int32_t p, uint8_t flags) {
  // The short form has room for the first option only; the other options, a second operand for
  // forms 1 and 2, or form 2 itself need the extended one.
  const bool extended = (flags & (0x02 | 0x04 | 0x20 | 0x40)) || ((form == 1 || form == 2) && p != 0) || form == 2;
  // A null stands in for the absent operand so the opcode finds a fixed number of values. Form 1
  // with p 0 and flags 0x21 emits opNull, opKeyTrue105, opKeyFalse158, opNull, opLaunchKeysEx.
  if ((extended || form == 0) && p == 0) rulEmitByte(opNull);
  rulEmitByte(flags & 0x01 ? opKeyTrue105 : flags & 0x10 ? opKeyFalse106 : opNull);
  if (extended) {
    rulEmitByte(flags & 0x02 ? opKeyTrue157 : flags & 0x20 ? opKeyFalse158 : opNull);
    rulEmitByte(flags & 0x04 ? opKeyTrue155 : flags & 0x40 ? opKeyFalse156 : opNull);
    rulEmitByte(form == 0 ? opLaunchEx : form == 1 ? opLaunchKeysEx : opLaunchKeys2);
    rulRaiseLevel(form == 2 ? 5 : 2);
  } else {
    rulEmitByte(form == 0 ? opLaunch : opLaunchKeys);
  }
}

// ---- program frame ----------------------------------------------------------------------------

void rulSetSectionStart(uint16_t headerOffset) {
  rulOutFlush(false);
  const uint16_t pos = uint16_t(rulOutPos());
  rulOutSetByteAt(headerOffset, uint8_t(pos >> 8));
  rulOutSetByteAt(headerOffset + 1, uint8_t(pos));
}

// The level only rises until rulEmitterReset, so it ends as the highest that any emitted construct
// asked for.
void rulRaiseLevel(uint8_t level) { gLevel = std::max(gLevel, level); }
uint8_t rulRequiredLevel() { return gLevel; }

// Needed before each compile, because a failure leaves the stacks partly filled. The stream and
// the line count have their own resets.
void rulEmitterReset() {
  gFixupCount = 0;
  gBlockCount = 0;
  gExitCount = 0;
  gFrameCount = 0;
  gLevel = 0;
}

// ---- the final jump pass ----------------------------------------------------------------------

namespace {

bool isJump(uint8_t op) { return op < kRulOpcodeCount && (OpcodeAttributes[op][1] & kOpJump); }

// Target of the jump at `at` (a whole instruction inside the block).
int32_t jumpTarget(const uint8_t* code, int32_t at) {
  const int32_t operand = at + 1;
  const uint16_t offset = uint16_t((code[operand] << 8) | code[operand + 1]);
  // The sum is cut to 16 bits so that backward offsets wrap to the right place.
  return int32_t(uint16_t(operand + offset));
}

// Past the markers from `at`; -1 when that leaves the block.
int32_t skipMarkers(const uint8_t* code, int32_t length, int32_t at) {
  while (at >= 0 && at < length && code[at] < kRulOpcodeCount && (OpcodeAttributes[code[at]][0] & kOpMarker)) {
    const int32_t n = ownLength(code + at, code + length);
    if (n <= 0) return -1;
    at += n;
  }
  return at < length ? at : -1;
}

}  // namespace

// Shortens chains of jumps in place. Only operands change and no instruction moves, so all other
// offsets stay valid.
void rulFixJumps(uint8_t* program, size_t length) {
  const int32_t len = int32_t(std::min<size_t>(length, 0xFFFF));
  int32_t at = kRulHeaderSize;
  while (at < len && program[at] != opEnd) {
    const int32_t n = ownLength(program + at, program + len);
    if (n <= 0) return;
    const uint8_t op = program[at];
    if (isJump(op)) {
      int32_t target = jumpTarget(program, at);
      // The hop limit ends the search when jumps form a circle.
      for (int hops = 0; hops < 1000; ++hops) {
        const int32_t found = skipMarkers(program, len, target);
        // Markers are skipped only to look ahead; if they lead out of the block, the target found
        // so far is kept.
        if (found < 0) break;
        const uint8_t there = program[found];
        if ((there == opJump || there == op) && found != at) {
          if (ownLength(program + found, program + len) != 3) break;
          // A jump at 100 to a three-byte marker at 200, followed by a jump to 300, gets the new
          // offset 300 - 101 = 199.
          target = jumpTarget(program, found);
          continue;
        }
        const bool opposite = (op == opJumpIfTrueKeep && there == opJumpIfFalseKeep) ||
                              (op == opJumpIfFalseKeep && there == opJumpIfTrueKeep) ||
                              (op == opJumpIfTrue && there == opJumpIfFalse) ||
                              (op == opJumpIfFalse && there == opJumpIfTrue);
        if (opposite) {
          StatusCode st = 0;
          const uint16_t m = rulInstrLength(program + found, program + len, true, &st);
          // The condition that took the first jump rules out the opposite one, so the target moves
          // just past it and the search ends.
          if (!st) target = found + m;
        }
        break;
      }
      const uint16_t offset = uint16_t(target - (at + 1));
      program[at + 1] = uint8_t(offset >> 8);
      program[at + 2] = uint8_t(offset);
    }
    at += n;
  }
}

// ---- attribute references by number or by text ------------------------------------------------

namespace {

// Rewrites every instruction of the block; op 6 through `convert`, which
// appends its new form. The header is kept: converting back restores the
// lengths it counts.
template <typename Convert>
StatusCode rewrite(MemHandle in, MemHandle* out, bool textForm, Convert convert) {
  *out = nullptr;
  if (!in) return 22;
  const int32_t size = memGetHandleSizeLong(in);
  std::vector<uint8_t> code(size_t(std::max(0, size)));
  if (size > 0 && memCopyOut(in, code.data(), int16_t(size))) return kRulBadProgram;
  if (code.size() < kRulHeaderSize) return kRulBadProgram;
  std::vector<uint8_t> result(code.begin(), code.begin() + kRulHeaderSize);
  size_t at = kRulHeaderSize;
  while (at < code.size()) {
    const uint8_t op = code[at];
    size_t n = 0;
    // In text form a length byte and the name follow the opcode, which rulInstrLength does not
    // measure. A five-letter name takes 7 bytes instead of 3, and both bounds are checked before
    // it is read.
    if (op == opAttrRef && textForm) {
      if (at + 1 >= code.size() || at + 2 + code[at + 1] > code.size()) return kRulBadProgram;
      n = 2 + size_t(code[at + 1]);
    } else {
      StatusCode st = 0;
      n = rulInstrLength(code.data() + at, code.data() + code.size(), false, &st);
      if (st) return kRulBadProgram;
      if (n == 0) n = 1;  // opEnd: later sections follow it
    }
    if (op == opAttrRef) {
      if (StatusCode st = convert(code.data() + at, &result)) return st;
    } else {
      // Copied unchanged, jump offsets included, so in the text form they still fit the numeric
      // layout and are right again only after converting back.
      result.insert(result.end(), code.begin() + long(at), code.begin() + long(at + n));
    }
    at += n;
  }
  // Names usually take more bytes than numbers, so a program within the limit can exceed it as
  // text.
  if (result.size() > size_t(kRulProgramLimit)) return kRulLimit;
  return memPtrToHand(result.data(), out, int16_t(result.size()));
}

}  // namespace

StatusCode rulAttrRefsToText(MemHandle program, MemHandle* out) {
  return rewrite(program, out, false, [](const uint8_t* at, std::vector<uint8_t>* r) -> StatusCode {
    uint8_t name[256] = {0};
    // A failed name lookup ends the conversion with its status, and the caller's handle stays
    // null.
    if (StatusCode st = nmtGetName(uint16_t((at[1] << 8) | at[2]), name, nullptr)) return st;
    r->push_back(opAttrRef);
    r->insert(r->end(), name, name + 1 + name[0]);
    return 0;
  });
}

StatusCode rulAttrRefsToNumbers(MemHandle text, MemHandle* out) {
  return rewrite(text, out, true, [](const uint8_t* at, std::vector<uint8_t>* r) -> StatusCode {
    uint8_t name[256] = {0};
    std::memcpy(name, at + 1, size_t(at[1]) + 1);
    NameId id = 0;
    // The number comes from the name table as it is now, so it need not equal the one the text was
    // made from.
    if (StatusCode st = nmtLookup(name, kNmtAnyKind, kNmtLookupOnly, 0, &id)) return st;
    r->push_back(opAttrRef);
    r->push_back(uint8_t(id >> 8));
    r->push_back(uint8_t(id));
    return 0;
  });
}
