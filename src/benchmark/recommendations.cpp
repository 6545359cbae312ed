#include "benchmark/recommendations.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "benchmark/analysis_cache.hpp"
#include "benchmark/llm_client.hpp"
#include "benchmark/types.hpp"
#include "util/json_fields.hpp"
#include "util/json_reader.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quil::benchmark {
namespace {

using util::assign;
using util::JsonField;
using util::JsonRead;
using util::JsonReader;
using util::JsonRecordForm;

constexpr uint32_t kAnalysisMaxTokens = 4096;
constexpr size_t kRawExcerptChars = 500;

auto analysis_log() { return util::logger("quil::benchmark"); }

JsonRead<uint8_t> read_rank(JsonReader& in) {
  auto value = util::read_integer_within(in, "u8", 0, 255);
  if (!value) return std::unexpected(value.error());
  return static_cast<uint8_t>(*value);
}

JsonRead<EvidenceMetric> read_metric(JsonReader& in) {
  using R = EvidenceMetric;
  static const std::array<JsonField<R>, 2> fields = {{
      {"title", "", true, util::read_member<&R::title>},
      {"value", "", true, util::read_member<&R::value>},
  }};
  return util::read_record(in, fields, JsonRecordForm{"struct EvidenceMetric", ""});
}

JsonRead<Evidence> read_evidence(JsonReader& in) {
  using R = Evidence;
  static const std::array<JsonField<R>, 4> fields = {{
      {"ip_id", "", true, util::read_member<&R::ip_id>},
      {"action_title", "", true, util::read_member<&R::action_title>},
      {"related_metrics", "", true,
       [](JsonReader& r, R& v) { return assign(v.related_metrics, util::read_list<EvidenceMetric>(r, read_metric)); }},
      {"source_url", "", true, util::read_member<&R::source_url>},
  }};
  return util::read_record(in, fields, JsonRecordForm{"struct Evidence", ""});
}

JsonRead<ExpectedImpact> read_impact(JsonReader& in) {
  using R = ExpectedImpact;
  static const std::array<JsonField<R>, 3> fields = {{
      {"metric", "", true, util::read_member<&R::metric>},
      {"benchmark_value", "", true, util::read_member<&R::benchmark_value>},
      {"benchmark_source", "", true, util::read_member<&R::benchmark_source>},
  }};
  return util::read_record(in, fields, JsonRecordForm{"struct ExpectedImpact", ""});
}

JsonRead<Recommendation> read_recommendation(JsonReader& in) {
  using R = Recommendation;
  static const std::array<JsonField<R>, 7> fields = {{
      {"rank", "", true, [](JsonReader& r, R& v) { return assign(v.rank, read_rank(r)); }},
      {"priority", "", true, util::read_member<&R::priority>},
      {"action", "", true, util::read_member<&R::action>},
      {"rationale_summary", "", true, util::read_member<&R::rationale_summary>},
      {"evidence", "", true,
       [](JsonReader& r, R& v) { return assign(v.evidence, util::read_list<Evidence>(r, read_evidence)); }},
      {"expected_impact", "", true, [](JsonReader& r, R& v) { return assign(v.expected_impact, read_impact(r)); }},
      {"timing", "", true, util::read_member<&R::timing>},
  }};
  return util::read_record(in, fields, JsonRecordForm{"struct Recommendation", ""});
}

JsonRead<BenchmarkAnalysis> read_analysis_record(JsonReader& in) {
  using R = BenchmarkAnalysis;
  static const std::array<JsonField<R>, 3> fields = {{
      {"target_ip", "", true, util::read_member<&R::target_ip>},
      {"generated_at", "", true, util::read_member<&R::generated_at>},
      {"recommendations", "", true,
       [](JsonReader& r, R& v) {
         return assign(v.recommendations, util::read_list<Recommendation>(r, read_recommendation));
       }},
  }};
  return util::read_record(in, fields, JsonRecordForm{"struct BenchmarkAnalysis", ""});
}

OrderedJson to_json(const Evidence& e) {
  OrderedJson metrics = OrderedJson::array();
  for (const EvidenceMetric& m : e.related_metrics) metrics.push_back(OrderedJson{{"title", m.title}, {"value", m.value}});
  OrderedJson out = QUIL_JSON_FIELDS(e, ip_id, action_title);
  out["related_metrics"] = std::move(metrics);
  out["source_url"] = e.source_url;
  return out;
}

OrderedJson to_json(const Recommendation& r) {
  OrderedJson evidence = OrderedJson::array();
  for (const Evidence& e : r.evidence) evidence.push_back(to_json(e));
  OrderedJson out = QUIL_JSON_FIELDS(r, rank, priority, action, rationale_summary);
  out["evidence"] = std::move(evidence);
  out["expected_impact"] = OrderedJson{{"metric", r.expected_impact.metric},
                                       {"benchmark_value", r.expected_impact.benchmark_value},
                                       {"benchmark_source", r.expected_impact.benchmark_source}};
  out["timing"] = r.timing;
  return out;
}

// The sort key of a metric: an absent value, and one that does not compare
// with others, count as 0, so the order stays a strict weak order.
double metric_key(const BenchmarkPattern& p) {
  const double v = p.linked_metric_value.value_or(0.0);
  return std::isnan(v) ? 0.0 : v;
}

nlohmann::json digest_entry(const BenchmarkPattern& p) {
  nlohmann::json entry = nlohmann::json::object();  // keys come out in byte order
  entry["ip"] = p.ip_id;
  entry["action"] = p.action_title;
  entry["action_type"] = p.action_event_type;
  QUIL_JSON_ADD_FIELDS(entry, p, action_code, action_date, action_url);
  entry["linked"] = p.linked_title;
  entry["linked_type"] = p.linked_event_type;
  entry["linked_layer"] = p.linked_layer;
  entry["linked_value"] = p.linked_metric_value ? nlohmann::json(*p.linked_metric_value) : nlohmann::json(nullptr);
  entry["linked_change"] = p.linked_metric_change ? nlohmann::json(*p.linked_metric_change) : nlohmann::json(nullptr);
  QUIL_JSON_ADD_FIELDS(entry, p, linked_url, linked_date, days_after);
  return entry;
}

// In UTC whatever the machine's zone: formatting a system_clock time as it
// is would write the local time with a Z after it.
std::string generated_now() {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())));
}

}  // namespace

OrderedJson to_json(const BenchmarkAnalysis& a) {
  OrderedJson recommendations = OrderedJson::array();
  for (const Recommendation& r : a.recommendations) recommendations.push_back(to_json(r));
  OrderedJson out = QUIL_JSON_FIELDS(a, target_ip, generated_at);
  out["recommendations"] = std::move(recommendations);
  return out;
}

std::expected<BenchmarkAnalysis, CommandError> read_analysis(std::string_view text) {
  auto read = util::read_whole(text, read_analysis_record);
  if (!read) return std::unexpected(read.error().message());
  return std::move(*read);
}

std::vector<nlohmann::json> compact_patterns(std::span<const BenchmarkPattern> patterns) {
  std::vector<const BenchmarkPattern*> metrics = metric_patterns(patterns);
  std::vector<const BenchmarkPattern*> reactions = reaction_patterns(patterns);
  std::stable_sort(metrics.begin(), metrics.end(),
                   [](const BenchmarkPattern* a, const BenchmarkPattern* b) { return metric_key(*a) > metric_key(*b); });
  std::stable_sort(reactions.begin(), reactions.end(),
                   [](const BenchmarkPattern* a, const BenchmarkPattern* b) { return a->days_after < b->days_after; });
  std::vector<nlohmann::json> digest;
  for (size_t i = 0; i < metrics.size() && i < kDigestMetrics; ++i) digest.push_back(digest_entry(*metrics[i]));
  for (size_t i = 0; i < reactions.size() && i < kDigestReactions; ++i) digest.push_back(digest_entry(*reactions[i]));
  return digest;
}

const std::string& analysis_system_prompt() {
  static const std::string prompt = [] {
    std::string ids;
    for (size_t i = 0; i < BENCHMARK_IP_IDS.size(); ++i) {
      if (i > 0) ids += " / ";
      ids += BENCHMARK_IP_IDS[i];
    }
    const std::string first(BENCHMARK_IP_IDS.front());
    const std::array<std::string, 44> lines = {
        "あなたは海外アニメ展開の戦略アナリストです。",
        "",
        "【絶対遵守】",
        "1. 提供された 6 ベンチマーク IP (" + ids + ") の因果パターンデータのみ参照",
        "2. 推測・架空データの生成は禁止",
        "3. 各推奨に最低 2 件の evidence を引用 (異なる ip でも同 ip 複数でも可)",
        "4. 各 evidence には実際に提供された source_url を含める",
        "5. 出力は厳密な JSON のみ (Markdown コードフェンス禁止)",
        "6. priority は \"★★★\" / \"★★\" / \"★\" の文字列で固定",
        "",
        "【出力 JSON スキーマ】",
        "{",
        "  \"target_ip\": \"<ターゲット IP の id>\",",
        "  \"generated_at\": \"<ISO 8601 UTC>\",",
        "  \"recommendations\": [",
        "    {",
        "      \"rank\": 1,",
        "      \"priority\": \"★★★\",",
        "      \"action\": \"<例: Anime Expo パネル開催>\",",
        "      \"rationale_summary\": \"<根拠の要約 1-2 文>\",",
        "      \"evidence\": [",
        "        {",
        "          \"ip_id\": \"" + first + "\",",
        "          \"action_title\": \"<提供された action_title>\",",
        "          \"related_metrics\": [{\"title\": \"<提供された linked_title>\", \"value\": \"<数値か定性表現>\"}],",
        "          \"source_url\": \"<提供された URL>\"",
        "        }",
        "      ],",
        "      \"expected_impact\": {",
        "        \"metric\": \"<例: manga +700万部>\",",
        "        \"benchmark_value\": \"<例: 70万部初版>\",",
        "        \"benchmark_source\": \"<例: " + first + " V14>\"",
        "      },",
        "      \"timing\": \"<例: 放送 6ヶ月前>\"",
        "    }",
        "  ]",
        "}",
        "",
        "【推奨方針】",
        "- ターゲット IP の現状 / ギャップ / 機会から逆算",
        "- 因果パターンから「効果が確認された施策」「最適タイミング」を抽出",
        "- 経営層が判断できる具体性 (数値、 出典) を保証",
        "- TOP 5 のみ。 重複・類似アクションは統合せよ",
        "- 必ず 5 件 (足りなければ評価度を下げて補完)",
    };
    std::string out;
    for (const std::string& line : lines) out.append(line).append("\n");
    return out;
  }();
  return prompt;
}

std::string build_user_prompt(std::string_view target_ip, std::string_view target_status,
                              std::span<const BenchmarkPattern> patterns) {
  const std::vector<nlohmann::json> digest = compact_patterns(patterns);
  const std::string json = compact_json(nlohmann::json(digest));
  std::string out = "ターゲット IP: ";
  out.append(target_ip).append("\n\nターゲット現状:\n").append(target_status);
  out += fmt::format("\n\nベンチマーク 6 IP の因果パターン (action → metric/reaction, 全 {} 件):\n", digest.size());
  out += json;
  out +=
      "\n\nこのターゲットへの推奨アクション TOP 5 を BenchmarkAnalysis JSON のみで返してください。\n"
      "各推奨に最低 2 件の evidence を含め、 source_url は提供データから引用してください。\n"
      "generated_at は現在 UTC を ISO 8601 で記入。";
  return out;
}

std::expected<void, CommandError> validate_analysis(const BenchmarkAnalysis& a) {
  if (a.recommendations.empty()) return std::unexpected(std::string("validate_analysis: recommendations is empty"));
  if (a.recommendations.size() > 10) {
    return std::unexpected(fmt::format("validate_analysis: too many recommendations ({})", a.recommendations.size()));
  }
  for (size_t i = 0; i < a.recommendations.size(); ++i) {
    const Recommendation& r = a.recommendations[i];
    if (r.evidence.size() < 2) {
      return std::unexpected(fmt::format("validate_analysis: rec #{}: evidence count < 2 ({})", i + 1, r.evidence.size()));
    }
    for (size_t j = 0; j < r.evidence.size(); ++j) {
      if (util::trim_white_space(r.evidence[j].source_url).empty()) {
        return std::unexpected(fmt::format("validate_analysis: rec #{} evidence #{}: source_url empty", i + 1, j + 1));
      }
    }
    if (r.priority.empty()) return std::unexpected(fmt::format("validate_analysis: rec #{}: priority empty", i + 1));
  }
  return {};
}

std::expected<BenchmarkAnalysis, CommandError> generate_analysis_with_usage(std::string_view target_ip,
                                                                           std::string_view target_status,
                                                                           std::span<const BenchmarkPattern> patterns,
                                                                           const security::KeyManager& keys) {
  auto key = get_anthropic_key(keys);
  if (!key) return std::unexpected(key.error());
  const std::string user = build_user_prompt(target_ip, target_status, patterns);
  // The usage of a message that came back is logged even when it holds no text.
  std::optional<TokenUsage> usage;
  auto reply = call_messages_api(*key, benchmark_model(), analysis_system_prompt(), user, kAnalysisMaxTokens,
                                 MessageSet::Recommendations, &usage);
  if (usage) analysis_log()->info("benchmark llm: usage input={} output={}", usage->input_tokens, usage->output_tokens);
  if (!reply) return std::unexpected(reply.error());
  const std::string text = strip_code_fences(reply->text);
  auto analysis = read_analysis(text);
  if (!analysis) {
    return std::unexpected(fmt::format("benchmark llm: BenchmarkAnalysis JSON parse failed: {}\nraw text: {}",
                                       analysis.error().text(), util::utf8_truncate(text, kRawExcerptChars)));
  }
  analysis->generated_at = generated_now();
  if (auto valid = validate_analysis(*analysis); !valid) return std::unexpected(valid.error());
  return std::move(*analysis);
}

std::expected<BenchmarkAnalysis, CommandError> analyze_benchmark(const std::string& db_path,
                                                                const std::string& target_ip,
                                                                const std::string& target_status, bool force_refresh,
                                                                const security::KeyManager& keys) {
  const std::string hash = query_hash(target_ip, target_status);
  if (!force_refresh) {
    auto cached = get_cached_analysis(db_path, target_ip, hash);
    if (!cached) return std::unexpected(cached.error());
    if (*cached) {
      auto analysis = read_analysis(**cached);
      if (analysis) {
        analysis_log()->info("benchmark analyze: cache hit ({})", util::escape_for_log(target_ip));
        return std::move(*analysis);
      }
      // A row that no longer reads must not block the question for a day:
      // it is answered afresh and the row replaced.
      analysis_log()->warn("benchmark analyze: cache JSON corrupt: {} (target_ip={}); answering afresh",
                           util::escape_for_log(analysis.error().text()), util::escape_for_log(target_ip));
    }
  }
  analysis_log()->info("benchmark analyze: cache miss ({}), calling Sonnet 4.6...", util::escape_for_log(target_ip));
  auto patterns = extract_patterns(db_path, std::vector<std::string>(BENCHMARK_IP_IDS.begin(), BENCHMARK_IP_IDS.end()));
  if (!patterns) return std::unexpected(patterns.error());
  if (patterns->empty()) {
    return std::unexpected(std::string("analyze_benchmark: no benchmark patterns found. Import CSV first."));
  }
  auto analysis = generate_analysis_with_usage(target_ip, target_status, *patterns, keys);
  if (!analysis) return std::unexpected(analysis.error());
  const std::string json = compact_json(to_json(*analysis));
  if (auto saved = save_cached_analysis(db_path, target_ip, hash, json, kAnalysisLifetimeHours); !saved) {
    analysis_log()->warn("benchmark analyze: cache save failed: {}", saved.error());
  }
  return std::move(*analysis);
}

}  // namespace quil::benchmark
