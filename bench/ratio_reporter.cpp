#include "ratio_reporter.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

namespace quil::bench {
namespace {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      std::string name = run.run_name.function_name;
      if (run.error_occurred) {
        // A run that could not measure has no time worth a ratio; it is a
        // failure of the whole program, not a zero.
        const std::string failure = run.benchmark_name() + ": " + run.error_message;
        if (failures_.empty() || failures_.back() != failure) failures_.push_back(failure);
        continue;
      }
      if (run.aggregate_name == "median" || (run.aggregate_name.empty() && !medians_.count(name))) {
        // real time per iteration in the run's unit, converted to milliseconds
        medians_[name] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e3;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& medians() const { return medians_; }
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  std::map<std::string, double> medians_;
  std::vector<std::string> failures_;
};

}  // namespace

int run_with_ratios(int argc, char** argv, const std::string& baseline) {
  return run_with_ratios(argc, argv, baseline, {});
}

int run_with_ratios(int argc, char** argv, const std::string& baseline, const std::vector<MedianGoal>& goals) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  const size_t ran = benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  int status = 0;
  if (ran == 0) {
    std::fprintf(stderr, "FAILED: no benchmark ran\n");
    status = 1;
  }
  auto base = reporter.medians().find(baseline);
  if (base == reporter.medians().end() || base->second <= 0) {
    std::printf("baseline %s did not run; no ratios\n", baseline.c_str());
  } else {
    // Significant digits rather than decimals: a baseline of nanoseconds
    // would otherwise print as 0.0000 ms, as if nothing had been measured.
    std::printf("\nmedians, and ratio to %s (%.4g ms):\n", baseline.c_str(), base->second);
    for (const auto& [name, ms] : reporter.medians()) {
      std::printf("  %-40s %12.5g ms  x%.4g\n", name.c_str(), ms, ms / base->second);
    }
  }
  if (!goals.empty()) std::printf("\ngoals (median):\n");
  for (const MedianGoal& goal : goals) {
    auto found = reporter.medians().find(goal.benchmark);
    if (found == reporter.medians().end()) {
      // Left out by a filter, or failed (a failure of its own, below).
      std::printf("  %-40s not measured (goal %.4g ms)\n", goal.benchmark.c_str(), goal.max_ms);
      continue;
    }
    const bool met = found->second <= goal.max_ms;
    std::printf("  %-40s %12.5g ms  goal %.4g ms: %s\n", goal.benchmark.c_str(), found->second, goal.max_ms,
                met ? "met" : "MISSED");
    if (!met) status = 1;
  }
  if (!reporter.failures().empty()) {
    std::fflush(stdout);
    std::fprintf(stderr, "\nFAILED: %zu run(s) could not measure what they claim to:\n", reporter.failures().size());
    for (const std::string& failure : reporter.failures()) std::fprintf(stderr, "  %s\n", failure.c_str());
    status = 1;
  }
  return status;
}

void require_fixture(bool ok, const char* what) {
  if (ok) return;
  std::fflush(stdout);
  std::fprintf(stderr, "FAILED: fixture: %s\n", what);
  std::exit(1);
}

}  // namespace quil::bench
