#include "http/base_url.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "util/utf8.hpp"

namespace quil::http {
namespace {

struct UrlParts {
  std::string scheme;
  std::string host;
};

// Parsed with curl's own URL parser, so the host checked here is the host
// the request would actually go to (user info, odd IPv4 forms and the like
// are read the same way).
std::optional<UrlParts> parse(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  UrlParts parts;
  for (auto [part, out] : {std::pair{CURLUPART_SCHEME, &parts.scheme}, std::pair{CURLUPART_HOST, &parts.host}}) {
    char* text = nullptr;
    if (curl_url_get(handle.get(), part, &text, 0) != CURLUE_OK) return std::nullopt;
    *out = text;
    curl_free(text);
  }
  return parts;
}

bool is_loopback_host(std::string_view host) {
  if (util::ascii_lower(host) == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    std::string inner(host.substr(1, host.size() - 2));
    in6_addr v6{};
    return inet_pton(AF_INET6, inner.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  in_addr v4{};
  std::string text(host);
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

std::string trim_trailing_slashes(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

}  // namespace

std::expected<std::string, std::string> base_url(std::string_view env_name, std::string_view default_url) {
  std::string name(env_name);
  const char* env = std::getenv(name.c_str());
  std::string url = (env != nullptr && *env != '\0') ? std::string(env) : std::string(default_url);
  auto parts = parse(url);
  if (!parts || parts->host.empty()) return std::unexpected(name + " is not a valid URL");
  bool secure = parts->scheme == "https";
  bool local_plain = parts->scheme == "http" && is_loopback_host(parts->host);
  if (!secure && !local_plain) {
    return std::unexpected(name + " must be an https URL, or an http URL on a loopback address");
  }
  return trim_trailing_slashes(std::move(url));
}

}  // namespace quil::http
