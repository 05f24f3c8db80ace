// Runs a fixed number of calls of one kind inside a function of its own, so
// that callgrind can count the instructions of exactly those calls:
//   valgrind --tool=callgrind --collect-atstart=no --toggle-collect=ProbeRun
//       hx52k_pass_probe normal 1000
// Kinds and what one call is:
//   normal     SetOutputs, power on, no timed group
//   halted     the same with the link not running (no port call)
//   groups     SetOutputs with the 250 ms and refresh groups
//   idle       HX52KChainFF less than 20 ms after a working pass
//   inputs     GetInputs over a full ring of 409 valid packets of mixed codes
//   write      WriteComm (queues the packet; the queue is emptied every 100)
//   writeover  a normal pass through the transmit side: 23 WriteComm and the
//              WriteOver that hands them to the port in one write
// The output line gives the operations per call (packets for inputs, 1 for
// the others), so that instructions per operation can be worked out.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alloc_counter.h"
#include "bench_setup.h"

namespace {

enum Kind { kNormal, kHalted, kGroups, kIdle, kInputs, kWrite, kWriteOver, kKinds };
const char* const kNames[kKinds] = {"normal", "halted", "groups",   "idle",
                                    "inputs", "write",  "writeover"};

bench::RingImages gImages;

}  // namespace

extern "C" __attribute__((noinline)) void ProbeRun(int kind, int n) {
  const std::uint8_t* packet = bench::BenchPacket();
  for (int i = 0; i < n; ++i) {
    switch (kind) {
      case kIdle:
        HX52KChainFF();
        break;
      case kInputs:
        bench::FillRing((i & 1) != 0 ? gImages.b : gImages.a);
        GetInputs();
        break;
      case kWrite:
        WriteComm(packet, nullptr);
        if ((i + 1) % bench::kQueuedBatch == 0) bench::DropQueue();
        break;
      case kWriteOver:
        for (int k = 0; k < bench::kPassPackets; ++k) WriteComm(packet, nullptr);
        bench::ClearLine();
        WriteOver();
        break;
      default:
        bench::Rearm(static_cast<bench::PassKind>(kind));
        SetOutputs();
        break;
    }
  }
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s normal|halted|groups|idle|inputs|write|writeover count\n",
                 argv[0]);
    return 2;
  }
  int kind = -1;
  for (int i = 0; i < kKinds; ++i) {
    if (std::strcmp(argv[1], kNames[i]) == 0) kind = i;
  }
  const int n = std::atoi(argv[2]);
  if (kind < 0 || n <= 0) return 2;
  int packets = 0;
  int ops = 1;
  bool ready = true;
  switch (kind) {
    case kIdle:
      ready = bench::SetUpIdleTicks();
      break;
    case kInputs:
      gImages = bench::SetUpInputs();
      ready = !gImages.a.empty();
      ops = bench::kRingPackets;
      break;
    case kWrite:
    case kWriteOver:
      ready = bench::SetUpWrites();
      break;
    default:
      packets = bench::SetUpPasses(static_cast<bench::PassKind>(kind));
      ready = packets != 0;
      break;
  }
  if (!ready) return 1;
  alloc_counter::Start();
  ProbeRun(kind, n);
  const auto allocations = alloc_counter::Stop();
  if (kind == kInputs && gState.nTail != gState.nHead) return 1;
  std::printf("%s: %d calls, %d ops per call, %d packets per pass, %llu allocations\n",
              kNames[kind], n, ops, packets, static_cast<unsigned long long>(allocations));
  return 0;
}
