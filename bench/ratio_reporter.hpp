// Runs the registered benchmarks and, after the usual table, prints each
// benchmark's median time as a ratio to a baseline measured in the same run,
// so results compare across machines.
#pragma once

#include <string>
#include <vector>

namespace quil::bench {

// Call from main(). Benchmarks should use Repetitions() so a median exists;
// without repetitions the single run's time is used.
int run_with_ratios(int argc, char** argv, const std::string& baseline);

// A benchmark's stated goal: its median at most max_ms milliseconds.
struct MedianGoal {
  std::string benchmark;
  double max_ms = 0;
};

// As above, then prints each goal with its verdict ("met" or "MISSED");
// a goal missed makes the status 1 (one left out by a filter is not judged).
int run_with_ratios(int argc, char** argv, const std::string& baseline, const std::vector<MedianGoal>& goals);

// For the fixture a benchmark builds before it runs: unless ok, prints
// "FAILED: fixture: <what>" and ends the program with status 1, so a
// benchmark never measures a fixture that was refused.
void require_fixture(bool ok, const char* what);

}  // namespace quil::bench
