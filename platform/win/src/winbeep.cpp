// The system beep: recorded, since this program has no sound to make.
#include <vector>

#include "win.h"

namespace {
std::vector<uint16_t>& beeps() {
  static std::vector<uint16_t> b;
  return b;
}
}  // namespace

namespace win {

void MessageBeep(uint16_t kind) { beeps().push_back(kind); }

namespace test {
std::vector<uint16_t> TakeBeeps() {
  std::vector<uint16_t> out;
  out.swap(beeps());
  return out;
}
}  // namespace test

}  // namespace win
