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

// The line budget table: at 38400 and 115200 baud, host tick rates of 20 to
// 100 a second, the refresh group off and on every pass, and four drivers
// (no buffer, 1024 and 4096 bytes, 20 KB that reports no output count):
// passes, demand, line busy, drops, staleness of host changes against its
// bound, and the longest gap of a kind. Returns 1 when a row misses a goal.
struct BudgetOptions {
  double seconds = 60.0;  // virtual seconds measured per row
  int writeSleep = 20;    // WriteSleepTime
  bool verbose = false;   // a line of detail per row
  bool csv = false;       // the table as CSV with a header row
};
int LineBudget(const BudgetOptions& options);

}  // namespace soak
