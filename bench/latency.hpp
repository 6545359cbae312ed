// Timing helpers for the benchmarks that report latency percentiles.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace quil::bench {

// Milliseconds that run() took.
template <class Run>
double time_ms(const Run& run) {
  const auto started = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
}

// The value at rank p (0..1) of the samples, nearest rank; 0 when there are none.
inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  const size_t rank = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(rank, values.size() - 1)];
}

}  // namespace quil::bench
