// The one outbound guard: every fetch of an address that came from outside
// (a webhook the user typed, later pages to watch and links from imports)
// goes through it, so such an address can never reach this machine or a
// private network.
//
// check_outbound_url parses the URL by the WHATWG URL Standard's rules for
// http and https (scheme and host lower-cased; numeric hosts such as
// "127.1", "0x7f000001", "2130706433" and "0177.0.0.1" read as IPv4
// addresses; IPv6 in brackets), refuses the host "localhost", refuses an
// address, written in the URL or resolved, that the IANA special-purpose
// registries do not mark globally reachable (is_refused_address), and
// answers the target with the addresses it checked. outbound_request then
// builds a request that reaches only those addresses, follows no redirect
// (a 3xx is the answer), uses no proxy and keeps a capped body.
//
// Tests name their loopback receivers in QUIL_OUTBOUND_ALLOW_HOSTS (a comma
// list of host:port, empty by default): their ranges are not checked, but
// their addresses are still pinned and their redirects not followed.
//
// Name resolution blocks: call from the task runtime, never from the main
// thread. Everything here is safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"

namespace quil::http {

// An IPv4 or IPv6 address.
struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first 4

  // Dotted decimal, or RFC 5952 text for IPv6 (without brackets).
  std::string text() const;
  bool operator==(const IpAddress&) const = default;
};

// Whether a request must never reach this address. IPv4: 0/8, 10/8,
// 100.64/10, 127/8, 169.254/16, 172.16/12, 192.0.0/24, 192.0.2/24,
// 192.88.99/24, 192.168/16, 198.18/15, 198.51.100/24, 203.0.113/24,
// multicast 224/4 and 240/4 (255.255.255.255 among it). IPv6: every
// address outside 2000::/3 (::, ::1, 100::/64, fc00::/7, fe80::/10,
// fec0::/10, ff00::/8 and 5f00::/16 among them), 2001::/23 (Teredo among
// it) but for its globally reachable AMT, AS112, ORCHIDv2 and drone-ID
// blocks, 2001:db8::/32, 3fff::/20 and 64:ff9b:1::/48. An IPv6 address
// that carries an IPv4 address (IPv4-mapped, IPv4-compatible,
// IPv4-translated, NAT64 64:ff9b::/96, 6to4 2002::/16, an ISATAP
// interface id) is judged as that IPv4 address.
bool is_refused_address(const IpAddress& address);

// An http or https URL as the guard read it.
struct WebUrl {
  std::string scheme;  // "http" or "https"; other schemes are kept to be refused by name
  std::string host;    // lower-case name, dotted IPv4, or IPv6 in brackets; empty for other schemes
  uint16_t port = 0;   // the explicit port, else the scheme's default
  std::optional<IpAddress> address;  // set when the host is a numeric address
  std::string href;    // the URL as it is sent (no fragment)
};

// Parses text by the WHATWG rules above. Other schemes parse as far as
// their scheme only, so the caller can name it. Errors are the parser's
// texts ("missing scheme", "invalid IPv4 address", "port out of range", ...).
// Host names outside ASCII are refused ("non-ASCII host names are not
// supported"): their Unicode mapping could turn them into any address.
std::expected<WebUrl, std::string> parse_web_url(std::string_view text);

// Resolves host with port through the system resolver (blocking), the
// addresses in the resolver's order without repeats, or its error text.
using Resolver = std::function<std::expected<std::vector<IpAddress>, std::string>(const std::string& host, uint16_t port)>;
std::expected<std::vector<IpAddress>, std::string> resolve_system(const std::string& host, uint16_t port);

// Where a checked request may go.
struct OutboundTarget {
  WebUrl url;
  std::vector<IpAddress> addresses;  // the only addresses the request may reach
};

// Why the guard refused, in its steps' order; callers word their own texts.
struct GuardRefusal {
  enum class Kind {
    InvalidUrl,       // detail: the parser's text
    Scheme,           // detail: the scheme
    NoHost,
    LiteralRefused,   // address: the URL's own address
    Localhost,
    ResolveFailed,    // host; detail: the resolver's text
    ResolvedRefused,  // host; address: the first refused one in resolver order
  };
  Kind kind = Kind::InvalidUrl;
  std::string detail;
  std::string host;
  std::string address;
};

// The check, in this order: parse, scheme http or https, a host, a numeric
// host's range (no resolution), "localhost" in any ASCII case, resolution
// of any other name, and every resolved address's range. A host:port named
// in QUIL_OUTBOUND_ALLOW_HOSTS skips the range and localhost checks.
std::expected<OutboundTarget, GuardRefusal> check_outbound_url(std::string_view text,
                                                               const Resolver& resolve = resolve_system);

// Whether QUIL_OUTBOUND_ALLOW_HOSTS names the URL's host:port (a test's
// loopback receiver standing in for a fixed outside host).
bool outbound_host_allowed(const WebUrl& url);

// A guarded request's body cap: far above any answer an outside receiver
// owes us, far below what could strain memory.
inline constexpr size_t kOutboundReplyBytes = size_t{4} << 20;

// A request to the checked target: its URL, pinned to its addresses, no
// redirect followed, no proxy, the body capped at kOutboundReplyBytes.
Request outbound_request(std::string method, const OutboundTarget& target);

// The refusal in words: "address refused: <why>".
std::string refusal_text(const GuardRefusal& refusal);

// An address a redirect's Location names, read against the address that
// answered (a relative reference resolved as a browser would); nullopt
// when it cannot be read.
std::optional<std::string> resolve_reference(std::string_view base, std::string_view reference);

// A guarded GET of an outside address. By default no redirect is
// followed: a 3xx is the answer, as for any guarded request. A caller that
// names max_redirects above 0 has them followed, the address of every hop
// checked as check_outbound_url does, at most max_redirects of them. The
// answer is the last hop's Response with the address it came from; the
// error is the refusal's text, the client's error text, or "too many
// redirects".
struct GuardedReply {
  std::string url;
  Response response;
};
std::expected<GuardedReply, std::string> guarded_get(const Client& client, std::string_view url,
                                                     std::vector<Header> headers, size_t max_reply_bytes,
                                                     int max_redirects = 0, const Resolver& resolve = resolve_system);

}  // namespace quil::http
