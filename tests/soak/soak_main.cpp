// hx52k_soak: the seeded soak of the module over the simulation backend, and
// the line budget.
//
//   hx52k_soak --seed 7 --hours 2          one long soak
//   hx52k_soak --seeds 1-12 --minutes 3    a bounded set (what ctest runs)
//   hx52k_soak --seed 7 --repeat-check     runs the seed twice: same log, same writes
//   hx52k_soak --line-budget               the line budget table
//   hx52k_soak --line-budget --csv         the same as CSV
//   hx52k_soak --line-budget --seconds 10  the short form ctest runs
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "soak.h"

namespace {

// Prints to stdout. Callers exit with 2 after it, or with 0 for --help and -h.
void Usage() {
  std::printf(
      "usage: hx52k_soak [--seed N | --seeds A-B | --seeds N,M,...] [--minutes M | --hours H]\n"
      "                  [--write-trace | --no-write-trace] [--repeat-check] [--verbose]\n"
      "                  [--keep-logs]\n"
      "       hx52k_soak --line-budget [--seconds S] [--write-sleep MS] [--csv]\n"
      "                  [--verbose]\n"
      "A run: start, fault phase (line faults both ways, silences, a vanishing port, stalled\n"
      "writes, failed opens, irregular host ticks, stops at random moments; drivers whose reads\n"
      "ignore the cancel, whose writes never end, whose every call fails, whose opens and\n"
      "closes block), healed phase.\n"
      "The write trace (default on up to 30 virtual minutes) checks the order of the packets\n"
      "on the wire against the order the send routine was given them.\n");
}

// Appends to the seeds already given, so --seed and --seeds add up. "A-B" is an inclusive range
// ("3-5" gives 3, 4, 5) and is rejected when B is below A. Otherwise the text is a comma list, and
// a single number is a list of one.
bool ParseSeeds(const char* text, std::vector<std::uint64_t>* seeds) {
  std::string s = text;
  const std::size_t dash = s.find('-');
  if (dash != std::string::npos) {
    const std::uint64_t a = std::strtoull(s.substr(0, dash).c_str(), nullptr, 10);
    const std::uint64_t b = std::strtoull(s.substr(dash + 1).c_str(), nullptr, 10);
    if (b < a) return false;
    for (std::uint64_t i = a; i <= b; ++i) seeds->push_back(i);
    return true;
  }
  std::size_t from = 0;
  // With a trailing comma, from reaches s.size() and the empty last part fails the parse, as
  // "1,,2" does.
  while (from <= s.size()) {
    const std::size_t comma = s.find(',', from);
    const std::string part =
        s.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    if (part.empty()) return false;
    seeds->push_back(std::strtoull(part.c_str(), nullptr, 10));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint64_t> seeds;
  double minutes = 3.0;
  // -1 means neither trace option was given, so the default is decided by the run's length. 1 and
  // 0 are the explicit choices.
  int traceChoice = -1;
  bool repeat = false;
  bool budget = false;
  soak::BudgetOptions budgetOptions;
  soak::Options base;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument by advancing i. When the option is the last argument, usage is
    // printed and the program exits with 2.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--seed") {
      seeds.push_back(std::strtoull(value(), nullptr, 10));
    } else if (a == "--seeds") {
      if (!ParseSeeds(value(), &seeds)) {
        Usage();
        return 2;
      }
    } else if (a == "--minutes") {
      minutes = std::atof(value());
    } else if (a == "--hours") {
      minutes = std::atof(value()) * 60.0;
    } else if (a == "--write-trace") {
      traceChoice = 1;
    } else if (a == "--no-write-trace") {
      traceChoice = 0;
    } else if (a == "--repeat-check") {
      repeat = true;
    } else if (a == "--verbose") {
      base.verbose = true;
    } else if (a == "--keep-logs") {
      base.keepLogs = true;
    } else if (a == "--line-budget") {
      budget = true;
    } else if (a == "--seconds") {
      budgetOptions.seconds = std::atof(value());
    } else if (a == "--write-sleep") {
      budgetOptions.writeSleep = std::atoi(value());
    } else if (a == "--csv") {
      budgetOptions.csv = true;
    } else {
      Usage();
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }
  // The line budget runs alone. Of the soak options it takes only --verbose, and it ignores seeds
  // and minutes.
  if (budget) {
    budgetOptions.verbose = base.verbose;
    return soak::LineBudget(budgetOptions);
  }
  if (seeds.empty()) seeds.push_back(1);
  if (minutes <= 0) {
    Usage();
    return 2;
  }
  base.minutes = minutes;
  // With no explicit choice, tracing is on for runs of up to 30 virtual minutes. For example,
  // --hours 2 gives 120 minutes and turns it off.
  base.writeTrace = traceChoice < 0 ? minutes <= 30.0 : traceChoice == 1;

  int passed = 0;
  int failed = 0;
  for (std::uint64_t seed : seeds) {
    soak::Options options = base;
    options.seed = seed;
    // Named before it runs, so that a crash still shows which seed it was.
    std::fprintf(stderr, "seed %llu: running\n", static_cast<unsigned long long>(seed));
    const auto t0 = std::chrono::steady_clock::now();
    soak::Result r = soak::RunSeed(options);
    // The second run happens only after a passing first run. It must pass too and give the same
    // log and host-write hashes.
    if (repeat && r.ok) {
      const soak::Result again = soak::RunSeed(options);
      if (again.logHash != r.logHash || again.writesHash != r.writesHash || !again.ok) {
        r.ok = false;
        r.failures.push_back("the same seed did not give the same run: log hash " +
                             std::to_string(r.logHash) + " then " + std::to_string(again.logHash) +
                             ", host writes hash " + std::to_string(r.writesHash) + " then " +
                             std::to_string(again.writesHash));
      }
    }
    const double real =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    char rerun[160];
    // A trace flag is added to the rerun line only when it differs from the default for these
    // minutes. For example, 120 minutes with tracing on adds " --write-trace", so the rerun
    // repeats the same run.
    std::snprintf(rerun, sizeof rerun, "hx52k_soak --seed %llu --minutes %g%s%s",
                  static_cast<unsigned long long>(seed), minutes,
                  options.writeTrace == (minutes <= 30.0) ? ""
                  : options.writeTrace                    ? " --write-trace"
                                                          : " --no-write-trace",
                  repeat ? " --repeat-check" : "");
    if (r.ok) {
      ++passed;
      std::printf("seed %llu: ok, %.1f virtual min in %.1f s%s: %s\n",
                  static_cast<unsigned long long>(seed), minutes, real,
                  repeat ? ", reproduced exactly" : "", r.summary.c_str());
    } else {
      ++failed;
      std::printf("seed %llu: FAILED after %.1f s: %s\n", static_cast<unsigned long long>(seed),
                  real, r.summary.c_str());
      for (const std::string& f : r.failures) std::printf("    %s\n", f.c_str());
      std::printf("    rerun: %s\n", rerun);
    }
    // Flushing after each seed keeps this seed's result next to its "running" line on stderr when
    // stdout is piped.
    std::fflush(stdout);
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  // The exit status is 1 when any seed failed.
  return failed == 0 ? 0 : 1;
}
