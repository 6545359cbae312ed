// Runs the registered benchmarks and, after the usual table, prints each
// benchmark's median time as a ratio to a baseline measured in the same run,
// so results compare across machines.
#pragma once

#include <string>

namespace quil::bench {

// Call from main(). Benchmarks should use Repetitions() so a median exists;
// without repetitions the single run's time is used.
int run_with_ratios(int argc, char** argv, const std::string& baseline);

// For the fixture a benchmark builds before it runs: unless ok, prints
// "FAILED: fixture: <what>" and ends the program with status 1, so a
// benchmark never measures a fixture that was refused.
void require_fixture(bool ok, const char* what);

}  // namespace quil::bench
