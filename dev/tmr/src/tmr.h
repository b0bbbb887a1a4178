// Interval timers on the tick count.
//
// A polling loop starts a timer with its period and asks now and then
// whether the period has passed; each time it has, the timer starts over
// from that moment.  The tick count is the Windows tick count: milliseconds
// since start as an unsigned 32-bit number that wraps after about 49 days.
#pragma once

#include <cstdint>

#include "omtypes.h"

struct IntervalTimer {
  uint32_t interval = 0;  // milliseconds
  uint32_t start = 0;     // tick count when the period began
};

// Longest period, in units of 100 ms (7199.1 seconds).
inline constexpr uint32_t kTmrMaxUnits = 71991;
// tmrStart: the period is longer than kTmrMaxUnits.
inline constexpr StatusCode kTmrBadInterval = 34;

// Period of `units` x 100 ms from now; 34 (timer unchanged) when units is
// above kTmrMaxUnits or there is no timer.
StatusCode tmrStart(IntervalTimer* timer, uint32_t units);

// True when the period has passed since the start; the timer then starts
// over at the current tick count.  The time gone by is taken modulo 2^32, so
// a timer keeps working across the wrap of the tick count; a tick count that
// went backwards counts as elapsed.  No timer: true.
bool tmrElapsed(IntervalTimer* timer);

// The Windows tick count (win::GetTickCount); tests set its clock with
// win::test::SetClock.
uint32_t tmrGetTickCount();
