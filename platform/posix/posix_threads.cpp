// The POSIX backend's threads, time, locks and events: pthreads, the
// monotonic clock, recursive mutexes and manual-reset events.
//
// CreateThread starts a detached pthread. TerminateThread cannot kill a
// thread safely (pthread_cancel would stop it inside any libc call, with locks
// of the C library held), so it asks the thread to end and wakes it if it
// waits in Sleep, WaitForSingleObject or GetOverlappedResult; the thread ends
// (pthread_exit) inside that call, the next time it makes one, and never
// returns into the caller's code. The module only terminates a thread that
// failed to end by itself, and its threads hold no lock of theirs while they
// sleep. A thread still running when terminated pins the library in memory,
// so that its code stays mapped even if the host unloads the library.
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <new>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix_internal.h"

namespace plat {

namespace posix {

namespace {

thread_local ThreadObj* tSelf = nullptr;  // the CreateThread record of this thread

std::mutex gThreadsMutex;
std::vector<ThreadObj*> gThreads;  // threads started here that have not ended

// Ends the calling thread inside a platform call (see TerminateThread).
[[noreturn]] void EndThisThread() {
  pthread_exit(nullptr);
}

// Marks the record ended when the thread leaves, by return or by
// pthread_exit (whose unwinding runs this destructor too).
struct ThreadEndGuard {
  ThreadObj* t;
  ~ThreadEndGuard() {
    {
      const std::lock_guard<std::mutex> lock(gThreadsMutex);
      std::erase(gThreads, t);
    }
    {
      const std::lock_guard<std::mutex> lock(t->m);
      t->ended = true;
    }
    t->cv.notify_all();
    ReleaseThread(t);
  }
};

void* ThreadMain(void* param) {
  auto* t = static_cast<ThreadObj*>(param);
  tSelf = t;
  {
    const std::lock_guard<std::mutex> lock(t->m);
    t->tid = gettid();
  }
  const ThreadEndGuard guard{t};
  t->proc(t->arg);
  return nullptr;
}

// Keeps the library mapped for good: a terminated thread may still be on its
// way out through the library's code.
void PinLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    Dl_info info{};
    static const char anchor = 0;
    if (dladdr(&anchor, &info) == 0 || info.dli_fname == nullptr) return;
    // The handle is never closed: that is what pins the library.
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  });
}

// Waits on a condition in slices, so that a thread asked to end notices.
template <typename Ready>
bool WaitSliced(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                std::uint32_t milliseconds, Ready ready) {
  const bool forever = milliseconds == 0xFFFFFFFFu;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    if (ready()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (!forever && now >= until) return false;
    auto slice = std::chrono::steady_clock::duration(std::chrono::milliseconds(50));
    if (!forever && until - now < slice) slice = until - now;
    cv.wait_for(lock, slice);
    if (tSelf != nullptr) {
      lock.unlock();
      TerminationPoint();
      lock.lock();
    }
  }
}

}  // namespace

std::uint64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

void ReleaseThread(ThreadObj* t) {
  if (t->refs.fetch_sub(1) == 1) delete t;
}

void TerminationPoint() {
  if (tSelf == nullptr) return;
  bool end;
  {
    const std::lock_guard<std::mutex> lock(tSelf->m);
    end = tSelf->terminate;
  }
  if (end) EndThisThread();
}

void SignalEvent(Handle h, bool on) {
  EventObj* e = AsEvent(h);
  if (e == nullptr) return;
  {
    const std::lock_guard<std::mutex> lock(e->m);
    e->signalled = on;
  }
  if (on) e->cv.notify_all();
}

void EndRemainingThreads() {
  std::vector<ThreadObj*> live;
  {
    const std::lock_guard<std::mutex> lock(gThreadsMutex);
    for (ThreadObj* t : gThreads) {
      t->refs.fetch_add(1);
      live.push_back(t);
    }
  }
  for (ThreadObj* t : live) {
    {
      const std::lock_guard<std::mutex> lock(t->m);
      t->terminate = true;
    }
    t->cv.notify_all();
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  bool allEnded = true;
  for (ThreadObj* t : live) {
    std::unique_lock<std::mutex> lock(t->m);
    if (!t->cv.wait_until(lock, until, [t] { return t->ended; })) allEnded = false;
    lock.unlock();
    ReleaseThread(t);
  }
  if (!live.empty()) {
    if (!allEnded) PinLibrary();
    // An ended thread still has a few instructions of this library to run.
    ::usleep(10000);
  }
}

}  // namespace posix

using namespace posix;

// --------------------------------------------------------------- threads ---

Handle CreateThread(ThreadProc proc, void* arg) {
  auto* t = new (std::nothrow) ThreadObj;
  if (t == nullptr) {
    SetLastError(ErrorNotEnoughMemory);
    return nullptr;
  }
  t->proc = proc;
  t->arg = arg;
  {
    const std::lock_guard<std::mutex> lock(gThreadsMutex);
    gThreads.push_back(t);
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t id;
  const int rc = pthread_create(&id, &attr, &ThreadMain, t);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    {
      const std::lock_guard<std::mutex> lock(gThreadsMutex);
      std::erase(gThreads, t);
    }
    delete t;
    SetLastErrno(rc);
    return nullptr;
  }
  return t;
}

Handle GetCurrentThread() {
  return PseudoCurrentThread();
}

// Windows priorities are relative steps (-2 .. +2); here each step is one
// nice level against the process's own. Raising a thread above the process
// needs the right to do so (root, or CAP_SYS_NICE); without it the call fails.
int SetThreadPriority(Handle thread, int priority) {
  pid_t tid = 0;
  if (thread == PseudoCurrentThread()) {
    tid = gettid();
  } else if (ThreadObj* t = AsThread(thread)) {
    const std::lock_guard<std::mutex> lock(t->m);
    tid = t->tid;
  }
  if (tid == 0) return Fail(ErrorInvalidHandle);
  if (priority < -15 || priority > 15) return Fail(ErrorInvalidParameter);
  errno = 0;
  const int base = getpriority(PRIO_PROCESS, 0);
  if (base == -1 && errno != 0) return FailErrno();
  const int nice = std::clamp(base - priority, -20, 19);
  return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0 ? 1 : FailErrno();
}

int TerminateThread(Handle thread, std::uint32_t /*exitCode*/) {
  ThreadObj* t = AsThread(thread);
  if (t == nullptr) return Fail(ErrorInvalidHandle);
  if (t == tSelf) EndThisThread();
  {
    const std::lock_guard<std::mutex> lock(t->m);
    if (t->ended) return 1;
    t->terminate = true;
  }
  t->cv.notify_all();
  PinLibrary();
  return 1;
}

// ------------------------------------------------------------------ time ---

void Sleep(std::uint32_t milliseconds) {
  TerminationPoint();
  if (tSelf != nullptr) {
    // A thread of ours sleeps on its record, so TerminateThread can wake it.
    std::unique_lock<std::mutex> lock(tSelf->m);
    ThreadObj* self = tSelf;
    if (milliseconds == 0) {
      lock.unlock();
      sched_yield();
    } else {
      self->cv.wait_for(lock, std::chrono::milliseconds(milliseconds),
                        [self] { return self->terminate; });
      lock.unlock();
    }
    TerminationPoint();
    return;
  }
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  timespec left{static_cast<time_t>(milliseconds / 1000u),
                static_cast<long>(milliseconds % 1000u) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

std::uint32_t GetTickCount() {
  return static_cast<std::uint32_t>(NowMs());
}

// ----------------------------------------------------------------- locks ---

// A critical section is a recursive mutex (a thread may enter one it holds).
static_assert(sizeof(pthread_mutex_t) <= sizeof(CriticalSection::storage),
              "pthread_mutex_t must fit the opaque storage");
static_assert(alignof(pthread_mutex_t) <= alignof(CriticalSection),
              "the opaque storage must be aligned for pthread_mutex_t");

namespace {
pthread_mutex_t* Native(CriticalSection* cs) {
  return std::launder(reinterpret_cast<pthread_mutex_t*>(cs->storage));
}
}  // namespace

void InitializeCriticalSection(CriticalSection* cs) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(new (cs->storage) pthread_mutex_t, &attr);
  pthread_mutexattr_destroy(&attr);
}

void EnterCriticalSection(CriticalSection* cs) {
  pthread_mutex_lock(Native(cs));
}

void LeaveCriticalSection(CriticalSection* cs) {
  pthread_mutex_unlock(Native(cs));
}

void DeleteCriticalSection(CriticalSection* cs) {
  pthread_mutex_destroy(Native(cs));
}

// ---------------------------------------------------------------- events ---

Handle CreateEventA() {
  auto* e = new (std::nothrow) EventObj;
  if (e == nullptr) SetLastError(ErrorNotEnoughMemory);
  return e;
}

int SetEvent(Handle event) {
  if (AsEvent(event) == nullptr) return Fail(ErrorInvalidHandle);
  SignalEvent(event, true);
  return 1;
}

int ResetEvent(Handle event) {
  if (AsEvent(event) == nullptr) return Fail(ErrorInvalidHandle);
  SignalEvent(event, false);
  return 1;
}

std::uint32_t WaitForSingleObject(Handle h, std::uint32_t milliseconds) {
  constexpr std::uint32_t kWaitFailed = 0xFFFFFFFFu;
  TerminationPoint();
  if (EventObj* e = AsEvent(h)) {
    std::unique_lock<std::mutex> lock(e->m);
    return WaitSliced(lock, e->cv, milliseconds, [e] { return e->signalled; }) ? WaitObject0
                                                                               : WaitTimeout;
  }
  if (ThreadObj* t = AsThread(h)) {
    std::unique_lock<std::mutex> lock(t->m);
    return WaitSliced(lock, t->cv, milliseconds, [t] { return t->ended; }) ? WaitObject0
                                                                           : WaitTimeout;
  }
  SetLastError(ErrorInvalidHandle);
  return kWaitFailed;
}

}  // namespace plat
