// Time in the module: the platform's 32-bit millisecond tick, which wraps
// after about 49.7 days, and the one way to compare two ticks.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// The longest a deadline is ever set ahead of the tick it was set at: a
// deadline further ahead than this lies in the past, so far back that the
// tick has wrapped since (the zero of a deadline never set, or one set days
// ago).
constexpr std::uint32_t kLongestDeadline = 0x40000000u;  // about 12.4 days

// The display refresh runs on every pass from this long after the panel's
// refresh button was pressed.
constexpr std::uint32_t kRefreshDelay = 10000;

// Whether tick `now` is at or past `due`, for a `due` that was set at most
// `horizon` ms ahead of its time. Compared through the difference, so that
// the wrap of the tick neither holds a deadline back nor fires it early, and
// a deadline that lies further back than the signed range (24.8 days) is
// still past, not far in the future.
constexpr bool TickReached(std::uint32_t now, std::uint32_t due,
                           std::uint32_t horizon = kLongestDeadline) {
  return due - now - 1u >= horizon;
}

// Milliseconds from tick `now` until `due` (0 once it is reached; see
// TickReached for horizon).
constexpr std::uint32_t TicksUntil(std::uint32_t now, std::uint32_t due,
                                   std::uint32_t horizon = kLongestDeadline) {
  return TickReached(now, due, horizon) ? 0u : due - now;
}

// Waits, in steps of at most 10 ms, until ready() or until the tick reaches
// deadline; the result is ready()'s last answer. Only the module's own
// threads and the stop wait; the time is taken from the clock, so a slow
// system timer (15.6 ms on Windows by default) does not stretch the bound.
template <typename Ready>
bool WaitUntil(std::uint32_t deadline, Ready ready) {
  for (;;) {
    if (ready()) return true;
    const std::uint32_t left = TicksUntil(plat::GetTickCount(), deadline);
    if (left == 0) return ready();
    plat::Sleep(left < 10u ? left : 10u);
  }
}

// Sleeps ms, but not past the tick `deadline`.
inline void SleepWithin(std::uint32_t ms, std::uint32_t deadline) {
  const std::uint32_t left = TicksUntil(plat::GetTickCount(), deadline);
  if (left != 0) plat::Sleep(ms < left ? ms : left);
}
