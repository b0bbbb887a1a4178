// Shared types of the whole system.
//
// Every operation returns a StatusCode: 0 is success, small numbers are
// internal conditions, 1024 and up are user messages whose texts live in the
// product resource file.  Stored records use the fixed-width types below and
// are moved field by field (see the field-transfer module), never by casting.
#pragma once

#include <cstddef>
#include <cstdint>

using StatusCode = uint16_t;

inline constexpr StatusCode kStatusOk = 0;
// Already shown to the user: callers pass it on without showing it again.
inline constexpr StatusCode kStatusShown = 105;
// Not found, nothing more: a soft result in many places.
inline constexpr StatusCode kStatusNotFound = 82;
// First user-message code.
inline constexpr StatusCode kFirstMessageCode = 1024;

// Length-prefixed string: one length byte, at most 255 characters.
inline constexpr size_t kPStrMax = 255;
using PStrByte = uint8_t;

// printf-style format checking for our own variadic reporting routines.
#define OM_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
