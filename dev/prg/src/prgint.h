// Private to the launcher: the seams in force and helpers shared by its files.
#pragma once

#include <string>
#include <vector>

#include "prg.h"

// The three-button question while the rule language's dialog is not in the
// program: a Yes/No/Cancel message box (Yes the third button, No the first,
// Cancel the second; an unattended box answers Cancel).
namespace prgnorul {
int16_t rulDialogAsk3(const uint8_t* title, const uint8_t* text, const uint8_t* first, const uint8_t* second,
                      const uint8_t* third, int16_t defaultButton);
}  // namespace prgnorul

namespace prgint {

const PrgSeams& seams();  // every entry filled (defaults where none was given)

// A resource list entry: "STR#" (PStr out, 256 bytes) or "CST#" (text).
// False when the list is missing.
bool listString(int16_t id, int n, uint8_t* pstr);
bool listCString(int16_t id, int n, std::string* out);
bool loadWords(int16_t id, std::vector<uint16_t>* words);  // little-endian words up to the 0 word

std::string upper(std::string s);
// Splits a command at its first blank.
void splitCommand(const std::string& command, std::string* program, std::string* arguments);
void toPStr(const std::string& text, uint8_t* pstr);

}  // namespace prgint
