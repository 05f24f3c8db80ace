// The simulation's world, shared by its files (not for tests: they use sim.h).
//
// One record holds every simulated resource, each in a struct of its own:
// the scheduler (scheduler.cpp), the handle table (world.cpp), the serial
// device (serial_device.cpp), the line between the device and a peer
// (line.cpp), the host (host.cpp) and the module's files (files.cpp). The
// world's lock is held by whichever thread runs simulation code; the
// functions below expect it held unless they say otherwise.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/sim.h"

#if defined(__GNUC__) || defined(__clang__)
#define HX_SIM_FORMAT __attribute__((format(printf, 1, 2)))
#else
#define HX_SIM_FORMAT
#endif

namespace sim {

constexpr std::uint64_t kNsPerMs = 1000000;
constexpr std::uint64_t kNever = UINT64_MAX;
constexpr std::uint64_t kNoSeq = UINT64_MAX;  // a byte that did not come from the peer

// ------------------------------------------------------------- threads ---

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
  void* blockedOn = nullptr;  // the lock or event it waits for
  std::uint32_t lastError = 0;
  plat::ThreadProc proc = nullptr;
  void* arg = nullptr;
  bool isHost = false;
};

struct Timer {
  std::uintptr_t id;
  std::uint32_t period;
  std::uint64_t due;
  plat::TimerProc proc;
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

// ------------------------------------------------------------- handles ---

enum class Kind { File, Port, Thread, Event, PseudoThread };

// What a handle points at.
struct Object {
  Kind kind;
  std::FILE* file = nullptr;
  SimThread* thread = nullptr;
  bool eventSet = false;
  bool dead = false;  // a port handle whose device has vanished
};

// -------------------------------------------------------- serial device ---

constexpr std::size_t kOps = static_cast<std::size_t>(Op::ClearCommError) + 1;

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
  bool signalled = false;  // its end has set the record's event
};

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

// The serial device: what the test scripted and reads back (Port), the open
// handle, the receive queue and the I/O in flight.
struct Device {
  Port port;
  Object* portObject = nullptr;  // the open port's handle
  std::deque<Arrival> arrivals;  // scripted bytes not yet arrived, by tick
  std::deque<std::uint8_t> rx;   // the receive queue
  std::vector<PendingWrite> pendingWrites;
  PendingRead read;
  std::array<int, kOps> callCounts{};  // calls of each operation, for the fault rules
};

// ------------------------------------------------------------- the line ---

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

// ---------------------------------------------------------------- files ---

// The module's folder and what the module printed for a debugger.
struct Files {
  std::string dir;
  std::string modulePath;
  std::vector<std::string> debugOutput;
};

// ------------------------------------------------------------ the world ---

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

World& W();
[[noreturn]] void Fatal(const char* format, ...) HX_SIM_FORMAT;

// Marks the calling thread as running the simulation's own code while it
// lives (InOwnCode in sim.h). Every platform call, host library function
// and control call opens one first, except the control calls that only read
// a value or hand out a reference; they nest.
inline thread_local int tOwnDepth = 0;
class OwnCode {
 public:
  OwnCode() { ++tOwnDepth; }
  ~OwnCode() { --tOwnDepth; }
  OwnCode(const OwnCode&) = delete;
  OwnCode& operator=(const OwnCode&) = delete;
};
// The module's code called back from the simulation (a timer procedure):
// the thread's work is the module's again while one lives.
class ModuleCode {
 public:
  ModuleCode() : saved_(tOwnDepth) { tOwnDepth = 0; }
  ~ModuleCode() { tOwnDepth = saved_; }
  ModuleCode(const ModuleCode&) = delete;
  ModuleCode& operator=(const ModuleCode&) = delete;

 private:
  int saved_;
};

// world.cpp: handles and errors.
Object* NewObject(Kind kind);
Object* AsObject(plat::Handle h);  // null for a handle that is not open
void SetError(std::uint32_t error);

// scheduler.cpp
void ResetScheduler(std::uint64_t seed);
SimThread* Self();  // the calling simulated thread
// Notes a call that may block when the host thread makes it.
void NoteBlocking(const char* what);
// Hands the baton on; self has set its own state. Returns when self runs again.
void Reschedule(std::unique_lock<std::mutex>& lock, SimThread* self);
// A scheduling point: another runnable thread may go first.
void YieldPoint(std::unique_lock<std::mutex>& lock);
void SleepLocked(std::unique_lock<std::mutex>& lock, std::uint64_t until);
// Threads waiting in GetOverlappedResult for the read may run again.
void WakeIoWaiters();
// Threads waiting for the thread to end may run again.
void WakeThreadWaiters(SimThread* ended);

// serial_device.cpp
// Brings the device up to the clock: line events, scripted arrivals, a
// pending read that can now be served, writes whose latency has passed.
void DeliverArrivals();
std::uint64_t DeviceNextTick();  // next arrival or timed write end; kNever when none
bool PortLive();                 // the port is open and its device there
// A pending write whose record names the event sets it once, when it ends.
void SignalEndedWrites(Object* event);
// Ends the pending write of the record with the bytes that left, or the error.
void FinishLineWrite(const plat::Overlapped* ov, std::uint32_t sent, std::uint32_t error);
// The port's side of CreateFileA, ReadFile, WriteFile and CloseHandle.
plat::Handle OpenPort(std::unique_lock<std::mutex>& lock, const char* path, std::uint32_t access,
                      std::uint32_t shareMode, std::uint32_t disposition, std::uint32_t flags);
int ReadPort(std::unique_lock<std::mutex>& lock, plat::Handle h, void* buffer, std::uint32_t toRead,
             std::uint32_t* read, plat::Overlapped* ov);
int WritePort(std::unique_lock<std::mutex>& lock, plat::Handle h, const void* data,
              std::uint32_t toWrite, std::uint32_t* written, plat::Overlapped* ov);
void ClosePort(Object* o);

// line.cpp
std::uint64_t LineNextTick();  // the line's next event in whole ms (rounded up); kNever
void ProcessLine();            // runs every line event whose time has come
// The module's direction takes a write of n bytes: a pending one (it ends,
// for the record ov, when its last byte has left or at its write timeout,
// counted from when it begins to be sent), or one the device finished at once.
void LineTakeWrite(const std::uint8_t* bytes, std::uint32_t n, bool pending, plat::Overlapped* ov,
                   std::uint64_t timeoutMs);
std::size_t LineQueuedBytes();  // bytes of the transmit queue still to leave
// Drops every write still in the transmit queue. Pending ones end with the
// error (0: they end as finished, with the bytes that have left).
void DropTx(std::uint32_t error);
// The first n bytes of the receive queue were read, or every byte in it
// dropped: the peer learns what became of the ones it sent.
void LineRxRead(std::uint32_t n);
void LineRxDropped(LinePeer::Fate fate);
void TellPeerPortOpen(bool open);

// files.cpp: the file side of CreateFileA, ReadFile, WriteFile, CloseHandle.
void ResetFiles();
plat::Handle OpenFile(const char* path, std::uint32_t access, std::uint32_t disposition);
int ReadFromFile(Object* o, void* buffer, std::uint32_t toRead, std::uint32_t* read);
int WriteToFile(Object* o, const void* data, std::uint32_t toWrite, std::uint32_t* written);
void CloseFile(Object* o);

}  // namespace sim
