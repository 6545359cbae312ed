#include "signals/youtube.hpp"

#include <fmt/format.h>

#include "security/key_manager.hpp"
#include "signals/extract.hpp"
#include "signals/json_in.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace quil::signals {
namespace {

constexpr uint64_t kYouTubeTimeoutSecs = 20;
constexpr size_t kYouTubeBodyChars = 200;

// The key written over wherever a text might echo it.
std::string youtube_without_key(std::string text, std::string_view key) {
  if (key.empty()) return text;
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 3)) text.replace(at, key.size(), "***");
  return text;
}

std::string youtube_video_url(const std::optional<std::string>& video_id) {
  return fmt::format("{}/watch?v={}", kYouTubeWebBase, form_urlencode(*video_id));
}

YouTubeHit youtube_read_item(const JsonIn& item) {
  const JsonIn id = item.required("id");
  const JsonIn snippet = item.required("snippet");
  YouTubeHit hit;
  hit.video_id = id.opt_str("videoId");
  hit.channel_id = id.opt_str("channelId");
  hit.title = snippet.req_str("title");
  hit.description = snippet.req_str("description");
  hit.channel_title = snippet.req_str("channelTitle");
  hit.published_at = snippet.req_str("publishedAt");
  if (hit.video_id) hit.url = youtube_video_url(hit.video_id);
  return hit;
}

std::vector<YouTubeHit> youtube_read_items(const JsonIn& root) {
  std::vector<YouTubeHit> hits;
  for (const JsonIn& item : root.required("items").items()) hits.push_back(youtube_read_item(item));
  return hits;
}

// A decimal count as the statistics write it: an optional sign, then ASCII
// digits only, within 64 bits.
std::optional<int64_t> youtube_parse_count(std::string_view text) {
  size_t at = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (at == text.size()) return std::nullopt;
  const bool negative = text[0] == '-';
  uint64_t value = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

std::string youtube_count(const std::optional<JsonIn>& statistics, std::string_view key) {
  if (!statistics) return "?";
  return statistics->opt_str(key).value_or("?");
}

}  // namespace

YouTubeClient::YouTubeClient(YouTubeOptions options)
    : api_key_(std::move(options.api_key)),
      endpoint_(std::move(options.address), SourceHttp::shared(kYouTubeTimeoutSecs)),
      now_(std::move(options.now)) {}

std::optional<YouTubeClient> YouTubeClient::from_env(const security::KeyManager* keys) {
  auto key = security::service_key(keys, kYouTubeKeySecret);
  if (!key || key->empty()) return std::nullopt;
  return YouTubeClient(YouTubeOptions{.api_key = std::move(*key)});
}

VerticalError YouTubeClient::parse_error(std::string_view what, std::string_view why) const {
  return VerticalError{.kind = VerticalError::Kind::Message,
                       .text = youtube_without_key(fmt::format("{} parse: {}", what, why), api_key_)};
}

std::expected<std::string, FetchError> YouTubeClient::fetch(const std::string& path_and_query) const {
  return endpoint_.get(path_and_query, {{"X-Goog-Api-Key", api_key_}});
}

VerticalError YouTubeClient::failure(std::string_view what, const FetchError& e) const {
  switch (e.step) {
    case FetchError::Step::Send:
      return VerticalError{
          .kind = e.kind() == ErrorKind::Network ? VerticalError::Kind::Network : VerticalError::Kind::Message,
          .text = youtube_without_key(e.text, api_key_)};
    case FetchError::Step::Status:
      return VerticalError{
          .kind = VerticalError::Kind::DataSource,
          .text = youtube_without_key(fmt::format("{} http {}: {}", what, e.text, cut_chars(e.body, kYouTubeBodyChars)),
                                      api_key_),
          .status = e.status};
    case FetchError::Step::Body: break;
  }
  return parse_error(what, e.text);
}

std::expected<std::string, VerticalError> YouTubeClient::get(std::string_view what,
                                                             const std::string& path_and_query) const {
  auto text = fetch(path_and_query);
  if (!text) return std::unexpected(failure(what, text.error()));
  return std::move(*text);
}

YouTubeResult<std::vector<YouTubeHit>> YouTubeClient::search(std::string_view query, uint32_t max_results) const {
  const uint32_t n = std::clamp<uint32_t>(max_results, 1, 25);
  auto text = get("youtube", fmt::format("/youtube/v3/search?part=snippet&type=video&order=date&maxResults={}&q={}", n,
                                         form_urlencode(query)));
  if (!text) return std::unexpected(text.error());
  std::vector<YouTubeHit> hits;
  auto done = read_answer(*text, [&](const JsonIn& root) { hits = youtube_read_items(root); });
  if (!done) return std::unexpected(parse_error("youtube", done.error()));
  return hits;
}

YouTubeResult<std::pair<std::vector<YouTubeHit>, std::optional<std::string>>> YouTubeClient::search_historical(
    std::string_view query, const std::optional<std::string>& published_after,
    const std::optional<std::string>& published_before, const std::optional<std::string>& page_token) const {
  std::string path = "/youtube/v3/search?part=snippet&type=video&order=date&maxResults=50&q=" + form_urlencode(query);
  if (published_after) path += "&publishedAfter=" + form_urlencode(*published_after);
  if (published_before) path += "&publishedBefore=" + form_urlencode(*published_before);
  if (page_token) path += "&pageToken=" + form_urlencode(*page_token);
  auto text = get("youtube historical", path);
  if (!text) return std::unexpected(text.error());
  std::pair<std::vector<YouTubeHit>, std::optional<std::string>> page;
  auto done = read_answer(*text, [&](const JsonIn& root) {
    page.first = youtube_read_items(root);
    page.second = root.opt_str("nextPageToken");
  });
  if (!done) return std::unexpected(parse_error("youtube historical", done.error()));
  return page;
}

namespace {

// The first channel of an answer, its description led by its counts.
struct YouTubeChannel {
  std::string id;
  std::string title;
  std::string description;
  std::optional<JsonIn> statistics;
  std::optional<std::string> uploads;
};

// Every channel of the answer must read; only the first counts.
std::expected<std::optional<YouTubeChannel>, std::string> youtube_first_channel(std::string_view text) {
  std::optional<YouTubeChannel> first;
  auto done = read_answer(text, [&](const JsonIn& root) {
    auto items = root.optional("items");
    if (!items) return;
    for (const JsonIn& item : items->items()) {
      YouTubeChannel channel{.id = item.req_str("id")};
      const JsonIn snippet = item.required("snippet");
      channel.title = snippet.req_str("title");
      channel.description = snippet.req_str("description");
      channel.statistics = item.optional("statistics");
      if (channel.statistics) {
        for (std::string_view key : {"subscriberCount", "viewCount", "videoCount"}) channel.statistics->opt_str(key);
      }
      if (auto details = item.optional("contentDetails")) {
        channel.uploads = details->required("relatedPlaylists").req_str("uploads");
      }
      if (!first) {
        channel.description = fmt::format("subscribers={} views={} videos={}  {}",
                                          youtube_count(channel.statistics, "subscriberCount"),
                                          youtube_count(channel.statistics, "viewCount"),
                                          youtube_count(channel.statistics, "videoCount"),
                                          cut_chars(channel.description, 200));
        channel.statistics.reset();  // points into the parsed answer, which ends here
        first = std::move(channel);
      }
    }
  });
  if (!done) return std::unexpected(done.error());
  return first;
}

// The videos of an uploads playlist answer, each credited to the channel.
std::expected<void, std::string> youtube_read_uploads(std::string_view text, const YouTubeHit& channel,
                                                      std::vector<YouTubeHit>& hits) {
  return read_answer(text, [&](const JsonIn& root) {
    auto items = root.optional("items");
    if (!items) return;
    for (const JsonIn& item : items->items()) {
      const JsonIn snippet = item.required("snippet");
      YouTubeHit video;
      video.title = snippet.req_str("title");
      video.description = snippet.req_str("description");
      video.published_at = snippet.req_str("publishedAt");
      video.video_id = snippet.required("resourceId").opt_str("videoId");
      video.channel_id = channel.channel_id;
      video.channel_title = channel.channel_title;
      if (video.video_id) video.url = youtube_video_url(video.video_id);
      hits.push_back(std::move(video));
    }
  });
}

}  // namespace

YouTubeResult<std::vector<YouTubeHit>> YouTubeClient::fetch_channel_with_videos(
    const std::optional<std::string>& handle, const std::optional<std::string>& channel_id, uint32_t max_videos) const {
  std::vector<YouTubeHit> hits;
  if (api_key_.empty() || (!handle && !channel_id)) return hits;
  std::string path = "/youtube/v3/channels?part=" + form_urlencode("snippet,statistics,contentDetails");
  path += handle ? "&forHandle=" + form_urlencode(*handle) : "&id=" + form_urlencode(*channel_id);
  auto text = get("youtube channels", path);
  if (!text) return std::unexpected(text.error());
  auto first = youtube_first_channel(*text);
  if (!first) return std::unexpected(parse_error("youtube channels", first.error()));
  if (!*first) return hits;
  const YouTubeChannel& channel = **first;
  YouTubeHit summary{.channel_id = channel.id,
                     .title = channel.title,
                     .description = channel.description,
                     .channel_title = channel.title,
                     .published_at = util::to_rfc3339(now_()),
                     .url = fmt::format("{}/channel/{}", kYouTubeWebBase, form_urlencode(channel.id))};
  hits.push_back(summary);
  if (!channel.uploads) return hits;
  const std::string playlist = *channel.uploads;
  const uint32_t n = std::clamp<uint32_t>(max_videos, 1, 50);
  auto listed = fetch(fmt::format("/youtube/v3/playlistItems?part=snippet&maxResults={}&playlistId={}", n,
                                  form_urlencode(playlist)));
  if (!listed) {
    const FetchError& e = listed.error();
    if (e.step != FetchError::Step::Status) return std::unexpected(failure("youtube playlistItems", e));
    auto log = util::logger("quil::signals::youtube");
    if (log->should_log(spdlog::level::warn)) {
      log->warn("youtube playlistItems http {} for playlist {}: {}", e.text, util::escape_for_log(playlist),
                util::escape_for_log(youtube_without_key(cut_chars(e.body, kYouTubeBodyChars), api_key_)));
    }
    return hits;
  }
  if (auto done = youtube_read_uploads(*listed, summary, hits); !done) {
    return std::unexpected(parse_error("youtube playlistItems", done.error()));
  }
  return hits;
}

YouTubeResult<std::optional<int64_t>> YouTubeClient::fetch_view_count(std::string_view video_id) const {
  auto text = get("youtube videos", "/youtube/v3/videos?part=statistics&id=" + form_urlencode(video_id));
  if (!text) return std::unexpected(text.error());
  std::optional<std::string> count;
  auto done = read_answer(*text, [&](const JsonIn& root) {
    auto items = root.optional("items");
    if (!items) return;
    auto list = items->items();
    if (list.empty()) return;
    count = list.front().required("statistics").object().opt_str("viewCount");
  });
  if (!done) return std::unexpected(parse_error("youtube videos", done.error()));
  if (!count) return std::optional<int64_t>();
  return youtube_parse_count(*count);
}

}  // namespace quil::signals
