#include "signals/instagram.hpp"

#include <fmt/format.h>

#include <re2/re2.h>

#include "signals/extract.hpp"
#include "util/log.hpp"

namespace quil::signals {
namespace {

constexpr uint64_t kInstagramTimeoutSecs = 15;

const StepTexts kInstagramTexts{.send = "request: {}", .status = "HTTP {}", .body = "body: {}"};

}  // namespace

std::optional<std::string> extract_meta(std::string_view html, std::string_view property) {
  const Pattern pattern(fmt::format(R"re(<meta\s+property="{}"\s+content="([^"]+)")re", RE2::QuoteMeta(property)));
  auto m = pattern.find(html);
  if (!m) return std::nullopt;
  return html_decode(m->group(1));
}

InstagramClient::InstagramClient(InstagramOptions options)
    : endpoint_(std::move(options.address), SourceHttp::own(kInstagramTimeoutSecs, kSafariUserAgent)),
      search_(std::move(options.search)),
      sleep_(std::move(options.sleep)) {}

SourceResult<InstagramPost> InstagramClient::fetch_og(std::string_view url) const {
  if (!on_site(url, endpoint_.base())) {
    return std::unexpected(SourceError{.text = fmt::format("request: address refused: not a page of {}", endpoint_.base()),
                                       .kind = ErrorKind::InvalidInput});
  }
  auto text = get_outside(endpoint_, url);
  if (!text) return std::unexpected(source_error(text.error(), kInstagramTexts));
  return InstagramPost{.url = std::string(url),
                       .title = extract_meta(*text, "og:title").value_or(""),
                       .description = extract_meta(*text, "og:description").value_or(""),
                       .image_url = extract_meta(*text, "og:image")};
}

SourceResult<std::vector<InstagramPost>> InstagramClient::search_posts(std::string_view query, size_t limit) const {
  const std::string domain = site_domain(endpoint_.base());
  auto results = ddg_search(fmt::format("site:{} {}", domain, query), limit, search_);
  if (!results) return std::unexpected(results.error());
  std::vector<InstagramPost> posts;
  size_t kept = 0;
  for (const std::string& address : *results) {
    if (kept >= limit) break;
    if (address.find(domain + "/p/") == std::string::npos && address.find(domain + "/reel/") == std::string::npos) continue;
    ++kept;
    auto post = fetch_og(address);
    if (post) {
      posts.push_back(std::move(*post));
    } else {
      util::logger("quil::signals::instagram")
          ->warn("[instagram] fetch_og {}: {}", util::escape_for_log(address), util::escape_for_log(post.error().text));
    }
    sleep_(kInstagramPagePause);
  }
  return posts;
}

}  // namespace quil::signals
