// Runs the registered benchmarks and, after the usual table, prints each
// benchmark's median time as a ratio to a baseline measured in the same run,
// so results compare across machines.
#pragma once

#include <string>

namespace quil::bench {

// Call from main(). Benchmarks should use Repetitions() so a median exists;
// without repetitions the single run's time is used.
int run_with_ratios(int argc, char** argv, const std::string& baseline);

}  // namespace quil::bench
