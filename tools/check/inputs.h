// The panel's inputs by name: what the module's decoders made of a packet
// from the panel (the host writes they made, and what the module keeps of
// the inputs that write nothing), as lines that name each input by what it
// is on the panel, with the value the module writes to the simulator.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace check {

struct HostWrite {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t value = 0;  // little-endian, size bytes
};

// One packet as the decoders took it.
struct DecodedPacket {
  std::array<std::uint8_t, 4> bytes{};  // code, data1, data2, data3
  std::vector<HostWrite> writes;        // in the order the decoder made them
};

// What the module keeps of inputs that have no place in the host's state.
struct KeptInputs {
  double qnh = 0;         // the QNH knob, hPa
  int adfTest = 0;        // the ADF test button
  int radioSelect = 0;    // 106/3 data3 bit 0
  int modeSelect = 0;     // the mode buttons' selection in host mode
  bool hostMode = false;  // the host's mode flag was on for the packet
};

class InputNames {
 public:
  // The lines for one packet: every input it changed (or shows for the first
  // time), "name: value", and a press of a momentary button each time.
  std::vector<std::string> Describe(const DecodedPacket& packet, const KeptInputs& kept);

 private:
  // Adds "name: value" when the value differs from the one shown last.
  void Show(const std::string& name, const std::string& value, std::vector<std::string>* lines);
  std::map<std::string, std::string> shown_;
};

}  // namespace check
