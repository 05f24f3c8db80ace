// The POSIX backend's serial ports, opened and configured: device names,
// termios line settings, timeouts, queue sizes and modem lines. The I/O on an
// open port is in posix_serial_io.cpp.
//
// "\\.\COMn" opens the device named by [Connection] Device in the module's INI
// file (default /dev/ttyS(n-1)); "\\.\name" opens /dev/name, and any other path
// that turns out to be a terminal is a port too (posix_files.cpp). A port is
// opened non-blocking and exclusively (TIOCEXCL, and flock because TIOCEXCL
// does not stop root).
//
// Modem lines go through TIOCMBIS/TIOCMBIC. A device without modem lines (a
// pseudo-terminal) refuses those calls with ENOTTY or EINVAL; that is taken
// as success and the line state is only remembered.
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/ini.h"
#include "platform/platform.h"
#include "platform/posix/posix_internal.h"

namespace plat {

namespace posix {

namespace {

// Standard speeds of termios and their values.
struct SpeedEntry {
  speed_t code;
  std::uint32_t value;
};
constexpr SpeedEntry kSpeeds[] = {
    {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},
    {B150, 150},         {B200, 200},         {B300, 300},         {B600, 600},
    {B1200, 1200},       {B1800, 1800},       {B2400, 2400},       {B4800, 4800},
    {B9600, 9600},       {B19200, 19200},     {B38400, 38400},     {B57600, 57600},
    {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
    {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
    {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
    {B3500000, 3500000}, {B4000000, 4000000},
};

// The nearest standard speed within 3 % (what a UART receiver tolerates), or
// null when none is that close.
const SpeedEntry* NearestSpeed(std::uint32_t baud) {
  if (baud == 0) return nullptr;
  const SpeedEntry* best = nullptr;
  std::uint64_t bestDiff = ~std::uint64_t{0};
  for (const SpeedEntry& e : kSpeeds) {
    const std::uint64_t diff = e.value > baud ? e.value - baud : baud - e.value;
    if (diff < bestDiff) {
      bestDiff = diff;
      best = &e;
    }
  }
  return bestDiff * 100u <= std::uint64_t{baud} * 3u ? best : nullptr;
}

std::uint32_t SpeedValue(speed_t code) {
  for (const SpeedEntry& e : kSpeeds) {
    if (e.code == code) return e.value;
  }
  return 0;
}

bool IsStandardSpeed(std::uint32_t value) {
  for (const SpeedEntry& e : kSpeeds) {
    if (e.value == value) return true;
  }
  return false;
}

// Raises or lowers modem lines. A device without modem lines refuses the
// ioctl with ENOTTY or EINVAL; the lines are then only remembered.
bool SetModemLines(PortObj* p, int bits, bool on) {
  const int request = on ? TIOCMBIS : TIOCMBIC;
  if (ioctl(p->fd, static_cast<unsigned long>(request), &bits) != 0 && errno != ENOTTY &&
      errno != EINVAL) {
    return false;
  }
  if ((bits & TIOCM_DTR) != 0) p->dtr = on;
  if ((bits & TIOCM_RTS) != 0) p->rts = on;
  return true;
}

// Whether name is "COM" followed by digits (any case); the number goes to n.
bool ParseComName(const char* name, unsigned* n) {
  if (strncasecmp(name, "COM", 3) != 0 || name[3] == '\0') return false;
  unsigned v = 0;
  for (const char* p = name + 3; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    if (v < 100000u) v = v * 10u + static_cast<unsigned>(*p - '0');
  }
  *n = v;
  return true;
}

// The device a name after "\\.\" stands for: COMn (1 to 255) through the INI
// mapping, any other name /dev/name; empty for none.
std::string DeviceOfName(const char* name) {
  unsigned com = 0;
  if (ParseComName(name, &com)) {
    return com >= 1 && com <= 255 ? ComDevicePath(IniPathOf(SelfPath()), com) : std::string();
  }
  return name[0] != '\0' ? std::string("/dev/") + name : std::string();
}

}  // namespace

std::string ComDevicePath(const std::string& iniPath, unsigned port) {
  if (port == 0) return std::string();
  char device[1024];
  if (ini::GetProfileString("Connection", "Device", "", device, sizeof device, iniPath.c_str()) >
      0) {
    return device;
  }
  return "/dev/ttyS" + std::to_string(port - 1);
}

Handle OpenDevice(const char* name, int flags) {
  const std::string device = DeviceOfName(name);
  if (device.empty()) {
    SetLastReason(ErrorFileNotFound, "no device for this name");
    return InvalidHandle();
  }
  const int fd = open(device.c_str(), flags);
  if (fd < 0) {
    SetLastErrno(errno);
    return InvalidHandle();
  }
  if (isatty(fd) == 0) {
    close(fd);
    SetLastReason(ErrorFileNotFound, "not a serial device (not a terminal)");
    return InvalidHandle();
  }
  return OpenPort(fd, true);
}

Handle OpenPort(int fd, bool exclusive) {
  if (exclusive) {
    // TIOCEXCL keeps out other opens, except root's; flock keeps out
    // everyone who asks for the lock, including another open in this process.
    ioctl(fd, TIOCEXCL);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      ioctl(fd, TIOCNXCL);
      close(fd);
      if (e == EWOULDBLOCK) {
        SetLastReason(ErrorAccessDenied, "in use: another program holds the port");
      } else {
        SetLastErrno(e);
      }
      return InvalidHandle();
    }
  }
  auto* port = new (std::nothrow) PortObj(fd);
  if (port == nullptr) {
    close(fd);
    SetLastError(ErrorNotEnoughMemory);
    return InvalidHandle();
  }
  int lines = 0;
  if (ioctl(fd, TIOCMGET, &lines) == 0) {
    port->dtr = (lines & TIOCM_DTR) != 0;
    port->rts = (lines & TIOCM_RTS) != 0;
  }
  return port;
}

}  // namespace posix

using namespace posix;

// "COMn" stands for the device CreateFileA opens for "\\.\COMn" (as an
// absolute path; a relative Device is taken from the current folder), any
// other name for /dev/name.
std::uint32_t QueryDosDeviceA(const char* deviceName, char* target, std::uint32_t size) {
  if (deviceName == nullptr || target == nullptr || size == 0) {
    return FailCount(ErrorInvalidParameter);
  }
  std::string device = DeviceOfName(deviceName);
  if (device.empty()) return FailCount(ErrorFileNotFound);
  device = Absolute(device.c_str());
  if (device.size() >= size) return FailCount(ErrorInsufficientBuffer);
  std::memcpy(target, device.c_str(), device.size() + 1);
  return static_cast<std::uint32_t>(device.size());
}

// The tty layer's buffers have a fixed size; the sizes asked for are kept and
// reported by GetCommProperties.
int SetupComm(Handle port, std::uint32_t inQueue, std::uint32_t outQueue) {
  return OnPort(port, [&](PortObj* p) {
    p->inQueue = inQueue;
    p->outQueue = outQueue;
    return 1;
  });
}

int GetCommState(Handle port, Dcb* dcb) {
  return OnPort(port, dcb, [dcb](PortObj* p) {
    termios t{};
    if (tcgetattr(p->fd, &t) != 0) return FailErrno();
    int lines = 0;
    if (ioctl(p->fd, TIOCMGET, &lines) == 0) {
      p->dtr = (lines & TIOCM_DTR) != 0;
      p->rts = (lines & TIOCM_RTS) != 0;
    }
    Dcb d;
    d.baudRate = SpeedValue(cfgetospeed(&t));
    d.flags = DcbBinary;
    if ((t.c_iflag & INPCK) != 0) d.flags |= DcbParity;
    if ((t.c_cflag & CRTSCTS) != 0) {
      d.flags |= DcbOutxCtsFlow | (2u << 12);  // RTS handshake
    } else if (p->rts) {
      d.flags |= 1u << 12;  // RTS enable
    }
    if (p->dtr) d.flags |= 1u << 4;  // DTR enable
    if ((t.c_iflag & IXON) != 0) d.flags |= DcbOutX;
    if ((t.c_iflag & IXOFF) != 0) d.flags |= DcbInX;
    switch (t.c_cflag & CSIZE) {
      case CS5:
        d.byteSize = 5;
        break;
      case CS6:
        d.byteSize = 6;
        break;
      case CS7:
        d.byteSize = 7;
        break;
      default:
        d.byteSize = 8;
        break;
    }
    if ((t.c_cflag & PARENB) == 0) {
      d.parity = NoParity;
    } else if ((t.c_cflag & CMSPAR) != 0) {
      d.parity = (t.c_cflag & PARODD) != 0 ? 3 : 4;  // mark, space
    } else {
      d.parity = (t.c_cflag & PARODD) != 0 ? 1 : 2;  // odd, even
    }
    d.stopBits = (t.c_cflag & CSTOPB) != 0 ? 2 : OneStopBit;
    d.xonChar = static_cast<char>(t.c_cc[VSTART]);
    d.xoffChar = static_cast<char>(t.c_cc[VSTOP]);
    *dcb = d;
    return 1;
  });
}

// Puts the line into raw mode with the record's settings. Settings a Linux
// tty cannot do (DSR flow control, DTR handshake, RTS toggle, 1.5 stop bits,
// a speed no standard one is within 3 % of) are refused.
int SetCommState(Handle port, const Dcb* dcb) {
  PortObj* p = AsPort(port);
  if (p == nullptr) return Fail(ErrorInvalidHandle);
  if (dcb == nullptr) return Fail(ErrorInvalidParameter);
  const SpeedEntry* speed = NearestSpeed(dcb->baudRate);
  const std::uint32_t dtrControl = (dcb->flags & DcbDtrControlMask) >> 4;
  const std::uint32_t rtsControl = (dcb->flags & DcbRtsControlMask) >> 12;
  if (speed == nullptr) {
    SetLastReason(ErrorInvalidParameter, "no standard line speed within 3 %% of %u", dcb->baudRate);
    return 0;
  }
  if (dcb->byteSize < 5 || dcb->byteSize > 8 || dcb->parity > 4 ||
      (dcb->stopBits != OneStopBit && dcb->stopBits != 2) || dtrControl == 2 || rtsControl == 3 ||
      (dcb->flags & (DcbOutxDsrFlow | DcbDsrSensitivity)) != 0) {
    SetLastReason(ErrorInvalidParameter, "a setting a Linux terminal cannot do");
    return 0;
  }
  const std::lock_guard<std::mutex> lock(p->m);
  termios t{};
  if (tcgetattr(p->fd, &t) != 0) return FailErrno();
  const termios previous = t;
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  t.c_cflag |= kSizes[dcb->byteSize - 5];
  switch (dcb->parity) {
    case 1:
      t.c_cflag |= PARENB | PARODD;
      break;
    case 2:
      t.c_cflag |= PARENB;
      break;
    case 3:
      t.c_cflag |= PARENB | PARODD | CMSPAR;
      break;
    case 4:
      t.c_cflag |= PARENB | CMSPAR;
      break;
    default:
      break;
  }
  t.c_iflag &= ~static_cast<tcflag_t>(INPCK | IXON | IXOFF | IXANY);
  if ((dcb->flags & DcbParity) != 0 && dcb->parity != NoParity) t.c_iflag |= INPCK;
  if (dcb->stopBits == 2) t.c_cflag |= CSTOPB;
  if ((dcb->flags & DcbOutxCtsFlow) != 0 || rtsControl == 2) t.c_cflag |= CRTSCTS;
  if ((dcb->flags & DcbOutX) != 0) t.c_iflag |= IXON;
  if ((dcb->flags & DcbInX) != 0) t.c_iflag |= IXOFF;
  if (dcb->xonChar != 0) t.c_cc[VSTART] = static_cast<cc_t>(dcb->xonChar);
  if (dcb->xoffChar != 0) t.c_cc[VSTOP] = static_cast<cc_t>(dcb->xoffChar);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, speed->code);
  cfsetospeed(&t, speed->code);
  if (tcsetattr(p->fd, TCSANOW, &t) != 0) return FailErrno();
  // tcsetattr succeeds when any one change took. A device that did not take
  // the speed or the character format (a pseudo-terminal keeps 8 bits without
  // parity, whatever is asked) gets its previous settings back, and the call
  // fails, as SetCommState does for a setting the driver cannot do.
  constexpr tcflag_t kFormat = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
  termios check{};
  if (tcgetattr(p->fd, &check) != 0 || cfgetospeed(&check) != speed->code ||
      (check.c_cflag & kFormat) != (t.c_cflag & kFormat)) {
    tcsetattr(p->fd, TCSANOW, &previous);
    SetLastReason(ErrorInvalidParameter, "the device did not take speed %u or the format",
                  speed->value);
    return 0;
  }
  bool ok = true;
  if (dtrControl != 2) ok = SetModemLines(p, TIOCM_DTR, dtrControl == 1) && ok;
  if (rtsControl == 0 || rtsControl == 1) ok = SetModemLines(p, TIOCM_RTS, rtsControl == 1) && ok;
  return ok ? 1 : FailErrno();
}

// Fills the record from a mode string "COMn: speed,parity,data,stop[,flow]"
// (the "COMn:" part optional). The speed field counts in hundreds unless it
// is a full standard speed; 11, 15, 30, 60, 12, 24, 48, 96 and 19 stand for
// 110 to 19200. Only the fields the string names change, plus flow control
// and the DTR and RTS modes, which follow the flow field (none: both enabled,
// x: XON/XOFF, p: hardware handshake).
int BuildCommDCBA(const char* mode, Dcb* dcb) {
  if (mode == nullptr || dcb == nullptr) return Fail(ErrorInvalidParameter);
  const char* s = mode;
  auto skipBlanks = [&s] {
    while (*s == ' ' || *s == '\t') ++s;
  };
  skipBlanks();
  if (strncasecmp(s, "COM", 3) == 0) {
    s += 3;
    while (*s >= '0' && *s <= '9') ++s;
    skipBlanks();
    if (*s == ':') ++s;
  }
  // Fields, comma-separated, blanks around them allowed.
  std::vector<std::string> fields;
  std::string current;
  for (; *s != '\0'; ++s) {
    if (*s == ',') {
      fields.push_back(current);
      current.clear();
    } else if (*s != ' ' && *s != '\t') {
      current.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*s))));
    }
  }
  fields.push_back(current);
  if (fields.size() < 4 || fields.size() > 5) return Fail(ErrorInvalidParameter);

  auto number = [](const std::string& f, std::uint32_t* out) {
    if (f.empty() || f.size() > 9) return false;
    std::uint32_t v = 0;
    for (char c : f) {
      if (c < '0' || c > '9') return false;
      v = v * 10u + static_cast<std::uint32_t>(c - '0');
    }
    *out = v;
    return true;
  };
  // A field that must be one of a few words, each standing for a code.
  struct Word {
    const char* text;
    std::uint8_t code;
  };
  auto word = [](const std::string& f, std::initializer_list<Word> words, std::uint8_t* out) {
    for (const Word& w : words) {
      if (f == w.text) {
        *out = w.code;
        return true;
      }
    }
    return false;
  };
  std::uint32_t speed = 0;
  if (!number(fields[0], &speed) || speed == 0) {
    SetLastReason(ErrorInvalidParameter, "speed field \"%s\" of the mode string is not a speed",
                  fields[0].c_str());
    return 0;
  }
  constexpr std::uint32_t kShort[][2] = {{11, 110},  {15, 150},  {30, 300},  {60, 600},  {12, 1200},
                                         {24, 2400}, {48, 4800}, {96, 9600}, {19, 19200}};
  std::uint32_t baud = 0;
  for (const auto& entry : kShort) {
    if (entry[0] == speed) baud = entry[1];
  }
  if (baud == 0) baud = IsStandardSpeed(speed) ? speed : speed * 100u;

  std::uint8_t parity = NoParity;
  if (!word(fields[1], {{"n", NoParity}, {"o", 1}, {"e", 2}, {"m", 3}, {"s", 4}}, &parity)) {
    return Fail(ErrorInvalidParameter);
  }
  std::uint32_t data = 0;
  if (!number(fields[2], &data) || data < 5 || data > 8) return Fail(ErrorInvalidParameter);
  std::uint8_t stop = OneStopBit;
  if (!word(fields[3], {{"1", OneStopBit}, {"1.5", 1}, {"2", 2}}, &stop)) {
    return Fail(ErrorInvalidParameter);
  }
  const std::string flow = fields.size() == 5 ? fields[4] : std::string();
  if (!flow.empty() && flow != "x" && flow != "p") return Fail(ErrorInvalidParameter);

  dcb->baudRate = baud;
  dcb->parity = parity;
  dcb->byteSize = static_cast<std::uint8_t>(data);
  dcb->stopBits = stop;
  std::uint32_t flags = dcb->flags & ~(DcbOutxCtsFlow | DcbOutxDsrFlow | DcbDtrControlMask |
                                       DcbOutX | DcbInX | DcbRtsControlMask | DcbParity);
  flags |= DcbBinary;
  if (parity != NoParity) flags |= DcbParity;
  if (flow == "p") {
    flags |= DcbOutxCtsFlow | DcbOutxDsrFlow | (2u << 4) | (2u << 12);
  } else {
    flags |= (1u << 4) | (1u << 12);
    if (flow == "x") flags |= DcbOutX | DcbInX;
  }
  dcb->flags = flags;
  return 1;
}

int GetCommProperties(Handle port, CommProp* prop) {
  return OnPort(port, prop, [prop](PortObj* p) {
    prop->currentTxQueue = p->outQueue;  // 0 before SetupComm: size not known
    prop->currentRxQueue = p->inQueue;
    return 1;
  });
}

int GetCommTimeouts(Handle port, CommTimeouts* timeouts) {
  return OnPort(port, timeouts, [timeouts](PortObj* p) {
    *timeouts = p->timeouts;
    return 1;
  });
}

int SetCommTimeouts(Handle port, const CommTimeouts* timeouts) {
  return OnPort(port, timeouts, [timeouts](PortObj* p) {
    p->timeouts = *timeouts;
    return 1;
  });
}

int EscapeCommFunction(Handle port, std::uint32_t function) {
  constexpr std::uint32_t kSetXoff = 1;
  constexpr std::uint32_t kSetXon = 2;
  constexpr std::uint32_t kSetBreak = 8;
  constexpr std::uint32_t kClrBreak = 9;
  return OnPort(port, [function](PortObj* p) {
    bool ok;
    switch (function) {
      case SetDtr:
      case ClrDtr:
        ok = SetModemLines(p, TIOCM_DTR, function == SetDtr);
        break;
      case SetRts:
      case ClrRts:
        ok = SetModemLines(p, TIOCM_RTS, function == SetRts);
        break;
      case kSetBreak:
        ok = ioctl(p->fd, TIOCSBRK) == 0;
        break;
      case kClrBreak:
        ok = ioctl(p->fd, TIOCCBRK) == 0;
        break;
      case kSetXoff:
        ok = tcflow(p->fd, TCOOFF) == 0;
        break;
      case kSetXon:
        ok = tcflow(p->fd, TCOON) == 0;
        break;
      default:
        return Fail(ErrorInvalidParameter);
    }
    return ok ? 1 : FailErrno();
  });
}

}  // namespace plat
