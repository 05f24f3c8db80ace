/*
 * Both filters stop once comms are halted and pass what survives to the host's exWriteStateData;
 * WriteState skips bytes already in stateViewA unless forced, and WriteAxisState skips a value
 * within 2 of stateViewB's word.
 */
#include "panel/write_filters.h"

#include <cstring>

#include "ground/host_state.h"
#include "ground/log.h"

void WriteState(std::uint32_t offset, std::uint32_t size, const void* data, std::int32_t force) {
  if (gState.commsHalted != 0) return;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (force == 0 && std::memcmp(gState.stateViewA + offset, bytes, size) == 0) return;
  if (DebugAny(kDebugState)) {
    TraceRecordf("WRITESTATE(%04X, %d, data), with bytes %02X %02X %02X %02X ...", offset,
                 static_cast<int>(size), bytes[0], bytes[1], bytes[2], bytes[3]);
  }
  if (gState.exWriteStateData != nullptr) {
    gState.exWriteStateData(offset, size, const_cast<std::uint8_t*>(bytes));
  }
}

void WriteAxisState(std::uint32_t offset, std::int32_t value) {
  if (gState.commsHalted != 0) return;
  const std::uint32_t w = AxisWord(value);
  std::uint8_t buffer[4] = {static_cast<std::uint8_t>(w), 0, 0, 0};
  const std::uint32_t current = HostWord(gState.stateViewB, offset);
  // Unsigned wrap makes this one test for current within w-2..w+2: w=0x40 with current=0x3F gives
  // 1 and is skipped, while current=0x45 gives 7 and is written.
  if (current - w + 2u <= 4u) return;
  if (DebugAny(kDebugState)) TraceRecordf("WRITEAXISSTATE(%04X, %d)", offset, static_cast<int>(w));
  if (gState.exWriteStateData != nullptr) gState.exWriteStateData(offset, 2, buffer);
}
