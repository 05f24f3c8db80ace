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

// A fault rule: fail the nth call of an operation (counting from 1), once or
// from then on, with an error code.
struct Fault {
  std::string op;
  int nth = 1;
  bool persistent = false;
  std::uint32_t error = plat::ErrorGenFailure;
};

struct Port {
  int number = 1;  // the COM port that exists
  bool exists = true;
  std::uint32_t openError = plat::ErrorFileNotFound;  // CreateFileA error when absent
  std::uint32_t currentTxQueue = 1024;
  std::uint32_t buildDcbFlags = plat::DcbBinary | plat::DcbTxContinueOnXoff | 0x0010 | 0x1000;
  plat::Dcb dcb{};                // the device state as last set
  plat::CommTimeouts timeouts{};  // the timeouts as last set
  WriteMode writeMode = WriteMode::Immediate;
  std::uint32_t writeError = plat::ErrorGenFailure;
  std::uint32_t writeLatency = 0;       // Pending: ms until a write ends; 0 = until CompleteWrites
  std::deque<WriteAnswer> writeScript;  // answers used before writeMode
  ReadMode readMode = ReadMode::Immediate;
  // PURGE_TXABORT returns before the writes it aborts have ended; each then
  // ends, as aborted, at CancelIoEx or when the writes are completed.
  bool abortEndsLater = false;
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
