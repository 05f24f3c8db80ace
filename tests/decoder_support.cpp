/*
 * Drives the input decoder through the simulated host and port. Start opens a fresh module's link
 * and records how much host-write, trace and wire output already exists. Decode feeds packet bytes
 * into the receive ring and runs one GetInputs pass. The Take methods return only output made
 * since their previous call, advancing the saved counters. RunCases restarts the module for every
 * case, so cases never share state.
 */
#include "decoder_support.h"

#include <cstdio>

#include "ground/host_state.h"
#include "ground/log.h"
#include "panel/framing.h"
#include "panel/packet.h"
#include "serial/port.h"

// The state views must point at the simulated host before FindHostInterface, and comPort must be
// set before OpenComm. The counters are taken last, so start-up output is never reported.
void DecoderTest::Start(std::uint64_t startTick) {
  Fresh(startTick, 1);
  gState.stateViewA = sim::host().viewA.data();
  gState.stateViewB = sim::host().viewB.data();
  ASSERT_EQ(FindHostInterface(), 1);
  gState.comPort = 1;
  ASSERT_EQ(OpenComm(), 1);
  gState.commsHalted = 0;
  gState.debugFlags = kDebugRead | kDebugOutput;
  gState.nowTick = sim::Now();
  writesSeen_ = sim::host().writes.size();
  traceSeen_ = sim::DebugOutput().size();
  wireSeen_ = sim::port().wire.size();
}

// Only nHead moves, so bytes land after any unread ones and wrap modulo kRxRingSize.
void DecoderTest::Feed(const std::vector<std::uint8_t>& bytes) {
  std::int32_t head = gState.nHead;
  for (std::uint8_t b : bytes) {
    gState.rxRing[head] = b;
    head = (head + 1) % kRxRingSize;
  }
  gState.nHead = head;
}

void DecoderTest::EmptyRingAt(std::int32_t index) {
  gState.nHead = index;
  gState.nTail = index;
}

void DecoderTest::Pass() {
  gState.nowTick = sim::Now();
  GetInputs();
}

// Every trace line of the pass is consumed; the first "Read " line that is long enough yields its
// text past the 43-character prefix.
std::string DecoderTest::Decode(const std::vector<std::uint8_t>& packet) {
  Feed(packet);
  Pass();
  for (const std::string& line : TakeTrace()) {
    if (line.rfind("Read ", 0) == 0 && line.size() >= kReadTextLength) {
      return line.substr(kReadTextLength);
    }
  }
  return "<no line>";
}

void DecoderTest::Preset(const std::vector<HostPreset>& presets) {
  for (const HostPreset& p : presets) sim::host().Set(p.offset, p.width, p.value);
}

std::string DecoderTest::TakeWrites() {
  std::string out;
  const auto& writes = sim::host().writes;
  for (; writesSeen_ < writes.size(); ++writesSeen_) {
    const sim::HostWrite& w = writes[writesSeen_];
    char head[16];
    std::snprintf(head, sizeof head, "%04X/%u:", w.offset, w.size);
    if (!out.empty()) out += " | ";
    out += head + Hex(w.bytes);
  }
  return out;
}

std::vector<std::string> DecoderTest::TakeTrace() {
  std::vector<std::string> out;
  const auto& lines = sim::DebugOutput();
  for (; traceSeen_ < lines.size(); ++traceSeen_) {
    std::string line = lines[traceSeen_];
    // "% 9d: " stamp in front, "\r\n" behind.
    if (line.size() >= 11 && line[9] == ':') line = line.substr(11);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    out.push_back(line);
  }
  return out;
}

// FlushTransmit puts queued packets on the wire first. wireSeen_ moves only by whole five-byte
// packets, so a partial packet waits for the next call.
std::string DecoderTest::TakeSent() {
  FlushTransmit();
  const auto& wire = sim::port().wire;
  std::string out;
  for (; wireSeen_ + 5 <= wire.size(); wireSeen_ += 5) {
    const std::vector<std::uint8_t> packet(
        wire.begin() + static_cast<std::ptrdiff_t>(wireSeen_),
        wire.begin() + static_cast<std::ptrdiff_t>(wireSeen_ + 5));
    if (!out.empty()) out += " | ";
    out += Hex(packet);
  }
  return out;
}

// Presets come before arrange, so module state set by arrange is not undone. Sent packets are not
// checked here.
void DecoderTest::RunCases(const std::vector<DecodeCase>& cases) {
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Start(1000);
    Preset(c.presets);
    if (c.arrange != nullptr) c.arrange();
    EXPECT_EQ(Decode(c.packet), c.text);
    EXPECT_EQ(TakeWrites(), c.writes);
  }
}
