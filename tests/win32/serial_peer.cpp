// The far end of the line for serial_wine_test.exe: a Linux program on the
// other pseudo-terminal of the pair. It takes the program's frames, checks
// each one (check byte, known code, data frames numbered 0, 1, 2, ... without
// gaps), carries out commands, and reports what it saw when asked (the
// exchange is described in serial_wire.h). It never sends anything unasked,
// so the line is silent whenever the program waits for silence.
//
// Usage: serial_peer <pty> <resume file> <done file>
//   <resume file>: after kCmdStall, reading resumes once this file exists;
//   <done file>:   after kCmdQuit, the peer holds the line open until this
//                  file exists, so that the port never hangs up under the
//                  program.
// Exit status: 0 when every frame was good and in order and kCmdQuit came;
// 1 otherwise; 2 on a usage or set-up error.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/win32/serial_wire.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kLifetime = std::chrono::seconds(300);  // the whole run, at most
constexpr auto kStallLimit = std::chrono::seconds(30);
constexpr auto kHoldLimit = std::chrono::seconds(60);

struct Counters {
  std::uint32_t taken = 0;  // data frames in order, since the start or the last purge
  std::uint32_t bad = 0;    // bad check byte or unknown code
  std::uint32_t outOfOrder = 0;
  std::uint32_t starts = 0;
  std::uint32_t nextSequence = 0;
  std::uint32_t patternSent = 0;
  // The window of the last purge: open from kCmdPurgeNext until the first
  // frame numbered from `boundary` on.
  bool purgeWindow = false;
  std::uint32_t boundary = 0;
  std::uint32_t purgeKept = 0;
  std::uint32_t purgeCut = 0;
  std::uint32_t purgeGaps = 0;
};

bool Exists(const char* path) {
  return access(path, F_OK) == 0;
}

void Pause(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Writes every byte, waiting while the line is full. False on an error.
bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 100);
        continue;
      }
      std::perror("peer: write");
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool SendFrame(int fd, std::uint8_t code, std::uint32_t value) {
  std::uint8_t frame[wire::kFrameSize];
  wire::MakeFrame(frame, code, value);
  return WriteAll(fd, frame, sizeof frame);
}

std::uint32_t Saturated(std::uint32_t n) {
  return n > 255 ? 255 : n;
}

// The next `count` pattern bytes, in pieces of 1 to 300 bytes a few
// milliseconds apart, so that the program's reads find a piece, several
// pieces or part of one.
bool SendPattern(int fd, Counters* c, std::uint32_t count) {
  static const std::uint32_t kPieces[] = {1, 7, 64, 300, 5, 129, 2, 250, 33};
  std::size_t which = 0;
  while (count > 0) {
    std::uint32_t piece = kPieces[which++ % (sizeof kPieces / sizeof kPieces[0])];
    if (piece > count) piece = count;
    std::vector<std::uint8_t> bytes(piece);
    for (std::uint32_t i = 0; i < piece; ++i) bytes[i] = wire::PatternByte(c->patternSent + i);
    if (!WriteAll(fd, bytes.data(), bytes.size())) return false;
    c->patternSent += piece;
    count -= piece;
    Pause(3);
  }
  return true;
}

// Waits until `path` exists or the limit passes; the line is not read meanwhile.
void WaitForFile(const char* path, Clock::duration limit, const char* what) {
  const auto start = Clock::now();
  while (!Exists(path) && Clock::now() - start < limit) Pause(5);
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  std::printf("peer: %s after %lld ms%s\n", what, static_cast<long long>(waited),
              Exists(path) ? "" : " (limit reached)");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <pty> <resume file> <done file>\n", argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* resumeFile = argv[2];
  const char* doneFile = argv[3];
  const int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    std::perror("peer: open");
    return 2;
  }
  termios tio{};
  if (tcgetattr(fd, &tio) == 0) {
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
  }

  Counters c;
  bool quit = false;
  bool lineLost = false;
  std::vector<std::uint8_t> pending;
  const auto deadline = Clock::now() + kLifetime;
  while (!quit && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) < 0 && errno != EINTR) break;
    std::uint8_t chunk[4096];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      std::perror("peer: read");
      lineLost = true;
      break;
    }
    if (n > 0) pending.insert(pending.end(), chunk, chunk + n);

    std::size_t at = 0;
    bool stall = false;
    while (!quit && pending.size() - at >= wire::kFrameSize) {
      const std::uint8_t* f = pending.data() + at;
      const bool known = f[0] == wire::kData || f[0] == wire::kCommand || f[0] == wire::kStart;
      if (!known || wire::CheckByte(f) != f[4]) {
        if (c.purgeWindow) {
          ++c.purgeCut;
          ++at;
          continue;
        }
        if (c.bad < 5) {
          std::printf("peer: bad frame %02X %02X %02X %02X %02X after %u data frames\n", f[0], f[1],
                      f[2], f[3], f[4], c.taken);
        }
        ++c.bad;
        ++at;  // look for the next frame one byte further on
        continue;
      }
      at += wire::kFrameSize;
      const std::uint32_t value = wire::FrameValue(f);
      if (f[0] == wire::kData && c.purgeWindow) {
        if (value < c.boundary) {
          if (value == c.nextSequence) {
            ++c.purgeKept;
          } else {
            ++c.purgeGaps;
          }
          c.nextSequence = value + 1;
          continue;
        }
        std::printf("peer: purge window closed: %u frames kept, %u cut, %u gaps\n", c.purgeKept,
                    c.purgeCut, c.purgeGaps);
        c.purgeWindow = false;
        c.taken = 0;
        c.nextSequence = c.boundary;
      }
      if (f[0] == wire::kData) {
        if (value != c.nextSequence) {
          if (c.outOfOrder < 5) {
            std::printf("peer: data frame %u where %u was due\n", value, c.nextSequence);
          }
          ++c.outOfOrder;
        } else {
          ++c.taken;
        }
        c.nextSequence = value + 1;
      } else if (f[0] == wire::kStart) {
        ++c.starts;
      } else {
        const std::uint8_t command = f[1];
        const std::uint32_t argument = value & 0xFFFFu;
        bool ok = true;
        if (command == wire::kCmdStall) {
          unlink(resumeFile);
          stall = true;
        } else if (command == wire::kCmdPurgeNext) {
          c.purgeWindow = true;
          c.boundary = argument << 8;
          c.purgeKept = c.purgeCut = c.purgeGaps = 0;
        } else if (command == wire::kCmdSend) {
          ok = SendPattern(fd, &c, argument);
          std::printf("peer: sent %u pattern bytes (%u in all)\n", argument, c.patternSent);
        } else if (command == wire::kCmdReport) {
          std::printf("peer: report: %u data frames in order, %u bad, %u out of order, %u starts\n",
                      c.taken, c.bad, c.outOfOrder, c.starts);
          ok = SendFrame(fd, wire::kReportCounts, c.taken) &&
               SendFrame(
                   fd, wire::kReportErrors,
                   Saturated(c.bad) << 16 | Saturated(c.outOfOrder) << 8 | Saturated(c.starts)) &&
               SendFrame(fd, wire::kReportPurge,
                         Saturated(c.purgeKept) << 16 | Saturated(c.purgeCut) << 8 |
                             Saturated(c.purgeGaps));
        } else if (command == wire::kCmdQuit) {
          ok = SendFrame(fd, wire::kAck, static_cast<std::uint32_t>(wire::kCmdQuit) << 16);
          quit = true;
        } else {
          std::printf("peer: unknown command %02X\n", command);
          ++c.bad;
        }
        if (!ok) lineLost = true;
      }
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    if (lineLost) break;
    // Frames already read are taken first; only then does reading stop.
    if (stall) WaitForFile(resumeFile, kStallLimit, "stalled; resumed reading");
  }

  if (quit) WaitForFile(doneFile, kHoldLimit, "held the line");
  close(fd);
  const bool good =
      quit && !lineLost && !c.purgeWindow && c.bad == 0 && c.outOfOrder == 0 && pending.empty();
  std::printf(
      "peer: %u data frames in order, %u bad, %u out of order, %u starts, %u pattern "
      "bytes sent; %s\n",
      c.taken, c.bad, c.outOfOrder, c.starts, c.patternSent,
      good ? "all good" : (quit ? "errors" : "no quit command"));
  return good ? 0 : 1;
}
