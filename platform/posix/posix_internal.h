// The POSIX backend's own header: the parts its library entry and its tests
// use besides the platform layer, and what the backend's files share (error
// state, the clock, the handle objects, the thread termination point and the
// port's write queue). Nothing of the core includes this.
#pragma once

#include <linux/serial.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "platform/platform.h"

namespace plat::posix {

// ------------------------------------------- for the entry and the tests ---

// The library that holds this backend (libhx52k.so, or the program itself when
// the backend is linked into one): its handle, as GetModuleHandleA would give
// it, and its absolute path as loaded. Both are fixed at the first call, which
// the library entry makes while the library loads, so a later change of the
// working folder does not change them.
ModuleHandle SelfModule();
const std::string& SelfPath();

// The companion INI file of a module path: the path up to its last "."
// followed by ".ini", the same rule the module uses for its settings.
std::string IniPathOf(const std::string& modulePath);

// The device that "\\.\COMn" opens: [Connection] Device in the INI file at
// iniPath when it is set and non-empty, otherwise /dev/ttyS(n-1). Empty for
// port 0, which names no device.
std::string ComDevicePath(const std::string& iniPath, unsigned port);

// Called by the library entry when the library is being unloaded: asks every
// thread started by CreateThread that still runs to end, and waits up to
// about two seconds for them, so that no thread runs the library's code after
// it is gone.
void EndRemainingThreads();

// ------------------------------------------------ errors (posix_errors) ---

// Windows codes this backend gives besides those of the platform header.
constexpr std::uint32_t ErrorNotEnoughMemory = 8;
constexpr std::uint32_t ErrorInvalidParameter = 87;
constexpr std::uint32_t ErrorInsufficientBuffer = 122;
constexpr std::uint32_t ErrorModNotFound = 126;
constexpr std::uint32_t ErrorProcNotFound = 127;
constexpr std::uint32_t ErrorAlreadyExists = 183;
constexpr std::uint32_t ErrorNotFound = 1168;
constexpr std::uint32_t ErrorInvalidWindowHandle = 1400;

// Sets the calling thread's last error, with no cause beyond its code.
void SetLastError(std::uint32_t code);
// An error whose cause this backend names itself (FormatMessageA gives it).
__attribute__((format(printf, 2, 3))) void SetLastReason(std::uint32_t code, const char* format,
                                                         ...);
// The error of an errno value, keeping the value for its text.
void SetLastErrno(int e);
// The same with a code of the caller's choice instead of the mapped one.
void SetLastErrnoAs(std::uint32_t code, int e);
// Fail the current call (result 0) with the error of errno, or with a code.
int FailErrno();
int Fail(std::uint32_t code);
// The same for calls whose result is a count or an id.
std::uint32_t FailCount(std::uint32_t code);

// --------------------------------------------------- time (posix_threads) ---

// Milliseconds of the monotonic clock.
std::uint64_t NowMs();

// ---------------------------------------------------------- handle objects ---

enum class Kind : std::uint32_t {
  File = 0x48584631,  // distinct tags, so that a stray pointer is not taken for a handle
  Port = 0x48585031,
  Event = 0x48584531,
  Thread = 0x48585431,
};

struct Object {
  explicit Object(Kind k) : kind(k) {}
  Kind kind;
};

struct FileObj : Object {
  explicit FileObj(int f) : Object(Kind::File), fd(f) {}
  int fd;
};

struct EventObj : Object {
  EventObj() : Object(Kind::Event) {}
  std::mutex m;
  std::condition_variable cv;
  bool signalled = false;
};

// A write the port has not finished: its bytes stay in the caller's buffer.
struct PendingWrite {
  Overlapped* ov;
  const std::uint8_t* data;
  std::uint32_t size;
  std::uint32_t done;
  std::uint64_t deadline;  // 0 = none
};

struct PortObj : Object {
  explicit PortObj(int f) : Object(Kind::Port), fd(f) {}
  int fd;
  std::mutex m;                      // guards everything below and the descriptor's use
  std::deque<PendingWrite> pending;  // in the order the bytes must leave
  std::uint32_t inQueue = 0;         // sizes asked for by SetupComm
  std::uint32_t outQueue = 0;
  CommTimeouts timeouts{};  // as last set; only the write fields act
  bool dtr = false;         // modem lines as last set (for ports without them)
  bool rts = false;
  bool haveCounts = false;  // line error counters seen by ClearCommError
  serial_icounter_struct counts{};
};

struct ThreadObj : Object {
  ThreadObj() : Object(Kind::Thread) {}
  std::atomic<int> refs{2};  // the handle and the running thread
  ThreadProc proc = nullptr;
  void* arg = nullptr;
  std::mutex m;
  std::condition_variable cv;  // wakes Sleep on termination, and waiters on the end
  bool ended = false;
  bool terminate = false;
  pid_t tid = 0;
};

// Overlapped status words, as the system keeps them in Overlapped::internal.
constexpr std::uintptr_t kStatusSuccess = 0;
constexpr std::uintptr_t kStatusPending = 0x103;
constexpr std::uintptr_t kStatusCancelled = 0xC0000120u;
constexpr std::uintptr_t kStatusDeviceError = 0xC0000185u;

inline Handle PseudoCurrentThread() {
  return reinterpret_cast<Handle>(~std::uintptr_t{1});  // (HANDLE)-2, as on Windows
}

inline Object* AsObject(Handle h) {
  if (h == nullptr || h == InvalidHandle() || h == PseudoCurrentThread()) return nullptr;
  return static_cast<Object*>(h);
}

template <typename T, Kind K>
T* As(Handle h) {
  Object* o = AsObject(h);
  return (o != nullptr && o->kind == K) ? static_cast<T*>(o) : nullptr;
}

inline PortObj* AsPort(Handle h) {
  return As<PortObj, Kind::Port>(h);
}
inline FileObj* AsFile(Handle h) {
  return As<FileObj, Kind::File>(h);
}
inline EventObj* AsEvent(Handle h) {
  return As<EventObj, Kind::Event>(h);
}
inline ThreadObj* AsThread(Handle h) {
  return As<ThreadObj, Kind::Thread>(h);
}

// Records the end of an operation in its Overlapped and signals its event
// (posix_files).
void Finish(Overlapped* ov, std::uintptr_t status, std::uint32_t transferred);
// GetOverlappedResult's answer for an ended operation's record.
int ResultOf(const Overlapped* ov, std::uint32_t* transferred);

// ------------------------------------------- threads, events (posix_threads) ---

// Sets or clears an event; null or another kind of handle is ignored.
void SignalEvent(Handle h, bool on);
// A thread asked to end (TerminateThread) stops here, at its next waiting call.
void TerminationPoint();
// Drops one reference to a thread record (its handle's or its thread's).
void ReleaseThread(ThreadObj* t);

// ------------------------------------------------- serial ports (posix_serial_*) ---

// Opens the device "\\.\name" names (posix_serial_port): COMn (1 to 255)
// through the INI mapping, any other name as /dev/name; it must be a terminal,
// and is opened exclusively with the open flags given.
Handle OpenDevice(const char* name, int flags);
// The port object of an open terminal, locked against other opens when
// exclusive; InvalidHandle() (fd closed, error set) when it cannot be had.
Handle OpenPort(int fd, bool exclusive);

// The port halves of ReadFile, WriteFile, GetOverlappedResult, CancelIoEx
// and CloseHandle (posix_serial_io).
int ReadPort(PortObj* p, void* buffer, std::uint32_t toRead, std::uint32_t* read, Overlapped* ov);
int WritePort(PortObj* p, const void* data, std::uint32_t toWrite, std::uint32_t* written,
              Overlapped* ov);
int PortResult(PortObj* p, Overlapped* ov, std::uint32_t* transferred, int wait);
int CancelPort(PortObj* p, Overlapped* ov);
int ClosePort(PortObj* p);
// Ends the port's unfinished writes (or only the one of `only`) as
// cancelled. Call with p->m held.
void CancelPending(PortObj* p, const Overlapped* only);

// Runs a comm call's body on the port behind `port` with the port's lock
// held, and returns what the body returns. A handle that is not a port fails
// the call with ErrorInvalidHandle.
template <typename Body>
int OnPort(Handle port, Body body) {
  PortObj* p = AsPort(port);
  if (p == nullptr) return Fail(ErrorInvalidHandle);
  const std::lock_guard<std::mutex> lock(p->m);
  return body(p);
}

// The same for a call that needs a record to fill or to read: a null one
// fails the call with ErrorInvalidParameter (after the handle is checked).
template <typename Body>
int OnPort(Handle port, const void* record, Body body) {
  PortObj* p = AsPort(port);
  if (p == nullptr) return Fail(ErrorInvalidHandle);
  if (record == nullptr) return Fail(ErrorInvalidParameter);
  const std::lock_guard<std::mutex> lock(p->m);
  return body(p);
}

// ------------------------------------------------------ paths (posix_modules) ---

// path made absolute against the current folder, and normalised.
std::string Absolute(const char* path);

}  // namespace plat::posix
