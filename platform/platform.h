// The platform layer: every operating-system service the module uses.
//
// The core (module/, serial/, panel/) includes only this header. Exactly one
// backend implements it per target: platform/win32 (the real DLL),
// platform/sim (deterministic simulation for the tests) or platform/posix
// (Linux tools and real serial devices). The names and argument orders follow
// the Windows calls the module was designed against, so that the core reads
// like the protocol description and a test can check calls and arguments.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat {

// ---------------------------------------------------------------- handles ---

using Handle = void*;        // file, port, thread or event
using ModuleHandle = void*;  // a loaded library
using ProcAddress = void (*)();

// The value CreateFileA returns on failure.
inline Handle InvalidHandle() {
  return reinterpret_cast<Handle>(~std::uintptr_t{0});
}

// ------------------------------------------------------------ error codes ---

constexpr std::uint32_t ErrorFileNotFound = 2;
constexpr std::uint32_t ErrorPathNotFound = 3;
constexpr std::uint32_t ErrorAccessDenied = 5;
constexpr std::uint32_t ErrorInvalidHandle = 6;
constexpr std::uint32_t ErrorGenFailure = 31;
constexpr std::uint32_t ErrorOperationAborted = 995;
constexpr std::uint32_t ErrorIoIncomplete = 996;
constexpr std::uint32_t ErrorIoPending = 997;

std::uint32_t GetLastError();

// The system's text for an error code, as FormatMessageA gives it from the
// system's messages: at most size - 1 characters and a NUL, line end
// included where the system has one. The result is the number of characters,
// 0 when the system has no text for the code. Where an error comes with a
// more precise cause than its code (the POSIX backend keeps the errno value
// and its own reasons), the text is that cause's, for the last error of the
// calling thread.
std::uint32_t FormatMessageA(std::uint32_t error, char* buffer, std::uint32_t size);

// ------------------------------------------------------------------ files ---

// CreateFileA access, share, disposition and flag values.
constexpr std::uint32_t GenericRead = 0x80000000u;
constexpr std::uint32_t GenericWrite = 0x40000000u;
constexpr std::uint32_t FileShareRead = 0x1;
constexpr std::uint32_t CreateAlways = 2;
constexpr std::uint32_t OpenExisting = 3;
constexpr std::uint32_t FileAttributeNormal = 0x80;
constexpr std::uint32_t FileFlagOverlapped = 0x40000000u;

// Record of one overlapped operation; the same layout as the Windows record,
// so the win32 backend hands it to the system as it is.
struct Overlapped {
  std::uintptr_t internal = 0;
  std::uintptr_t internalHigh = 0;
  std::uint32_t offset = 0;
  std::uint32_t offsetHigh = 0;
  Handle event = nullptr;  // signalled when the operation ends; null = none
};

// Opens a file or a device ("\\.\COMn"). No security attributes, no template.
Handle CreateFileA(const char* path, std::uint32_t access, std::uint32_t shareMode,
                   std::uint32_t disposition, std::uint32_t flagsAndAttributes);
// Results are non-zero on success, as on Windows.
int ReadFile(Handle h, void* buffer, std::uint32_t toRead, std::uint32_t* read, Overlapped* ov);
int WriteFile(Handle h, const void* data, std::uint32_t toWrite, std::uint32_t* written,
              Overlapped* ov);
int GetOverlappedResult(Handle h, Overlapped* ov, std::uint32_t* transferred, int wait);
int CancelIoEx(Handle h, Overlapped* ov);
// Whether the operation of the record has ended, as HasOverlappedIoCompleted
// tells on Windows: the system no longer writes the record or its buffer.
// Needs no handle: a record whose port was closed can still be asked.
int OperationEnded(const Overlapped* ov);
int CloseHandle(Handle h);
// Size of an open file in bytes.
int GetFileSizeEx(Handle h, std::uint64_t* size);

// ----------------------------------------------------------------- events ---

constexpr std::uint32_t WaitObject0 = 0;
constexpr std::uint32_t WaitTimeout = 258;

// A manual-reset event, initially clear; used to wait for an overlapped read
// and to wake the module's link thread.
Handle CreateEventA();
int SetEvent(Handle event);
int ResetEvent(Handle event);
// Waits until the event is set, or the thread (a handle from CreateThread)
// has ended, or the time runs out.
std::uint32_t WaitForSingleObject(Handle h, std::uint32_t milliseconds);

// ------------------------------------------------------------ serial port ---

// Device settings; the same layout as the Windows DCB. The bit fields of the
// Windows record are kept as one flag word.
struct Dcb {
  std::uint32_t length = sizeof(Dcb);
  std::uint32_t baudRate = 0;
  std::uint32_t flags = 0;  // see the Dcb* flag constants below
  std::uint16_t reserved = 0;
  std::uint16_t xonLim = 0;
  std::uint16_t xoffLim = 0;
  std::uint8_t byteSize = 0;
  std::uint8_t parity = 0;
  std::uint8_t stopBits = 0;
  char xonChar = 0;
  char xoffChar = 0;
  char errorChar = 0;
  char eofChar = 0;
  char evtChar = 0;
  std::uint16_t reserved1 = 0;
};
static_assert(sizeof(Dcb) == 28, "Dcb must keep the Windows layout");

// Flag word of Dcb.
constexpr std::uint32_t DcbBinary = 0x0001;
constexpr std::uint32_t DcbParity = 0x0002;
constexpr std::uint32_t DcbOutxCtsFlow = 0x0004;
constexpr std::uint32_t DcbOutxDsrFlow = 0x0008;
constexpr std::uint32_t DcbDtrControlMask = 0x0030;  // 1 = enable, 2 = handshake
constexpr std::uint32_t DcbDsrSensitivity = 0x0040;
constexpr std::uint32_t DcbTxContinueOnXoff = 0x0080;
constexpr std::uint32_t DcbOutX = 0x0100;
constexpr std::uint32_t DcbInX = 0x0200;
constexpr std::uint32_t DcbErrorChar = 0x0400;
constexpr std::uint32_t DcbNull = 0x0800;
constexpr std::uint32_t DcbRtsControlMask = 0x3000;  // 1 = enable, 2 = handshake, 3 = toggle
constexpr std::uint32_t DcbAbortOnError = 0x4000;
constexpr std::uint32_t DcbDtrControlEnable = 0x0010;  // DcbDtrControlMask field = 1
constexpr std::uint32_t DcbRtsControlEnable = 0x1000;  // DcbRtsControlMask field = 1
constexpr std::uint8_t NoParity = 0;
constexpr std::uint8_t OneStopBit = 0;

struct CommTimeouts {
  std::uint32_t readIntervalTimeout = 0;
  std::uint32_t readTotalTimeoutMultiplier = 0;
  std::uint32_t readTotalTimeoutConstant = 0;
  std::uint32_t writeTotalTimeoutMultiplier = 0;
  std::uint32_t writeTotalTimeoutConstant = 0;
};

// The parts of the device properties record the module uses.
struct CommProp {
  std::uint16_t packetLength = 0;    // set by the caller before the call
  std::uint32_t currentTxQueue = 0;  // transmit queue size in bytes
  std::uint32_t currentRxQueue = 0;
};

// Queue counts reported by ClearCommError.
struct ComStat {
  std::uint32_t inQueue = 0;
  std::uint32_t outQueue = 0;
};

constexpr std::uint32_t PurgeTxAbort = 0x0001;
constexpr std::uint32_t PurgeRxAbort = 0x0002;
constexpr std::uint32_t PurgeTxClear = 0x0004;
constexpr std::uint32_t PurgeRxClear = 0x0008;

constexpr std::uint32_t SetRts = 3;
constexpr std::uint32_t ClrRts = 4;
constexpr std::uint32_t SetDtr = 5;
constexpr std::uint32_t ClrDtr = 6;

int SetupComm(Handle port, std::uint32_t inQueue, std::uint32_t outQueue);
int GetCommState(Handle port, Dcb* dcb);
int SetCommState(Handle port, const Dcb* dcb);
int BuildCommDCBA(const char* mode, Dcb* dcb);
int GetCommProperties(Handle port, CommProp* prop);
int GetCommTimeouts(Handle port, CommTimeouts* timeouts);
int SetCommTimeouts(Handle port, const CommTimeouts* timeouts);
int PurgeComm(Handle port, std::uint32_t flags);
int EscapeCommFunction(Handle port, std::uint32_t function);
// errors receives the line error flags; stat may be null.
int ClearCommError(Handle port, std::uint32_t* errors, ComStat* stat);
// What a device name such as "COM3" stands for on this system (the first
// target only), NUL-terminated; the result is its length, 0 when the name
// stands for nothing.
std::uint32_t QueryDosDeviceA(const char* deviceName, char* target, std::uint32_t size);

// ---------------------------------------------------- threads, time, locks ---

using ThreadProc = std::uint32_t (*)(void* arg);
constexpr int ThreadPriorityHighest = 2;

// Starts a thread at once with default attributes and stack. The thread
// keeps the module that holds its code loaded until it has ended, so that
// one left to finish a blocking call after the stop never runs code that
// the host has unloaded.
Handle CreateThread(ThreadProc proc, void* arg);
Handle GetCurrentThread();
int SetThreadPriority(Handle thread, int priority);
int TerminateThread(Handle thread, std::uint32_t exitCode);

void Sleep(std::uint32_t milliseconds);
// Milliseconds since the system started; wraps after about 49.7 days.
std::uint32_t GetTickCount();

// Opaque storage of a critical section; each backend keeps its own lock in it.
struct CriticalSection {
  alignas(16) unsigned char storage[64];
};
void InitializeCriticalSection(CriticalSection* cs);
void EnterCriticalSection(CriticalSection* cs);
void LeaveCriticalSection(CriticalSection* cs);
void DeleteCriticalSection(CriticalSection* cs);

// ----------------------------------------------------------------- timers ---

// Thread timers without a window: the procedure runs from the message
// dispatch of the thread that armed the timer, every period until killed.
using TimerProc = void (*)(void* window, std::uint32_t message, std::uintptr_t id,
                           std::uint32_t time);
// With a null window and id 0 the result is a new timer id (0 on failure).
std::uintptr_t SetTimer(void* window, std::uintptr_t id, std::uint32_t milliseconds,
                        TimerProc proc);
int KillTimer(void* window, std::uintptr_t id);
// Called at every host tick. Where the host thread dispatches its own
// messages (Windows, and the simulation, whose tests dispatch them) this does
// nothing; a backend without a message loop runs its due timers here.
void DispatchTimerMessages();

// ---------------------------------------------------------- INI profiles ---

// Reads [section] key= from the INI file at path into buffer (NUL-terminated,
// at most size - 1 characters) and returns the number of characters copied.
// A missing key yields the default; a present empty key yields no characters.
std::uint32_t GetPrivateProfileStringA(const char* section, const char* key,
                                       const char* defaultValue, char* buffer, std::uint32_t size,
                                       const char* path);
// Writes key=value into [section]; a null value deletes the key.
int WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                               const char* path);

// ------------------------------------------------------- modules, output ---

constexpr std::uint32_t ReasonProcessDetach = 0;
constexpr std::uint32_t ReasonProcessAttach = 1;

// Full path of the module file; result = characters copied (size when cut).
std::uint32_t GetModuleFileNameA(ModuleHandle module, char* buffer, std::uint32_t size);
// Finds a library already loaded in the process by its module name.
ModuleHandle GetModuleHandleA(const char* name);
ProcAddress GetProcAddress(ModuleHandle module, const char* name);
int DisableThreadLibraryCalls(ModuleHandle module);
void OutputDebugStringA(const char* text);

}  // namespace plat
