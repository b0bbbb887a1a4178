// Process-wide values and the default pump.
#include <gtest/gtest.h>

#include "procvars.h"

namespace {

// Pins the start values of some process-wide switches, the closing backslash of the mailbox folder
// and the return values of the default and a replaced pump.
TEST(ProcVars, StartValues) {
  EXPECT_EQ(memReportSwitch, 0);
  EXPECT_EQ(driverLoginSwitch, 0);
  EXPECT_EQ(autoLogoutSwitch, 1);
  EXPECT_EQ(vavuzoStoreLookupSwitch, 1);
}

TEST(ProcVars, MailboxDirEndsInABackslash) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"M:\\MAIL", "M:\\MAIL\\"}, {"M:\\MAIL\\", "M:\\MAIL\\"}, {"", ""}, {nullptr, ""}};
  for (const auto& c : cases) {
    procSetMailboxDir(c.in);
    EXPECT_EQ(mailboxDir, c.out);
  }
}

TEST(ProcVars, PumpAsksTheConditionUntilItHolds) {
  int asked = 0;
  EXPECT_EQ(vavuzoPumpUntil([](void* s) { return ++*static_cast<int*>(s) == 3; }, 0, 0, &asked), 0);
  EXPECT_EQ(asked, 3);
  procSetPump([](PumpCondition, uint16_t flags, uint16_t, void*) -> uint16_t { return flags; });
  EXPECT_EQ(vavuzoPumpUntil(nullptr, 9, 0, nullptr), 9);
  // Null brings back the default pump, which returns 0 for a null condition and doesn't call it.
  // The replacement is process-wide, so it must not outlast the test.
  procSetPump(nullptr);
  EXPECT_EQ(vavuzoPumpUntil(nullptr, 9, 0, nullptr), 0);
}

}  // namespace
