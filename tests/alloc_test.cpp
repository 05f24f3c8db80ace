// The output pass allocates nothing: every kind of pass (normal, the 250 ms
// group, the refresh group, needle sweeps, lamp sequences) runs under the
// allocation counter with the simulated port recording nothing.
#include <memory>

#include "alloc_counter.h"
#include "ground/module_state.h"
#include "module/exports.h"
#include "output_fixture.h"
#include "panel/outputs.h"
#include "platform/sim/sim.h"
#include "whole_module_run.h"

namespace {

TEST(AllocCounterTest, CountsCAndCppAllocations) {
  alloc_counter::Start();
  auto owned = std::make_unique<int[]>(16);
  void* volatile raw = std::malloc(32);  // volatile: the optimiser may not drop the pair
  const std::uint64_t counted = alloc_counter::Stop();
  std::free(raw);
  EXPECT_EQ(counted, 2u);
  EXPECT_NE(owned, nullptr);
}

TEST_F(OutputTest, OutputPassesAllocateNothing) {
  LoadNormalScene(10000);
  gState.needlesLive = 0;      // a return sweep first
  gState.powerOnPending = 1;   // and the power-on lamp sequence
  gState.firstOutputPass = 1;  // and the closing requests
  QuietSimulatedPort();
  std::uint64_t allocations = 0;
  for (std::uint32_t pass = 0; pass < 600; ++pass) {  // 15 s of passes
    gState.nowTick = 10000 + 25 * pass;
    if (pass % 40 == 0) gState.refreshPending = 1;
    if (pass == 300) gState.failFlag0B67 = 1;  // park sweep
    if (pass == 400) gState.modeOffBlink = 1;
    alloc_counter::Start();
    SetOutputs();
    allocations += alloc_counter::Stop();
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(gState.powerOnPending, 0);  // the sequence ran to its end
}

// The idle service tick (less than 20 ms after a working pass) allocates
// nothing either.
TEST_F(OutputTest, IdleServiceTickAllocatesNothing) {
  LoadNormalScene(sim::Now());
  QuietSimulatedPort();
  gState.serviceEnabled = 1;
  gState.lastPassTick = sim::Now() - 5;
  alloc_counter::Start();
  for (int tick = 0; tick < 100; ++tick) HX52KChainFF();
  EXPECT_EQ(alloc_counter::Stop(), 0u);
  EXPECT_EQ(gState.lastPassTick, sim::Now() - 5);  // no working pass ran
}

// The counter tells the simulation's allocations from the module's: what a
// platform call allocates inside the simulation counts apart, while a timer
// procedure that the simulation calls back is the module's code again.
void* gTimerBlock = nullptr;

TEST(AllocCounterTest, SimulationCountsItsOwnApart) {
  sim::Reset();
  const std::uintptr_t timer =
      plat::SetTimer(nullptr, 0, 10, [](void*, std::uint32_t, std::uintptr_t, std::uint32_t) {
        gTimerBlock = std::malloc(8);  // the module's, called back
      });
  alloc_counter::Start();
  void* volatile module = std::malloc(8);           // the module's
  const plat::Handle event = plat::CreateEventA();  // a record in the simulation
  sim::Advance(10);
  const int fired = sim::DispatchMessages();  // its list of due timers
  const std::uint64_t counted = alloc_counter::Stop();
  std::free(module);
  std::free(gTimerBlock);
  plat::CloseHandle(event);
  plat::KillTimer(nullptr, timer);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(counted, 2u);
  EXPECT_GE(alloc_counter::PlatformCount(), 2u);
}

// After start-up the whole module allocates nothing: a minute of host ticks
// with both worker threads, panel traffic of every input code (with noise
// and broken packets), output passes, the keep-alive timer, and the stop.
// The simulation's own allocations (inside its calls) do not count.
constexpr const char* kOutsidePlatform =
    "allocations outside the simulation's own code: the module allocates, or a simulated "
    "platform call does not open its sim::OwnCode scope";

TEST(WholeModuleAllocTest, RunningModuleAllocatesNothing) {
  WholeRun run;
  const WholeRunResult r = RunWholeModule(run);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.moduleAllocations, 0u) << kOutsidePlatform;
  // The run did what it is there for.
  EXPECT_EQ(r.ticks, 6000u);
  EXPECT_GT(r.bytesReceived, 30000u);
  EXPECT_GT(r.hostWrites, 1000u);
  EXPECT_GT(r.bytesSent, 50000u);
  EXPECT_GT(r.platformAllocations, 0u);  // the split is live: the simulation allocates
}

// The same with every trace bit that writes lines, writes that go pending
// (the writer thread completes them), and a silence that makes the watchdog
// restart the serial side (new worker threads, the port opened again).
TEST(WholeModuleAllocTest, TracingPendingWritesAndRestartAllocateNothing) {
  WholeRun run;
  run.debugFlags = 0x4F;
  run.pendingWrites = true;
  run.silence = true;
  const WholeRunResult r = RunWholeModule(run);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.moduleAllocations, 0u) << kOutsidePlatform;
  EXPECT_EQ(r.threadsCreated, 2);  // one restart: a new reader and writer
  EXPECT_GT(r.hostWrites, 1000u);
  EXPECT_GT(r.bytesSent, 50000u);
}

}  // namespace
