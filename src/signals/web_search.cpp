#include "signals/web_search.hpp"

#include "signals/extract.hpp"

namespace quil::signals {
namespace {

constexpr uint64_t kWebSearchTimeoutSecs = 15;

const Pattern& ddg_link_pattern() {
  static const Pattern p(R"re(<a[^>]*class="result__a"[^>]*href="([^"]+)")re");
  return p;
}

std::string result_address(std::string_view target) {
  if (const size_t at = target.find("uddg="); at != target.npos) {
    std::string_view value = target.substr(at + 5);
    value = value.substr(0, value.find('&'));
    return percent_decode(value);
  }
  if (target.starts_with("//")) return "https:" + std::string(target);
  return std::string(target);
}

}  // namespace

SourceResult<std::vector<std::string>> ddg_search(std::string_view query, size_t max_results,
                                                  const WebSearchOptions& options) {
  auto client = http::Client::build(kWebSearchTimeoutSecs);
  if (!client) return std::unexpected(SourceError{.text = "ddg client build: " + client.error().detail});
  const SourceEndpoint endpoint(options.address,
                                SourceHttp{.client = std::move(*client), .user_agent = std::string(kSafariUserAgent)});
  auto page = endpoint.get("/html/?q=" + form_urlencode(query) + "&kl=us-en");
  if (!page) {
    return std::unexpected(
        source_error(page.error(), StepTexts{.send = "ddg request: {}", .status = "ddg HTTP {}", .body = "ddg body: {}"}));
  }
  return parse_ddg_results(*page, max_results);
}

std::vector<std::string> parse_ddg_results(std::string_view page, size_t max_results) {
  std::vector<std::string> out;
  if (max_results == 0) return out;
  const size_t looked_at = max_results > SIZE_MAX / 2 ? SIZE_MAX : max_results * 2;
  for (const Pattern::Match& link : ddg_link_pattern().all(page, looked_at)) {
    std::string address = result_address(link.group(1));
    if (address.size() >= 4 && address.starts_with("http")) out.push_back(std::move(address));
    if (out.size() >= max_results) break;
  }
  return out;
}

}  // namespace quil::signals
