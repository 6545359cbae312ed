#include "signals/animesuki.hpp"

#include "signals/extract.hpp"

namespace quil::signals {
namespace {

constexpr uint64_t kAnimeSukiTimeoutSecs = 15;
constexpr size_t kAnimeSukiMaxItems = 25;
constexpr size_t kAnimeSukiSnippetChars = 400;

const Pattern& suki_item_pattern() {
  static const Pattern p(R"re((?s)<li[^>]*id="post_[^"]*"[^>]*>(.*?)</li>)re");
  return p;
}
const Pattern& suki_thread_pattern() {
  static const Pattern p(R"re(<a[^>]*class="title"[^>]*href="([^"]+)"[^>]*>([^<]+)</a>)re");
  return p;
}
const Pattern& suki_author_pattern() {
  static const Pattern p(R"re(<a[^>]*class="username"[^>]*>([^<]+)</a>)re");
  return p;
}
const Pattern& suki_forum_pattern() {
  static const Pattern p(R"re(<span[^>]*class="forum"[^>]*>([^<]+)</span>)re");
  return p;
}
const Pattern& suki_snippet_pattern() {
  static const Pattern p(R"re((?s)<div[^>]*class="snippet"[^>]*>(.*?)</div>)re");
  return p;
}

std::string suki_field(const Pattern& pattern, std::string_view item) {
  auto m = pattern.find(item);
  return m ? trimmed(m->group(1)) : std::string();
}

}  // namespace

AnimeSukiClient::AnimeSukiClient(AnimeSukiOptions options)
    : endpoint_(std::move(options.address), SourceHttp::own(kAnimeSukiTimeoutSecs, kSafariUserAgent)) {}

SourceResult<std::vector<AnimeSukiHit>> AnimeSukiClient::search(std::string_view query) const {
  auto text = endpoint_.get("/search.php?do=process&query=" + urlencode(query) + "&showposts=0");
  if (!text) {
    return std::unexpected(source_error(
        text.error(), StepTexts{.send = "animesuki request: {}", .status = "animesuki HTTP {}", .body = "animesuki body: {}"}));
  }
  return animesuki::parse_results(*text, endpoint_.base());
}

std::vector<AnimeSukiHit> animesuki::parse_results(std::string_view page, std::string_view base) {
  std::vector<AnimeSukiHit> hits;
  for (const Pattern::Match& item : suki_item_pattern().all(page, kAnimeSukiMaxItems)) {
    const std::string_view inside = item.group(1);
    auto link = suki_thread_pattern().find(inside);
    if (!link) continue;
    AnimeSukiHit hit{.title = trimmed(link->group(2))};
    if (hit.title.empty()) continue;
    const std::string_view target = link->group(1);
    hit.url = target.starts_with("http") ? std::string(target) : std::string(base) + "/" + std::string(target);
    hit.author = suki_field(suki_author_pattern(), inside);
    hit.forum = suki_field(suki_forum_pattern(), inside);
    if (auto s = suki_snippet_pattern().find(inside)) hit.snippet = cut_chars(strip_tags(s->group(1)), kAnimeSukiSnippetChars);
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace quil::signals
