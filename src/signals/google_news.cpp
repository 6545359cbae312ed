#include "signals/google_news.hpp"

#include "signals/extract.hpp"
#include "util/html_text.hpp"

namespace quil::signals {
namespace {

constexpr uint64_t kGoogleNewsTimeoutSecs = 15;
constexpr size_t kGoogleNewsMaxItems = 20;

const Pattern& news_item_pattern() {
  static const Pattern p(R"re((?s)<item>(.*?)</item>)re");
  return p;
}
const Pattern& news_title_pattern() {
  static const Pattern p(R"re((?s)<title>(?:<!\[CDATA\[)?(.*?)(?:\]\]>)?</title>)re");
  return p;
}
const Pattern& news_link_pattern() {
  static const Pattern p(R"re((?s)<link>(.*?)</link>)re");
  return p;
}
const Pattern& news_date_pattern() {
  static const Pattern p(R"re((?s)<pubDate>(.*?)</pubDate>)re");
  return p;
}
const Pattern& news_description_pattern() {
  static const Pattern p(R"re((?s)<description>(?:<!\[CDATA\[)?(.*?)(?:\]\]>)?</description>)re");
  return p;
}

// Group 1 of the first match, trimmed; empty when there is none. Outside a
// CDATA section the feed's XML escapes its text ("Frieren &amp; Fern&#39;s"):
// those references are read.
std::string news_field(const Pattern& pattern, std::string_view item) {
  auto m = pattern.find(item);
  if (!m) return std::string();
  const std::string text = trimmed(m->group(1));
  if (m->group(0).find("<![CDATA[") != std::string_view::npos) return text;
  return util::decode_character_references(text);
}

}  // namespace

std::string_view news_country(std::string_view lang) {
  if (lang == "ko") return "KR";
  if (lang == "zh") return "TW";
  if (lang == "es") return "ES";
  return "US";
}

GoogleNewsClient::GoogleNewsClient(GoogleNewsOptions options)
    : endpoint_(std::move(options.address), SourceHttp::own(kGoogleNewsTimeoutSecs, kApiUserAgent)) {}

SourceResult<std::vector<NewsHit>> GoogleNewsClient::search(std::string_view query, std::string_view lang) const {
  const std::string country(news_country(lang));
  const std::string code = urlencode(lang);
  auto text = endpoint_.get("/rss/search?q=" + urlencode(query) + "&hl=" + code + "&gl=" + country + "&ceid=" +
                            country + ":" + code);
  if (!text) {
    return std::unexpected(source_error(text.error(), StepTexts{.send = "google news request error: {}",
                                                                .status = "google news HTTP {}",
                                                                .body = "google news body read: {}"}));
  }
  return parse_rss(*text, lang);
}

std::vector<NewsHit> parse_rss(std::string_view feed, std::string_view lang) {
  std::vector<NewsHit> hits;
  for (const Pattern::Match& item : news_item_pattern().all(feed, kGoogleNewsMaxItems)) {
    const std::string_view inside = item.group(1);
    NewsHit hit{.title = news_field(news_title_pattern(), inside),
                .url = news_field(news_link_pattern(), inside),
                .published_at = news_field(news_date_pattern(), inside)};
    if (hit.title.empty() && hit.url.empty()) continue;
    if (auto d = news_description_pattern().find(inside)) {
      // An escaped description is HTML once its XML escapes are read.
      const bool cdata = d->group(0).find("<![CDATA[") != std::string_view::npos;
      hit.description = strip_tags(cdata ? std::string(d->group(1)) : util::decode_character_references(d->group(1)));
    }
    hit.lang = std::string(lang);
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace quil::signals
