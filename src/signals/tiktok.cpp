#include "signals/tiktok.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "signals/extract.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text_case.hpp"

namespace quil::signals {
namespace {

constexpr uint64_t kTikTokTimeoutSecs = 20;

const StepTexts kTikTokCcTexts{.send = "tiktok cc http: {}", .status = "tiktok cc status: {}", .body = "tiktok cc body: {}"};
const StepTexts kTikTokVideoTexts{
    .send = "tiktok video http: {}", .status = "tiktok video status: {}", .body = "tiktok video body: {}"};

const nlohmann::json* tiktok_member(const nlohmann::json& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

std::optional<int64_t> tiktok_exact_i64(const nlohmann::json* v) {
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  return v->get<int64_t>();
}

int64_t tiktok_decimal(std::string_view s) {
  std::string_view digits = s;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  // from_chars takes "-" but not "+".
  const std::string_view text = s.starts_with('+') ? s.substr(1) : s;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

TikTokTrendingHashtag tiktok_read_hashtag(const nlohmann::json& entry) {
  TikTokTrendingHashtag tag;
  tag.hashtag_name = tiktok_member(entry, "hashtagName")->get<std::string>();
  if (const nlohmann::json* id = tiktok_member(entry, "hashtagId")) {
    if (id->is_string()) {
      tag.hashtag_id = id->get<std::string>();
    } else if (auto n = tiktok_exact_i64(id)) {
      tag.hashtag_id = std::to_string(*n);
    }
  }
  tag.rank = static_cast<int32_t>(tiktok_exact_i64(tiktok_member(entry, "rank")).value_or(0));
  tag.publish_count = parse_i64(tiktok_member(entry, "publishCnt"));
  tag.video_views = parse_i64(tiktok_member(entry, "videoViews"));
  if (const nlohmann::json* trend = tiktok_member(entry, "trend"); trend != nullptr && trend->is_array()) {
    for (const nlohmann::json& point : *trend) {
      const int64_t time = parse_i64(tiktok_member(point, "time"));
      if (time == 0) continue;
      const nlohmann::json* value = tiktok_member(point, "value");
      tag.trend.push_back(TikTokTrendPoint{.time = time, .value = value != nullptr && value->is_number() ? value->get<double>() : 0.0});
    }
  }
  return tag;
}

}  // namespace

int64_t parse_i64(const nlohmann::json* value) {
  if (value == nullptr) return 0;
  if (auto exact = tiktok_exact_i64(value)) return *exact;
  if (value->is_number()) {
    const double d = value->get<double>();
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  if (value->is_string()) return tiktok_decimal(value->get_ref<const std::string&>());
  return 0;
}

std::vector<TikTokTrendingHashtag> parse_trending_from_html(std::string_view html) {
  static const Pattern kNextData(R"re((?s)<script id="__NEXT_DATA__"[^>]*>(.*?)</script>)re");
  std::vector<TikTokTrendingHashtag> tags;
  auto m = kNextData.find(html);
  if (!m) return tags;
  auto data = util::parse_json(m->group(1));
  if (!data) return tags;
  const nlohmann::json* queries = json_member_path(*data, "/props/pageProps/dehydratedState/queries");
  if (queries == nullptr || !queries->is_array()) return tags;
  for (const nlohmann::json& query : *queries) {
    const nlohmann::json* pages = json_member_path(query, "/state/data/pages");
    if (pages == nullptr || !pages->is_array() || pages->empty()) continue;
    const nlohmann::json* list = tiktok_member((*pages)[0], "list");
    if (list == nullptr || !list->is_array()) continue;
    for (const nlohmann::json& entry : *list) {
      const nlohmann::json* name = tiktok_member(entry, "hashtagName");
      if (name == nullptr || !name->is_string() || name->get_ref<const std::string&>().empty()) continue;
      tags.push_back(tiktok_read_hashtag(entry));
    }
    break;
  }
  return tags;
}

std::optional<TikTokVideoStats> parse_video_stats_from_html(std::string_view html) {
  static const Pattern kRehydration(R"re((?s)<script id="__UNIVERSAL_DATA_FOR_REHYDRATION__"[^>]*>(.*?)</script>)re");
  auto m = kRehydration.find(html);
  if (!m) return std::nullopt;
  auto data = util::parse_json(m->group(1));
  if (!data) return std::nullopt;
  const nlohmann::json* item = json_member_path(*data, "/__DEFAULT_SCOPE__/webapp.video-detail/itemInfo/itemStruct");
  if (item == nullptr) return std::nullopt;
  const nlohmann::json* stats = tiktok_member(*item, "stats");
  if (stats == nullptr) return std::nullopt;
  const nlohmann::json* stats_v2 = tiktok_member(*item, "statsV2");
  TikTokVideoStats out;
  if (const nlohmann::json* id = tiktok_member(*item, "id"); id != nullptr && id->is_string()) out.video_id = id->get<std::string>();
  if (const nlohmann::json* author = json_member_path(*item, "/author/uniqueId"); author != nullptr && author->is_string()) {
    out.author = author->get<std::string>();
  }
  auto count = [&](std::string_view key) -> int64_t {
    if (stats_v2 != nullptr) {
      const nlohmann::json* v2 = tiktok_member(*stats_v2, key);
      if (v2 != nullptr && v2->is_string()) return tiktok_decimal(v2->get_ref<const std::string&>());
    }
    return tiktok_exact_i64(tiktok_member(*stats, key)).value_or(0);
  };
  out.like_count = count("diggCount");
  out.play_count = count("playCount");
  out.comment_count = count("commentCount");
  out.share_count = count("shareCount");
  out.collect_count = count("collectCount");
  return out;
}

TikTokClient::TikTokClient(TikTokOptions options)
    : ads_(std::move(options.ads), SourceHttp::own(kTikTokTimeoutSecs, kSafariUserAgent)),
      web_(std::move(options.web), SourceHttp::own(kTikTokTimeoutSecs, kSafariUserAgent)),
      search_(std::move(options.search)),
      sleep_(std::move(options.sleep)) {}

SourceResult<std::vector<TikTokTrendingHashtag>> TikTokClient::fetch_top_trending() const {
  auto text = ads_.get("/business/creativecenter/inspiration/popular/hashtag/pc/en", {{"Accept-Language", "en-US,en;q=0.9"}});
  if (!text) return std::unexpected(source_error(text.error(), kTikTokCcTexts));
  return parse_trending_from_html(*text);
}

SourceResult<std::vector<TikTokTrendingHashtag>> TikTokClient::fetch_for_aliases(
    const std::vector<std::string>& aliases) const {
  auto tags = fetch_top_trending();
  if (!tags) return tags;
  std::vector<std::string> lowered;
  for (const std::string& alias : aliases) {
    if (!alias.empty()) lowered.push_back(util::unicode_lower(alias));
  }
  std::vector<TikTokTrendingHashtag> kept;
  for (TikTokTrendingHashtag& tag : *tags) {
    const std::string name = util::unicode_lower(tag.hashtag_name);
    for (const std::string& alias : lowered) {
      if (!alias.empty() && name.find(alias) != std::string::npos) {
        kept.push_back(std::move(tag));
        break;
      }
    }
  }
  return kept;
}

SourceResult<TikTokVideoStats> TikTokClient::fetch_video_stats(std::string_view url) const {
  if (!on_site(url, web_.base())) {
    return std::unexpected(SourceError{.text = fmt::format("tiktok video http: address refused: not a page of {}", web_.base()),
                                       .kind = ErrorKind::InvalidInput});
  }
  auto text = get_outside(web_, url, {{"Accept-Language", "en-US,en;q=0.9"}, {"Referer", web_.base() + "/"}});
  if (!text) return std::unexpected(source_error(text.error(), kTikTokVideoTexts));
  auto stats = parse_video_stats_from_html(*text);
  if (!stats) {
    return std::unexpected(
        SourceError{.text = "tiktok video: stats payload not found in HTML", .kind = ErrorKind::ServiceFailed});
  }
  return std::move(*stats);
}

SourceResult<std::vector<TikTokVideoStats>> TikTokClient::search_videos_via_web(std::string_view query,
                                                                                size_t limit) const {
  const std::string domain = site_domain(web_.base());
  auto results = ddg_search(fmt::format("site:{} {}", domain, query), 2 * limit, search_);
  if (!results) return std::unexpected(results.error());
  std::vector<TikTokVideoStats> videos;
  size_t kept = 0;
  for (const std::string& address : *results) {
    if (kept >= limit) break;
    if (address.find("/video/") == std::string::npos || address.find(domain) == std::string::npos) continue;
    ++kept;
    auto stats = fetch_video_stats(address);
    if (stats) {
      videos.push_back(std::move(*stats));
    } else {
      util::logger("quil::signals::tiktok")
          ->warn("[tiktok] fetch_video_stats {}: {}", util::escape_for_log(address), util::escape_for_log(stats.error().text));
    }
    sleep_(kTikTokPagePause);
  }
  return videos;
}

}  // namespace quil::signals
