// Private to the rule compiler (output stream, emitter, lexer, parser) and
// its tests. One compile or listing at a time: the state is module-global.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rule.h"

// ---- output stream --------------------------------------------------------------------
inline constexpr uint16_t kRulOutBuffer = 512;
inline constexpr int32_t kRulProgramLimit = 32760;
inline constexpr uint16_t kRulFixupDepth = 63;
inline constexpr uint16_t kRulFrameDepth = 32;
inline constexpr StatusCode kRulLimit = 1072;
inline constexpr StatusCode kRulSyntax = 1166;
inline constexpr StatusCode kRulNoLoop = 1381;
inline constexpr StatusCode kRulUserCancelled = 104;

// Mode 0: a program (8 zero header bytes); 1: text.
StatusCode rulOutOpen(uint8_t mode);
void rulOutClose();
int32_t rulOutPos();
void rulOutFlush(bool final);
void rulOutReserve(uint16_t n);
void rulOutNewLine();
void rulOutUnemit();
// Takes the code back to a position already written (after a final flush).
void rulOutCutBack(int32_t pos);
void rulOutTrimBlank();
// Text mode: wrap width (0 none), export line end, indent, the lister's
// progress text choice.
void rulOutSetText(uint16_t wrapWidth, bool exportLineEnd, bool listing);
void rulOutSetIndent(int16_t level);
int16_t rulOutIndent();
// The flushed and buffered bytes (for the driver and tests).
const std::vector<uint8_t>& rulOutBlock();
// The output as a new handle (after a final flush); the stream keeps nothing.
MemHandle rulOutTake();
// Byte at a position already written (flushed or buffered).
uint8_t rulOutByteAt(int32_t pos);
void rulOutSetByteAt(int32_t pos, uint8_t value);

void rulEmitByte(uint8_t b);
void rulEmitU16(uint16_t v);
void rulEmitU32(uint32_t v);
void rulEmitReal(int64_t v);
void rulEmitDecimal(const uint8_t* bytes14);
void rulEmitBytes(const uint8_t* bytes, uint16_t n);
void rulEmitPString(const uint8_t* pstr);
void rulEmitQuoted(uint8_t open, const uint8_t* pstr, uint8_t close);

// ---- line counting and progress (shared with the lexer) --------------------------------
void rulResetLines();
void rulCountLine();
uint16_t rulLineCount();

// ---- literals, jumps, blocks, calls ----------------------------------------------------
void rulEmitLiteral(const AttrValue* value, uint8_t following);
void rulEmitAttrRef(uint16_t number);
void rulEmitName(uint8_t kind, uint16_t number, const uint8_t* pstr);
void rulEmitBuiltinNameText();
void rulTagLiteral(int32_t position, uint8_t tag);

void rulFixupPush(int32_t position);
int32_t rulFixupPop();
void rulEmitJumpForward(uint8_t opcode);
void rulPatchJump(int32_t extra);
void rulPatchJumpAt(int32_t extra, int32_t operand);
void rulEmitJumpBack(uint8_t opcode, int32_t target);
void rulEmitExitLoop();
void rulPatchExits(int32_t extra);

struct RulBlock {
  uint8_t kind = 0;
  uint16_t count = 0;
  uint16_t exits = 0;
};
struct RulCallFrame {
  uint8_t argc = 0;
  uint8_t kind = 0;
  uint16_t number = 0;
};
void rulPushBlock(uint8_t kind);
void rulPopBlock();
RulBlock* rulTopBlock();  // null when none is open
void rulCountStatement();
void rulPushCallFrame();
RulCallFrame* rulTopCallFrame();  // null when none is open
void rulPopCallFrame();
void rulListCount(bool start);
void rulEmitCondArg();
void rulEmitBuiltinCall();
void rulEmitAddInCall();
void rulEmitForEachBegin(uint8_t leave, uint8_t kind);
void rulEmitForEachEnd(uint8_t leave);

void rulEmitLaunch(uint8_t form, int32_t p, uint8_t flags);
void rulSetSectionStart(uint16_t headerOffset);
void rulRaiseLevel(uint8_t level);
uint8_t rulRequiredLevel();
void rulEmitterReset();

// The final jump pass over section 0 of a whole program block.
void rulFixJumps(uint8_t* program, size_t length);

// Ends the compile or listing running with the engine's error exit.
[[noreturn]] void rulOutFail(StatusCode status);

// ---- parser -----------------------------------------------------------------------------
// 0 when the source is a sentence of the grammar, 1166 at the first error.
StatusCode rulParse();
// Through the locked lists: keyword n (from 1, 0 when none) of "STR#" 258,
// the built-in's number (-1 when none) of "STR#" 272, raising the level.
int16_t rulFindKeywordIndex(const uint8_t* name);
int16_t rulFindBuiltinNumber(const uint8_t* name);
// The words of named constant `number` (from 1) of "STR#" 288, joined by
// blanks; false when there is none.
bool rulNamedConstantWords(uint16_t number, std::string* text);

// ---- lister -----------------------------------------------------------------------------
// The opcode descriptors and the lister's keywords ("HEXA" 257), loaded once
// and kept; the loads and unloads pair.
StatusCode rulLoadOpcodeTable();
void rulUnloadOpcodeTable();
void rulListKeyword(uint16_t k);

// ---- lexer -----------------------------------------------------------------------------
StatusCode rulLexOpen(MemHandle source);
void rulLexClose();
uint16_t rulNextToken();
int32_t rulTokenValue();
int32_t rulErrorPosition();
const uint8_t* rulCommentText();  // PStr of the last comment
