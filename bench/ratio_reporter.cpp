#include "ratio_reporter.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

namespace quil::bench {
namespace {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      std::string name = run.run_name.function_name;
      if (run.aggregate_name == "median" || (run.aggregate_name.empty() && !medians_.count(name))) {
        // real time per iteration in the run's unit, converted to milliseconds
        medians_[name] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e3;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& medians() const { return medians_; }

 private:
  std::map<std::string, double> medians_;
};

}  // namespace

int run_with_ratios(int argc, char** argv, const std::string& baseline) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto base = reporter.medians().find(baseline);
  if (base == reporter.medians().end() || base->second <= 0) {
    std::printf("baseline %s did not run; no ratios\n", baseline.c_str());
    return 0;
  }
  std::printf("\nmedians, and ratio to %s (%.4f ms):\n", baseline.c_str(), base->second);
  for (const auto& [name, ms] : reporter.medians()) {
    std::printf("  %-40s %10.4f ms  x%.2f\n", name.c_str(), ms, ms / base->second);
  }
  return 0;
}

}  // namespace quil::bench
