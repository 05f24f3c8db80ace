/* line_probe: a preload library for the end-to-end story. It watches the
 * modem-line and queue-flush calls that a process makes on terminals and
 * appends one line per call to the file named by HX_E2E_PROBE:
 *
 *   <wall-clock ms> <pid> <call> <fd> <argument> <result>
 *
 * call is one of TIOCMBIS, TIOCMBIC, TIOCMSET, TIOCMGET (argument: the modem
 * bits, in hex), tcflush (argument: the queue selector) or read (noted only
 * when it got bytes; argument: the count asked for, result: the count got).
 * Only calls on terminal devices are noted. The library changes nothing:
 * every call goes on to the C library and its result is passed back. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static int probe_fd = -2;

static int ProbeFile(void) {
  if (probe_fd == -2) {
    const char* path = getenv("HX_E2E_PROBE");
    probe_fd = (path != NULL && *path != '\0')
                   ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)
                   : -1;
  }
  return probe_fd;
}

static int IsTerminal(int fd) {
  const int err = errno;
  const int terminal = isatty(fd);
  errno = err;
  return terminal;
}

static void Note(const char* call, int fd, unsigned long arg, int result) {
  const int out = ProbeFile();
  if (out < 0 || !IsTerminal(fd)) return;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  char line[160];
  const int n = snprintf(line, sizeof line, "%lld %ld %s %d 0x%lx %d\n",
                         (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000, (long)getpid(), call,
                         fd, arg, result);
  if (n > 0) {
    ssize_t ignored = write(out, line, (size_t)n);
    (void)ignored;
  }
}

typedef int (*IoctlFn)(int, unsigned long, ...);
typedef int (*TcflushFn)(int, int);
typedef ssize_t (*ReadFn)(int, void*, size_t);

int ioctl(int fd, unsigned long request, ...) {
  static IoctlFn next = NULL;
  if (next == NULL) next = (IoctlFn)dlsym(RTLD_NEXT, "ioctl");
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  const int result = next(fd, request, arg);
  const int err = errno;
  const char* name = NULL;
  switch (request) {
    case TIOCMBIS: name = "TIOCMBIS"; break;
    case TIOCMBIC: name = "TIOCMBIC"; break;
    case TIOCMSET: name = "TIOCMSET"; break;
    case TIOCMGET: name = "TIOCMGET"; break;
    default: break;
  }
  if (name != NULL) {
    unsigned long bits = 0;
    if (arg != NULL && (request != TIOCMGET || result == 0)) bits = (unsigned long)*(int*)arg;
    Note(name, fd, bits, result);
  }
  errno = err;
  return result;
}

int tcflush(int fd, int queue) {
  static TcflushFn next = NULL;
  if (next == NULL) next = (TcflushFn)dlsym(RTLD_NEXT, "tcflush");
  const int result = next(fd, queue);
  const int err = errno;
  Note("tcflush", fd, (unsigned long)queue, result);
  errno = err;
  return result;
}

ssize_t read(int fd, void* buffer, size_t count) {
  static ReadFn next = NULL;
  if (next == NULL) next = (ReadFn)dlsym(RTLD_NEXT, "read");
  const ssize_t result = next(fd, buffer, count);
  if (result > 0) {
    const int err = errno;
    Note("read", fd, (unsigned long)count, (int)result);
    errno = err;
  }
  return result;
}
