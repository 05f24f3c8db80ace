// The simulation backend: the platform layer in virtual time, with a
// scripted serial device and a recording host. See sim.h.
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "platform/ini.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"

#if defined(__GNUC__) || defined(__clang__)
#define HX_SIM_FORMAT __attribute__((format(printf, 1, 2)))
#else
#define HX_SIM_FORMAT
#endif

namespace sim {
namespace {

// ------------------------------------------------------------ the world ---

enum class ThreadState {
  Running,
  Runnable,
  Sleeping,
  BlockedLock,
  BlockedIo,
  Held,
  Finished,
  Abandoned
};

struct SimThread {
  int id = 0;
  ThreadState state = ThreadState::Runnable;
  std::uint64_t wakeAt = 0;
  std::condition_variable cv;
  void* blockedOn = nullptr;
  std::uint32_t lastError = 0;
  plat::ThreadProc proc = nullptr;
  void* arg = nullptr;
  bool isHost = false;
  bool terminated = false;
};

enum class Kind { File, Port, Thread, Event, PseudoThread };

struct Object {
  Kind kind;
  std::FILE* file = nullptr;
  SimThread* thread = nullptr;
  bool eventSet = false;
  bool dead = false;  // a port handle whose device has vanished
};

struct SimLock {
  SimThread* owner = nullptr;
  int depth = 0;
};
static_assert(sizeof(SimLock) <= sizeof(plat::CriticalSection::storage), "lock storage");

struct PendingWrite {
  plat::Overlapped* ov = nullptr;
  std::uint32_t count = 0;
  std::uint64_t doneAt = 0;            // 0 = when told
  const std::uint8_t* data = nullptr;  // the module's buffer
  std::vector<std::uint8_t> issued;    // its bytes when the write was issued
  bool done = false;
  bool failed = false;
  std::uint32_t error = 0;
  bool aborting = false;   // PURGE_TXABORT came; the write ends as aborted
  bool onLine = false;     // ended by the line model
  bool signalled = false;  // its end has set the record's event
};

// Ends a pending write: as it went, or as aborted when a purge aborted it.
void EndWrite(PendingWrite& pw) {
  pw.done = true;
  if (pw.aborting) {
    pw.failed = true;
    pw.error = plat::ErrorOperationAborted;
  }
}

struct PendingRead {
  plat::Overlapped* ov = nullptr;
  std::uint8_t* buffer = nullptr;
  std::uint32_t max = 0;
  bool active = false;  // not yet ended
  bool done = false;    // ended, result not yet collected
  std::uint32_t count = 0;
  std::uint32_t error = 0;  // 0 = success
};

struct Arrival {
  std::uint64_t tick;
  std::vector<std::uint8_t> bytes;
};

struct Timer {
  std::uintptr_t id;
  std::uint32_t period;
  std::uint64_t due;
  plat::TimerProc proc;
};

// ------------------------------------------------------- the line model ---

constexpr std::uint64_t kNsPerMs = 1000000;
constexpr std::uint64_t kNever = UINT64_MAX;
constexpr std::uint64_t kNoSeq = UINT64_MAX;  // a byte that did not come from the peer

// One WriteFile in the device's transmit queue.
struct LineWrite {
  std::uint64_t id = 0;
  plat::Overlapped* ov = nullptr;     // Pending: the write's record
  const std::uint8_t* src = nullptr;  // Pending: the module's buffer, read as bytes leave
  std::vector<std::uint8_t> bytes;    // the bytes at issue (Immediate: sent from here)
  std::uint32_t sent = 0;             // bytes that have left
  bool pending = false;               // an overlapped write the module will collect
  std::uint64_t timeoutMs = 0;        // the write timeout; 0 = none
  std::uint64_t timeoutAt = kNever;   // ms: it ends the write here (set once it is sending)
  bool overwritten = false;           // counted in overwrittenWhilePending
};

struct RxLineByte {
  std::uint64_t atNs;  // when its last bit reaches the device
  std::uint64_t seq;
  std::uint8_t byte;
};

struct LineState {
  bool enabled = false;
  LinePeer* peer = nullptr;
  Line pub;
  std::deque<LineWrite> txq;
  std::uint64_t txEndNs = 0;  // end of the byte now leaving (front of txq)
  bool stalled = false;
  std::uint64_t nextWriteId = 1;
  std::deque<RxLineByte> rxLine;  // on the way to the device
  std::uint64_t peerFreeNs = 0;   // the peer's transmitter is free from here
  std::uint64_t nextSeq = 0;
  std::deque<std::uint64_t> rxSeq;  // numbers of the bytes in Device::rx
  std::multiset<std::uint64_t> wakes;
  std::uint64_t eventNs = 0;  // time of the event being handled
};

// The scheduler: the simulated threads, who holds the baton, and the
// thread timers of the host thread.
struct Scheduler {
  std::vector<SimThread*> threads;     // the threads of the current world
  std::vector<SimThread*> allThreads;  // every thread ever made; never freed, since
                                       // abandoned threads may still wait on theirs
  std::vector<SimThread*> ready;       // scratch list of PickNext
  SimThread* current = nullptr;        // the thread holding the baton
  std::mt19937_64 rng{1};              // breaks ties between runnable threads
  int created = 0;
  int finished = 0;
  int terminated = 0;
  bool holdNewThreads = false;
  std::vector<std::string> hostBlocking;  // blocking calls made on the host thread
  std::vector<Timer> timers;
  std::uintptr_t nextTimerId = 0x7F01;
};

// The serial device: what the test scripted and reads back (Port), the open
// handle, the receive queue and the I/O in flight.
struct Device {
  Port port;
  Object* portObject = nullptr;  // the open port's handle
  std::deque<Arrival> arrivals;  // scripted bytes not yet arrived, by tick
  std::deque<std::uint8_t> rx;   // the receive queue
  std::vector<PendingWrite> pendingWrites;
  PendingRead read;
  std::map<std::string, int> callCounts;  // calls of each operation, for the fault rules
};

// The module's folder and what the module printed for a debugger.
struct Files {
  std::string dir;
  std::string modulePath;
  std::vector<std::string> debugOutput;
};

struct World {
  std::mutex m;              // held by whichever thread runs simulation code
  std::uint64_t now = 1000;  // the virtual clock, ms
  Scheduler sched;
  std::vector<std::unique_ptr<Object>> objects;  // the open handles
  Device dev;
  LineState line;
  Host host;
  Files files;
};

World* gWorld = new World();  // never destroyed: abandoned threads may still use it
thread_local SimThread* tSelf = nullptr;
thread_local bool tInPeer = false;  // inside a LinePeer callback (the world's lock held)

World& W() {
  return *gWorld;
}

[[noreturn]] __attribute__((format(printf, 1, 2))) void Fatal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::fprintf(stderr, "simulation: ");
  std::vfprintf(stderr, format, args);
  std::fprintf(stderr, "\n");
  va_end(args);
  std::abort();
}

SimThread* Self() {
  if (tSelf == nullptr) Fatal("platform call from a thread the simulation does not know");
  return tSelf;
}

// Notes a call that may block (sleep, wait, open, close, purge, configure the
// port, end a thread) when the host thread makes it: the module must leave
// those to its own threads.
void NoteBlocking(const char* what) {
  if (tSelf != nullptr && tSelf->isHost) W().sched.hostBlocking.emplace_back(what);
}

// The next tick at which a scripted arrival comes or a pending write with a
// latency ends; kNever when none.
std::uint64_t DeviceNextTick() {
  const Device& d = W().dev;
  std::uint64_t next = kNever;
  if (!d.arrivals.empty()) next = d.arrivals.front().tick;  // kept in tick order
  for (const PendingWrite& pw : d.pendingWrites) {
    if (!pw.done && pw.doneAt != 0) next = std::min(next, pw.doneAt);
  }
  return next;
}

// Threads waiting in GetOverlappedResult for the read may run again.
void WakeIoWaiters() {
  for (SimThread* t : W().sched.threads) {
    if (t->state == ThreadState::BlockedIo) t->state = ThreadState::Runnable;
  }
}

// Ends the pending read with count bytes and the error (0: success) and
// sets its record's event.
void EndRead(std::uint32_t count, std::uint32_t error) {
  PendingRead& r = W().dev.read;
  r.active = false;
  r.done = true;
  r.count = count;
  r.error = error;
  if (r.ov->event != nullptr) static_cast<Object*>(r.ov->event)->eventSet = true;
}

// A pending write whose record names the event sets it once, when it ends.
void SignalEndedWrites(Object* event) {
  for (PendingWrite& pw : W().dev.pendingWrites) {
    if (pw.done && !pw.signalled && pw.ov != nullptr && pw.ov->event == event) {
      pw.signalled = true;
      event->eventSet = true;
    }
  }
}

// A pending write whose bytes the line has finished with ends with the
// bytes that left, or with the error.
void FinishLineWrite(const plat::Overlapped* ov, std::uint32_t sent, std::uint32_t error) {
  for (PendingWrite& pw : W().dev.pendingWrites) {
    if (pw.ov == ov && !pw.done) {
      pw.done = true;
      pw.count = sent;
      if (error != 0) {
        pw.failed = true;
        pw.error = error;
      }
    }
  }
}

// ------------------------------------------------------- the line model ---

// Runs a peer callback; the peer may send and ask for wake-ups from it.
template <typename F>
void CallPeer(std::uint64_t atNs, F&& f) {
  LineState& l = W().line;
  if (l.peer == nullptr) return;
  const bool outer = tInPeer;
  const std::uint64_t outerNs = l.eventNs;
  tInPeer = true;
  l.eventNs = atNs;
  f(*l.peer);
  l.eventNs = outerNs;
  tInPeer = outer;
}

std::uint64_t ByteNs(std::uint32_t baud) {
  return baud == 0 ? 10 * kNsPerMs : 10ull * 1000000000ull / baud;
}

// The module's direction runs at the speed the device was set to.
std::uint64_t TxByteNs() {
  World& w = W();
  return ByteNs(w.dev.port.dcb.baudRate != 0 ? w.dev.port.dcb.baudRate : w.line.pub.peerBaud);
}

bool PortLive() {
  World& w = W();
  return w.dev.port.open && w.dev.portObject != nullptr && !w.dev.portObject->dead;
}

// Reports runs of consecutive peer byte numbers with one fate.
struct FateRun {
  LinePeer::Fate fate;
  std::uint64_t first = kNoSeq;
  std::uint32_t count = 0;
  void Add(std::uint64_t seq) {
    if (seq == kNoSeq) return;
    if (count != 0 && seq == first + count) {
      ++count;
      return;
    }
    Flush();
    first = seq;
    count = 1;
  }
  void Flush() {
    if (count == 0) return;
    const std::uint64_t f = first;
    const std::uint32_t c = count;
    const LinePeer::Fate k = fate;
    const std::uint64_t tick = W().now;
    CallPeer(W().now * kNsPerMs, [&](LinePeer& p) { p.OnRxFate(k, f, c, tick); });
    count = 0;
  }
};

// Takes up to max bytes from the device's receive queue, as read.
std::uint32_t PopRx(std::uint8_t* buffer, std::uint32_t max) {
  World& w = W();
  FateRun run{LinePeer::Fate::Read};
  std::uint32_t n = 0;
  while (n < max && !w.dev.rx.empty()) {
    buffer[n++] = w.dev.rx.front();
    w.dev.rx.pop_front();
    if (w.line.enabled && !w.line.rxSeq.empty()) {
      run.Add(w.line.rxSeq.front());
      w.line.rxSeq.pop_front();
    }
  }
  run.Flush();
  return n;
}

// Empties the device's receive queue; the bytes count as purged or lost.
void DropRx(LinePeer::Fate fate) {
  World& w = W();
  FateRun run{fate};
  for (std::uint64_t seq : w.line.rxSeq) run.Add(seq);
  run.Flush();
  w.dev.rx.clear();
  w.line.rxSeq.clear();
}

void EndLineWrite(const LineWrite& lw, std::uint64_t tick) {
  const std::uint64_t id = lw.id;
  const std::uint32_t sent = lw.sent;
  const auto n = static_cast<std::uint32_t>(lw.bytes.size());
  W().line.pub.bytesDropped += n - sent;
  CallPeer(tick * kNsPerMs, [&](LinePeer& p) { p.OnWriteEnded(id, tick, sent, n); });
}

// Drops every write still in the transmit queue. Pending ones end with the
// error (0: they end as finished, with the bytes that have left).
void DropTx(std::uint32_t error) {
  World& w = W();
  for (const LineWrite& lw : w.line.txq) {
    if (lw.pending) FinishLineWrite(lw.ov, lw.sent, error);
    EndLineWrite(lw, w.now);
  }
  w.line.txq.clear();
  w.line.txEndNs = 0;
}

std::uint64_t LineNextNs() {
  const LineState& l = W().line;
  if (!l.enabled) return kNever;
  std::uint64_t next = kNever;
  if (!l.stalled && !l.txq.empty()) next = l.txEndNs;
  if (!l.rxLine.empty()) next = std::min(next, l.rxLine.front().atNs);
  if (!l.wakes.empty()) next = std::min(next, *l.wakes.begin());
  for (const LineWrite& lw : l.txq) {
    if (lw.timeoutAt != kNever) next = std::min(next, lw.timeoutAt * kNsPerMs);
  }
  return next;
}

// The write at the front of the transmit queue is the one being sent: its
// write timeout runs from here, as a serial driver starts it when the write
// becomes current.
void FrontStarts() {
  LineState& l = W().line;
  if (l.txq.empty()) return;
  LineWrite& front = l.txq.front();
  if (front.timeoutMs != 0 && front.timeoutAt == kNever)
    front.timeoutAt = W().now + front.timeoutMs;
}

// One byte of the front write has left.
void TxByteLeft(std::uint64_t atNs) {
  World& w = W();
  LineState& l = w.line;
  LineWrite& lw = l.txq.front();
  std::uint8_t byte = lw.bytes[lw.sent];
  if (lw.pending) {
    // The device reads a pending write's buffer as the bytes leave.
    byte = lw.src[lw.sent];
    if (byte != lw.bytes[lw.sent] && !lw.overwritten) {
      lw.overwritten = true;
      ++w.dev.port.overwrittenWhilePending;
    }
  }
  ++lw.sent;
  ++l.pub.bytesToPeer;
  const std::uint64_t byteNs = TxByteNs();
  l.pub.txBusyNs += byteNs;
  CallPeer(atNs, [&](LinePeer& p) { p.OnByte(atNs, byte); });
  if (lw.sent == lw.bytes.size()) {
    if (lw.pending) FinishLineWrite(lw.ov, lw.sent, 0);
    const LineWrite ended = std::move(l.txq.front());
    l.txq.pop_front();
    EndLineWrite(ended, w.now);
    FrontStarts();
  }
  l.txEndNs = l.txq.empty() ? 0 : atNs + byteNs;
}

// Runs every line event whose time has come, in time order.
void ProcessLine() {
  World& w = W();
  LineState& l = w.line;
  if (!l.enabled) return;
  const std::uint64_t nowNs = w.now * kNsPerMs;
  for (;;) {
    const std::uint64_t tTx = !l.stalled && !l.txq.empty() ? l.txEndNs : kNever;
    const std::uint64_t tRx = l.rxLine.empty() ? kNever : l.rxLine.front().atNs;
    const std::uint64_t tWake = l.wakes.empty() ? kNever : *l.wakes.begin();
    std::uint64_t tOut = kNever;
    std::size_t outIndex = 0;
    for (std::size_t i = 0; i < l.txq.size(); ++i) {
      if (l.txq[i].timeoutAt != kNever && l.txq[i].timeoutAt * kNsPerMs < tOut) {
        tOut = l.txq[i].timeoutAt * kNsPerMs;
        outIndex = i;
      }
    }
    const std::uint64_t t = std::min({tTx, tRx, tWake, tOut});
    if (t == kNever || t > nowNs) return;
    if (t == tTx) {
      TxByteLeft(t);
    } else if (t == tRx) {
      const RxLineByte b = l.rxLine.front();
      l.rxLine.pop_front();
      if (PortLive()) {
        w.dev.rx.push_back(b.byte);
        l.rxSeq.push_back(b.seq);
      } else {
        CallPeer(t, [&](LinePeer& p) { p.OnRxFate(LinePeer::Fate::Lost, b.seq, 1, w.now); });
      }
    } else if (t == tWake) {
      l.wakes.erase(l.wakes.begin());
      CallPeer(t, [&](LinePeer& p) { p.OnWake(t); });
    } else {
      // The write timeout: the write ends with the bytes that have left.
      LineWrite lw = std::move(l.txq[outIndex]);
      l.txq.erase(l.txq.begin() + static_cast<std::ptrdiff_t>(outIndex));
      FinishLineWrite(lw.ov, lw.sent, 0);
      EndLineWrite(lw, w.now);
      if (outIndex == 0) {
        l.txEndNs = l.txq.empty() ? 0 : t + TxByteNs();
        FrontStarts();
      }
    }
  }
}

// The line's next event in whole ms (rounded up); kNever when none.
std::uint64_t LineNextTick() {
  const std::uint64_t ns = LineNextNs();
  return ns == kNever ? kNever : (ns + kNsPerMs - 1) / kNsPerMs;
}

// Moves bytes whose time has come into the receive queue, and ends a pending
// read that can now be served.
void DeliverArrivals() {
  World& w = W();
  ProcessLine();
  while (!w.dev.arrivals.empty() && w.dev.arrivals.front().tick <= w.now) {
    for (std::uint8_t b : w.dev.arrivals.front().bytes) {
      w.dev.rx.push_back(b);
      if (w.line.enabled) w.line.rxSeq.push_back(kNoSeq);
    }
    w.dev.arrivals.pop_front();
  }
  if (w.dev.read.active && !w.dev.rx.empty()) {
    EndRead(PopRx(w.dev.read.buffer, w.dev.read.max), 0);
    WakeIoWaiters();
  }
  for (PendingWrite& pw : w.dev.pendingWrites) {
    if (!pw.done && pw.doneAt != 0 && pw.doneAt <= w.now) EndWrite(pw);
  }
}

// Picks the next thread to run, moving the clock when every thread waits.
SimThread* PickNext() {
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
    if (next == UINT64_MAX) return nullptr;
    w.now = std::max(w.now, next);
  }
}

// Hands the baton on; self has set its own state. Returns when self runs again.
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

// A scheduling point: another runnable thread may go first.
void YieldPoint(std::unique_lock<std::mutex>& lock) {
  SimThread* self = Self();
  self->state = ThreadState::Runnable;
  Reschedule(lock, self);
}

void SleepLocked(std::unique_lock<std::mutex>& lock, std::uint64_t until) {
  SimThread* self = Self();
  self->state = ThreadState::Sleeping;
  self->wakeAt = until;
  Reschedule(lock, self);
}

void SetError(std::uint32_t error) {
  Self()->lastError = error;
}

Object* NewObject(Kind kind) {
  World& w = W();
  w.objects.push_back(std::make_unique<Object>());
  w.objects.back()->kind = kind;
  return w.objects.back().get();
}

Object* AsObject(plat::Handle h) {
  if (h == nullptr || h == plat::InvalidHandle()) return nullptr;
  for (auto& o : W().objects) {
    if (o.get() == h) return o.get();
  }
  return nullptr;
}

bool IsPort(plat::Handle h) {
  Object* o = AsObject(h);
  return o != nullptr && o->kind == Kind::Port && !o->dead && W().dev.port.open;
}

// The error of a call on a handle that is not a live port: the vanished
// device's error for its old handle, else an invalid handle.
std::uint32_t PortError(plat::Handle h) {
  Object* o = AsObject(h);
  return o != nullptr && o->kind == Kind::Port && o->dead ? W().dev.port.vanishError
                                                          : plat::ErrorInvalidHandle;
}

void Record(const char* format, ...) HX_SIM_FORMAT;

void Record(const char* format, ...) {
  if (!W().dev.port.record) return;
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  W().dev.port.calls.emplace_back(text);
}

// Applies the fault rules to one call of op; true (with the error set) when
// the call must fail.
bool Faulted(const char* op) {
  World& w = W();
  const int n = ++w.dev.callCounts[op];
  for (const Fault& f : w.dev.port.faults) {
    if (f.op == op && (n == f.nth || (f.persistent && n > f.nth))) {
      SetError(f.error);
      return true;
    }
  }
  return false;
}

void ThreadBody(SimThread* self) {
  World& w = W();
  tSelf = self;
  {
    std::unique_lock<std::mutex> lock(w.m);
    self->cv.wait(lock, [&] { return w.sched.current == self; });
  }
  self->proc(self->arg);
  std::unique_lock<std::mutex> lock(w.m);
  self->state = ThreadState::Finished;
  ++w.sched.finished;
  SimThread* next = PickNext();
  if (next == nullptr) Fatal("deadlock after a thread ended");
  next->state = ThreadState::Running;
  w.sched.current = next;
  next->cv.notify_one();
}

const char* EscapeName(std::uint32_t f) {
  switch (f) {
    case plat::SetRts:
      return "SETRTS";
    case plat::ClrRts:
      return "CLRRTS";
    case plat::SetDtr:
      return "SETDTR";
    case plat::ClrDtr:
      return "CLRDTR";
    default:
      return "?";
  }
}

// Starts the scheduler of a fresh world: threads left from the last one are
// abandoned, and the calling thread becomes the host thread.
void ResetScheduler(std::uint64_t seed) {
  Scheduler& s = W().sched;
  for (SimThread* t : s.threads) {
    if (t->state != ThreadState::Finished && !t->isHost) t->state = ThreadState::Abandoned;
  }
  s.threads.clear();
  auto* host = new SimThread();
  host->isHost = true;
  host->state = ThreadState::Running;
  s.threads.push_back(host);
  s.allThreads.push_back(host);
  s.current = host;
  tSelf = host;
  s.rng.seed(seed);
  s.timers.clear();
  s.nextTimerId = 0x7F01;
  s.created = s.finished = s.terminated = 0;
  s.holdNewThreads = false;
  s.hostBlocking.clear();
}

// A new temporary folder holding the module path; the last one goes.
void ResetFiles() {
  Files& f = W().files;
  f.debugOutput.clear();
  if (!f.dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(f.dir, ec);
  }
  char pattern[] = "/tmp/hx52k-sim-XXXXXX";
  const char* made = mkdtemp(pattern);
  if (made == nullptr) Fatal("cannot create a temporary folder");
  f.dir = made;
  f.modulePath = f.dir + "/HX52K64.dll";
}

}  // namespace

// ================================================================ control ===

void Reset(const Options& options) {
  World& w = W();
  std::unique_lock<std::mutex> lock(w.m);
  w.now = options.startTick;
  ResetScheduler(options.seed);
  w.objects.clear();
  w.dev = Device();
  w.line = LineState();
  w.host = Host();
  ResetFiles();
}

std::uint32_t Now() {
  return static_cast<std::uint32_t>(W().now);
}
std::uint64_t Now64() {
  return W().now;
}

void AdvanceTo(std::uint64_t tick) {
  std::unique_lock<std::mutex> lock(W().m);
  if (tick < W().now) tick = W().now;
  SleepLocked(lock, tick);
}

void Advance(std::uint32_t milliseconds) {
  AdvanceTo(W().now + milliseconds);
}

int DispatchMessages() {
  World& w = W();
  std::vector<Timer> due;
  {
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
      if (it == w.sched.timers.end() || it->due > w.now) continue;
      it->due = w.now + it->period;
      proc = it->proc;
      time = static_cast<std::uint32_t>(w.now);
    }
    proc(nullptr, 0x0113, t.id, time);
    ++fired;
  }
  return fired;
}

std::vector<TimerInfo> Timers() {
  std::vector<TimerInfo> out;
  for (const Timer& t : W().sched.timers) out.push_back({t.id, t.period, t.due, t.proc});
  return out;
}

int ThreadsCreated() {
  return W().sched.created;
}
std::vector<std::string> OpenHandles() {
  std::unique_lock<std::mutex> lock(W().m);
  static const char* const kNames[] = {"file", "port", "thread", "event", "pseudo-thread"};
  std::vector<std::string> out;
  for (const auto& o : W().objects) out.emplace_back(kNames[static_cast<int>(o->kind)]);
  return out;
}
int ThreadsFinished() {
  return W().sched.finished;
}
std::vector<std::string> HostBlockingCalls() {
  std::unique_lock<std::mutex> lock(W().m);
  return W().sched.hostBlocking;
}

void ClearHostBlockingCalls() {
  std::unique_lock<std::mutex> lock(W().m);
  W().sched.hostBlocking.clear();
}

int ThreadsTerminated() {
  return W().sched.terminated;
}

void HoldNewThreads(bool hold) {
  W().sched.holdNewThreads = hold;
}

void ReleaseThreads() {
  std::unique_lock<std::mutex> lock(W().m);
  for (SimThread* t : W().sched.threads) {
    if (t->state == ThreadState::Held) t->state = ThreadState::Runnable;
  }
}

Host& host() {
  return W().host;
}

void Host::Set(std::uint32_t offset, std::uint32_t width, std::uint64_t value) {
  for (std::uint32_t i = 0; i < width; ++i) {
    viewA[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    viewB[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

void Host::SetDouble(std::uint32_t offset, double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  Set(offset, 8, bits);
}

const void* Host::Block() {
  blockStorage[0] = viewA.data();
  blockStorage[1] = viewB.data();
  return blockStorage;
}

Port& port() {
  return W().dev.port;
}

int CallCount(const std::string& op) {
  std::unique_lock<std::mutex> lock(W().m);
  const auto it = W().dev.callCounts.find(op);
  return it == W().dev.callCounts.end() ? 0 : it->second;
}

// --------------------------------------------------------------- the line ---

void AttachLine(LinePeer* peer) {
  std::unique_lock<std::mutex> lock(W().m);
  LineState& l = W().line;
  l.peer = peer;
  l.enabled = peer != nullptr;
}

Line& line() {
  return W().line.pub;
}

namespace {
std::uint64_t LineSendLocked(const std::uint8_t* bytes, std::size_t n) {
  LineState& l = W().line;
  const std::uint64_t first = l.nextSeq;
  const std::uint64_t base = tInPeer ? l.eventNs : W().now * kNsPerMs;
  const std::uint64_t byteNs = ByteNs(l.pub.peerBaud);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t begin = std::max(base, l.peerFreeNs);
    l.peerFreeNs = begin + byteNs;
    l.rxLine.push_back({l.peerFreeNs, l.nextSeq++, bytes[i]});
    ++l.pub.bytesFromPeer;
  }
  return first;
}
}  // namespace

std::uint64_t LineSend(const std::uint8_t* bytes, std::size_t n) {
  if (tInPeer) return LineSendLocked(bytes, n);
  std::unique_lock<std::mutex> lock(W().m);
  return LineSendLocked(bytes, n);
}

void LineWakeAt(std::uint64_t atNs) {
  auto add = [&] {
    LineState& l = W().line;
    const std::uint64_t base = tInPeer ? l.eventNs : W().now * kNsPerMs;
    l.wakes.insert(std::max(atNs, base));
  };
  if (tInPeer) {
    add();
    return;
  }
  std::unique_lock<std::mutex> lock(W().m);
  add();
}

std::uint64_t NowNs() {
  return W().now * kNsPerMs;
}

void StallLine(bool stalled) {
  std::unique_lock<std::mutex> lock(W().m);
  LineState& l = W().line;
  if (l.stalled == stalled) return;
  DeliverArrivals();
  l.stalled = stalled;
  // The byte that was leaving is sent again whole once the line goes on.
  if (!stalled && !l.txq.empty()) l.txEndNs = W().now * kNsPerMs + TxByteNs();
}

void VanishPort(std::uint32_t error) {
  World& w = W();
  std::unique_lock<std::mutex> lock(w.m);
  DeliverArrivals();
  w.dev.port.exists = false;
  w.dev.port.vanishError = error;
  if (!w.dev.port.open || w.dev.portObject == nullptr) return;
  w.dev.portObject->dead = true;
  w.dev.port.open = false;
  if (w.dev.read.active) {
    EndRead(0, error);
    WakeIoWaiters();
  }
  DropTx(error);
  for (PendingWrite& pw : w.dev.pendingWrites) {
    if (!pw.done) {
      pw.done = true;
      pw.failed = true;
      pw.error = error;
    }
  }
  DropRx(LinePeer::Fate::Lost);
  const std::uint64_t tick = w.now;
  CallPeer(tick * kNsPerMs, [&](LinePeer& p) { p.OnPortOpen(false, tick); });
}

void RestorePort() {
  std::unique_lock<std::mutex> lock(W().m);
  W().dev.port.exists = true;
}

void Port::Push(const std::vector<std::uint8_t>& bytes) {
  PushAt(W().now, bytes);
}

void Port::PushAt(std::uint64_t tick, const std::vector<std::uint8_t>& bytes) {
  World& w = W();
  std::unique_lock<std::mutex> lock(w.m);
  auto it = std::upper_bound(w.dev.arrivals.begin(), w.dev.arrivals.end(), tick,
                             [](std::uint64_t t, const Arrival& a) { return t < a.tick; });
  w.dev.arrivals.insert(it, Arrival{tick, bytes});
  DeliverArrivals();
}

std::size_t Port::RxWaiting() const {
  return W().dev.rx.size();
}

void Port::CompleteWrites() {
  std::unique_lock<std::mutex> lock(W().m);
  for (PendingWrite& pw : W().dev.pendingWrites) {
    if (!pw.done) EndWrite(pw);
  }
}

void Port::CompleteOldestWrite() {
  std::unique_lock<std::mutex> lock(W().m);
  for (PendingWrite& pw : W().dev.pendingWrites) {
    if (!pw.done) {
      EndWrite(pw);
      return;
    }
  }
}

void Port::FailPendingWrites(std::uint32_t error) {
  std::unique_lock<std::mutex> lock(W().m);
  for (PendingWrite& pw : W().dev.pendingWrites) {
    if (!pw.done) {
      pw.done = true;
      pw.failed = true;
      pw.error = error;
    }
  }
}

int Port::PendingWrites() const {
  int n = 0;
  for (const PendingWrite& pw : W().dev.pendingWrites) n += pw.done ? 0 : 1;
  return n;
}

std::vector<std::string> Port::CallsStartingWith(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const std::string& c : calls) {
    if (c.rfind(prefix, 0) == 0) out.push_back(c);
  }
  return out;
}

int Port::Count(const std::string& prefix) const {
  return static_cast<int>(CallsStartingWith(prefix).size());
}

std::string ModuleDir() {
  return W().files.dir;
}
std::string ModulePath() {
  return W().files.modulePath;
}
void SetModulePath(const std::string& path) {
  W().files.modulePath = path;
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFileText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool FileExists(const std::string& path) {
  return std::filesystem::exists(path);
}
std::vector<std::string>& DebugOutput() {
  return W().files.debugOutput;
}

namespace {
int gModuleTag = 0;
int gHostLibraryTag = 0;

int SimExReadStateData(std::uint32_t offset, std::uint32_t size, void* buffer) {
  Host& h = W().host;
  ++h.reads;
  if (!h.readFills) return 0;
  std::memcpy(buffer, h.viewA.data() + offset, size);
  return 1;
}

int SimExWriteStateData(std::uint32_t offset, std::uint32_t size, void* buffer) {
  Host& h = W().host;
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  h.writes.push_back({static_cast<std::uint32_t>(W().now), offset, size,
                      std::vector<std::uint8_t>(bytes, bytes + size)});
  std::memcpy(h.viewA.data() + offset, bytes, size);
  std::memcpy(h.viewB.data() + offset, bytes, size);
  return 1;
}
}  // namespace

plat::ModuleHandle ModuleHandle() {
  return &gModuleTag;
}

}  // namespace sim

// ============================================================ the platform ===

namespace plat {

using sim::Kind;
using sim::Object;

std::uint32_t GetLastError() {
  return sim::Self()->lastError;
}

// The system's texts for the codes the simulation gives, as Windows words
// them (with their line end).
std::uint32_t FormatMessageA(std::uint32_t error, char* buffer, std::uint32_t size) {
  struct Known {
    std::uint32_t code;
    const char* text;
  };
  static constexpr Known kKnown[] = {
      {ErrorFileNotFound, "The system cannot find the file specified.\r\n"},
      {ErrorPathNotFound, "The system cannot find the path specified.\r\n"},
      {ErrorAccessDenied, "Access is denied.\r\n"},
      {ErrorGenFailure, "A device attached to the system is not functioning.\r\n"},
      {87, "The parameter is incorrect.\r\n"},
  };
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  for (const Known& k : kKnown) {
    if (k.code == error) {
      std::snprintf(buffer, size, "%s", k.text);
      return static_cast<std::uint32_t>(std::strlen(buffer));
    }
  }
  return 0;
}

Handle CreateFileA(const char* path, std::uint32_t access, std::uint32_t shareMode,
                   std::uint32_t disposition, std::uint32_t flags) {
  sim::World& w = sim::W();
  std::unique_lock<std::mutex> lock(w.m);
  sim::NoteBlocking("CreateFileA");
  const std::string name = path;
  if (name.rfind("\\\\.\\COM", 0) == 0) {
    sim::Record("CreateFileA(\"%s\", 0x%08X, %u, %u, 0x%08X)", path, access, shareMode, disposition,
                flags);
    sim::YieldPoint(lock);
    const int number = std::atoi(path + 7);
    if (!w.dev.port.exists || number != w.dev.port.number) {
      sim::SetError(w.dev.port.openError);
      return InvalidHandle();
    }
    if (w.dev.port.open) {
      sim::SetError(ErrorAccessDenied);
      return InvalidHandle();
    }
    if (sim::Faulted("CreateFileA")) return InvalidHandle();
    w.dev.port.open = true;
    w.dev.portObject = sim::NewObject(Kind::Port);
    const std::uint64_t tick = w.now;
    sim::CallPeer(tick * sim::kNsPerMs, [&](sim::LinePeer& p) { p.OnPortOpen(true, tick); });
    return w.dev.portObject;
  }
  const char* mode = disposition == CreateAlways ? "wb" : (access & GenericWrite ? "r+b" : "rb");
  std::FILE* f = std::fopen(path, mode);
  if (f == nullptr) {
    sim::SetError(ErrorFileNotFound);
    return InvalidHandle();
  }
  Object* o = sim::NewObject(Kind::File);
  o->file = f;
  return o;
}

int GetFileSizeEx(Handle h, std::uint64_t* size) {
  sim::World& w = sim::W();
  std::unique_lock<std::mutex> lock(w.m);
  Object* o = sim::AsObject(h);
  if (o == nullptr || o->kind != Kind::File) {
    sim::SetError(ErrorInvalidHandle);
    return 0;
  }
  const long at = std::ftell(o->file);
  std::fseek(o->file, 0, SEEK_END);
  *size = static_cast<std::uint64_t>(std::ftell(o->file));
  std::fseek(o->file, at, SEEK_SET);
  return 1;
}

int ReadFile(Handle h, void* buffer, std::uint32_t toRead, std::uint32_t* read, Overlapped* ov) {
  sim::World& w = sim::W();
  std::unique_lock<std::mutex> lock(w.m);
  Object* o = sim::AsObject(h);
  *read = 0;
  if (o != nullptr && o->kind == Kind::File) {
    *read = static_cast<std::uint32_t>(std::fread(buffer, 1, toRead, o->file));
    return 1;
  }
  sim::Record("ReadFile(%u)", toRead);
  sim::YieldPoint(lock);
  if (!sim::IsPort(h)) {
    sim::SetError(sim::PortError(h));
    return 0;
  }
  if (sim::Faulted("ReadFile")) return 0;
  sim::DeliverArrivals();
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  if (w.dev.rx.empty() && w.dev.port.readMode == sim::ReadMode::PendWhenEmpty && toRead > 0) {
    w.dev.read = sim::PendingRead();
    w.dev.read.ov = ov;
    w.dev.read.buffer = bytes;
    w.dev.read.max = toRead;
    w.dev.read.active = true;
    if (ov->event != nullptr) static_cast<Object*>(ov->event)->eventSet = false;
    sim::SetError(ErrorIoPending);
    return 0;
  }
  *read = sim::PopRx(bytes, toRead);
  return 1;
}

int WriteFile(Handle h, const void* data, std::uint32_t toWrite, std::uint32_t* written,
              Overlapped* ov) {
  sim::World& w = sim::W();
  std::unique_lock<std::mutex> lock(w.m);
  Object* o = sim::AsObject(h);
  *written = 0;
  if (o != nullptr && o->kind == Kind::File) {
    *written = static_cast<std::uint32_t>(std::fwrite(data, 1, toWrite, o->file));
    std::fflush(o->file);
    return 1;
  }
  sim::Record("WriteFile(%u)", toWrite);
  sim::YieldPoint(lock);
  if (!sim::IsPort(h)) {
    sim::SetError(sim::PortError(h));
    return 0;
  }
  if (sim::Faulted("WriteFile")) return 0;
  sim::WriteAnswer answer;
  if (!w.dev.port.writeScript.empty()) {
    answer = w.dev.port.writeScript.front();
    w.dev.port.writeScript.pop_front();
  } else if (w.dev.port.writeMode == sim::WriteMode::Pending) {
    answer.kind = sim::WriteAnswer::Pending;
  } else if (w.dev.port.writeMode == sim::WriteMode::Fail) {
    answer.kind = sim::WriteAnswer::Fail;
    answer.error = w.dev.port.writeError;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::uint32_t accepted = toWrite;
  if (answer.kind == sim::WriteAnswer::Short) accepted = std::min(answer.written, toWrite);
  if (answer.kind == sim::WriteAnswer::Fail) accepted = 0;
  sim::LineState& line = w.line;
  if (line.enabled && answer.kind == sim::WriteAnswer::Short) {
    accepted = std::min(accepted, answer.written);
  } else if (line.enabled && answer.kind == sim::WriteAnswer::Done) {
    // The device finishes a write at once when its transmit queue has room
    // for it; otherwise the write waits until its last byte has left.
    std::size_t queued = 0;
    for (const sim::LineWrite& lw : line.txq) queued += lw.bytes.size() - lw.sent;
    if (queued + toWrite > line.pub.txQueueSize) answer.kind = sim::WriteAnswer::Pending;
  }
  if (line.enabled && answer.kind != sim::WriteAnswer::Fail && accepted > 0) {
    sim::LineWrite lw;
    lw.id = line.nextWriteId++;
    lw.bytes.assign(bytes, bytes + accepted);
    if (answer.kind == sim::WriteAnswer::Pending) {
      lw.pending = true;
      lw.ov = ov;
      lw.src = bytes;
      const plat::CommTimeouts& t = w.dev.port.timeouts;
      lw.timeoutMs =
          std::uint64_t{t.writeTotalTimeoutMultiplier} * accepted + t.writeTotalTimeoutConstant;
    }
    if (line.txq.empty()) line.txEndNs = w.now * sim::kNsPerMs + sim::TxByteNs();
    const std::uint64_t id = lw.id;
    const std::uint64_t tick = w.now;
    line.txq.push_back(std::move(lw));
    sim::FrontStarts();
    sim::CallPeer(tick * sim::kNsPerMs,
                  [&](sim::LinePeer& p) { p.OnWriteIssued(id, tick, bytes, accepted); });
  }
  if (w.dev.port.record) {
    w.dev.port.writes.emplace_back(bytes, bytes + accepted);
    w.dev.port.wire.insert(w.dev.port.wire.end(), bytes, bytes + accepted);
  }
  switch (answer.kind) {
    case sim::WriteAnswer::Done:
    case sim::WriteAnswer::Short:
      *written = accepted;
      return 1;
    case sim::WriteAnswer::Pending: {
      // A record may carry a new write only once the system has reported
      // the end of its last one.
      for (const sim::PendingWrite& p : w.dev.pendingWrites) {
        if (p.ov == ov && !p.done) ++w.dev.port.reusedWhilePending;
      }
      std::erase_if(w.dev.pendingWrites, [&](const sim::PendingWrite& p) { return p.ov == ov; });
      std::uint64_t doneAt = w.dev.port.writeLatency != 0 ? w.now + w.dev.port.writeLatency : 0;
      if (line.enabled) doneAt = 0;  // the line ends it when its last byte has left
      sim::PendingWrite pending;
      pending.ov = ov;
      pending.count = toWrite;
      pending.doneAt = doneAt;
      pending.onLine = line.enabled;
      pending.data = bytes;
      pending.issued.assign(bytes, bytes + toWrite);
      w.dev.pendingWrites.push_back(std::move(pending));
      sim::SetError(ErrorIoPending);
      return 0;
    }
    case sim::WriteAnswer::Fail:
      sim::SetError(answer.error);
      return 0;
  }
  return 0;
}

int GetOverlappedResult(Handle h, Overlapped* ov, std::uint32_t* transferred, int wait) {
  sim::World& w = sim::W();
  std::unique_lock<std::mutex> lock(w.m);
  sim::Record("GetOverlappedResult(wait=%d)", wait);
  if (wait != 0) sim::NoteBlocking("GetOverlappedResult(wait)");
  sim::YieldPoint(lock);
  *transferred = 0;
  if (!sim::IsPort(h)) {
    sim::SetError(sim::PortError(h));
    return 0;
  }
  if (w.dev.read.ov == ov && (w.dev.read.active || w.dev.read.done)) {
    while (w.dev.read.active && wait != 0) {
      sim::SimThread* self = sim::Self();
      self->state = sim::ThreadState::BlockedIo;
      sim::Reschedule(lock, self);
      sim::DeliverArrivals();
    }
    if (w.dev.read.active) {
      sim::SetError(ErrorIoIncomplete);
      return 0;
    }
    w.dev.read.done = false;
    *transferred = w.dev.read.count;
    if (w.dev.read.error != 0) {
      sim::SetError(w.dev.read.error);
      return 0;
    }
    return 1;
  }
  for (auto it = w.dev.pendingWrites.begin(); it != w.dev.pendingWrites.end(); ++it) {
    if (it->ov != ov) continue;
    if (!it->done) {
      if (wait == 0) {
        sim::SetError(ErrorIoIncomplete);
        return 0;
      }
      sim::Fatal("a wait for a pending write is not simulated");
    }
    const sim::PendingWrite pw = *it;
    w.dev.pendingWrites.erase(it);
    if (!pw.failed && std::memcmp(pw.data, pw.issued.data(), pw.issued.size()) != 0) {
      ++w.dev.port.overwrittenWhilePending;
    }
    if (pw.failed) {
      sim::SetError(pw.error);
      return 0;
    }
    *transferred = pw.count;
    return 1;
  }
  sim::SetError(ErrorInvalidHandle);
  return 0;
}

int CancelIoEx(Handle h, Overlapped* ov) {
  sim::World& w = sim::W();
  std::unique_lock<std::mutex> lock(w.m);
  sim::Record("CancelIoEx");
  if (!sim::IsPort(h)) return 0;
  if (w.dev.read.active && (ov == nullptr || w.dev.read.ov == ov)) {
    sim::EndRead(0, ErrorOperationAborted);
    return 1;
  }
  int cancelled = 0;
  for (sim::PendingWrite& pw : w.dev.pendingWrites) {
    if (pw.done || (ov != nullptr && pw.ov != ov)) continue;
    if (w.dev.port.abortEndsLater) {
      pw.aborting = true;  // ends, as aborted, when the writes are completed
    } else {
      pw.done = true;
      pw.failed = true;
      pw.error = ErrorOperationAborted;
    }
    ++cancelled;
  }
  if (cancelled != 0) return 1;
  sim::SetError(1168);  // not found
  return 0;
}

int CloseHandle(Handle h) {
  sim::World& w = sim::W();
  std::unique_lock<std::mutex> lock(w.m);
  sim::NoteBlocking("CloseHandle");
  Object* o = sim::AsObject(h);
  if (o == nullptr) {
    sim::SetError(ErrorInvalidHandle);
    return 0;
  }
  if (o->kind == Kind::Port) {
    sim::Record("CloseHandle(port)");
    if (!o->dead && w.line.enabled) {
      // Bytes still queued in either direction go nowhere.
      sim::DeliverArrivals();
      sim::DropTx(ErrorOperationAborted);
      sim::DropRx(sim::LinePeer::Fate::Lost);
      const std::uint64_t tick = w.now;
      sim::CallPeer(tick * sim::kNsPerMs, [&](sim::LinePeer& p) { p.OnPortOpen(false, tick); });
    }
    if (!o->dead) {
      w.dev.port.open = false;
      w.dev.read = sim::PendingRead();
      w.dev.pendingWrites.clear();
    }
    if (w.dev.portObject == o) w.dev.portObject = nullptr;
  }
  if (o->kind == Kind::File && o->file != nullptr) std::fclose(o->file);
  std::erase_if(w.objects, [&](const std::unique_ptr<Object>& x) { return x.get() == o; });
  return 1;
}

Handle CreateEventA() {
  std::unique_lock<std::mutex> lock(sim::W().m);
  return sim::NewObject(Kind::Event);
}

// Sets or clears an event; setting it wakes the threads that wait on it.
int SignalEvent(Handle h, bool on) {
  sim::World& w = sim::W();
  std::unique_lock<std::mutex> lock(w.m);
  Object* o = sim::AsObject(h);
  if (o == nullptr || o->kind != Kind::Event) {
    sim::SetError(ErrorInvalidHandle);
    return 0;
  }
  o->eventSet = on;
  if (on) {
    for (sim::SimThread* t : w.sched.threads) {
      if (t->state == sim::ThreadState::Sleeping && t->blockedOn == o) t->wakeAt = w.now;
    }
  }
  sim::YieldPoint(lock);
  return 1;
}

int SetEvent(Handle event) {
  return SignalEvent(event, true);
}

int ResetEvent(Handle event) {
  return SignalEvent(event, false);
}

std::uint32_t WaitForSingleObject(Handle h, std::uint32_t milliseconds) {
  sim::World& w = sim::W();
  std::unique_lock<std::mutex> lock(w.m);
  sim::NoteBlocking("WaitForSingleObject");
  Object* o = sim::AsObject(h);
  if (o == nullptr || o->kind != Kind::Event) sim::Fatal("WaitForSingleObject on a non-event");
  const std::uint64_t deadline = w.now + milliseconds;
  for (;;) {
    sim::DeliverArrivals();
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

// -------------------------------------------------------------- the port ---

int SetupComm(Handle port, std::uint32_t inQueue, std::uint32_t outQueue) {
  std::unique_lock<std::mutex> lock(sim::W().m);
  sim::NoteBlocking("SetupComm");
  sim::Record("SetupComm(%u, %u)", inQueue, outQueue);
  sim::YieldPoint(lock);
  return sim::IsPort(port) && !sim::Faulted("SetupComm");
}

int GetCommState(Handle port, Dcb* dcb) {
  std::unique_lock<std::mutex> lock(sim::W().m);
  sim::NoteBlocking("GetCommState");
  sim::Record("GetCommState");
  sim::YieldPoint(lock);
  if (!sim::IsPort(port) || sim::Faulted("GetCommState")) return 0;
  *dcb = sim::W().dev.port.dcb;
  return 1;
}

int SetCommState(Handle port, const Dcb* dcb) {
  std::unique_lock<std::mutex> lock(sim::W().m);
  sim::NoteBlocking("SetCommState");
  sim::Record("SetCommState(baud=%u, flags=0x%08X, bits=%u, parity=%u, stop=%u)", dcb->baudRate,
              dcb->flags, dcb->byteSize, dcb->parity, dcb->stopBits);
  sim::YieldPoint(lock);
  if (!sim::IsPort(port) || sim::Faulted("SetCommState")) return 0;
  const std::vector<std::uint32_t>& speeds = sim::W().dev.port.speeds;
  if (!speeds.empty() && std::find(speeds.begin(), speeds.end(), dcb->baudRate) == speeds.end()) {
    sim::SetError(87);
    return 0;
  }
  sim::W().dev.port.dcb = *dcb;
  return 1;
}

int BuildCommDCBA(const char* mode, Dcb* dcb) {
  std::unique_lock<std::mutex> lock(sim::W().m);
  sim::NoteBlocking("BuildCommDCBA");
  sim::Record("BuildCommDCBA(\"%s\")", mode);
  if (sim::Faulted("BuildCommDCBA")) return 0;
  const char* colon = std::strchr(mode, ':');
  if (colon == nullptr) {
    sim::SetError(87);
    return 0;
  }
  dcb->baudRate = static_cast<std::uint32_t>(std::atoi(colon + 1)) * 100u;
  dcb->byteSize = 8;
  dcb->parity = NoParity;
  dcb->stopBits = OneStopBit;
  dcb->flags = sim::W().dev.port.buildDcbFlags;
  return 1;
}

int GetCommProperties(Handle port, CommProp* prop) {
  std::unique_lock<std::mutex> lock(sim::W().m);
  sim::NoteBlocking("GetCommProperties");
  sim::Record("GetCommProperties(%u)", prop->packetLength);
  sim::YieldPoint(lock);
  if (!sim::IsPort(port) || sim::Faulted("GetCommProperties")) return 0;
  prop->currentTxQueue = sim::W().dev.port.currentTxQueue;
  prop->currentRxQueue = 1024;
  return 1;
}

int GetCommTimeouts(Handle port, CommTimeouts* timeouts) {
  std::unique_lock<std::mutex> lock(sim::W().m);
  sim::NoteBlocking("GetCommTimeouts");
  sim::Record("GetCommTimeouts");
  sim::YieldPoint(lock);
  if (!sim::IsPort(port) || sim::Faulted("GetCommTimeouts")) return 0;
  *timeouts = sim::W().dev.port.timeouts;
  return 1;
}

int SetCommTimeouts(Handle port, const CommTimeouts* t) {
  std::unique_lock<std::mutex> lock(sim::W().m);
  sim::NoteBlocking("SetCommTimeouts");
  sim::Record("SetCommTimeouts(%u, %u, %u, %u, %u)", t->readIntervalTimeout,
              t->readTotalTimeoutMultiplier, t->readTotalTimeoutConstant,
              t->writeTotalTimeoutMultiplier, t->writeTotalTimeoutConstant);
  sim::YieldPoint(lock);
  if (!sim::IsPort(port) || sim::Faulted("SetCommTimeouts")) return 0;
  sim::W().dev.port.timeouts = *t;
  return 1;
}

int PurgeComm(Handle port, std::uint32_t flags) {
  sim::World& w = sim::W();
  std::unique_lock<std::mutex> lock(w.m);
  sim::NoteBlocking("PurgeComm");
  sim::Record("PurgeComm(0x%X)", flags);
  sim::YieldPoint(lock);
  if (!sim::IsPort(port)) {
    sim::SetError(sim::PortError(port));
    return 0;
  }
  if (flags & PurgeRxClear) {
    sim::DeliverArrivals();
    sim::DropRx(sim::LinePeer::Fate::Purged);
  }
  if ((flags & PurgeRxAbort) && w.dev.read.active) {
    sim::EndRead(0, ErrorOperationAborted);
    sim::WakeIoWaiters();
  }
  if ((flags & (PurgeTxAbort | PurgeTxClear)) != 0 && w.line.enabled) {
    sim::DeliverArrivals();
    sim::DropTx(ErrorOperationAborted);
  }
  if (flags & PurgeTxAbort) {
    for (sim::PendingWrite& pw : w.dev.pendingWrites) {
      if (pw.done) continue;
      // Aborted writes end before the purge returns, or, as the system may
      // also do, later.
      pw.aborting = true;
      if (!w.dev.port.abortEndsLater) sim::EndWrite(pw);
    }
  }
  return 1;
}

int EscapeCommFunction(Handle port, std::uint32_t function) {
  sim::World& w = sim::W();
  std::unique_lock<std::mutex> lock(w.m);
  sim::NoteBlocking("EscapeCommFunction");
  sim::Record("EscapeCommFunction(%s)", sim::EscapeName(function));
  sim::YieldPoint(lock);
  if (!sim::IsPort(port)) return 0;
  if (function == SetDtr) w.dev.port.dtr = true;
  if (function == ClrDtr) w.dev.port.dtr = false;
  if (function == SetRts) w.dev.port.rts = true;
  if (function == ClrRts) w.dev.port.rts = false;
  return 1;
}

int ClearCommError(Handle port, std::uint32_t* errors, ComStat* stat) {
  sim::World& w = sim::W();
  std::unique_lock<std::mutex> lock(w.m);
  sim::Record("ClearCommError");
  sim::YieldPoint(lock);
  if (errors != nullptr) *errors = 0;
  if (!sim::IsPort(port) || sim::Faulted("ClearCommError")) return 0;
  if (stat != nullptr) {
    sim::DeliverArrivals();
    stat->inQueue = static_cast<std::uint32_t>(w.dev.rx.size());
    stat->outQueue = 0;
    // With the line model: the bytes of every write not yet on the line,
    // unless the device keeps quiet about them.
    if (w.line.pub.reportsOutQueue) {
      for (const sim::LineWrite& lw : w.line.txq) {
        stat->outQueue += static_cast<std::uint32_t>(lw.bytes.size() - lw.sent);
      }
    }
  }
  return 1;
}

// Port::device for the name of the simulated port; nothing for any other.
std::uint32_t QueryDosDeviceA(const char* deviceName, char* target, std::uint32_t size) {
  sim::World& w = sim::W();
  std::unique_lock<std::mutex> lock(w.m);
  if (target == nullptr || size == 0) return 0;
  target[0] = '\0';
  const std::string name = "COM" + std::to_string(w.dev.port.number);
  if (w.dev.port.device.empty() || deviceName == nullptr || name != deviceName ||
      w.dev.port.device.size() >= size) {
    sim::SetError(ErrorFileNotFound);
    return 0;
  }
  std::memcpy(target, w.dev.port.device.c_str(), w.dev.port.device.size() + 1);
  return static_cast<std::uint32_t>(w.dev.port.device.size());
}

// --------------------------------------------------------------- threads ---

Handle CreateThread(ThreadProc proc, void* arg) {
  sim::World& w = sim::W();
  std::unique_lock<std::mutex> lock(w.m);
  auto* t = new sim::SimThread();  // kept for the life of the process
  t->id = static_cast<int>(w.sched.threads.size());
  t->proc = proc;
  t->arg = arg;
  t->state = w.sched.holdNewThreads ? sim::ThreadState::Held : sim::ThreadState::Runnable;
  w.sched.threads.push_back(t);
  w.sched.allThreads.push_back(t);
  ++w.sched.created;
  std::thread(sim::ThreadBody, t).detach();
  Object* o = sim::NewObject(Kind::Thread);
  o->thread = t;
  sim::YieldPoint(lock);
  return o;
}

Handle GetCurrentThread() {
  static Object pseudo{Kind::PseudoThread};
  return &pseudo;
}

int SetThreadPriority(Handle, int) {
  return 1;
}

int TerminateThread(Handle thread, std::uint32_t) {
  sim::World& w = sim::W();
  std::unique_lock<std::mutex> lock(w.m);
  sim::NoteBlocking("TerminateThread");
  Object* o = sim::AsObject(thread);
  if (o == nullptr || o->kind != Kind::Thread) {
    sim::SetError(ErrorInvalidHandle);
    return 0;
  }
  sim::SimThread* t = o->thread;
  if (t->state != sim::ThreadState::Finished && t->state != sim::ThreadState::Abandoned) {
    // The thread never runs again; its real thread stays parked for good.
    t->state = sim::ThreadState::Abandoned;
    ++w.sched.terminated;
  }
  return 1;
}

void Sleep(std::uint32_t milliseconds) {
  std::unique_lock<std::mutex> lock(sim::W().m);
  sim::NoteBlocking("Sleep");
  sim::SleepLocked(lock, sim::W().now + milliseconds);
}

std::uint32_t GetTickCount() {
  return static_cast<std::uint32_t>(sim::W().now);
}

void InitializeCriticalSection(CriticalSection* cs) {
  new (cs->storage) sim::SimLock();
}

void EnterCriticalSection(CriticalSection* cs) {
  auto* l = reinterpret_cast<sim::SimLock*>(cs->storage);
  std::unique_lock<std::mutex> lock(sim::W().m);
  sim::SimThread* self = sim::Self();
  sim::YieldPoint(lock);
  while (l->owner != nullptr && l->owner != self) {
    self->state = sim::ThreadState::BlockedLock;
    self->blockedOn = l;
    sim::Reschedule(lock, self);
  }
  l->owner = self;
  ++l->depth;
}

void LeaveCriticalSection(CriticalSection* cs) {
  auto* l = reinterpret_cast<sim::SimLock*>(cs->storage);
  std::unique_lock<std::mutex> lock(sim::W().m);
  if (l->owner != sim::Self()) sim::Fatal("LeaveCriticalSection by a thread that does not own it");
  if (--l->depth == 0) {
    l->owner = nullptr;
    for (sim::SimThread* t : sim::W().sched.threads) {
      if (t->state == sim::ThreadState::BlockedLock && t->blockedOn == l) {
        t->state = sim::ThreadState::Runnable;
        t->blockedOn = nullptr;
      }
    }
  }
}

void DeleteCriticalSection(CriticalSection* cs) {
  auto* l = reinterpret_cast<sim::SimLock*>(cs->storage);
  if (l->owner != nullptr) sim::Fatal("DeleteCriticalSection on a lock that is held");
}

// ---------------------------------------------------------------- timers ---

std::uintptr_t SetTimer(void*, std::uintptr_t, std::uint32_t milliseconds, TimerProc proc) {
  sim::World& w = sim::W();
  std::unique_lock<std::mutex> lock(w.m);
  const std::uintptr_t id = w.sched.nextTimerId++;
  w.sched.timers.push_back({id, milliseconds, w.now + milliseconds, proc});
  return id;
}

int KillTimer(void*, std::uintptr_t id) {
  sim::World& w = sim::W();
  std::unique_lock<std::mutex> lock(w.m);
  const auto before = w.sched.timers.size();
  std::erase_if(w.sched.timers, [&](const sim::Timer& t) { return t.id == id; });
  return w.sched.timers.size() != before;
}

// The tests dispatch the host thread's messages themselves (DispatchMessages).
void DispatchTimerMessages() {}

// ----------------------------------------------------------- INI profiles ---

std::uint32_t GetPrivateProfileStringA(const char* section, const char* key,
                                       const char* defaultValue, char* buffer, std::uint32_t size,
                                       const char* path) {
  return ini::GetProfileString(section, key, defaultValue, buffer, size, path);
}

// The errno of a failed write becomes the code Windows gives for it.
int WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                               const char* path) {
  int cause = 0;
  if (ini::WriteProfileString(section, key, value, path, &cause) != 0) return 1;
  std::uint32_t code = ErrorGenFailure;
  if (cause == EACCES || cause == EPERM || cause == EROFS || cause == EISDIR) {
    code = ErrorAccessDenied;
  } else if (cause == ENOENT || cause == ENOTDIR) {
    code = ErrorPathNotFound;
  }
  sim::SetError(code);
  return 0;
}

// ------------------------------------------------------- modules, output ---

std::uint32_t GetModuleFileNameA(ModuleHandle, char* buffer, std::uint32_t size) {
  const std::string& path = sim::W().files.modulePath;
  if (size == 0) return 0;
  const auto n = static_cast<std::uint32_t>(path.size());
  if (n >= size) {
    std::memcpy(buffer, path.data(), size - 1);
    buffer[size - 1] = '\0';
    return size;
  }
  std::memcpy(buffer, path.c_str(), n + 1);
  return n;
}

ModuleHandle GetModuleHandleA(const char* name) {
  if (std::strcmp(name, "PLEXOR5.DLL") == 0 && sim::W().host.libraryLoaded) {
    return &sim::gHostLibraryTag;
  }
  return nullptr;
}

ProcAddress GetProcAddress(ModuleHandle module, const char* name) {
  if (module != &sim::gHostLibraryTag) return nullptr;
  const sim::Host& h = sim::W().host;
  if (std::strcmp(name, "ExReadStateData") == 0 && h.readPresent) {
    return reinterpret_cast<ProcAddress>(&sim::SimExReadStateData);
  }
  if (std::strcmp(name, "ExWriteStateData") == 0 && h.writePresent) {
    return reinterpret_cast<ProcAddress>(&sim::SimExWriteStateData);
  }
  return nullptr;
}

int DisableThreadLibraryCalls(ModuleHandle) {
  return 1;
}

void OutputDebugStringA(const char* text) {
  sim::W().files.debugOutput.emplace_back(text);
}

}  // namespace plat
