// Interval timers on the tick count (see tmr.h).
#include "tmr.h"

#include "win.h"

StatusCode tmrStart(IntervalTimer* timer, uint32_t units) {
  if (timer == nullptr || units > kTmrMaxUnits) return kTmrBadInterval;
  timer->interval = units * 100;
  timer->start = tmrGetTickCount();
  return kStatusOk;
}

bool tmrElapsed(IntervalTimer* timer) {
  const uint32_t now = tmrGetTickCount();
  if (timer == nullptr) return true;
  // Unsigned subtraction is the time gone by modulo 2^32.  Comparing the
  // end (start + interval) instead would report a timer whose end passes
  // 2^32 as elapsed at every test until the tick count wraps.
  const uint32_t gone = now - timer->start;
  // A tick count that went backwards gives a distance near 2^32: elapsed.
  if (gone < timer->interval) return false;
  timer->start = now;
  return true;
}

uint32_t tmrGetTickCount() { return win::GetTickCount(); }
