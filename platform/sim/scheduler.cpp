// The scheduler and the clock: module threads are real threads, but only
// the one holding the baton runs; a thread hands it on at each platform
// call, and the next one is picked by wake time, ties broken by the seeded
// generator. The virtual clock moves only when every thread waits. Here too
// are what threads wait on (sleep, critical sections, events) and the host
// thread's timers. See sim.h.
#include <algorithm>
#include <thread>

#include "platform/sim/world.h"

namespace sim {
namespace {

// Tells which simulated thread the current real thread is. ThreadBody sets it for module threads
// and ResetScheduler sets it for the host.
thread_local SimThread* tSelf = nullptr;

// Kept inside CriticalSection::storage. owner and depth make the lock reentrant: the owning thread
// may enter again, depth counts the entries, and the lock is free only once depth returns to 0.
struct SimLock {
  SimThread* owner = nullptr;
  int depth = 0;
};
// This guarantees the placement new in InitializeCriticalSection fits the storage.
static_assert(sizeof(SimLock) <= sizeof(plat::CriticalSection::storage), "lock storage");

// Picks the next thread to run, moving the clock when every thread waits.
SimThread* PickNext() {
  // Each pass first delivers arrivals. It then makes runnable every sleeper whose wakeAt has
  // passed and picks among the runnable threads with the seeded generator, so a given seed repeats
  // the same run. If none is runnable, the clock jumps to the earliest sleeper wake or device or
  // line event, and it never moves backwards. For example, with now 3, sleepers at 5 and 8 and a
  // device tick at 6, now becomes 5 and the next pass picks the first sleeper. Held, BlockedLock
  // and BlockedIo threads do not count here; other calls must make them runnable.
  World& w = W();
  for (;;) {
    DeliverArrivals();
    std::vector<SimThread*>& ready = w.sched.ready;  // reused: scheduling allocates nothing
    ready.clear();
    for (SimThread* t : w.sched.threads) {
      if (t->state == ThreadState::Sleeping && t->wakeAt <= w.now) t->state = ThreadState::Runnable;
      if (t->state == ThreadState::Runnable) ready.push_back(t);
    }
    if (!ready.empty()) {
      if (ready.size() == 1) return ready[0];
      return ready[std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(w.sched.rng)];
    }
    std::uint64_t next = UINT64_MAX;
    for (SimThread* t : w.sched.threads) {
      if (t->state == ThreadState::Sleeping) next = std::min(next, t->wakeAt);
    }
    next = std::min({next, DeviceNextTick(), LineNextTick()});
    // Nothing can ever become runnable, so callers treat a null result as a deadlock.
    if (next == UINT64_MAX) return nullptr;
    w.now = std::max(w.now, next);
  }
}

// A module thread: waits for the baton, runs the module's procedure, and
// hands the baton on when it has ended.
void ThreadBody(SimThread* self) {
  // Nothing can run ahead of a new thread's first turn: it does not run until it is picked.
  World& w = W();
  tSelf = self;
  {
    const OwnCode own;
    std::unique_lock<std::mutex> lock(w.m);
    self->cv.wait(lock, [&] { return w.sched.current == self; });
  }
  // The procedure runs without w.m held. The lock is taken again only inside platform calls.
  self->proc(self->arg);
  const OwnCode own;
  std::unique_lock<std::mutex> lock(w.m);
  self->state = ThreadState::Finished;
  ++w.sched.finished;
  // The ended thread must pass the baton on itself, because no other thread runs while it holds
  // it.
  WakeThreadWaiters(self);
  SimThread* next = PickNext();
  if (next == nullptr) Fatal("deadlock after a thread ended");
  next->state = ThreadState::Running;
  w.sched.current = next;
  next->cv.notify_one();
}

// Sets or clears an event; setting it wakes the threads that wait on it.
int SignalEvent(plat::Handle h, bool on) {
  // Setting the event puts the wake time of each thread waiting on it at now, so the next PickNext
  // makes those threads runnable. Resetting wakes no thread.
  World& w = W();
  std::unique_lock<std::mutex> lock(w.m);
  Object* o = AsObject(h);
  if (o == nullptr || o->kind != Kind::Event) {
    SetError(plat::ErrorInvalidHandle);
    return 0;
  }
  o->eventSet = on;
  if (on) {
    for (SimThread* t : w.sched.threads) {
      if (t->state == ThreadState::Sleeping && t->blockedOn == o) t->wakeAt = w.now;
    }
  }
  // Every set or reset is a scheduling point, so another thread may run before the call returns.
  YieldPoint(lock);
  return 1;
}

}  // namespace

// -------------------------------------------------- for the other files ---

void ResetScheduler(std::uint64_t seed) {
  Scheduler& s = W().sched;
  // Threads left from the previous run are abandoned and never given the baton again; they stay
  // only in allThreads.
  for (SimThread* t : s.threads) {
    if (t->state != ThreadState::Finished && !t->isHost) t->state = ThreadState::Abandoned;
  }
  s.threads.clear();
  // A new host thread is made, running and current, and the calling real thread becomes that host.
  auto* host = new SimThread();
  host->isHost = true;
  host->state = ThreadState::Running;
  s.threads.push_back(host);
  s.allThreads.push_back(host);
  s.current = host;
  tSelf = host;
  s.rng.seed(seed);
  s.timers.clear();
  // Timer ids restart from the same value on each reset, which keeps ids repeatable for a given
  // run.
  s.nextTimerId = 0x7F01;
  s.created = s.finished = s.terminated = 0;
  s.holdNewThreads = false;
  s.hostBlocking.clear();
}

SimThread* Self() {
  if (tSelf == nullptr) Fatal("platform call from a thread the simulation does not know");
  return tSelf;
}

// The module must leave sleeps, waits, opening, closing, purging and
// configuring the port and ending threads to its own threads.
void NoteBlocking(const char* what) {
  // Only calls made from the host thread are recorded. Calls from module threads and from unknown
  // threads are not recorded.
  if (tSelf != nullptr && tSelf->isHost) W().sched.hostBlocking.emplace_back(what);
}

// The caller must hold w.m and must have set its own state first. If the pick is the caller
// itself, it simply goes on. Otherwise it wakes the chosen thread and waits on its own condition
// variable, with w.m released, until the baton comes back.
void Reschedule(std::unique_lock<std::mutex>& lock, SimThread* self) {
  World& w = W();
  SimThread* next = PickNext();
  if (next == nullptr) Fatal("deadlock: every simulated thread waits and nothing can wake one");
  next->state = ThreadState::Running;
  w.sched.current = next;
  if (next != self) {
    next->cv.notify_one();
    self->cv.wait(lock, [&] { return w.sched.current == self; });
  }
}

void YieldPoint(std::unique_lock<std::mutex>& lock) {
  SimThread* self = Self();
  // Marking itself runnable keeps the caller in the draw, so it may be picked again at once.
  self->state = ThreadState::Runnable;
  Reschedule(lock, self);
}

void SleepLocked(std::unique_lock<std::mutex>& lock, std::uint64_t until) {
  SimThread* self = Self();
  self->state = ThreadState::Sleeping;
  // For example, with now 100, Sleep(30) gives a wake time of 130. If every other thread also
  // waits, PickNext moves the clock straight to 130.
  self->wakeAt = until;
  Reschedule(lock, self);
}

void WakeThreadWaiters(SimThread* ended) {
  for (SimThread* t : W().sched.threads) {
    // Waiters are not made runnable directly: their wake time is set to now, so each wakes from
    // its sleep and rechecks the thread's state.
    if (t->state == ThreadState::Sleeping && t->blockedOn == ended) t->wakeAt = W().now;
  }
}

void WakeIoWaiters() {
  for (SimThread* t : W().sched.threads) {
    // Every thread blocked on I/O is woken, whatever it waits for, and each one checks again for
    // itself.
    if (t->state == ThreadState::BlockedIo) t->state = ThreadState::Runnable;
  }
}

// --------------------------------------------------------------- control ---

std::uint32_t Now() {
  // The tick is cut to 32 bits, so it wraps the way GetTickCount does; Now64 gives the full value.
  return static_cast<std::uint32_t>(W().now);
}
std::uint64_t Now64() {
  return W().now;
}

void AdvanceTo(std::uint64_t tick) {
  const OwnCode own;
  std::unique_lock<std::mutex> lock(W().m);
  // A tick in the past is raised to now, so the clock never goes back. Module threads run while
  // the host sleeps, and the call returns once the host is picked again, at or after the tick.
  if (tick < W().now) tick = W().now;
  SleepLocked(lock, tick);
}

void Advance(std::uint32_t milliseconds) {
  const OwnCode own;
  AdvanceTo(W().now + milliseconds);
}

int DispatchMessages() {
  const OwnCode own;
  World& w = W();
  std::vector<Timer> due;
  {
    // Due timers are gathered under the lock, and the procedures run after it is released. The
    // stable sort keeps table order among timers with the same due time.
    std::unique_lock<std::mutex> lock(w.m);
    DeliverArrivals();
    for (const Timer& t : w.sched.timers) {
      if (t.due <= w.now) due.push_back(t);
    }
  }
  std::stable_sort(due.begin(), due.end(),
                   [](const Timer& a, const Timer& b) { return a.due < b.due; });
  int fired = 0;
  for (const Timer& t : due) {
    plat::TimerProc proc = nullptr;
    std::uint32_t time = 0;
    {
      std::unique_lock<std::mutex> lock(w.m);
      auto it = std::find_if(w.sched.timers.begin(), w.sched.timers.end(),
                             [&](const Timer& x) { return x.id == t.id; });
      // An earlier procedure in this pass may have killed or re-armed this timer, so it is looked
      // up again.
      if (it == w.sched.timers.end() || it->due > w.now) continue;
      // The next due time counts from now, not from the old due time, so a late timer fires once.
      // For example, with period 50, due 100 and now 180, it fires once and is next due at 230.
      it->due = w.now + it->period;
      proc = it->proc;
      time = static_cast<std::uint32_t>(w.now);
    }
    {
      const ModuleCode module;
      proc(nullptr, 0x0113, t.id, time);
    }
    ++fired;
  }
  return fired;
}

std::vector<TimerInfo> Timers() {
  const OwnCode own;
  std::vector<TimerInfo> out;
  // Returns a copy, so later changes to the timer table do not show in it.
  for (const Timer& t : W().sched.timers) out.push_back({t.id, t.period, t.due, t.proc});
  return out;
}

int ThreadsCreated() {
  return W().sched.created;
}
int ThreadsFinished() {
  return W().sched.finished;
}
// Returns a copy of the record, taken under the lock.
std::vector<std::string> HostBlockingCalls() {
  const OwnCode own;
  std::unique_lock<std::mutex> lock(W().m);
  return W().sched.hostBlocking;
}

void ClearHostBlockingCalls() {
  const OwnCode own;
  std::unique_lock<std::mutex> lock(W().m);
  W().sched.hostBlocking.clear();
}

int ThreadsTerminated() {
  return W().sched.terminated;
}

void HoldNewThreads(bool hold) {
  // Only threads created while this is set start held. PickNext never picks a held thread until
  // ReleaseThreads.
  W().sched.holdNewThreads = hold;
}

void ReleaseThreads() {
  const OwnCode own;
  std::unique_lock<std::mutex> lock(W().m);
  for (SimThread* t : W().sched.threads) {
    if (t->state == ThreadState::Held) t->state = ThreadState::Runnable;
  }
}

}  // namespace sim

// ========================================== threads, waits, tick, timers ===

namespace plat {

using sim::Kind;
using sim::Object;

// ---------------------------------------------------------------- events ---

Handle CreateEventA() {
  const sim::OwnCode own;
  // Waiting never clears an event; only ResetEvent does.
  std::unique_lock<std::mutex> lock(sim::W().m);
  return sim::NewObject(Kind::Event);
}

int SetEvent(Handle event) {
  const sim::OwnCode own;
  return sim::SignalEvent(event, true);
}

int ResetEvent(Handle event) {
  const sim::OwnCode own;
  return sim::SignalEvent(event, false);
}

std::uint32_t WaitForSingleObject(Handle h, std::uint32_t milliseconds) {
  const sim::OwnCode own;
  sim::World& w = sim::W();
  std::unique_lock<std::mutex> lock(w.m);
  sim::NoteBlocking("WaitForSingleObject");
  Object* o = sim::AsObject(h);
  // A timeout of 0xFFFFFFFF means no deadline. A timeout of 0 checks once and then returns.
  const std::uint64_t deadline = milliseconds == 0xFFFFFFFFu ? sim::kNever : w.now + milliseconds;
  if (o != nullptr && o->kind == Kind::Thread) {
    // A thread's handle is signalled once it has ended, or been terminated.
    sim::SimThread* t = o->thread;
    for (;;) {
      // A terminated thread counts as ended.
      if (t->state == sim::ThreadState::Finished || t->state == sim::ThreadState::Abandoned) {
        return WaitObject0;
      }
      if (w.now >= deadline) return WaitTimeout;
      sim::Self()->blockedOn = t;
      sim::SleepLocked(lock, deadline);
      sim::Self()->blockedOn = nullptr;
    }
  }
  // An invalid handle, or the pseudo thread handle, ends the run here.
  if (o == nullptr || o->kind != Kind::Event) sim::Fatal("WaitForSingleObject on a non-event");
  for (;;) {
    sim::DeliverArrivals();
    // On every pass, arrivals and ended writes are applied before the flag is checked.
    sim::SignalEndedWrites(o);
    if (o->eventSet) return WaitObject0;
    if (w.now >= deadline) return WaitTimeout;
    // Wake when the device or the line may have ended the write.
    const std::uint64_t until = std::min({deadline, std::max(sim::DeviceNextTick(), w.now),
                                          std::max(sim::LineNextTick(), w.now + 1)});
    sim::Self()->blockedOn = o;
    sim::SleepLocked(lock, until);
    sim::Self()->blockedOn = nullptr;
  }
}

// --------------------------------------------------------------- threads ---

Handle CreateThread(ThreadProc proc, void* arg) {
  const sim::OwnCode own;
  sim::World& w = sim::W();
  std::unique_lock<std::mutex> lock(w.m);
  auto* t = new sim::SimThread();  // kept for the life of the process
  // The id is the thread's index in the current run's list.
  t->id = static_cast<int>(w.sched.threads.size());
  t->proc = proc;
  t->arg = arg;
  t->state = w.sched.holdNewThreads ? sim::ThreadState::Held : sim::ThreadState::Runnable;
  w.sched.threads.push_back(t);
  w.sched.allThreads.push_back(t);
  ++w.sched.created;
  // The real thread is detached; it waits for the baton in ThreadBody.
  std::thread(sim::ThreadBody, t).detach();
  Object* o = sim::NewObject(Kind::Thread);
  o->thread = t;
  // Unless new threads are held, the new thread may run before CreateThread returns.
  sim::YieldPoint(lock);
  return o;
}

Handle GetCurrentThread() {
  const sim::OwnCode own;
  // One shared object, not of Kind::Thread. TerminateThread rejects it, and waiting on it is
  // fatal.
  static Object pseudo{Kind::PseudoThread};
  return &pseudo;
}

int SetThreadPriority(Handle, int) {
  const sim::OwnCode own;
  // The priority is ignored; which thread runs depends only on wake times and the seeded pick.
  return 1;
}

int TerminateThread(Handle thread, std::uint32_t) {
  const sim::OwnCode own;
  sim::World& w = sim::W();
  std::unique_lock<std::mutex> lock(w.m);
  sim::NoteBlocking("TerminateThread");
  Object* o = sim::AsObject(thread);
  if (o == nullptr || o->kind != Kind::Thread) {
    sim::SetError(ErrorInvalidHandle);
    return 0;
  }
  sim::SimThread* t = o->thread;
  // A thread that has already ended is left as it is, and the call still returns 1.
  if (t->state != sim::ThreadState::Finished && t->state != sim::ThreadState::Abandoned) {
    // The thread never runs again; its real thread stays parked for good.
    t->state = sim::ThreadState::Abandoned;
    ++w.sched.terminated;
    sim::WakeThreadWaiters(t);
  }
  return 1;
}

// ---------------------------------------------------------- tick, sleep ---

void Sleep(std::uint32_t milliseconds) {
  const sim::OwnCode own;
  std::unique_lock<std::mutex> lock(sim::W().m);
  sim::NoteBlocking("Sleep");
  // Sleep(0) wakes at now and so acts as a yield.
  sim::SleepLocked(lock, sim::W().now + milliseconds);
}

std::uint32_t GetTickCount() {
  const sim::OwnCode own;
  return static_cast<std::uint32_t>(sim::W().now);
}

// ----------------------------------------------------- critical sections ---

void InitializeCriticalSection(CriticalSection* cs) {
  const sim::OwnCode own;
  new (cs->storage) sim::SimLock();
}

void EnterCriticalSection(CriticalSection* cs) {
  const sim::OwnCode own;
  auto* l = reinterpret_cast<sim::SimLock*>(cs->storage);
  std::unique_lock<std::mutex> lock(sim::W().m);
  sim::SimThread* self = sim::Self();
  // Every enter is a scheduling point, even when the lock is free.
  sim::YieldPoint(lock);
  // A thread that is woken must check again, because another thread woken with it may have taken
  // the lock first.
  while (l->owner != nullptr && l->owner != self) {
    self->state = sim::ThreadState::BlockedLock;
    self->blockedOn = l;
    sim::Reschedule(lock, self);
  }
  l->owner = self;
  ++l->depth;
}

void LeaveCriticalSection(CriticalSection* cs) {
  const sim::OwnCode own;
  auto* l = reinterpret_cast<sim::SimLock*>(cs->storage);
  std::unique_lock<std::mutex> lock(sim::W().m);
  if (l->owner != sim::Self()) sim::Fatal("LeaveCriticalSection by a thread that does not own it");
  if (--l->depth == 0) {
    l->owner = nullptr;
    // Every waiter is woken, but only one gets the lock; the others block again.
    for (sim::SimThread* t : sim::W().sched.threads) {
      if (t->state == sim::ThreadState::BlockedLock && t->blockedOn == l) {
        t->state = sim::ThreadState::Runnable;
        t->blockedOn = nullptr;
      }
    }
  }
}

void DeleteCriticalSection(CriticalSection* cs) {
  const sim::OwnCode own;
  auto* l = reinterpret_cast<sim::SimLock*>(cs->storage);
  // The storage is not destroyed; a held lock is the only case checked.
  if (l->owner != nullptr) sim::Fatal("DeleteCriticalSection on a lock that is held");
}

// ---------------------------------------------------------------- timers ---

std::uintptr_t SetTimer(void*, std::uintptr_t, std::uint32_t milliseconds, TimerProc proc) {
  const sim::OwnCode own;
  sim::World& w = sim::W();
  std::unique_lock<std::mutex> lock(w.m);
  // The window and requested id are ignored: each call makes a new timer, and the period is not
  // clamped. A period of 0 fires on every DispatchMessages.
  const std::uintptr_t id = w.sched.nextTimerId++;
  w.sched.timers.push_back({id, milliseconds, w.now + milliseconds, proc});
  return id;
}

int KillTimer(void*, std::uintptr_t id) {
  const sim::OwnCode own;
  sim::World& w = sim::W();
  std::unique_lock<std::mutex> lock(w.m);
  const auto before = w.sched.timers.size();
  // Any thread may kill any timer. An unknown id returns 0 without setting an error.
  std::erase_if(w.sched.timers, [&](const sim::Timer& t) { return t.id == id; });
  return w.sched.timers.size() != before;
}

// The tests dispatch the host thread's messages themselves (DispatchMessages).
void DispatchTimerMessages() {
  // Nothing happens here, so a module calling this at each host tick fires no timers.
  const sim::OwnCode own;
}

}  // namespace plat
