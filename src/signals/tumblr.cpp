#include "signals/tumblr.hpp"

#include <fmt/format.h>

#include "signals/extract.hpp"
#include "util/text_case.hpp"

namespace quil::signals {
namespace {

constexpr uint64_t kTumblrTimeoutSecs = 15;
constexpr size_t kTumblrMostItems = 20;

std::string tumblr_first(const Pattern& pattern, std::string_view item) {
  auto m = pattern.find(item);
  return m ? trimmed(m->group(1)) : std::string();
}

}  // namespace

std::string normalize_tag(std::string_view tag) {
  std::string lower = util::unicode_lower(tag);
  for (char& c : lower) {
    if (c == ' ') c = '-';
  }
  return lower;
}

std::vector<TumblrPost> parse_tumblr_rss(std::string_view xml, std::string_view tag) {
  static const Pattern kItem(R"re((?s)<item>(.*?)</item>)re");
  static const Pattern kTitle(R"re((?s)<title>(?:<!\[CDATA\[)?(.*?)(?:\]\]>)?</title>)re");
  static const Pattern kLink(R"re((?s)<link>(.*?)</link>)re");
  static const Pattern kDate(R"re((?s)<pubDate>(.*?)</pubDate>)re");
  static const Pattern kDescription(R"re((?s)<description>(?:<!\[CDATA\[)?(.*?)(?:\]\]>)?</description>)re");
  std::vector<TumblrPost> posts;
  for (const Pattern::Match& m : kItem.all(xml, kTumblrMostItems)) {
    const std::string_view item = m.group(1);
    TumblrPost post{.title = tumblr_first(kTitle, item),
                    .url = tumblr_first(kLink, item),
                    .description = cut_chars(strip_tags(tumblr_first(kDescription, item)), 600),
                    .published_at = tumblr_first(kDate, item),
                    .tag = std::string(tag)};
    if (post.title.empty() && post.url.empty()) continue;
    posts.push_back(std::move(post));
  }
  return posts;
}

TumblrClient::TumblrClient(TumblrOptions options)
    : endpoint_(std::move(options.address), SourceHttp::own(kTumblrTimeoutSecs, kApiUserAgent)) {}

SourceResult<std::vector<TumblrPost>> TumblrClient::fetch_tag(std::string_view tag) const {
  const std::string normalized = normalize_tag(tag);
  const std::string encoded = urlencoding_simple(normalized);
  const std::string paths[] = {"/tagged/" + encoded + "/rss", "/tagged/" + encoded + ".rss", "/search/" + encoded + "/rss"};
  SourceError last;
  for (const std::string& path : paths) {
    const std::string address = endpoint_.base() + path;
    auto text = endpoint_.get(path);
    if (text) return parse_tumblr_rss(*text, normalized);
    const FetchError& e = text.error();
    switch (e.step) {
      case FetchError::Step::Send: last = SourceError{fmt::format("tumblr http {}: {}", address, e.text), e.kind()}; break;
      case FetchError::Step::Status: last = SourceError{fmt::format("tumblr status: {} for {}", e.text, address), e.kind()}; break;
      case FetchError::Step::Body: last = SourceError{fmt::format("tumblr body: {}", e.text), e.kind()}; break;
    }
  }
  return std::unexpected(last);
}

}  // namespace quil::signals
