// Processor time of this process's own threads, for the benchmarks that
// report what their worker threads cost.
#pragma once

#include <cstdint>
#include <string>

namespace quil::bench {

// Nanoseconds on the CPU of each thread whose name starts with prefix.
int64_t threads_cpu_ns(const std::string& prefix);

}  // namespace quil::bench
