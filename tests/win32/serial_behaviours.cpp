// The table of serial behaviours (tests/serial_behaviours.h) against the
// Windows backend, under Wine: COM5 is the port under test and COM6 the far
// end, the two ends of a pseudo-terminal pair joined by socat
// (run_backend_smoke.sh sets this up). The far end is opened with the system's
// own calls and read only when the table asks.
//
// Prints one line per case ("PASS name" or "FAIL name: what failed"), an
// "info:" line for each case where the table says this backend differs, and
// "N passed, M failed"; exits non-zero on any failure.
#include "tests/serial_behaviours.h"

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/win32/checks.h"

namespace {

namespace sb = serial_behaviours;

class WineRig : public sb::Rig {
 public:
  // Opens the far end: raw, 38400 baud, reads that return at once.
  bool OpenFarEnd() {
    far_ = ::CreateFileA("\\\\.\\COM6", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (far_ == INVALID_HANDLE_VALUE) return false;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    COMMTIMEOUTS timeouts{MAXDWORD, 0, 0, 0, 0};
    return ::GetCommState(far_, &dcb) &&
           ::BuildCommDCBA("baud=38400 parity=n data=8 stop=1", &dcb) &&
           ::SetCommState(far_, &dcb) && ::SetCommTimeouts(far_, &timeouts);
  }
  ~WineRig() override {
    if (far_ != INVALID_HANDLE_VALUE) ::CloseHandle(far_);
  }

  sb::Backend backend() const override { return sb::Backend::Win32; }
  plat::Handle OpenPort() override {
    return plat::CreateFileA("\\\\.\\COM5", plat::GenericRead | plat::GenericWrite, 0,
                             plat::OpenExisting, plat::FileFlagOverlapped);
  }
  std::vector<std::uint8_t> FarEndTake() override {
    std::vector<std::uint8_t> got;
    std::uint8_t chunk[8192];
    DWORD n = 0;
    while (::ReadFile(far_, chunk, sizeof chunk, &n, nullptr) && n > 0) {
      got.insert(got.end(), chunk, chunk + n);
    }
    return got;
  }
  void FarEndSend(const std::vector<std::uint8_t>& bytes) override {
    DWORD n = 0;
    ::WriteFile(far_, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
  }
  // Far more than the two pseudo-terminals and socat between them hold.
  std::uint32_t BacklogSize() const override { return 256 * 1024; }

 private:
  HANDLE far_ = INVALID_HANDLE_VALUE;
};

}  // namespace

int main() {
  checks::BeginChecks(600000);
  WineRig rig;
  if (!checks::Check(rig.OpenFarEnd(), "the far end, COM6, opens")) return checks::EndChecks();
  for (const sb::Case& c : sb::Table()) {
    const sb::Report report = sb::Run(c, rig);
    std::string failures;
    for (const std::string& f : report.failures) failures += (failures.empty() ? "" : "; ") + f;
    if (report.difference != nullptr) {
      checks::Info(std::string(c.name) + " differs here: " + report.difference);
    }
    checks::Check(report.failures.empty() && report.checks > 0, c.name, failures);
  }
  return checks::EndChecks();
}
