// The POSIX backend's serial I/O: overlapped reads and writes emulated on the
// port's non-blocking descriptor, purges, queue counts and line errors.
//   - a read returns at once with what has arrived, possibly nothing, as a
//     Windows port does with ReadIntervalTimeout = MAXDWORD and no total
//     timeouts; the read timeouts are stored and reported, but reads never
//     wait, whatever they say;
//   - a write hands the descriptor what it takes at once; the rest stays
//     pending (FALSE + ErrorIoPending) in a per-port queue and goes out, in
//     order, whenever WriteFile or GetOverlappedResult finds the descriptor
//     ready for it. The caller's buffer is read until the write completes.
//     With write timeouts set, a write still pending after
//     multiplier * size + constant ms completes with the bytes sent so far,
//     as a Windows port's write completes on its timeout;
//   - a transmit purge, a cancel and closing the port end pending writes as
//     cancelled, with the bytes sent so far.
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "platform/platform.h"
#include "platform/posix/posix_internal.h"

namespace plat {

namespace posix {

namespace {

void Complete(PendingWrite& w, std::uintptr_t status) {
  Finish(w.ov, status, w.done);
}

// Hands pending bytes to the descriptor, oldest write first, and completes
// the writes that are done or whose timeout has passed. Call with p->m held.
void Progress(PortObj* p) {
  const std::uint64_t now = NowMs();
  while (!p->pending.empty()) {
    PendingWrite& w = p->pending.front();
    if (w.done < w.size) {
      const ssize_t n = write(p->fd, w.data + w.done, w.size - w.done);
      if (n > 0) {
        w.done += static_cast<std::uint32_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        Complete(w, kStatusDeviceError);
        p->pending.pop_front();
        continue;
      }
    }
    if (w.done == w.size || (w.deadline != 0 && now >= w.deadline)) {
      Complete(w, kStatusSuccess);
      p->pending.pop_front();
      continue;
    }
    break;
  }
}

bool IsPending(const PortObj* p, const Overlapped* ov) {
  return std::any_of(p->pending.begin(), p->pending.end(),
                     [ov](const PendingWrite& w) { return w.ov == ov; });
}

// Waits until the port has finished ov (bounded by the write's timeout, if
// any). Call with lock holding p->m.
void WaitForWrite(PortObj* p, std::unique_lock<std::mutex>& lock, const Overlapped* ov) {
  for (;;) {
    Progress(p);
    if (!IsPending(p, ov)) return;
    int waitMs = 50;
    const std::uint64_t deadline = p->pending.front().deadline;
    if (deadline != 0) {
      const std::uint64_t now = NowMs();
      const std::uint64_t left = deadline > now ? deadline - now : 0;
      if (left < 50) waitMs = static_cast<int>(left);
    }
    pollfd pfd{p->fd, POLLOUT, 0};
    lock.unlock();
    poll(&pfd, 1, waitMs);
    TerminationPoint();
    lock.lock();
  }
}

}  // namespace

void CancelPending(PortObj* p, const Overlapped* only) {
  for (auto it = p->pending.begin(); it != p->pending.end();) {
    if (only == nullptr || it->ov == only) {
      Complete(*it, kStatusCancelled);
      it = p->pending.erase(it);
    } else {
      ++it;
    }
  }
}

namespace {

// A terminal whose other end is gone (a pseudo-terminal's master closed, a
// device removed) reads as empty, as an idle line does; poll tells them
// apart.
bool HungUp(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

int FailReason(std::uint32_t code, const char* reason) {
  SetLastReason(code, "%s", reason);
  return 0;
}

}  // namespace

int ReadPort(PortObj* p, void* buffer, std::uint32_t toRead, std::uint32_t* read, Overlapped* ov) {
  if (ov != nullptr) SignalEvent(ov->event, false);
  std::uint32_t count = 0;
  {
    const std::lock_guard<std::mutex> lock(p->m);
    if (toRead > 0) {
      ssize_t n;
      do {
        n = ::read(p->fd, buffer, toRead);
      } while (n < 0 && errno == EINTR);
      if (n < 0 && errno != EAGAIN) return FailErrno();
      count = n > 0 ? static_cast<std::uint32_t>(n) : 0;
      if (n == 0 && HungUp(p->fd)) {
        return FailReason(ErrorGenFailure, "the line has hung up: the device is gone");
      }
    }
  }
  if (read != nullptr) *read = count;
  if (ov != nullptr) Finish(ov, kStatusSuccess, count);
  return 1;
}

int WritePort(PortObj* p, const void* data, std::uint32_t toWrite, std::uint32_t* written,
              Overlapped* ov) {
  std::unique_lock<std::mutex> lock(p->m);
  Progress(p);
  Overlapped local{};
  Overlapped* record = ov != nullptr ? ov : &local;
  if (ov != nullptr) SignalEvent(ov->event, false);
  record->internal = kStatusPending;
  record->internalHigh = 0;
  PendingWrite w{record, static_cast<const std::uint8_t*>(data), toWrite, 0, 0};
  if (p->timeouts.writeTotalTimeoutMultiplier != 0 || p->timeouts.writeTotalTimeoutConstant != 0) {
    w.deadline = NowMs() + std::uint64_t{p->timeouts.writeTotalTimeoutMultiplier} * toWrite +
                 p->timeouts.writeTotalTimeoutConstant;
  }
  if (p->pending.empty() && toWrite > 0) {
    // Nothing queued ahead: what the descriptor takes now goes at once.
    ssize_t n;
    do {
      n = write(p->fd, data, toWrite);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN) {
      record->internal = kStatusDeviceError;
      return FailErrno();
    }
    if (n > 0) w.done = static_cast<std::uint32_t>(n);
  }
  if (w.done == toWrite) {
    Complete(w, kStatusSuccess);
    if (written != nullptr) *written = toWrite;
    return 1;
  }
  p->pending.push_back(w);
  if (ov == nullptr) {
    // A write without a record finishes before the call returns.
    WaitForWrite(p, lock, &local);
    if (written != nullptr) *written = static_cast<std::uint32_t>(local.internalHigh);
    if (local.internal != kStatusSuccess) return Fail(ErrorGenFailure);
    return 1;
  }
  return Fail(ErrorIoPending);
}

int PortResult(PortObj* p, Overlapped* ov, std::uint32_t* transferred, int wait) {
  std::unique_lock<std::mutex> lock(p->m);
  Progress(p);
  if (IsPending(p, ov)) {
    if (wait == 0) return Fail(ErrorIoIncomplete);
    WaitForWrite(p, lock, ov);
  }
  return ResultOf(ov, transferred);
}

int CancelPort(PortObj* p, Overlapped* ov) {
  const std::lock_guard<std::mutex> lock(p->m);
  Progress(p);
  if (ov != nullptr ? !IsPending(p, ov) : p->pending.empty()) return Fail(ErrorNotFound);
  CancelPending(p, ov);
  return 1;
}

int ClosePort(PortObj* p) {
  {
    // Closing a port ends its unfinished writes, as on Windows.
    const std::lock_guard<std::mutex> lock(p->m);
    CancelPending(p, nullptr);
    ioctl(p->fd, TIOCNXCL);
  }
  const int rc = close(p->fd);  // also drops the flock
  delete p;
  return rc == 0 ? 1 : FailErrno();
}

}  // namespace posix

using namespace posix;

int PurgeComm(Handle port, std::uint32_t flags) {
  PortObj* p = AsPort(port);
  if (p == nullptr) return Fail(ErrorInvalidHandle);
  if ((flags & ~(PurgeTxAbort | PurgeRxAbort | PurgeTxClear | PurgeRxClear)) != 0) {
    return Fail(ErrorInvalidParameter);
  }
  const std::lock_guard<std::mutex> lock(p->m);
  // Reads never pend here, so PurgeRxAbort has nothing to end.
  if ((flags & PurgeTxAbort) != 0) CancelPending(p, nullptr);
  if ((flags & PurgeTxClear) != 0 && tcflush(p->fd, TCOFLUSH) != 0) return FailErrno();
  if ((flags & PurgeRxClear) != 0 && tcflush(p->fd, TCIFLUSH) != 0) return FailErrno();
  return 1;
}

int ClearCommError(Handle port, std::uint32_t* errors, ComStat* stat) {
  constexpr std::uint32_t kCeOverrun = 0x0002;
  constexpr std::uint32_t kCeRxParity = 0x0004;
  constexpr std::uint32_t kCeFrame = 0x0008;
  constexpr std::uint32_t kCeBreak = 0x0010;
  return OnPort(port, [errors, stat](PortObj* p) {
    // Line errors since the last call, from the driver's counters where it
    // keeps them (a pseudo-terminal does not: no errors).
    std::uint32_t e = 0;
    serial_icounter_struct now{};
    if (ioctl(p->fd, TIOCGICOUNT, &now) == 0) {
      if (p->haveCounts) {
        if (now.overrun != p->counts.overrun || now.buf_overrun != p->counts.buf_overrun) {
          e |= kCeOverrun;
        }
        if (now.parity != p->counts.parity) e |= kCeRxParity;
        if (now.frame != p->counts.frame) e |= kCeFrame;
        if (now.brk != p->counts.brk) e |= kCeBreak;
      }
      p->counts = now;
      p->haveCounts = true;
    }
    if (errors != nullptr) *errors = e;
    if (stat != nullptr) {
      int in = 0;
      int out = 0;
      if (ioctl(p->fd, TIOCINQ, &in) != 0) in = 0;
      if (ioctl(p->fd, TIOCOUTQ, &out) != 0) out = 0;
      std::uint32_t queued = 0;
      for (const PendingWrite& w : p->pending) queued += w.size - w.done;
      stat->inQueue = static_cast<std::uint32_t>(in);
      stat->outQueue = static_cast<std::uint32_t>(out) + queued;
    }
    return 1;
  });
}

}  // namespace plat
