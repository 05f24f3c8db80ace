// The serial side of the virtual panel: a pseudo-terminal whose slave the
// module opens, or a real serial device.
#pragma once

#include <termios.h>

#include <optional>
#include <string>

namespace hxpanel {

// Terminal speed constant for a baud rate, when the system has one.
std::optional<speed_t> SpeedConstant(unsigned baud);

// Raw 8N1 without flow control, reads return at once.
void MakeRaw(termios& t);

class Line {
 public:
  Line() = default;
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;
  ~Line();

  // Opens a new pty pair; the slave is held open by the panel too so that
  // the module may close and reopen it without the master seeing a hang-up.
  bool OpenPty(std::string& error);
  bool OpenDevice(const std::string& path, unsigned baud, std::string& error);
  // Restores a device's settings and closes everything.
  void Close();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  int slaveFd_ = -1;
  std::string path_;
  std::optional<termios> saved_;
};

}  // namespace hxpanel
