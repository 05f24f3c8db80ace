// Control of the simulation backend, for tests only.
//
// The simulation runs the module in virtual time. Module threads are real
// threads, but only one simulated thread runs at a time (it holds the baton);
// a thread hands the baton on at each Sleep, lock and port call, and the
// scheduler picks the next one by wake time, ties broken by a seeded
// generator. The virtual clock moves only when every simulated thread waits,
// jumping to the earliest wake-up. The same scenario and seed therefore give
// the same interleaving, the same log and the same host writes on every run.
//
// The thread that calls Reset() becomes the host thread; timers fire only
// when it calls DispatchMessages().
//
// One file per simulated resource: scheduler.cpp (clock, threads, locks,
// events, timers), serial_device.cpp (the port and its fault rules),
// line.cpp (the line model), host.cpp (host state and library), files.cpp
// (files, INI, module path), world.cpp (the world record and its handles).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace sim {

struct Options {
  std::uint64_t startTick = 1000;  // virtual tick count at Reset (may lie near the wrap)
  std::uint64_t seed = 1;          // drives every random choice of the simulation
};

// Starts a fresh world: clock, threads, timers, port, host state, a new
// temporary folder holding the module path. Threads left from an earlier
// world are abandoned (never scheduled again).
void Reset(const Options& options = {});

// ------------------------------------------------------------------ time ---
std::uint32_t Now();
// The host thread sleeps until the tick (the other threads run meanwhile).
void AdvanceTo(std::uint64_t tick);
void Advance(std::uint32_t milliseconds);
std::uint64_t Now64();

// ---------------------------------------------------------------- timers ---
struct TimerInfo {
  std::uintptr_t id;
  std::uint32_t period;
  std::uint64_t due;
  plat::TimerProc proc;
};
// Runs every due timer procedure on the host thread, each at most once, in
// the order of their due times (as the message dispatch of the host thread
// would). Returns how many fired.
int DispatchMessages();
std::vector<TimerInfo> Timers();

// --------------------------------------------------------------- threads ---
// Number of module threads created since Reset and how many have ended.
int ThreadsCreated();
int ThreadsFinished();
int ThreadsTerminated();  // still running when TerminateThread came
// The kinds of the handles not closed yet ("file", "port", "thread", "event").
std::vector<std::string> OpenHandles();
// Blocking calls (sleep, wait, open, close, purge, port configuration, thread
// termination) the host thread has made since Reset or the last clear, by name.
std::vector<std::string> HostBlockingCalls();
void ClearHostBlockingCalls();
// While held, newly created threads do not start; ReleaseThreads lets them go.
void HoldNewThreads(bool hold);
void ReleaseThreads();

// ------------------------------------------------------------------ host ---
struct HostWrite {
  std::uint32_t tick;
  std::uint32_t offset;
  std::uint32_t size;
  std::vector<std::uint8_t> bytes;
};

struct Host {
  // The two views, kept in separate buffers so that a read through the
  // wrong view shows in a test.
  std::vector<std::uint8_t> viewA = std::vector<std::uint8_t>(0x10000);
  std::vector<std::uint8_t> viewB = std::vector<std::uint8_t>(0x10000);
  bool libraryLoaded = true;      // GetModuleHandleA("PLEXOR5.DLL") finds it
  bool readPresent = true;        // GetProcAddress finds ExReadStateData
  bool writePresent = true;       // GetProcAddress finds ExWriteStateData
  bool readFills = true;          // ExReadStateData copies (false: leaves the buffer)
  std::vector<HostWrite> writes;  // every ExWriteStateData call
  int reads = 0;                  // ExReadStateData calls

  // Writes a little-endian value of width bytes into both views.
  void Set(std::uint32_t offset, std::uint32_t width, std::uint64_t value);
  void SetDouble(std::uint32_t offset, double value);
  // The block HX52KStart takes.
  const void* Block();
  std::uint8_t* blockStorage[2] = {nullptr, nullptr};
};
Host& host();

// ------------------------------------------------------------ serial port ---
enum class WriteMode {
  Immediate,  // WriteFile finishes at once with every byte written
  Pending,    // WriteFile answers ERROR_IO_PENDING; see Port::writeLatency
  Fail,       // WriteFile fails with Port::writeError
};

enum class ReadMode {
  Immediate,      // ReadFile returns at once with what has arrived, maybe nothing
  PendWhenEmpty,  // with nothing there, the read stays pending until a byte arrives
};

// One scripted answer for the next WriteFile call.
struct WriteAnswer {
  enum Kind { Done, Short, Pending, Fail } kind = Done;
  std::uint32_t written = 0;  // for Short: bytes reported written
  std::uint32_t error = 0;    // for Fail
};

// The port operations that fault rules can fail, each named after its call.
enum class Op {
  CreateFileA,
  ReadFile,
  WriteFile,
  SetupComm,
  GetCommState,
  SetCommState,
  BuildCommDCBA,
  GetCommProperties,
  GetCommTimeouts,
  SetCommTimeouts,
  ClearCommError,  // the last one
};
const char* OpName(Op op);  // the call's name, for messages

// A fault rule: fail the nth call of an operation (counting from 1), once or
// from then on, with an error code.
struct Fault {
  Op op;
  int nth = 1;
  bool persistent = false;
  std::uint32_t error = plat::ErrorGenFailure;
};

struct Port {
  int number = 1;  // the COM port that exists
  bool exists = true;
  std::uint32_t openError = plat::ErrorFileNotFound;  // CreateFileA error when absent
  std::uint32_t vanishError = plat::ErrorGenFailure;  // calls on a vanished port's handle
  std::uint32_t currentTxQueue = 1024;
  std::uint32_t buildDcbFlags = plat::DcbBinary | plat::DcbTxContinueOnXoff | 0x0010 | 0x1000;
  // Speeds SetCommState takes; any other fails with ERROR_INVALID_PARAMETER.
  // Empty: every speed.
  std::vector<std::uint32_t> speeds;
  // What QueryDosDeviceA reports for "COM<number>"; empty: the name stands
  // for nothing.
  std::string device;
  plat::Dcb dcb{};                // the device state as last set
  plat::CommTimeouts timeouts{};  // the timeouts as last set
  WriteMode writeMode = WriteMode::Immediate;
  std::uint32_t writeError = plat::ErrorGenFailure;
  std::uint32_t writeLatency = 0;       // Pending: ms until a write ends; 0 = until CompleteWrites
  std::deque<WriteAnswer> writeScript;  // answers used before writeMode
  ReadMode readMode = ReadMode::Immediate;
  // PURGE_TXABORT and CancelIoEx return before the writes they abort have
  // ended; each then ends, as aborted, when the writes are completed.
  bool abortEndsLater = false;
  // Misbehaving drivers. A pending read that neither CancelIoEx nor a
  // receive purge ends, nor the device vanishing: it ends when bytes come,
  // or when the port is closed.
  bool readsIgnoreCancel = false;
  // Pending writes that never end: not when their bytes have left, not at
  // their timeout, not when purged or cancelled; only the close or the
  // device vanishing ends them.
  bool writesNeverEnd = false;
  std::uint32_t openDelayMs = 0;   // CreateFileA of the port blocks this long
  std::uint32_t closeDelayMs = 0;  // CloseHandle of the port blocks this long
  // Every call on an open port handle fails with this error (0: none);
  // opening and closing still work, and GetOverlappedResult, which reads
  // the operation's record and does not call the driver, still reports
  // how (or whether) an operation has ended.
  std::uint32_t callError = 0;
  std::vector<Fault> faults;
  bool open = false;
  bool dtr = false;
  bool rts = false;

  std::vector<std::string> calls;                 // every port call, formatted with its arguments
  std::vector<std::uint8_t> wire;                 // bytes handed to the device, in order
  std::vector<std::vector<std::uint8_t>> writes;  // the block of each WriteFile
  // Pending writes whose bytes the module changed before the write ended: the
  // device reads a pending write's buffer until then.
  int overwrittenWhilePending = 0;
  // Keep calls, writes and wire (false: the port records nothing, so that a
  // measurement sees only the module's own work and allocations).
  bool record = true;
  // Writes issued with a record whose earlier write had not ended yet.
  int reusedWhilePending = 0;

  // Bytes from the panel, readable from the given tick on.
  void Push(const std::vector<std::uint8_t>& bytes);
  void PushAt(std::uint64_t tick, const std::vector<std::uint8_t>& bytes);
  std::size_t RxWaiting() const;
  // Ends every pending write: successfully, or with the given error.
  void CompleteWrites();
  // Ends the oldest pending write (a port sends its writes in order).
  void CompleteOldestWrite();
  void FailPendingWrites(std::uint32_t error);
  int PendingWrites() const;
  // Calls whose text starts with prefix.
  std::vector<std::string> CallsStartingWith(const std::string& prefix) const;
  int Count(const std::string& prefix) const;
};
Port& port();

// How many times a port operation has been called since Reset (the count
// that fault rules use), so that a test can fail "the next" call of it.
int CallCount(Op op);

// ------------------------------------------------------------- the line ---
// The line model (off after Reset; AttachLine turns it on). The port is then
// joined to a peer by a serial line: bytes the module writes leave one by one
// at the line rate (baud / 10 bytes per second, baud as the device state was
// last set) and reach the peer when their last bit has left; a write ends
// when its last byte has left (in Pending mode its overlapped result becomes
// ready then; a pending write still unfinished at the write timeout the
// module set, counted from when it began to be sent, ends with the bytes that
// have left). In Immediate mode the
// device takes a write into its transmit queue and WriteFile finishes at
// once, as long as the queue (Line::txQueueSize) has room for all of it;
// otherwise the write is pending as above. Bytes the peer sends arrive at the line rate
// and wait in the device's receive queue for ReadFile.
//
// Peer callbacks run inside the simulation (its lock held, no simulated
// thread running module code); they may call LineSend and LineWakeAt, and
// must not call any other simulation function.
class LinePeer {
 public:
  virtual ~LinePeer() = default;
  // A byte from the module has arrived (its stop bit ended at atNs).
  virtual void OnByte(std::uint64_t atNs, std::uint8_t byte) = 0;
  // A wake-up asked for with LineWakeAt has come.
  virtual void OnWake(std::uint64_t atNs) = 0;

  // What became of bytes the peer sent, numbered from 0 in sending order:
  // read by the module, discarded by a receive purge, or lost (the port was
  // closed, had vanished, or was closed with them still queued).
  enum class Fate { Read, Purged, Lost };
  virtual void OnRxFate(Fate, std::uint64_t /*firstSeq*/, std::uint32_t /*count*/,
                        std::uint64_t /*tick*/) {}
  // A WriteFile was accepted by the device (n bytes, numbered id), and later
  // ended: its bytes have left, or were dropped (a transmit purge, a close,
  // a write timeout, the port vanishing) after `sent` of them had left.
  virtual void OnWriteIssued(std::uint64_t /*id*/, std::uint64_t /*tick*/,
                             const std::uint8_t* /*bytes*/, std::uint32_t /*n*/) {}
  virtual void OnWriteEnded(std::uint64_t /*id*/, std::uint64_t /*tick*/, std::uint32_t /*sent*/,
                            std::uint32_t /*n*/) {}
  // The module opened or closed the port.
  virtual void OnPortOpen(bool /*open*/, std::uint64_t /*tick*/) {}
};

struct Line {
  std::uint32_t peerBaud = 38400;    // the peer's speed; the module's direction uses the
                                     // device's (this one while none is set)
  std::uint32_t txQueueSize = 1024;  // Immediate mode: device transmit queue
  std::uint64_t bytesToPeer = 0;     // bytes that have left towards the peer
  std::uint64_t bytesFromPeer = 0;   // bytes the peer has sent
  std::uint64_t txBusyNs = 0;        // time the module's direction was sending
  std::uint64_t bytesDropped = 0;    // transmit bytes dropped before they left
  // ClearCommError reports the bytes still queued for the line; false: it
  // reports 0 however much waits (a pseudo-terminal under Wine does so).
  bool reportsOutQueue = true;
};
// Turns the line model on and joins the peer (not owned; null detaches and
// turns the model off).
void AttachLine(LinePeer* peer);
Line& line();
// The peer sends bytes; returns the number of the first one.
std::uint64_t LineSend(const std::uint8_t* bytes, std::size_t n);
// The peer asks to be woken at the given time (ns of virtual time).
void LineWakeAt(std::uint64_t atNs);
// Virtual time in ns (the clock's ms times 1,000,000).
std::uint64_t NowNs();
// The device stops sending (a stalled line: pending writes wait, and end at
// their write timeout) or goes on.
void StallLine(bool stalled);
// The device vanishes: every call on the open port handle fails with the
// error, pending writes and a pending read end with it, bytes on the line
// are lost, and CreateFileA fails with Port::openError until RestorePort.
void VanishPort(std::uint32_t error);
void RestorePort();

// ------------------------------------------------------------- own work ---
// True while the calling thread runs the simulation's own code: a platform
// call, a function of the simulated host library, or a control call of this
// header; false in the module's code, including the timer and thread
// procedures the simulation calls back, and in the test's own code. The
// tests' allocation counter counts what is allocated meanwhile apart from
// the module's allocations.
bool InOwnCode();

// ------------------------------------------------------------ files etc. ---
std::string ModuleDir();   // the world's temporary folder
std::string ModulePath();  // what GetModuleFileNameA reports
void SetModulePath(const std::string& path);
std::string ReadFileText(const std::string& path);  // "" when missing
void WriteFileText(const std::string& path, const std::string& text);
bool FileExists(const std::string& path);
std::vector<std::string>& DebugOutput();  // OutputDebugStringA texts
plat::ModuleHandle ModuleHandle();        // the module's own handle

}  // namespace sim
