// The table of serial behaviours (tests/serial_behaviours.h) against the
// POSIX backend: the port is the terminal end of a pseudo-terminal pair made
// for each case, the far end its master, read only when the table asks.
#include "tests/serial_behaviours.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/platform.h"

namespace {

namespace sb = serial_behaviours;

// Rig whose port is the pseudo-terminal's terminal end, opened by path through plat::CreateFileA,
// and whose far end is the master descriptor.
class PtyRig : public sb::Rig {
 public:
  PtyRig() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    // On any failure terminal_ stays empty, so ready() is false and the test stops; the destructor
    // still closes a master that did open.
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    terminal_ = ptsname(master_);
    // A non-blocking master lets FarEndTake drain without waiting for bytes that never come.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~PtyRig() override {
    if (master_ >= 0) close(master_);
  }
  bool ready() const { return !terminal_.empty(); }

  sb::Backend backend() const override { return sb::Backend::Posix; }
  plat::Handle OpenPort() override {
    return plat::CreateFileA(terminal_.c_str(), plat::GenericRead | plat::GenericWrite, 0,
                             plat::OpenExisting, plat::FileFlagOverlapped);
  }
  std::vector<std::uint8_t> FarEndTake() override {
    std::vector<std::uint8_t> got;
    std::uint8_t chunk[8192];
    ssize_t n;
    while ((n = read(master_, chunk, sizeof chunk)) > 0) got.insert(got.end(), chunk, chunk + n);
    return got;
  }
  void FarEndSend(const std::vector<std::uint8_t>& bytes) override {
    const ssize_t n = write(master_, bytes.data(), bytes.size());
    // A short write counts as a failure of the case.
    EXPECT_EQ(n, static_cast<ssize_t>(bytes.size()));
  }
  // Far more than a pseudo-terminal's buffer holds.
  std::uint32_t BacklogSize() const override { return 256 * 1024; }

 private:
  int master_ = -1;
  std::string terminal_;
};

class SerialBehaviours : public ::testing::TestWithParam<const sb::Case*> {};

TEST_P(SerialBehaviours, HoldOnAPseudoTerminal) {
  const sb::Case& c = *GetParam();
  PtyRig rig;
  // A fresh pseudo-terminal per case keeps bytes of one case out of the next.
  ASSERT_TRUE(rig.ready());
  const sb::Report report = sb::Run(c, rig);
  // A difference the report names is recorded as a test property, not as a failure.
  if (report.difference != nullptr) RecordProperty("differs", report.difference);
  // A case that made no checks fails, so an empty run cannot pass.
  EXPECT_GT(report.checks, 0);
  for (const std::string& failure : report.failures) ADD_FAILURE() << c.name << ": " << failure;
}

std::vector<const sb::Case*> Cases() {
  std::vector<const sb::Case*> cases;
  // The address of each table entry becomes one parameter, so each case runs as its own test.
  for (const sb::Case& c : sb::Table()) cases.push_back(&c);
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, SerialBehaviours, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<const sb::Case*>& param) {
                           // Each case's name becomes the test's name suffix, which gtest requires
                           // to be unique.
                           return std::string(param.param->name);
                         });

}  // namespace
