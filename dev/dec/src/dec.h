// Decimal numbers as locale text and as stream fields.
//
// A DecimalNumber (typed value 21) is the 14-byte number of the decimal
// arithmetic layer: u16 flags (bit 0 negative), u16 places (0-28), five u16
// mantissa words, least significant first.  This module turns it into text
// with the user's decimal separator and back, and moves it through streams.
//
// Failures go to the decimal layer's error handler (decimal::reportError)
// with the operation marked as text output (115) or text input (14); the
// operation then gives no result, except for dropped fraction digits (-308),
// where the number read still stands.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decimal.h"
#include "omtypes.h"

using DecimalNumber = decimal::DecimalNumber;

// Room for the longest text: sign, 29 digits, separator, NUL.
inline constexpr size_t kDecTextMax = 32;

// The number as text in `out` (capacity `size`), or null after reporting
// -302 no output, -301 no number, -303 places outside 0-28 (these two leave
// "(null)" in the output) or -305 when the text does not fit `size`.
char* decToText(char* out, size_t size, const DecimalNumber* number);

// Reads a NUL-terminated text into `out`; returns out, or null after
// reporting -302 (no text, or only blanks), -301 (no output), -306 (a
// character that is neither a digit nor the separator, or a second
// separator) or -307 (the whole part does not fit).  At most 18 fraction
// digits are kept; the next is rounded in and -308 reported, and out is
// returned all the same.
DecimalNumber* decFromText(const char* text, DecimalNumber* out);

// Moves the number through a stream as seven u16 words in stored order:
// flags, places, the five mantissa words (14 bytes).  Direction 1 writes,
// any other reads; `count` receives the bytes moved.  A null stream only
// counts.  Reading fills `number` only when all 14 bytes arrived.
StatusCode decXfer(uint16_t* stream, DecimalNumber* number, int16_t direction, uint16_t* count);

// Byte-order hook of list conversion: decimal numbers need no change.
void decSwapHook(void* data, int16_t direction);

// ---- seams -------------------------------------------------------------

// The decimal separator of the international settings (format record 0,
// byte 0).  Default: '.'.  Null puts the default back.
using DecSeparatorFn = char (*)();
DecSeparatorFn decSetSeparatorSource(DecSeparatorFn fn);

// The 16-bit stream field transfer (the shape of xferStream16).  Until one
// is set, a null stream only counts and a real stream fails with 28 (write)
// or 139 (read).  Null puts the default back.
using DecXfer16Fn = StatusCode (*)(uint16_t* stream, uint16_t* data, int16_t direction,
                                   uint16_t* count);
DecXfer16Fn decSetStreamXfer(DecXfer16Fn fn);
