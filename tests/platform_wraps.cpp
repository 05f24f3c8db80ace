// Marks every platform call of the module core as the platform's work for
// the allocation counter (alloc_counter::PlatformScope), so that what the
// simulation allocates for its own bookkeeping is counted apart from what the
// module allocates.
//
// A binary gets these wraps by linking this file with -Wl,--wrap=SYMBOL for
// every symbol named in an HX_WRAP line below (platform_wraps.cmake reads the
// names from this file). The linker then sends the core's calls of
// plat::NAME to __wrap_SYMBOL, which opens a scope and calls __real_SYMBOL,
// the backend's function. A platform call of the core without a line here is
// counted as the module's: a missing line can only make the module's count
// larger, never hide an allocation of the module.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "alloc_counter.h"
#include "platform/platform.h"

// HX_WRAPPED(name, mangled symbol) names a symbol whose wrap is written out
// by hand below; HX_WRAP(name, mangled symbol, result, (parameters),
// (arguments)) writes one that only opens a scope.
#define HX_WRAPPED(name, symbol)
// HX_WRAP(name, mangled symbol, result, (parameters), (arguments))
#define HX_WRAP(name, symbol, result, params, args) \
  extern "C" result __real_##symbol params;         \
  extern "C" result __wrap_##symbol params {        \
    const alloc_counter::PlatformScope scope;       \
    return __real_##symbol args;                    \
  }

HX_WRAP(CancelIoEx, _ZN4plat10CancelIoExEPvPNS_10OverlappedE, int,
        (plat::Handle h, plat::Overlapped* ov), (h, ov))
HX_WRAP(CloseHandle, _ZN4plat11CloseHandleEPv, int, (plat::Handle h), (h))
HX_WRAP(CreateFileA, _ZN4plat11CreateFileAEPKcjjjj, plat::Handle,
        (const char* path, std::uint32_t access, std::uint32_t share, std::uint32_t disposition,
         std::uint32_t flags),
        (path, access, share, disposition, flags))
HX_WRAP(CreateEventA, _ZN4plat12CreateEventAEv, plat::Handle, (), ())
HX_WRAP(CreateThread, _ZN4plat12CreateThreadEPFjPvES0_, plat::Handle,
        (plat::ThreadProc proc, void* arg), (proc, arg))
HX_WRAP(GetCommState, _ZN4plat12GetCommStateEPvPNS_3DcbE, int, (plat::Handle port, plat::Dcb* dcb),
        (port, dcb))
HX_WRAP(GetLastError, _ZN4plat12GetLastErrorEv, std::uint32_t, (), ())
HX_WRAP(GetTickCount, _ZN4plat12GetTickCountEv, std::uint32_t, (), ())
HX_WRAP(SetCommState, _ZN4plat12SetCommStateEPvPKNS_3DcbE, int,
        (plat::Handle port, const plat::Dcb* dcb), (port, dcb))
HX_WRAP(BuildCommDCBA, _ZN4plat13BuildCommDCBAEPKcPNS_3DcbE, int,
        (const char* mode, plat::Dcb* dcb), (mode, dcb))
HX_WRAP(ClearCommError, _ZN4plat14ClearCommErrorEPvPjPNS_7ComStatE, int,
        (plat::Handle port, std::uint32_t* errors, plat::ComStat* stat), (port, errors, stat))
HX_WRAP(FormatMessageA, _ZN4plat14FormatMessageAEjPcj, std::uint32_t,
        (std::uint32_t error, char* buffer, std::uint32_t size), (error, buffer, size))
HX_WRAP(GetFileSizeEx, _ZN4plat13GetFileSizeExEPvPm, int, (plat::Handle h, std::uint64_t* size),
        (h, size))
HX_WRAP(QueryDosDeviceA, _ZN4plat15QueryDosDeviceAEPKcPcj, std::uint32_t,
        (const char* name, char* target, std::uint32_t size), (name, target, size))
HX_WRAP(GetProcAddress, _ZN4plat14GetProcAddressEPvPKc, plat::ProcAddress,
        (plat::ModuleHandle module, const char* name), (module, name))
HX_WRAP(GetCommTimeouts, _ZN4plat15GetCommTimeoutsEPvPNS_12CommTimeoutsE, int,
        (plat::Handle port, plat::CommTimeouts* t), (port, t))
HX_WRAP(SetCommTimeouts, _ZN4plat15SetCommTimeoutsEPvPKNS_12CommTimeoutsE, int,
        (plat::Handle port, const plat::CommTimeouts* t), (port, t))
HX_WRAP(TerminateThread, _ZN4plat15TerminateThreadEPvj, int,
        (plat::Handle thread, std::uint32_t code), (thread, code))
HX_WRAP(GetCurrentThread, _ZN4plat16GetCurrentThreadEv, plat::Handle, (), ())
HX_WRAP(GetModuleHandleA, _ZN4plat16GetModuleHandleAEPKc, plat::ModuleHandle, (const char* name),
        (name))
HX_WRAP(GetCommProperties, _ZN4plat17GetCommPropertiesEPvPNS_8CommPropE, int,
        (plat::Handle port, plat::CommProp* prop), (port, prop))
HX_WRAP(SetThreadPriority, _ZN4plat17SetThreadPriorityEPvi, int,
        (plat::Handle thread, int priority), (thread, priority))
HX_WRAP(EscapeCommFunction, _ZN4plat18EscapeCommFunctionEPvj, int,
        (plat::Handle port, std::uint32_t function), (port, function))
HX_WRAP(GetModuleFileNameA, _ZN4plat18GetModuleFileNameAEPvPcj, std::uint32_t,
        (plat::ModuleHandle module, char* buffer, std::uint32_t size), (module, buffer, size))
HX_WRAP(OutputDebugStringA, _ZN4plat18OutputDebugStringAEPKc, void, (const char* text), (text))
HX_WRAP(GetOverlappedResult, _ZN4plat19GetOverlappedResultEPvPNS_10OverlappedEPji, int,
        (plat::Handle h, plat::Overlapped* ov, std::uint32_t* n, int wait), (h, ov, n, wait))
HX_WRAP(WaitForSingleObject, _ZN4plat19WaitForSingleObjectEPvj, std::uint32_t,
        (plat::Handle h, std::uint32_t ms), (h, ms))
HX_WRAP(EnterCriticalSection, _ZN4plat20EnterCriticalSectionEPNS_15CriticalSectionE, void,
        (plat::CriticalSection * cs), (cs))
HX_WRAP(LeaveCriticalSection, _ZN4plat20LeaveCriticalSectionEPNS_15CriticalSectionE, void,
        (plat::CriticalSection * cs), (cs))
HX_WRAP(DeleteCriticalSection, _ZN4plat21DeleteCriticalSectionEPNS_15CriticalSectionE, void,
        (plat::CriticalSection * cs), (cs))
HX_WRAP(DispatchTimerMessages, _ZN4plat21DispatchTimerMessagesEv, void, (), ())
HX_WRAP(GetPrivateProfileStringA, _ZN4plat24GetPrivateProfileStringAEPKcS1_S1_PcjS1_, std::uint32_t,
        (const char* section, const char* key, const char* dflt, char* buffer, std::uint32_t size,
         const char* path),
        (section, key, dflt, buffer, size, path))
HX_WRAP(DisableThreadLibraryCalls, _ZN4plat25DisableThreadLibraryCallsEPv, int,
        (plat::ModuleHandle module), (module))
HX_WRAP(InitializeCriticalSection, _ZN4plat25InitializeCriticalSectionEPNS_15CriticalSectionE, void,
        (plat::CriticalSection * cs), (cs))
HX_WRAP(WritePrivateProfileStringA, _ZN4plat26WritePrivateProfileStringAEPKcS1_S1_S1_, int,
        (const char* section, const char* key, const char* value, const char* path),
        (section, key, value, path))
HX_WRAP(Sleep, _ZN4plat5SleepEj, void, (std::uint32_t ms), (ms))
HX_WRAP(ReadFile, _ZN4plat8ReadFileEPvS0_jPjPNS_10OverlappedE, int,
        (plat::Handle h, void* buffer, std::uint32_t n, std::uint32_t* read, plat::Overlapped* ov),
        (h, buffer, n, read, ov))
HX_WRAP(KillTimer, _ZN4plat9KillTimerEPvm, int, (void* window, std::uintptr_t id), (window, id))
HX_WRAP(PurgeComm, _ZN4plat9PurgeCommEPvj, int, (plat::Handle port, std::uint32_t flags),
        (port, flags))
HX_WRAP(SetupComm, _ZN4plat9SetupCommEPvjj, int,
        (plat::Handle port, std::uint32_t in, std::uint32_t out), (port, in, out))
HX_WRAP(WriteFile, _ZN4plat9WriteFileEPvPKvjPjPNS_10OverlappedE, int,
        (plat::Handle h, const void* data, std::uint32_t n, std::uint32_t* written,
         plat::Overlapped* ov),
        (h, data, n, written, ov))

// Timer procedures are the module's code, run by the message dispatch (a
// platform call of the host's loop): the timer is armed with a trampoline
// that runs the module's procedure in a module scope.
namespace {

struct ArmedTimer {
  std::uintptr_t id;
  plat::TimerProc proc;
};
// The last timers armed; a module has at most two live at once, and each is
// re-armed with a new id, so the oldest entries are long dead when reused.
ArmedTimer gTimers[64];
std::size_t gNextTimer = 0;

void Trampoline(void* window, std::uint32_t message, std::uintptr_t id, std::uint32_t time) {
  for (const ArmedTimer& t : gTimers) {
    if (t.id == id && t.proc != nullptr) {
      const alloc_counter::ModuleScope scope;
      t.proc(window, message, id, time);
      return;
    }
  }
  std::abort();  // a timer this file did not arm
}

}  // namespace

HX_WRAPPED(SetTimer, _ZN4plat8SetTimerEPvmjPFvS0_jmjE)
extern "C" std::uintptr_t __real__ZN4plat8SetTimerEPvmjPFvS0_jmjE(void* window, std::uintptr_t id,
                                                                  std::uint32_t ms,
                                                                  plat::TimerProc proc);
extern "C" std::uintptr_t __wrap__ZN4plat8SetTimerEPvmjPFvS0_jmjE(void* window, std::uintptr_t id,
                                                                  std::uint32_t ms,
                                                                  plat::TimerProc proc) {
  const alloc_counter::PlatformScope scope;
  const std::uintptr_t armed = __real__ZN4plat8SetTimerEPvmjPFvS0_jmjE(window, id, ms, Trampoline);
  if (armed != 0) {
    // Ids start again with every simulated world: an older entry with the
    // same id belongs to a timer of an earlier world.
    for (ArmedTimer& t : gTimers) {
      if (t.id == armed) t = ArmedTimer{0, nullptr};
    }
    gTimers[gNextTimer] = {armed, proc};
    gNextTimer = (gNextTimer + 1) % (sizeof gTimers / sizeof gTimers[0]);
  }
  return armed;
}
