// The line model: the serial line between the device and a peer (a test
// script or a model panel). Bytes the module writes leave the device's
// transmit queue one by one at the line rate and reach the peer when their
// stop bit has ended; bytes the peer sends arrive at its rate and wait in the
// device's receive queue. Off until a test attaches a peer. See sim.h.
#include <algorithm>

#include "platform/sim/world.h"

namespace sim {
namespace {

thread_local bool tInPeer = false;  // inside a LinePeer callback (the world's lock held)

// Runs a peer callback; the peer may send and ask for wake-ups from it.
template <typename F>
void CallPeer(std::uint64_t atNs, F&& f) {
  LineState& l = W().line;
  if (l.peer == nullptr) return;
  const bool outer = tInPeer;
  const std::uint64_t outerNs = l.eventNs;
  tInPeer = true;
  l.eventNs = atNs;
  f(*l.peer);
  l.eventNs = outerNs;
  tInPeer = outer;
}

std::uint64_t ByteNs(std::uint32_t baud) {
  return baud == 0 ? 10 * kNsPerMs : 10ull * 1000000000ull / baud;
}

// The module's direction runs at the speed the device was set to.
std::uint64_t TxByteNs() {
  World& w = W();
  return ByteNs(w.dev.port.dcb.baudRate != 0 ? w.dev.port.dcb.baudRate : w.line.pub.peerBaud);
}

// Reports runs of consecutive peer byte numbers with one fate.
struct FateRun {
  LinePeer::Fate fate;
  std::uint64_t first = kNoSeq;
  std::uint32_t count = 0;
  void Add(std::uint64_t seq) {
    if (seq == kNoSeq) return;
    if (count != 0 && seq == first + count) {
      ++count;
      return;
    }
    Flush();
    first = seq;
    count = 1;
  }
  void Flush() {
    if (count == 0) return;
    const std::uint64_t f = first;
    const std::uint32_t c = count;
    const LinePeer::Fate k = fate;
    const std::uint64_t tick = W().now;
    CallPeer(W().now * kNsPerMs, [&](LinePeer& p) { p.OnRxFate(k, f, c, tick); });
    count = 0;
  }
};

void EndLineWrite(const LineWrite& lw, std::uint64_t tick) {
  const std::uint64_t id = lw.id;
  const std::uint32_t sent = lw.sent;
  const auto n = static_cast<std::uint32_t>(lw.bytes.size());
  W().line.pub.bytesDropped += n - sent;
  CallPeer(tick * kNsPerMs, [&](LinePeer& p) { p.OnWriteEnded(id, tick, sent, n); });
}

std::uint64_t LineNextNs() {
  const LineState& l = W().line;
  if (!l.enabled) return kNever;
  std::uint64_t next = kNever;
  if (!l.stalled && !l.txq.empty()) next = l.txEndNs;
  if (!l.rxLine.empty()) next = std::min(next, l.rxLine.front().atNs);
  if (!l.wakes.empty()) next = std::min(next, *l.wakes.begin());
  for (const LineWrite& lw : l.txq) {
    if (lw.timeoutAt != kNever) next = std::min(next, lw.timeoutAt * kNsPerMs);
  }
  return next;
}

// The write at the front of the transmit queue is the one being sent: its
// write timeout runs from here, as a serial driver starts it when the write
// becomes current.
void FrontStarts() {
  LineState& l = W().line;
  if (l.txq.empty()) return;
  LineWrite& front = l.txq.front();
  if (front.timeoutMs != 0 && front.timeoutAt == kNever)
    front.timeoutAt = W().now + front.timeoutMs;
}

// One byte of the front write has left.
void TxByteLeft(std::uint64_t atNs) {
  World& w = W();
  LineState& l = w.line;
  LineWrite& lw = l.txq.front();
  std::uint8_t byte = lw.bytes[lw.sent];
  if (lw.pending) {
    // The device reads a pending write's buffer as the bytes leave.
    byte = lw.src[lw.sent];
    if (byte != lw.bytes[lw.sent] && !lw.overwritten) {
      lw.overwritten = true;
      ++w.dev.port.overwrittenWhilePending;
    }
  }
  ++lw.sent;
  ++l.pub.bytesToPeer;
  const std::uint64_t byteNs = TxByteNs();
  l.pub.txBusyNs += byteNs;
  CallPeer(atNs, [&](LinePeer& p) { p.OnByte(atNs, byte); });
  if (lw.sent == lw.bytes.size()) {
    if (lw.pending) FinishLineWrite(lw.ov, lw.sent, 0);
    const LineWrite ended = std::move(l.txq.front());
    l.txq.pop_front();
    EndLineWrite(ended, w.now);
    FrontStarts();
  }
  l.txEndNs = l.txq.empty() ? 0 : atNs + byteNs;
}

std::uint64_t LineSendLocked(const std::uint8_t* bytes, std::size_t n) {
  LineState& l = W().line;
  const std::uint64_t first = l.nextSeq;
  const std::uint64_t base = tInPeer ? l.eventNs : W().now * kNsPerMs;
  const std::uint64_t byteNs = ByteNs(l.pub.peerBaud);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t begin = std::max(base, l.peerFreeNs);
    l.peerFreeNs = begin + byteNs;
    l.rxLine.push_back({l.peerFreeNs, l.nextSeq++, bytes[i]});
    ++l.pub.bytesFromPeer;
  }
  return first;
}

}  // namespace

// -------------------------------------------------- for the other files ---

// Runs every line event whose time has come, in time order.
void ProcessLine() {
  World& w = W();
  LineState& l = w.line;
  if (!l.enabled) return;
  const std::uint64_t nowNs = w.now * kNsPerMs;
  for (;;) {
    const std::uint64_t tTx = !l.stalled && !l.txq.empty() ? l.txEndNs : kNever;
    const std::uint64_t tRx = l.rxLine.empty() ? kNever : l.rxLine.front().atNs;
    const std::uint64_t tWake = l.wakes.empty() ? kNever : *l.wakes.begin();
    std::uint64_t tOut = kNever;
    std::size_t outIndex = 0;
    for (std::size_t i = 0; i < l.txq.size(); ++i) {
      if (l.txq[i].timeoutAt != kNever && l.txq[i].timeoutAt * kNsPerMs < tOut) {
        tOut = l.txq[i].timeoutAt * kNsPerMs;
        outIndex = i;
      }
    }
    const std::uint64_t t = std::min({tTx, tRx, tWake, tOut});
    if (t == kNever || t > nowNs) return;
    if (t == tTx) {
      TxByteLeft(t);
    } else if (t == tRx) {
      const RxLineByte b = l.rxLine.front();
      l.rxLine.pop_front();
      if (PortLive()) {
        w.dev.rx.push_back(b.byte);
        l.rxSeq.push_back(b.seq);
      } else {
        CallPeer(t, [&](LinePeer& p) { p.OnRxFate(LinePeer::Fate::Lost, b.seq, 1, w.now); });
      }
    } else if (t == tWake) {
      l.wakes.erase(l.wakes.begin());
      CallPeer(t, [&](LinePeer& p) { p.OnWake(t); });
    } else {
      // The write timeout: the write ends with the bytes that have left.
      LineWrite lw = std::move(l.txq[outIndex]);
      l.txq.erase(l.txq.begin() + static_cast<std::ptrdiff_t>(outIndex));
      FinishLineWrite(lw.ov, lw.sent, 0);
      EndLineWrite(lw, w.now);
      if (outIndex == 0) {
        l.txEndNs = l.txq.empty() ? 0 : t + TxByteNs();
        FrontStarts();
      }
    }
  }
}

std::uint64_t LineNextTick() {
  const std::uint64_t ns = LineNextNs();
  return ns == kNever ? kNever : (ns + kNsPerMs - 1) / kNsPerMs;
}

void LineTakeWrite(const std::uint8_t* bytes, std::uint32_t n, bool pending, plat::Overlapped* ov,
                   std::uint64_t timeoutMs) {
  World& w = W();
  LineState& l = w.line;
  LineWrite lw;
  lw.id = l.nextWriteId++;
  lw.bytes.assign(bytes, bytes + n);
  if (pending) {
    lw.pending = true;
    lw.ov = ov;
    lw.src = bytes;
    lw.timeoutMs = timeoutMs;
  }
  if (l.txq.empty()) l.txEndNs = w.now * kNsPerMs + TxByteNs();
  const std::uint64_t id = lw.id;
  const std::uint64_t tick = w.now;
  l.txq.push_back(std::move(lw));
  FrontStarts();
  CallPeer(tick * kNsPerMs, [&](LinePeer& p) { p.OnWriteIssued(id, tick, bytes, n); });
}

std::size_t LineQueuedBytes() {
  std::size_t queued = 0;
  for (const LineWrite& lw : W().line.txq) queued += lw.bytes.size() - lw.sent;
  return queued;
}

void DropTx(std::uint32_t error) {
  World& w = W();
  for (const LineWrite& lw : w.line.txq) {
    if (lw.pending) FinishLineWrite(lw.ov, lw.sent, error);
    EndLineWrite(lw, w.now);
  }
  w.line.txq.clear();
  w.line.txEndNs = 0;
}

void LineRxRead(std::uint32_t n) {
  LineState& l = W().line;
  if (!l.enabled) return;
  FateRun run{LinePeer::Fate::Read};
  for (std::uint32_t i = 0; i < n && !l.rxSeq.empty(); ++i) {
    run.Add(l.rxSeq.front());
    l.rxSeq.pop_front();
  }
  run.Flush();
}

void LineRxDropped(LinePeer::Fate fate) {
  LineState& l = W().line;
  FateRun run{fate};
  for (std::uint64_t seq : l.rxSeq) run.Add(seq);
  run.Flush();
  l.rxSeq.clear();
}

void TellPeerPortOpen(bool open) {
  const std::uint64_t tick = W().now;
  CallPeer(tick * kNsPerMs, [&](LinePeer& p) { p.OnPortOpen(open, tick); });
}

// --------------------------------------------------------------- control ---

void AttachLine(LinePeer* peer) {
  const OwnCode own;
  std::unique_lock<std::mutex> lock(W().m);
  LineState& l = W().line;
  l.peer = peer;
  l.enabled = peer != nullptr;
}

Line& line() {
  return W().line.pub;
}

std::uint64_t LineSend(const std::uint8_t* bytes, std::size_t n) {
  const OwnCode own;
  if (tInPeer) return LineSendLocked(bytes, n);
  std::unique_lock<std::mutex> lock(W().m);
  return LineSendLocked(bytes, n);
}

void LineWakeAt(std::uint64_t atNs) {
  const OwnCode own;
  auto add = [&] {
    LineState& l = W().line;
    const std::uint64_t base = tInPeer ? l.eventNs : W().now * kNsPerMs;
    l.wakes.insert(std::max(atNs, base));
  };
  if (tInPeer) {
    add();
    return;
  }
  std::unique_lock<std::mutex> lock(W().m);
  add();
}

std::uint64_t NowNs() {
  return W().now * kNsPerMs;
}

void StallLine(bool stalled) {
  const OwnCode own;
  std::unique_lock<std::mutex> lock(W().m);
  LineState& l = W().line;
  if (l.stalled == stalled) return;
  DeliverArrivals();
  l.stalled = stalled;
  // The byte that was leaving is sent again whole once the line goes on.
  if (!stalled && !l.txq.empty()) l.txEndNs = W().now * kNsPerMs + TxByteNs();
}

}  // namespace sim
