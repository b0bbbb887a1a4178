// The system beep is recorded with its kind, and taking the record clears it.
#include <gtest/gtest.h>

#include "win.h"

TEST(Beep, BeepsAreRecordedInOrder) {
  win::test::TakeBeeps();
  win::MessageBeep(0);
  win::MessageBeep(0x30);
  EXPECT_EQ(win::test::TakeBeeps(), std::vector<uint16_t>({0, 0x30}));
  EXPECT_TRUE(win::test::TakeBeeps().empty());
}
