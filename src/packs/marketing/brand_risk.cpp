// brand_risk_sentinel: the negative mentions of a title in its outside
// signals and the Sentinel's collected ones, grouped into themes, with the
// sales opportunity they may cost.
#include <array>
#include <chrono>

#include <fmt/format.h>

#include "packs/marketing/actions.hpp"
#include "packs/marketing/frame.hpp"
#include "sentinel/store.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "verticals/anime/anime_vertical.hpp"
#include "verticals/signals_cache.hpp"

namespace quil::packs::marketing {
namespace {

constexpr std::string_view kBrandRiskSystemPrompt =
    "あなたは IP/アニメのブランドリスク分析家。\n"
    "与えられた multi-source signals(news / reddit / forum 等)を読み、ネガティブ言及を抽出して JSON 1 つだけ返す。コメント不要。\n"
    "\n"
    "スキーマ:\n"
    "{\n"
    "\"negative_count\": N (signals 全体に対する negative 件数推定),\n"
    "\"themes\": [\n"
    "{ \"label\": \"公式アナウンスがない|翻訳遅延|価格不満|配信地域制限|その他\",\n"
    "\"mention_count\": N, \"severity\": \"high|medium|low\",\n"
    "\"sample_quote\": \"...\", \"sample_url\": \"...\" } x 3-5\n"
    "],\n"
    "\"representative_negatives\": [\"短い引用1\", \"短い引用2\", ...] x 5-8,\n"
    "\"opportunity_loss_estimate_lower\": N (推定機会損失の下限、円、転換率 0.5%),\n"
    "\"opportunity_loss_estimate_upper\": N (上限、転換率 2%),\n"
    "\"opportunity_loss_assumptions\": \"推定式: 不満 N 件 × リーチ X × ARPU ¥3000 × 転換率 0.5-2%\",\n"
    "\"recommended_actions\": [\"...\"] x 3-5,\n"
    "\"markdown\": \"# ブランドリスク分析: {topic}\\n\\n## エグゼサマリー...\"\n"
    "}\n"
    "\n"
    "ルール:\n"
    "- 捏造禁止。元 signals に無い quote は出さない。\n"
    "- 機会損失推定式: 不満数 × 推定リーチ(reddit:5000/post、news:10000/article、forum:1000/post)× 平均 ARPU ¥3,000 × 転換率(0.5-2%)\n"
    "- markdown は 600-1000 字、エグゼ向け\n"
    "- recommended_actions は IP ホルダーが取れる具体行動(SNS開設 / AMA / 翻訳改善等)\n"
    "- 【重要】出力する JSON の各キーは必ず 1 回だけ出力すること。同じキー名を 2 回以上出力すると parse エラーになる。特に opportunity_loss_estimate_lower / opportunity_loss_estimate_upper は絶対に重複させない。";

constexpr std::array<FieldSpec, 2> kBrandRiskParams = {{
    {"topic", FieldKind::Text},
    {"lookback_days", FieldKind::I64, Presence::Defaulted, 14},
}};

constexpr std::array<FieldSpec, 5> kBrandRiskThemeFields = {{
    {"label", FieldKind::Text},
    {"mention_count", FieldKind::U32},
    {"severity", FieldKind::Text},
    {"sample_quote", FieldKind::Text},
    {"sample_url", FieldKind::OptText, Presence::Nullable},
}};
constexpr RecordSchema kBrandRiskTheme{"struct NegativeTheme", kBrandRiskThemeFields};

constexpr std::array<FieldSpec, 8> kBrandRiskOutputFields = {{
    {"negative_count", FieldKind::U32},
    {"themes", FieldKind::RecordList, Presence::Required, 0, &kBrandRiskTheme},
    {"representative_negatives", FieldKind::TextList},
    {"opportunity_loss_estimate_lower", FieldKind::I64},
    {"opportunity_loss_estimate_upper", FieldKind::I64},
    {"opportunity_loss_assumptions", FieldKind::Text},
    {"recommended_actions", FieldKind::TextList},
    {"markdown", FieldKind::Text},
}};
constexpr RecordSchema kBrandRiskOutput{"struct LlmOutput", kBrandRiskOutputFields};

constexpr size_t kBrandRiskMaxStored = 500;
constexpr size_t kBrandRiskMaxItems = 100;
constexpr size_t kBrandRiskMaxBodyChars = 500;
constexpr size_t kBrandRiskMaxTitleChars = 300;
// About 270 years: the window start stays a representable time.
constexpr int64_t kBrandRiskMaxLookbackDays = 100000;

struct BrandRiskEvidence {
  std::string kind;
  std::string title;
  std::optional<std::string> body;
  std::optional<std::string> url;
};

// The first of the members that carry a signal's text; a present member
// that is not text ends the search with no body.
std::optional<std::string> brand_risk_body_of(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  for (const char* key : {"body", "selftext", "description", "summary"}) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    if (it->is_string()) return it->get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

std::string brand_risk_evidence_json(const std::vector<BrandRiskEvidence>& items) {
  OrderedJson list = OrderedJson::array();
  for (size_t i = 0; i < items.size() && i < kBrandRiskMaxItems; ++i) {
    const BrandRiskEvidence& e = items[i];
    OrderedJson item = OrderedJson::object();
    item["body"] = e.body ? util::utf8_truncate(*e.body, kBrandRiskMaxBodyChars) : std::string();
    item["source"] = e.kind;
    item["title"] = util::utf8_truncate(e.title, kBrandRiskMaxTitleChars);
    item["url"] = or_null(e.url);
    list.push_back(std::move(item));
  }
  return compact_json(list);
}

// The evidence about the topic: the anime vertical's cached outside
// signals, then the stored sentinel signals since the window's start. A
// store that cannot be read is an error, never "no signals".
std::expected<std::vector<BrandRiskEvidence>, PackError> gather_brand_risk_evidence(const PackContext& context,
                                                                                     const std::string& topic,
                                                                                     const std::string& since) {
  std::vector<BrandRiskEvidence> items;
  if (auto vertical = context.vertical(verticals::kAnimeVerticalName)) {
    auto outside = verticals::cached_external_signals(context.db_path.string(), *vertical, topic, std::nullopt);
    if (!outside) return std::unexpected(PackError::storage("vertical: " + outside.error().message()));
    for (const signals::ExternalSignal& s : *outside) {
      const auto title = s.value.is_object() ? s.value.find("title") : s.value.end();
      items.push_back({s.source,
                       s.value.is_object() && title != s.value.end() && title->is_string() ? title->get<std::string>()
                                                                                           : std::string(),
                       brand_risk_body_of(s.value), s.url});
    }
  }
  auto stored = sentinel::topic_signals_since(context.db_path.string(), context.user_id, topic, since,
                                              static_cast<uint32_t>(kBrandRiskMaxStored));
  if (!stored) return std::unexpected(PackError::storage("sentinel_signals: " + stored.error().text));
  for (sentinel::Signal& s : *stored) items.push_back({s.signal_kind, s.title, std::move(s.body), std::move(s.url)});
  return items;
}

// One unreadable reply is asked again, the same way; a second one is a
// failure, so the runner never keeps an empty report as the answer. The
// log lines name the reader's complaint alone, never the reply itself.
std::expected<nlohmann::json, PackError> ask_brand_risk_report(const Provider& provider, const std::string& user) {
  auto log = util::logger("quil::packs");
  for (int attempt = 0;; ++attempt) {
    auto reply = generate(provider, kBrandRiskSystemPrompt, user, 3500);
    if (!reply) return std::unexpected(reply.error());
    const std::string cleaned = strip_code_fences(*reply);
    auto record = read_record_text(cleaned, kBrandRiskOutput);
    if (record) return std::move(*record);
    if (attempt == 0) {
      log->warn("[brand_risk] LLM JSON parse failed (first attempt): {}. Retrying once...", record.error().text);
      continue;
    }
    log->warn("[brand_risk] LLM JSON parse failed after retry: {}.", record.error().text);
    return std::unexpected(parse_failure(record.error().text, cleaned));
  }
}

nlohmann::json brand_risk_data(const std::string& topic, int64_t days, uint32_t total, nlohmann::json& o) {
  const uint32_t negative = o["negative_count"].get<uint32_t>();
  const float ratio = static_cast<float>(negative) / static_cast<float>(total);
  return {
      {"topic", topic},
      {"period_days", days},
      {"total_signals", total},
      {"negative_count", negative},
      {"negative_ratio", static_cast<double>(ratio)},
      {"themes", std::move(o["themes"])},
      {"representative_negatives", std::move(o["representative_negatives"])},
      {"opportunity_loss",
       {{"estimated_lower_jpy", o["opportunity_loss_estimate_lower"]},
        {"estimated_upper_jpy", o["opportunity_loss_estimate_upper"]},
        {"assumptions", o["opportunity_loss_assumptions"]}}},
      {"recommended_actions", std::move(o["recommended_actions"])},
      {"markdown", std::move(o["markdown"])},
  };
}

}  // namespace

PackOutcome brand_risk_sentinel(const PackContext& context, const nlohmann::json& given) {
  auto params = read_params(given, {"struct Params", kBrandRiskParams}, "{topic, lookback_days?}");
  if (!params) return std::unexpected(params.error());
  const std::string& topic = (*params)["topic"].get_ref<const std::string&>();
  const int64_t days = (*params)["lookback_days"].get<int64_t>();
  if (days > kBrandRiskMaxLookbackDays || days < -kBrandRiskMaxLookbackDays) {
    return std::unexpected(PackError::invalid_params(
        fmt::format("lookback_days must lie between {} and {}", -kBrandRiskMaxLookbackDays, kBrandRiskMaxLookbackDays)));
  }
  const std::string since = window_start(std::chrono::days(days));
  auto items = gather_brand_risk_evidence(context, topic, since);
  if (!items) return std::unexpected(std::move(items.error()));
  if (items->empty()) {
    return std::unexpected(PackError::invalid_params(fmt::format(
        "'{}' に対する sentinel_signals が過去 {} 日間でゼロ。先に sentinel watch 登録 + run を実行", topic, days)));
  }
  const auto total = static_cast<uint32_t>(items->size());

  auto provider = choose_provider(context, Tier::Gold, WhenNoProvider::NoGoldTier);
  if (!provider) return std::unexpected(provider.error());
  const PromptFence fence;
  const std::string user = fence.header() + fmt::format("topic: {}\nperiod_days: {}\ntotal_signals: {}\n\nsignals JSON:\n",
                                                        topic, days, total) +
                           fence.fence("SIGNALS", brand_risk_evidence_json(*items));
  auto output = ask_brand_risk_report(*provider, user);
  if (!output) return std::unexpected(std::move(output.error()));
  return make_result(brand_risk_data(topic, days, total, *output), 35.0, Tier::Gold, provider->model);
}

}  // namespace quil::packs::marketing
