// Terminal text: what a program prints to the console, the answers typed at
// it and its command-line arguments are in the product's character set
// (Windows-1252 for the Windows programs, code page 850 for the DOS ones).
// When the locale's character set is UTF-8 (LC_ALL, LC_CTYPE, LANG), these
// routines convert both ways; otherwise the bytes pass unchanged. Files never
// go through here: they keep their bytes.
//
// Each program names its character set once at start (ConsoleSetCharset;
// Windows-1252 unless told otherwise), converts its arguments
// (ConsoleArgs) and then prints and reads only through these routines.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>

#include "omtypes.h"

namespace win {

enum class ConsoleCharset : uint8_t { Windows1252, Cp850 };

void ConsoleSetCharset(ConsoleCharset charset);
ConsoleCharset ConsoleGetCharset();
// Whether the terminal side is UTF-8: decided from the locale on first use.
bool ConsoleIsUtf8();

// Product bytes to terminal bytes. Control bytes and ASCII pass unchanged;
// a byte the character set leaves undefined becomes the control character
// of the same number, so nothing is dropped.
std::string ConsoleToTerminal(const char* text, size_t count);
// Terminal bytes to product bytes. A character the product's set lacks
// becomes '?'; bytes that are not UTF-8 pass unchanged.
std::string ConsoleFromTerminal(const char* text, size_t count);

// Converts and writes; flushes the stream. True when everything was written.
bool ConsoleWrite(FILE* stream, const char* text, size_t count);
bool ConsoleWrite(FILE* stream, const std::string& text);
// printf into product text, then ConsoleWrite. Returns the product bytes
// formatted, or -1.
int ConsolePrintf(FILE* stream, const char* format, ...) OM_PRINTF(2, 3);
int ConsoleVPrintf(FILE* stream, const char* format, va_list args);
// One typed line, converted, without its line end. False at the end of the
// input with nothing read.
bool ConsoleReadLine(FILE* stream, std::string& line);
// Converts the program's arguments to product text, in place (a converted
// argument is never longer than the typed one).
void ConsoleArgs(int argc, char** argv);

namespace test {
// 1: the terminal is UTF-8, 0: it is not, -1: decide from the locale again.
void SetConsoleUtf8(int mode);
}  // namespace test

}  // namespace win
