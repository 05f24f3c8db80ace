// The states the benchmarks and the instruction probe measure, set up the
// same way in both programs.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "ground/module_state.h"
#include "module/exports.h"
#include "panel/framing.h"
#include "panel/outputs.h"
#include "panel/packet.h"
#include "platform/sim/sim.h"
#include "scene.h"
#include "serial/transmit.h"

namespace bench {

constexpr std::uint32_t kTick = 10000;

enum class PassKind {
  Normal,      // power on, no fail flag, needles live: no timed group
  LinkHalted,  // the same, with the link not running: no port call
  AllGroups,   // the 250 ms group and the refresh group in every pass
};

// Forgets what is queued, as if it had been written.
inline void DropQueue() {
  gState.txIssued = gState.txQueued.load();
  gState.txFreed = gState.txQueued.load();
}

// The module wired for output passes at kTick, port quiet. Returns the
// number of packets one pass of this kind sends (0 when the set-up failed).
inline int SetUpPasses(PassKind kind) {
  if (!WireModuleForOutputs()) return 0;
  LoadNormalScene(kTick);
  gState.nowTick = kTick;
  if (kind == PassKind::AllGroups) {
    gState.slowGroupDue = 0;
    gState.refreshPending = 1;
  }
  const std::uint32_t queued = gState.txQueued;
  SetOutputs();
  const int packets = static_cast<int>((gState.txQueued - queued) / 5);
  QuietSimulatedPort();
  DropQueue();
  if (kind == PassKind::LinkHalted) gState.commsHalted = 1;
  return packets;
}

// Before each pass of this kind. The last pass's packets are forgotten, as
// if the writer had sent them, so that every pass finds room.
inline void Rearm(PassKind kind) {
  DropQueue();
  if (kind == PassKind::AllGroups) {
    gState.slowGroupDue = 0;
    gState.refreshPending = 1;
  }
}

// The module running its service pass, the last working pass 5 ms ago, so
// that every HX52KChainFF is an idle tick.
inline bool SetUpIdleTicks() {
  if (!WireModuleForOutputs()) return false;
  LoadNormalScene(sim::Now());
  QuietSimulatedPort();
  gState.debugFlags = 0;
  gState.serviceEnabled = 1;
  gState.lastPassTick = sim::Now() - 5;
  return true;
}

// ------------------------------------------------------------ input side ---

// Whole packets in a full ring: 409 x 5 = 2045 of the 2047 bytes it holds.
constexpr int kRingPackets = 409;

// A lean host for the input benchmarks: the simulated host records every
// write (a heap copy each), which would be measured with the module.
inline int LeanHostRead(std::uint32_t offset, std::uint32_t size, void* buffer) {
  std::memcpy(buffer, sim::host().viewA.data() + offset, size);
  return 1;
}
inline int LeanHostWrite(std::uint32_t offset, std::uint32_t size, void* buffer) {
  std::memcpy(sim::host().viewA.data() + offset, buffer, size);
  std::memcpy(sim::host().viewB.data() + offset, buffer, size);
  return 1;
}

// Two ring images of kRingPackets valid packets of mixed codes, whose values
// differ, so that decoding them in turn keeps changing the host.
struct RingImages {
  std::vector<std::uint8_t> a;
  std::vector<std::uint8_t> b;
};

// The module wired for GetInputs on a normal scene, the lean host, tracing
// off. Returns the images (empty when the set-up failed).
inline RingImages SetUpInputs() {
  if (!WireModuleForOutputs()) return {};
  LoadNormalScene(kTick);
  gState.nowTick = kTick;
  gState.exReadStateData = LeanHostRead;
  gState.exWriteStateData = LeanHostWrite;
  gState.debugFlags = 0;
  QuietSimulatedPort();
  return {MixedInputStream(1, kRingPackets), MixedInputStream(2, kRingPackets)};
}

// Puts an image into the ring from index 0: the ring is then full.
inline void FillRing(const std::vector<std::uint8_t>& image) {
  std::memcpy(gState.rxRing, image.data(), image.size());
  gState.nTail = 0;
  gState.nHead = static_cast<std::int32_t>(image.size());
}

// --------------------------------------------------------- transmit side ---

// Packets per batch of the queueing case; the queue is emptied after each
// batch, so that it never runs out of room (1024 bytes = 204 packets).
constexpr int kQueuedBatch = 100;
// Packets of a normal output pass, handed to the port in one writer pass.
constexpr int kPassPackets = 23;

// The module wired for WriteComm and WriteOver, tracing off; the port
// finishes every write at once. Returns false when the set-up failed.
inline bool SetUpWrites() {
  if (!WireModuleForOutputs()) return false;
  gState.debugFlags = 0;
  QuietSimulatedPort();
  return true;
}

// Forgets the line time of what was handed to the port: the benchmarks'
// clock does not move, and the line would never be free again.
inline void ClearLine() {
  gState.txLineAheadUs = 0;
}

// The packet the transmit benchmarks send.
inline const std::uint8_t* BenchPacket() {
  static const std::uint8_t packet[5] = {4, 0x12, 0x34, 0, 4 ^ 0x12 ^ 0x34};
  return packet;
}

}  // namespace bench
