// The POSIX backend's thread timers. There is no message queue here:
// SetTimer keeps each timer with the thread that armed it, and
// DispatchTimerMessages, called by the module at every host tick, runs the due
// timers of the calling thread there, as the message dispatch of that thread
// would on Windows.
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix_internal.h"

namespace plat {

using namespace posix;

namespace {

struct TimerEntry {
  pthread_t owner;
  std::uintptr_t id;
  std::uint32_t period;
  std::uint64_t due;
  TimerProc proc;
};

std::mutex gTimerMutex;
std::vector<TimerEntry> gTimers;
std::uintptr_t gNextTimerId = 1;

TimerEntry* FindTimer(pthread_t owner, std::uintptr_t id) {
  for (TimerEntry& t : gTimers) {
    if (pthread_equal(t.owner, owner) != 0 && t.id == id) return &t;
  }
  return nullptr;
}

bool TimerIdInUse(std::uintptr_t id) {
  return std::any_of(gTimers.begin(), gTimers.end(),
                     [id](const TimerEntry& t) { return t.id == id; });
}

constexpr std::uint32_t kWmTimer = 0x0113;

}  // namespace

std::uintptr_t SetTimer(void* window, std::uintptr_t id, std::uint32_t milliseconds,
                        TimerProc proc) {
  // There are no windows here, and no message queue for a timer without a
  // procedure to post to.
  if (window != nullptr) return FailCount(ErrorInvalidWindowHandle);
  if (proc == nullptr) return FailCount(ErrorInvalidParameter);
  // Windows keeps periods between 10 ms and 0x7FFFFFFF ms.
  const std::uint32_t period = std::clamp<std::uint32_t>(milliseconds, 10u, 0x7FFFFFFFu);
  const pthread_t self = pthread_self();
  const std::lock_guard<std::mutex> lock(gTimerMutex);
  if (id != 0) {
    // Re-arming one of this thread's timers keeps its id.
    if (TimerEntry* t = FindTimer(self, id)) {
      t->period = period;
      t->due = NowMs() + period;
      t->proc = proc;
      return id;
    }
  }
  std::uintptr_t fresh = gNextTimerId;
  while (fresh == 0 || TimerIdInUse(fresh)) ++fresh;
  gNextTimerId = fresh + 1;
  gTimers.push_back(TimerEntry{self, fresh, period, NowMs() + period, proc});
  return fresh;
}

int KillTimer(void* window, std::uintptr_t id) {
  if (window != nullptr) return Fail(ErrorInvalidWindowHandle);
  const pthread_t self = pthread_self();
  const std::lock_guard<std::mutex> lock(gTimerMutex);
  // Only the thread that armed a timer can kill it, as with a thread timer
  // on Windows.
  const auto before = gTimers.size();
  std::erase_if(gTimers, [&](const TimerEntry& t) {
    return pthread_equal(t.owner, self) != 0 && t.id == id;
  });
  return gTimers.size() != before ? 1 : Fail(ErrorInvalidParameter);
}

// Runs each due timer of the calling thread once, earliest first. The table
// is not locked while a procedure runs, so it may arm and kill timers.
void DispatchTimerMessages() {
  const pthread_t self = pthread_self();
  std::vector<std::pair<std::uint64_t, std::uintptr_t>> due;
  {
    const std::lock_guard<std::mutex> lock(gTimerMutex);
    const std::uint64_t now = NowMs();
    for (const TimerEntry& t : gTimers) {
      if (pthread_equal(t.owner, self) != 0 && t.due <= now) due.emplace_back(t.due, t.id);
    }
  }
  std::sort(due.begin(), due.end());
  for (const auto& [when, id] : due) {
    TimerProc proc = nullptr;
    {
      const std::lock_guard<std::mutex> lock(gTimerMutex);
      TimerEntry* t = FindTimer(self, id);
      const std::uint64_t now = NowMs();
      // Killed or re-armed by an earlier procedure of this dispatch: skip.
      if (t == nullptr || t->due > now) continue;
      t->due = now + t->period;
      proc = t->proc;
    }
    proc(nullptr, kWmTimer, id, GetTickCount());
  }
}

}  // namespace plat
