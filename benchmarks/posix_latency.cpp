// Figures of the Linux build (libhx52k.so, POSIX backend, real threads) on a
// pseudo-terminal: the time from a panel packet's last byte to its host write,
// and the CPU time the module's reader and writer threads use while nothing
// happens on the line.
//
//   hx52k_posix_latency --module PATH --library PATH [--read-sleep MS]
//                       [--rate N] [--packets N] [--idle-seconds S]
//
// The probe plays the host (it loads the stand-in host library and the module
// and calls HX52KChainFF N times a second from its main thread) and the panel
// (it holds the far end of a pseudo-terminal, the module's port). Phases:
//   1. start-up: ticks until the module has made its three start-up writes;
//   2. idle, host paused: no ticks, nothing on the line, for S seconds;
//   3. idle, host ticking: ticks at N per second, the panel silent (the output
//      pass still sends its packets), for S seconds;
//   4. latency: heading-bug packets (code 25, each gives one write of the word
//      0x07CC) sent one at a time at random moments; for each, the time from
//      the write() of its last byte into the terminal to the module's write
//      through ExWriteStateData.
// Thread CPU time comes from /proc/self/task/TID/schedstat (nanoseconds on a
// core); the link, reader and writer threads are the three the module
// creates at start-up, in that order. Prints one line per figure, "key=value" fields.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hx52k.h"
#include "plexor5.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kReadyOffset = HX52K_READY_OFFSET;
constexpr std::uint32_t kStartupWriteOffset = 0x3109;  // the last start-up write
constexpr std::uint32_t kHeadingBugOffset = 0x07CC;

struct Options {
  std::string module;
  std::string library;
  int readSleep = 20;
  int rate = 30;
  int packets = 200;
  double idleSeconds = 5.0;
};

// Written by the write hook on the main thread, read by the panel thread.
std::atomic<bool> gStarted{false};
std::atomic<std::int64_t> gLastBugWriteNs{0};
std::atomic<std::uint32_t> gBugWrites{0};

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

void OnWrite(void*, std::uint32_t offset, std::uint32_t, const std::uint8_t*, int accepted) {
  if (accepted == 0) return;
  if (offset == kStartupWriteOffset) gStarted = true;
  if (offset == kHeadingBugOffset) {
    gLastBugWriteNs = NowNs();
    gBugWrites.fetch_add(1);
  }
}

template <typename Fn>
Fn As(void* symbol) {
  Fn fn;
  static_assert(sizeof fn == sizeof symbol);
  std::memcpy(&fn, &symbol, sizeof fn);
  return fn;
}

std::vector<int> TaskIds() {
  std::vector<int> ids;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return ids;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ids.push_back(std::atoi(e->d_name));
  }
  closedir(dir);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Nanoseconds the thread has run on a core so far (-1 if it is gone).
std::int64_t ThreadCpuNs(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  long long ns = -1;
  if (!(in >> ns)) return -1;
  return ns;
}

// The module's output must be read off the terminal, or its writes back up.
void DrainLoop(int fd, std::atomic<bool>* stop) {
  std::uint8_t buffer[4096];
  while (!*stop) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      if (read(fd, buffer, sizeof buffer) < 0 && errno != EAGAIN && errno != EINTR) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(rank, v.size() - 1)];
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "hx52k_posix_latency: %s needs a value\n", arg.c_str());
      return false;
    }
    const char* value = argv[++i];
    if (arg == "--module") {
      o->module = value;
    } else if (arg == "--library") {
      o->library = value;
    } else if (arg == "--read-sleep") {
      o->readSleep = std::atoi(value);
    } else if (arg == "--rate") {
      o->rate = std::atoi(value);
    } else if (arg == "--packets") {
      o->packets = std::atoi(value);
    } else if (arg == "--idle-seconds") {
      o->idleSeconds = std::atof(value);
    } else {
      std::fprintf(stderr, "hx52k_posix_latency: unknown option '%s'\n", arg.c_str());
      return false;
    }
  }
  if (o->module.empty() || o->library.empty() || o->readSleep < 0 || o->rate < 1 ||
      o->rate > 1000 || o->packets < 1 || o->idleSeconds <= 0.0) {
    std::fprintf(stderr,
                 "usage: hx52k_posix_latency --module libhx52k.so --library libPLEXOR5.so "
                 "[--read-sleep MS] [--rate N] [--packets N] [--idle-seconds S]\n");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) return 2;

  // The far end of the module's port.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    std::perror("hx52k_posix_latency: pseudo-terminal");
    return 1;
  }
  termios raw{};
  tcgetattr(master, &raw);
  cfmakeraw(&raw);
  tcsetattr(master, TCSANOW, &raw);
  const std::string device = ptsname(master);

  // The module reads its INI beside itself: run a copy in a folder of its own.
  char folderTemplate[] = "/tmp/hx52k_latency.XXXXXX";
  if (mkdtemp(folderTemplate) == nullptr) {
    std::perror("hx52k_posix_latency: mkdtemp");
    return 1;
  }
  const std::filesystem::path folder = folderTemplate;
  std::error_code ec;
  std::filesystem::copy_file(o.module, folder / "libhx52k.so", ec);
  if (ec) {
    std::fprintf(stderr, "hx52k_posix_latency: cannot copy '%s': %s\n", o.module.c_str(),
                 ec.message().c_str());
    return 1;
  }
  {
    std::ofstream ini(folder / "libhx52k.ini");
    ini << "[Connection]\nPort=COM1\nDevice=" << device << "\nReadSleepTime=" << o.readSleep
        << "\nAutoRestartTime=60000\n";
  }

  void* library = dlopen(o.library.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (library == nullptr) {
    std::fprintf(stderr, "hx52k_posix_latency: %s\n", dlerror());
    return 1;
  }
  auto getViews = As<void (*)(std::uint8_t**, std::uint8_t**)>(dlsym(library, "StandInGetViews"));
  auto setValue =
      As<int (*)(std::uint32_t, std::uint32_t, const void*)>(dlsym(library, "StandInSetValue"));
  auto setHook = As<void (*)(StandInWriteHook, void*)>(dlsym(library, "StandInSetWriteHook"));
  if (getViews == nullptr || setValue == nullptr || setHook == nullptr) {
    std::fprintf(stderr, "hx52k_posix_latency: '%s' is not the stand-in host library\n",
                 o.library.c_str());
    return 1;
  }
  const std::uint8_t ready = 0;
  setValue(kReadyOffset, 1, &ready);
  setHook(&OnWrite, nullptr);

  std::atomic<bool> stopDrain{false};
  std::thread drain(DrainLoop, master, &stopDrain);

  const std::string modulePath = (folder / "libhx52k.so").string();
  void* module = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "hx52k_posix_latency: %s\n", dlerror());
    return 1;
  }
  auto start = As<HX52KStartFn>(dlsym(module, "HX52KStart"));
  auto chain = As<HX52KChainFn>(dlsym(module, "HX52KChainFF"));
  auto stop = As<HX52KStopFn>(dlsym(module, "HX52KStop"));
  if (start == nullptr || chain == nullptr || stop == nullptr) {
    std::fprintf(stderr, "hx52k_posix_latency: the module lacks its exports\n");
    return 1;
  }

  const std::vector<int> before = TaskIds();
  HostBlock block{};
  getViews(&block.stateViewA, &block.stateViewB);
  start(&block);

  const auto period = std::chrono::nanoseconds(1000000000LL / o.rate);
  auto nextTick = Clock::now();
  // Ticks at the rate until `until` or until `done` says so.
  auto tickUntil = [&](Clock::time_point until, auto done) {
    while (Clock::now() < until && !done()) {
      chain();
      nextTick += period;
      if (nextTick < Clock::now()) nextTick = Clock::now() + period;
      std::this_thread::sleep_until(std::min(nextTick, until));
    }
  };

  // 1. Start-up.
  tickUntil(Clock::now() + std::chrono::seconds(10), [] { return gStarted.load(); });
  if (!gStarted) {
    std::fprintf(stderr, "hx52k_posix_latency: the module did not start within 10 s\n");
    return 1;
  }
  std::vector<int> threads;
  for (int id : TaskIds()) {
    if (!std::binary_search(before.begin(), before.end(), id)) threads.push_back(id);
  }
  if (threads.size() != 3) {
    std::fprintf(stderr,
                 "hx52k_posix_latency: expected the link, reader and writer threads, found %zu\n",
                 threads.size());
    return 1;
  }
  const int link = threads[0];
  const int reader = threads[1];
  const int writer = threads[2];

  // Percent of one core each thread used over the phase.
  auto measure = [&](const char* name, auto phase) {
    const std::int64_t l0 = ThreadCpuNs(link);
    const std::int64_t r0 = ThreadCpuNs(reader);
    const std::int64_t w0 = ThreadCpuNs(writer);
    const auto t0 = Clock::now();
    phase();
    const double wall = static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
    const std::int64_t l1 = ThreadCpuNs(link);
    const std::int64_t r1 = ThreadCpuNs(reader);
    const std::int64_t w1 = ThreadCpuNs(writer);
    std::printf(
        "idle phase=%s read_sleep_ms=%d rate=%d seconds=%.1f reader_cpu_pct=%.3f "
        "writer_cpu_pct=%.3f link_cpu_pct=%.3f\n",
        name, o.readSleep, o.rate, wall / 1e9, 100.0 * static_cast<double>(r1 - r0) / wall,
        100.0 * static_cast<double>(w1 - w0) / wall, 100.0 * static_cast<double>(l1 - l0) / wall);
    std::fflush(stdout);
  };
  const auto idle =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.idleSeconds));

  // 2. Nothing received yet, so the receive watchdog is not armed: a pause of
  // the host leaves the module fully idle.
  measure("host-paused", [&] { std::this_thread::sleep_for(idle); });
  // 3. The host ticks; the output pass runs, the panel says nothing.
  nextTick = Clock::now();
  measure("host-ticking", [&] { tickUntil(Clock::now() + idle, [] { return false; }); });

  // 4. Latency. The panel thread sends one packet, waits for its write (or
  // gives up after 1 s), then waits a random 30 to 130 ms.
  std::vector<double> latencies;
  int lost = 0;
  std::atomic<bool> panelDone{false};
  std::thread panel([&] {
    std::mt19937 random(12345u + static_cast<unsigned>(o.readSleep) * 7u +
                        static_cast<unsigned>(o.rate));
    std::uniform_int_distribution<int> pause(30, 130);
    for (int i = 0; i < o.packets; ++i) {
      // Alternating heading-bug words: 0x0010 and 0x0020.
      const std::uint8_t p[5] = {25, 0, static_cast<std::uint8_t>(i % 2 == 0 ? 0x10 : 0x20), 0,
                                 static_cast<std::uint8_t>(25 ^ (i % 2 == 0 ? 0x10 : 0x20))};
      const std::uint32_t writesBefore = gBugWrites.load();
      if (write(master, p, sizeof p) != static_cast<ssize_t>(sizeof p)) {
        ++lost;
        continue;
      }
      const std::int64_t sent = NowNs();
      const auto giveUp = Clock::now() + std::chrono::seconds(1);
      while (gBugWrites.load() == writesBefore && Clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      if (gBugWrites.load() == writesBefore) {
        ++lost;
      } else {
        latencies.push_back(static_cast<double>(gLastBugWriteNs.load() - sent) / 1e6);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    }
    panelDone = true;
  });
  nextTick = Clock::now();
  tickUntil(Clock::now() + std::chrono::hours(1), [&] { return panelDone.load(); });
  panel.join();

  std::printf(
      "latency read_sleep_ms=%d rate=%d packets=%d lost=%d median_ms=%.2f p99_ms=%.2f "
      "max_ms=%.2f\n",
      o.readSleep, o.rate, o.packets, lost, Percentile(latencies, 0.5), Percentile(latencies, 0.99),
      Percentile(latencies, 1.0));

  stop();
  stopDrain = true;
  drain.join();
  dlclose(module);
  close(master);
  std::filesystem::remove_all(folder, ec);
  return lost == 0 ? 0 : 1;
}
