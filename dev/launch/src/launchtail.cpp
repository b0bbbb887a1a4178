// The command tail of the launchers.
#include "launch.h"

// Builds the command tail: launchTail joins the arguments, and launchChildTail checks the length
// of that result and puts the switch before it.
std::string launchTail(const std::vector<std::string>& args) {
  std::string tail;
  for (const std::string& a : args) {
    tail += ' ';
    tail += a;
  }
  return tail;
}

bool launchChildTail(const std::string& tail, char letter, std::string* child) {
  if (tail.size() > kLaunchMaxTail) return false;
  std::string t = " ~";
  t += letter;
  *child = t + tail;
  return true;
}
