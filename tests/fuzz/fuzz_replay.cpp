// libFuzzer target: the debug-replay parser (ReplayStep), which turns the
// receive dumps of an earlier log into received bytes.
//
// Arbitrary text: the text is a heap block of exactly its bytes and a NUL and
// every step's buffer a heap block of exactly the size the step offers, so
// AddressSanitizer catches any read outside the text and any write outside
// the buffer. A step never delivers more than it is offered, the parser's
// place stays inside the text and moves only forward (or back to the start),
// a step less than 101 ms after the last delivers nothing and changes
// nothing, and every delivered byte comes, in order, from a well-formed pair
// (two hexadecimal digits after a blank or the header's "=", and before a
// blank, a line end or the end of the text) behind a record header, in the
// stretch of text the step went over.
//
// Built text: records of fuzzed bytes written as this module's log writes
// its receive dumps (a "RX Head" line, then "RX[n] =" and 16 pairs a line,
// continuation lines indented under the header), with other log lines
// between them. Then the steps deliver exactly the records' bytes in order,
// however the step sizes cut them, then nothing once (the end of the text),
// then the first record again. Half of these runs go through ReceivePass
// into the receive ring of a module whose simulated port stays quiet, with
// the ring at a fuzzed place and taken from at a fuzzed pace.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ground/module_state.h"
#include "platform/sim/sim.h"
#include "serial/port.h"
#include "serial/receive.h"

namespace {

std::string gShown;  // the text of the failing run, for the report

[[noreturn]] __attribute__((format(printf, 1, 2))) void Fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::fprintf(stderr, "text: \"");
  for (char c : gShown) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F && c != '"' && c != '\\') {
      std::fputc(c, stderr);
    } else {
      std::fprintf(stderr, "\\x%02X", u);
    }
  }
  std::fprintf(stderr, "\"\nfuzz_replay: ");
  std::vfprintf(stderr, format, args);
  std::fprintf(stderr, "\n");
  va_end(args);
  std::abort();
}

bool Hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return c - 'a' + 10;
}

// A well-formed pair starts at i: two hexadecimal digits, a blank or "=" in
// front, a blank, a line end or the end of the text behind.
bool PairAt(const char* t, std::size_t i) {
  if (i == 0 || !Hex(t[i]) || !Hex(t[i + 1])) return false;
  const char before = t[i - 1];
  const char after = t[i + 2];
  return (before == ' ' || before == '\t' || before == '=') &&
         (after == ' ' || after == '\t' || after == '\r' || after == '\n' || after == '\0');
}

// The parser's place, before and after a step.
struct Place {
  std::int32_t offset;
  std::int32_t count;
};

Place Now() {
  return {gState.replayOffset, gState.replayCount};
}

// Every delivered byte comes, in order, from a well-formed pair in the text
// that the step went over; a step that began a record takes its pairs only
// behind that record's header.
void CheckPairs(const char* t, std::size_t end, Place before, Place after, const std::uint8_t* got,
                std::uint32_t n) {
  if (n == 0) return;
  std::size_t from = static_cast<std::size_t>(before.offset);
  if (before.offset == 0 || before.count == 0) {
    const char* header = std::strstr(t + from, ": RX[");
    if (header == nullptr) Fail("%u bytes delivered without a record header", n);
    const char* eq = std::strchr(header, '=');
    if (eq == nullptr) Fail("%u bytes delivered from a header without \"=\"", n);
    from = static_cast<std::size_t>(eq - t) + 1;
  }
  const std::size_t to = after.offset == 0 ? end : static_cast<std::size_t>(after.offset);
  std::size_t at = from;
  for (std::uint32_t k = 0; k < n; ++k) {
    bool found = false;
    for (; at + 2 <= to; ++at) {
      if (PairAt(t, at) && HexDigit(t[at]) * 16 + HexDigit(t[at + 1]) == got[k]) {
        found = true;
        at += 2;
        break;
      }
    }
    if (!found) {
      Fail("delivered byte %u of %u (%02X) comes from no well-formed pair in [%zu, %zu)", k, n,
           got[k], from, to);
    }
  }
}

// The reader's clock for the steps called directly.
std::uint32_t gNow = 0;

// The module as loaded, its replay text set, the replay clock started.
void FreshReplay(char* text, std::uint32_t startTick) {
  ResetModuleState();
  gState.replayText = text;
  gState.replayOffset = 0;
  gNow = startTick;
  std::uint8_t unused[4];
  if (ReplayStep(unused, sizeof unused, gNow) != 0) Fail("the first step delivered bytes");
  if (gState.replayTick != startTick) Fail("the first step did not start the replay clock");
}

char* HeapText(const std::string& s) {
  auto* t = static_cast<char*>(std::malloc(s.size() + 1));
  std::memcpy(t, s.data(), s.size());
  t[s.size()] = '\0';
  return t;
}

// --------------------------------------------------------- arbitrary text ---

void ArbitraryText(FuzzedDataProvider& in) {
  std::uint32_t seed = in.ConsumeIntegral<std::uint32_t>();
  const std::string raw = in.ConsumeRemainingBytesAsString();
  gShown = raw;
  char* text = HeapText(raw);
  const std::size_t end = std::strlen(text);  // a loaded text ends at its first NUL
  auto random = [&seed](std::uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  FreshReplay(text, 5000 + random(1000));
  // Enough steps to go through the whole text, records and all, and round.
  const std::size_t steps = 2 * end + 8 < 600 ? 2 * end + 8 : 600;
  for (std::size_t step = 0; step < steps; ++step) {
    const std::uint32_t max = random(8) == 0 ? 2047 : 1 + random(40);
    auto* buffer = static_cast<std::uint8_t*>(std::malloc(max));
    const Place before = Now();
    const std::uint32_t tick = gState.replayTick;
    const std::uint32_t since = gNow - tick;
    const bool early = since < 100 && random(8) == 0;
    gNow += early ? random(101 - since) : 101 + random(400);
    const std::uint32_t n = ReplayStep(buffer, max, gNow);
    const Place after = Now();
    if (n > max) Fail("%u bytes delivered into %u", n, max);
    if (after.offset < 0 || static_cast<std::size_t>(after.offset) > end) {
      Fail("offset %d outside a text of %zu", after.offset, end);
    }
    if (after.count < 0) Fail("count %d", after.count);
    if (early) {
      if (n != 0 || after.offset != before.offset || after.count != before.count ||
          gState.replayTick != tick) {
        Fail("a step within 100 ms of the last did something");
      }
    } else {
      if (gState.replayTick != gNow) Fail("the step did not take the tick");
      if (after.offset != 0 && after.offset < before.offset) Fail("the offset went backwards");
      CheckPairs(text, end, before, after, buffer, n);
    }
    std::free(buffer);
  }
  gState.replayText = nullptr;
  std::free(text);
}

// ------------------------------------------------------------- built text ---

struct Builder {
  std::string text;
  const char* eol = "\r\n";

  __attribute__((format(printf, 3, 4))) void Line(std::uint32_t stamp, const char* format, ...) {
    char message[600];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    char line[640];
    std::snprintf(line, sizeof line, "% 9d: %s%s", static_cast<std::int32_t>(stamp), message, eol);
    text += line;
  }
  // A dump as the log writes it: 16 pairs a line, continuation lines with
  // the header's width of blanks.
  void Dump(std::uint32_t stamp, const char* dir, const std::vector<std::uint8_t>& bytes) {
    char header[32];
    const int width = std::snprintf(header, sizeof header, "%s[%zu] =", dir, bytes.size());
    std::string line = header;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      char pair[4];
      std::snprintf(pair, sizeof pair, " %02X", bytes[i]);
      line += pair;
      if ((i + 1) % 16 == 0 || i + 1 == bytes.size()) {
        Line(stamp, "%s", line.c_str());
        line.assign(static_cast<std::size_t>(width), ' ');
      }
    }
  }
};

// Log lines that are not receive dumps.
void Noise(Builder& b, FuzzedDataProvider& in, std::uint32_t stamp) {
  const std::uint8_t kind = in.ConsumeIntegral<std::uint8_t>();
  const std::uint8_t x = in.ConsumeIntegral<std::uint8_t>();
  switch (kind % 8) {
    case 0:
      b.Line(stamp, "Write Packet [%02X %02X %02X %02X], %03d,%03d,%03d,%03d", x, 1, 2, 3, x, 1, 2,
             3);
      break;
    case 1: {
      std::vector<std::uint8_t> tx(1 + x % 40);
      for (std::uint8_t& v : tx) v = in.ConsumeIntegral<std::uint8_t>();
      b.Dump(stamp, "TX", tx);
      break;
    }
    case 2:
      b.Line(stamp, "############### GetInputs: nHead=%d, nTail=%d, nDataReady=%d", x, 0, x);
      break;
    case 3:
      b.Line(stamp, "ReadFile: nRead=%d, res=1, err=0", x);
      break;
    case 4:
      b.text += "  COM1 open okay";
      b.text += b.eol;
      break;
    case 5:
      b.Line(stamp, "Read  Packet [%02X 00 64 00], %03d,000,100,000 Check failed", x, x);
      break;
    case 6:
      b.Line(stamp, "WARNING: %d seconds have passed with no reception from the device!", x);
      break;
    default:
      b.Line(stamp, "Data added to buffer : nDataReady now=%d", x);
      break;
  }
}

// Reads what the last ReceivePass put into the ring.
void TakeRing(std::int32_t from, std::vector<std::uint8_t>* out) {
  for (std::int32_t i = from; i != gState.nHead; i = (i + 1) % kRxRingSize) {
    out->push_back(gState.rxRing[i]);
  }
}

plat::Handle gPort = nullptr;

void BuiltText(FuzzedDataProvider& in, bool viaRing) {
  Builder b;
  const std::uint8_t style = in.ConsumeIntegral<std::uint8_t>();
  if ((style & 1) != 0) b.eol = "\n";
  const bool headLines = (style & 2) == 0;
  std::uint32_t seed = in.ConsumeIntegral<std::uint32_t>();
  std::vector<std::vector<std::uint8_t>> records;
  std::vector<std::uint8_t> expected;
  std::uint32_t stamp = in.ConsumeIntegral<std::uint32_t>();  // wraps as the tick does
  while (in.remaining_bytes() > 2 && records.size() < 40) {
    const std::uint8_t shape = in.ConsumeIntegral<std::uint8_t>();
    for (int k = 0; k < shape % 4; ++k) Noise(b, in, stamp);
    std::vector<std::uint8_t> bytes(1 + in.ConsumeIntegral<std::uint8_t>() % 48);
    for (std::uint8_t& v : bytes) v = in.ConsumeIntegral<std::uint8_t>();
    stamp += static_cast<std::uint32_t>(shape >> 2);
    if (headLines) b.Line(stamp, "  RX Head=%d, Tail=%d, DataReady=%d", 0, 0, 0);
    b.Dump(stamp, "RX", bytes);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    records.push_back(bytes);
  }
  if ((style & 4) != 0) Noise(b, in, stamp);
  if (records.empty()) return;
  gShown = b.text;
  char* text = HeapText(b.text);

  auto random = [&seed](std::uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  // Through the ring, the reader takes its time from the clock.
  FreshReplay(text, viaRing ? sim::Now() : 1000);
  std::int32_t start = 0;
  if (viaRing) {
    // A running link on a quiet port: every ReceivePass runs a replay step.
    gState.portHandle = gPort;
    gState.commsHalted = 0;
    start = static_cast<std::int32_t>(random(kRxRingSize));
    gState.nHead = start;
    gState.nTail = start;
  }
  // One step offering up to max bytes; returns what it delivered.
  auto step = [&](std::uint32_t max) {
    const std::uint32_t gap = 101 + random(300);
    gNow += gap;
    if (viaRing) sim::Advance(gap);
    std::vector<std::uint8_t> got;
    if (viaRing) {
      const std::int32_t head = gState.nHead;
      ReceivePass();
      TakeRing(head, &got);
      // Take some or all of the bytes waiting, so that the room varies.
      const std::int32_t fill = RingFill(gState.nHead, gState.nTail);
      const std::int32_t take =
          fill > 1500 ? fill
                      : static_cast<std::int32_t>(random(static_cast<std::uint32_t>(fill) + 1));
      gState.nTail = (gState.nTail + take) % kRxRingSize;
    } else {
      auto* buffer = static_cast<std::uint8_t*>(std::malloc(max));
      const std::uint32_t n = ReplayStep(buffer, max, gNow);
      if (n > max) Fail("%u bytes delivered into %u", n, max);
      got.assign(buffer, buffer + n);
      std::free(buffer);
    }
    return got;
  };
  const std::uint32_t small = 1 + random(64);
  std::vector<std::uint8_t> delivered;
  std::size_t steps = 0;
  while (delivered.size() < expected.size()) {
    const std::vector<std::uint8_t> got = step(random(4) == 0 ? 2047 : small);
    if (got.empty())
      Fail("a step delivered nothing after %zu of %zu bytes", delivered.size(), expected.size());
    delivered.insert(delivered.end(), got.begin(), got.end());
    if (++steps > 4 * expected.size() + 8) Fail("the records never ended");
  }
  if (delivered != expected) {
    std::size_t k = 0;
    while (k < expected.size() && k < delivered.size() && delivered[k] == expected[k]) ++k;
    Fail("delivered %zu bytes, first difference at byte %zu of %zu", delivered.size(), k,
         expected.size());
  }
  // The end of the text delivers nothing, and the replay starts over.
  if (!step(2047).empty()) Fail("bytes after the last record");
  // Through the ring the room behind the write index may cut the record.
  const std::vector<std::uint8_t> again = step(2047);
  const std::vector<std::uint8_t>& first = records.front();
  if (again.empty() || again.size() > first.size() ||
      !std::equal(again.begin(), again.end(), first.begin()) ||
      (!viaRing && again.size() != first.size())) {
    Fail("the replay did not start over with the first record");
  }
  gState.replayText = nullptr;
  std::free(text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sim::Reset();
  ResetModuleState();
  gState.comPort = 1;
  if (OpenComm() != 1) Fail("the simulated port did not open");
  gPort = gState.portHandle;
  sim::port().record = false;  // the port's call list would grow with every run
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::uint8_t mode = in.ConsumeIntegral<std::uint8_t>();
  gShown.clear();
  if ((mode & 1) == 0) {
    ArbitraryText(in);
  } else {
    BuiltText(in, (mode & 2) != 0);
  }
  return 0;
}
