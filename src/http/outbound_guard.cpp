#include "http/outbound_guard.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "util/percent_encoding.hpp"
#include "util/utf8.hpp"

namespace quil::http {
namespace {

constexpr std::string_view kAllowHostsVariable = "QUIL_OUTBOUND_ALLOW_HOSTS";

bool guard_is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool guard_is_digit(char c) { return c >= '0' && c <= '9'; }

// The URL text without leading and trailing C0 controls and spaces and
// without any tab or line break, as the standard reads it.
std::string guard_clean_input(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// Percent-encodes controls, space, bytes past ASCII and the characters in
// extra; an existing "%XX" stays as it is.
std::string guard_percent_encode(std::string_view s, std::string_view extra) {
  return util::percent_encode(s, {.keep = util::ByteSet::range(0x21, 0x7e) - util::ByteSet(extra)});
}

// One part of a numeric IPv4 host: decimal, octal with a leading 0, hex
// with 0x. Values past 2^40 are held at that (all are refused anyway).
std::optional<uint64_t> guard_ipv4_number(std::string_view part) {
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char c : part) {
    int digit = util::hex_digit_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = std::min<uint64_t>(value * radix + digit, uint64_t{1} << 40);
  }
  return value;
}

std::vector<std::string_view> guard_split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == host.npos ? host.npos : dot - start));
    if (dot == host.npos) break;
    start = dot + 1;
  }
  return parts;
}

// Whether the host's last label is a number, which makes the whole host an
// IPv4 address (or an invalid one).
bool guard_ends_in_number(std::string_view host) {
  auto parts = guard_split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::ranges::all_of(last, guard_is_digit)) return true;
  return !last.empty() && guard_ipv4_number(last).has_value();
}

std::optional<IpAddress> guard_parse_ipv4(std::string_view host) {
  auto parts = guard_split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    if (part.empty()) return std::nullopt;
    auto n = guard_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const size_t n = numbers.size();
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - n)))) return std::nullopt;
  uint64_t value = numbers.back();
  for (size_t i = 0; i + 1 < n; ++i) value += numbers[i] << (8 * (3 - i));
  IpAddress out;
  for (int i = 0; i < 4; ++i) out.bytes[i] = static_cast<uint8_t>(value >> (8 * (3 - i)));
  return out;
}

bool guard_forbidden_domain_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  return std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

struct HostRead {
  std::string host;
  std::optional<IpAddress> address;
};

std::expected<HostRead, std::string> guard_parse_host(std::string_view raw) {
  if (raw.starts_with('[')) {
    if (!raw.ends_with(']')) return std::unexpected("invalid IPv6 address");
    std::string inner(raw.substr(1, raw.size() - 2));
    IpAddress a{.v6 = true};
    if (inet_pton(AF_INET6, inner.c_str(), a.bytes.data()) != 1) return std::unexpected("invalid IPv6 address");
    return HostRead{"[" + a.text() + "]", a};
  }
  std::string host = util::percent_decode(raw);
  if (host.empty()) return std::unexpected("empty host");
  if (std::ranges::any_of(host, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return std::unexpected("non-ASCII host names are not supported");
  }
  host = util::ascii_lower(host);
  if (std::ranges::any_of(host, [](char c) { return guard_forbidden_domain_char(static_cast<unsigned char>(c)); })) {
    return std::unexpected("invalid host name");
  }
  if (guard_ends_in_number(host)) {
    auto a = guard_parse_ipv4(host);
    if (!a) return std::unexpected("invalid IPv4 address");
    return HostRead{a->text(), a};
  }
  return HostRead{std::move(host), std::nullopt};
}

std::expected<std::optional<uint16_t>, std::string> guard_parse_port(std::string_view text) {
  if (text.empty()) return std::optional<uint16_t>();
  uint32_t value = 0;
  for (char c : text) {
    if (!guard_is_digit(c)) return std::unexpected("invalid port");
    value = std::min<uint32_t>(value * 10 + static_cast<uint32_t>(c - '0'), 100000);
  }
  if (value > 65535) return std::unexpected("port out of range");
  return std::optional<uint16_t>(static_cast<uint16_t>(value));
}

std::string guard_encode_userinfo(std::string_view userinfo) {
  constexpr std::string_view kSet = "\"#<>?`{}/:;=@[\\]^|";
  size_t colon = userinfo.find(':');
  if (colon == userinfo.npos) return guard_percent_encode(userinfo, kSet);
  return guard_percent_encode(userinfo.substr(0, colon), kSet) + ":" +
         guard_percent_encode(userinfo.substr(colon + 1), kSet);
}

bool guard_host_allowed(const WebUrl& url) {
  const char* value = std::getenv(std::string(kAllowHostsVariable).c_str());
  if (value == nullptr) return false;
  const std::string wanted = url.host + ":" + std::to_string(url.port);
  std::string_view list(value);
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = util::trim_ascii(list.substr(0, comma));
    if (!item.empty() && util::ascii_lower(item) == wanted) return true;
    if (comma == list.npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// A prefix of an address: its first bytes and how many bits count.
struct Prefix {
  std::array<uint8_t, 16> bytes;
  int bits;
};

bool guard_in_prefix(const std::array<uint8_t, 16>& address, const Prefix& prefix) {
  int bits = prefix.bits;
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((address[i] & mask) != (prefix.bytes[i] & mask)) return false;
  }
  return true;
}

// The IPv4 special-purpose registry's entries that are not globally
// reachable, with multicast and the former relay anycast block. The whole
// of 192.0.0.0/24 is refused, its two anycast entries (PCP, TURN) too: an
// anycast service address is answered by the nearest server, which may be
// the user's own router, and a cloud's metadata service answers at
// 192.0.0.192.
constexpr Prefix kRefusedV4[] = {
    {{0, 0, 0, 0}, 8},        // "this network", 0.0.0.0 among it
    {{10, 0, 0, 0}, 8},       // private use
    {{100, 64, 0, 0}, 10},    // shared address space (carrier-grade NAT)
    {{127, 0, 0, 0}, 8},      // loopback
    {{169, 254, 0, 0}, 16},   // link-local, 169.254.169.254 among it
    {{172, 16, 0, 0}, 12},    // private use
    {{192, 0, 0, 0}, 24},     // IETF protocol assignments: DS-Lite, NAT64 discovery, anycast, metadata
    {{192, 0, 2, 0}, 24},     // documentation (TEST-NET-1)
    {{192, 88, 99, 0}, 24},   // former 6to4 relay anycast
    {{192, 168, 0, 0}, 16},   // private use
    {{198, 18, 0, 0}, 15},    // benchmarking
    {{198, 51, 100, 0}, 24},  // documentation (TEST-NET-2)
    {{203, 0, 113, 0}, 24},   // documentation (TEST-NET-3)
    {{224, 0, 0, 0}, 4},      // multicast
    {{240, 0, 0, 0}, 4},      // reserved, the limited broadcast 255.255.255.255 among it
};

// The IPv6 special-purpose registry's entries that are not globally
// reachable (those that carry an IPv4 address are judged by it before
// these), with site-local and multicast.
constexpr Prefix kRefusedV6[] = {
    {{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48},                   // local-use IPv4/IPv6 translation
    {{0x01, 0x00}, 64},                                           // discard-only
    {{0x01, 0x00, 0, 0, 0, 0, 0, 0x01}, 64},                      // dummy prefix
    {{0x20, 0x01, 0x00, 0x00}, 23},                               // IETF protocol assignments, Teredo among them
    {{0x20, 0x01, 0x0d, 0xb8}, 32},                               // documentation
    {{0x3f, 0xff}, 20},                                           // documentation
    {{0x5f, 0x00}, 16},                                           // segment routing SIDs
    {{0xfc, 0x00}, 7},                                            // unique local
    {{0xfe, 0x80}, 10},                                           // link-local
    {{0xfe, 0xc0}, 10},                                           // site-local
    {{0xff, 0x00}, 8},                                            // multicast
};

// Globally reachable entries inside 2001::/23 whose servers are not the
// nearest one's (the anycast entries 2001:1::1, ::2 and ::3 stay refused).
constexpr Prefix kGlobalInsideRefusedV6[] = {
    {{0x20, 0x01, 0x00, 0x03}, 32},              // AMT
    {{0x20, 0x01, 0x00, 0x04, 0x01, 0x12}, 48},  // AS112-v6
    {{0x20, 0x01, 0x00, 0x20}, 28},              // ORCHIDv2
    {{0x20, 0x01, 0x00, 0x30}, 28},              // drone remote ID
};

}  // namespace

std::string IpAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer) == nullptr) return {};
  return buffer;
}

bool is_refused_address(const IpAddress& a) {
  const auto& b = a.bytes;
  const auto embedded_at = [&b](size_t at) {
    IpAddress v4;
    std::copy(b.begin() + at, b.begin() + at + 4, v4.bytes.begin());
    return v4;
  };
  if (!a.v6) return std::ranges::any_of(kRefusedV4, [&b](const Prefix& p) { return guard_in_prefix(b, p); });

  // Forms that carry an IPv4 address reach that address (or a gateway that
  // forwards to it), so they are judged as it: IPv4-mapped ::ffff:a.b.c.d,
  // IPv4-compatible ::a.b.c.d (:: and ::1 among them), IPv4-translated
  // ::ffff:0:a.b.c.d, NAT64 64:ff9b::a.b.c.d and 6to4 2002:aabb:ccdd::.
  const auto zero = [](uint8_t x) { return x == 0; };
  const bool first_eight_zero = std::all_of(b.begin(), b.begin() + 8, zero);
  if (first_eight_zero && b[8] == 0 && b[9] == 0 && ((b[10] == 0xff && b[11] == 0xff) || (b[10] == 0 && b[11] == 0))) {
    return is_refused_address(embedded_at(12));
  }
  if (first_eight_zero && b[8] == 0xff && b[9] == 0xff && b[10] == 0 && b[11] == 0) return is_refused_address(embedded_at(12));
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && std::all_of(b.begin() + 4, b.begin() + 12, zero)) {
    return is_refused_address(embedded_at(12));
  }
  if (b[0] == 0x20 && b[1] == 0x02) return is_refused_address(embedded_at(2));
  // An ISATAP interface identifier (::0:5efe:a.b.c.d or ::200:5efe:a.b.c.d)
  // tunnels to the IPv4 address in its last 32 bits, under any prefix.
  if ((b[8] == 0x00 || b[8] == 0x02) && b[9] == 0x00 && b[10] == 0x5e && b[11] == 0xfe &&
      is_refused_address(embedded_at(12))) {
    return true;
  }
  if (std::ranges::any_of(kGlobalInsideRefusedV6, [&b](const Prefix& p) { return guard_in_prefix(b, p); })) return false;
  if (std::ranges::any_of(kRefusedV6, [&b](const Prefix& p) { return guard_in_prefix(b, p); })) return true;
  // Every globally reachable unicast address lies in 2000::/3; the rest of
  // the space is reserved or unassigned.
  return (b[0] & 0xe0) != 0x20;
}

std::expected<WebUrl, std::string> parse_web_url(std::string_view text) {
  const std::string input = guard_clean_input(text);
  std::string_view s(input);
  if (s.empty() || !guard_is_alpha(s[0])) return std::unexpected("missing scheme");
  size_t i = 1;
  while (i < s.size() && (guard_is_alpha(s[i]) || guard_is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i >= s.size() || s[i] != ':') return std::unexpected("missing scheme");
  WebUrl url;
  url.scheme = util::ascii_lower(s.substr(0, i));
  if (url.scheme != "http" && url.scheme != "https") return url;
  s.remove_prefix(i + 1);
  while (!s.empty() && (s.front() == '/' || s.front() == '\\')) s.remove_prefix(1);
  size_t end = s.find_first_of("/\\?#");
  std::string_view authority = s.substr(0, end);
  std::string_view rest = end == s.npos ? std::string_view() : s.substr(end);

  std::string userinfo;
  if (size_t at = authority.rfind('@'); at != authority.npos) {
    userinfo = guard_encode_userinfo(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view host_text = authority;
  std::string_view port_text;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == authority.npos) return std::unexpected("invalid IPv6 address");
    host_text = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::unexpected("invalid host");
    if (!after.empty()) port_text = after.substr(1);
  } else if (size_t colon = authority.find(':'); colon != authority.npos) {
    host_text = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  if (host_text.empty()) return std::unexpected("empty host");
  auto host = guard_parse_host(host_text);
  if (!host) return std::unexpected(host.error());
  auto port = guard_parse_port(port_text);
  if (!port) return std::unexpected(port.error());
  const uint16_t default_port = url.scheme == "https" ? 443 : 80;
  url.host = std::move(host->host);
  url.address = host->address;
  url.port = port->value_or(default_port);

  size_t query_at = rest.find('?');
  size_t fragment_at = rest.find('#');
  if (query_at != rest.npos && fragment_at != rest.npos && fragment_at < query_at) query_at = rest.npos;
  std::string path(rest.substr(0, std::min(query_at, fragment_at)));
  std::ranges::replace(path, '\\', '/');
  if (path.empty()) path = "/";
  url.href = url.scheme + "://";
  if (!userinfo.empty()) url.href += userinfo + "@";
  url.href += url.host;
  if (url.port != default_port) url.href += ":" + std::to_string(url.port);
  url.href += guard_percent_encode(path, "\"<>`{}");
  if (query_at != rest.npos) {
    std::string_view query = rest.substr(query_at, fragment_at == rest.npos ? rest.npos : fragment_at - query_at);
    url.href += guard_percent_encode(query, "\"<>'");
  }
  return url;
}

std::expected<std::vector<IpAddress>, std::string> resolve_system(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return std::unexpected(std::string(std::strerror(errno)));
    return std::unexpected(std::string(gai_strerror(rc)));
  }
  std::vector<IpAddress> out;
  for (addrinfo* p = found; p != nullptr; p = p->ai_next) {
    IpAddress a;
    if (p->ai_family == AF_INET) {
      std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr, 4);
    } else if (p->ai_family == AF_INET6) {
      a.v6 = true;
      std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(p->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    if (std::ranges::find(out, a) == out.end()) out.push_back(a);
  }
  freeaddrinfo(found);
  if (out.empty()) return std::unexpected(std::string("no address found"));
  return out;
}

std::expected<OutboundTarget, GuardRefusal> check_outbound_url(std::string_view text, const Resolver& resolve) {
  using Kind = GuardRefusal::Kind;
  auto parsed = parse_web_url(text);
  if (!parsed) return std::unexpected(GuardRefusal{.kind = Kind::InvalidUrl, .detail = parsed.error()});
  WebUrl& url = *parsed;
  if (url.scheme != "http" && url.scheme != "https") {
    return std::unexpected(GuardRefusal{.kind = Kind::Scheme, .detail = url.scheme});
  }
  if (url.host.empty()) return std::unexpected(GuardRefusal{.kind = Kind::NoHost});
  const bool allowed = guard_host_allowed(url);
  if (url.address) {
    if (!allowed && is_refused_address(*url.address)) {
      return std::unexpected(GuardRefusal{.kind = Kind::LiteralRefused, .address = url.address->text()});
    }
    std::vector<IpAddress> addresses{*url.address};
    return OutboundTarget{std::move(url), std::move(addresses)};
  }
  if (!allowed && url.host == "localhost") return std::unexpected(GuardRefusal{.kind = Kind::Localhost});
  auto addresses = resolve(url.host, url.port);
  if (!addresses) {
    return std::unexpected(GuardRefusal{.kind = Kind::ResolveFailed, .detail = addresses.error(), .host = url.host});
  }
  if (addresses->empty()) {
    return std::unexpected(GuardRefusal{.kind = Kind::ResolveFailed, .detail = "no address found", .host = url.host});
  }
  for (const auto& a : *addresses) {
    if (!allowed && is_refused_address(a)) {
      return std::unexpected(GuardRefusal{.kind = Kind::ResolvedRefused, .host = url.host, .address = a.text()});
    }
  }
  return OutboundTarget{std::move(url), std::move(*addresses)};
}

Request outbound_request(std::string method, const OutboundTarget& target) {
  Request r;
  r.method = std::move(method);
  r.url = target.url.href;
  for (const auto& a : target.addresses) r.pinned_addresses.push_back(a.text());
  r.follow_redirects = false;
  r.use_proxy = false;
  r.max_reply_bytes = kOutboundReplyBytes;
  return r;
}

bool outbound_host_allowed(const WebUrl& url) { return guard_host_allowed(url); }

std::string refusal_text(const GuardRefusal& r) {
  using Kind = GuardRefusal::Kind;
  switch (r.kind) {
    case Kind::InvalidUrl: return "address refused: " + r.detail;
    case Kind::Scheme: return "address refused: scheme " + r.detail + " is not http or https";
    case Kind::NoHost: return "address refused: no host";
    case Kind::LiteralRefused:
    case Kind::ResolvedRefused: return "address refused: " + r.address + " is a private or local address";
    case Kind::Localhost: return "address refused: localhost";
    case Kind::ResolveFailed: return "address refused: could not resolve " + r.host + ": " + r.detail;
  }
  return "address refused";
}

std::optional<std::string> resolve_reference(std::string_view base, std::string_view reference) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle) return std::nullopt;
  const std::string base_text(base);
  const std::string reference_text(reference);
  if (curl_url_set(handle.get(), CURLUPART_URL, base_text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(handle.get(), CURLUPART_URL, reference_text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  char* joined = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_URL, &joined, 0) != CURLUE_OK || joined == nullptr) return std::nullopt;
  std::string out(joined);
  curl_free(joined);
  return out;
}

std::expected<GuardedReply, std::string> guarded_get(const Client& client, std::string_view url,
                                                     std::vector<Header> headers, size_t max_reply_bytes,
                                                     int max_redirects, const Resolver& resolve) {
  std::string current(url);
  for (int hop = 0;; ++hop) {
    auto target = check_outbound_url(current, resolve);
    if (!target) return std::unexpected((hop > 0 ? "redirect to " + current + ": " : std::string()) + refusal_text(target.error()));
    Request request = outbound_request("GET", *target);
    request.headers = headers;
    request.max_reply_bytes = max_reply_bytes;
    auto response = client.send(request);
    if (!response) return std::unexpected(response.error().message());
    const int status = response->status;
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    auto location = redirect && max_redirects > 0 ? response->header("Location") : std::nullopt;
    if (!location) return GuardedReply{target->url.href, std::move(*response)};
    if (hop >= max_redirects) return std::unexpected(std::string("too many redirects"));
    auto next = resolve_reference(target->url.href, *location);
    if (!next) return std::unexpected(std::string("redirect to an unreadable address refused"));
    current = std::move(*next);
  }
}

}  // namespace quil::http
