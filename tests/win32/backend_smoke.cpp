// Runs the Windows backend of the platform layer against the real system
// (under Wine in CI): timers, threads, locks, files, INI profiles, module
// queries and serial I/O on a pseudo-terminal pair set up by
// run_backend_smoke.sh. Prints one line per check and "N passed, M failed";
// exits non-zero on any failure. Lines starting with "info:" record how the
// system behaved and are not checks.
//
// The serial exchange with the script's helper on the far end of the line:
//   1. the program reads a silent line (the helper sends nothing yet);
//   2. the program sends kFirstOut; the helper checks it and answers kFirstIn;
//   3. the program sends kSecondOut; the helper checks it and answers kSecondIn.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/win32/checks.h"

namespace {

// The bytes of the serial exchange; run_backend_smoke.sh uses the same ones.
const std::uint8_t kFirstOut[] = {0x02, 0x11, 0x0D, 0x00, 0xFF};
// The answer the far end sends once it has checked kFirstOut; ReadExactly is asked for exactly
// this many bytes, and the check then compares them byte for byte.
const std::uint8_t kFirstIn[] = {0xA5, 0x13, 0x00, 0x0A, 0x5A};
const std::uint8_t kSecondOut[] = {'Q'};
// Seven bytes; the third step polls ClearCommError until inQueue reaches sizeof(kSecondIn), so
// this size must match what the far end sends.
const std::uint8_t kSecondIn[] = {'0', '1', '2', '3', '4', '5', '6'};

// ------------------------------------------------------------ reporting ---

using checks::Check;
using checks::Format;
using checks::Info;

// Dispatches every waiting message of this thread.
void Pump() {
  // PeekMessageA with PM_REMOVE never blocks, so Pump returns as soon as the queue is empty;
  // callers that wait for timers loop around it with Sleep.
  MSG msg;
  while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    ::TranslateMessage(&msg);
    ::DispatchMessageA(&msg);
  }
}

// Builds "<temp dir>hx_smoke_<pid>_<name>", e.g. "C:\Temp\" with process 1234 and "log.txt" gives
// "C:\Temp\hx_smoke_1234_log.txt"; the process id keeps concurrent runs apart.
std::string TempPath(const char* name) {
  char dir[MAX_PATH];
  const DWORD n = ::GetTempPathA(sizeof(dir), dir);
  // GetTempPathA returns 0 on failure and a size of sizeof(dir) or more when the buffer is too
  // small; either way the bare name is used, relative to the current directory.
  if (n == 0 || n >= sizeof(dir)) return name;
  return Format("%shx_smoke_%lu_%s", dir, ::GetCurrentProcessId(), name);
}

// ---------------------------------------------------------------- layout ---

// The Dcb flag word rebuilt from the DCB bit fields, with our constants.
std::uint32_t FlagsFromBitFields(const DCB& d) {
  // Each one-bit field maps to its own constant; the two-bit control fields are shifted into
  // place, fDtrControl by 4 and fRtsControl by 12, so fDtrControl 2 becomes 0x20 before the mask
  // is applied.
  std::uint32_t f = 0;
  if (d.fBinary) f |= plat::DcbBinary;
  if (d.fParity) f |= plat::DcbParity;
  if (d.fOutxCtsFlow) f |= plat::DcbOutxCtsFlow;
  if (d.fOutxDsrFlow) f |= plat::DcbOutxDsrFlow;
  f |= (static_cast<std::uint32_t>(d.fDtrControl) << 4) & plat::DcbDtrControlMask;
  if (d.fDsrSensitivity) f |= plat::DcbDsrSensitivity;
  if (d.fTXContinueOnXoff) f |= plat::DcbTxContinueOnXoff;
  if (d.fOutX) f |= plat::DcbOutX;
  if (d.fInX) f |= plat::DcbInX;
  if (d.fErrorChar) f |= plat::DcbErrorChar;
  if (d.fNull) f |= plat::DcbNull;
  f |= (static_cast<std::uint32_t>(d.fRtsControl) << 12) & plat::DcbRtsControlMask;
  if (d.fAbortOnError) f |= plat::DcbAbortOnError;
  return f;
}

// Checks that plat::Dcb's flag word lines up bit for bit with the system DCB, both field by field
// and through BuildCommDCBA on real mode strings.
void TestLayout() {
  Check(plat::InvalidHandle() == INVALID_HANDLE_VALUE, "InvalidHandle() is INVALID_HANDLE_VALUE");

  // Each flag constant sits where the compiler puts the DCB bit field, so the
  // backend may move the bit-field word as raw bytes.
  struct Field {
    // Each entry names a bit field, a setter that fills that field and the constant that must
    // equal the resulting word.
    const char* name;
    void (*set)(DCB*);
    std::uint32_t flag;
  };
  // The two-bit fields are set to 3, so the word must equal the whole mask and not just one of its
  // bits.
  const Field fields[] = {
      {"fBinary", [](DCB* d) { d->fBinary = 1; }, plat::DcbBinary},
      {"fParity", [](DCB* d) { d->fParity = 1; }, plat::DcbParity},
      {"fOutxCtsFlow", [](DCB* d) { d->fOutxCtsFlow = 1; }, plat::DcbOutxCtsFlow},
      {"fOutxDsrFlow", [](DCB* d) { d->fOutxDsrFlow = 1; }, plat::DcbOutxDsrFlow},
      {"fDtrControl", [](DCB* d) { d->fDtrControl = 3; }, plat::DcbDtrControlMask},
      {"fDsrSensitivity", [](DCB* d) { d->fDsrSensitivity = 1; }, plat::DcbDsrSensitivity},
      {"fTXContinueOnXoff", [](DCB* d) { d->fTXContinueOnXoff = 1; }, plat::DcbTxContinueOnXoff},
      {"fOutX", [](DCB* d) { d->fOutX = 1; }, plat::DcbOutX},
      {"fInX", [](DCB* d) { d->fInX = 1; }, plat::DcbInX},
      {"fErrorChar", [](DCB* d) { d->fErrorChar = 1; }, plat::DcbErrorChar},
      {"fNull", [](DCB* d) { d->fNull = 1; }, plat::DcbNull},
      {"fRtsControl", [](DCB* d) { d->fRtsControl = 3; }, plat::DcbRtsControlMask},
      {"fAbortOnError", [](DCB* d) { d->fAbortOnError = 1; }, plat::DcbAbortOnError},
  };
  std::string misplaced;
  for (const Field& f : fields) {
    // The DCB starts zeroed, so the word read back holds only the one field just set.
    DCB d{};
    f.set(&d);
    std::uint32_t word = 0;
    // Reads the native DCB at plat::Dcb's flags offset, so a wrong offset shows up here as a wrong
    // word; memcpy sidesteps reading a bit-field word through another type.
    std::memcpy(&word, reinterpret_cast<const unsigned char*>(&d) + offsetof(plat::Dcb, flags),
                sizeof(word));
    // Collects every mismatch as " name=0xWORD", so one Check reports all misplaced fields at
    // once.
    if (word != f.flag) misplaced += Format(" %s=0x%04x", f.name, static_cast<unsigned>(word));
  }
  Check(misplaced.empty(), "each Dcb flag constant is where its DCB bit field is", misplaced);

  // Each mode goes through the system once into a DCB and once through the
  // backend into a Dcb; the flag word must carry the same bits.
  struct Case {
    const char* mode;
    int dtr;  // expected DTR control field, -1 = not checked
    int rts;  // expected RTS control field, -1 = not checked
  };
  // Covers both the key=value form and the short "COM1: ..." form; -1 entries leave DTR and RTS to
  // the flag-word comparison alone.
  const Case cases[] = {
      {"baud=9600 parity=n data=8 stop=1 dtr=on rts=on", 1, 1},
      {"baud=19200 parity=e data=7 stop=2 dtr=off rts=off octs=on odsr=on idsr=on xon=on", 0, 0},
      {"baud=4800 parity=o data=8 stop=1 rts=on to=on", -1, 1},
      {"COM1: 96,n,8,1", -1, -1},
      {"COM1: 96,e,7,1,x", -1, -1},
      {"COM1: 96,n,8,1,p", 2, 2},  // hardware handshake
  };
  for (const Case& c : cases) {
    DCB native{};
    // DCBlength is filled before the system call, as the native DCB requires.
    native.DCBlength = sizeof(native);
    // ours starts zeroed, so fields the mode leaves alone are zero on both sides of the
    // comparison.
    plat::Dcb ours{};
    const BOOL nativeOk = ::BuildCommDCBA(c.mode, &native);
    const int oursOk = plat::BuildCommDCBA(c.mode, &ours);
    const std::uint32_t expected = FlagsFromBitFields(native);
    // Both builders must succeed, and the whole flag word as well as speed, data bits, parity and
    // stop bits must agree with the system's result.
    bool ok = nativeOk && oursOk && ours.flags == expected && ours.baudRate == native.BaudRate &&
              ours.byteSize == native.ByteSize && ours.parity == native.Parity &&
              ours.stopBits == native.StopBits;
    if (c.dtr >= 0)
      ok = ok && static_cast<int>((ours.flags & plat::DcbDtrControlMask) >> 4) == c.dtr;
    if (c.rts >= 0) {
      // Extracts the RTS field by mask and shift; flags holding 0x2000 in that field give 2, the
      // value expected for the "p" handshake case.
      ok = ok && static_cast<int>((ours.flags & plat::DcbRtsControlMask) >> 12) == c.rts;
    }
    Check(ok, "Dcb flag word matches the DCB bit fields",
          Format("\"%s\" -> flags 0x%04x, bit fields 0x%04x, baud %u", c.mode,
                 static_cast<unsigned>(ours.flags), static_cast<unsigned>(expected),
                 static_cast<unsigned>(ours.baudRate)));
  }

  // Fields the mode string does not name come back as they went in.
  plat::Dcb kept{};
  // Nonzero marker values, so a builder that zeroed these fields could not pass the check by
  // accident.
  kept.xonChar = 0x11;
  kept.xoffChar = 0x13;
  kept.xonLim = 100;
  kept.xoffLim = 200;
  kept.evtChar = 0x7E;
  const int ok = plat::BuildCommDCBA("baud=9600 parity=n data=8 stop=1", &kept);
  Check(ok && kept.xonChar == 0x11 && kept.xoffChar == 0x13 && kept.xonLim == 100 &&
            kept.xoffLim == 200 && kept.evtChar == 0x7E && kept.baudRate == 9600,
        "BuildCommDCBA keeps the fields the mode does not name",
        Format("xon %d xoff %d xonLim %u xoffLim %u evt %d", kept.xonChar, kept.xoffChar,
               static_cast<unsigned>(kept.xonLim), static_cast<unsigned>(kept.xoffLim),
               kept.evtChar));
}

// --------------------------------------------------------------- threads ---

struct ThreadArg {
  DWORD threadId = 0;
  // Set only by the thread, so 1234 proves the argument pointer reached the procedure.
  int seen = 0;
};

// Records its thread id so the caller can prove it ran on another thread; the return value 42 must
// come back as the thread's exit code.
std::uint32_t RecordingProc(void* arg) {
  auto* a = static_cast<ThreadArg*>(arg);
  a->threadId = ::GetCurrentThreadId();
  a->seen = 1234;
  return 42;
}

// Set by the spinner once it runs, so TerminateThread is tested on a thread that is already
// running.
std::atomic<int> gSpinning{0};

// Never returns; only TerminateThread ends it, and the exit code 7 it passes must be the one
// GetExitCodeThread sees.
std::uint32_t SpinningProc(void*) {
  gSpinning = 1;
  for (;;) ::Sleep(10);
}

void TestThreads() {
  ThreadArg arg;
  // A failed create is taken as nullptr here, and the rest of the thread checks are skipped in
  // that case.
  plat::Handle t = plat::CreateThread(&RecordingProc, &arg);
  Check(t != nullptr, "CreateThread returns a handle");
  if (t == nullptr) return;
  // The 10-second bound makes a hung thread fail the check instead of stopping the run.
  const std::uint32_t wait = plat::WaitForSingleObject(t, 10000);
  DWORD code = 0;
  ::GetExitCodeThread(t, &code);
  Check(wait == plat::WaitObject0 && arg.seen == 1234 && code == 42 &&
            arg.threadId != ::GetCurrentThreadId(),
        "the thread runs its procedure with the argument on its own thread",
        Format("wait %u seen %d exit %lu", static_cast<unsigned>(wait), arg.seen, code));
  Check(plat::CloseHandle(t) != 0, "the thread handle closes");

  plat::Handle spinner = plat::CreateThread(&SpinningProc, nullptr);
  // Waits at most 1000 × 5 ms = 5 s for the spinner to start.
  for (int i = 0; i < 1000 && gSpinning == 0; ++i) ::Sleep(5);
  const int terminated = plat::TerminateThread(spinner, 7);
  const std::uint32_t spinnerWait = plat::WaitForSingleObject(spinner, 10000);
  DWORD spinnerCode = 0;
  ::GetExitCodeThread(spinner, &spinnerCode);
  Check(gSpinning == 1 && terminated != 0 && spinnerWait == plat::WaitObject0 && spinnerCode == 7,
        "TerminateThread ends a running thread with the exit code",
        Format("exit %lu", spinnerCode));
  plat::CloseHandle(spinner);

  // The old priority is kept and restored at the end, so the tests that follow run at their usual
  // priority.
  const int before = ::GetThreadPriority(::GetCurrentThread());
  // Passes the handle from plat::GetCurrentThread to plat::SetThreadPriority, then reads the
  // result back through the system call.
  const int set = plat::SetThreadPriority(plat::GetCurrentThread(), plat::ThreadPriorityHighest);
  const int now = ::GetThreadPriority(::GetCurrentThread());
  Check(set != 0 && now == THREAD_PRIORITY_HIGHEST,
        "SetThreadPriority on GetCurrentThread raises this thread",
        Format("priority %d -> %d", before, now));
  ::SetThreadPriority(::GetCurrentThread(), before);
}

// ------------------------------------------------------ critical section ---

struct LockShared {
  plat::CriticalSection cs{};
  // Counts threads inside the section at this moment; more than zero on entry means exclusion
  // failed.
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  // A plain int whose read and write are split by a yield, so any lost update lowers the final
  // count below 2 × kLockRounds.
  int counter = 0;  // guarded by cs only
};

// Rounds per thread; with two threads the counter must end at 40000.
constexpr int kLockRounds = 20000;

std::uint32_t LockingProc(void* arg) {
  auto* s = static_cast<LockShared*>(arg);
  for (int i = 0; i < kLockRounds; ++i) {
    plat::EnterCriticalSection(&s->cs);
    // fetch_add returns the previous value, so a nonzero result means the other thread was already
    // inside.
    if (s->inside.fetch_add(1) != 0) s->overlaps.fetch_add(1);
    const int value = s->counter;
    // Every 64th round yields between the read and the write of counter, giving a broken lock the
    // chance to lose an update.
    if (i % 64 == 0) ::Sleep(0);  // give the other thread a chance to barge in
    s->counter = value + 1;
    s->inside.fetch_sub(1);
    plat::LeaveCriticalSection(&s->cs);
  }
  return 0;
}

void TestCriticalSection() {
  LockShared shared;
  // Initialized before either thread is created, so neither can enter an uninitialized section.
  plat::InitializeCriticalSection(&shared.cs);
  plat::Handle a = plat::CreateThread(&LockingProc, &shared);
  plat::Handle b = plat::CreateThread(&LockingProc, &shared);
  // Each thread gets up to 60 s, and both must end before the section is deleted and the results
  // read.
  const bool waited = plat::WaitForSingleObject(a, 60000) == plat::WaitObject0 &&
                      plat::WaitForSingleObject(b, 60000) == plat::WaitObject0;
  plat::CloseHandle(a);
  plat::CloseHandle(b);
  plat::DeleteCriticalSection(&shared.cs);
  Check(waited && shared.overlaps == 0 && shared.counter == 2 * kLockRounds,
        "a critical section keeps two threads out of each other",
        Format("counter %d of %d, overlaps %d", shared.counter, 2 * kLockRounds,
               shared.overlaps.load()));
}

// ---------------------------------------------------------------- timers ---

// What one timer procedure saw.
struct TimerLog {
  int calls = 0;
  // Timer procedures receive no user pointer, only window, message, id and time, so each procedure
  // has its own global log.
  int wrongId = 0;       // calls with another id than the armed one
  int wrongContext = 0;  // calls on another thread, with a window or another message
  std::uintptr_t id = 0;
  DWORD thread = 0;
};

TimerLog gTimerA;
TimerLog gTimerB;
TimerLog gWorkerTimer;
TimerLog gOneShot;
TimerLog gFollowUp;

// Counts one call; a call is in the wrong context if it carries a window, a message other than
// WM_TIMER, or runs on a thread other than the one recorded when the timer was armed.
void Record(TimerLog* log, void* window, std::uint32_t message, std::uintptr_t id) {
  ++log->calls;
  if (id != log->id) ++log->wrongId;
  if (window != nullptr || message != WM_TIMER || ::GetCurrentThreadId() != log->thread) {
    ++log->wrongContext;
  }
}

// The fourth argument, the system time, is ignored.
void TimerProcA(void* w, std::uint32_t m, std::uintptr_t id, std::uint32_t) {
  Record(&gTimerA, w, m, id);
}
void TimerProcB(void* w, std::uint32_t m, std::uintptr_t id, std::uint32_t) {
  Record(&gTimerB, w, m, id);
}
void WorkerTimerProc(void* w, std::uint32_t m, std::uintptr_t id, std::uint32_t) {
  Record(&gWorkerTimer, w, m, id);
}
void FollowUpProc(void* w, std::uint32_t m, std::uintptr_t id, std::uint32_t) {
  Record(&gFollowUp, w, m, id);
}
// Kills its own timer and arms the follow-up from inside the dispatch.
void OneShotProc(void* w, std::uint32_t m, std::uintptr_t id, std::uint32_t) {
  // Kills its own timer from inside the dispatch; the check later expects exactly one call, so the
  // kill must stop further deliveries.
  Record(&gOneShot, w, m, id);
  plat::KillTimer(nullptr, id);
  // The thread is recorded and the id stored before the follow-up can fire, because it fires only
  // from a later pump.
  gFollowUp.thread = ::GetCurrentThreadId();
  gFollowUp.id = plat::SetTimer(nullptr, 0, 10, &FollowUpProc);
}
// Fills the timer table; armed with a 100000 ms interval it never fires during the test.
void IdleProc(void*, std::uint32_t, std::uintptr_t, std::uint32_t) {}

// Pumps this thread's messages until done() or the pass limit (5 ms apart).
template <typename Done>
void PumpUntil(Done done, int passes) {
  // done() is tested before each pump, so the loop returns at once if the condition already holds;
  // 2000 passes bound the wait to about 10 s plus pumping time.
  for (int i = 0; i < passes && !done(); ++i) {
    Pump();
    ::Sleep(5);
  }
}

// Runs on its own thread: creates a queue, arms a 10 ms timer and pumps only its own messages
// until three calls arrive.
std::uint32_t TimerWorkerProc(void*) {
  MSG msg;
  ::PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);  // create the message queue
  gWorkerTimer.thread = ::GetCurrentThreadId();
  gWorkerTimer.id = plat::SetTimer(nullptr, 0, 10, &WorkerTimerProc);
  PumpUntil([] { return gWorkerTimer.calls >= 3; }, 2000);
  plat::KillTimer(nullptr, gWorkerTimer.id);
  return 0;
}

// Arms idle timers until SetTimer refuses one; returns how many it armed.
int FillTimerTable(std::vector<std::uintptr_t>* ids) {
  // At most 256 attempts; the test expects a capacity below 256, so stopping here means the table
  // refused a timer rather than the loop running out.
  for (int i = 0; i < 256; ++i) {
    const std::uintptr_t id = plat::SetTimer(nullptr, 0, 100000, &IdleProc);
    // An id of 0 means SetTimer refused the timer.
    if (id == 0) break;
    ids->push_back(id);
  }
  return static_cast<int>(ids->size());
}

void TestTimers() {
  const DWORD self = ::GetCurrentThreadId();
  gTimerA.thread = gTimerB.thread = self;
  // Different intervals, 15 and 25 ms, so the two timers fire at different moments and cross-wired
  // ids would show up as wrongId.
  gTimerA.id = plat::SetTimer(nullptr, 0, 15, &TimerProcA);
  gTimerB.id = plat::SetTimer(nullptr, 0, 25, &TimerProcB);
  Check(gTimerA.id != 0 && gTimerB.id != 0 && gTimerA.id != gTimerB.id,
        "SetTimer returns two distinct timer ids",
        Format("%llu, %llu", static_cast<unsigned long long>(gTimerA.id),
               static_cast<unsigned long long>(gTimerB.id)));
  PumpUntil([] { return gTimerA.calls >= 3 && gTimerB.calls >= 3; }, 2000);
  Check(gTimerA.calls >= 3 && gTimerB.calls >= 3 && gTimerA.wrongId == 0 && gTimerB.wrongId == 0 &&
            gTimerA.wrongContext == 0 && gTimerB.wrongContext == 0,
        "each timer runs its own procedure, with its id, from this thread's dispatch",
        Format("A %d calls (%d wrong id, %d wrong context), B %d calls (%d, %d)", gTimerA.calls,
               gTimerA.wrongId, gTimerA.wrongContext, gTimerB.calls, gTimerB.wrongId,
               gTimerB.wrongContext));

  const int killed = plat::KillTimer(nullptr, gTimerA.id);
  Pump();  // drop anything already queued for A
  // The counts are taken after the pump that drops A's queued messages, so any later call to A
  // counts as a failure.
  const int callsA = gTimerA.calls;
  const int callsB = gTimerB.calls;
  // Waiting for five more B calls at 25 ms covers enough time for A's 15 ms interval to have fired
  // several times had it not been killed.
  PumpUntil([callsB] { return gTimerB.calls >= callsB + 5; }, 2000);
  Check(killed != 0 && gTimerA.calls == callsA && gTimerB.calls >= callsB + 5,
        "KillTimer stops its timer while the other goes on",
        Format("A %d -> %d, B %d -> %d", callsA, gTimerA.calls, callsB, gTimerB.calls));
  // The first kill must succeed before the second is attempted, and the second must return 0.
  Check(plat::KillTimer(nullptr, gTimerB.id) != 0 && plat::KillTimer(nullptr, gTimerB.id) == 0,
        "KillTimer of a killed timer fails");

  // A procedure may kill its own timer and arm another from the dispatch.
  gOneShot.thread = self;
  // The id is stored on return, before the one-shot can fire, because it fires only from the pump
  // in PumpUntil.
  gOneShot.id = plat::SetTimer(nullptr, 0, 10, &OneShotProc);
  PumpUntil([] { return gFollowUp.calls >= 3; }, 2000);
  plat::KillTimer(nullptr, gFollowUp.id);
  // Exactly one call to the one-shot shows that killing its own timer from inside the dispatch
  // stopped it.
  Check(gOneShot.calls == 1 && gOneShot.wrongId == 0 && gFollowUp.id != 0 && gFollowUp.calls >= 3 &&
            gFollowUp.wrongId == 0 && gFollowUp.wrongContext == 0,
        "a procedure kills its own timer and arms another",
        Format("one-shot %d calls, follow-up %d calls", gOneShot.calls, gFollowUp.calls));

  // A timer armed on another thread runs there, not from this thread's pump.
  plat::Handle worker = plat::CreateThread(&TimerWorkerProc, nullptr);
  bool done = false;
  // This thread keeps pumping while it waits, up to 4000 × 5 ms ≈ 20 s; if its pump ran the
  // worker's timer, the thread check in Record would count a wrong context.
  for (int i = 0; i < 4000 && !done; ++i) {
    Pump();
    done = plat::WaitForSingleObject(worker, 5) == plat::WaitObject0;
  }
  plat::CloseHandle(worker);
  Check(done && gWorkerTimer.id != 0 && gWorkerTimer.calls >= 3 && gWorkerTimer.wrongId == 0 &&
            gWorkerTimer.wrongContext == 0,
        "a timer runs from the dispatch of the thread that armed it",
        Format("%d calls, %d wrong id, %d wrong context", gWorkerTimer.calls, gWorkerTimer.wrongId,
               gWorkerTimer.wrongContext));

  // The procedure table is bounded: when it is full SetTimer fails, and
  // killed timers give their slots back.
  std::vector<std::uintptr_t> first;
  std::vector<std::uintptr_t> second;
  // Every timer armed earlier has been killed by now, so the table is filled from empty.
  const int capacity = FillTimerTable(&first);
  for (std::uintptr_t id : first) plat::KillTimer(nullptr, id);
  const int again = FillTimerTable(&second);
  for (std::uintptr_t id : second) plat::KillTimer(nullptr, id);
  // More than 2 and fewer than 256 shows a real bound was hit, and an equal second fill shows
  // KillTimer gave every slot back.
  Check(capacity > 2 && capacity < 256 && again == capacity,
        "a full timer table refuses new timers and killed timers free their slots",
        Format("%d then %d", capacity, again));
}

// ------------------------------------------------------------------ files ---

void TestLogFile() {
  const std::string path = TempPath("log.txt");
  // Write access sharing reading only, and CreateAlways, the same way a log file is opened.
  plat::Handle log = plat::CreateFileA(path.c_str(), plat::GenericWrite, plat::FileShareRead,
                                       plat::CreateAlways, plat::FileAttributeNormal);
  // Check returns its result, so without a handle the remaining log checks are skipped.
  if (!Check(log != plat::InvalidHandle(), "CreateFileA creates the log file", path)) return;
  const char* lines[] = {"0.000 first line\r\n", "0.015 second line\r\n"};
  std::string expected;
  bool written = true;
  for (const char* line : lines) {
    std::uint32_t n = 0;
    const auto size = static_cast<std::uint32_t>(std::strlen(line));
    // After the first failure no further writes are attempted, and each write must report its full
    // size in n.
    written = written && plat::WriteFile(log, line, size, &n, nullptr) != 0 && n == size;
    expected += line;
  }
  Check(written, "WriteFile without Overlapped writes every byte");
  // Reading back through a second handle works only because the log grants FILE_SHARE_READ.
  Check(checks::ReadWholeFile(path) == expected,
        "another handle reads the log back while it is open");
  // A second writer must be refused, because the log handle did not grant write sharing; the error
  // is read right after the call.
  HANDLE writer = ::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD writerError = ::GetLastError();
  Check(writer == INVALID_HANDLE_VALUE && writerError == ERROR_SHARING_VIOLATION,
        "the log shares reading only", Format("error %lu", writerError));
  if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
  Check(plat::CloseHandle(log) != 0, "the log file closes");

  // Reopening the same path with CreateAlways must truncate what was written before.
  plat::Handle again = plat::CreateFileA(path.c_str(), plat::GenericWrite, plat::FileShareRead,
                                         plat::CreateAlways, plat::FileAttributeNormal);
  Check(again != plat::InvalidHandle() && checks::ReadWholeFile(path) == "",
        "CreateAlways empties an existing file");
  std::uint32_t n = 0;
  // 99 is a marker, so a GetFileSizeEx that left size untouched would not pass as 5.
  std::uint64_t size = 99;
  const bool sized = plat::WriteFile(again, "12345", 5, &n, nullptr) != 0 &&
                     plat::GetFileSizeEx(again, &size) != 0;
  Check(sized && size == 5, "GetFileSizeEx gives the size of an open file",
        Format("%llu bytes", static_cast<unsigned long long>(size)));
  plat::CloseHandle(again);
  ::DeleteFileA(path.c_str());
}

// ------------------------------------------------------------ INI profile ---

void TestProfile() {
  const std::string path = TempPath("profile.ini");
  const char* file = path.c_str();
  // Writes four keys and then deletes "Gone" with a null value; the chain stops at the first
  // failed write.
  const bool wrote = plat::WritePrivateProfileStringA("Port", "Com", "5", file) != 0 &&
                     plat::WritePrivateProfileStringA("Port", "Empty", "", file) != 0 &&
                     plat::WritePrivateProfileStringA("Port", "Gone", "soon", file) != 0 &&
                     plat::WritePrivateProfileStringA("Debug", "Flags", "0x1F", file) != 0 &&
                     plat::WritePrivateProfileStringA("Port", "Gone", nullptr, file) != 0;
  Check(wrote, "WritePrivateProfileStringA writes and deletes keys");

  struct Case {
    const char* what;
    const char* section;
    const char* key;
    std::uint32_t size;
    const char* value;  // expected text
  };
  // The last case asks for size 3 on "0x1F": at most two characters plus the terminator fit, so
  // "0x" and a count of 2.
  const Case cases[] = {
      {"a present key", "Port", "Com", 64, "5"},
      {"a key of another section", "Debug", "Flags", 64, "0x1F"},
      {"a present empty key gives no characters", "Port", "Empty", 64, ""},
      {"a missing key gives the default", "Port", "Baud", 64, "dflt"},
      {"a missing section gives the default", "None", "Com", 64, "dflt"},
      {"a deleted key gives the default", "Port", "Gone", 64, "dflt"},
      {"a long value is cut to size - 1", "Debug", "Flags", 3, "0x"},
  };
  for (const Case& c : cases) {
    char buffer[64];
    // The 'x' fill means an unwritten buffer cannot compare equal to the expected text, even the
    // empty one.
    std::memset(buffer, 'x', sizeof(buffer));
    const std::uint32_t n =
        plat::GetPrivateProfileStringA(c.section, c.key, "dflt", buffer, c.size, file);
    // The returned count must equal the text length, i.e. it excludes the terminator.
    const bool ok = n == std::strlen(c.value) && std::strcmp(buffer, c.value) == 0;
    // %.*s with n prints only the characters the call said it returned.
    Check(ok, "GetPrivateProfileStringA",
          Format("%s: [%s] %s -> %u \"%.*s\"", c.what, c.section, c.key, static_cast<unsigned>(n),
                 static_cast<int>(n), buffer));
  }

  // A read-only file: Windows refuses the write (error 5); Wine run as root
  // writes it all the same, so this is recorded, not checked.
  const auto before = checks::ReadWholeFile(path);
  ::SetFileAttributesA(file, FILE_ATTRIBUTE_READONLY);
  const int refused = plat::WritePrivateProfileStringA("Port", "Com", "6", file);
  // The error is read before SetFileAttributesA runs, which could overwrite it.
  const std::uint32_t error = refused == 0 ? plat::GetLastError() : 0;
  ::SetFileAttributesA(file, FILE_ATTRIBUTE_NORMAL);
  Info(Format("a read-only INI file: WritePrivateProfileStringA = %d, error %u, file %s", refused,
              static_cast<unsigned>(error),
              checks::ReadWholeFile(path) == before ? "unchanged" : "changed"));

  char message[128] = {};
  // FormatMessageA for ERROR_ACCESS_DENIED; the returned count must equal the string length, so it
  // excludes the terminator.
  const std::uint32_t n = plat::FormatMessageA(ERROR_ACCESS_DENIED, message, sizeof message);
  Check(n > 0 && n == std::strlen(message), "FormatMessageA gives the system's text of an error",
        Format("error 5: %s", message));
  ::DeleteFileA(file);
}

// ---------------------------------------------------------------- module ---

void TestModule() {
  char path[MAX_PATH];
  // A null module asks for the running program's own path.
  const std::uint32_t n = plat::GetModuleFileNameA(nullptr, path, sizeof(path));
  const char* suffix = "\\backend_smoke.exe";
  const std::size_t suffixLength = std::strlen(suffix);
  // The path must fit, match its reported length, end in the program name regardless of case and
  // start with a drive letter such as "C:\".
  const bool named = n > suffixLength && n < sizeof(path) && std::strlen(path) == n &&
                     _stricmp(path + n - suffixLength, suffix) == 0 && path[1] == ':' &&
                     path[2] == '\\';
  // Opening the file proves the path names a real file.
  HANDLE self = ::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  Check(named && self != INVALID_HANDLE_VALUE, "GetModuleFileNameA gives the program's path", path);
  if (self != INVALID_HANDLE_VALUE) ::CloseHandle(self);

  char cut[8];
  // An 8-byte buffer cuts the path; the check expects the call to return the buffer size, 8, in
  // that case.
  const std::uint32_t cutLength = plat::GetModuleFileNameA(nullptr, cut, sizeof(cut));
  Check(cutLength == sizeof(cut), "GetModuleFileNameA returns the size when the path is cut",
        Format("%u", static_cast<unsigned>(cutLength)));

  plat::ModuleHandle kernel = plat::GetModuleHandleA("kernel32.dll");
  Check(kernel != nullptr, "GetModuleHandleA finds a loaded library");
  plat::ProcAddress tick = plat::GetProcAddress(kernel, "GetTickCount");
  // plat's result must be the same address the system's own GetProcAddress finds.
  Check(tick != nullptr && reinterpret_cast<FARPROC>(tick) ==
                               ::GetProcAddress(::GetModuleHandleA("kernel32.dll"), "GetTickCount"),
        "GetProcAddress finds an export");
  const plat::ProcAddress missing = plat::GetProcAddress(kernel, "NoSuchExportHere");
  // The error is read straight after the failing lookup, before any other call can change it.
  const std::uint32_t missingError = plat::GetLastError();
  Check(missing == nullptr && missingError == ERROR_PROC_NOT_FOUND,
        "GetProcAddress of a missing export fails", Format("error %u", missingError));
  // A library that is not loaded must give null instead of being loaded.
  Check(plat::GetModuleHandleA("no_such_library.dll") == nullptr,
        "GetModuleHandleA does not load a library");
  // Has no result to check; the call is only exercised.
  plat::OutputDebugStringA("backend smoke: OutputDebugStringA\n");
}

// ----------------------------------------------------------- serial port ---

// One overlapped read as the module's reader does it: wait up to 50 ms for
// the event, then cancel and collect. Returns the bytes read; describes what
// happened in *how.
std::uint32_t BoundedRead(plat::Handle port, plat::Overlapped* ov, std::uint8_t* buffer,
                          std::uint32_t size, std::string* how) {
  std::uint32_t n = 0;
  // A nonzero ReadFile means the read completed at once, and n already holds the count.
  if (plat::ReadFile(port, buffer, size, &n, ov)) {
    *how = Format("completed at once with %u bytes", static_cast<unsigned>(n));
    return n;
  }
  const std::uint32_t error = plat::GetLastError();
  // Any error other than pending ends the pass with no bytes.
  if (error != plat::ErrorIoPending) {
    *how = Format("failed with error %u", static_cast<unsigned>(error));
    return 0;
  }
  // ov->event is signalled when the read completes; the caller's event is reused across reads.
  const std::uint32_t wait = plat::WaitForSingleObject(ov->event, 50);
  if (wait == plat::WaitObject0) {
    // The event is already signalled, so GetOverlappedResult is called without waiting.
    const int ok = plat::GetOverlappedResult(port, ov, &n, 0);
    *how = Format("pending, completed within 50 ms (result %d, %u bytes)", ok,
                  static_cast<unsigned>(n));
    return ok ? n : 0;
  }
  const int cancelled = plat::CancelIoEx(port, ov);
  const std::uint32_t cancelError = cancelled ? 0 : plat::GetLastError();
  // Waiting for the result after CancelIoEx makes sure the read has ended before buffer and ov are
  // reused; bytes that arrived before the cancel took effect are still returned in n.
  const int ok = plat::GetOverlappedResult(port, ov, &n, 1);
  const std::uint32_t resultError = ok ? 0 : plat::GetLastError();
  *how = Format(
      "pending; wait(50) = %u; CancelIoEx = %d (error %u); GetOverlappedResult(wait) = %d "
      "(error %u), %u bytes",
      static_cast<unsigned>(wait), cancelled, static_cast<unsigned>(cancelError), ok,
      static_cast<unsigned>(resultError), static_cast<unsigned>(n));
  return n;
}

// Reads until `expected` bytes have arrived or the pass limit is reached;
// *log tells how many passes came back empty and how the first bytes came.
std::vector<std::uint8_t> ReadExactly(plat::Handle port, plat::Overlapped* ov, std::size_t expected,
                                      std::string* log) {
  std::vector<std::uint8_t> got;
  int emptyPasses = 0;
  // 400 passes, each up to 50 ms of waiting plus 20 ms of sleep when empty, bound the wait to
  // about 28 s; more than expected bytes can arrive in the final pass.
  for (int pass = 0; pass < 400 && got.size() < expected; ++pass) {
    std::uint8_t buffer[64];
    std::string how;
    const std::uint32_t n = BoundedRead(port, ov, buffer, sizeof(buffer), &how);
    // Empty passes sleep before retrying; the log describes only the pass that brought the first
    // bytes.
    if (n == 0) {
      ++emptyPasses;
      ::Sleep(20);
    } else if (got.empty()) {
      *log = Format("%d empty passes, then %s", emptyPasses, how.c_str());
    }
    // Appending zero bytes on an empty pass changes nothing.
    got.insert(got.end(), buffer, buffer + n);
  }
  // Nothing arrived at all, so the log holds only the count of empty passes.
  if (got.empty()) *log = Format("%d empty passes", emptyPasses);
  return got;
}

// Two upper-case hex digits per byte, no separators: {0x0A, 0xFF} gives "0AFF".
std::string Hex(const std::uint8_t* data, std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i) text += Format("%02X", data[i]);
  return text;
}

// Writes overlapped and waits for the end. Returns the bytes written.
std::uint32_t WriteAll(plat::Handle port, const std::uint8_t* data, std::uint32_t size,
                       std::string* how) {
  // Each write uses its own zeroed OVERLAPPED and event, so it never shares state with the read.
  plat::Overlapped ov{};
  ov.event = plat::CreateEventA();
  std::uint32_t n = 0;
  if (plat::WriteFile(port, data, size, &n, &ov)) {
    *how = "completed at once";
  } else if (plat::GetLastError() == plat::ErrorIoPending) {
    // Waits for the pending write to end; a failed result counts as zero bytes written.
    if (!plat::GetOverlappedResult(port, &ov, &n, 1)) n = 0;
    *how = "pending, then completed";
  } else {
    *how = Format("failed with error %u", static_cast<unsigned>(plat::GetLastError()));
  }
  // The event is closed only once the write has ended or never started.
  plat::CloseHandle(ov.event);
  return n;
}

void TestMissingPort() {
  // No sharing and OpenExisting on a port the setup does not provide; the error is read right
  // after.
  plat::Handle h = plat::CreateFileA("\\\\.\\COM9", plat::GenericRead | plat::GenericWrite, 0,
                                     plat::OpenExisting, plat::FileFlagOverlapped);
  const std::uint32_t error = plat::GetLastError();
  Check(h == plat::InvalidHandle() && error == plat::ErrorFileNotFound,
        "opening a port that does not exist fails with error 2",
        Format("error %u", static_cast<unsigned>(error)));
  if (h != plat::InvalidHandle()) plat::CloseHandle(h);
}

void TestSerial() {
  // Opened exclusively and overlapped, the way the module opens its port; if this fails, every
  // serial check is skipped.
  plat::Handle port = plat::CreateFileA("\\\\.\\COM5", plat::GenericRead | plat::GenericWrite, 0,
                                        plat::OpenExisting, plat::FileFlagOverlapped);
  if (!Check(port != plat::InvalidHandle(), "COM5 opens overlapped",
             Format("error %u", static_cast<unsigned>(plat::GetLastError())))) {
    return;
  }

  plat::Dcb dcb{};
  DCB native{};
  native.DCBlength = sizeof(native);
  // plat's view and the system's view of the same port are read back to back, so they must agree
  // field by field.
  const int gotState = plat::GetCommState(port, &dcb);
  ::GetCommState(port, &native);
  Check(gotState && dcb.baudRate == native.BaudRate && dcb.flags == FlagsFromBitFields(native) &&
            dcb.byteSize == native.ByteSize && dcb.parity == native.Parity &&
            dcb.stopBits == native.StopBits && dcb.xonChar == native.XonChar &&
            dcb.xoffChar == native.XoffChar && dcb.xonLim == native.XonLim &&
            dcb.xoffLim == native.XoffLim,
        "GetCommState reports what the system holds",
        Format("baud %u, %u data bits, flags 0x%04x", static_cast<unsigned>(dcb.baudRate),
               static_cast<unsigned>(dcb.byteSize), static_cast<unsigned>(dcb.flags)));
  // Built on top of the state just read, so fields the mode does not name keep the port's current
  // values.
  const int built = plat::BuildCommDCBA("COM5: 384,n,8,1", &dcb);
  Info(Format("BuildCommDCBA(\"COM5: 384,n,8,1\") set baud %u, flags 0x%04x",
              static_cast<unsigned>(dcb.baudRate), static_cast<unsigned>(dcb.flags)));
  Check(built && dcb.byteSize == 8 && dcb.parity == plat::NoParity &&
            dcb.stopBits == plat::OneStopBit && (dcb.flags & (plat::DcbOutX | plat::DcbInX)) == 0,
        "BuildCommDCBA sets 8 data bits, no parity, one stop bit, no XON/XOFF");
  // The mode string is kept as the module writes it; what the system makes of
  // its speed is recorded, then the speed is set explicitly and read back.
  const int setBuilt = plat::SetCommState(port, &dcb);
  // back starts zeroed, so a failed GetCommState leaves 0 to report.
  plat::Dcb back{};
  plat::GetCommState(port, &back);
  Info(Format("SetCommState with baud %u: result %d (error %u); GetCommState then reports %u",
              static_cast<unsigned>(dcb.baudRate), setBuilt,
              static_cast<unsigned>(setBuilt ? 0 : plat::GetLastError()),
              static_cast<unsigned>(back.baudRate)));
  // The speed is then set explicitly, whatever the mode string produced, and must read back as
  // 38400.
  dcb.baudRate = 38400;
  const int set = plat::SetCommState(port, &dcb);
  // The error is taken before the next call can overwrite it.
  const std::uint32_t setError = set ? 0 : plat::GetLastError();
  // Cleared again, so values left from the first read-back cannot pass the second check.
  back = plat::Dcb{};
  plat::GetCommState(port, &back);
  Check(set && back.baudRate == 38400 && back.byteSize == 8 && back.parity == plat::NoParity &&
            back.stopBits == plat::OneStopBit && (back.flags & (plat::DcbOutX | plat::DcbInX)) == 0,
        "SetCommState takes the settings and GetCommState reports them",
        Format("error %u; read back baud %u, %u data bits, flags 0x%04x",
               static_cast<unsigned>(setError), static_cast<unsigned>(back.baudRate),
               static_cast<unsigned>(back.byteSize), static_cast<unsigned>(back.flags)));

  // Read interval 0xFFFFFFFF with zero read totals makes a read return at once with whatever is
  // buffered; writes get 10 ms per byte plus 1000 ms, so the 5-byte kFirstOut may take up to 1050
  // ms.
  const plat::CommTimeouts timeouts{0xFFFFFFFFu, 0, 0, 10, 1000};
  plat::CommTimeouts readBack{};
  Check(plat::SetCommTimeouts(port, &timeouts) && plat::GetCommTimeouts(port, &readBack) &&
            readBack.readIntervalTimeout == timeouts.readIntervalTimeout &&
            readBack.readTotalTimeoutMultiplier == 0 && readBack.readTotalTimeoutConstant == 0 &&
            readBack.writeTotalTimeoutMultiplier == 10 &&
            readBack.writeTotalTimeoutConstant == 1000,
        "SetCommTimeouts takes the timeouts and GetCommTimeouts reports them");

  Check(plat::SetupComm(port, 2048, 1024) != 0, "SetupComm");
  plat::CommProp prop{};
  // The packet length is filled before the call, as the native COMMPROP requires.
  prop.packetLength = sizeof(COMMPROP);
  const int gotProp = plat::GetCommProperties(port, &prop);
  COMMPROP nativeProp{};
  nativeProp.wPacketLength = sizeof(nativeProp);
  ::GetCommProperties(port, &nativeProp);
  // Compared with the system's own answer, not with the sizes asked of SetupComm, so the check
  // holds whatever sizes the driver chose.
  Check(gotProp != 0 && prop.currentTxQueue == nativeProp.dwCurrentTxQueue &&
            prop.currentRxQueue == nativeProp.dwCurrentRxQueue,
        "GetCommProperties reports the current queue sizes",
        Format("tx queue %u, rx queue %u", static_cast<unsigned>(prop.currentTxQueue),
               static_cast<unsigned>(prop.currentRxQueue)));
  Check(plat::PurgeComm(port, plat::PurgeTxAbort | plat::PurgeRxAbort | plat::PurgeTxClear |
                                  plat::PurgeRxClear) != 0,
        "PurgeComm");
  // Sets and clears the modem lines; the results are only recorded, since pseudo-terminals differ
  // in how they take them.
  const std::uint32_t functions[] = {plat::SetDtr, plat::SetRts, plat::ClrRts, plat::ClrDtr};
  std::string escapes;
  for (std::uint32_t f : functions) {
    const int ok = plat::EscapeCommFunction(port, f);
    escapes += Format(" %u->%d(error %u)", static_cast<unsigned>(f), ok,
                      static_cast<unsigned>(ok ? 0 : plat::GetLastError()));
  }
  Info("EscapeCommFunction on a pseudo-terminal:" + escapes);
  // A marker, so a call that leaves errors untouched fails the zero check.
  std::uint32_t errors = 0xFFFFFFFFu;
  Check(plat::ClearCommError(port, &errors, nullptr) != 0 && errors == 0,
        "ClearCommError without ComStat reports no line errors");

  plat::Overlapped rd{};
  rd.event = plat::CreateEventA();
  // A fresh event must start clear.
  const bool clear =
      rd.event != nullptr && plat::WaitForSingleObject(rd.event, 0) == plat::WaitTimeout;
  ::SetEvent(rd.event);
  // Two zero-timeout waits both succeeding shows a manual-reset event; an auto-reset event would
  // clear on the first wait.
  const bool stays = plat::WaitForSingleObject(rd.event, 0) == plat::WaitObject0 &&
                     plat::WaitForSingleObject(rd.event, 0) == plat::WaitObject0;
  ::ResetEvent(rd.event);
  // The event is reset first, so the reads start with it clear.
  Check(clear && stays, "CreateEventA gives a clear manual-reset event");

  // 1. A silent line: every read returns to the caller with no bytes.
  bool silentOk = true;
  // Five reads on the silent line; each must return no bytes and come back within 5 s.
  for (int i = 0; i < 5; ++i) {
    std::uint8_t buffer[16];
    std::string how;
    const DWORD start = ::GetTickCount();
    const std::uint32_t n = BoundedRead(port, &rd, buffer, sizeof(buffer), &how);
    const DWORD took = ::GetTickCount() - start;
    Info(Format("silent read %d: %s; back after %lu ms", i + 1, how.c_str(), took));
    silentOk = silentOk && n == 0 && took < 5000;
  }
  Check(silentOk, "reads on a silent line return with no bytes");

  // 2. Out through the port, checked and answered by the far end.
  std::string how;
  // The far end answers kFirstIn only after it has checked these bytes.
  const std::uint32_t sent = WriteAll(port, kFirstOut, sizeof(kFirstOut), &how);
  Check(sent == sizeof(kFirstOut), "an overlapped write sends every byte",
        Format("%u bytes, %s", static_cast<unsigned>(sent), how.c_str()));
  std::string firstRead;
  // The answer may arrive over several passes, and ReadExactly keeps reading until all of it is
  // in.
  const std::vector<std::uint8_t> first = ReadExactly(port, &rd, sizeof(kFirstIn), &firstRead);
  Info("reading the answer: " + firstRead);
  Check(first.size() == sizeof(kFirstIn) &&
            std::memcmp(first.data(), kFirstIn, sizeof(kFirstIn)) == 0,
        "the far end got the bytes and its answer reads back unchanged",
        Format("got %s, want %s", Hex(first.data(), first.size()).c_str(),
               Hex(kFirstIn, sizeof(kFirstIn)).c_str()));

  // 3. The answer waits in the input queue until it is read.
  WriteAll(port, kSecondOut, sizeof(kSecondOut), &how);
  plat::ComStat stat{};
  // Polls every 10 ms for up to 5 s until all of kSecondIn waits in the input queue; a failed call
  // ends the poll.
  for (int i = 0; i < 500 && stat.inQueue < sizeof(kSecondIn); ++i) {
    if (!plat::ClearCommError(port, &errors, &stat)) break;
    ::Sleep(10);
  }
  Check(stat.inQueue == sizeof(kSecondIn), "ClearCommError counts the waiting input",
        Format("%u bytes", static_cast<unsigned>(stat.inQueue)));
  std::string secondRead;
  // Reading afterwards shows that the queued bytes are delivered unchanged.
  const std::vector<std::uint8_t> second = ReadExactly(port, &rd, sizeof(kSecondIn), &secondRead);
  Info("reading queued input: " + secondRead);
  Check(second.size() == sizeof(kSecondIn) &&
            std::memcmp(second.data(), kSecondIn, sizeof(kSecondIn)) == 0,
        "queued input reads back", Hex(second.data(), second.size()));

  // The read event is closed only after the last read has ended.
  plat::CloseHandle(rd.event);
  Check(plat::CloseHandle(port) != 0, "the port closes");
}

}  // namespace

int main() {
  checks::BeginChecks(180000);
  TestLayout();
  TestThreads();
  TestCriticalSection();
  TestTimers();
  TestLogFile();
  TestProfile();
  TestModule();
  TestMissingPort();
  TestSerial();
  // EndChecks' result is the exit status, non-zero when any check failed.
  return checks::EndChecks();
}
