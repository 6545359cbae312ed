#include "http/base_url.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "util/percent_encoding.hpp"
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

}  // namespace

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

namespace {

std::string trim_trailing_slashes(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

// The variable's value or the default, checked: the secure scheme anywhere,
// the plain one only on a loopback host.
std::expected<std::string, std::string> checked_service_url(std::string_view env_name, std::string_view default_url,
                                                            std::string_view secure_scheme,
                                                            std::string_view plain_scheme) {
  std::string name(env_name);
  const char* env = std::getenv(name.c_str());
  std::string url = (env != nullptr && *env != '\0') ? std::string(env) : std::string(default_url);
  auto parts = parse(url);
  if (!parts || parts->host.empty()) return std::unexpected(name + " is not a valid URL");
  bool secure = parts->scheme == secure_scheme;
  bool local_plain = parts->scheme == plain_scheme && is_loopback_host(parts->host);
  if (!secure && !local_plain) {
    auto article = [](std::string_view scheme) { return scheme.starts_with('h') ? "an " : "a "; };
    return std::unexpected(fmt::format("{} must be {}{} URL, or {}{} URL on a loopback address", name,
                                       article(secure_scheme), secure_scheme, article(plain_scheme), plain_scheme));
  }
  return trim_trailing_slashes(std::move(url));
}

}  // namespace

std::expected<std::string, std::string> base_url(std::string_view env_name, std::string_view default_url) {
  return checked_service_url(env_name, default_url, "https", "http");
}

std::expected<std::string, std::string> ws_base_url(std::string_view env_name, std::string_view default_url) {
  return checked_service_url(env_name, default_url, "wss", "ws");
}

std::string form_urlencode(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out;
  for (const auto& [key, value] : fields) {
    if (!out.empty()) out += '&';
    out += key;
    out += '=';
    out += util::percent_encode(value);
  }
  return out;
}

}  // namespace quil::http
