// The table of serial behaviours (serial_behaviours.h) against the
// simulation: the port is the simulated device with its line model on, the
// far end a scripted peer that keeps what arrives and sends what it is given.
#include "tests/serial_behaviours.h"

#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"

namespace {

namespace sb = serial_behaviours;

class ScriptedPeer : public sim::LinePeer {
 public:
  void OnByte(std::uint64_t, std::uint8_t byte) override { arrived.push_back(byte); }
  void OnWake(std::uint64_t) override {}
  std::vector<std::uint8_t> arrived;
};

class SimRig : public sb::Rig {
 public:
  SimRig() {
    sim::Reset();
    sim::AttachLine(&peer_);
  }
  ~SimRig() override { sim::AttachLine(nullptr); }

  sb::Backend backend() const override { return sb::Backend::Sim; }
  plat::Handle OpenPort() override {
    return plat::CreateFileA("\\\\.\\COM1", plat::GenericRead | plat::GenericWrite, 0,
                             plat::OpenExisting, plat::FileFlagOverlapped);
  }
  std::vector<std::uint8_t> FarEndTake() override {
    std::vector<std::uint8_t> out;
    out.swap(peer_.arrived);
    return out;
  }
  void FarEndSend(const std::vector<std::uint8_t>& bytes) override {
    sim::LineSend(bytes.data(), bytes.size());
  }
  // More than the device's transmit queue (sim::Line::txQueueSize) takes at
  // once: about a second of the line at 38400 baud.
  std::uint32_t BacklogSize() const override { return 4096; }
  // The simulation does not act on read timeouts; its driver that keeps reads
  // pending stands for them.
  void ReadsWait(plat::Handle port, bool wait) override {
    sb::Rig::ReadsWait(port, wait);
    sim::port().readMode = wait ? sim::ReadMode::PendWhenEmpty : sim::ReadMode::Immediate;
  }

 private:
  ScriptedPeer peer_;
};

class SerialBehaviours : public ::testing::TestWithParam<const sb::Case*> {};

TEST_P(SerialBehaviours, HoldOnTheSimulation) {
  const sb::Case& c = *GetParam();
  SimRig rig;
  const sb::Report report = sb::Run(c, rig);
  if (report.difference != nullptr) {
    RecordProperty("differs", report.difference);
  }
  EXPECT_GT(report.checks, 0);
  for (const std::string& failure : report.failures) ADD_FAILURE() << c.name << ": " << failure;
}

std::vector<const sb::Case*> Cases() {
  std::vector<const sb::Case*> cases;
  for (const sb::Case& c : sb::Table()) cases.push_back(&c);
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, SerialBehaviours, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<const sb::Case*>& param) {
                           return std::string(param.param->name);
                         });

}  // namespace
