// Ranked, evidence-backed recommendations for one target title, from the
// action-to-outcome patterns of the six benchmark titles: a bounded digest
// of the patterns goes to the language model with a fixed Japanese system
// prompt, the one BenchmarkAnalysis it answers is read strictly, validated,
// stamped with the time of generation and kept in the analysis cache for
// 24 hours under the target and a hash of target and state.
#pragma once

#include <cstdint>
#include "util/error_kind.hpp"
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "benchmark/patterns.hpp"
#include "util/json.hpp"

namespace quil::security {
class KeyManager;
}

namespace quil::benchmark {

struct EvidenceMetric {
  std::string title;
  std::string value;
};

struct Evidence {
  std::string ip_id;
  std::string action_title;
  std::vector<EvidenceMetric> related_metrics;
  std::string source_url;
};

struct ExpectedImpact {
  std::string metric;
  std::string benchmark_value;
  std::string benchmark_source;
};

struct Recommendation {
  uint8_t rank = 0;
  std::string priority;
  std::string action;
  std::string rationale_summary;
  std::vector<Evidence> evidence;
  ExpectedImpact expected_impact;
  std::string timing;
};

struct BenchmarkAnalysis {
  std::string target_ip;     // as the model wrote it
  std::string generated_at;  // "%Y-%m-%dT%H:%M:%SZ", written by us
  std::vector<Recommendation> recommendations;
};

inline constexpr size_t kDigestMetrics = 80;
inline constexpr size_t kDigestReactions = 120;
inline constexpr int64_t kAnalysisLifetimeHours = 24;

// Keys in declaration order, compact when dumped.
OrderedJson to_json(const BenchmarkAnalysis& analysis);

// Reads one whole text as an analysis: every field of every record is
// required ("missing field `x`", "duplicate field `x`", wrong types named
// "struct Recommendation" and so on); unknown keys are passed over.
std::expected<BenchmarkAnalysis, CommandError> read_analysis(std::string_view text);

// The digest: the metric patterns by linked_metric_value descending (absent
// as 0, ties in incoming order), the first 80, then the reaction patterns by
// days_after ascending, the first 120. Each entry an object of 14 keys.
std::vector<nlohmann::json> compact_patterns(std::span<const BenchmarkPattern> patterns);

// The system prompt naming the six benchmark titles.
const std::string& analysis_system_prompt();
// The user prompt: the target, its state and the digest as compact JSON.
std::string build_user_prompt(std::string_view target_ip, std::string_view target_status,
                              std::span<const BenchmarkPattern> patterns);

// Empty, more than 10 recommendations, a recommendation with fewer than
// two evidence items, a blank source_url or an empty priority: the first
// such fault ("validate_analysis: ...").
std::expected<void, CommandError> validate_analysis(const BenchmarkAnalysis& analysis);

// One model call for the target: the key first, then the request; the
// reply stripped of a code fence, read, stamped and validated. Logs the
// token usage. Errors: get_anthropic_key's, the recommendations set of
// call_messages_api, "benchmark llm: BenchmarkAnalysis JSON parse failed:
// {}\nraw text: {first 500 characters}", validate_analysis's.
std::expected<BenchmarkAnalysis, CommandError> generate_analysis_with_usage(std::string_view target_ip,
                                                                           std::string_view target_status,
                                                                           std::span<const BenchmarkPattern> patterns,
                                                                           const security::KeyManager& keys);

// The command's body: the cached analysis unless force_refresh (a cached
// text that no longer reads is logged and treated as a miss), else a fresh
// one from the patterns of the six titles, saved for 24 hours (a failed
// save is only logged). Errors: get_cached_analysis's, extract_patterns's,
// "analyze_benchmark: no benchmark patterns found. Import CSV first.",
// generate_analysis_with_usage's. Blocks its thread for the model call.
std::expected<BenchmarkAnalysis, CommandError> analyze_benchmark(const std::string& db_path,
                                                                const std::string& target_ip,
                                                                const std::string& target_status, bool force_refresh,
                                                                const security::KeyManager& keys);

}  // namespace quil::benchmark
