// Personal name splitting: a person's full name as one text is split into
// first name, middle names, last name and suffix by locale rules kept in
// "STR#" 1541 of the product resource file.
//
// Rule list, loaded on first use and kept:
//   entry 1      control: byte 1 the separator that puts the last name first
//                (as in "Berg, Anna"), byte 2 the abbreviation mark that ends
//                a word and stays part of it, byte 3 the longest word (in
//                bytes) that rules are tried on
//   entries 2-   rules: a flags byte, then the word.  0x40 the phrase goes
//                on with the next entry as its next word; 0x80 the phrase is
//                a last-name particle or title, otherwise a suffix; bit 1 the
//                word may start with an upper-case letter, bit 0 with any
//                other character
#pragma once

#include <cstdint>
#include <vector>

#include "omtypes.h"

inline constexpr StatusCode kIntlNameCannotSplit = 76;
inline constexpr StatusCode kIntlNameEmpty = 82;
inline constexpr StatusCode kIntlNameTooManyWords = 103;
inline constexpr int kIntlNameMaxWords = 64;

// name and the four outputs are PStrs (outputs 256 bytes each, emptied
// first).  0; 82 no word; 76 the name cannot be split (two separators, only
// suffixes, or words before the separator that are neither the last name
// nor its particles); 103 more than 64 words; the resource manager's status
// when the rules are missing.
StatusCode intlSplitPersonalName(const uint8_t* name, uint8_t* first, uint8_t* middle, uint8_t* last,
                                 uint8_t* suffix);

// Seam: where the rule list comes from.  Default: the resource manager.
// Setting it (or nullptr for the default) drops the kept rules.
using IntlNameRulesFn = StatusCode (*)(std::vector<uint8_t>* block);
void intlSetNameRulesSource(IntlNameRulesFn fn);
