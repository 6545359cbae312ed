#include "packs/marketing/fandom_ecosystem.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "packs/marketing/figures.hpp"
#include "packs/marketing/frame.hpp"
#include "sentinel/signal_tallies.hpp"
#include "util/time.hpp"
#include "verticals/signals_cache.hpp"

namespace quil::packs::marketing {
namespace {

constexpr std::string_view kFandomSystemPrompt =
    "あなたは IP のファンダム ecosystem 分析家。\n"
    "platform 別 presence データを読み、JSON 1 つだけ返す。コメント不要。\n"
    "\n"
    "スキーマ:\n"
    "{\n"
    "\"overrepresented_channels\": [\"...\"](他より突出しているもの),\n"
    "\"ecosystem_summary\": \"ecosystem の全体像、200-400 字\",\n"
    "\"recommended_actions\": [\"...\"] x 3-5(欠落チャネル開拓 / 偏り是正等),\n"
    "\"markdown\": \"# {topic} Fandom Ecosystem Map\\n\\n## サマリー...\"\n"
    "}\n"
    "\n"
    "ルール: 与えられたデータのみ参照、捏造禁止";

constexpr std::array<std::string_view, 6> kFandomCriticalChannels = {"reddit", "anilist", "mal", "youtube", "tiktok",
                                                               "bluesky"};
constexpr std::array<std::string_view, 4> kFandomPlatformPrefixes = {"anilist", "mal", "reddit", "news"};

constexpr std::array<FieldSpec, 2> kFandomParamFields = {{
    {"topic", FieldKind::Text},
    {"lookback_days", FieldKind::I64, Presence::Defaulted, 14},
}};
constexpr RecordSchema kFandomParams{"struct Params", kFandomParamFields};

constexpr std::array<FieldSpec, 4> kFandomReplyFields = {{
    {"overrepresented_channels", FieldKind::TextList},
    {"ecosystem_summary", FieldKind::Text},
    {"recommended_actions", FieldKind::TextList},
    {"markdown", FieldKind::Text},
}};
constexpr RecordSchema kFandomReply{"struct LlmOut", kFandomReplyFields};

std::string fandom_prompt_json(const std::vector<PlatformPresence>& platforms) {
  std::string out = "[";
  for (size_t i = 0; i < platforms.size(); ++i) {
    const PlatformPresence& p = platforms[i];
    if (i > 0) out += ',';
    out += fmt::format("{{\"platform\":{},\"signal_count\":{},\"presence_score\":{},\"level\":{}}}",
                       compact_json(OrderedJson(p.platform)), p.signal_count, float_text(p.presence_score),
                       compact_json(OrderedJson(p.level)));
  }
  return out + "]";
}

}  // namespace

std::string_view platform_of(std::string_view name) {
  for (std::string_view prefix : kFandomPlatformPrefixes) {
    if (name.starts_with(prefix)) return prefix;
  }
  return name;
}

std::vector<PlatformPresence> platform_presence(std::span<const std::pair<std::string, int64_t>> evidence) {
  std::map<std::string, uint32_t, std::less<>> counts;
  for (const auto& [name, count] : evidence) {
    counts[std::string(platform_of(name))] += static_cast<uint32_t>(static_cast<uint64_t>(count));
  }
  uint32_t largest = 0;
  for (const auto& [platform, count] : counts) largest = std::max(largest, count);
  std::vector<PlatformPresence> out;
  for (const auto& [platform, count] : counts) {
    PlatformPresence p{platform, count, 0, "absent"};
    if (count > 0) {
      p.presence_score = std::min(static_cast<float>(count) / static_cast<float>(largest), 1.0f);
      p.level = p.presence_score >= 0.7f ? "strong" : p.presence_score >= 0.3f ? "moderate" : "weak";
    }
    out.push_back(std::move(p));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const PlatformPresence& a, const PlatformPresence& b) { return a.signal_count > b.signal_count; });
  return out;
}

std::vector<std::string> missing_critical_channels(std::span<const PlatformPresence> platforms) {
  std::vector<std::string> out;
  for (std::string_view channel : kFandomCriticalChannels) {
    const bool present = std::any_of(platforms.begin(), platforms.end(), [&](const PlatformPresence& p) {
      return p.platform == channel && p.signal_count > 0;
    });
    if (!present) out.emplace_back(channel);
  }
  return out;
}

void merge_evidence(std::vector<std::pair<std::string, int64_t>>& evidence,
                    std::span<const std::pair<std::string, int64_t>> sentinel_counts) {
  for (const auto& [kind, count] : sentinel_counts) {
    auto found = std::find_if(evidence.begin(), evidence.end(), [&](const auto& e) { return e.first == kind; });
    if (found != evidence.end()) {
      found->second = std::max(found->second, count);
    } else {
      evidence.emplace_back(kind, count);
    }
  }
}

PackOutcome fandom_ecosystem_map(const PackContext& context, const nlohmann::json& params) {
  auto read = read_params(params, kFandomParams, "{topic, lookback_days?}");
  if (!read) return std::unexpected(read.error());
  const std::string topic = (*read)["topic"];
  const int64_t days = (*read)["lookback_days"];
  if (auto fits = check_lookback(days); !fits) return std::unexpected(fits.error());
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const std::string window_start = util::to_rfc3339(now - std::chrono::days(days));

  std::vector<std::pair<std::string, int64_t>> evidence;
  if (auto vertical = context.vertical("anime-ip")) {
    auto signals = verticals::cached_external_signals(context.db_path.string(), *vertical, topic, std::nullopt);
    if (!signals) return std::unexpected(PackError::storage("vertical: " + signals.error().message()));
    for (const auto& signal : *signals) {
      auto found = std::find_if(evidence.begin(), evidence.end(), [&](const auto& e) { return e.first == signal.source; });
      if (found != evidence.end()) {
        ++found->second;
      } else {
        evidence.emplace_back(signal.source, 1);
      }
    }
  }
  // A store that cannot be read is a failure, not "no Sentinel signals".
  {
    auto conn = open_db(context);
    if (!conn) return std::unexpected(conn.error());
    auto kinds = sentinel::topic_kind_counts(*conn, context.user_id, topic, window_start);
    if (!kinds) return std::unexpected(PackError::storage("sentinel signals: " + kinds.error().text));
    merge_evidence(evidence, *kinds);
  }
  if (evidence.empty()) {
    return std::unexpected(PackError::invalid_params(fmt::format("'{}' の signals がゼロ(vertical + sentinel 共に)", topic)));
  }

  const std::vector<PlatformPresence> platforms = platform_presence(evidence);
  uint32_t total = 0;
  for (const PlatformPresence& p : platforms) total += p.signal_count;
  const std::vector<std::string> missing = missing_critical_channels(platforms);

  auto provider = choose_provider(context, Tier::Gold, WhenNoProvider::NoGoldTier);
  if (!provider) return std::unexpected(provider.error());
  const std::string user = fmt::format("topic: {}\nperiod_days: {}\nplatforms: {}\nmissing_critical: {}", topic, days,
                                       fandom_prompt_json(platforms), compact_json(OrderedJson(missing)));
  auto reply = generate(*provider, kFandomSystemPrompt, user, 2500);
  if (!reply) return std::unexpected(reply.error());
  auto out = read_reply(*reply, kFandomReply, kLlmParse);
  if (!out) return std::unexpected(out.error());

  nlohmann::json entries = nlohmann::json::array();
  for (const PlatformPresence& p : platforms) {
    entries.push_back({{"platform", p.platform},
                       {"signal_count", p.signal_count},
                       {"presence_score", static_cast<double>(p.presence_score)},
                       {"level", p.level}});
  }
  nlohmann::json data = {{"topic", topic},
                         {"period_days", days},
                         {"total_signals", total},
                         {"platforms", std::move(entries)},
                         {"missing_critical_channels", missing},
                         {"overrepresented_channels", (*out)["overrepresented_channels"]},
                         {"ecosystem_summary", (*out)["ecosystem_summary"]},
                         {"recommended_actions", (*out)["recommended_actions"]},
                         {"markdown", (*out)["markdown"]}};
  return make_result(std::move(data), 25.0, Tier::Gold, provider->model);
}

}  // namespace quil::packs::marketing
