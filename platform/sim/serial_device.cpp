// The serial device: the port's calls with the arguments they were given,
// answers scripted by the test (write modes, a script of answers, pending
// reads) or, with the line model on, given by the line; fault rules that
// fail the nth call of an operation; a device that can vanish. See sim.h.
#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "platform/sim/world.h"

namespace sim {
namespace {

// Ends a pending write: as it went, or as aborted when a purge aborted it.
void EndWrite(PendingWrite& pw) {
  // With Port::writesNeverEnd set, nothing ends the write here, not even an abort; only
  // FailPendingWrites, VanishPort, the close or a line end skipped by FinishLineWrite's same check
  // would. Otherwise a write marked aborting by a purge or CancelIoEx ends failed, while an
  // unmarked one ends successfully with the count it was issued with.
  if (W().dev.port.writesNeverEnd) return;
  pw.done = true;
  if (pw.aborting) {
    pw.failed = true;
    pw.error = plat::ErrorOperationAborted;
  }
}

bool IsPort(plat::Handle h) {
  Object* o = AsObject(h);
  // Both the handle's object and the port's open flag must agree, so an old handle of a vanished
  // device fails even after RestorePort and a new open.
  return o != nullptr && o->kind == Kind::Port && !o->dead && W().dev.port.open;
}

// The error of a call on a handle that is not a live port: the vanished
// device's error for its old handle, else an invalid handle.
std::uint32_t PortError(plat::Handle h) {
  Object* o = AsObject(h);
  // Only a port object marked dead gets the device's vanish error; any other handle, including a
  // closed or unknown one, gets ErrorInvalidHandle.
  return o != nullptr && o->kind == Kind::Port && o->dead ? W().dev.port.vanishError
                                                          : plat::ErrorInvalidHandle;
}

// A live port whose driver fails every call (Port::callError): true, with
// the error set.
bool CallFails() {
  const std::uint32_t error = W().dev.port.callError;
  // Zero means no driver error, so a live port works normally.
  if (error == 0) return false;
  SetError(error);
  return true;
}

// A live port whose calls work: the handle is a live port and its driver
// does not fail the call. Sets the error otherwise.
bool PortWorks(plat::Handle h) {
  // The handle check comes first, so a dead or closed handle reports its own error rather than
  // Port::callError.
  if (!IsPort(h)) {
    SetError(PortError(h));
    return false;
  }
  return !CallFails();
}

// Keeps the call, formatted with its arguments, in Port::calls.
void Record(const char* format, ...) HX_SIM_FORMAT;

void Record(const char* format, ...) {
  // With recording off nothing is formatted or kept, so a measurement sees no allocations from the
  // call log.
  if (!W().dev.port.record) return;
  char text[256];
  va_list args;
  va_start(args, format);
  // Text longer than 255 characters is cut off by vsnprintf rather than overrunning the buffer.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  W().dev.port.calls.emplace_back(text);
}

// Applies the fault rules to one call of op; true (with the error set) when
// the call must fail.
bool Faulted(Op op) {
  World& w = W();
  // The count goes up before the rules are checked and counts from 1, so the first call has n
  // equal to 1. A rule with nth 2 fails only the second call; made persistent, it fails the
  // second, third and every later one. The first matching rule in the list decides the error.
  const int n = ++w.dev.callCounts[static_cast<std::size_t>(op)];
  for (const Fault& f : w.dev.port.faults) {
    if (f.op == op && (n == f.nth || (f.persistent && n > f.nth))) {
      SetError(f.error);
      return true;
    }
  }
  return false;
}

// Ends the pending read with count bytes and the error (0: success) and
// sets its record's event.
void EndRead(std::uint32_t count, std::uint32_t error) {
  PendingRead& r = W().dev.read;
  r.active = false;
  r.done = true;
  r.count = count;
  r.error = error;
  // Setting the event lets a thread waiting on the read's event see it ended; the read record
  // keeps the count and error for GetOverlappedResult.
  if (r.ov->event != nullptr) static_cast<Object*>(r.ov->event)->eventSet = true;
}

// Takes up to max bytes from the receive queue, as read.
std::uint32_t PopRx(std::uint8_t* buffer, std::uint32_t max) {
  std::deque<std::uint8_t>& rx = W().dev.rx;
  std::uint32_t n = 0;
  // Bytes come out in arrival order; with fewer queued than max, the read takes only what is
  // there, possibly none.
  while (n < max && !rx.empty()) {
    buffer[n++] = rx.front();
    rx.pop_front();
  }
  // The line model is told how many bytes were read so it can report their fate to the peer.
  LineRxRead(n);
  return n;
}

// Empties the receive queue; the bytes count as purged or lost.
void DropRx(LinePeer::Fate fate) {
  // The line is told before the queue is cleared, so it can still count the bytes that are
  // dropped.
  LineRxDropped(fate);
  W().dev.rx.clear();
}

const char* EscapeName(std::uint32_t f) {
  switch (f) {
    case plat::SetRts:
      return "SETRTS";
    case plat::ClrRts:
      return "CLRRTS";
    case plat::SetDtr:
      return "SETDTR";
    case plat::ClrDtr:
      return "CLRDTR";
    default:
      // Any other function code is logged as "?"; EscapeCommFunction still accepts it and changes
      // nothing.
      return "?";
  }
}

}  // namespace

// -------------------------------------------------- for the other files ---

void DeliverArrivals() {
  World& w = W();
  // The line model runs first, so bytes it has just put on the receive side are in place before
  // the scheduled arrivals are handled.
  ProcessLine();
  // Arrivals are kept sorted by tick, so the loop stops at the first one not yet due; an arrival
  // at exactly now counts as due.
  while (!w.dev.arrivals.empty() && w.dev.arrivals.front().tick <= w.now) {
    for (std::uint8_t b : w.dev.arrivals.front().bytes) {
      w.dev.rx.push_back(b);
      // Pushed bytes have no peer sequence number, so a placeholder keeps rxSeq the same length as
      // the receive queue.
      if (w.line.enabled) w.line.rxSeq.push_back(kNoSeq);
    }
    w.dev.arrivals.pop_front();
  }
  // A read left pending on an empty queue is finished with whatever bytes are queued now, and the
  // threads blocked on I/O are woken to collect it.
  if (w.dev.read.active && !w.dev.rx.empty()) {
    EndRead(PopRx(w.dev.read.buffer, w.dev.read.max), 0);
    WakeIoWaiters();
  }
  for (PendingWrite& pw : w.dev.pendingWrites) {
    // A doneAt of 0 means the write has no timed end; only explicit completion, the line or a
    // cancel ends it.
    if (!pw.done && pw.doneAt != 0 && pw.doneAt <= w.now) EndWrite(pw);
  }
}

std::uint64_t DeviceNextTick() {
  const Device& d = W().dev;
  std::uint64_t next = kNever;
  // Only the front arrival is needed because arrivals are kept in tick order; kNever is returned
  // when nothing is scheduled.
  if (!d.arrivals.empty()) next = d.arrivals.front().tick;  // kept in tick order
  for (const PendingWrite& pw : d.pendingWrites) {
    if (!pw.done && pw.doneAt != 0) next = std::min(next, pw.doneAt);
  }
  return next;
}

bool PortLive() {
  World& w = W();
  // The object check matters because a device that vanished leaves open cleared and its object
  // marked dead.
  return w.dev.port.open && w.dev.portObject != nullptr && !w.dev.portObject->dead;
}

void SignalEndedWrites(Object* event) {
  for (PendingWrite& pw : W().dev.pendingWrites) {
    // The signalled flag makes each ended write set its event only once, however often this is
    // called.
    if (pw.done && !pw.signalled && pw.ov != nullptr && pw.ov->event == event) {
      pw.signalled = true;
      event->eventSet = true;
    }
  }
}

void FinishLineWrite(const plat::Overlapped* ov, std::uint32_t sent, std::uint32_t error) {
  // A device whose writes never end ignores the line's report as well, so the write stays pending.
  if (W().dev.port.writesNeverEnd) return;
  for (PendingWrite& pw : W().dev.pendingWrites) {
    if (pw.ov == ov && !pw.done) {
      pw.done = true;
      // The count becomes what actually left the line, which can be less than the issued size when
      // a timeout or drop ended the write early.
      pw.count = sent;
      if (error != 0) {
        pw.failed = true;
        pw.error = error;
      }
    }
  }
}

plat::Handle OpenPort(std::unique_lock<std::mutex>& lock, const char* path, std::uint32_t access,
                      std::uint32_t shareMode, std::uint32_t disposition, std::uint32_t flags) {
  World& w = W();
  // The call is logged before any check, so failed opens appear in Port::calls too.
  Record("CreateFileA(\"%s\", 0x%08X, %u, %u, 0x%08X)", path, access, shareMode, disposition,
         flags);
  YieldPoint(lock);
  if (w.dev.port.openDelayMs != 0) SleepLocked(lock, w.now + w.dev.port.openDelayMs);
  // The port number is read from the eighth character of the path on; atoi stops at the first
  // non-digit and gives 0 when there are no digits.
  const int number = std::atoi(path + 7);
  if (!w.dev.port.exists || number != w.dev.port.number) {
    SetError(w.dev.port.openError);
    return plat::InvalidHandle();
  }
  // Only one handle to the port may be open at a time; a second open fails with access denied.
  if (w.dev.port.open) {
    SetError(plat::ErrorAccessDenied);
    return plat::InvalidHandle();
  }
  // Faults are checked last, so a CreateFileA that fails for a missing port or an open one does
  // not raise the call count.
  if (Faulted(Op::CreateFileA)) return plat::InvalidHandle();
  w.dev.port.open = true;
  w.dev.portObject = NewObject(Kind::Port);
  TellPeerPortOpen(true);
  return w.dev.portObject;
}

int ReadPort(std::unique_lock<std::mutex>& lock, plat::Handle h, void* buffer, std::uint32_t toRead,
             std::uint32_t* read, plat::Overlapped* ov) {
  World& w = W();
  Record("ReadFile(%u)", toRead);
  YieldPoint(lock);
  // A call on a dead or failing handle returns before the fault rule, so it does not raise the
  // ReadFile count.
  if (!PortWorks(h)) return 0;
  if (Faulted(Op::ReadFile)) return 0;
  // Due arrivals are delivered first, so a read made at their tick sees their bytes.
  DeliverArrivals();
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  // A read stays pending only in PendWhenEmpty mode, with an empty queue and a non-zero size;
  // otherwise it returns at once with what is queued, even nothing.
  if (w.dev.rx.empty() && w.dev.port.readMode == ReadMode::PendWhenEmpty && toRead > 0) {
    w.dev.read = PendingRead();
    w.dev.read.ov = ov;
    w.dev.read.buffer = bytes;
    w.dev.read.max = toRead;
    w.dev.read.active = true;
    // The event is cleared so a waiter blocks until EndRead sets it.
    if (ov->event != nullptr) static_cast<Object*>(ov->event)->eventSet = false;
    SetError(plat::ErrorIoPending);
    return 0;
  }
  *read = PopRx(bytes, toRead);
  // An immediate read succeeds even when it took zero bytes.
  return 1;
}

int WritePort(std::unique_lock<std::mutex>& lock, plat::Handle h, const void* data,
              std::uint32_t toWrite, std::uint32_t* written, plat::Overlapped* ov) {
  World& w = W();
  Record("WriteFile(%u)", toWrite);
  YieldPoint(lock);
  if (!PortWorks(h)) return 0;
  if (Faulted(Op::WriteFile)) return 0;
  WriteAnswer answer;
  // Scripted answers are used first, one per call; once they run out, writeMode decides. Immediate
  // mode keeps the default Done answer.
  if (!w.dev.port.writeScript.empty()) {
    answer = w.dev.port.writeScript.front();
    w.dev.port.writeScript.pop_front();
  } else if (w.dev.port.writeMode == WriteMode::Pending) {
    answer.kind = WriteAnswer::Pending;
  } else if (w.dev.port.writeMode == WriteMode::Fail) {
    answer.kind = WriteAnswer::Fail;
    answer.error = w.dev.port.writeError;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::uint32_t accepted = toWrite;
  // With Short, the reported count is capped at the request: written 5 for a 3-byte write gives 3,
  // and written 2 for a 10-byte write gives 2.
  if (answer.kind == WriteAnswer::Short) accepted = std::min(answer.written, toWrite);
  if (answer.kind == WriteAnswer::Fail) accepted = 0;
  const bool line = w.line.enabled;
  if (line && answer.kind == WriteAnswer::Done) {
    // The device finishes a write at once when its transmit queue has room
    // for it; otherwise the write waits until its last byte has left.
    if (LineQueuedBytes() + toWrite > w.line.pub.txQueueSize) answer.kind = WriteAnswer::Pending;
  }
  if (line && answer.kind != WriteAnswer::Fail && accepted > 0) {
    const plat::CommTimeouts& t = w.dev.port.timeouts;
    // The write timeout is multiplier times bytes plus the constant, worked in 64 bits: multiplier
    // 10 and constant 50 give 10*64+50 = 690 ms for 64 bytes.
    LineTakeWrite(
        bytes, accepted, answer.kind == WriteAnswer::Pending, ov,
        std::uint64_t{t.writeTotalTimeoutMultiplier} * accepted + t.writeTotalTimeoutConstant);
  }
  if (w.dev.port.record) {
    // Only the accepted bytes are recorded, so a Short write shows only the bytes it reported and
    // a failed one adds an empty block.
    w.dev.port.writes.emplace_back(bytes, bytes + accepted);
    w.dev.port.wire.insert(w.dev.port.wire.end(), bytes, bytes + accepted);
  }
  switch (answer.kind) {
    case WriteAnswer::Done:
    case WriteAnswer::Short:
      *written = accepted;
      return 1;
    case WriteAnswer::Pending: {
      // A record may carry a new write only once the system has reported
      // the end of its last one.
      for (const PendingWrite& p : w.dev.pendingWrites) {
        // Each earlier write on this record that had not yet ended is counted as a reuse; the old
        // entry is then dropped and its result is lost.
        if (p.ov == ov && !p.done) ++w.dev.port.reusedWhilePending;
      }
      std::erase_if(w.dev.pendingWrites, [&](const PendingWrite& p) { return p.ov == ov; });
      PendingWrite pending;
      pending.ov = ov;
      // The full request is reported on completion; a pending answer is never Short, so accepted
      // equals toWrite here.
      pending.count = toWrite;
      // With the line on, the line ends it when its last byte has left.
      pending.doneAt = w.dev.port.writeLatency != 0 && !line ? w.now + w.dev.port.writeLatency : 0;
      // The caller's buffer is kept together with a copy taken at issue time, so
      // GetOverlappedResult can tell whether the module changed the bytes while the write was
      // pending.
      pending.data = bytes;
      pending.issued.assign(bytes, bytes + toWrite);
      w.dev.pendingWrites.push_back(std::move(pending));
      SetError(plat::ErrorIoPending);
      return 0;
    }
    case WriteAnswer::Fail:
      SetError(answer.error);
      return 0;
  }
  return 0;
}

void ClosePort(Object* o) {
  World& w = W();
  Record("CloseHandle(port)");
  // A dead port already had its queues dropped and the peer told when it vanished, so this is done
  // only for a live port.
  if (!o->dead && w.line.enabled) {
    // Bytes still queued in either direction go nowhere.
    DeliverArrivals();
    DropTx(plat::ErrorOperationAborted);
    DropRx(LinePeer::Fate::Lost);
    TellPeerPortOpen(false);
  }
  // A dead handle must not clear the open flag, since a port opened again after RestorePort may be
  // the one now open.
  if (!o->dead) w.dev.port.open = false;
  // Whatever the driver did with them, the close ends every operation on
  // the handle.
  if (w.dev.read.active) {
    // The read ends as aborted and its waiters are woken before the record is reset, so a blocked
    // GetOverlappedResult does not wait forever.
    EndRead(0, plat::ErrorOperationAborted);
    WakeIoWaiters();
  }
  w.dev.read = PendingRead();
  w.dev.pendingWrites.clear();
  // The device drops its object only if this handle is the current one; closing an old dead handle
  // leaves a newer port object in place.
  if (w.dev.portObject == o) w.dev.portObject = nullptr;
}

// --------------------------------------------------------------- control ---

Port& port() {
  return W().dev.port;
}

int CallCount(Op op) {
  const OwnCode own;
  std::unique_lock<std::mutex> lock(W().m);
  // The count is read under the world lock, so it agrees with the counting in Faulted.
  return W().dev.callCounts[static_cast<std::size_t>(op)];
}

const char* OpName(Op op) {
  switch (op) {
    case Op::CreateFileA:
      return "CreateFileA";
    case Op::ReadFile:
      return "ReadFile";
    case Op::WriteFile:
      return "WriteFile";
    case Op::SetupComm:
      return "SetupComm";
    case Op::GetCommState:
      return "GetCommState";
    case Op::SetCommState:
      return "SetCommState";
    case Op::BuildCommDCBA:
      return "BuildCommDCBA";
    case Op::GetCommProperties:
      return "GetCommProperties";
    case Op::GetCommTimeouts:
      return "GetCommTimeouts";
    case Op::SetCommTimeouts:
      return "SetCommTimeouts";
    case Op::ClearCommError:
      return "ClearCommError";
  }
  // This is reached only for a value outside the listed operations.
  return "?";
}

void VanishPort(std::uint32_t error) {
  const OwnCode own;
  World& w = W();
  std::unique_lock<std::mutex> lock(w.m);
  // Due arrivals land before the queues are dropped, so the peer hears of them as lost.
  DeliverArrivals();
  // The device is marked gone and its error recorded even when no port is open, so later
  // CreateFileA calls fail until RestorePort.
  w.dev.port.exists = false;
  w.dev.port.vanishError = error;
  if (!w.dev.port.open || w.dev.portObject == nullptr) return;
  w.dev.portObject->dead = true;
  w.dev.port.open = false;
  // A driver that ignores cancels keeps its read pending even now; it ends only when bytes come or
  // the handle is closed.
  if (w.dev.read.active && !w.dev.port.readsIgnoreCancel) {
    EndRead(0, error);
    WakeIoWaiters();
  }
  DropTx(error);
  // Unlike a cancel or purge, this ends every pending write even when Port::writesNeverEnd is set.
  for (PendingWrite& pw : w.dev.pendingWrites) {
    if (!pw.done) {
      pw.done = true;
      pw.failed = true;
      pw.error = error;
    }
  }
  DropRx(LinePeer::Fate::Lost);
  TellPeerPortOpen(false);
}

void RestorePort() {
  const OwnCode own;
  std::unique_lock<std::mutex> lock(W().m);
  // Only opening is restored; a handle marked dead stays dead, so the module must open the port
  // again.
  W().dev.port.exists = true;
}

void Port::Push(const std::vector<std::uint8_t>& bytes) {
  const OwnCode own;
  PushAt(W().now, bytes);
}

void Port::PushAt(std::uint64_t tick, const std::vector<std::uint8_t>& bytes) {
  const OwnCode own;
  World& w = W();
  std::unique_lock<std::mutex> lock(w.m);
  auto it = std::upper_bound(w.dev.arrivals.begin(), w.dev.arrivals.end(), tick,
                             [](std::uint64_t t, const Arrival& a) { return t < a.tick; });
  w.dev.arrivals.insert(it, Arrival{tick, bytes});
  // An arrival for a tick at or before now reaches the receive queue at once, and can end a
  // pending read.
  DeliverArrivals();
}

std::size_t Port::RxWaiting() const {
  // This counts bytes already in the receive queue, not scheduled arrivals that are not yet due.
  return W().dev.rx.size();
}

void Port::CompleteWrites() {
  const OwnCode own;
  std::unique_lock<std::mutex> lock(W().m);
  for (PendingWrite& pw : W().dev.pendingWrites) {
    // EndWrite decides the outcome: success, aborted for writes marked by a purge or cancel, or no
    // change when writes never end.
    if (!pw.done) EndWrite(pw);
  }
}

void Port::CompleteOldestWrite() {
  const OwnCode own;
  std::unique_lock<std::mutex> lock(W().m);
  // The list keeps issue order, so the first write not yet done is the oldest.
  for (PendingWrite& pw : W().dev.pendingWrites) {
    if (!pw.done) {
      EndWrite(pw);
      return;
    }
  }
}

void Port::FailPendingWrites(std::uint32_t error) {
  const OwnCode own;
  std::unique_lock<std::mutex> lock(W().m);
  // Every write not yet ended fails with the error, even when Port::writesNeverEnd is set.
  for (PendingWrite& pw : W().dev.pendingWrites) {
    if (!pw.done) {
      pw.done = true;
      pw.failed = true;
      pw.error = error;
    }
  }
}

int Port::PendingWrites() const {
  int n = 0;
  // Ended writes stay in the list until GetOverlappedResult collects them; only the ones not yet
  // done are counted.
  for (const PendingWrite& pw : W().dev.pendingWrites) n += pw.done ? 0 : 1;
  return n;
}

std::vector<std::string> Port::CallsStartingWith(const std::string& prefix) const {
  const OwnCode own;
  std::vector<std::string> out;
  for (const std::string& c : calls) {
    // rfind from position 0 matches only at the start, so this is a prefix test; an empty prefix
    // matches every call.
    if (c.rfind(prefix, 0) == 0) out.push_back(c);
  }
  return out;
}

int Port::Count(const std::string& prefix) const {
  const OwnCode own;
  return static_cast<int>(CallsStartingWith(prefix).size());
}

}  // namespace sim

// ========================================================= the port calls ===

namespace plat {

using sim::Kind;
using sim::Object;

int GetOverlappedResult(Handle h, Overlapped* ov, std::uint32_t* transferred, int wait) {
  const sim::OwnCode own;
  sim::World& w = sim::W();
  std::unique_lock<std::mutex> lock(w.m);
  sim::Record("GetOverlappedResult(wait=%d)", wait);
  if (wait != 0) sim::NoteBlocking("GetOverlappedResult(wait)");
  sim::YieldPoint(lock);
  *transferred = 0;
  // The answer comes from the operation's own record, not from the driver:
  // a driver that fails every call (Port::callError) does not fail this one,
  // and an operation it has not ended is still incomplete.
  if (!sim::IsPort(h)) {
    sim::SetError(sim::PortError(h));
    return 0;
  }
  // The read record is matched first; done stays set until one GetOverlappedResult collects it, so
  // a second call for the same record falls through to the writes.
  if (w.dev.read.ov == ov && (w.dev.read.active || w.dev.read.done)) {
    while (w.dev.read.active && wait != 0) {
      sim::SimThread* self = sim::Self();
      self->state = sim::ThreadState::BlockedIo;
      // The thread blocks until WakeIoWaiters, then delivers due arrivals, since the read may end
      // through them before the loop checks again.
      sim::Reschedule(lock, self);
      sim::DeliverArrivals();
    }
    if (w.dev.read.active) {
      sim::SetError(ErrorIoIncomplete);
      return 0;
    }
    // Clearing done consumes the result; a later call with this record finds neither the read nor
    // a write and fails with ErrorInvalidHandle.
    w.dev.read.done = false;
    *transferred = w.dev.read.count;
    if (w.dev.read.error != 0) {
      sim::SetError(w.dev.read.error);
      return 0;
    }
    return 1;
  }
  for (auto it = w.dev.pendingWrites.begin(); it != w.dev.pendingWrites.end(); ++it) {
    if (it->ov != ov) continue;
    if (!it->done) {
      if (wait == 0) {
        sim::SetError(ErrorIoIncomplete);
        return 0;
      }
      // A wait on a write that has not ended stops the simulation; only wait 0 gets
      // ErrorIoIncomplete.
      sim::Fatal("a wait for a pending write is not simulated");
    }
    // The entry is copied before it is erased, so the result is read from the copy.
    const sim::PendingWrite pw = *it;
    w.dev.pendingWrites.erase(it);
    // The buffer is compared with the copy taken at issue; a change counts as overwritten only for
    // a write that did not fail.
    if (!pw.failed && std::memcmp(pw.data, pw.issued.data(), pw.issued.size()) != 0) {
      ++w.dev.port.overwrittenWhilePending;
    }
    if (pw.failed) {
      sim::SetError(pw.error);
      return 0;
    }
    *transferred = pw.count;
    return 1;
  }
  // A record that matches no read and no write is reported as an invalid handle.
  sim::SetError(ErrorInvalidHandle);
  return 0;
}

int CancelIoEx(Handle h, Overlapped* ov) {
  const sim::OwnCode own;
  sim::World& w = sim::W();
  std::unique_lock<std::mutex> lock(w.m);
  sim::Record("CancelIoEx");
  // A dead handle or a failing driver makes the cancel fail before any operation is touched.
  if (!sim::PortWorks(h)) return 0;
  // A null record cancels everything. When a read matches, the call returns 1 here, so pending
  // writes are left alone by this call.
  if (w.dev.read.active && (ov == nullptr || w.dev.read.ov == ov)) {
    // A driver that ignores the cancel still says it was asked.
    if (!w.dev.port.readsIgnoreCancel) sim::EndRead(0, ErrorOperationAborted);
    return 1;
  }
  int cancelled = 0;
  for (sim::PendingWrite& pw : w.dev.pendingWrites) {
    if (pw.done || (ov != nullptr && pw.ov != ov)) continue;
    // Writes that never end are counted as cancelled, so the call still succeeds, but they stay
    // pending.
    if (w.dev.port.writesNeverEnd) {
      ++cancelled;
      continue;
    }
    if (w.dev.port.abortEndsLater) {
      pw.aborting = true;  // ends, as aborted, when the writes are completed
    } else {
      pw.done = true;
      pw.failed = true;
      pw.error = ErrorOperationAborted;
    }
    ++cancelled;
  }
  // Success needs at least one write marked; when nothing matches, the call fails with 1168.
  if (cancelled != 0) return 1;
  sim::SetError(1168);  // not found
  return 0;
}

int OperationEnded(const Overlapped* ov) {
  const sim::OwnCode own;
  sim::World& w = sim::W();
  std::unique_lock<std::mutex> lock(w.m);
  sim::DeliverArrivals();
  // The record counts as ended when no active read and no unfinished write uses it, including a
  // record the device has never seen.
  if (w.dev.read.active && w.dev.read.ov == ov) return 0;
  for (const sim::PendingWrite& pw : w.dev.pendingWrites) {
    if (pw.ov == ov && !pw.done) return 0;
  }
  return 1;
}

int SetupComm(Handle port, std::uint32_t inQueue, std::uint32_t outQueue) {
  const sim::OwnCode own;
  std::unique_lock<std::mutex> lock(sim::W().m);
  sim::NoteBlocking("SetupComm");
  sim::Record("SetupComm(%u, %u)", inQueue, outQueue);
  sim::YieldPoint(lock);
  // Both checks short-circuit, so the fault count rises only for calls on a working port.
  return sim::PortWorks(port) && !sim::Faulted(sim::Op::SetupComm);
}

int GetCommState(Handle port, Dcb* dcb) {
  const sim::OwnCode own;
  std::unique_lock<std::mutex> lock(sim::W().m);
  sim::NoteBlocking("GetCommState");
  sim::Record("GetCommState");
  sim::YieldPoint(lock);
  // The state returned is the last one SetCommState accepted, all zero until then.
  if (!sim::PortWorks(port) || sim::Faulted(sim::Op::GetCommState)) return 0;
  *dcb = sim::W().dev.port.dcb;
  return 1;
}

int SetCommState(Handle port, const Dcb* dcb) {
  const sim::OwnCode own;
  std::unique_lock<std::mutex> lock(sim::W().m);
  sim::NoteBlocking("SetCommState");
  sim::Record("SetCommState(baud=%u, flags=0x%08X, bits=%u, parity=%u, stop=%u)", dcb->baudRate,
              dcb->flags, dcb->byteSize, dcb->parity, dcb->stopBits);
  sim::YieldPoint(lock);
  if (!sim::PortWorks(port) || sim::Faulted(sim::Op::SetCommState)) return 0;
  const std::vector<std::uint32_t>& speeds = sim::W().dev.port.speeds;
  // The speed is checked after the fault rule; a refused speed leaves the stored state unchanged
  // and fails with 87, the invalid-parameter error the header names.
  if (!speeds.empty() && std::find(speeds.begin(), speeds.end(), dcb->baudRate) == speeds.end()) {
    sim::SetError(87);
    return 0;
  }
  sim::W().dev.port.dcb = *dcb;
  return 1;
}

int BuildCommDCBA(const char* mode, Dcb* dcb) {
  const sim::OwnCode own;
  std::unique_lock<std::mutex> lock(sim::W().m);
  sim::NoteBlocking("BuildCommDCBA");
  sim::Record("BuildCommDCBA(\"%s\")", mode);
  // No handle is involved, so only fault rules can fail the call before the mode text is parsed.
  if (sim::Faulted(sim::Op::BuildCommDCBA)) return 0;
  const char* colon = std::strchr(mode, ':');
  if (colon == nullptr) {
    sim::SetError(87);
    return 0;
  }
  // The digits after the first colon are taken as hundreds of baud: "X:96" gives 96*100 = 9600; no
  // digits there give 0.
  dcb->baudRate = static_cast<std::uint32_t>(std::atoi(colon + 1)) * 100u;
  dcb->byteSize = 8;
  dcb->parity = NoParity;
  dcb->stopBits = OneStopBit;
  // The framing is always 8 bits, no parity, one stop bit; only the flags come from the port
  // settings.
  dcb->flags = sim::W().dev.port.buildDcbFlags;
  return 1;
}

int GetCommProperties(Handle port, CommProp* prop) {
  const sim::OwnCode own;
  std::unique_lock<std::mutex> lock(sim::W().m);
  sim::NoteBlocking("GetCommProperties");
  // packetLength is logged from the caller's structure as passed in, before the call fills in the
  // result.
  sim::Record("GetCommProperties(%u)", prop->packetLength);
  sim::YieldPoint(lock);
  if (!sim::PortWorks(port) || sim::Faulted(sim::Op::GetCommProperties)) return 0;
  prop->currentTxQueue = sim::W().dev.port.currentTxQueue;
  // The receive queue size is fixed at 1024; only the transmit size comes from
  // Port::currentTxQueue.
  prop->currentRxQueue = 1024;
  return 1;
}

int GetCommTimeouts(Handle port, CommTimeouts* timeouts) {
  const sim::OwnCode own;
  std::unique_lock<std::mutex> lock(sim::W().m);
  sim::NoteBlocking("GetCommTimeouts");
  sim::Record("GetCommTimeouts");
  sim::YieldPoint(lock);
  if (!sim::PortWorks(port) || sim::Faulted(sim::Op::GetCommTimeouts)) return 0;
  *timeouts = sim::W().dev.port.timeouts;
  return 1;
}

int SetCommTimeouts(Handle port, const CommTimeouts* t) {
  const sim::OwnCode own;
  std::unique_lock<std::mutex> lock(sim::W().m);
  sim::NoteBlocking("SetCommTimeouts");
  sim::Record("SetCommTimeouts(%u, %u, %u, %u, %u)", t->readIntervalTimeout,
              t->readTotalTimeoutMultiplier, t->readTotalTimeoutConstant,
              t->writeTotalTimeoutMultiplier, t->writeTotalTimeoutConstant);
  sim::YieldPoint(lock);
  if (!sim::PortWorks(port) || sim::Faulted(sim::Op::SetCommTimeouts)) return 0;
  sim::W().dev.port.timeouts = *t;
  return 1;
}

int PurgeComm(Handle port, std::uint32_t flags) {
  const sim::OwnCode own;
  sim::World& w = sim::W();
  std::unique_lock<std::mutex> lock(w.m);
  sim::NoteBlocking("PurgeComm");
  sim::Record("PurgeComm(0x%X)", flags);
  sim::YieldPoint(lock);
  // Purge is not an Op, so fault rules cannot fail it; only a dead handle or Port::callError can.
  if (!sim::PortWorks(port)) return 0;
  if (flags & PurgeRxClear) {
    // Due arrivals are delivered first, so bytes already due are purged too rather than showing up
    // right after the purge.
    sim::DeliverArrivals();
    sim::DropRx(sim::LinePeer::Fate::Purged);
  }
  // A receive abort ends a pending read unless the driver ignores cancels; with an empty read
  // record nothing happens.
  if ((flags & PurgeRxAbort) && w.dev.read.active && !w.dev.port.readsIgnoreCancel) {
    sim::EndRead(0, ErrorOperationAborted);
    sim::WakeIoWaiters();
  }
  // With the line model, either transmit flag drops the bytes still queued for the line; without
  // it, a transmit clear alone changes nothing.
  if ((flags & (PurgeTxAbort | PurgeTxClear)) != 0 && w.line.enabled) {
    sim::DeliverArrivals();
    sim::DropTx(ErrorOperationAborted);
  }
  if (flags & PurgeTxAbort) {
    for (sim::PendingWrite& pw : w.dev.pendingWrites) {
      if (pw.done) continue;
      // Aborted writes end before the purge returns, or, as the system may
      // also do, later.
      pw.aborting = true;
      // Each write is marked aborting first, so one left pending by abortEndsLater still ends as
      // aborted when CompleteWrites later reaches it.
      if (!w.dev.port.abortEndsLater) sim::EndWrite(pw);
    }
  }
  return 1;
}

int EscapeCommFunction(Handle port, std::uint32_t function) {
  const sim::OwnCode own;
  sim::World& w = sim::W();
  std::unique_lock<std::mutex> lock(w.m);
  sim::NoteBlocking("EscapeCommFunction");
  sim::Record("EscapeCommFunction(%s)", sim::EscapeName(function));
  sim::YieldPoint(lock);
  // Line states change only on a working port; a function code outside the four listed ones
  // succeeds without changing anything.
  if (!sim::PortWorks(port)) return 0;
  if (function == SetDtr) w.dev.port.dtr = true;
  if (function == ClrDtr) w.dev.port.dtr = false;
  if (function == SetRts) w.dev.port.rts = true;
  if (function == ClrRts) w.dev.port.rts = false;
  return 1;
}

int ClearCommError(Handle port, std::uint32_t* errors, ComStat* stat) {
  const sim::OwnCode own;
  sim::World& w = sim::W();
  std::unique_lock<std::mutex> lock(w.m);
  sim::Record("ClearCommError");
  sim::YieldPoint(lock);
  // The error mask is cleared before the checks, so the caller sees 0 even when the call fails.
  if (errors != nullptr) *errors = 0;
  if (!sim::PortWorks(port) || sim::Faulted(sim::Op::ClearCommError)) return 0;
  if (stat != nullptr) {
    // Due arrivals are delivered first, so inQueue counts every byte readable now.
    sim::DeliverArrivals();
    stat->inQueue = static_cast<std::uint32_t>(w.dev.rx.size());
    stat->outQueue = 0;
    // With the line model: the bytes of every write not yet on the line,
    // unless the device keeps quiet about them.
    if (w.line.pub.reportsOutQueue)
      stat->outQueue = static_cast<std::uint32_t>(sim::LineQueuedBytes());
  }
  return 1;
}

// Port::device for the name of the simulated port; nothing for any other.
std::uint32_t QueryDosDeviceA(const char* deviceName, char* target, std::uint32_t size) {
  const sim::OwnCode own;
  sim::World& w = sim::W();
  std::unique_lock<std::mutex> lock(w.m);
  if (target == nullptr || size == 0) return 0;
  target[0] = '\0';
  // Only the name of the configured port number matches, compared in full as "COM" plus the
  // number, so "COM1" matches port 1 and "COM10" does not.
  const std::string name = "COM" + std::to_string(w.dev.port.number);
  if (w.dev.port.device.empty() || deviceName == nullptr || name != deviceName ||
      w.dev.port.device.size() >= size) {
    sim::SetError(ErrorFileNotFound);
    return 0;
  }
  std::memcpy(target, w.dev.port.device.c_str(), w.dev.port.device.size() + 1);
  // The length returned leaves out the terminating zero, although the zero is copied into the
  // target.
  return static_cast<std::uint32_t>(w.dev.port.device.size());
}

}  // namespace plat
