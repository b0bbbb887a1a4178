// The opcode table: class bytes and names, and the instruction-length rule
// that every reader of rule programs shares.
#include "ruleint.h"

// Lets readers of compiled rule programs step through the bytes by one shared length rule. The
// class table is indexed by opcode, so its rows must stay in numeric opcode order; the scan here
// tests just the marker bit in the first class byte. ownLength sizes a single instruction,
// rulInstrLength can add the markers behind it, and rulNextInstr moves a cursor by that length and
// peeks at what follows. The small readers fetch operands high byte first, and rulSectionStart
// takes a section's offset from the program header. No state is kept between calls: a reader is
// bounded by an end pointer or a length and reports kRulBadProgram instead of reading past it.
const uint8_t OpcodeAttributes[kRulOpcodeCount][2] = {
    {0x20, 0x00},  // 0 opLong
    {0x20, 0x00},  // 1 opNull
    {0x20, 0x00},  // 2 opDate
    {0x20, 0x00},  // 3 opDateTime
    {0x20, 0x00},  // 4 opTrue
    {0x20, 0x00},  // 5 opFalse
    {0x20, 0x00},  // 6 opAttrRef
    {0x20, 0x00},  // 7 opTime
    {0x20, 0x00},  // 8 opKeyNull8
    {0x20, 0x00},  // 9 opKeyTrue9
    {0x20, 0x00},  // 10 opKeyFalse10
    {0x01, 0x00},  // 11 opMarker11
    {0x01, 0x00},  // 12 opParen
    {0x02, 0x00},  // 13 opPlus
    {0x02, 0x00},  // 14 opNegate
    {0x0A, 0x00},  // 15 opNot
    {0x08, 0x00},  // 16 opAnd
    {0x08, 0x00},  // 17 opOr
    {0x84, 0x00},  // 18 opEqual
    {0x84, 0x00},  // 19 opNotEqual
    {0x84, 0x00},  // 20 opLess
    {0x84, 0x00},  // 21 opLessEqual
    {0x84, 0x00},  // 22 opGreater
    {0x84, 0x00},  // 23 opGreaterEqual
    {0x44, 0x00},  // 24 opContains
    {0x44, 0x00},  // 25 opMatch
    {0x20, 0x00},  // 26 opDecimal
    {0x44, 0x00},  // 27 opConcat
    {0x14, 0x00},  // 28 opAdd
    {0x14, 0x00},  // 29 opSubtract
    {0x14, 0x00},  // 30 opMultiply
    {0x14, 0x00},  // 31 opDivide
    {0x14, 0x00},  // 32 opPower
    {0x04, 0x00},  // 33 opIn
    {0x01, 0x00},  // 34 opComment
    {0x01, 0x00},  // 35 opSectionMark
    {0x01, 0x00},  // 36 opBlockEnd
    {0x00, 0x02},  // 37 opSetTrace
    {0x00, 0x02},  // 38 opSelectPrinter
    {0x00, 0x02},  // 39 opComposeAndSend
    {0x00, 0x02},  // 40 opComposeAndSend2
    {0x00, 0x02},  // 41 opSearch
    {0x00, 0x02},  // 42 opAppendBody
    {0x00, 0x02},  // 43 opSelectMessage
    {0x00, 0x02},  // 44 opSelectUi2
    {0x00, 0x02},  // 45 opFileInFolder3
    {0x00, 0x02},  // 46 opCreateFolder
    {0x00, 0x02},  // 47 opRenameFolder
    {0x00, 0x02},  // 48 opFileInFolder
    {0x00, 0x02},  // 49 opCopyToFolder
    {0x00, 0x02},  // 50 opEmptyFolder
    {0x00, 0x02},  // 51 opAttachFile
    {0x00, 0x02},  // 52 opSaveAttachment
    {0x00, 0x02},  // 53 opPrintToFile
    {0x00, 0x02},  // 54 opAppendToFile
    {0x00, 0x02},  // 55 opAssign
    {0x00, 0x02},  // 56 opClear
    {0x00, 0x02},  // 57 opBeep
    {0x00, 0x02},  // 58 opAlert
    {0x00, 0x02},  // 59 opExit
    {0x00, 0x04},  // 60 opEnd
    {0x00, 0x02},  // 61 opResolveNames
    {0x01, 0x00},  // 62 opMarker62
    {0x00, 0x04},  // 63 opCallBuiltin
    {0x00, 0x02},  // 64 opDeleteFolder
    {0x00, 0x02},  // 65 opEmptyFolder2
    {0x01, 0x00},  // 66 opMarker66
    {0x01, 0x00},  // 67 opMarker67
    {0x00, 0x02},  // 68 opClientStatement
    {0x00, 0x02},  // 69 opClientStatement2
    {0x01, 0x00},  // 70 opMarker70
    {0x00, 0x02},  // 71 opPrint
    {0x00, 0x02},  // 72 opPrintFolder
    {0x00, 0x01},  // 73 opJumpIfTrueKeep
    {0x00, 0x01},  // 74 opJumpIfFalseKeep
    {0x00, 0x01},  // 75 opJumpIfTrue
    {0x00, 0x01},  // 76 opJumpIfFalse
    {0x00, 0x04},  // 77 opSpecial77
    {0x00, 0x04},  // 78 opSpecial78
    {0x00, 0x01},  // 79 opJump
    {0x01, 0x00},  // 80 opEndIfMarkShort
    {0x01, 0x00},  // 81 opMarker81
    {0x00, 0x02},  // 82 opReadMessageFile
    {0x00, 0x02},  // 83 opSendMessage
    {0x01, 0x00},  // 84 opMarker84
    {0x01, 0x00},  // 85 opMarker85
    {0x01, 0x00},  // 86 opMarker86
    {0x01, 0x00},  // 87 opMarker87
    {0x01, 0x00},  // 88 opMarker88
    {0x01, 0x00},  // 89 opMarker89
    {0x00, 0x04},  // 90 opBetween
    {0x01, 0x00},  // 91 opMarker91
    {0x01, 0x00},  // 92 opMarker92
    {0x01, 0x00},  // 93 opMarker93
    {0x01, 0x00},  // 94 opMarker94
    {0x00, 0x04},  // 95 opPop
    {0x20, 0x00},  // 96 opKeyNull96
    {0x20, 0x00},  // 97 opKeyNull97
    {0x20, 0x00},  // 98 opKeyTrue98
    {0x20, 0x00},  // 99 opKeyFalse99
    {0x20, 0x00},  // 100 opKeyFalse100
    {0x20, 0x00},  // 101 opKeyTrue101
    {0x20, 0x00},  // 102 opKeyFalse102
    {0x20, 0x00},  // 103 opText
    {0x20, 0x00},  // 104 opTypedText
    {0x20, 0x00},  // 105 opKeyTrue105
    {0x20, 0x00},  // 106 opKeyFalse106
    {0x20, 0x00},  // 107 opKeyTrue107
    {0x20, 0x00},  // 108 opKeyTrue108
    {0x20, 0x00},  // 109 opKeyFalse109
    {0x20, 0x00},  // 110 opKeyFalse110
    {0x20, 0x00},  // 111 opKeyTrue111
    {0x00, 0x02},  // 112 opStatus
    {0x00, 0x02},  // 113 opTickle
    {0x00, 0x02},  // 114 opLaunch
    {0x00, 0x02},  // 115 opLaunchKeys
    {0x00, 0x02},  // 116 opAlert2
    {0x00, 0x02},  // 117 opExitIf
    {0x00, 0x02},  // 118 opMakeCurrent
    {0x00, 0x02},  // 119 opWriteFields
    {0x00, 0x02},  // 120 opImport
    {0x00, 0x02},  // 121 opSelectMessage2
    {0x00, 0x02},  // 122 opRedirect
    {0x00, 0x02},  // 123 opDeclareLocal
    {0x00, 0x02},  // 124 opDeclareContext
    {0x00, 0x02},  // 125 opDeclareGlobal
    {0x00, 0x02},  // 126 opStatement126
    {0x00, 0x02},  // 127 opStatement127
    {0x00, 0x08},  // 128 opDdeInitiate
    {0x00, 0x08},  // 129 opDdeTerminate
    {0x00, 0x08},  // 130 opDdeExecute
    {0x00, 0x08},  // 131 opDdePoke
    {0x00, 0x08},  // 132 opDdeRequest
    {0x00, 0x08},  // 133 opDdeAdviseStart
    {0x00, 0x08},  // 134 opDdeAdviseStop
    {0x00, 0x08},  // 135 opDde135
    {0x00, 0x10},  // 136 opClientOnly136
    {0x00, 0x10},  // 137 opClientOnly137
    {0x01, 0x00},  // 138 opIfMark
    {0x01, 0x00},  // 139 opElseMarkShort
    {0x01, 0x00},  // 140 opWhileEnd
    {0x01, 0x00},  // 141 opLoopEndMarkShort
    {0x00, 0x04},  // 142 opCallAddIn
    {0x00, 0x04},  // 143 opEndForEachMessage
    {0x00, 0x04},  // 144 opForEachBegin
    {0x00, 0x04},  // 145 opForEachNext
    {0x01, 0x00},  // 146 opBlockEndLong
    {0x01, 0x00},  // 147 opElseMark
    {0x01, 0x00},  // 148 opEndIfMark
    {0x01, 0x00},  // 149 opLoopEndMark
    {0x00, 0x04},  // 150 opEndForEachFolder
    {0x00, 0x04},  // 151 opEndForEachElement
    {0x00, 0x04},  // 152 opEndForEachNumber
    {0x00, 0x02},  // 153 opLaunchEx
    {0x00, 0x02},  // 154 opLaunchKeysEx
    {0x20, 0x00},  // 155 opKeyTrue155
    {0x20, 0x00},  // 156 opKeyFalse156
    {0x20, 0x00},  // 157 opKeyTrue157
    {0x20, 0x00},  // 158 opKeyFalse158
    {0x00, 0x02},  // 159 opClientService
    {0x20, 0x00},  // 160 opKeyFalse160
    {0x20, 0x00},  // 161 opKeyTrue161
    {0x20, 0x00},  // 162 opKeyTrue162
    {0x01, 0x00},  // 163 opMarker163
    {0x01, 0x00},  // 164 opBlockCountMark
    {0x01, 0x00},  // 165 opRepeatEnd
    {0x01, 0x00},  // 166 opExitLoopMark
    {0x00, 0x02},  // 167 opQuit
    {0x00, 0x02},  // 168 opLaunchKeys2
    {0x01, 0x00},  // 169 opMarker169
    {0x01, 0x00},  // 170 opMarker170
    {0x00, 0x02},  // 171 opClientService2
    {0x00, 0x02},  // 172 opRemoteMhs
    {0x20, 0x00},  // 173 opNamedConst2
    {0x20, 0x00},  // 174 opNamedConst
    {0x00, 0x02},  // 175 opDeleteMessage
};

namespace {

// Indexed by opcode like the class table, so an opcode added or moved there must be added or moved
// here too. An entry short at the end would compile and leave a null pointer, which rulOpcodeName
// would hand out.
const char* const kNames[kRulOpcodeCount] = {
    "opLong", "opNull", "opDate", "opDateTime",
    "opTrue", "opFalse", "opAttrRef", "opTime",
    "opKeyNull8", "opKeyTrue9", "opKeyFalse10", "opMarker11",
    "opParen", "opPlus", "opNegate", "opNot",
    "opAnd", "opOr", "opEqual", "opNotEqual",
    "opLess", "opLessEqual", "opGreater", "opGreaterEqual",
    "opContains", "opMatch", "opDecimal", "opConcat",
    "opAdd", "opSubtract", "opMultiply", "opDivide",
    "opPower", "opIn", "opComment", "opSectionMark",
    "opBlockEnd", "opSetTrace", "opSelectPrinter", "opComposeAndSend",
    "opComposeAndSend2", "opSearch", "opAppendBody", "opSelectMessage",
    "opSelectUi2", "opFileInFolder3", "opCreateFolder", "opRenameFolder",
    "opFileInFolder", "opCopyToFolder", "opEmptyFolder", "opAttachFile",
    "opSaveAttachment", "opPrintToFile", "opAppendToFile", "opAssign",
    "opClear", "opBeep", "opAlert", "opExit",
    "opEnd", "opResolveNames", "opMarker62", "opCallBuiltin",
    "opDeleteFolder", "opEmptyFolder2", "opMarker66", "opMarker67",
    "opClientStatement", "opClientStatement2", "opMarker70", "opPrint",
    "opPrintFolder", "opJumpIfTrueKeep", "opJumpIfFalseKeep", "opJumpIfTrue",
    "opJumpIfFalse", "opSpecial77", "opSpecial78", "opJump",
    "opEndIfMarkShort", "opMarker81", "opReadMessageFile", "opSendMessage",
    "opMarker84", "opMarker85", "opMarker86", "opMarker87",
    "opMarker88", "opMarker89", "opBetween", "opMarker91",
    "opMarker92", "opMarker93", "opMarker94", "opPop",
    "opKeyNull96", "opKeyNull97", "opKeyTrue98", "opKeyFalse99",
    "opKeyFalse100", "opKeyTrue101", "opKeyFalse102", "opText",
    "opTypedText", "opKeyTrue105", "opKeyFalse106", "opKeyTrue107",
    "opKeyTrue108", "opKeyFalse109", "opKeyFalse110", "opKeyTrue111",
    "opStatus", "opTickle", "opLaunch", "opLaunchKeys",
    "opAlert2", "opExitIf", "opMakeCurrent", "opWriteFields",
    "opImport", "opSelectMessage2", "opRedirect", "opDeclareLocal",
    "opDeclareContext", "opDeclareGlobal", "opStatement126", "opStatement127",
    "opDdeInitiate", "opDdeTerminate", "opDdeExecute", "opDdePoke",
    "opDdeRequest", "opDdeAdviseStart", "opDdeAdviseStop", "opDde135",
    "opClientOnly136", "opClientOnly137", "opIfMark", "opElseMarkShort",
    "opWhileEnd", "opLoopEndMarkShort", "opCallAddIn", "opEndForEachMessage",
    "opForEachBegin", "opForEachNext", "opBlockEndLong", "opElseMark",
    "opEndIfMark", "opLoopEndMark", "opEndForEachFolder", "opEndForEachElement",
    "opEndForEachNumber", "opLaunchEx", "opLaunchKeysEx", "opKeyTrue155",
    "opKeyFalse156", "opKeyTrue157", "opKeyFalse158", "opClientService",
    "opKeyFalse160", "opKeyTrue161", "opKeyTrue162", "opMarker163",
    "opBlockCountMark", "opRepeatEnd", "opExitLoopMark", "opQuit",
    "opLaunchKeys2", "opMarker169", "opMarker170", "opClientService2",
    "opRemoteMhs", "opNamedConst2", "opNamedConst", "opDeleteMessage",
};

// The instruction's own length; 0 for opEnd, -1 when its bytes run past end.
int32_t ownLength(const uint8_t* at, const uint8_t* end) {
  // Damage is reported as -1 and not as 0, because 0 is the proper length of opEnd.
  if (!at || at >= end) return -1;
  const uint8_t op = at[0];
  // An opcode past the table has no known length, so the scan cannot step over it.
  if (op >= kRulOpcodeCount) return -1;
  int32_t n = 1;
  switch (op) {
    // The zero keeps a cursor standing on opEnd: rulNextInstr adds it and finds opEnd again.
    case opEnd: return 0;
    // The opcode and one operand byte.
    case opBlockEnd: case opEndIfMarkShort: case opDeclareLocal: case opDeclareContext: case opDeclareGlobal:
    case opElseMarkShort: case opLoopEndMarkShort: case opForEachBegin: case opRemoteMhs:
      n = 2;
      break;
    // The opcode, a count byte and that many bytes of text: a count of 5 gives 2 + 5 = 7. The
    // count byte must itself lie before end, hence the test ahead of reading it.
    case opComment:
      if (end - at < 2) return -1;
      n = 2 + at[1];
      break;
    // The opcode and two operand bytes. The jumps and the long block marks are among them.
    case opAttrRef: case opJumpIfTrueKeep: case opJumpIfFalseKeep: case opJumpIfTrue: case opJumpIfFalse:
    case opJump: case opBlockEndLong: case opElseMark: case opEndIfMark: case opLoopEndMark:
    case opBlockCountMark: case opNamedConst2: case opNamedConst:
      n = 3;
      break;
    // The count is the third byte here, not the second as in opComment, so three bytes must be
    // present before it is read. A count of 4 gives 3 + 4 = 7; the longest possible is 3 + 255 =
    // 258.
    case opText: case opTypedText:
      if (end - at < 3) return -1;
      n = 3 + at[2];
      break;
    case opLong: case opCallBuiltin: case opCallAddIn: n = 5; break;
    case opDate: case opDateTime: case opTime: n = 10; break;
    case opDecimal: n = 15; break;
    // An opcode without a case counts as a bare byte. A new opcode with operands needs a case
    // above, or the scan would take its first operand byte for the next opcode.
    default: n = 1;
  }
  // One bounds test for all the lengths set above. An instruction may end exactly at end: with 3
  // bytes left a length of 3 passes and a length of 5 gives -1.
  return end - at < n ? -1 : n;
}

}  // namespace

// An opcode outside the table gives an empty string and not null, so the result can be printed
// without a test.
const char* rulOpcodeName(uint8_t opcode) { return opcode < kRulOpcodeCount ? kNames[opcode] : ""; }

// The length of the instruction at the cursor, with the run of markers directly behind it when
// includeMarkers is set. A 3-byte jump followed by markers of 3 and 2 bytes gives 8 with markers
// and 3 without. A result of 0 means opEnd when the status is 0, and a damaged program otherwise,
// so a caller that passes no status cannot tell the two apart.
uint16_t rulInstrLength(const uint8_t* at, const uint8_t* end, bool includeMarkers, StatusCode* status) {
  StatusCode dummy = 0;
  // Status is optional; the stand-by variable lets the rest write through st without testing for
  // null.
  StatusCode& st = status ? *status : dummy;
  st = 0;
  int32_t n = ownLength(at, end);
  if (n < 0) {
    st = kRulBadProgram;
    return 0;
  }
  // Markers behind opEnd are not counted, since adding them would carry a cursor past the end of
  // the section. The cast loses nothing, as a single instruction has at most 258 bytes.
  if (n == 0 || !includeMarkers) return uint16_t(n);
  int32_t total = n;
  const uint8_t* p = at + n;
  // The run ends at the first opcode that is not a marker, at end, or at an opcode outside the
  // table. The last is no error here: rulNextInstr meets it when it peeks. The range test must
  // come before the table is indexed.
  while (p < end && p[0] < kRulOpcodeCount && (OpcodeAttributes[p[0]][0] & kOpMarker)) {
    const int32_t m = ownLength(p, end);
    // A negative length is a marker cut off by end. Zero is refused as well, because the loop
    // would then never advance.
    if (m <= 0) {
      st = kRulBadProgram;
      return 0;
    }
    total += m;
    p += m;
  }
  // The sum is kept in 32 bits so that a very long run is noticed: 65536 cut to 16 bits would be 0
  // and look like opEnd.
  if (total > 0xFFFF) {
    st = kRulBadProgram;
    return 0;
  }
  return uint16_t(total);
}

// Looks at the opcode without moving. On failure it returns opEnd, so a loop that stops at opEnd
// also stops on damage, but just the status tells which it was.
uint8_t rulPeekInstr(const uint8_t* at, const uint8_t* end, StatusCode* status) {
  if (!at || at >= end || at[0] >= kRulOpcodeCount) {
    if (status) *status = kRulBadProgram;
    return opEnd;
  }
  if (status) *status = 0;
  return at[0];
}

// Steps to the next instruction and returns its opcode. The cursor moves when both the current
// length and the next opcode are good; on failure it stays on the instruction where the trouble
// was found, and opEnd is returned.
uint8_t rulNextInstr(const uint8_t** at, const uint8_t* end, bool includeMarkers, StatusCode* status) {
  StatusCode st = 0;
  const uint16_t n = rulInstrLength(*at, end, includeMarkers, &st);
  if (st) {
    if (status) *status = st;
    return opEnd;
  }
  // The peek comes before the move, so that a bad successor leaves the cursor alone. An
  // instruction that ends exactly at end fails here: a section has to be closed by opEnd and not
  // by running out of bytes.
  const uint8_t op = rulPeekInstr(*at + n, end, &st);
  if (status) *status = st;
  if (st == 0) *at += n;
  return op;
}

// Like the two readers below, it sets the result to 0 before testing the bounds, so a failed read
// leaves 0 and not an old value. None of them moves the position; the caller adds the operand's
// size itself.
StatusCode rulReadU8(const uint8_t* at, const uint8_t* end, uint8_t* out) {
  *out = 0;
  if (!at || at >= end) return kRulBadProgram;
  *out = at[0];
  return 0;
}

// High byte first: the bytes 01 02 give 258. Elements of the variable lists are packed the other
// way round, so the two forms must not be mixed.
StatusCode rulReadU16(const uint8_t* at, const uint8_t* end, uint16_t* out) {
  *out = 0;
  if (!at || at >= end || end - at < 2) return kRulBadProgram;
  *out = uint16_t((at[0] << 8) | at[1]);
  return 0;
}

// Put together in unsigned arithmetic, because shifting a high byte into the sign bit of an int is
// best avoided; the cast then restores the sign. FF FF FF FE gives -2.
StatusCode rulReadI32(const uint8_t* at, const uint8_t* end, int32_t* out) {
  *out = 0;
  if (!at || at >= end || end - at < 4) return kRulBadProgram;
  *out = int32_t((uint32_t(at[0]) << 24) | (uint32_t(at[1]) << 16) | (uint32_t(at[2]) << 8) | at[3]);
  return 0;
}

// Reads entry n, from 0 to 3, of the 16-bit offsets in the header. An absent section gives status
// 0 with *start 0, so a caller must test the offset as well as the status before using it.
StatusCode rulSectionStart(const uint8_t* code, size_t length, int n, uint16_t* start) {
  *start = 0;
  // The length test also covers the header reads below, whose last byte is at index 2 * 3 + 1 = 7.
  if (!code || length < kRulHeaderSize || n < 0 || n > 3) return kRulBadProgram;
  // Entry 1 is in bytes 2 and 3: 00 2A there means that section 1 starts at byte 42 of the
  // program, counted from the header's first byte.
  uint16_t s = uint16_t((code[2 * n] << 8) | code[2 * n + 1]);
  // Section 0 has to follow the header directly, so unlike the others it cannot be absent.
  if (n == 0 && s != kRulHeaderSize) return kRulBadProgram;
  // An offset may not point into the header, and must leave at least one byte of code: in a
  // program of 50 bytes 49 is accepted and 50 is not.
  if (s != 0 && (s < kRulHeaderSize || s >= length)) return kRulBadProgram;
  *start = s;
  return 0;
}
