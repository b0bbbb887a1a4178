// Keyboard services of the Windows stand-in: conversion between the Windows
// character set (Windows-1252, "ANSI") and the DOS character set ("OEM", code
// page 850 by default, 437 as the other choice) and the keyboard code page.
//
// A character the other set lacks is turned into one fixed stand-in (its
// base letter, an ASCII look-alike, or '?'). The OEM code page comes from
// $OMAIL_OEMCP ("850" or "437"; anything else means 850).
#pragma once

#include <cstdint>

namespace win {

// NUL-terminated forms; source and destination may be the same buffer.
bool AnsiToOem(const char* src, char* dst);
bool OemToAnsi(const char* src, char* dst);
// Counted forms.
void AnsiToOemBuff(const char* src, char* dst, uint16_t count);
void OemToAnsiBuff(const char* src, char* dst, uint16_t count);
// The OEM code page in use.
int16_t GetKBCodePage();

namespace test {
// Use code page 850 or 437 (0 goes back to $OMAIL_OEMCP).
void SetKBCodePage(int16_t codePage);
}  // namespace test

}  // namespace win
