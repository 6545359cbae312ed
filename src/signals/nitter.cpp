#include "signals/nitter.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

#include "http/base_url.hpp"
#include "http/outbound_guard.hpp"
#include "signals/extract.hpp"
#include "util/html_text.hpp"
#include "util/log.hpp"

namespace quil::signals {
namespace {

constexpr uint64_t kNitterTimeoutSecs = 15;
constexpr size_t kNitterShortestPage = 1000;

const StepTexts kNitterTexts{.send = "request: {}", .status = "HTTP {}", .body = "body: {}"};

auto nitter_log() { return util::logger("quil::signals::nitter"); }

std::string nitter_field(const Pattern& pattern, std::string_view item) {
  auto m = pattern.find(item);
  return m ? std::string(m->group(1)) : std::string();
}

int64_t nitter_stat(const Pattern& pattern, std::string_view item) {
  auto m = pattern.find(item);
  return m ? parse_grouped_i64(m->group(1)).value_or(0) : 0;
}

}  // namespace

const std::vector<std::string> kNitterDefaultMirrors = {
    "https://nitter.net",          "https://nitter.privacydev.net", "https://nitter.poast.org",
    "https://nitter.lucabased.xyz", "https://nitter.space",         "https://xcancel.com",
    "https://nitter.tiekoetter.com",
};

std::vector<std::string> nitter_mirrors_from_env() {
  const char* value = std::getenv(std::string(kNitterMirrorsEnv).c_str());
  if (value == nullptr || *value == '\0') return kNitterDefaultMirrors;
  std::vector<std::string> mirrors;
  std::string_view rest(value);
  while (true) {
    const size_t comma = rest.find(',');
    std::string entry(trimmed(rest.substr(0, comma)));
    while (entry.ends_with('/')) entry.pop_back();
    auto url = http::parse_web_url(entry);
    const bool usable = url && (url->scheme == "https" || (url->scheme == "http" && http::is_loopback_host(url->host)));
    if (!entry.empty() && usable) {
      mirrors.push_back(std::move(entry));
    } else if (!entry.empty()) {
      nitter_log()->warn("[nitter] {} names an entry that is not an https address; it is left out", kNitterMirrorsEnv);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return mirrors.empty() ? kNitterDefaultMirrors : mirrors;
}

WorkingMirror& working_mirror_cache() {
  static WorkingMirror slot;
  return slot;
}

std::vector<NitterTweet> parse_nitter_html(std::string_view html, std::string_view mirror, size_t limit) {
  static const Pattern kItem(R"re((?s)<div class="timeline-item">(.*?)</div>\s*</div>\s*</div>)re");
  static const Pattern kHandle(R"re(<a class="username"[^>]*>@(\w+)</a>)re");
  static const Pattern kName(R"re(<a class="fullname"[^>]*>([^<]+)</a>)re");
  static const Pattern kDate(R"re(<span class="tweet-date"><a[^>]*title="([^"]+)")re");
  static const Pattern kContent(R"re((?s)<div class="tweet-content[^"]*">(.*?)</div>)re");
  static const Pattern kLink(R"re(<a class="tweet-link"[^>]*href="([^"]+)")re");
  static const Pattern kReplies(
      R"re(<span class="tweet-stat"><div class="icon-container"><span class="icon-comment"[^>]*></span>([0-9,]+)</div></span>)re");
  static const Pattern kReposts(
      R"re(<span class="tweet-stat"><div class="icon-container"><span class="icon-retweet"[^>]*></span>([0-9,]+)</div></span>)re");
  static const Pattern kLikes(
      R"re(<span class="tweet-stat"><div class="icon-container"><span class="icon-heart"[^>]*></span>([0-9,]+)</div></span>)re");
  std::vector<NitterTweet> tweets;
  for (const Pattern::Match& m : kItem.all(html, limit)) {
    const std::string_view item = m.group(1);
    NitterTweet tweet;
    tweet.handle = nitter_field(kHandle, item);
    tweet.display_name = html_decode(nitter_field(kName, item));
    tweet.date = nitter_field(kDate, item);
    if (auto content = kContent.find(item)) tweet.text = cut_chars(html_decode(util::html_shown_text(content->group(1), util::CharacterReferences::kKeep, "")), 500);
    if (auto link = kLink.find(item)) {
      const std::string_view href = link->group(1);
      tweet.url = href.size() > 3 && href.starts_with("http") ? std::string(href) : fmt::format("{}{}", mirror, href);
    }
    tweet.replies = nitter_stat(kReplies, item);
    tweet.retweets = nitter_stat(kReposts, item);
    tweet.likes = nitter_stat(kLikes, item);
    if (tweet.handle.empty() && tweet.text.empty()) continue;
    tweets.push_back(std::move(tweet));
  }
  return tweets;
}

NitterClient::NitterClient(NitterOptions options)
    : mirrors_(std::move(options.mirrors)),
      endpoint_(SourceAddress::at(""), SourceHttp::own(kNitterTimeoutSecs, kSafariUserAgent)) {}

SourceResult<std::vector<NitterTweet>> NitterClient::try_search(std::string_view mirror, std::string_view query,
                                                                size_t limit) const {
  auto text = endpoint_.send(http::Request::get(fmt::format("{}/search?f=tweets&q={}", mirror, urlencoding_upper(query))));
  if (!text) return std::unexpected(source_error(text.error(), kNitterTexts));
  if (text->size() < kNitterShortestPage) {
    return std::unexpected(SourceError{.text = "response too short (likely error page)", .kind = ErrorKind::ServiceFailed});
  }
  auto tweets = parse_nitter_html(*text, mirror, limit);
  if (tweets.empty()) {
    return std::unexpected(
        SourceError{.text = "no tweets in HTML (parse failure or no results)", .kind = ErrorKind::ServiceFailed});
  }
  return tweets;
}

SourceResult<std::vector<NitterTweet>> NitterClient::search(std::string_view query, size_t limit) const {
  WorkingMirror& slot = working_mirror_cache();
  std::optional<std::string> remembered;
  {
    std::shared_lock read(slot.lock);
    remembered = slot.mirror;
  }
  if (remembered) {
    auto tweets = try_search(*remembered, query, limit);
    if (tweets) return tweets;
    std::unique_lock write(slot.lock);
    slot.mirror.reset();
  }
  SourceError last{.text = "all mirrors failed", .kind = ErrorKind::ServiceFailed};
  for (const std::string& mirror : mirrors_) {
    auto tweets = try_search(mirror, query, limit);
    if (!tweets) {
      last = SourceError{.text = fmt::format("{}: {}", mirror, tweets.error().text), .kind = tweets.error().kind};
      nitter_log()->warn("[nitter] {}", util::escape_for_log(last.text));
      continue;
    }
    {
      std::unique_lock write(slot.lock);
      slot.mirror = mirror;
    }
    nitter_log()->info("[nitter] using mirror: {}", mirror);
    return tweets;
  }
  return std::unexpected(SourceError{.text = fmt::format("all nitter mirrors failed (last: {})", last.text), .kind = last.kind});
}

}  // namespace quil::signals
