// Runs N passes of one kind inside a function of its own, so that callgrind
// can count the instructions of exactly those passes:
//   valgrind --tool=callgrind --collect-atstart=no --toggle-collect=ProbeRun
//       hx52k_pass_probe normal 1000
// Kinds: normal, halted (link not running), groups (250 ms and refresh
// groups every pass), idle (HX52KChainFF less than 20 ms after a pass).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alloc_counter.h"
#include "bench_setup.h"

extern "C" __attribute__((noinline)) void ProbeRun(int kind, int n) {
  for (int i = 0; i < n; ++i) {
    if (kind == 3) {
      HX52KChainFF();
    } else {
      bench::Rearm(static_cast<bench::PassKind>(kind));
      SetOutputs();
    }
  }
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s normal|halted|groups|idle count\n", argv[0]);
    return 2;
  }
  const char* names[] = {"normal", "halted", "groups", "idle"};
  int kind = -1;
  for (int i = 0; i < 4; ++i) {
    if (std::strcmp(argv[1], names[i]) == 0) kind = i;
  }
  const int n = std::atoi(argv[2]);
  if (kind < 0 || n <= 0) return 2;
  int packets = 0;
  if (kind == 3) {
    if (!bench::SetUpIdleTicks()) return 1;
  } else {
    packets = bench::SetUpPasses(static_cast<bench::PassKind>(kind));
    if (packets == 0) return 1;
  }
  alloc_counter::Start();
  ProbeRun(kind, n);
  const auto allocations = alloc_counter::Stop();
  std::printf("%s: %d calls, %d packets per pass, %llu allocations\n", names[kind], n, packets,
              static_cast<unsigned long long>(allocations));
  return 0;
}
