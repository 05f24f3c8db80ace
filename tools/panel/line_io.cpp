/*
 * Opens the panel's end of the serial line, either a new pseudo-terminal pair or a named serial
 * device, and sets it to raw 8N1 with reads that return at once. OpenDevice saves the device's
 * settings before changing them. Close restores those settings, closes both descriptors and sets
 * them to -1, so a second call does nothing. The destructor calls Close.
 */
#include "line_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace hxpanel {

// Only these nine rates are accepted. For example, 14400 gives nullopt, which OpenDevice and
// --speed report as an error.
std::optional<speed_t> SpeedConstant(unsigned baud) {
  switch (baud) {
    case 1200:
      return B1200;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    default:
      return std::nullopt;
  }
}

void MakeRaw(termios& t) {
  cfmakeraw(&t);
  // CSIZE is cleared before CS8 is set so no other size bits remain. Clearing CSTOPB gives one
  // stop bit, and clearing CRTSCTS turns off hardware flow control. CLOCAL ignores the modem lines
  // and CREAD turns the receiver on.
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // With VMIN and VTIME both 0, read returns at once with whatever is there, possibly nothing.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
}

Line::~Line() {
  Close();
}

bool Line::OpenPty(std::string& error) {
  fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd_ < 0 || grantpt(fd_) != 0 || unlockpt(fd_) != 0) {
    error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
    Close();
    return false;
  }
  const char* name = ptsname(fd_);
  if (!name) {
    error = std::string("ptsname: ") + std::strerror(errno);
    Close();
    return false;
  }
  path_ = name;
  slaveFd_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (slaveFd_ < 0) {
    error = "cannot open " + path_ + ": " + std::strerror(errno);
    Close();
    return false;
  }
  // The slave starts raw, so a program that only opens it gets every byte
  // unchanged.
  termios t{};
  if (tcgetattr(slaveFd_, &t) == 0) {
    MakeRaw(t);
    cfsetispeed(&t, B38400);
    cfsetospeed(&t, B38400);
    tcsetattr(slaveFd_, TCSANOW, &t);
  }
  return true;
}

bool Line::OpenDevice(const std::string& path, unsigned baud, std::string& error) {
  const auto speed = SpeedConstant(baud);
  if (!speed) {
    error = "unsupported speed " + std::to_string(baud);
    return false;
  }
  fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd_ < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  path_ = path;
  termios t{};
  if (tcgetattr(fd_, &t) != 0) {
    error = path + " is not a serial device: " + std::strerror(errno);
    Close();
    return false;
  }
  // Only a device keeps its old settings here, so Close restores a real port; a pty has none to
  // restore.
  saved_ = t;
  MakeRaw(t);
  cfsetispeed(&t, *speed);
  cfsetospeed(&t, *speed);
  if (tcsetattr(fd_, TCSANOW, &t) != 0) {
    error = "cannot set up " + path + ": " + std::strerror(errno);
    Close();
    return false;
  }
  // Drops bytes queued in either direction before the panel took the line.
  tcflush(fd_, TCIOFLUSH);
  return true;
}

void Line::Close() {
  // The old settings go back while fd_ is still open, before it is closed.
  if (fd_ >= 0 && saved_) tcsetattr(fd_, TCSANOW, &*saved_);
  saved_.reset();
  if (slaveFd_ >= 0) close(slaveFd_);
  if (fd_ >= 0) close(fd_);
  slaveFd_ = fd_ = -1;
}

}  // namespace hxpanel
