// Heap allocations after start-up over whole-module runs (threads, traffic,
// passes, stop), counted by the allocation counter with the simulation's own
// allocations apart (tests/whole_module_run.h). Prints one line per run:
//   <name> module <n> platform <n> ticks <n> rx <bytes> tx <bytes> writes <n>
#include <cstdio>

#include "whole_module_run.h"

int main() {
  struct Named {
    const char* name;
    WholeRun run;
  };
  Named runs[] = {{"plain", {}}, {"traced", {}}};
  runs[1].run.debugFlags = 0x4F;
  runs[1].run.pendingWrites = true;
  runs[1].run.silence = true;
  int status = 0;
  for (const Named& n : runs) {
    const WholeRunResult r = RunWholeModule(n.run);
    if (!r.started) {
      std::printf("%s did-not-start\n", n.name);
      status = 1;
      continue;
    }
    std::printf("%s module %llu platform %llu ticks %llu rx %llu tx %llu writes %llu threads %d\n",
                n.name, static_cast<unsigned long long>(r.moduleAllocations),
                static_cast<unsigned long long>(r.platformAllocations),
                static_cast<unsigned long long>(r.ticks),
                static_cast<unsigned long long>(r.bytesReceived),
                static_cast<unsigned long long>(r.bytesSent),
                static_cast<unsigned long long>(r.hostWrites), r.threadsCreated);
  }
  return status;
}
