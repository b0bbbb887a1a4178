// Tick count: milliseconds from a monotonic clock, wrapping at 32 bits.
#include <chrono>

#include "win.h"

namespace win {
namespace {
uint32_t (*gClock)() = nullptr;

uint32_t monotonicMs() {
  using namespace std::chrono;
  static const steady_clock::time_point start = steady_clock::now();
  auto ms = duration_cast<milliseconds>(steady_clock::now() - start).count();
  return static_cast<uint32_t>(static_cast<uint64_t>(ms));
}
}  // namespace

uint32_t GetTickCount() { return gClock ? gClock() : monotonicMs(); }

namespace test {
void SetClock(uint32_t (*clock)()) { gClock = clock; }
}  // namespace test

}  // namespace win
