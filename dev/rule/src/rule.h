// The rule language's engine base: the value stack of a run, engine
// contexts and rule variables, the rule program format with its opcode
// table, the current message and the selection, the progress display, the
// built-in dispatch with its table, and the engine's boxes and dialogs.
//
// Value stack (one 1024-byte area per run): an entry is the value's bytes
// (u16 type word little-endian, then the payload; their count raised to the
// next even number) stored last byte first, followed by a u16 word holding
// that even count; the top points just past that word. Nothing of it is
// stored anywhere.
//
// Rule program (a movable block, big-endian numbers): an 8-byte header of
// four u16 section starts (section 0 always 8, 0 for a missing section),
// then instructions of one opcode byte (0-175) and its operands. A section
// runs to the first opEnd (60). Programs come from other installations and
// the shared rule database too: every reader takes the block's length, and
// an instruction that runs past the end gives 93.
//
// Variable list element (262 bytes, little-endian): u16 variable number,
// u16 type word, 258 payload bytes. Lists are sorted by number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "evt.h"
#include "fstr.h"
#include "intl.h"
#include "lst.h"
#include "mem.h"
#include "ms.h"
#include "nmt.h"
#include "omtypes.h"
#include "rdb.h"
#include "val.h"

// ---- statuses -------------------------------------------------------------------------
inline constexpr StatusCode kRulCancelled = 87;
inline constexpr StatusCode kRulExit = 89;
inline constexpr StatusCode kRulBadProgram = 93;
inline constexpr StatusCode kRulStackFull = 95;
inline constexpr StatusCode kRulNotBuilt = 98;
inline constexpr StatusCode kRulNoSelection = 145;
inline constexpr StatusCode kRulNoCurrentMessage = 1071;
inline constexpr StatusCode kRulWrongArgCount = 1083;
inline constexpr StatusCode kRulBadArgument = 1084;
inline constexpr StatusCode kRulNoSuchMessage = 1100;
inline constexpr StatusCode kRulNoEmptyValue = 1138;
inline constexpr StatusCode kRulClientOnly = 1294;
inline constexpr StatusCode kRulUnavailable = 1295;

// ---- values and the value stack ---------------------------------------------------------
inline constexpr AttrType kRulErrorValue = 6;
inline constexpr uint16_t kRulStackBytes = 1024;
inline constexpr size_t kRulSlotBytes = 2 + kValPayloadMax;

struct RuleValueStack {
  uint8_t bytes[kRulStackBytes];
};

// What a run saves of the context's stack fields while it uses its own.
struct RuleStackSave {
  uint8_t* top = nullptr;
  uint16_t freeBytes = 0;
};
// Points the current context at an empty stack; rulStackEnd pops and frees
// what is left and restores the saved fields.
void rulStackBegin(RuleValueStack* stack, RuleStackSave* save);
void rulStackEnd(const RuleStackSave* save);
uint16_t rulStackFree();

StatusCode rulPush(const AttrValue* value, uint16_t size);
StatusCode rulPushValue(const AttrValue* value);
// 93 and an empty slot when the stack holds no whole entry.
StatusCode rulPopRaw(AttrValue* out);
StatusCode rulPop(AttrValue* out);
StatusCode rulResolveValues(AttrValue* first, AttrValue* second);
StatusCode rulResolveAttrValue(AttrValue* value);
StatusCode rulPeekAt(uint16_t depth, AttrValue* out, const uint8_t* top);
StatusCode rulPeek(uint16_t depth, AttrValue* out);
StatusCode rulPopTyped(AttrValue* out, TypeMask mask);
StatusCode rulPopTypedList(AttrValue* out, TypeMask mask);
StatusCode rulPopLong(int16_t* out);
StatusCode rulPopBool(uint8_t* out);
StatusCode rulPopText(AttrValue* out, bool tolerateCut);
StatusCode rulPopFolderRef(FolderRef* out, FolderHandle* folder);
StatusCode rulValueToPlainText(AttrValue* value);
void rulSetErrorValue(AttrValue* value, StatusCode status);

// ---- selection records -----------------------------------------------------------------------
// One folder's messages (ids: list of raw 18-byte MsgIds). A result ends at
// its first entry whose folder is all zero and that has no list.
struct SearchResultEntry {
  FolderRef folder;
  ListHandle ids = nullptr;
};
struct SearchResult {
  SearchResultEntry* entries = nullptr;  // count + 1 entries, the last all zero
  uint16_t count = 0;
};
// An empty result with room for `folders` entries and the end entry.
StatusCode rulNewSearchResult(uint16_t folders, SearchResult** out);
StatusCode rulFreeSearchResult(SearchResult* result);

// The current message's identity: folder reference and MsgId.
struct RuleMessageIdentity {
  FolderRef folder;
  MsgId id;
};

// ---- engine contexts ---------------------------------------------------------------------------
struct RuleEngineContext {
  uint16_t tag = 0;
  void* loopFrames = nullptr;  // for-each loop frames
  uint8_t* stackTop = nullptr;
  uint16_t stackFree = 0;
  uint16_t foundCount = 0;
  ListHandle contextVariables = nullptr;
  uint8_t traceFlags = 0;
  MemHandle listingText = nullptr;
  MemHandle listingMap = nullptr;
  uint8_t quiet = 0;
  // Current message.
  RuleMessageIdentity current;
  MsgHandle message = nullptr;
  uint8_t openFlags = 0;     // 0: the handle was lent, the engine does not close it
  uint8_t engineOpened = 0;  // client request 3031 is due at release
  SearchResult* selection = nullptr;
  uint16_t selectionCount = 0;
  RuleMessageIdentity trigger;
  uint8_t triggerFlag = 0;
  RuleSelection savedSelection;
  ListHandle localVariables = nullptr;
  // The event that started the run; for types 10-15 the message handle it
  // lends (eventOpenFlags the flags it was opened with).
  EventRecord* event = nullptr;
  MsgHandle eventMessage = nullptr;
  uint8_t eventOpenFlags = 0;
  MemHandle eventNames = nullptr;  // type 9: service, topic and item as packed PStrs
  MemHandle eventData = nullptr;   // type 9: the advise data
  MemHandle ddeConversation = nullptr;  // the current DDE conversation (its record)
  IntlCatchBuffer* catchBuffer = nullptr;
  uint16_t progressWord = 0;
  uint16_t depth = 0;
  uint16_t criteriaMode = 0;
  uint8_t compileLevel = 0;  // raised by the built-in names a program uses
};

StatusCode rulInit();
StatusCode rulShutdown();
StatusCode rulNewContext(uint16_t tag, RuleEngineContext** out);
StatusCode rulFreeContext(RuleEngineContext* context);
RuleEngineContext* rulSwitchContext(RuleEngineContext* context);
RuleEngineContext* rulCurrentContext();
RuleEngineContext* rulMainContext();
// The engine's punctuation ("CSTR" 277: separator, line end, "[", "]",
// quote, add-in separator) and the export line end ("STR " 278).
const uint8_t* rulPunctuation(size_t* count);
const uint8_t* rulLineEnd();  // PStr

// ---- variables ---------------------------------------------------------------------------
inline constexpr uint16_t kRulVarClipboard = 40;
inline constexpr uint16_t kRulVarStatus = 41;
inline constexpr uint16_t kRulVarCurrentDir = 42;
inline constexpr uint16_t kRulVarDdeTopic = 44;
inline constexpr uint16_t kRulVarDdeItem = 45;
inline constexpr uint16_t kRulVarDdeTimeout = 46;
inline constexpr int32_t kRulDdeTimeoutStart = 2000;
inline constexpr int32_t kRulDdeTimeoutLeast = 1000;
enum RulScope : uint16_t { kRulLocal = 0, kRulContext = 1, kRulGlobal = 2 };

StatusCode rulFindVariable(uint16_t number, AttrValue* out, ListHandle* list, int32_t* index);
StatusCode rulGetVariable(uint16_t number, AttrValue* out);
// The value passes to the variable (the caller's slot becomes empty).
StatusCode rulSetVariable(uint16_t number, AttrValue* value);
StatusCode rulDeclareVariables(uint16_t scope, uint16_t count);
StatusCode rulFreeVariables(ListHandle list);
int32_t rulDdeTimeout();

// ---- boxes -------------------------------------------------------------------------------------
// An argument of an engine message ("CST#" 280 string n is its format): a
// text goes to %s, a number to %d, %ld, %u, %lu, %x or %lx. A conversion
// whose argument is missing or of the other kind is shown as it stands.
struct RulBoxArg {
  const char* text = nullptr;
  int32_t number = 0;
  RulBoxArg(const char* t) : text(t ? t : "") {}
  RulBoxArg(int32_t n) : number(n) {}
};
using RulBoxArgs = std::initializer_list<RulBoxArg>;
void rulShowError(int16_t message, RulBoxArgs args = {});
void rulShowInfo(int16_t message, RulBoxArgs args = {});
bool rulAskYesNo(int16_t message, RulBoxArgs args = {});
void rulShowWarning(const char* text);
// The box text of message n: the checked formatting used by the boxes.
void rulFormatMessage(char* out, size_t capacity, const char* format, RulBoxArgs args);

StatusCode rulFreeListing();
StatusCode rulLoadListing(MemHandle code);
StatusCode rulCloseFolderKeepError(StatusCode first, FolderHandle folder);
StatusCode rulCloseMessageKeepError(StatusCode first, MsgHandle message);
bool rulPollUi();
void rulUiEnter();
void rulUiLeave();
void rulImportExportHook1(void* a, void* b, void* c);
void rulImportExportHook2(void* a, void* b, void* c);
void rulImportExportHook3();
void rulImportExportHook4(void* a);
int16_t rulImportExportCancelled();

// ---- program format ---------------------------------------------------------------------
enum RuleOpcode : uint8_t {
  opLong = 0, opNull, opDate, opDateTime, opTrue, opFalse, opAttrRef, opTime, opKeyNull8, opKeyTrue9,
  opKeyFalse10 = 10, opMarker11, opParen, opPlus, opNegate, opNot, opAnd, opOr, opEqual, opNotEqual,
  opLess = 20, opLessEqual, opGreater, opGreaterEqual, opContains, opMatch, opDecimal, opConcat, opAdd, opSubtract,
  opMultiply = 30, opDivide, opPower, opIn, opComment, opSectionMark, opBlockEnd, opSetTrace, opSelectPrinter,
  opComposeAndSend,
  opComposeAndSend2 = 40, opSearch, opAppendBody, opSelectMessage, opSelectUi2, opFileInFolder3, opCreateFolder,
  opRenameFolder, opFileInFolder, opCopyToFolder,
  opEmptyFolder = 50, opAttachFile, opSaveAttachment, opPrintToFile, opAppendToFile, opAssign, opClear, opBeep,
  opAlert, opExit,
  opEnd = 60, opResolveNames, opMarker62, opCallBuiltin, opDeleteFolder, opEmptyFolder2, opMarker66, opMarker67,
  opClientStatement, opClientStatement2,
  opMarker70 = 70, opPrint, opPrintFolder, opJumpIfTrueKeep, opJumpIfFalseKeep, opJumpIfTrue, opJumpIfFalse,
  opSpecial77, opSpecial78, opJump,
  opEndIfMarkShort = 80, opMarker81, opReadMessageFile, opSendMessage, opMarker84, opMarker85, opMarker86,
  opMarker87, opMarker88, opMarker89,
  opBetween = 90, opMarker91, opMarker92, opMarker93, opMarker94, opPop, opKeyNull96, opKeyNull97, opKeyTrue98,
  opKeyFalse99,
  opKeyFalse100 = 100, opKeyTrue101, opKeyFalse102, opText, opTypedText, opKeyTrue105, opKeyFalse106,
  opKeyTrue107, opKeyTrue108, opKeyFalse109,
  opKeyFalse110 = 110, opKeyTrue111, opStatus, opTickle, opLaunch, opLaunchKeys, opAlert2, opExitIf,
  opMakeCurrent, opWriteFields,
  opImport = 120, opSelectMessage2, opRedirect, opDeclareLocal, opDeclareContext, opDeclareGlobal,
  opStatement126, opStatement127, opDdeInitiate, opDdeTerminate,
  opDdeExecute = 130, opDdePoke, opDdeRequest, opDdeAdviseStart, opDdeAdviseStop, opDde135, opClientOnly136,
  opClientOnly137, opIfMark, opElseMarkShort,
  opWhileEnd = 140, opLoopEndMarkShort, opCallAddIn, opEndForEachMessage, opForEachBegin, opForEachNext,
  opBlockEndLong, opElseMark, opEndIfMark, opLoopEndMark,
  opEndForEachFolder = 150, opEndForEachElement, opEndForEachNumber, opLaunchEx, opLaunchKeysEx, opKeyTrue155,
  opKeyFalse156, opKeyTrue157, opKeyFalse158, opClientService,
  opKeyFalse160 = 160, opKeyTrue161, opKeyTrue162, opMarker163, opBlockCountMark, opRepeatEnd, opExitLoopMark,
  opQuit, opLaunchKeys2, opMarker169,
  opMarker170 = 170, opClientService2, opRemoteMhs, opNamedConst2, opNamedConst, opDeleteMessage,
};
inline constexpr uint16_t kRulOpcodeCount = 176;
inline constexpr uint16_t kRulHeaderSize = 8;

// Byte 0 classes.
inline constexpr uint8_t kOpLiteral = 0x20, kOpInfix = 0x04, kOpComparison = 0x80, kOpTextOp = 0x40,
                         kOpArithmetic = 0x10, kOpPrefix = 0x02, kOpLogical = 0x08, kOpMarker = 0x01;
// Byte 1 classes.
inline constexpr uint8_t kOpJump = 0x01, kOpStatement = 0x02, kOpSpecial = 0x04, kOpDde = 0x08,
                         kOpRejected = 0x10;
extern const uint8_t OpcodeAttributes[kRulOpcodeCount][2];
// The opcode's name ("opLong"), "" outside the table.
const char* rulOpcodeName(uint8_t opcode);

// Length of the instruction at `at` within the program's `end`, with the
// markers that follow it when includeMarkers. 0 with 93 in *status when the
// instruction (or a following marker) runs past the end or the opcode is
// 176 or more; opEnd is 0 with status 0.
uint16_t rulInstrLength(const uint8_t* at, const uint8_t* end, bool includeMarkers, StatusCode* status);
// Advances *at by the length and gives the opcode found there (opEnd at the
// end of a section); 93 in *status as above, *at unchanged then.
uint8_t rulNextInstr(const uint8_t** at, const uint8_t* end, bool includeMarkers, StatusCode* status);
// The opcode at *at, without moving; 93 when *at is at or past the end.
uint8_t rulPeekInstr(const uint8_t* at, const uint8_t* end, StatusCode* status);
// Checked big-endian operand reads: 93 when the bytes lie outside.
StatusCode rulReadU8(const uint8_t* at, const uint8_t* end, uint8_t* out);
StatusCode rulReadU16(const uint8_t* at, const uint8_t* end, uint16_t* out);
StatusCode rulReadI32(const uint8_t* at, const uint8_t* end, int32_t* out);
// The section start n (0-3) of a program block; 93 for a block shorter than
// the header or a start outside it.
StatusCode rulSectionStart(const uint8_t* code, size_t length, int n, uint16_t* start);

// ---- current message, selection, progress -------------------------------------------------
inline constexpr uint16_t kRulRequestBefore = 3030, kRulRequestAfter = 3031;
inline constexpr StatusCode kRulClientBusy = 853;

StatusCode rulOpenMessage(uint8_t openFlags, MsgHandle handle, const RuleMessageIdentity* identity);
StatusCode rulOpenMessageRef(const RuleMessageIdentity* identity);
StatusCode rulReleaseCurrentMessage();
uint8_t rulGetCurrentMessage(RuleMessageIdentity* identity, MsgHandle* handle);
StatusCode rulTakeSelection(uint16_t* count, SearchResult** selection);
StatusCode rulSetFound(SearchResult* result, uint16_t count);
StatusCode rulOpenSingleFound(SearchResult* result);
uint16_t rulCountSelection(const SearchResult* result);
using RulMessageFn = StatusCode (*)(void* argument);
using RulFolderFn = StatusCode (*)(const FolderRef* folder, FolderHandle handle, void* argument);
StatusCode rulForEachSelected(RulMessageFn perMessage, RulFolderFn perFolder, void* argument);
bool rulIsSoftFailure(StatusCode status);

struct MessageContextSave {
  RuleMessageIdentity identity;
  SearchResult* selection = nullptr;
  uint16_t selectionCount = 0;
  uint8_t wasTrigger = 0;
  uint8_t openFlags = 0;
  uint8_t triggerFlag = 0;
};
StatusCode rulSaveMessageContext(MessageContextSave* save);
StatusCode rulRestoreMessageContext(StatusCode status, MessageContextSave* save);

MsgHandle rulEventMessageHandle(const RuleMessageIdentity* identity);
void rulForgetEventMessage(MsgHandle handle);
StatusCode rulOpenMessageValue(AttrValue* value, MsgHandle* out);
StatusCode rulReleaseMessageValue(const AttrValue* value, MsgHandle handle, bool release);
StatusCode rulMessageAtIndex(const FolderRef* folder, FolderHandle handle, int32_t n, MsgId* out);
StatusCode rulStmtMakeCurrent(AttrValue* value);
StatusCode rulGetEventArg(bool hasArguments, AttrValue* out, int16_t n);

// Progress kinds: 2 message import, 3 folder search, 22 visiting the selection.
bool rulProgressBegin(uint16_t kind, int32_t start, int32_t total, bool waitForFirstStep);
StatusCode rulProgressStep(uint16_t kind, int32_t n);
void rulProgressEnd(uint16_t kind);
bool rulProgressActive();

// Reading message attributes.
StatusCode rulGetMessageAttr(MsgHandle message, uint16_t attr, uint8_t createList, AttrValue* out);
StatusCode rulGetCurrentMessageAttr(uint16_t attr, uint8_t createList, AttrValue* out);
// Checks the value against the attribute's declared type and stores it (an
// empty value or none clears it); on success the store keeps what the
// value held and *value is left empty.
StatusCode rulSetMessageAttr(MsgHandle message, uint16_t attr, AttrValue* value);

// ---- built-ins and dialogs --------------------------------------------------------------
inline constexpr uint16_t kRulBuiltinCount = 108;
using RulBuiltinFn = StatusCode (*)(uint16_t argc, AttrValue* result);
struct RulBuiltinSlot {
  RulBuiltinFn handler;
  uint8_t least;  // the argument counts allowed, checked before any pop
  uint8_t most;   // kRulAnyCount: no upper bound
};
inline constexpr uint8_t kRulAnyCount = 0xFF;
extern const RulBuiltinSlot BuiltinTable[kRulBuiltinCount];

// operand: the 4 bytes of the call (argc, pad, u16 big-endian number).
StatusCode rulCallBuiltin(const uint8_t* operand, AttrValue* result);
StatusCode rulBiUnavailable(uint16_t argc, AttrValue* result);
StatusCode rulBiFoundCount(uint16_t argc, AttrValue* result);
StatusCode rulBiCurrentMessage(uint16_t argc, AttrValue* result);
StatusCode rulBiLastExitCode(uint16_t argc, AttrValue* result);

// Number built-ins: decimal arithmetic, library errors through decStatusToCode.
inline constexpr StatusCode kRulBadPosition = 1134;
StatusCode rulSumArguments(uint16_t argc, decimal::DecimalNumber* sum, uint16_t* elements);
StatusCode rulMinMaxArguments(uint16_t argc, decimal::DecimalNumber* largest, decimal::DecimalNumber* smallest);
StatusCode rulAddDecimalCb(uint8_t* data, int32_t index, uint16_t length, intptr_t state, intptr_t);
StatusCode rulMinMaxCb(uint8_t* data, int32_t index, uint16_t length, intptr_t state, intptr_t);
StatusCode rulBiSum(uint16_t argc, AttrValue* result);
StatusCode rulBiAverage(uint16_t argc, AttrValue* result);
StatusCode rulBiMax(uint16_t argc, AttrValue* result);
StatusCode rulBiMin(uint16_t argc, AttrValue* result);
StatusCode rulBiAbs(uint16_t argc, AttrValue* result);
StatusCode rulBiSign(uint16_t argc, AttrValue* result);
StatusCode rulBiMod(uint16_t argc, AttrValue* result);
StatusCode rulBiNumber(uint16_t argc, AttrValue* result);
StatusCode rulBiRound(uint16_t argc, AttrValue* result);
StatusCode rulBiTruncate(uint16_t argc, AttrValue* result);
// Text built-ins. rulValueText gives a value's characters: lists, long
// texts, raw data and multi-part texts from their handle (locked when asked;
// the caller unlocks it), any other value converted to text in place.
StatusCode rulValueText(AttrValue* value, bool lock, MemHandle* handle, uint8_t** chars, size_t* length);
StatusCode rulBiLength(uint16_t argc, AttrValue* result);
StatusCode rulBiChar(uint16_t argc, AttrValue* result);
StatusCode rulBiCode(uint16_t argc, AttrValue* result);
StatusCode rulBiText(uint16_t argc, AttrValue* result);
StatusCode rulBiSqueeze(uint16_t argc, AttrValue* result);
StatusCode rulBiOneLine(uint16_t argc, AttrValue* result);
StatusCode rulBiMapCase(uint16_t argc, AttrValue* result);
StatusCode rulBiFold(uint16_t argc, AttrValue* result);
StatusCode rulBiRepeat(uint16_t argc, AttrValue* result);
StatusCode rulBiSubstring(uint16_t argc, AttrValue* result);
StatusCode rulBiPosition(uint16_t argc, AttrValue* result);
// Date and time built-ins; rulDatePart gives field 1-7 of tmToDate.
StatusCode rulBiNow(uint16_t argc, AttrValue* result);
StatusCode rulBiToday(uint16_t argc, AttrValue* result);
StatusCode rulBiTicks(uint16_t argc, AttrValue* result);
StatusCode rulBiToDateTime(uint16_t argc, AttrValue* result);
StatusCode rulBiToDate(uint16_t argc, AttrValue* result);
StatusCode rulBiToTime(uint16_t argc, AttrValue* result);
StatusCode rulDatePart(uint16_t argc, AttrValue* result, uint16_t field);
StatusCode rulBiYear(uint16_t argc, AttrValue* result);
StatusCode rulBiMonth(uint16_t argc, AttrValue* result);
StatusCode rulBiDay(uint16_t argc, AttrValue* result);
StatusCode rulBiHour(uint16_t argc, AttrValue* result);
StatusCode rulBiMinute(uint16_t argc, AttrValue* result);
StatusCode rulBiSecond(uint16_t argc, AttrValue* result);
StatusCode rulBiWeekday(uint16_t argc, AttrValue* result);
StatusCode rulBiMakeDate(uint16_t argc, AttrValue* result);
StatusCode rulBiDateAdd(uint16_t argc, AttrValue* result);
// List and type-test built-ins.
StatusCode rulBiList(uint16_t argc, AttrValue* result);
StatusCode rulBiItem(uint16_t argc, AttrValue* result);
StatusCode rulBiCount(uint16_t argc, AttrValue* result);
StatusCode rulBiFind(uint16_t argc, AttrValue* result);
StatusCode rulBiContains(uint16_t argc, AttrValue* result);
StatusCode rulBiSort(uint16_t argc, AttrValue* result);
StatusCode rulBiSplit(uint16_t argc, AttrValue* result);
StatusCode rulBiAddressList(uint16_t argc, AttrValue* result);
StatusCode rulValueIsEmpty(const AttrValue* value, bool* out);
StatusCode rulValueConverts(uint16_t argc, AttrValue* result, TypeMask mask);
StatusCode rulBiIsNull(uint16_t argc, AttrValue* result);
StatusCode rulBiIsDate(uint16_t argc, AttrValue* result);
StatusCode rulBiIsTime(uint16_t argc, AttrValue* result);
StatusCode rulBiIsDateTime(uint16_t argc, AttrValue* result);
StatusCode rulBiIsList(uint16_t argc, AttrValue* result);
StatusCode rulBiIsNumber(uint16_t argc, AttrValue* result);
StatusCode rulBiIsText(uint16_t argc, AttrValue* result);
StatusCode rulBiNot(uint16_t argc, AttrValue* result);

inline constexpr int16_t kRulWrongCountText = 286, kRulBadArgumentText = 287;
void rulShowBuiltinError(int16_t textId, const uint8_t* name);
void rulShowErrorText(const uint8_t* text);
void rulDialogMessage(const uint8_t* heading, const uint8_t* text, const uint8_t* title);
void rulDialogError(const uint8_t* heading, const uint8_t* text, const uint8_t* title, uint16_t style,
                    StatusCode code);
bool rulDialogAsk2(const uint8_t* heading, const uint8_t* text, const uint8_t* caption1, const uint8_t* caption2,
                   int16_t defaultChoice);
int16_t rulDialogAsk3(const uint8_t* heading, const uint8_t* text, const uint8_t* caption1, const uint8_t* caption2,
                      const uint8_t* caption3, int16_t defaultChoice);
StatusCode rulDialogInput(const uint8_t* title, const uint8_t* prompt, uint8_t* text);
bool rulDialogInput2(const uint8_t* title, const uint8_t* prompt, uint8_t* first, uint8_t* second);
StatusCode rulFindResourceString(int16_t resourceId, const uint8_t* text, int16_t* index);
[[noreturn]] void rulThrowCompileError(StatusCode status);
int16_t rulLookupKeyword(const uint8_t* name);
// The built-in's name (text number + 1 of "STR#" 272).
void rulBuiltinName(uint16_t number, uint8_t* out);

// ---- compiler ------------------------------------------------------------------------
// Statuses of a compile beside the lexer's (1199 name too long, 1126 text
// too long, 1121 number too long, 1138 field name unknown).
inline constexpr StatusCode kRulCompileLimit = 1072;
inline constexpr StatusCode kRulSyntaxError = 1166;
inline constexpr StatusCode kRulExitOutsideLoop = 1381;

struct RuleCompileResult {
  uint16_t length = 0;         // of the program, header included
  int16_t errorPosition = -1;  // source offset of the failing token; -1 after success
  int16_t spare1 = -1;
  uint16_t spare2 = 0;
  uint16_t level = 0;  // required engine level, 0 to 5
  uint16_t spare3[3] = {0, 0, 0};
};
// Compiles the whole text of the block (code page 850); the caller owns
// the new program. On failure *program is 0 and the error position set.
StatusCode rulCompile(MemHandle source, MemHandle* program, RuleCompileResult* result);
// 1072 when the program is longer than the buffer.
StatusCode rulCompileToBuffer(const uint8_t* text, uint16_t length, uint8_t* buffer, uint16_t size,
                              RuleCompileResult* result);
StatusCode rulLoadCompilerTables();
StatusCode rulLockCompilerTables();
void rulUnlockCompilerTables(int16_t level);
// Index from 0 of the text in a "CST#" list, -1 when absent.
int16_t rulFindCStringInHandle(MemHandle list, const char* text);

// Attribute references (op 6) between their number form and a text form
// (op 6 and the name as a PStr) for carrying programs between
// installations; a program in the text form cannot be walked and is
// converted back before use. The caller owns *out.
StatusCode rulAttrRefsToText(MemHandle program, MemHandle* out);
StatusCode rulAttrRefsToNumbers(MemHandle text, MemHandle* out);

// ---- lister ----------------------------------------------------------------------------
// Options: 0x80 the export form (74 columns, the line end of "STR " 278),
// 0x20 the line-number map. The whole program lists as section 1.
struct RuleAnalysisSection {
  MemHandle text = nullptr;
  ListHandle map = nullptr;
};
struct RuleAnalysis {
  RuleAnalysisSection sections[5];
  uint8_t spare[8] = {};
  uint16_t criteriaCount = 0;
  // Line-number map (option 0x20): 4-byte entries {u16 code offset from
  // offset 8, u16 text offset}, big-endian, ended by {0xFFFF, text length}.
  MemHandle lineMap = nullptr;
};
// 1297 without a program; 1276 for code it cannot read (an opcode of 176
// or more, an operand past the end, section 0 without its opEnd).
StatusCode rulListProgram(MemHandle program, uint8_t options, MemHandle* text);
StatusCode rulAnalyze(MemHandle program, uint8_t options, RuleAnalysis* analysis);
StatusCode rulFreeAnalysis(RuleAnalysis* analysis);
// The trace's listing: text and line map handed over (the analyze seam's default).
StatusCode rulAnalyzeForTrace(MemHandle code, uint16_t options, MemHandle* text, MemHandle* lineMap);

// ---- seams ------------------------------------------------------------------------------
// What the engine needs of modules above it or not built yet. A null entry
// keeps its default; the defaults of modules not built yet log once
// "<routine>: not built yet" and give 98.
struct RulSeams {
  // Variable 40 (clipboard) and 42 (current directory).
  StatusCode (*clipboardGetText)(AttrValue* out) = nullptr;
  StatusCode (*clipboardSetText)(AttrValue* value) = nullptr;
  StatusCode (*getCurrentDir)(AttrValue* out) = nullptr;
  StatusCode (*setCurrentDir)(AttrValue* value) = nullptr;
  // Frees a context's loop frames (default: nothing to free when none).
  void (*freeLoopFrames)(void* frames) = nullptr;
  // The program lister (option 32: source text and line map).
  StatusCode (*analyze)(MemHandle code, uint16_t options, MemHandle* text, MemHandle* lineMap) = nullptr;
  // The interpreter's location line of the running statement (PStr out).
  void (*describeLocation)(uint8_t* out) = nullptr;
  // Declared type word of an attribute (default: the attribute manager).
  StatusCode (*attrType)(uint16_t attr, uint16_t* type) = nullptr;
  // The client's services: object requests 3030/3031, the progress display,
  // the stop request and the dialogs. hasDialogs false: the client runs
  // without dialogs, which this program's client does.
  StatusCode (*clientObjectRequest)(const FolderRef* folder, const MsgId* id, uint16_t request) = nullptr;
  void (*showStatus)(const uint8_t* text) = nullptr;
  void (*showProgress)(const uint8_t* text, int32_t done, int32_t total) = nullptr;
  void (*hideProgress)() = nullptr;
  bool (*pollUi)() = nullptr;
  bool (*isCancelled)(uint16_t word) = nullptr;
  bool (*hasDialogs)() = nullptr;
  // The rule database's selection (default: the rule database).
  StatusCode (*saveSelection)(RuleSelection* out) = nullptr;
  StatusCode (*restoreSelection)(const RuleSelection* in) = nullptr;
};
void rulSetSeams(const RulSeams* seams);  // null: every default

// ---- the interpreter ----------------------------------------------------------------
inline constexpr StatusCode kRulQuit = 150;
inline constexpr StatusCode kRulOpNoClass = 1294;
inline constexpr StatusCode kRulCannotPush = 1304;
inline constexpr StatusCode kRulNotAttribute = 106;
inline constexpr StatusCode kRulPresenceTest = 3520;
inline constexpr StatusCode kRulTraceStopped = 1047;

// Modes 0 and 4 enter section 0, 1 section 1, 2 section 2. In mode 4 the
// result is the value the program leaves on its stack, or an error value
// holding the status when the run fails; in the other modes it is an error
// value holding the final status (0 on success). Runs nest: each has its
// own stack, slots and error exit.
StatusCode rulRun(MemHandle code, uint16_t mode, AttrValue* result);
// rulRun in mode 0 with the event in the current context (for type 9 its
// names block and data text too), the context's event fields restored after.
StatusCode rulRunForEvent(MemHandle code, EventRecord* event, AttrValue* result);
StatusCode rulStmtExit();
StatusCode rulStmtExitIf(AttrValue* value);
StatusCode rulStmtQuit();
StatusCode rulStmtBeep();
// Shows a run-time error to the user (and writes it to the log).
void rulReportError(StatusCode status);
// The location line of errors: the rule database's current set and rule.
void rulDescribeLocation(uint8_t* out);

// Statement handlers of the engine itself.
StatusCode rulStmtAlert(AttrValue* text, AttrValue* code);
StatusCode rulStmtStatus(AttrValue* value);
StatusCode rulStmtResolveNames(AttrValue* pattern, AttrValue* address);
StatusCode rulStmtPrintToFile(AttrValue* file);
StatusCode rulStmtAppendToFile(AttrValue* file);
StatusCode rulStmtWriteFields(AttrValue* names, AttrValue* message, AttrValue* file, AttrValue* append);
// A field by name: "[name]" a message attribute, any other name a variable.
StatusCode rulGetNamedField(const uint8_t* name, AttrValue* out);

// ---- folder search ------------------------------------------------------------------
// Compiles the condition text (the whole block) and runs it on one folder
// (folder.id 0 and folder.second 0: every folder). The caller frees *out
// with rulFreeSearchResult; *count is the number of messages found.
StatusCode rulSearchFolders(const uint8_t* formName, FolderRef folder, MemHandle criteria, uint16_t* count,
                            SearchResult** out);
// Form filters: 0 none, 1 the form must equal the name, 2 the standard form
// (messages without a form match too).
StatusCode rulRunOnFolder(FolderRef folder, FolderHandle handle, uint8_t formFilter, const uint8_t* formName,
                          MemHandle code, uint16_t* count, ListHandle* ids);
StatusCode rulAddFormCriterion(uint8_t formFilter, const uint8_t* formName, AttrValue* criteria);
StatusCode rulStmtSearch(AttrValue* formName, AttrValue* folder, AttrValue* criteria);
StatusCode rulPostMessageEvent(const MsgId* id, FolderRef folder, bool skipOutgoing);
// DEROZ's message-event hook (the folder by its FolderId).
StatusCode rulPostMessageEventHook(const uint8_t messageId[18], uint32_t folderId);
// Built-in 62: the existence test of a name, a folder, a file or an attribute.
StatusCode rulBiTest(uint16_t argc, AttrValue* result);

// ---- surroundings: environment, settings, system information ----------------------
// Built-ins 60 (environment), 86 and 88 (settings), 61 (system information),
// 80 (network present) and 97 (MHS outgoing count).
StatusCode rulBiEnv(uint16_t argc, AttrValue* result);
StatusCode rulBiGetSetting(uint16_t argc, AttrValue* result);
StatusCode rulBiSetSetting(uint16_t argc, AttrValue* result);
StatusCode rulBiSysInfo(uint16_t argc, AttrValue* result);
StatusCode rulBiNetworkPresent(uint16_t argc, AttrValue* result);
StatusCode rulBiMhsOutgoingCount(uint16_t argc, AttrValue* result);
struct TransportOptions;
// DEROZ's default transport options, read once and kept.
const TransportOptions& rulGetTransportOptions();
void rulForgetTransportOptions();  // read them afresh next time
// 1 the network's addressing, 2 another non-zero kind, 0 none.
uint16_t rulTransportKind();
// 8 for the network's addressing, else by the file manager's lock mode: 7, 8 or 2.
uint16_t rulPlatformKind();
// The system kind (always 2) and the Windows version.
void rulGetWindowsVersion(uint16_t* systemKind, uint16_t* major, uint16_t* minor);
// Product, version, system, processor, platform and free memory into the
// message's attributes 73-85; stops at the first failure.
StatusCode rulFillSystemInfoMessage(MsgHandle message);

// ---- names and the address book -----------------------------------------------------
// An address-book entry as the lookups give it: type (1 name, 2 list, 4 and
// 8 aliases, 64, 128), whether it is public (public book or naming service),
// its name, its id (an alias's target is read by it) and its address.
struct RulDirEntry {
  uint8_t type = 0;
  bool isPublic = false;
  uint8_t name[256] = {};
  uint32_t id = 0;
  uint8_t address[256] = {};
};
// What the name built-ins need of the address book (scope 1 private, 2
// public and naming service, 3 both), the network's naming calls and the
// mail client. Names are PStrs; lists are lists of address texts (type 9)
// that the caller owns. A null entry keeps its default, which logs
// "<routine>: not built yet" once and gives 98 (the client's address
// dialog: 1295; the program's string table: none).
struct RulNameSeams {
  StatusCode (*dirInit)() = nullptr;
  StatusCode (*find)(const uint8_t* name, uint16_t scope, RulDirEntry* out) = nullptr;
  StatusCode (*findOrNet)(const uint8_t* name, uint16_t scope, RulDirEntry* out) = nullptr;
  StatusCode (*listMembers)(const uint8_t* name, uint16_t scope, ListHandle* out) = nullptr;
  StatusCode (*search)(const uint8_t* namePattern, const uint8_t* addressPattern, uint16_t scope, uint8_t type,
                       ListHandle* out) = nullptr;
  // The description of the entry of that name, type (0 any) and scope.
  StatusCode (*description)(const uint8_t* name, uint8_t type, uint16_t scope, uint8_t* out) = nullptr;
  StatusCode (*isMember)(const uint8_t* list, const uint8_t* member, uint16_t scope) = nullptr;
  StatusCode (*aliasTarget)(uint32_t aliasId, RulDirEntry* out) = nullptr;
  // item@group@org with the user's own group and organisation filled in.
  void (*expandName)(uint8_t* name) = nullptr;
  StatusCode (*shortenName)(uint8_t* name) = nullptr;
  // 1049 when the name does not split.
  StatusCode (*splitName)(const uint8_t* name, uint8_t* item, uint8_t* group) = nullptr;
  StatusCode (*getNameAttr)(const uint8_t* name, uint32_t word1, uint32_t word2, AttrValue* out,
                            uint8_t mode) = nullptr;
  StatusCode (*setNameAttr)(const uint8_t* name, uint32_t word1, uint32_t word2, const AttrValue* value) = nullptr;
  StatusCode (*textToList)(AttrValue* longText, ListHandle* out) = nullptr;
  // The client's address dialog over *list (104 cancelled).
  StatusCode (*pickAddresses)(const uint8_t* title, ListHandle* list) = nullptr;
  bool (*programString)(uint16_t id, uint8_t* out) = nullptr;
  // The user's own mail name (default: the environment's address or name).
  void (*ownName)(uint8_t* out) = nullptr;
};
void rulSetNameSeams(const RulNameSeams* seams);  // null: every default
// The name in place as its canonical form (aliases followed).
StatusCode rulCanonicalName(uint8_t* name);
// An expanded private address in place as the address of the public alias
// that has it as its name, when there is one.
void rulCanonicalPublicName(uint8_t* address);
// Forms: 0 the item part, 1 short, 2 the group part, 3 full.
StatusCode rulNamePart(uint16_t argc, AttrValue* result, int form);
StatusCode rulBiNameItem(uint16_t argc, AttrValue* result);
StatusCode rulBiNameShort(uint16_t argc, AttrValue* result);
StatusCode rulBiNameGroup(uint16_t argc, AttrValue* result);
StatusCode rulBiNameFull(uint16_t argc, AttrValue* result);
StatusCode rulBiCanonicalName(uint16_t argc, AttrValue* result);
StatusCode rulBiExpandName(uint16_t argc, AttrValue* result);
StatusCode rulBiNameKind(uint16_t argc, AttrValue* result);
StatusCode rulBiFindDirEntries(uint16_t argc, AttrValue* result);
StatusCode rulBiDirEntryDescription(uint16_t argc, AttrValue* result);
StatusCode rulBiIsDirName(uint16_t argc, AttrValue* result);
StatusCode rulBiIsListMember(uint16_t argc, AttrValue* result);
StatusCode rulBiResolveName(uint16_t argc, AttrValue* result);
// The naming service's attributes: outside failures only in variable 41.
StatusCode rulBiGetNameAttr(uint16_t argc, AttrValue* result);
StatusCode rulBiSetNameAttr(uint16_t argc, AttrValue* result);
StatusCode rulBiPickAddresses(uint16_t argc, AttrValue* result);

// ---- clipboard, current directory, launching, tracing ----------------------------
inline constexpr StatusCode kRulTextTooLong = 1126;
inline constexpr StatusCode kRulLaunchDisabled = 1300;
// Variable 40: the clipboard's text as a long text with LF line ends (3262
// when the clipboard cannot be opened); written, it empties the clipboard
// and puts the text there with CR LF line ends (12 without memory). The
// written value is freed.
StatusCode rulClipboardGetText(AttrValue* out);
StatusCode rulClipboardSetText(AttrValue* value);
// Variable 42: the current directory of the current drive; written, the
// value's directory and its drive become current (1285 without a value,
// 1084 for a directory refused, 1126 for one too long). The value is freed.
StatusCode rulGetCurrentDir(AttrValue* out);
StatusCode rulSetCurrentDir(AttrValue* value);
// True when VIVEZODIZU began with "Y" when the program started.
bool rulLaunchDisabled();
// The launch statements (ops 114 and 153; 115 and 154 with the current
// message, 1071 without one; 168 without a message). Empty flags are true.
StatusCode rulStmtLaunch(AttrValue* command, AttrValue* keystrokes, AttrValue* confirm, AttrValue* wait,
                         AttrValue* show);
StatusCode rulLaunchWithKeys(MsgHandle message, AttrValue* command, AttrValue* keystrokes, AttrValue* confirm,
                             AttrValue* wait, AttrValue* show);
StatusCode rulStmtLaunchKeys(AttrValue* command, AttrValue* keystrokes, AttrValue* confirm, AttrValue* wait,
                             AttrValue* show);
StatusCode rulStmtLaunchKeys2(AttrValue* command, AttrValue* keystrokes, AttrValue* confirm, AttrValue* wait,
                              AttrValue* show);
// Op 37: the low byte of the value becomes the trace flags (bit 0 step, bit
// 1 show each line, bit 7 a third answer); without bits 0 and 1 the listing
// is freed.
StatusCode rulStmtSetTrace(AttrValue* value);
// The interpreter's trace seam: shows or asks about the line of the
// instruction at offset (from the start of the block); 1047 when the user
// stops the run.
StatusCode rulTraceLine(uint16_t offset, MemHandle code);
// The source line (PStr, at most 255 characters, blanks collapsed, a final
// separator dropped) of the instruction at offset (counted, as the line map
// counts, from the end of the header); empty when the map has none.
void rulListingLine(uint16_t offset, const uint8_t* map, size_t mapBytes, const uint8_t* text, size_t textBytes,
                    uint8_t* line);

// What the interpreter needs of modules above it or not built yet; a null
// entry keeps its default ("<routine>: not built yet" logged once, then 98;
// the address book answers 82, DDE statements 1295; the add-in call's
// default is the engine's own, rulCallAddInOp).
struct RulRunSeams {
  // Shows (or steps through) the traced line of the instruction at offset.
  StatusCode (*traceLine)(uint16_t offset, MemHandle code) = nullptr;
  // An add-in call of argc arguments; the value is pushed.
  StatusCode (*addInCall)(uint8_t argc, AttrValue* result) = nullptr;
  // A DDE statement (ops 128-135).
  StatusCode (*ddeStatement)(uint8_t opcode) = nullptr;
  // Printing the current or selected messages into a file (PStr).
  StatusCode (*printToFile)(const uint8_t* file, bool append) = nullptr;
  // The address book: a name in either book (0 found, 82 not), and whether
  // target is reached from name through aliases and lists (0 or 82).
  StatusCode (*findName)(const uint8_t* name) = nullptr;
  StatusCode (*isReachable)(const uint8_t* target, const uint8_t* name) = nullptr;
  // The address parser: a long text into a list of address texts (null:
  // split at the list separator, as typed values do without the parser).
  StatusCode (*addressTextToList)(const AttrValue* text, ListHandle* out) = nullptr;
};
void rulSetRunSeams(const RulRunSeams* seams);  // null: every default

// ---- add-in libraries ------------------------------------------------------------------
// Opcode 142: the library and function names and argc texts on the stack;
// the function's text as a long text in *out, its number in variable 41.
StatusCode rulCallAddInOp(uint8_t argc, AttrValue* out);
StatusCode rulCallAddIn(uint8_t argc, AttrValue* out);
// Directory 0: the program's directory; any other: that product directory.
// A name of 1 to 8 letters, digits or "_" only (else 1280).
StatusCode rulLoadAddIn(const char* name, uint16_t directory, uint16_t* module);
int32_t rulCallAddInThunk(void* function, void* result, uint16_t count, const void* arguments);
// LibTerm of every loaded library, the last in the list first; the list is
// emptied. The engine's shut-down runs it.
StatusCode rulUnloadAddIns();
int rulCompareAddInNames(ListHandle list, const uint8_t* element, const void* key);

// ---- remote MHS exchange -----------------------------------------------------------------
// Opcode 172 with its count of options (code and value pairs); runs the
// exchange. Texts holding a double quote or a control character are 1084.
StatusCode rulStmtRemoteMhs(uint8_t count);
// lChoice 6 (-LT), 7 (-LP) or 0; pChoice 1 (-P+), 2 (-P-) or 0; 0xFFFF for
// a number not given.
StatusCode rulMhsRunRemote(const char* name, const char* directory, const char* third, bool show, bool sFlag,
                           bool force, uint16_t lChoice, uint16_t pChoice, uint16_t tValue, uint16_t firstR,
                           uint16_t secondR, const char* logCopy);
StatusCode rulMhsSetup(const char* first, const char* second);

// ---- rule export files --------------------------------------------------------------
// Sets, rules and items as tagged text records (the format is described at
// the top of rulxfile.cpp). Scope bits: 1 standard sets, 2 reminders of
// exported messages, 4 user sets, 8 the caller's stream (no end record is
// written; imported protected sets keep their flag and replace their
// namesakes).
inline constexpr uint16_t kRulScopeStandard = 1, kRulScopeReminders = 2, kRulScopeUser = 4,
                          kRulScopeStream = 8, kRulScopeAll = 15;
inline constexpr StatusCode kRulRecordBadValue = 129, kRulRecordUnknown = 132, kRulRecordMisplaced = 145;
// Called for every item read or written (also counted or skipped ones).
using RulTransferProgress = void (*)(uint8_t countOnly, uint16_t items);
StatusCode rulImportFromStream(StreamHandle* stream, uint8_t overwrite, uint8_t quiet, uint16_t scope);
// Set 0: the sets of the scope; rule 0: the whole set; item -1: every item.
StatusCode rulExportToStream(uint32_t setId, uint32_t ruleId, int16_t item, StreamHandle* stream, uint8_t quiet,
                             uint16_t scope);
// Without a path the default rule export file (the private rule database's
// name with the extension RUL).
StatusCode rulImport(const char* path, uint8_t overwrite, uint8_t quiet, uint16_t scope);
StatusCode rulExport(uint32_t setId, uint32_t ruleId, int16_t item, const char* path, uint8_t quiet,
                     uint16_t scope);
StatusCode rulImportWithProgress(StreamHandle* stream, uint8_t countOnly, uint8_t overwrite, uint16_t* items,
                                 RulTransferProgress progress);
StatusCode rulExportWithProgress(StreamHandle* stream, uint32_t setId, uint8_t countOnly, uint8_t writeEnd,
                                 uint16_t* items, RulTransferProgress progress);
// The stored rule of the current set that an imported rule replaces: by
// name, or for an unnamed rule by its trigger (folder and message for a
// reminder with a folder, the first item's name for other reminders and
// schedules). 82 when there is none.
StatusCode rulImportFindRule(uint32_t setId, const RuleRecord* rule, const uint8_t* firstItem, bool reminderFolder,
                             RuleIndexEntry* found);
// The target file of an export: path upper-cased, a file name without an
// extension given ".RUL"; kind 0 a file, 1 the console, 2 a printer or
// serial device (CON, LPT1-LPT9 and COM1-COM9 as whole names, with or
// without a ":").
void rulExportTarget(const char* path, char* out, size_t size, uint8_t* kind);

// What the rule export file needs of the message export and import (a null
// entry keeps its default, which logs "<routine>: not built yet" once and
// answers 0, or 98 for the reference).
struct RulMessageRef {
  uint32_t folderId = 0;
  MsgId id;
  TimeInterval due = 0;
};
struct RulExchangeSeams {
  // True when the running export wrote the message.
  uint8_t (*wasExported)(FolderRef folder, const MsgId& id) = nullptr;
  // 0 (a message of this import, trigger re-pointed at it), 17 (the message
  // exists and names the rule) or 82; trigger may be null.
  StatusCode (*resolveMessageRef)(uint32_t folderId, const char* idText, uint32_t ruleId,
                                  RulMessageRef* trigger) = nullptr;
};
void rulSetExchangeSeams(const RulExchangeSeams* seams);  // null: every default
