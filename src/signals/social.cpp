#include "signals/social.hpp"

#include <fmt/format.h>

#include "http/outbound_guard.hpp"
#include "signals/extract.hpp"
#include "util/percent_encoding.hpp"

namespace quil::signals {
namespace {

void social_replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t at = 0;
  for (size_t hit = s.find(from); hit != std::string::npos; hit = s.find(from, at)) {
    out.append(s, at, hit - at);
    out.append(to);
    at = hit + from.size();
  }
  out.append(s, at, std::string::npos);
  s = std::move(out);
}

std::string_view without_scheme(std::string_view base) {
  for (std::string_view scheme : {std::string_view("https://"), std::string_view("http://")}) {
    if (base.starts_with(scheme)) return base.substr(scheme.size());
  }
  return base;
}

}  // namespace

std::string urlencoding_simple(std::string_view text) {
  static constexpr util::ByteSet kKept = util::kAsciiAlphanumeric | util::ByteSet("-._");
  return util::percent_encode(text, {.keep = kKept});
}

std::string urlencoding_upper(std::string_view text) { return util::percent_encode(text); }

std::string html_decode(std::string_view text) {
  std::string s(text);
  social_replace_all(s, "&amp;", "&");
  social_replace_all(s, "&lt;", "<");
  social_replace_all(s, "&gt;", ">");
  social_replace_all(s, "&quot;", "\"");
  social_replace_all(s, "&#39;", "'");
  social_replace_all(s, "&nbsp;", " ");
  return s;
}

std::optional<JsonIn> present_member(const JsonIn& object, std::string_view key) {
  object.object();
  if (!object.value().contains(key)) return std::nullopt;
  return object.required(key);
}

std::string site_domain(std::string_view base) {
  std::string_view rest = without_scheme(base);
  if (rest.starts_with("www.")) rest.remove_prefix(4);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  return std::string(rest);
}

bool on_site(std::string_view url, std::string_view base) {
  auto address = http::parse_web_url(url);
  auto site = http::parse_web_url(base);
  if (!address || !site || address->host.empty() || site->host.empty()) return false;
  // The site's own form of its base (scheme and host lower-cased), and the
  // same without "www.": a page must lie under one of them.
  std::string root = site->href;
  while (root.ends_with('/')) root.pop_back();
  std::vector<std::string> roots{root};
  const std::string www = site->scheme + "://www.";
  if (root.starts_with(www)) roots.push_back(site->scheme + "://" + root.substr(www.size()));
  for (const std::string& r : roots) {
    if (address->href.starts_with(r + "/")) return true;
  }
  return false;
}

std::expected<std::string, FetchError> get_outside(const SourceEndpoint& endpoint, std::string_view url,
                                                   std::vector<http::Header> headers) {
  auto target = http::check_outbound_url(url);
  if (!target) {
    return std::unexpected(FetchError{.step = FetchError::Step::Send,
                                      .text = http::refusal_text(target.error()),
                                      .send_kind = http::ErrorKind::InvalidRequest});
  }
  http::Request request = http::outbound_request("GET", *target);
  for (auto& h : headers) request.headers.push_back(std::move(h));
  return endpoint.send(std::move(request));
}

const nlohmann::json* json_member_path(const nlohmann::json& root, std::string_view pointer) {
  const nlohmann::json* at = &root;
  if (pointer.starts_with('/')) pointer.remove_prefix(1);
  while (at != nullptr) {
    const size_t slash = pointer.find('/');
    const std::string_view key = pointer.substr(0, slash);
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    at = it == at->end() ? nullptr : &*it;
    if (slash == std::string_view::npos) break;
    pointer.remove_prefix(slash + 1);
  }
  return at;
}

std::optional<int64_t> parse_grouped_i64(std::string_view digits) {
  std::string plain;
  plain.reserve(digits.size());
  for (char c : digits) {
    if (c != ',') plain += c;
  }
  return parse_i64(plain);
}

}  // namespace quil::signals
