#include "packs/marketing/benchmark_library.hpp"

#include <array>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "packs/marketing/figures.hpp"
#include "packs/marketing/frame.hpp"
#include "packs/marketing/ip_image.hpp"
#include "verticals/signals_cache.hpp"

namespace quil::packs::marketing {
namespace {

constexpr std::string_view kBenchmarkSystemPrompt =
    "あなたは IP/アニメの海外展開ベンチマーク アナリスト。\n"
    "与えられた target IP に対して、類似規模 (MAL members ±50%) の peer IP を 3-7 件training cutoff "
    "知識から提案、各 IP の海外展開状況(英語 SNS / merch / Reddit など)を構造化してJSON 1 つだけで返す。コメント不要。\n"
    "\n"
    "スキーマ:\n"
    "{\n"
    "\"target_stats\": {\n"
    "\"title\": \"...\", \"mal_id\": N, \"mal_score\": F, \"mal_members\": N,\n"
    "\"estimated_reddit_subscribers\": N, \"has_official_english_sns\": bool,\n"
    "\"merch_categories\": [\"BD\", \"figure\", \"apparel\", ...], \"url\": \"...\"\n"
    "},\n"
    "\"peers\": [\n"
    "{ 同じ schema、3-7 件 }\n"
    "],\n"
    "\"differential_analysis\": \"target と peers の比較分析、200-400 字\",\n"
    "\"gap_analysis\": [\"target に欠落しているチャネル\"] x 3-5,\n"
    "\"recommended_actions\": [\"具体行動\"] x 3-5,\n"
    "\"markdown\": \"# {target_ip} ベンチマーク分析\\n\\n## エグゼサマリー...\"\n"
    "}\n"
    "\n"
    "ルール:\n"
    "- 知らない IP は提案しない、 training cutoff で実在確認できる IP のみ\n"
    "- merch_categories は推測値、不明なら空配列\n"
    "- estimated_reddit_subscribers は知っている場合のみ、不明なら null\n"
    "- markdown は 600-1000 字、エグゼ向け";

constexpr std::array<FieldSpec, 2> kBenchmarkParamFields = {{
    {"target_ip", FieldKind::Text},
    {"peer_count", FieldKind::U32, Presence::Defaulted, 5},
}};
constexpr RecordSchema kBenchmarkParams{"struct Params", kBenchmarkParamFields};

constexpr std::array<FieldSpec, 9> kBenchmarkPeerFields = {{
    {"mal_id", FieldKind::OptI64, Presence::Nullable},
    {"title", FieldKind::Text},
    {"mal_score", FieldKind::OptF64, Presence::Nullable},
    {"mal_members", FieldKind::OptI64, Presence::Nullable},
    {"estimated_reddit_subscribers", FieldKind::OptI64, Presence::Nullable},
    {"has_official_english_sns", FieldKind::OptBool, Presence::Nullable},
    {"merch_categories", FieldKind::TextList},
    {"url", FieldKind::OptText, Presence::Nullable},
    {"image_url", FieldKind::OptText, Presence::Nullable},
}};
constexpr RecordSchema kBenchmarkPeer{"struct PeerIpStat", kBenchmarkPeerFields};

constexpr std::array<FieldSpec, 7> kBenchmarkComparisonFields = {{
    {"target_ip", FieldKind::OptText, Presence::Nullable},
    {"target_stats", FieldKind::Record, Presence::Required, 0, &kBenchmarkPeer},
    {"peers", FieldKind::RecordList, Presence::Required, 0, &kBenchmarkPeer},
    {"differential_analysis", FieldKind::Text},
    {"gap_analysis", FieldKind::TextList},
    {"recommended_actions", FieldKind::TextList},
    {"markdown", FieldKind::Text},
}};
constexpr RecordSchema kBenchmarkComparison{"struct BenchmarkComparison", kBenchmarkComparisonFields};

std::optional<int64_t> bench_whole(const nlohmann::json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned() && value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(value.get<uint64_t>());
  }
  return std::nullopt;
}

std::optional<std::string> bench_some_int(const std::optional<int64_t>& value) {
  if (!value) return std::nullopt;
  return std::to_string(*value);
}

}  // namespace

TargetFigures target_figures(std::span<const signals::ExternalSignal> signals) {
  TargetFigures figures;
  std::set<std::string, std::less<>> sources;
  for (const auto& signal : signals) sources.insert(signal.source);
  figures.source_count = sources.size();
  for (const auto& signal : signals) {
    if (signal.source != "anilist") continue;
    // Only the first AniList record speaks for the title.
    if (!signal.value.is_object()) break;
    const nlohmann::json& record = signal.value;
    if (auto id = record.find("id"); id != record.end()) figures.anilist_id = bench_whole(*id);
    if (auto score = record.find("average_score"); score != record.end() && score->is_number()) {
      figures.score = score->get<double>() / 10.0;
    }
    if (auto popularity = record.find("popularity"); popularity != record.end()) {
      figures.popularity = bench_whole(*popularity);
    }
    break;
  }
  return figures;
}

std::string benchmark_user_message(const std::string& target_ip, uint32_t peer_count, const TargetFigures& figures) {
  const std::optional<std::string> score =
      figures.score ? std::optional<std::string>(double_text(*figures.score)) : std::nullopt;
  // The figures are AniList's, and the lines say so: AniList's media id is
  // no MyAnimeList id, nor its popularity a member count of MyAnimeList.
  return fmt::format(
      "Target IP: {}\nPeer count requested: {}\nAniList ID: {}\nAniList score (0-10): {}\nAniList popularity: {}\n"
      "Available signals: {} sources",
      target_ip, peer_count, debug_optional(bench_some_int(figures.anilist_id)), debug_optional(score),
      debug_optional(bench_some_int(figures.popularity)), figures.source_count);
}

PackOutcome benchmark_library_lookup(const PackContext& context, const nlohmann::json& params) {
  auto read = read_params(params, kBenchmarkParams, "{target_ip, peer_count?}");
  if (!read) return std::unexpected(read.error());
  const std::string target_ip = (*read)["target_ip"];
  const auto peer_count = (*read)["peer_count"].get<uint32_t>();
  auto vertical = require_anime_vertical(context);
  if (!vertical) return std::unexpected(vertical.error());
  auto signals = verticals::cached_external_signals(context.db_path.string(), **vertical, target_ip, std::nullopt);
  if (!signals) return std::unexpected(PackError::storage("vertical signals: " + signals.error().message()));
  const TargetFigures figures = target_figures(*signals);

  auto provider = choose_provider(context, Tier::Gold, WhenNoProvider::NoGoldTier);
  if (!provider) return std::unexpected(provider.error());
  auto reply = generate(*provider, kBenchmarkSystemPrompt, benchmark_user_message(target_ip, peer_count, figures), 4000);
  if (!reply) return std::unexpected(reply.error());
  auto comparison = read_reply(*reply, kBenchmarkComparison);
  if (!comparison) return std::unexpected(comparison.error());
  (*comparison)["target_ip"] = target_ip;

  // Every image comes from the catalogues, never from the model.
  const CoverCatalogues catalogues = cover_catalogues(nullptr);
  auto attach_image = [&](nlohmann::json& stat) {
    auto image = lookup(stat["title"].get<std::string>(), catalogues);
    stat["image_url"] = image ? nlohmann::json(*image) : nlohmann::json(nullptr);
  };
  attach_image((*comparison)["target_stats"]);
  for (auto& peer : (*comparison)["peers"]) attach_image(peer);
  return make_result(std::move(*comparison), 40.0, Tier::Gold, provider->model);
}

}  // namespace quil::packs::marketing
