// Profile strings of the Windows stand-in: WIN.INI and private .INI files,
// read from real INI files. WIN.INI lives in the Windows directory, $WINDIR,
// or the program directory when $WINDIR is not set.
//
// INI file: "[section]" lines open a section, "key=value" lines give values;
// blanks around names and values are dropped, lines starting with ';' are
// comments; section and key names match without regard to case; the first
// of several equal keys wins.
#pragma once

#include <cstdint>
#include <string>

namespace win {

// The value of key in section of WIN.INI as a number: leading blanks, an
// optional '-' and digits; 0 when the value does not start with a number;
// def when the key is absent.
int GetProfileInt(const char* section, const char* key, int def);
// The value copied into out (NUL-terminated, cut to size - 1 bytes); def
// when the key is absent. Returns the bytes copied. Without a key: the
// section's keys, each ended by a NUL, the list by a second NUL; the count
// excludes the last NUL, and is size - 2 when the list had to be cut.
int16_t GetProfileString(const char* section, const char* key, const char* def, char* out, int16_t size);
int GetPrivateProfileInt(const char* section, const char* key, int def, const char* path);
int16_t GetPrivateProfileString(const char* section, const char* key, const char* def, char* out, int16_t size,
                                const char* path);
// The Windows directory (no trailing separator).
std::string GetWindowsDirectory();

namespace test {
// WIN.INI is read from this folder instead; empty restores $WINDIR.
void SetWindowsDirectory(const std::string& dir);
}  // namespace test

}  // namespace win
