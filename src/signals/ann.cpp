#include "signals/ann.hpp"

#include "signals/extract.hpp"

namespace quil::signals {
namespace {

constexpr uint64_t kAnnTimeoutSecs = 15;
constexpr size_t kAnnMaxHits = 25;
constexpr size_t kAnnSummaryChars = 400;

const Pattern& ann_headline_pattern() {
  static const Pattern p(R"re((?s)<a href="(/news/[^"]+)"[^>]*>\s*<h3[^>]*>([^<]+)</h3>)re");
  return p;
}
const Pattern& ann_time_pattern() {
  static const Pattern p(R"re(datetime="([^"]+)")re");
  return p;
}
const Pattern& ann_paragraph_pattern() {
  static const Pattern p(R"re((?s)<p>(.*?)</p>)re");
  return p;
}

}  // namespace

AnnClient::AnnClient(AnnOptions options)
    : endpoint_(std::move(options.address), SourceHttp::own(kAnnTimeoutSecs, kSafariUserAgent)) {}

SourceResult<std::vector<AnnHit>> AnnClient::search(std::string_view query) const {
  auto text = endpoint_.get("/news/?search=" + urlencode(query));
  if (!text) {
    return std::unexpected(
        source_error(text.error(), StepTexts{.send = "ann request: {}", .status = "ann HTTP {}", .body = "ann body: {}"}));
  }
  return ann::parse_search(*text, endpoint_.base());
}

std::vector<AnnHit> ann::parse_search(std::string_view page, std::string_view base) {
  // Each article's window ends where the next headline link begins, so the
  // 25th looks for the 26th.
  const std::vector<Pattern::Match> links = ann_headline_pattern().all(page, kAnnMaxHits + 1);
  std::vector<AnnHit> hits;
  for (size_t i = 0; i < links.size() && i < kAnnMaxHits; ++i) {
    std::string title = trimmed(links[i].group(2));
    if (title.empty()) continue;
    const size_t window_end = i + 1 < links.size() ? links[i + 1].begin : page.size();
    const std::string_view window = page.substr(links[i].end, window_end - links[i].end);
    AnnHit hit{.title = std::move(title), .url = std::string(base) + std::string(links[i].group(1))};
    if (auto t = ann_time_pattern().find(window)) hit.published_at = std::string(t->group(1));
    if (auto p = ann_paragraph_pattern().find(window)) hit.summary = cut_chars(strip_tags(p->group(1)), kAnnSummaryChars);
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace quil::signals
