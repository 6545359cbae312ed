#include "asr/benchmark.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace quil::asr::benchmark_test {
namespace {

TEST(AutoBenchmark, ReportsTheMemoryAndAlwaysRecommendsTheCloud) {
  quil::testing::LogCapture log("quil::asr::benchmark");
  auto known = auto_benchmark([] { return std::optional<uint64_t>(17179869184); });
  EXPECT_EQ(compact_json(to_json(known)),
            R"({"is_apple_silicon":false,"ram_bytes":17179869184,"model_available":false,"bench_ms":null,)"
            R"("recommended_mode":"Cloud"})");
  EXPECT_TRUE(log.has("info ASR benchmark: apple_silicon=false, ram=17179869184, model=false, recommend=Cloud (Deepgram)"))
      << log.text();

  auto unknown = auto_benchmark([] { return std::optional<uint64_t>(); });
  EXPECT_TRUE(to_json(unknown)["ram_bytes"].is_null());
  EXPECT_EQ(unknown.recommended_mode, AsrMode::Cloud);
  EXPECT_GT(physical_memory_bytes().value_or(0), 0u) << "this machine's memory reads";
  EXPECT_EQ(display_text(AsrMode::OnDevice), "On-Device (Kotoba-Whisper)");
}

}  // namespace
}  // namespace quil::asr::benchmark_test
