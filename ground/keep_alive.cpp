/*
 * Keeps one keep-alive timer armed: each call of the procedure that acts kills the old timer and
 * arms a fresh 4000 ms one.
 */
#include "ground/keep_alive.h"

#include "ground/module_state.h"

void ArmKeepAliveTimer() {
  if (gState.keepAliveTimer != 0) plat::KillTimer(nullptr, gState.keepAliveTimer);
  gState.keepAliveTimer = plat::SetTimer(nullptr, 0, kKeepAlivePeriod, KeepAliveTimerProc);
}

void KeepAliveTimerProc(void*, std::uint32_t, std::uintptr_t, std::uint32_t time) {
  if (time != 0) {
    // The unsigned subtraction stays right across the tick counter's wrap. A call under 3500 ms
    // after the last one returns without re-arming.
    if (time - gState.keepAliveLast < 3500u) return;
    gState.keepAliveLast = time;
  } else {
    gState.keepAliveLast = plat::GetTickCount();
  }
  ArmKeepAliveTimer();
}
