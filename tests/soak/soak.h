// The seeded soak of the whole module against the model panel on the
// simulated line, with a fault phase and a healed phase, and the line budget.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace soak {

struct Options {
  std::uint64_t seed = 1;
  double minutes = 3.0;    // virtual minutes of the whole run
  bool writeTrace = true;  // log every sent packet (order check, drop counts)
  bool verbose = false;    // a line per session and per phase
  bool keepLogs = false;   // copy each session's log next to the current folder
};

struct Result {
  bool ok = true;
  std::vector<std::string> failures;  // the first few violations, with their time
  std::uint64_t logHash = 0;          // all session logs
  std::uint64_t writesHash = 0;       // every host write (tick, offset, bytes)
  std::string summary;                // one line of counts
};

Result RunSeed(const Options& options);

// The line budget table: share of the line the output pass uses at host tick
// rates of 20, 30, 40 and 60 per second, at 38400 and 115200 baud, and the
// packets dropped when demand exceeds the line, by code.
int LineBudget(double seconds, bool verbose, int writeSleep);

}  // namespace soak
