// libFuzzer target: arbitrary received byte streams through the receive ring
// into GetInputs, with a running link on the simulated host.
//
// Checked for every input:
// - the packets GetInputs traces ("Read " lines, debugFlags 0x04), accepted
//   and rejected, are exactly those of a straight scan of the stream by the
//   framing rules, in order, and the bytes left in the ring are what that
//   scan leaves over;
// - every host write goes to an offset, with a width, that a decoder names;
// - the only packets sent are the LED brightness and display-off packets of
//   the power switch, well formed;
// - the decoders' flags keep their ranges.
// In the structured mode the stream is built from the input as valid packets
// with noise between them that holds no lead code: then every packet must be
// decoded exactly once, in order, and none may fail its check.
// AddressSanitizer guards the packet copy and the trace buffer (locals of the
// pass); UBSan's bounds check and an index check guard the ring.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ground/host_state.h"
#include "ground/log.h"
#include "ground/module_state.h"
#include "panel/framing.h"
#include "panel/packet.h"
#include "platform/sim/sim.h"
#include "serial/port.h"

namespace {

// ------------------------------------------- what the decoders may write ---

constexpr std::uint8_t kByte = 1;
constexpr std::uint8_t kWord = 2;
constexpr std::uint8_t kDword = 4;

struct Target {
  std::uint32_t offset;
  std::uint8_t widths;  // the widths written there, or-ed
};

constexpr Target kTargets[] = {
    // code 25, 100/1, 100/3
    {0x07CC, kWord},
    {0x0C4E, kWord},
    {0x0352, kWord},
    {0x0C5E, kWord},
    // 100/5, 100/7, 100/14
    {0x0892, kWord},
    {0x0AF8, kWord},
    {0x0BC8, kWord},
    {0x0F74, kWord},
    {0x0F72, kWord},
    // 100/9
    {0x3110, kDword},
    // 100/10, 100/16
    {0x08B2, kWord},
    {0x0BE8, kWord},
    {0x0B64, kByte},
    {0x0B65, kByte},
    {0x0B66, kByte},
    {0x0B67, kByte},
    {0x0B68, kByte},
    {0x0B6A, kByte},
    {0x0B6C, kByte},
    {0x0B6D, kByte},
    {0x0B6E, kByte},
    {0x0B6F, kByte},
    {0x0B70, kByte},
    {0x0B71, kByte},
    {0x0B72, kByte},
    {0x0B73, kByte},
    // 100/12
    {0x3101, kByte},
    {0x3102, kByte},
    {0x3103, kByte},
    {0x3104, kByte},
    {0x0D0C, kWord},
    {0x029C, kByte},
    {0x0C00, kWord},
    {0x0F78, kByte},
    {0x0F76, kWord},
    // 100/27 and the start of each pass
    {0x07BC, kByte},
    {0x07D0, kByte | kWord},
    {0x07C8, kByte | kWord},
    {0x07C4, kByte | kWord},
    {0x07FC, kByte | kWord},
    {0x0800, kByte | kWord},
    {0x0804, kByte | kWord},
    {0x07F2, kWord},
    {0x07D4, kDword},
    // 102
    {0x3BB2, kWord},
    {0x3BB0, kWord},
    {0x3BAE, kWord},
    {0x3BAC, kWord},
    {0x3BB4, kWord},
    {0x3BBC, kWord},
    {0x3BAA, kWord},
    {0x3BA8, kWord},
    {0x05E8, kWord},
    {0x05EA, kWord},
    {0x05EC, kWord},
    {0x05E6, kWord},
    // 103, 104
    {0x0BDC, kWord},
    {0x0BC0, kWord},
    {0x3126, kByte},
    // 106
    {0x034E, kWord},
    {0x0350, kWord},
    {0x0354, kWord},
    {0x034C, kWord},
    {0x0356, kWord},
    {0x3105, kByte},
    {0x3106, kByte},
    {0x3107, kByte},
};

bool Allowed(std::uint32_t offset, std::uint32_t size) {
  if (size != 1 && size != 2 && size != 4) return false;
  for (const Target& t : kTargets) {
    if (t.offset == offset) return (t.widths & size) != 0;
  }
  return false;
}

// ---------------------------------------------------------------- helpers ---

[[noreturn]] __attribute__((format(printf, 1, 2))) void Fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::fprintf(stderr, "fuzz_get_inputs: ");
  std::vfprintf(stderr, format, args);
  std::fprintf(stderr, "\n");
  va_end(args);
  std::abort();
}

constexpr std::uint8_t kLeads[] = {25, 26, 100, 102, 103, 104, 106};

bool Lead(std::uint8_t b) {
  for (std::uint8_t l : kLeads) {
    if (l == b) return true;
  }
  return false;
}

// A packet as traced: its four bytes and whether the check failed.
struct Seen {
  std::uint8_t bytes[4];
  bool failed;
  bool operator==(const Seen& o) const {
    return std::memcmp(bytes, o.bytes, 4) == 0 && failed == o.failed;
  }
};

// The framing rules applied to the whole stream at once: a non-lead byte is
// skipped; a lead byte with four more behind it is a packet, taken whole when
// its check holds and dropped alone when not. Returns the bytes left over.
std::size_t Scan(const std::vector<std::uint8_t>& s, std::vector<Seen>* out) {
  std::size_t i = 0;
  while (s.size() - i >= 5) {
    if (!Lead(s[i])) {
      ++i;
      continue;
    }
    Seen seen;
    std::memcpy(seen.bytes, &s[i], 4);
    seen.failed = (s[i] ^ s[i + 1] ^ s[i + 2] ^ s[i + 3]) != s[i + 4];
    out->push_back(seen);
    i += seen.failed ? 1 : 5;
  }
  return s.size() - i;
}

// The packets in the "Read " trace lines written since the last call.
void TakeTraced(std::size_t* from, std::vector<Seen>* out) {
  const auto& lines = sim::DebugOutput();
  for (; *from < lines.size(); ++(*from)) {
    const std::string& line = lines[*from];
    const std::size_t at = line.find(": Read  Packet [");
    if (at == std::string::npos) continue;
    unsigned b[4];
    if (std::sscanf(line.c_str() + at, ": Read  Packet [%02X %02X %02X %02X]", &b[0], &b[1], &b[2],
                    &b[3]) != 4) {
      Fail("unreadable trace line: %s", line.c_str());
    }
    Seen seen;
    for (int k = 0; k < 4; ++k) seen.bytes[k] = static_cast<std::uint8_t>(b[k]);
    seen.failed = line.find(" Check failed") != std::string::npos;
    out->push_back(seen);
  }
}

// Decoder sub-codes that are known, to steer built packets towards them.
std::uint8_t SubCode(std::uint8_t code, std::uint8_t pick) {
  static constexpr std::uint8_t k100[] = {1, 3, 5, 7, 9, 10, 12, 14, 16, 27};
  static constexpr std::uint8_t k102[] = {1, 2, 3, 4, 5};
  static constexpr std::uint8_t k106[] = {1, 2, 3, 4, 5, 8};
  if ((pick & 0x80) != 0) return pick;  // any sub-code, known or not
  switch (code) {
    case 100:
      return k100[pick % sizeof k100];
    case 102:
      return k102[pick % sizeof k102];
    case 103:
    case 104:
      return 1;
    case 106:
      return k106[pick % sizeof k106];
    default:
      return pick;
  }
}

// Builds valid packets with noise between them from the input's bytes.
std::vector<std::uint8_t> BuildStream(const std::vector<std::uint8_t>& raw,
                                      std::vector<Seen>* packets) {
  std::vector<std::uint8_t> s;
  std::size_t i = 0;
  auto next = [&]() -> std::uint8_t { return i < raw.size() ? raw[i++] : 0; };
  while (i + 5 <= raw.size()) {
    const std::uint8_t code = kLeads[next() % sizeof kLeads];
    const std::uint8_t d1 = SubCode(code, next());
    const std::uint8_t d2 = next();
    const std::uint8_t d3 = next();
    const std::uint8_t packet[5] = {code, d1, d2, d3,
                                    static_cast<std::uint8_t>(code ^ d1 ^ d2 ^ d3)};
    s.insert(s.end(), packet, packet + 5);
    Seen seen;
    std::memcpy(seen.bytes, packet, 4);
    seen.failed = false;
    packets->push_back(seen);
    const int noise = next() % 4;
    for (int n = 0; n < noise; ++n) {
      std::uint8_t b = next();
      if (Lead(b)) b ^= 0x80;  // no lead code has its top bit flipped into another
      s.push_back(b);
    }
  }
  return s;
}

// ------------------------------------------------------------ the module ---

plat::Handle gPort = nullptr;

void FreshModule(std::uint32_t startTick, std::uint32_t debugExtra) {
  ResetModuleState();
  auto& host = sim::host();
  std::memset(host.viewA.data(), 0, host.viewA.size());
  std::memset(host.viewB.data(), 0, host.viewB.size());
  host.writes.clear();
  sim::port().wire.clear();
  sim::port().calls.clear();
  sim::port().writes.clear();
  sim::DebugOutput().clear();
  gState.stateViewA = host.viewA.data();
  gState.stateViewB = host.viewB.data();
  if (FindHostInterface() == 0) Fail("host interface not found");
  gState.comPort = 1;
  gState.portHandle = gPort;  // the port opened once at start-up
  gState.commsHalted = 0;
  gState.debugFlags = kDebugRead | kDebugOutput | debugExtra;
  gState.nowTick = startTick;
}

// The radio's digit words, always written as BCD.
bool DigitWord(std::uint32_t offset) {
  return offset == 0x034C || offset == 0x034E || offset == 0x0350 || offset == 0x0352 ||
         offset == 0x0354;
}

void CheckWrites() {
  for (const sim::HostWrite& w : sim::host().writes) {
    if (!Allowed(w.offset, w.size)) {
      Fail("host write at %04X, %u bytes, which no decoder names", w.offset, w.size);
    }
    if (w.bytes.size() != w.size)
      Fail("host write of %zu bytes for size %u", w.bytes.size(), w.size);
    if (DigitWord(w.offset)) {
      for (std::uint8_t b : w.bytes) {
        if ((b & 0x0F) > 9 || (b >> 4) > 9) Fail("digit word at %04X is not BCD", w.offset);
      }
    }
  }
  sim::host().writes.clear();
}

// The packets the decoders queued for the panel (the writer thread would
// send them); the queue is emptied after.
void CheckSent() {
  std::vector<std::uint8_t> wire;
  for (std::uint32_t at = gState.txIssued; at != gState.txQueued; ++at) {
    wire.push_back(gState.txBuffer[at % static_cast<std::uint32_t>(kTxBufferSize)]);
  }
  gState.txIssued = gState.txQueued.load();
  gState.txFreed = gState.txQueued.load();
  if (wire.size() % 5 != 0) Fail("%zu bytes sent, not whole packets", wire.size());
  for (std::size_t i = 0; i < wire.size(); i += 5) {
    const std::uint8_t* p = &wire[i];
    const bool led = p[0] == 106 && p[1] == 0 && p[2] == p[3];
    const bool mask = p[0] == 105 && p[1] == 9 && (p[2] == 0 || p[2] == 31) && p[3] == 0;
    if (!led && !mask) Fail("unexpected packet %02X %02X %02X %02X", p[0], p[1], p[2], p[3]);
    if ((p[0] ^ p[1] ^ p[2] ^ p[3]) != p[4]) Fail("bad check byte on a sent packet");
  }
  sim::port().wire.clear();
  sim::port().calls.clear();
  sim::port().writes.clear();
}

void CheckFlags() {
  const std::int32_t flags[] = {
      gState.modeToggle07BC, gState.modeToggle07D0, gState.modeToggle07C8, gState.modeToggle07C4,
      gState.modeToggle07FC, gState.modeToggle0804, gState.modeOffBlink,   gState.panelPower,
      gState.powerOnPending, gState.adfTestFlag,    gState.altAirFlag,     gState.radioSelect,
      gState.hostModeFlag,   gState.flag3104,       gState.flag029C,       gState.failFlag0B6A,
  };
  for (std::int32_t f : flags) {
    if (f != 0 && f != 1) Fail("a 0/1 flag holds %d", f);
  }
  if (gState.modeSelect > 1) Fail("modeSelect %d", gState.modeSelect);
  if (gState.rateValue < -32768 || gState.rateValue > 32767) Fail("rateValue %d", gState.rateValue);
  if (gState.rateStep != 0 && gState.rateStep != 100 && gState.rateStep != -100) {
    Fail("rateStep %d", gState.rateStep);
  }
  if (gState.parkFlag != 0 && gState.parkFlag != 0x10) Fail("parkFlag %d", gState.parkFlag);
  if (gState.hdgBugWord > 0xFFFF || gState.radioBcd > 0xFFFF) Fail("word field above 16 bits");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sim::Reset();
  ResetModuleState();
  gState.comPort = 1;
  if (OpenComm() != 1) Fail("the simulated port did not open");
  gPort = gState.portHandle;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool structured = in.ConsumeBool();
  bool hostMode = in.ConsumeBool();
  const bool adfKhz = in.ConsumeBool();
  const bool nearWrap = in.ConsumeBool();
  const std::uint32_t debugExtra = in.ConsumeBool() ? kDebugState | kDebugWrite : 0;
  const std::uint32_t reference = in.ConsumeIntegral<std::uint32_t>();
  const std::uint16_t word0D0C = in.ConsumeIntegral<std::uint16_t>();
  const std::uint8_t day = in.ConsumeIntegral<std::uint8_t>();
  std::uint32_t seed = in.ConsumeIntegral<std::uint32_t>();
  const std::vector<std::uint8_t> raw = in.ConsumeRemainingBytes<std::uint8_t>();

  std::vector<Seen> built;
  const std::vector<std::uint8_t> stream = structured ? BuildStream(raw, &built) : raw;
  std::vector<Seen> expected;
  const std::size_t leftOver = Scan(stream, &expected);
  if (structured && !(expected == built)) Fail("the built stream does not frame as built");

  FreshModule(nearWrap ? 0xFFFFF000u : 1000u, debugExtra);
  sim::host().Set(0x05DC, 2, hostMode ? 1 : 0);
  sim::host().Set(0x0572, 4, reference);
  sim::host().Set(0x0D0C, 2, word0D0C);
  sim::host().Set(0x115E, 1, day & 1);
  gState.adf100Hz = adfKhz ? 0 : 1;
  gState.ledDaytime = 200;
  gState.ledNighttime = 20;
  // Start the ring somewhere, so that packets cross its end.
  const std::int32_t start = static_cast<std::int32_t>(seed % kRxRingSize);
  gState.nHead = start;
  gState.nTail = start;

  auto random = [&seed](std::uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };

  std::vector<Seen> traced;
  std::size_t traceFrom = 0;
  std::size_t fed = 0;
  int idle = 0;
  while (fed < stream.size() || idle < 2) {
    const std::int32_t head = gState.nHead;
    const std::int32_t fill = RingFill(head, gState.nTail);
    std::size_t room = static_cast<std::size_t>(kRxRingSize - 1 - fill);
    std::size_t chunk = 1 + random(structured ? 40 : 300);
    if (chunk > room) chunk = room;
    if (chunk > stream.size() - fed) chunk = stream.size() - fed;
    std::int32_t h = head;
    for (std::size_t k = 0; k < chunk; ++k) {
      gState.rxRing[h] = stream[fed++];
      h = (h + 1) % kRxRingSize;
    }
    gState.nHead = h;
    if (chunk == 0) ++idle;

    gState.nowTick += random(1500);
    if (random(16) == 0) {
      hostMode = !hostMode;  // the host switches its mode between passes
      sim::host().Set(0x05DC, 2, hostMode ? 1 : 0);
    }
    GetInputs();
    // The ring is a member array: besides UBSan's bounds check, its index
    // is checked here, since AddressSanitizer sees only the whole record.
    if (gState.nTail < 0 || gState.nTail >= kRxRingSize) Fail("nTail %d", gState.nTail.load());
    // The read index moves forward only over bytes that were there.
    const std::int32_t left = RingFill(gState.nHead, gState.nTail);
    if (left > fill + static_cast<std::int32_t>(chunk)) Fail("the read index went backwards");
    // A pass stops only when fewer than five bytes wait.
    if (left >= 5) Fail("%d bytes left in the ring after a pass", left);
    if (gState.packetPtr == nullptr) Fail("packetPtr not set");
    CheckWrites();
    CheckSent();
    CheckFlags();
    TakeTraced(&traceFrom, &traced);
  }

  if (!(traced == expected)) {
    Fail("traced %zu packets, the framing rules give %zu", traced.size(), expected.size());
  }
  const std::int32_t left = RingFill(gState.nHead, gState.nTail);
  if (static_cast<std::size_t>(left) != leftOver) {
    Fail("%d bytes left in the ring, the framing rules leave %zu", left, leftOver);
  }
  return 0;
}
