// The DOS launchers (launchq, launchu, launchp, launcha): the command tail
// rule they share.
//
// DOS hands a program its command tail in 127 bytes: a length byte, the
// characters and a closing CR.  The launcher puts its switch (" ~Q") before
// the tail in place, so a tail may hold at most 123 characters.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

inline constexpr size_t kLaunchMaxTail = 123;

// The tail DOS would hold for these arguments: a blank before each one.
std::string launchTail(const std::vector<std::string>& args);

// The child's tail: blank, '~' and the switch letter before the tail.  False
// (and *child left alone) when the tail is longer than kLaunchMaxTail.
bool launchChildTail(const std::string& tail, char letter, std::string* child);
