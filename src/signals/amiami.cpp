#include "signals/amiami.hpp"

#include <unordered_set>

#include "signals/extract.hpp"

namespace quil::signals {
namespace {

constexpr uint64_t kAmiAmiTimeoutSecs = 20;
constexpr size_t kAmiAmiMaxHits = 25;
constexpr size_t kAmiAmiLastBlockBytes = 3000;

const Pattern& shop_link_pattern() {
  static const Pattern p(R"re((?s)<a[^>]*href="/eng/detail/\?gcode=([A-Z0-9-]+)[^"]*"[^>]*>)re");
  return p;
}
const Pattern& shop_alt_pattern() {
  static const Pattern p(R"re(alt="([^"]+)")re");
  return p;
}
const Pattern& shop_image_pattern() {
  static const Pattern p(R"re(src="(https?://[^"]+\.(?:jpg|jpeg|png|webp))")re");
  return p;
}
const Pattern& shop_price_pattern() {
  static const Pattern p(R"re((?s)<p[^>]*class="[^"]*price[^"]*"[^>]*>(.*?)</p>)re");
  return p;
}
const Pattern& shop_status_pattern() {
  static const Pattern p(R"re(class="[^"]*status[^"]*"[^>]*>([^<]+)<)re");
  return p;
}

// The end of the last item's block: 3000 bytes on, moved back to the start
// of a character when that falls inside one.
size_t last_block_end(std::string_view page, size_t start) {
  if (page.size() - start <= kAmiAmiLastBlockBytes) return page.size();
  size_t end = start + kAmiAmiLastBlockBytes;
  while (end > start && (static_cast<unsigned char>(page[end]) & 0xC0) == 0x80) --end;
  return end;
}

}  // namespace

std::string amiami::urlencode(std::string_view text) { return signals::urlencode(text); }

AmiAmiClient::AmiAmiClient(AmiAmiOptions options)
    : endpoint_(std::move(options.address), SourceHttp::own(kAmiAmiTimeoutSecs, kChromeUserAgent)) {}

SourceResult<std::vector<AmiAmiHit>> AmiAmiClient::search(std::string_view text) const {
  auto page = endpoint_.get("/eng/search/list/?s_keywords=" + amiami::urlencode(text),
                            {{"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
                             {"Accept-Language", "ja-JP,ja;q=0.9,en-US;q=0.8,en;q=0.7"}});
  if (!page) {
    return std::unexpected(source_error(
        page.error(), StepTexts{.send = "amiami request: {}", .status = "amiami HTTP {}", .body = "amiami body: {}"}));
  }
  return amiami::parse_search(*page, endpoint_.base());
}

std::vector<AmiAmiHit> amiami::parse_search(std::string_view page, std::string_view base) {
  std::vector<AmiAmiHit> hits;
  std::unordered_set<std::string_view> seen;
  // Links are walked lazily, one ahead, so a page of endless links costs
  // no more than the 25 items it yields need.
  std::optional<Pattern::Match> link = shop_link_pattern().find(page);
  while (link && hits.size() < kAmiAmiMaxHits) {
    std::optional<Pattern::Match> next = shop_link_pattern().find(page, link->end);
    const std::string_view code = link->group(1);
    if (seen.insert(code).second) {
      const size_t end = next ? next->begin : last_block_end(page, link->end);
      const std::string_view block = page.substr(link->end, end - link->end);
      auto alt = shop_alt_pattern().find(block);
      std::string title = alt ? trimmed(alt->group(1)) : std::string();
      if (!title.empty()) {
        AmiAmiHit hit{.title = std::move(title),
                      .url = std::string(base) + "/eng/detail/?gcode=" + std::string(code),
                      .item_code = std::string(code)};
        if (auto image = shop_image_pattern().find(block)) hit.thumbnail = std::string(image->group(1));
        if (auto price = shop_price_pattern().find(block)) hit.price_text = strip_tags(price->group(1));
        if (auto status = shop_status_pattern().find(block)) hit.status = trimmed(status->group(1));
        hits.push_back(std::move(hit));
      }
    }
    link = std::move(next);
  }
  return hits;
}

}  // namespace quil::signals
