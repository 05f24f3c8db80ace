// The Windows backend of the platform layer: each plat:: call goes to the
// Windows function of the same name. The only work done here is converting
// records whose types differ (DWORD vs uint32_t, bit fields, callbacks of
// another calling convention); Overlapped is handed to the system as it is.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "platform/platform.h"

namespace plat {

// ------------------------------------------------------- layout checks ---

static_assert(~std::uintptr_t{0} == static_cast<std::uintptr_t>(static_cast<LONG_PTR>(-1)),
              "InvalidHandle() must be INVALID_HANDLE_VALUE");
static_assert(sizeof(Handle) == sizeof(HANDLE));

// Overlapped is passed to the system by pointer and written by it while an
// operation is in flight, so the two records must be the same.
static_assert(sizeof(Overlapped) == sizeof(OVERLAPPED));
static_assert(alignof(Overlapped) == alignof(OVERLAPPED));
static_assert(offsetof(Overlapped, internal) == offsetof(OVERLAPPED, Internal));
static_assert(offsetof(Overlapped, internalHigh) == offsetof(OVERLAPPED, InternalHigh));
static_assert(offsetof(Overlapped, offset) == offsetof(OVERLAPPED, Offset));
static_assert(offsetof(Overlapped, offsetHigh) == offsetof(OVERLAPPED, OffsetHigh));
static_assert(offsetof(Overlapped, event) == offsetof(OVERLAPPED, hEvent));

// Dcb keeps the DCB layout; the bit fields of DCB sit in the 32-bit word
// between BaudRate and wReserved, which is Dcb::flags.
constexpr std::size_t kDcbFlagsOffset = 8;
static_assert(sizeof(Dcb) == sizeof(DCB));
static_assert(offsetof(Dcb, length) == offsetof(DCB, DCBlength));
static_assert(offsetof(Dcb, baudRate) == offsetof(DCB, BaudRate));
static_assert(offsetof(Dcb, flags) == kDcbFlagsOffset);
static_assert(offsetof(DCB, BaudRate) + sizeof(DWORD) == kDcbFlagsOffset);
static_assert(offsetof(DCB, wReserved) == kDcbFlagsOffset + sizeof(std::uint32_t));
static_assert(offsetof(Dcb, reserved) == offsetof(DCB, wReserved));
static_assert(offsetof(Dcb, xonLim) == offsetof(DCB, XonLim));
static_assert(offsetof(Dcb, xoffLim) == offsetof(DCB, XoffLim));
static_assert(offsetof(Dcb, byteSize) == offsetof(DCB, ByteSize));
static_assert(offsetof(Dcb, parity) == offsetof(DCB, Parity));
static_assert(offsetof(Dcb, stopBits) == offsetof(DCB, StopBits));
static_assert(offsetof(Dcb, xonChar) == offsetof(DCB, XonChar));
static_assert(offsetof(Dcb, xoffChar) == offsetof(DCB, XoffChar));
static_assert(offsetof(Dcb, errorChar) == offsetof(DCB, ErrorChar));
static_assert(offsetof(Dcb, eofChar) == offsetof(DCB, EofChar));
static_assert(offsetof(Dcb, evtChar) == offsetof(DCB, EvtChar));
static_assert(offsetof(Dcb, reserved1) == offsetof(DCB, wReserved1));

static_assert(sizeof(CRITICAL_SECTION) <= sizeof(CriticalSection::storage),
              "CRITICAL_SECTION must fit the opaque storage");
static_assert(alignof(CRITICAL_SECTION) <= alignof(CriticalSection),
              "the opaque storage must be aligned for CRITICAL_SECTION");

namespace {

OVERLAPPED* Native(Overlapped* ov) {
  return reinterpret_cast<OVERLAPPED*>(ov);
}

// DCB and Dcb have the same layout, but are copied field by field rather than
// aliased: the bit-field word goes over as raw bytes.
DCB ToNative(const Dcb& in) {
  DCB out{};
  out.DCBlength = in.length;
  out.BaudRate = in.baudRate;
  std::memcpy(reinterpret_cast<unsigned char*>(&out) + kDcbFlagsOffset, &in.flags,
              sizeof(in.flags));
  out.wReserved = in.reserved;
  out.XonLim = in.xonLim;
  out.XoffLim = in.xoffLim;
  out.ByteSize = in.byteSize;
  out.Parity = in.parity;
  out.StopBits = in.stopBits;
  out.XonChar = in.xonChar;
  out.XoffChar = in.xoffChar;
  out.ErrorChar = in.errorChar;
  out.EofChar = in.eofChar;
  out.EvtChar = in.evtChar;
  out.wReserved1 = in.reserved1;
  return out;
}

void FromNative(const DCB& in, Dcb* out) {
  out->length = in.DCBlength;
  out->baudRate = in.BaudRate;
  std::memcpy(&out->flags, reinterpret_cast<const unsigned char*>(&in) + kDcbFlagsOffset,
              sizeof(out->flags));
  out->reserved = in.wReserved;
  out->xonLim = in.XonLim;
  out->xoffLim = in.XoffLim;
  out->byteSize = in.ByteSize;
  out->parity = in.Parity;
  out->stopBits = in.StopBits;
  out->xonChar = in.XonChar;
  out->xoffChar = in.XoffChar;
  out->errorChar = in.ErrorChar;
  out->eofChar = in.EofChar;
  out->evtChar = in.EvtChar;
  out->reserved1 = in.wReserved1;
}

CRITICAL_SECTION* Native(CriticalSection* cs) {
  return std::launder(reinterpret_cast<CRITICAL_SECTION*>(cs->storage));
}

// ------------------------------------------------------------- threads ---

// What the thread trampoline needs: our procedure, its argument, and the
// reference to our module that the thread holds (null in a program).
struct ThreadStart {
  ThreadProc proc;
  void* arg;
  HMODULE module;
};

DWORD WINAPI ThreadTrampoline(LPVOID param) {
  const ThreadStart start = *static_cast<ThreadStart*>(param);
  delete static_cast<ThreadStart*>(param);
  const DWORD code = start.proc(start.arg);
  // The reference is given back by the call that ends the thread, so that
  // no code of the module runs once it may be unloaded.
  if (start.module != nullptr) ::FreeLibraryAndExitThread(start.module, code);
  return code;
}

// A counted reference to the DLL that holds this code, or null when the code
// is linked into the program itself (a program is never unloaded).
HMODULE ReferenceOwnModule() {
  const auto address = reinterpret_cast<LPCWSTR>(&ThreadTrampoline);
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          address, &module) ||
      module == ::GetModuleHandleW(nullptr)) {
    return nullptr;
  }
  return ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, address, &module) ? module
                                                                                        : nullptr;
}

// --------------------------------------------------------------- timers ---

// Armed timers and their procedures. Each thread arms and dispatches its own
// timers, but any thread may arm one, so the table is guarded by a slim lock
// (statically initialised: nothing to set up or tear down in the library
// entry). The lock is never held while a procedure runs, so a procedure may
// arm or kill timers itself.
constexpr int kTimerSlots = 16;

struct TimerSlot {
  HWND window;
  UINT_PTR id;
  TimerProc proc;  // null = slot free
};

SRWLOCK gTimerLock = SRWLOCK_INIT;
TimerSlot gTimers[kTimerSlots] = {};

// The slot of the timer (window, id), or null. Call with the lock held.
TimerSlot* FindTimer(HWND window, UINT_PTR id) {
  for (TimerSlot& slot : gTimers) {
    if (slot.proc != nullptr && slot.window == window && slot.id == id) return &slot;
  }
  return nullptr;
}

TimerSlot* FreeTimerSlot() {
  for (TimerSlot& slot : gTimers) {
    if (slot.proc == nullptr) return &slot;
  }
  return nullptr;
}

// The one TIMERPROC handed to the system; a timer message that arrives after
// its timer was killed finds no slot and is ignored.
VOID CALLBACK TimerTrampoline(HWND window, UINT message, UINT_PTR id, DWORD time) {
  ::AcquireSRWLockShared(&gTimerLock);
  const TimerSlot* slot = FindTimer(window, id);
  const TimerProc proc = slot != nullptr ? slot->proc : nullptr;
  ::ReleaseSRWLockShared(&gTimerLock);
  if (proc != nullptr) proc(window, message, id, time);
}

}  // namespace

// ------------------------------------------------------------ error codes ---

std::uint32_t GetLastError() {
  return ::GetLastError();
}

std::uint32_t FormatMessageA(std::uint32_t error, char* buffer, std::uint32_t size) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  return ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                          error, 0, buffer, size, nullptr);
}

// ------------------------------------------------------------------ files ---

Handle CreateFileA(const char* path, std::uint32_t access, std::uint32_t shareMode,
                   std::uint32_t disposition, std::uint32_t flagsAndAttributes) {
  return ::CreateFileA(path, access, shareMode, nullptr, disposition, flagsAndAttributes, nullptr);
}

// The byte counts are DWORDs for the system; they are written only while the
// call runs (an overlapped result arrives in the Overlapped record instead).
int ReadFile(Handle h, void* buffer, std::uint32_t toRead, std::uint32_t* read, Overlapped* ov) {
  DWORD count = 0;
  const BOOL ok = ::ReadFile(h, buffer, toRead, read != nullptr ? &count : nullptr, Native(ov));
  if (read != nullptr) *read = count;
  return ok;
}

int WriteFile(Handle h, const void* data, std::uint32_t toWrite, std::uint32_t* written,
              Overlapped* ov) {
  DWORD count = 0;
  const BOOL ok = ::WriteFile(h, data, toWrite, written != nullptr ? &count : nullptr, Native(ov));
  if (written != nullptr) *written = count;
  return ok;
}

int GetOverlappedResult(Handle h, Overlapped* ov, std::uint32_t* transferred, int wait) {
  DWORD count = 0;
  const BOOL ok = ::GetOverlappedResult(h, Native(ov), &count, wait != 0 ? TRUE : FALSE);
  if (transferred != nullptr) *transferred = count;
  return ok;
}

int CancelIoEx(Handle h, Overlapped* ov) {
  return ::CancelIoEx(h, Native(ov));
}

int OperationEnded(const Overlapped* ov) {
  return ov->internal != static_cast<std::uintptr_t>(STATUS_PENDING);
}

int CloseHandle(Handle h) {
  return ::CloseHandle(h);
}

int GetFileSizeEx(Handle h, std::uint64_t* size) {
  LARGE_INTEGER n{};
  if (!::GetFileSizeEx(h, &n)) return 0;
  *size = static_cast<std::uint64_t>(n.QuadPart);
  return 1;
}

// ----------------------------------------------------------------- events ---

Handle CreateEventA() {
  return ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

int SetEvent(Handle event) {
  return ::SetEvent(event);
}

int ResetEvent(Handle event) {
  return ::ResetEvent(event);
}

std::uint32_t WaitForSingleObject(Handle h, std::uint32_t milliseconds) {
  return ::WaitForSingleObject(h, milliseconds);
}

// ------------------------------------------------------------ serial port ---

int SetupComm(Handle port, std::uint32_t inQueue, std::uint32_t outQueue) {
  return ::SetupComm(port, inQueue, outQueue);
}

int GetCommState(Handle port, Dcb* dcb) {
  DCB native{};
  native.DCBlength = sizeof(DCB);
  if (!::GetCommState(port, &native)) return 0;
  FromNative(native, dcb);
  return 1;
}

int SetCommState(Handle port, const Dcb* dcb) {
  DCB native = ToNative(*dcb);
  return ::SetCommState(port, &native);
}

// BuildCommDCBA changes only what the mode string names, so the caller's
// record goes in and comes back.
int BuildCommDCBA(const char* mode, Dcb* dcb) {
  DCB native = ToNative(*dcb);
  if (!::BuildCommDCBA(mode, &native)) return 0;
  FromNative(native, dcb);
  return 1;
}

int GetCommProperties(Handle port, CommProp* prop) {
  // The driver may fill as many bytes as wPacketLength says, so the record
  // has room behind it; a larger request is cut to that room.
  union {
    COMMPROP prop;
    unsigned char bytes[1024];
  } native;
  std::memset(&native, 0, sizeof(native));
  const std::size_t wanted = prop->packetLength;
  native.prop.wPacketLength = static_cast<WORD>(wanted < sizeof(native) ? wanted : sizeof(native));
  if (!::GetCommProperties(port, &native.prop)) return 0;
  prop->currentTxQueue = native.prop.dwCurrentTxQueue;
  prop->currentRxQueue = native.prop.dwCurrentRxQueue;
  return 1;
}

int GetCommTimeouts(Handle port, CommTimeouts* timeouts) {
  COMMTIMEOUTS native{};
  if (!::GetCommTimeouts(port, &native)) return 0;
  timeouts->readIntervalTimeout = native.ReadIntervalTimeout;
  timeouts->readTotalTimeoutMultiplier = native.ReadTotalTimeoutMultiplier;
  timeouts->readTotalTimeoutConstant = native.ReadTotalTimeoutConstant;
  timeouts->writeTotalTimeoutMultiplier = native.WriteTotalTimeoutMultiplier;
  timeouts->writeTotalTimeoutConstant = native.WriteTotalTimeoutConstant;
  return 1;
}

int SetCommTimeouts(Handle port, const CommTimeouts* timeouts) {
  COMMTIMEOUTS native{};
  native.ReadIntervalTimeout = timeouts->readIntervalTimeout;
  native.ReadTotalTimeoutMultiplier = timeouts->readTotalTimeoutMultiplier;
  native.ReadTotalTimeoutConstant = timeouts->readTotalTimeoutConstant;
  native.WriteTotalTimeoutMultiplier = timeouts->writeTotalTimeoutMultiplier;
  native.WriteTotalTimeoutConstant = timeouts->writeTotalTimeoutConstant;
  return ::SetCommTimeouts(port, &native);
}

int PurgeComm(Handle port, std::uint32_t flags) {
  return ::PurgeComm(port, flags);
}

int EscapeCommFunction(Handle port, std::uint32_t function) {
  return ::EscapeCommFunction(port, function);
}

int ClearCommError(Handle port, std::uint32_t* errors, ComStat* stat) {
  DWORD nativeErrors = 0;
  COMSTAT nativeStat{};
  if (!::ClearCommError(port, &nativeErrors, &nativeStat)) return 0;
  if (errors != nullptr) *errors = nativeErrors;
  if (stat != nullptr) {
    stat->inQueue = nativeStat.cbInQue;
    stat->outQueue = nativeStat.cbOutQue;
  }
  return 1;
}

// The system answers with a list of targets, each NUL-terminated; the first
// one is kept.
std::uint32_t QueryDosDeviceA(const char* deviceName, char* target, std::uint32_t size) {
  if (target == nullptr || size == 0) return 0;
  target[0] = '\0';
  if (::QueryDosDeviceA(deviceName, target, size) == 0) return 0;
  target[size - 1] = '\0';
  return static_cast<std::uint32_t>(std::strlen(target));
}

// ---------------------------------------------------- threads, time, locks ---

// Our thread procedure is not WINAPI-typed: a small heap record carries it to
// a trampoline, which frees the record before running the procedure.
Handle CreateThread(ThreadProc proc, void* arg) {
  auto* start = new (std::nothrow) ThreadStart{proc, arg, nullptr};
  if (start == nullptr) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  start->module = ReferenceOwnModule();
  HANDLE thread = ::CreateThread(nullptr, 0, &ThreadTrampoline, start, 0, nullptr);
  if (thread == nullptr) {
    const DWORD error = ::GetLastError();
    if (start->module != nullptr) ::FreeLibrary(start->module);
    delete start;
    ::SetLastError(error);
  }
  return thread;
}

Handle GetCurrentThread() {
  return ::GetCurrentThread();
}

int SetThreadPriority(Handle thread, int priority) {
  return ::SetThreadPriority(thread, priority);
}

int TerminateThread(Handle thread, std::uint32_t exitCode) {
  return ::TerminateThread(thread, exitCode);
}

void Sleep(std::uint32_t milliseconds) {
  ::Sleep(milliseconds);
}

std::uint32_t GetTickCount() {
  return ::GetTickCount();
}

void InitializeCriticalSection(CriticalSection* cs) {
  ::InitializeCriticalSection(new (cs->storage) CRITICAL_SECTION);
}

void EnterCriticalSection(CriticalSection* cs) {
  ::EnterCriticalSection(Native(cs));
}

void LeaveCriticalSection(CriticalSection* cs) {
  ::LeaveCriticalSection(Native(cs));
}

void DeleteCriticalSection(CriticalSection* cs) {
  ::DeleteCriticalSection(Native(cs));
}

// ----------------------------------------------------------------- timers ---

std::uintptr_t SetTimer(void* window, std::uintptr_t id, std::uint32_t milliseconds,
                        TimerProc proc) {
  HWND hwnd = static_cast<HWND>(window);
  ::AcquireSRWLockExclusive(&gTimerLock);
  // A procedure needs a slot: the timer's own when it is re-armed, else a free one.
  TimerSlot* slot = nullptr;
  if (proc != nullptr) {
    slot = FindTimer(hwnd, id);
    if (slot == nullptr) slot = FreeTimerSlot();
    if (slot == nullptr) {
      ::ReleaseSRWLockExclusive(&gTimerLock);
      ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
  }
  // Only this thread dispatches the new timer, and it is here: nothing can
  // look the id up before the slot is filled.
  const UINT_PTR armed =
      ::SetTimer(hwnd, id, milliseconds, proc != nullptr ? &TimerTrampoline : nullptr);
  if (armed != 0) {
    TimerSlot* earlier = FindTimer(hwnd, armed);
    if (earlier != nullptr && earlier != slot) earlier->proc = nullptr;
    if (slot != nullptr) *slot = TimerSlot{hwnd, armed, proc};
  }
  ::ReleaseSRWLockExclusive(&gTimerLock);
  return armed;
}

int KillTimer(void* window, std::uintptr_t id) {
  HWND hwnd = static_cast<HWND>(window);
  ::AcquireSRWLockExclusive(&gTimerLock);
  TimerSlot* slot = FindTimer(hwnd, id);
  if (slot != nullptr) slot->proc = nullptr;
  ::ReleaseSRWLockExclusive(&gTimerLock);
  return ::KillTimer(hwnd, id);
}

// The host thread dispatches its messages; the timers run from there.
void DispatchTimerMessages() {}

// ---------------------------------------------------------- INI profiles ---

std::uint32_t GetPrivateProfileStringA(const char* section, const char* key,
                                       const char* defaultValue, char* buffer, std::uint32_t size,
                                       const char* path) {
  return ::GetPrivateProfileStringA(section, key, defaultValue, buffer, size, path);
}

int WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                               const char* path) {
  return ::WritePrivateProfileStringA(section, key, value, path);
}

// ------------------------------------------------------- modules, output ---

std::uint32_t GetModuleFileNameA(ModuleHandle module, char* buffer, std::uint32_t size) {
  return ::GetModuleFileNameA(static_cast<HMODULE>(module), buffer, size);
}

ModuleHandle GetModuleHandleA(const char* name) {
  return ::GetModuleHandleA(name);
}

ProcAddress GetProcAddress(ModuleHandle module, const char* name) {
  return reinterpret_cast<ProcAddress>(::GetProcAddress(static_cast<HMODULE>(module), name));
}

int DisableThreadLibraryCalls(ModuleHandle module) {
#if defined(_MSC_VER) && !defined(_DLL)
  // The static MSVC runtime frees its per-thread data on thread detach, so a
  // DLL linked with it must keep those notifications.
  (void)module;
  return 1;
#else
  return ::DisableThreadLibraryCalls(static_cast<HMODULE>(module));
#endif
}

void OutputDebugStringA(const char* text) {
  ::OutputDebugStringA(text);
}

}  // namespace plat
