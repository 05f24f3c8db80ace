// Fixture of the serial-link tests: a loaded configuration (log open), a port
// to open, and no worker threads: the tests run single passes themselves.
#pragma once

#include <string>
#include <vector>

#include "ground/config.h"
#include "serial/port.h"
#include "serial/receive.h"
#include "serial/transmit.h"
#include "test_support.h"

class SerialTest : public ModuleTest {
 protected:
  // Loads the INI text (log opened), then opens COM<port> and runs the link.
  void Open(const std::string& ini, int portNumber = 1) {
    WriteIni(ini);
    LoadConfig();
    sim::port().number = portNumber;
    ASSERT_EQ(OpenComm(), 1);
    gState.commsHalted = 0;
    gState.logTimeBase = sim::Now();
    sim::port().calls.clear();
  }
  // Messages logged since the last call of NewMessages.
  std::vector<std::string> NewMessages() {
    const auto all = LogMessages();
    std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return out;
  }
  std::size_t seen_ = 0;
};
