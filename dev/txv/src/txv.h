// Text value reader and writer: the line text dump format shared by the
// rule export and import files, the synchroniser's work files and the
// daylight-saving rule file.
//
// Format:
//   - bytes; lines end CR LF when written; CR LF, CR or LF read as one LF;
//     the end of the data and Ctrl-Z (26) both read as 26;
//   - comment lines start (after blanks) with ";" or "#";
//   - a section line is "%" in column 1 and a keyword of at most 15
//     characters, found in a keyword list ("STR#" form: big-endian u16
//     count, then PStr entries) by the locale comparison;
//   - tokens are runs of non-blank characters;
//   - values are quoted texts ("..." : a quote closes only before the
//     delimiter, a line end or the end of data) or bare words: a word
//     starting with a digit or '-' is a long, or a decimal when it holds
//     the decimal separator; any other word is text; empty is AttrType 10;
//     at most 255 characters;
//   - byte blocks: two hexadecimal digits per byte, one blank between bytes,
//     a line end after every 20th byte and after the last.
//
// All operations take the address of a buffered file stream.
#pragma once

#include <cstdint>
#include <vector>

#include "fstr.h"
#include "mem.h"
#include "omtypes.h"
#include "val.h"

inline constexpr uint16_t kTxvEnd = 26;    // end of data as a character
inline constexpr uint16_t kTxvNoSection = 0xFFFF;

// Statuses.
inline constexpr StatusCode kTxvParseError = 92;   // also: "%" not in column 1
inline constexpr StatusCode kTxvTooLong = 103;
inline constexpr StatusCode kTxvBadValue = 129;    // a caller's check; a text the format cannot carry
inline constexpr StatusCode kTxvSectionHere = 132;
inline constexpr StatusCode kTxvLineEnd = 138;
inline constexpr StatusCode kTxvDataEnd = 139;
inline constexpr StatusCode kTxvBadLine = 140;
inline constexpr StatusCode kTxvBadHex = 144;
inline constexpr StatusCode kTxvCheck = 145;

// ---- reader ----------------------------------------------------------------------
StatusCode txvGetc(StreamHandle* stream, uint16_t* c);
StatusCode txvSkipLine(StreamHandle* stream);
StatusCode txvReadSection(StreamHandle* stream, MemHandle keywords, uint16_t* index);
// out: PStr buffer of `size` bytes (at most 256); size - 1 characters.
StatusCode txvReadToken(StreamHandle* stream, uint8_t* out, uint16_t size, uint8_t crossLines);
StatusCode txvReadNumber(StreamHandle* stream, int32_t* value);
StatusCode txvReadDecimal(StreamHandle* stream, decimal::DecimalNumber* out);
StatusCode txvReadLine(StreamHandle* stream, uint8_t* out, uint16_t size);
StatusCode txvReadValue(StreamHandle* stream, AttrValue* value, uint8_t delimiter);
// count bytes of a block into *handle from offset (a null handle gets a new
// block). On failure the block is freed and *handle set to null.
StatusCode txvReadHexBytes(StreamHandle* stream, MemHandle* handle, int32_t offset, uint16_t count);
// Turns a reader failure into the last error text and 92; other statuses
// come back unchanged. listId/entry name the caller's message.
StatusCode txvParseError(StreamHandle* stream, StatusCode status, int16_t listId, int16_t entry);
const uint8_t* txvLastErrorText();   // null when empty
void txvSetErrorText(const uint8_t* pstr);  // null clears

// ---- writer ------------------------------------------------------------------------
StatusCode txvPutc(uint16_t c, StreamHandle* stream);
StatusCode txvWriteSection(StreamHandle* stream, MemHandle keywords, uint16_t index, uint8_t newline);
StatusCode txvWriteWord(StreamHandle* stream, const uint8_t* pstr, uint16_t trailing);
StatusCode txvWriteString(StreamHandle* stream, const uint8_t* pstr, uint16_t trailing);
StatusCode txvWriteNumber(StreamHandle* stream, int32_t value, uint16_t trailing);
StatusCode txvWriteDecimal(StreamHandle* stream, const decimal::DecimalNumber* value, uint16_t trailing);
// Longs and decimals bare, booleans as 0 or 1, everything else as quoted
// text. The caller's value is not changed. A text the reader could not give
// back as it was (longer than 255 characters: 103; holding a line end or
// Ctrl-Z, or a quote before the delimiter: 129) is refused and nothing is
// written. With trailing 0 the reader's delimiter is taken to be the line end.
StatusCode txvWriteValue(StreamHandle* stream, const AttrValue* value, uint16_t trailing);
StatusCode txvWriteHexBytes(StreamHandle* stream, MemHandle handle, int32_t offset, uint16_t count);

// Seam: resource bytes ("STR#" 3200 and the callers' message lists).
// Default: the resource manager. Null restores it.
using TxvResourceFn = StatusCode (*)(const char* type, int16_t id, std::vector<uint8_t>* out);
void txvSetResourceSource(TxvResourceFn fn);
