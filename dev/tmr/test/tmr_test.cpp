// Interval timers on an injected tick count.
#include "tmr.h"

#include <gtest/gtest.h>

#include "win.h"

namespace {

// Runs the timer functions on a clock that the tests move by hand: fakeTicks returns gNow, and
// SetUp installs it as the source of the tick count. SetUp leaves gNow as the last test left it,
// so a test sets it before it starts a timer. Expected start values are therefore exact tick
// counts.
uint32_t gNow = 0;
uint32_t fakeTicks() { return gNow; }

class TmrTest : public ::testing::Test {
 protected:
  void SetUp() override { win::test::SetClock(fakeTicks); }
  void TearDown() override { win::test::SetClock(nullptr); }
};

TEST_F(TmrTest, StartStoresTheIntervalInMilliseconds) {
  struct Case {
    uint32_t units;
    StatusCode status;
    uint32_t interval;
  };
  const Case cases[] = {{0, 0, 0}, {1, 0, 100}, {71991, 0, 7199100}, {71992, 34, 555}, {0xFFFFFFFFu, 34, 555}};
  for (const Case& c : cases) {
    gNow = 1000;
    // 555 and 7 match no value that a successful start would store, so a refused start that still
    // wrote to the timer would show.
    IntervalTimer t{555, 7};
    EXPECT_EQ(tmrStart(&t, c.units), c.status) << c.units;
    EXPECT_EQ(t.interval, c.interval) << c.units;
    EXPECT_EQ(t.start, c.status == 0 ? 1000u : 7u) << c.units;  // unchanged on 34
  }
  EXPECT_EQ(tmrStart(nullptr, 1), kTmrBadInterval);
}

// Each row starts a timer at `start` and tests it at `now`.
TEST_F(TmrTest, ElapsedAcrossTheWrap) {
  struct Case {
    const char* what;
    uint32_t start;
    uint32_t units;
    uint32_t now;
    bool elapsed;
  };
  // For the wrap rows, 0xFFFFFF00 is 256 ticks before 2^32, so a 1000 ms period ends at 1000 - 256
  // = 744 = 0x2E8.
  const Case cases[] = {
      {"just started", 5000, 10, 5000, false},
      {"one tick short", 5000, 10, 5999, false},
      {"exactly the period", 5000, 10, 6000, true},
      {"long past", 5000, 10, 900000, true},
      {"interval 0 is elapsed at once", 5000, 0, 5000, true},
      {"end beyond 2^32, just started", 0xFFFFFF00u, 10, 0xFFFFFF00u, false},
      {"end beyond 2^32, before the wrap", 0xFFFFFF00u, 10, 0xFFFFFFFFu, false},
      {"end beyond 2^32, after the wrap, short", 0xFFFFFF00u, 10, 0x000002E7u, false},
      {"end beyond 2^32, after the wrap, due", 0xFFFFFF00u, 10, 0x000002E8u, true},
      {"longest period over the wrap, short", 0xFFF00000u, 71991, 0x005DD97Bu, false},
      {"longest period over the wrap, due", 0xFFF00000u, 71991, 0x005DD97Cu, true},
      {"tick count went backwards", 5000, 10, 4999, true},
  };
  for (const Case& c : cases) {
    IntervalTimer t;
    gNow = c.start;
    ASSERT_EQ(tmrStart(&t, c.units), 0) << c.what;
    gNow = c.now;
    EXPECT_EQ(tmrElapsed(&t), c.elapsed) << c.what;
    EXPECT_EQ(t.start, c.elapsed ? c.now : c.start) << c.what;  // restarts only when elapsed
  }
}

TEST_F(TmrTest, PollingLoopFiresOncePerPeriodOverTheWrap) {
  IntervalTimer t;
  gNow = 0xFFFFF000u;
  ASSERT_EQ(tmrStart(&t, 5), 0);  // 500 ms
  int fired = 0;
  // 10 seconds in steps of 10 ms, crossing 2^32 on the way.
  for (int step = 1; step <= 1000; ++step) {
    gNow += 10;
    if (tmrElapsed(&t)) ++fired;
  }
  // 10000 ms / 500 ms = 20. The period is a multiple of the 10 ms step, so each restart falls
  // exactly on the due tick and no time is lost between periods.
  EXPECT_EQ(fired, 20);
}

TEST_F(TmrTest, TickCountComesFromTheSource) {
  gNow = 123456;
  EXPECT_EQ(tmrGetTickCount(), 123456u);
  EXPECT_TRUE(tmrElapsed(nullptr));
}

}  // namespace
