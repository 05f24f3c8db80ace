// The POSIX backend's files and handles: CreateFileA, the calls that take any
// handle (ReadFile, WriteFile, GetOverlappedResult, CancelIoEx, CloseHandle)
// and plain-file I/O. A handle is a pointer to one of the objects of
// posix_internal.h; calls on a serial port go on in posix_serial_io.cpp.
//
// "\\.\name" opens a device (posix_serial_port.cpp), and any other path that
// turns out to be a terminal is a port too. File share modes are not enforced
// for plain files (POSIX has none); a port is always opened exclusively.
// Plain files do blocking I/O: their operations have ended when the call
// returns, and an Overlapped only gives the offset and takes the result.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "platform/platform.h"
#include "platform/posix/posix_internal.h"

namespace plat {

namespace posix {

void Finish(Overlapped* ov, std::uintptr_t status, std::uint32_t transferred) {
  ov->internalHigh = transferred;
  // Any thread may ask a record whether it has ended, without the port.
  __atomic_store_n(&ov->internal, status, __ATOMIC_RELEASE);
  SignalEvent(ov->event, true);
}

int ResultOf(const Overlapped* ov, std::uint32_t* transferred) {
  if (transferred != nullptr) *transferred = static_cast<std::uint32_t>(ov->internalHigh);
  switch (ov->internal) {
    case kStatusSuccess:
      return 1;
    case kStatusCancelled:
      return Fail(ErrorOperationAborted);
    case kStatusPending:
      // Marked pending but in no queue: an operation this port never took.
      return Fail(ErrorIoIncomplete);
    default:
      return Fail(ErrorGenFailure);
  }
}

}  // namespace posix

using namespace posix;

namespace {

bool PortNamePrefix(const char* path) {
  return std::strncmp(path, "\\\\.\\", 4) == 0;
}

// The offset an Overlapped names for a file read or write (0 without one: the
// file's own position is used then).
off_t FileOffset(const Overlapped* ov) {
  return ov != nullptr ? static_cast<off_t>(ov->offset | (std::uint64_t{ov->offsetHigh} << 32)) : 0;
}

}  // namespace

Handle CreateFileA(const char* path, std::uint32_t access, std::uint32_t shareMode,
                   std::uint32_t disposition, std::uint32_t /*flagsAndAttributes*/) {
  if (path == nullptr) {
    SetLastError(ErrorInvalidParameter);
    return InvalidHandle();
  }
  const bool wantRead = (access & GenericRead) != 0;
  const bool wantWrite = (access & GenericWrite) != 0;
  int flags = O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  flags |= wantRead && wantWrite ? O_RDWR : (wantWrite ? O_WRONLY : O_RDONLY);

  if (PortNamePrefix(path)) return OpenDevice(path + 4, flags);

  switch (disposition) {
    case 1:  // CREATE_NEW
      flags |= O_CREAT | O_EXCL;
      break;
    case CreateAlways:
      flags |= O_CREAT | O_TRUNC;
      break;
    case OpenExisting:
      break;
    case 4:  // OPEN_ALWAYS
      flags |= O_CREAT;
      break;
    case 5:  // TRUNCATE_EXISTING
      flags |= O_TRUNC;
      break;
    default:
      SetLastError(ErrorInvalidParameter);
      return InvalidHandle();
  }
  const int fd = open(path, flags, 0644);
  if (fd < 0) {
    SetLastErrno(errno);
    return InvalidHandle();
  }
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    SetLastError(ErrorAccessDenied);
    return InvalidHandle();
  }
  if (isatty(fd) != 0) return OpenPort(fd, shareMode == 0);
  // Plain files do blocking I/O.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  auto* file = new (std::nothrow) FileObj(fd);
  if (file == nullptr) {
    close(fd);
    SetLastError(ErrorNotEnoughMemory);
    return InvalidHandle();
  }
  return file;
}

int ReadFile(Handle h, void* buffer, std::uint32_t toRead, std::uint32_t* read, Overlapped* ov) {
  if (read != nullptr) *read = 0;
  if (PortObj* p = AsPort(h)) return ReadPort(p, buffer, toRead, read, ov);
  if (FileObj* f = AsFile(h)) {
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::uint32_t total = 0;
    const off_t offset = FileOffset(ov);
    while (total < toRead) {
      const ssize_t n = ov != nullptr ? pread(f->fd, out + total, toRead - total, offset + total)
                                      : ::read(f->fd, out + total, toRead - total);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return FailErrno();
      if (n == 0) break;  // end of file
      total += static_cast<std::uint32_t>(n);
    }
    if (read != nullptr) *read = total;
    if (ov != nullptr) Finish(ov, kStatusSuccess, total);
    return 1;
  }
  return Fail(ErrorInvalidHandle);
}

int WriteFile(Handle h, const void* data, std::uint32_t toWrite, std::uint32_t* written,
              Overlapped* ov) {
  if (written != nullptr) *written = 0;
  if (PortObj* p = AsPort(h)) return WritePort(p, data, toWrite, written, ov);
  if (FileObj* f = AsFile(h)) {
    const auto* in = static_cast<const std::uint8_t*>(data);
    std::uint32_t total = 0;
    const off_t offset = FileOffset(ov);
    while (total < toWrite) {
      const ssize_t n = ov != nullptr ? pwrite(f->fd, in + total, toWrite - total, offset + total)
                                      : ::write(f->fd, in + total, toWrite - total);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (written != nullptr) *written = total;
        return FailErrno();
      }
      total += static_cast<std::uint32_t>(n);
    }
    if (written != nullptr) *written = total;
    if (ov != nullptr) Finish(ov, kStatusSuccess, total);
    return 1;
  }
  return Fail(ErrorInvalidHandle);
}

int GetOverlappedResult(Handle h, Overlapped* ov, std::uint32_t* transferred, int wait) {
  if (transferred != nullptr) *transferred = 0;
  if (ov == nullptr) return Fail(ErrorInvalidParameter);
  if (PortObj* p = AsPort(h)) return PortResult(p, ov, transferred, wait);
  if (AsFile(h) == nullptr) return Fail(ErrorInvalidHandle);
  return ResultOf(ov, transferred);
}

int OperationEnded(const Overlapped* ov) {
  return __atomic_load_n(&ov->internal, __ATOMIC_ACQUIRE) != kStatusPending;
}

int CancelIoEx(Handle h, Overlapped* ov) {
  if (PortObj* p = AsPort(h)) return CancelPort(p, ov);
  if (AsFile(h) != nullptr) return Fail(ErrorNotFound);  // file I/O never pends
  return Fail(ErrorInvalidHandle);
}

int CloseHandle(Handle h) {
  if (h == PseudoCurrentThread()) return 1;
  Object* o = AsObject(h);
  if (o == nullptr) return Fail(ErrorInvalidHandle);
  switch (o->kind) {
    case Kind::File: {
      auto* f = static_cast<FileObj*>(o);
      const int rc = close(f->fd);
      delete f;
      return rc == 0 ? 1 : FailErrno();
    }
    case Kind::Port:
      return ClosePort(static_cast<PortObj*>(o));
    case Kind::Event:
      delete static_cast<EventObj*>(o);
      return 1;
    case Kind::Thread:
      ReleaseThread(static_cast<ThreadObj*>(o));
      return 1;
  }
  return Fail(ErrorInvalidHandle);
}

int GetFileSizeEx(Handle h, std::uint64_t* size) {
  FileObj* f = AsFile(h);
  if (f == nullptr) return Fail(ErrorInvalidHandle);
  if (size == nullptr) return Fail(ErrorInvalidParameter);
  struct stat st {};
  if (fstat(f->fd, &st) != 0) return FailErrno();
  *size = static_cast<std::uint64_t>(st.st_size);
  return 1;
}

}  // namespace plat
