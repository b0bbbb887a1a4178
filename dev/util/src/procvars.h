// Process-wide values that the synchroniser owns and the core reads, and the
// synchroniser's message pump. They live here, below every module that reads
// them; the synchroniser sets them and fills the pump at start-up.
#pragma once

#include <cstdint>
#include <string>

// Path of the mailbox directory, ending in a backslash; the file store
// appends its file names to it. Set it with procSetMailboxDir.
extern std::string mailboxDir;
// Stores path as the mailbox directory, adding the trailing backslash when
// it is missing (an empty path stays empty).
void procSetMailboxDir(const char* path);

// 1 while core shut-down must print its memory report (a tool option).
extern uint8_t memReportSwitch;
// 1 while the core start-up's log-in must log the transport driver in too.
extern uint8_t driverLoginSwitch;
// Kept by the synchroniser from its configuration (start value 1).
extern uint8_t autoLogoutSwitch;
// 1 while the environment may redirect the user mail directory through
// "vavuzo.cfg" (start value 1; the synchroniser clears it).
extern uint8_t vavuzoStoreLookupSwitch;

// Dispatches window messages until condition(state), asked before each
// message, returns true; returns 0. Waiters treat another result as an
// abnormal end of the wait.
typedef bool (*PumpCondition)(void* state);
typedef uint16_t (*PumpUntilFn)(PumpCondition condition, uint16_t flags, uint16_t window, void* state);
uint16_t vavuzoPumpUntil(PumpCondition condition, uint16_t flags, uint16_t window, void* state);
// The synchroniser installs its pump here; nullptr restores the default,
// which has no window messages to dispatch and only asks the condition.
void procSetPump(PumpUntilFn pump);
