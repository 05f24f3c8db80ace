// hx52k-host: runs the panel driver module without a simulator.
//
// It plays the host's part: loads the stand-in host interface library
// (tools/plexor5) and then the module, hands over the two state views, calls
// the module's tick at a steady rate, makes the host ready after a delay,
// applies a scenario of state changes and records every state write the
// module makes. One source for Windows (mingw; the module is HX52K64.dll,
// the library PLEXOR5.dll) and Linux (libhx52k.so, libPLEXOR5.so); what
// differs between the two is behind host_platform.h.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "call_times.h"
#include "host_platform.h"
#include "hx52k.h"
#include "hx52k_version.h"
#include "plexor5.h"
#include "scenario.h"

namespace {

// Written as 1 before the module is loaded when --ready-after is positive, otherwise as 0. The
// main loop writes 0 once readyAfter ms have passed.
constexpr std::uint32_t kReadyOffset = HX52K_READY_OFFSET;  // 0 = host ready

using GetViewsFn = void (*)(std::uint8_t**, std::uint8_t**);
using SetValueFn = int (*)(std::uint32_t, std::uint32_t, const void*);
using SetHookFn = void (*)(StandInWriteHook, void*);
using ViewsEqualFn = int (*)(std::uint32_t*);

// Turns an exported address into a function pointer by copying its bytes, so no cast between
// object and function pointer types is needed. The static_assert stops the build wherever the two
// sizes differ.
template <typename Fn>
Fn As(void* symbol) {
  Fn fn;
  static_assert(sizeof fn == sizeof symbol);
  std::memcpy(&fn, &symbol, sizeof fn);
  return fn;
}

// --------------------------------------------------------------- options ---

struct Options {
  // Every path defaults to the platform's names from host_platform.h. A repeated option overwrites
  // the earlier value.
  std::string module = host::kDefaultModule;
  std::string library = host::kDefaultLibrary;
  std::string scenario;
  std::string record;
  std::string callTimes;
  // Calls of HX52KChainFF per second. The loop's period is 1000 / rate ms, so 30 gives 33.33 ms.
  double rate = 30.0;
  // Milliseconds before the ready byte turns 0. A value of 0 writes 0 at once and never touches
  // the byte again.
  std::uint32_t readyAfter = 0;
  long long duration = -1;  // ms; -1 = until Ctrl-C or a stop signal
};

// The two %s placeholders take the platform's default module and library, so the text matches the
// build's target.
void PrintHelp(std::FILE* out) {
  std::fprintf(out,
               "Usage: hx52k-host [options]\n"
               "Runs the HX52K panel driver module without a simulator: loads the stand-in\n"
               "host interface library, then the module, and plays the host's part.\n"
               "\n"
               "Options:\n"
               "  --module PATH       the module to load (default %s); its INI and\n"
               "                      log files sit beside it\n"
               "  --library PATH      the stand-in host interface library (default %s);\n"
               "                      loaded first, the module finds it by name\n"
               "  --rate N            calls of HX52KChainFF per second, 1 to 1000 (default 30)\n"
               "  --ready-after MS    the host turns ready (state byte 0x3364 = 0) MS ms after\n"
               "                      the start; until then the byte is 1 (default 0: ready\n"
               "                      at once)\n"
               "  --scenario FILE     state changes over time, one per line:\n"
               "                        time_ms offset width value\n"
               "                      offset and value decimal or 0x-hex, width 1, 2, 4 or 8\n"
               "                      (8: a double given as a decimal number, e.g. 0.5);\n"
               "                      '#' starts a comment\n"
               "  --record FILE       write the record of the module's state writes to FILE\n"
               "                      (default: standard output), one line per write:\n"
               "                        time_ms 0xOFFSET size bytes-in-hex [refused]\n"
               "                      after a line with the start of time_ms on the\n"
               "                      system clock: # clock_unix_ms T\n"
               "                      FILE is created (or emptied) only once the library and\n"
               "                      the module have loaded\n"
               "  --duration MS       stop the module (HX52KStop) after MS ms (default: run\n"
               "                      until Ctrl-C, SIGINT, SIGTERM or SIGHUP, which also\n"
               "                      stop it; under Wine only Ctrl-C and SIGINT do)\n"
               "  --call-times FILE   time every call into the module (HX52KStart, each\n"
               "                      HX52KChainFF, each dispatched timer message; not\n"
               "                      HX52KStop) and write, at the end:\n"
               "                        calls N max_us X p999_us Y p99_us Z median_us W\n"
               "                      then the five slowest as: slow at_ms T us U\n"
               "  --version           the version\n"
               "  --help              show this text\n"
               "\n"
               "Exit status: 0 after a clean stop, 1 when the module or the library cannot be\n"
               "loaded or the two state views differ after the stop, 2 for a bad option,\n"
               "scenario or record file.\n",
               host::kDefaultModule, host::kDefaultLibrary);
}

// The first character must be a digit, which rejects empty text, a sign and leading blanks that
// strtoull would accept. The whole string must be consumed, errno catches overflow of unsigned
// long long, and max caps the result. With max 1000, "1000" passes while "1001" and "10x" fail.
bool ParseCount(const char* text, unsigned long long max, unsigned long long* out) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (*end != '\0' || errno != 0 || v > max) return false;
  *out = v;
  return true;
}

// Result: 0 = run, 1 = --help or --version shown, 2 = error (message printed).
int ParseOptions(int argc, char** argv, Options* o) {
  // Every accepted option takes a value, so each pass consumes two arguments; the ++i at the end
  // skips the value.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintHelp(stdout);
      return 1;
    }
    if (arg == "--version") {
      std::printf("hx52k-host %s\n", HX52K_VERSION);
      return 1;
    }
    // The next argument is taken as the value whatever it looks like, and is null only when the
    // option is the last argument.
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    auto needValue = [&]() {
      if (value == nullptr) std::fprintf(stderr, "hx52k-host: %s needs a value\n", arg.c_str());
      return value != nullptr;
    };
    unsigned long long n = 0;
    if (arg == "--module" || arg == "--library" || arg == "--scenario" || arg == "--record" ||
        arg == "--call-times") {
      if (!needValue()) return 2;
      // A reference to the chosen field lets one assignment serve all five path options.
      std::string& target = arg == "--module"     ? o->module
                            : arg == "--library"  ? o->library
                            : arg == "--scenario" ? o->scenario
                            : arg == "--record"   ? o->record
                                                  : o->callTimes;
      target = value;
    } else if (arg == "--rate") {
      if (!needValue()) return 2;
      // ParseCount accepts 0, so zero is refused here; a rate of 0 would leave no finite period.
      if (!ParseCount(value, 1000, &n) || n == 0) {
        std::fprintf(stderr, "hx52k-host: --rate wants a whole number from 1 to 1000, not '%s'\n",
                     value);
        return 2;
      }
      o->rate = static_cast<double>(n);
    } else if (arg == "--ready-after" || arg == "--duration") {
      if (!needValue()) return 2;
      // The cap of 2147483647 keeps the value within readyAfter's uint32 and comparable with the
      // uint32 elapsed time.
      if (!ParseCount(value, 0x7FFFFFFFu, &n)) {
        std::fprintf(stderr, "hx52k-host: %s wants milliseconds (0 to 2147483647), not '%s'\n",
                     arg.c_str(), value);
        return 2;
      }
      if (arg == "--ready-after") {
        o->readyAfter = static_cast<std::uint32_t>(n);
      } else {
        o->duration = static_cast<long long>(n);
      }
    } else {
      std::fprintf(stderr, "hx52k-host: unknown option '%s' (see --help)\n", arg.c_str());
      return 2;
    }
    ++i;
  }
  return 0;
}

// Appends to text without clearing it, in binary mode so bytes arrive unchanged. A read error
// returns false even though text may already hold part of the file.
bool ReadWholeFile(const std::string& path, std::string* text) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text->append(chunk, n);
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

// ---------------------------------------------------------------- record ---

using Clock = std::chrono::steady_clock;

// The hook's context. writes counts every hook call and refused counts those with accepted == 0;
// out is stdout unless --record names a file.
struct Recorder {
  std::FILE* out = nullptr;
  Clock::time_point start;
  unsigned long writes = 0;
  unsigned long refused = 0;
};

// Truncated to whole milliseconds and then to 32 bits, so the count wraps after 2^32 ms, about
// 49.7 days.
std::uint32_t ElapsedMs(Clock::time_point start) {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Writes one record line per state write. For example, 2 bytes 0x34 0x12 at offset 0x10, 120 ms
// in, give "120 0x0010 2 34 12". Each line is flushed, so a reader sees it at once.
void RecordWrite(void* context, std::uint32_t offset, std::uint32_t size, const std::uint8_t* bytes,
                 int accepted) {
  auto* r = static_cast<Recorder*>(context);
  ++r->writes;
  if (accepted == 0) ++r->refused;
  std::string hex;
  // A refused write may claim any size; at most 64 of its bytes are shown.
  const std::uint32_t shown = bytes == nullptr ? 0 : (accepted != 0 || size <= 64 ? size : 64);
  for (std::uint32_t i = 0; i < shown; ++i) {
    char pair[4];
    std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
    if (i != 0) hex += ' ';
    hex += pair;
  }
  std::fprintf(r->out, "%u 0x%04X %u %s%s\n", ElapsedMs(r->start), offset, size, hex.c_str(),
               accepted != 0 ? "" : " refused");
  std::fflush(r->out);
}

}  // namespace

// Order matters: options and scenario are checked first, then the library is loaded, then the
// module, then the record is opened; after that comes the run loop, then HX52KStop, then the view
// check.
int main(int argc, char** argv) {
  Options options;
  const int parsed = ParseOptions(argc, argv, &options);
  // --help and --version count as success.
  if (parsed == 1) return 0;
  if (parsed != 0) return 2;

  std::vector<host::ScenarioStep> steps;
  if (!options.scenario.empty()) {
    std::string text;
    if (!ReadWholeFile(options.scenario, &text)) {
      std::fprintf(stderr, "hx52k-host: cannot read scenario file '%s'\n",
                   options.scenario.c_str());
      return 2;
    }
    std::string error;
    // The scenario is checked against the state size before anything is loaded, so a bad file ends
    // with status 2 and leaves the record untouched.
    if (!host::ParseScenario(text, kStandInStateSize, &steps, &error)) {
      std::fprintf(stderr, "hx52k-host: scenario %s, %s\n", options.scenario.c_str(),
                   error.c_str());
      return 2;
    }
  }

  // The host interface library first: the module looks for it among the
  // libraries already loaded.
  std::string error;
  host::Library library = host::LoadLibraryAt(options.library, &error);
  if (library == nullptr) {
    std::fprintf(stderr, "hx52k-host: cannot load the host library '%s': %s\n",
                 options.library.c_str(), error.c_str());
    return 1;
  }
  auto getViews = As<GetViewsFn>(host::Symbol(library, "StandInGetViews"));
  auto setValue = As<SetValueFn>(host::Symbol(library, "StandInSetValue"));
  auto setHook = As<SetHookFn>(host::Symbol(library, "StandInSetWriteHook"));
  auto viewsEqual = As<ViewsEqualFn>(host::Symbol(library, "StandInViewsEqual"));
  // ExReadStateData and ExWriteStateData are not called here; only their presence is checked, so a
  // wrong library is refused before the module is loaded.
  if (getViews == nullptr || setValue == nullptr || setHook == nullptr || viewsEqual == nullptr ||
      host::Symbol(library, "ExReadStateData") == nullptr ||
      host::Symbol(library, "ExWriteStateData") == nullptr) {
    std::fprintf(stderr, "hx52k-host: '%s' is not the stand-in host library (functions missing)\n",
                 options.library.c_str());
    return 1;
  }
  // Checks, under the name the module searches for, that the library just loaded can be found; a
  // file loaded under another name fails here.
  if (!host::LibraryFoundByName()) {
    std::fprintf(stderr,
                 "hx52k-host: '%s' loaded, but the module would not find it by name: the "
                 "library must be PLEXOR5.dll (Windows) or have the soname libPLEXOR5.so\n",
                 options.library.c_str());
    return 1;
  }

  // Written before the module is loaded, so the module's first read already sees the not-ready
  // value.
  const std::uint8_t notReady = options.readyAfter > 0 ? 1 : 0;
  setValue(kReadyOffset, 1, &notReady);
  bool ready = notReady == 0;

  host::Library module = host::LoadLibraryAt(options.module, &error);
  if (module == nullptr) {
    std::fprintf(stderr, "hx52k-host: cannot load the module '%s': %s\n", options.module.c_str(),
                 error.c_str());
    return 1;
  }
  auto start = As<HX52KStartFn>(host::Symbol(module, "HX52KStart"));
  auto chain = As<HX52KChainFn>(host::Symbol(module, "HX52KChainFF"));
  auto stop = As<HX52KStopFn>(host::Symbol(module, "HX52KStop"));
  if (start == nullptr || chain == nullptr || stop == nullptr) {
    std::fprintf(stderr,
                 "hx52k-host: '%s' does not export HX52KStart, HX52KChainFF and HX52KStop\n",
                 options.module.c_str());
    host::Unload(module);
    return 1;
  }

  // The record file is created only now that module and library are in: a
  // run that cannot start leaves an earlier record as it was.
  Recorder recorder;
  recorder.out = stdout;
  if (!options.record.empty()) {
    recorder.out = std::fopen(options.record.c_str(), "w");
    if (recorder.out == nullptr) {
      std::fprintf(stderr, "hx52k-host: cannot create record file '%s': %s\n",
                   options.record.c_str(), std::strerror(errno));
      host::Unload(module);
      host::Unload(library);
      return 2;
    }
  }

  // Installed only now, so a Ctrl-C during loading ends the process in the system's default way.
  host::InstallStopHandlers();
  recorder.start = Clock::now();
  const double startUnixMs =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The hook is set after the start time, so every recorded time counts from recorder.start.
  setHook(&RecordWrite, &recorder);
  // The start of the record's clock on the system clock, so that its times
  // can be set beside another program's.
  std::fprintf(recorder.out, "# clock_unix_ms %.3f\n# time_ms offset size bytes\n", startUnixMs);
  // Flushed at once: a watcher of the record sees the moment its clock starts.
  std::fflush(recorder.out);

  host::CallTimes callTimes;
  // A null times means nothing is timed; the same pointer goes to PumpMessages so dispatched timer
  // messages are timed too.
  host::CallTimes* times = options.callTimes.empty() ? nullptr : &callTimes;
  // Runs one call into the module, timed when asked.
  auto call = [&](auto&& fn) {
    if (times != nullptr) {
      times->Time(recorder.start, fn);
    } else {
      fn();
    }
  };

  // The block starts zeroed; only the two view pointers are filled before it is handed to
  // HX52KStart.
  HostBlock block{};
  getViews(&block.stateViewA, &block.stateViewB);
  std::uintptr_t started = 0;
  // A zero result is only reported; the run goes on.
  call([&] { started = start(&block); });
  if (started == 0) {
    std::fprintf(stderr, "hx52k-host: HX52KStart returned 0 (no start timer); running anyway\n");
  }

  // Kept as a double so fractional periods do not drift. At 30 per second the ticks fall due at 0,
  // 33.33 and 66.67 ms, which the integer clock meets at 0, 34 and 67.
  const double period = 1000.0 / options.rate;
  double nextTick = 0.0;
  std::size_t nextStep = 0;
  unsigned long ticks = 0;
  for (;;) {
    // Messages are pumped first, so due timers run even on the pass that then stops.
    host::PumpMessages(times, recorder.start);
    const std::uint32_t now = ElapsedMs(recorder.start);
    if (host::StopRequested()) break;
    // A duration of 0 stops on the first pass, before any tick.
    if (options.duration >= 0 && now >= options.duration) break;
    // Steps are sorted by time; every step now due is applied in file order, several per pass if
    // needed, before the tick.
    while (nextStep < steps.size() && steps[nextStep].timeMs <= now) {
      const host::ScenarioStep& s = steps[nextStep++];
      setValue(s.offset, s.width, s.bytes);
    }
    // Runs after the scenario steps of the same pass, so a step writing the ready byte at or after
    // readyAfter is overwritten with 0 once, on this first pass.
    if (!ready && now >= options.readyAfter) {
      const std::uint8_t zero = 0;
      setValue(kReadyOffset, 1, &zero);
      ready = true;
    }
    // After a stall the schedule restarts from now. For example, with a period of 33.3, nextTick
    // at 100 and now at 250, the next tick becomes 133.3, which is below 250, so it moves to
    // 283.3.
    if (now >= nextTick) {
      call(chain);
      ++ticks;
      nextTick += period;
      // After a stall, go on at the rate instead of catching up in a burst.
      if (nextTick < now) nextTick = now + period;
    }
    // Sleep until the next thing to do, at most 10 ms (a stop request or a
    // message is noticed within that).
    double wake = nextTick;
    // Wake time is the earliest of the next tick, the next step, the ready moment and the end of
    // the run.
    if (nextStep < steps.size()) wake = std::min<double>(wake, steps[nextStep].timeMs);
    if (!ready) wake = std::min<double>(wake, options.readyAfter);
    if (options.duration >= 0) wake = std::min<double>(wake, static_cast<double>(options.duration));
    const double gap = wake - ElapsedMs(recorder.start);
    // A gap under 1 ms loops again without sleeping, and a wait never exceeds 10 ms.
    if (gap >= 1.0) host::WaitMs(gap > 10.0 ? 10u : static_cast<std::uint32_t>(gap));
  }

  // HX52KStop is not timed; the call times are written after it returns.
  const std::int32_t stopResult = stop();
  if (times != nullptr && !times->Write(options.callTimes)) {
    std::fprintf(stderr, "hx52k-host: cannot write the call times to '%s'\n",
                 options.callTimes.c_str());
  }
  // Includes the time spent in HX52KStop and in writing the call times.
  const std::uint32_t stoppedAt = ElapsedMs(recorder.start);
  // The hook is removed before the view comparison and before recorder.out is closed, so no later
  // write reaches a closed file.
  setHook(nullptr, nullptr);
  std::uint32_t difference = 0;
  // On a mismatch, difference holds the first offset at which the views disagree.
  const bool equal = viewsEqual(&difference) != 0;
  if (!equal) {
    std::fprintf(stderr,
                 "hx52k-host: the two state views differ from offset 0x%04X on: something wrote "
                 "into a view directly\n",
                 difference);
  }
  std::fprintf(stderr,
               "hx52k-host: stopped after %u ms: %lu ticks, %lu state writes (%lu refused), "
               "HX52KStop returned %d\n",
               stoppedAt, ticks, recorder.writes, recorder.refused, static_cast<int>(stopResult));
  if (recorder.out != stdout) std::fclose(recorder.out);
  host::Unload(module);
  host::Unload(library);
  // Exits with 1 when the views differ, even after a clean stop.
  return equal ? 0 : 1;
}
