// Process-wide values read by the core and the synchroniser's pump.
#include "procvars.h"

#include <thread>

std::string mailboxDir;
uint8_t memReportSwitch = 0;
uint8_t driverLoginSwitch = 0;
uint8_t autoLogoutSwitch = 1;
uint8_t vavuzoStoreLookupSwitch = 1;

namespace {
// Without the synchroniser there are no window messages: the wait only asks
// the condition, giving the processor away between questions.
uint16_t noPump(PumpCondition condition, uint16_t, uint16_t, void* state) {
  if (!condition) return 0;
  while (!condition(state)) std::this_thread::yield();
  return 0;
}
PumpUntilFn gPump = noPump;
}  // namespace

void procSetMailboxDir(const char* path) {
  mailboxDir = path ? path : "";
  if (!mailboxDir.empty() && mailboxDir.back() != '\\') mailboxDir += '\\';
}

uint16_t vavuzoPumpUntil(PumpCondition condition, uint16_t flags, uint16_t window, void* state) {
  return gPump(condition, flags, window, state);
}

void procSetPump(PumpUntilFn pump) { gPump = pump ? pump : noPump; }
