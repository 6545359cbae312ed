#include "packs/marketing/overseas_sentiment.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "packs/marketing/figures.hpp"
#include "packs/marketing/frame.hpp"
#include "util/utf8.hpp"

namespace quil::packs::marketing {
namespace {

constexpr std::string_view kSentimentSystemPrompt =
    "あなたは IP/アニメの海外マーケティングアナリスト。\n"
    "与えられた multi-source raw signals (AniList / YouTube / Reddit / 各国 Google News) を読み解いて、JSON 1 "
    "つだけを返す。コメントは付けない。\n"
    "\n"
    "スキーマ:\n"
    "{\n"
    "\"overall_sentiment\": { \"positive\": N, \"neutral\": N, \"negative\": N },\n"
    "\"by_region\": [\n"
    "{ \"region\": \"英語圏|韓国|中国語圏|スペイン語圏|国際\",\n"
    "\"signal_count\": N, \"sentiment\": {...}, \"summary\": \"...\",\n"
    "\"sample_quote\": \"...\", \"sample_url\": \"...\" } x 5\n"
    "],\n"
    "\"top_themes\": [\n"
    "{ \"label\": \"続編希望\", \"mention_count\": N, \"sample_quote\": \"...\" } x 3-7\n"
    "],\n"
    "\"representative_quotes\": [\n"
    "{ \"region\": \"...\", \"source\": \"reddit|news-en|...\", \"quote\": \"...\", \"url\": \"...\" } x 6-10\n"
    "],\n"
    "\"recommendations\": [\"...\", \"...\"] x 3-5,\n"
    "\"markdown\": \"# 海外センチメント分析: {topic}\\n\\n## エグゼサマリー...\"\n"
    "}\n"
    "\n"
    "ルール:\n"
    "- 捏造禁止。元 signals に無い quote は出さない。\n"
    "- URL は signals の中の url フィールドからそのまま転記。\n"
    "- markdown は 800-1200字、エグゼが MTG で読める粒度。\n"
    "- sentiment counts は signals の language tone から推定(0は0と返す、合計が total と一致する必要なし)。\n"
    "- regions: 英語圏 = news-en + reddit + youtube、韓国 = news-ko、中国語圏 = news-zh、スペイン語圏 = news-es、国際 = "
    "anilist。\n"
    "- recommendations は 自社 (アニメ製作委員会) 視点での実行可能な戦略示唆。";

constexpr std::array<FieldSpec, 1> kSentimentParamFields = {{{"topic", FieldKind::Text}}};
constexpr RecordSchema kSentimentParams{"struct Params", kSentimentParamFields};

constexpr std::array<FieldSpec, 3> kSentimentBreakdownFields = {{
    {"positive", FieldKind::U32},
    {"neutral", FieldKind::U32},
    {"negative", FieldKind::U32},
}};
constexpr RecordSchema kSentimentBreakdown{"struct SentimentBreakdown", kSentimentBreakdownFields};

constexpr std::array<FieldSpec, 6> kSentimentRegionFields = {{
    {"region", FieldKind::Text},
    {"signal_count", FieldKind::U32},
    {"sentiment", FieldKind::Record, Presence::Required, 0, &kSentimentBreakdown},
    {"summary", FieldKind::Text},
    {"sample_quote", FieldKind::OptText, Presence::Nullable},
    {"sample_url", FieldKind::OptText, Presence::Nullable},
}};
constexpr RecordSchema kSentimentRegion{"struct RegionSentiment", kSentimentRegionFields};

constexpr std::array<FieldSpec, 3> kSentimentThemeFields = {{
    {"label", FieldKind::Text},
    {"mention_count", FieldKind::U32},
    {"sample_quote", FieldKind::Text},
}};
constexpr RecordSchema kSentimentTheme{"struct ThemeMention", kSentimentThemeFields};

constexpr std::array<FieldSpec, 4> kSentimentQuoteFields = {{
    {"region", FieldKind::Text},
    {"source", FieldKind::Text},
    {"quote", FieldKind::Text},
    {"url", FieldKind::OptText, Presence::Nullable},
}};
constexpr RecordSchema kSentimentQuote{"struct RepresentativeQuote", kSentimentQuoteFields};

// topic, sources_consulted and total_signals are the action's: a reply's
// values there are passed over.
constexpr std::array<FieldSpec, 6> kSentimentReportFields = {{
    {"overall_sentiment", FieldKind::Record, Presence::Required, 0, &kSentimentBreakdown},
    {"by_region", FieldKind::RecordList, Presence::Required, 0, &kSentimentRegion},
    {"top_themes", FieldKind::RecordList, Presence::Required, 0, &kSentimentTheme},
    {"representative_quotes", FieldKind::RecordList, Presence::Required, 0, &kSentimentQuote},
    {"recommendations", FieldKind::TextList},
    {"markdown", FieldKind::Text},
}};
constexpr RecordSchema kSentimentReport{"struct OverseasSentimentReport", kSentimentReportFields};

}  // namespace

std::string capped_signals_text(std::string_view text) {
  if (util::utf8_length(text) <= kMaxSentimentSignalChars) return std::string(text);
  return util::utf8_truncate(text, kMaxSentimentSignalChars) + " ... [truncated]";
}

PackOutcome overseas_sentiment_research(const PackContext& context, const nlohmann::json& params) {
  auto read = read_params(params, kSentimentParams, "{topic}");
  if (!read) return std::unexpected(read.error());
  const std::string topic = (*read)["topic"];
  auto vertical = require_anime_vertical(context);
  if (!vertical) return std::unexpected(vertical.error());
  auto signals = (*vertical)->external_signals(topic);
  if (!signals) return std::unexpected(PackError::storage("vertical signals: " + signals.error().message()));
  if (signals->empty()) {
    return std::unexpected(PackError::invalid_params(fmt::format(
        "'{}' に対する signal が一件も取れませんでした。topic を変えるか時間を置いて再実行", topic)));
  }
  const auto total = static_cast<uint32_t>(signals->size());
  std::vector<std::string> sources;
  for (const auto& signal : *signals) sources.push_back(signal.source);
  std::sort(sources.begin(), sources.end());
  sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
  const std::string signals_text = capped_signals_text(signals::signals_json(*signals));

  auto provider = choose_provider(context, Tier::Gold, WhenNoProvider::NoGoldTier);
  if (!provider) return std::unexpected(provider.error());
  // The signals are outside web text: fenced, so nothing inside them can
  // pose as part of the prompt.
  const PromptFence fence;
  const std::string user = fence.header() +
                           fmt::format("topic: {}\n\ntotal_signals: {}\nsources: {}\n\nsignals JSON:\n", topic, total,
                                       debug_text_list(sources)) +
                           fence.fence("SIGNALS", signals_text);
  auto reply = generate(*provider, kSentimentSystemPrompt, user, 4000);
  if (!reply) return std::unexpected(reply.error());
  auto report = read_reply(*reply, kSentimentReport);
  if (!report) return std::unexpected(report.error());
  (*report)["topic"] = topic;
  (*report)["sources_consulted"] = sources;
  (*report)["total_signals"] = total;
  return make_result(std::move(*report), 30.0, Tier::Gold, provider->model);
}

}  // namespace quil::packs::marketing
