// The POSIX backend's errors. GetLastError gives the Windows code of a
// failure; FormatMessageA gives, for the calling thread's last error, its
// cause: the system's message for the errno it came from, or a reason of this
// backend's own (a device that is no terminal, a port another program holds, a
// speed no standard one is near).
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/posix/posix_internal.h"

namespace plat {

namespace posix {

namespace {

// The last error of the calling thread, and what caused it more precisely
// than its code: the errno value it came from, or a reason of this backend's
// own (FormatMessageA gives that text for the code).
thread_local std::uint32_t tLastError = 0;
thread_local int tLastErrno = 0;
thread_local char tLastReason[160] = {};

std::uint32_t ErrorFromErrno(int e) {
  switch (e) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
      return ErrorFileNotFound;
    case ENOTDIR:
      return ErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EBUSY:
    case EWOULDBLOCK:
    case EROFS:
    case EISDIR:
      return ErrorAccessDenied;
    case EEXIST:
      return ErrorAlreadyExists;
    case ENOMEM:
      return ErrorNotEnoughMemory;
    case EINVAL:
      return ErrorInvalidParameter;
    case EBADF:
      return ErrorInvalidHandle;
    default:
      return ErrorGenFailure;
  }
}

}  // namespace

void SetLastError(std::uint32_t code) {
  tLastError = code;
  tLastErrno = 0;
  tLastReason[0] = '\0';
}

void SetLastReason(std::uint32_t code, const char* format, ...) {
  SetLastError(code);
  va_list args;
  va_start(args, format);
  std::vsnprintf(tLastReason, sizeof tLastReason, format, args);
  va_end(args);
}

void SetLastErrno(int e) {
  SetLastErrnoAs(ErrorFromErrno(e), e);
}

void SetLastErrnoAs(std::uint32_t code, int e) {
  SetLastError(code);
  tLastErrno = e;
}

int FailErrno() {
  SetLastErrno(errno);
  return 0;
}

int Fail(std::uint32_t code) {
  SetLastError(code);
  return 0;
}

std::uint32_t FailCount(std::uint32_t code) {
  SetLastError(code);
  return 0;
}

}  // namespace posix

using namespace posix;

std::uint32_t GetLastError() {
  return tLastError;
}

// The cause of the calling thread's last error when error is that error;
// otherwise a text for the codes this backend gives.
std::uint32_t FormatMessageA(std::uint32_t error, char* buffer, std::uint32_t size) {
  if (buffer == nullptr || size == 0) return 0;
  std::string text;
  if (error == tLastError && tLastReason[0] != '\0') {
    text = tLastReason;
  } else if (error == tLastError && tLastErrno != 0) {
    char scratch[160];
    text = strerror_r(tLastErrno, scratch, sizeof scratch);
  } else {
    struct Known {
      std::uint32_t code;
      const char* text;
    };
    static constexpr Known kKnown[] = {
        {ErrorFileNotFound, "No such file or directory"},
        {ErrorPathNotFound, "No such folder"},
        {ErrorAccessDenied, "Permission denied"},
        {ErrorInvalidHandle, "Not an open handle of this kind"},
        {ErrorNotEnoughMemory, "Cannot allocate memory"},
        {ErrorGenFailure, "The device does not work"},
        {ErrorInvalidParameter, "Invalid argument"},
    };
    for (const Known& k : kKnown) {
      if (k.code == error) text = k.text;
    }
  }
  const std::size_t n = std::min<std::size_t>(text.size(), size - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return static_cast<std::uint32_t>(n);
}

}  // namespace plat
