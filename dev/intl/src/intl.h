// International text services: locale settings and character tables,
// locale comparison, length-prefixed string tools (pstr*), resource string
// lists, message texts, word lists, character-set translation, text search
// and wildcard patterns, bit sets.
//
// Character table "CHAR" 1536 (1026 bytes), each map indexed by the byte:
//
//   offset  size  contents
//   0       2     not used
//   2       256   case map (before word and pattern matching)
//   258     256   sort weights (primary collation weight)
//   514     256   class bits: 0-1 kind (0 blank, 1 letter, 2 digit, 3 other),
//                 0x04 printable, 0x40 upper case, 0x80 double-byte lead byte
//   770     256   fold map (comparison and intlFoldCase)
//
// Format records: record 0 = "INTL" 1536 (numbers, time, short date), record
// 1 = "INTL" 1537 (names, long date); byte offsets as the date/time and number
// modules read them (record 0: 0 decimal separator, 1 thousands separator, 2
// list separator, 7 date order, 9 date separator, 10 clock, 73 currency
// symbol length, 74 symbol, 81-84 currency and number digits; record 1: day
// and month names in 16-byte slots, 305 long-date order, 330 long picture).
//
// Translation map "HEXA" 1600: 6-byte rows {le16 from-set, le16 to-set, le16
// table id}. A table ("HEXA", 256 bytes) translates byte b >= 14 to t =
// table[b]; t < 14 names a two-byte expansion table[t], table[t + 1] (the
// second left out when 0). Bytes below 14 are copied.
//
// The module reads its resources through a seam (IntlResourceOps) whose
// default is the resource manager; everything loaded is kept in this
// module's own storage until intlReset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "mem.h"
#include "omtypes.h"

using ListHandle = MemHandle;

// Statuses of this module.
inline constexpr StatusCode kIntlCut = 103;            // output capacity cut the text
inline constexpr StatusCode kIntlNoFit = 152;          // same-length translation impossible
inline constexpr StatusCode kIntlBadResource = 1029;   // translation map or table missing or damaged
inline constexpr StatusCode kIntlOverflow = 1121;      // number too large
inline constexpr StatusCode kIntlNotNumber = 1122;     // not a number
inline constexpr StatusCode kIntlUnmappedTable = 1154; // only the unmapped character table exists
inline constexpr StatusCode kIntlNoTranslation = 1302; // no table for the pair of sets

// Character-set numbers used by the product.
inline constexpr uint16_t kIntlSetCp850 = 850;
inline constexpr uint16_t kIntlSetCp437 = 437;
inline constexpr uint16_t kIntlSetAnsi = 1252;
inline constexpr uint16_t kIntlSetIso8859 = 8859;

// Class bits.
inline constexpr uint8_t kIntlKindMask = 0x03;
inline constexpr uint8_t kIntlPrintable = 0x04;
inline constexpr uint8_t kIntlUpper = 0x40;
inline constexpr uint8_t kIntlLeadByte = 0x80;

// ---- Start-up --------------------------------------------------------------
StatusCode intlInit();
void intlReset();

// Format record k (0 or 1) and its size; nullptr for any other k or before
// intlInit. The records may be read, not resized.
const uint8_t* intlFormatRecord(int k, size_t* size);
// The built-in character table (1026 bytes, ASCII letters folding to upper
// case, weights the bytes) that serves until intlInit loads one.
const uint8_t* intlBuiltinCharTable();
uint16_t intlGetLanguage();
uint16_t intlGetUserLanguage();
int16_t intlGetSystemKind();
int16_t intlGetCountry();
int16_t intlCountryCode(int16_t index);
int16_t intlCountryIndex(int16_t code);
uint16_t intlKbCodePage();
void intlMonthName(uint8_t* out, int16_t month);  // month 0-11
void intlDayName(uint8_t* out, int16_t day);      // day 0-6, Sunday first
void intlCountryName(uint8_t* out, int16_t index);
int16_t intlMonthFromName(const uint8_t* name);
int16_t intlDayFromName(const uint8_t* name);
int16_t intlCountryFromName(const uint8_t* name);
uint8_t intlListSeparator();
// The copies of the WIN.INI list and decimal separators (the rule scanner's).
uint8_t intlKeptListSeparator();
uint8_t intlKeptDecimalSeparator();
void intlNumberChars(uint8_t* digits, uint8_t* leadingZero, uint8_t* decimal, uint8_t* thousands);
void intlCurrencyChars(uint8_t* format, uint8_t* negativeFormat, uint8_t* digits, uint8_t* symbol);
// Special characters: the blank (and its second byte), the zero digit.
uint8_t intlBlankChar();
uint8_t intlBlankSecond();
uint8_t intlZeroDigit();
// Entry n (from 1) of a "NUM#" block (u16 count, u32 values, big-endian); 0
// when absent or out of range.
uint32_t intlNumberAt(const uint8_t* block, size_t size, int n);
uint32_t intlNumberOf(int16_t id, int n);

// ---- Character classes and maps --------------------------------------------
uint8_t intlCharClass(const uint8_t* c);
bool intlIsSpace(const uint8_t* c);
bool intlIsLetter(const uint8_t* c);
bool intlIsDigit(const uint8_t* c);
bool intlIsOther(const uint8_t* c);
bool intlIsPrintable(const uint8_t* c);
bool intlIsUpper(const uint8_t* c);
bool intlIsNotUpper(const uint8_t* c);
bool intlIsLeadByte(uint8_t c);
uint8_t intlCaseOf(uint8_t c);  // one byte through the case map
uint8_t intlFoldOf(uint8_t c);  // one byte through the fold map
const uint8_t* intlNextChar(const uint8_t* c);
size_t intlCharCount(const uint8_t* text, size_t count);
size_t intlCharCountP(const uint8_t* pstr);
// Copy min(count, *capacity) bytes through the map; *capacity becomes the
// number copied; 103 when cut. Source and destination may be the same.
StatusCode intlMapCase(const uint8_t* src, size_t count, uint8_t* dst, size_t* capacity);
StatusCode intlMapCaseP(const uint8_t* src, uint8_t* dst);
StatusCode intlFoldCase(const uint8_t* src, size_t count, uint8_t* dst, size_t* capacity);
StatusCode intlFoldCaseP(const uint8_t* src, uint8_t* dst);

// ---- Locale comparison -------------------------------------------------------
// Tie-break flags: 2 the folded difference, 1 the unfolded weight difference.
inline constexpr int kIntlTieFold = 2;
inline constexpr int kIntlTieWeight = 1;
inline constexpr int kIntlTieAll = 7;
// -1, 0, 1. *prefix (may be null): 1 when a was used up with no selected
// tie-break difference (a equals b or is a prefix of it).
int intlCompare(const uint8_t* a, const uint8_t* b, size_t la, size_t lb, int flags, bool* prefix);
int intlCompareN(const uint8_t* a, const uint8_t* b, size_t la, size_t lb, bool* prefix);
int intlCompareP(const uint8_t* a, const uint8_t* b);
int intlCompareC(const char* a, const char* b);
int intlComparePFlags(const uint8_t* a, const uint8_t* b, int flags);
int intlCompareCFlags(const char* a, const char* b, int flags);
int intlCompareFlagsP(const uint8_t* a, const uint8_t* b, bool exact);
int intlCompareFlagsC(const char* a, const char* b, bool exact);
int intlCompareFlagsN(const uint8_t* a, const uint8_t* b, size_t la, size_t lb, bool exact, bool* prefix);
int intlEqualPExact(const uint8_t* a, const uint8_t* b);
int intlCompareAbs(const uint8_t* a, const uint8_t* b);
bool intlIsPrefixP(const uint8_t* a, const uint8_t* b);
// Result (-1, 0, 1 as a byte) in the high byte, prefix flag in the low byte.
uint16_t intlComparePrefixP(const uint8_t* a, const uint8_t* b, bool exact);

// ---- PStr tools -------------------------------------------------------------
// A PStr buffer holds 256 bytes.
char* pstrToC(const uint8_t* pstr, char* buffer);
uint8_t* pstrFromC(const char* text, uint8_t* buffer);
size_t pstrCopy(const uint8_t* src, uint8_t* dst);
int pstrAppend(uint8_t* dst, const uint8_t* src);
int pstrAppendMax(uint8_t* dst, const uint8_t* src, size_t maximum);
int pstrAppendBytes(uint8_t* dst, const void* bytes, size_t count);
int pstrAppendBytesMax(uint8_t* dst, const void* bytes, size_t count, size_t maximum);
void pstrPad(uint8_t* pstr, uint8_t fill, size_t length);
// Address just past the PStr at `base + offset`, rounded up to an even
// offset from base.
const uint8_t* pstrSkip(const uint8_t* base, const uint8_t* pstr);
StatusCode pstrFromHandle(MemHandle handle, uint8_t* out);
StatusCode pstrSetHandle(MemHandle handle, const uint8_t* pstr);
StatusCode pstrTextToHandle(const uint8_t* pstr, MemHandle* handle);
size_t pstrFromLong(int32_t value, uint8_t* out);
StatusCode intlStrToLong(const uint8_t* pstr, int32_t* value);
// Template expansion: "^n" a PStr argument, "^sn" a NUL-terminated one, "#n"
// a signed 32-bit number (n one or two digits, arguments numbered from 0,
// each the address of its value). A placeholder without a matching argument
// is copied as it stands. The output holds at most 255 bytes.
void pstrFormat(uint8_t* out, const uint8_t* tmpl, const void* const* args, size_t argCount);
void pstrFormat(uint8_t* out, const uint8_t* tmpl, std::initializer_list<const void*> args);
// Text of a user message (1024 and up) formatted with the pending sub code
// (shlSetSubCode), which it clears.
void intlMessageText(StatusCode code, uint8_t* out);

// ---- Cleaners -----------------------------------------------------------------
size_t intlSqueezeSpaces(const uint8_t* src, size_t length, uint8_t* dst, size_t* outLength);
void intlSqueezeSpacesP(const uint8_t* src, uint8_t* dst);
inline constexpr uint16_t kIntlKeepTab = 0x01;
inline constexpr uint16_t kIntlKeepLf = 0x02;
inline constexpr uint16_t kIntlKeepCr = 0x04;
inline constexpr uint16_t kIntlStopAtLine = 0x08;
inline constexpr uint16_t kIntlBounded = 0x10;
inline constexpr uint16_t kIntlKeepControls = 0x20;
// *count: in the capacity (with kIntlBounded), out the bytes written.
// Returns 1 when the capacity stopped it.
int intlNormalizeSpace(size_t* count, uint8_t* dst, uint16_t flags, size_t length, const uint8_t* src);

// ---- Resource lists --------------------------------------------------------------
// Block forms take the list's bytes and their size.
void intlGetIndString(uint8_t* out, int16_t id, int n);
void intlIndStringFromHandle(uint8_t* out, MemHandle list, int n);
// The block form answers whether entry n was there (out is "" when not).
bool intlIndStringFromBlock(uint8_t* out, const uint8_t* block, size_t size, int n);
void intlGetIndCString(char* out, size_t capacity, int16_t id, int n);
void intlGetIndCStringH(char* out, size_t capacity, MemHandle list, int n);
void intlCStringFromBlock(char* out, size_t capacity, const uint8_t* block, size_t size, int n);
int intlFindIndString(const uint8_t* pstr, int16_t id);
int intlFindIndStringH(const uint8_t* pstr, MemHandle list);
int intlFindIndStringBlock(const uint8_t* pstr, const uint8_t* block, size_t size);
int intlFindIndCString(const char* text, int16_t id);
int intlFindIndCStringH(const char* text, MemHandle list);
int intlFindIndCStringBlock(const char* text, const uint8_t* block, size_t size);
// Standard text n of "STR#" 1031.
void intlGetStdText(int n, uint8_t* out);
StatusCode intlBooleanFromText(const uint8_t* pstr, uint8_t* value);
void intlBooleanToText(bool value, uint8_t* out);

// ---- Word lists -------------------------------------------------------------------
// separator: a PStr of one or two bytes, or nullptr for the list separator.
StatusCode intlSplitList(MemHandle text, ListHandle* list);
StatusCode intlSplitListSep(MemHandle text, ListHandle* list, const uint8_t* separator);
StatusCode intlSplitInto(MemHandle text, ListHandle list);
StatusCode intlSplitIntoSep(MemHandle text, ListHandle list, const uint8_t* separator);
// The word-splitting core over plain bytes (what the handle forms run).
StatusCode intlSplitWords(const uint8_t* text, size_t length, const uint8_t* separator,
                          std::vector<std::vector<uint8_t>>* words);
StatusCode intlJoinList(ListHandle list, MemHandle* out, size_t maximum);
StatusCode intlJoinListSep(ListHandle list, MemHandle* out, size_t maximum, const uint8_t* separator);
// Text (a PStr) of a list element of a type other than text or raw; the typed
// values install it. Without it such lists give 1152.
using IntlElementTextFn = StatusCode (*)(int16_t type, const uint8_t* element, uint16_t size, uint8_t* pstrOut);
void intlSetElementText(IntlElementTextFn fn);
// The joining core: 103 and the text so far when it would exceed maximum.
StatusCode intlJoinWords(const std::vector<std::vector<uint8_t>>& words, size_t maximum, const uint8_t* separator,
                         std::vector<uint8_t>* out);

// ---- Bit sets -------------------------------------------------------------------
void bitSet(uint8_t* set, int32_t k);
void bitClearAll(uint8_t* set, int32_t n);
int32_t bitFindClear(const uint8_t* set, int32_t n, int32_t start);
int32_t bitFindSet(const uint8_t* set, int32_t n, int32_t start);

// ---- Character-set translation -----------------------------------------------------
StatusCode intlLoadTranslation(uint16_t fromSet, uint16_t toSet, uint8_t* table);
StatusCode intlTranslate(const uint8_t* src, size_t length, uint8_t* dst, size_t capacity, const uint8_t* table,
                         size_t* written);
StatusCode intlTranslateBuffer(uint16_t fromSet, uint16_t toSet, const uint8_t* src, uint8_t* dst, size_t length);
StatusCode intlTranslateBufferCount(uint16_t fromSet, uint16_t toSet, const uint8_t* src, size_t length, uint8_t* dst,
                                    size_t capacity, size_t* written);
StatusCode intlTranslateP(uint16_t fromSet, uint16_t toSet, uint8_t* pstr);
StatusCode intlTranslateC(uint16_t fromSet, uint16_t toSet, char* text);
StatusCode intlTranslateHandle(uint16_t fromSet, uint16_t toSet, MemHandle source, MemHandle* result);
StatusCode intlTranslateHandleInPlace(uint16_t fromSet, uint16_t toSet, MemHandle handle);
char* intlOemToAnsiC(char* text);
char* intlAnsiToOemC(char* text);
uint8_t* intlOemToAnsiP(uint8_t* pstr);
uint8_t* intlAnsiToOemP(uint8_t* pstr);
// The store character set from the configuration (0: none).
void intlSetStoreCharSet(uint16_t set);
uint16_t intlStoreCharSet();

// ---- Search and patterns ---------------------------------------------------------------
// 1 and the offset of the first occurrence (case-mapped), else 0 and 0.
int intlSearch(const uint8_t* text, size_t length, const uint8_t* pattern, size_t* offset);
int intlSearchP(const uint8_t* text, const uint8_t* pattern);
// 0 and the first offset where the wildcard pattern matches a prefix of the
// text from there; 82 none; 103 more than 32 states or a full queue.
StatusCode intlPatternSearch(const uint8_t* text, size_t length, const uint8_t* pattern, size_t* offset);

// Error exit: a buffer from intlNewCatchBuffer names a catch point;
// intlThrow leaves to the innermost intlCatch running with that buffer,
// which returns the status.
struct IntlCatchBuffer;
StatusCode intlNewCatchBuffer(IntlCatchBuffer** buffer, int16_t* word1, int16_t* word2);
void intlDisposeCatchBuffer(IntlCatchBuffer* buffer);
[[noreturn]] void intlThrow(StatusCode status, IntlCatchBuffer* buffer);
// Runs work(context); its result, or the status a throw to this buffer gave.
StatusCode intlCatch(IntlCatchBuffer* buffer, StatusCode (*work)(void* context), void* context);

// ---- Seams ----------------------------------------------------------------------------
// Resources. load: a copy of (type, id); mapped: through the language map,
// false in *wasMapped when no mapping exists (the plain id is then loaded).
// Both return 0 or the resource manager's last error. Default: the resource
// manager (rscCopyResource, rscGetMappedResource).
struct IntlResourceOps {
  StatusCode (*load)(const char* type, int16_t id, std::vector<uint8_t>* out) = nullptr;
  StatusCode (*loadMapped)(const char* type, int16_t id, std::vector<uint8_t>* out, bool* wasMapped) = nullptr;
};
void intlSetResourceOps(const IntlResourceOps* ops);  // nullptr: the default
