#include "http/outbound_guard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"

namespace quil::http {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::ScopedEnv;

Resolver guard_resolver_never_called(int& calls) {
  return [&calls](const std::string&, uint16_t) -> std::expected<std::vector<IpAddress>, std::string> {
    ++calls;
    return std::unexpected(std::string("resolver must not be asked"));
  };
}

IpAddress guard_v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IpAddress ip;
  ip.bytes[0] = a, ip.bytes[1] = b, ip.bytes[2] = c, ip.bytes[3] = d;
  return ip;
}

// How the guard reads what it is given: the same form curl is then handed.
TEST(OutboundGuard, ParsesHostsAsTheUrlStandardDoes) {
  struct Case {
    const char* input;
    const char* href;
    const char* host;
    uint16_t port;
  };
  const Case cases[] = {
      {"HTTP://Example.COM", "http://example.com/", "example.com", 80},
      {"https://example.com:443/a b?q=\"x\"#frag", "https://example.com/a%20b?q=%22x%22", "example.com", 443},
      {"  http:\\\\example.com\\hook\t\n ", "http://example.com/hook", "example.com", 80},
      {"http://u:p@example.com:8080/x", "http://u:p@example.com:8080/x", "example.com", 8080},
      {"http://0x08.0x08.010.8/", "http://8.8.8.8/", "8.8.8.8", 80},
      {"http://134744072/", "http://8.8.8.8/", "8.8.8.8", 80},
      {"http://8.8.2056/", "http://8.8.8.8/", "8.8.8.8", 80},
      {"http://8.8.8.8./", "http://8.8.8.8/", "8.8.8.8", 80},
      {"http://[2001:DB8:0:0::1]:81/", "http://[2001:db8::1]:81/", "[2001:db8::1]", 81},
      {"http://exa%6Dple.com/", "http://example.com/", "example.com", 80},
  };
  for (const auto& c : cases) {
    auto url = parse_web_url(c.input);
    ASSERT_TRUE(url.has_value()) << c.input << ": " << url.error();
    EXPECT_EQ(url->href, c.href) << c.input;
    EXPECT_EQ(url->host, c.host) << c.input;
    EXPECT_EQ(url->port, c.port) << c.input;
  }
}

TEST(OutboundGuard, RefusedRangesHaveExactBoundaries) {
  struct Case {
    IpAddress address;
    bool refused;
  };
  const Case cases[] = {
      {guard_v4(0, 1, 2, 3), true},         {guard_v4(1, 0, 0, 0), false},
      {guard_v4(100, 63, 255, 255), false}, {guard_v4(100, 64, 0, 0), true},
      {guard_v4(100, 127, 255, 255), true}, {guard_v4(100, 128, 0, 0), false},
      {guard_v4(172, 15, 255, 255), false}, {guard_v4(172, 16, 0, 0), true},
      {guard_v4(172, 31, 255, 255), true},  {guard_v4(172, 32, 0, 1), false},
      {guard_v4(169, 254, 0, 1), true},     {guard_v4(169, 255, 0, 1), false},
      {guard_v4(192, 168, 0, 1), true},     {guard_v4(192, 169, 0, 1), false},
      {guard_v4(11, 0, 0, 1), false},       {guard_v4(126, 255, 255, 255), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_refused_address(c.address), c.refused) << c.address.text();
}

IpAddress guard_ip(const std::string& text) {
  auto url = parse_web_url("http://" + (text.find(':') != text.npos ? "[" + text + "]" : text) + "/");
  EXPECT_TRUE(url && url->address) << text;
  return url && url->address ? *url->address : IpAddress{};
}

// Every entry of the IPv4 and IPv6 special-purpose registries, with an
// address inside and, where the edge matters, one just outside; then the
// forms that carry an IPv4 address, judged by that address.
TEST(OutboundGuard, TheSpecialPurposeRegistriesAreRefusedUnlessGloballyReachable) {
  struct Case {
    const char* address;
    bool refused;
    const char* what;
  };
  const Case cases[] = {
      {"0.0.0.0", true, "this host"},
      {"0.255.255.255", true, "this network"},
      {"10.0.0.1", true, "private"},
      {"10.255.255.255", true, "private"},
      {"9.255.255.255", false, "below 10/8"},
      {"11.0.0.0", false, "above 10/8"},
      {"100.64.0.1", true, "shared address space"},
      {"100.63.255.255", false, "below 100.64/10"},
      {"100.128.0.0", false, "above 100.64/10"},
      {"127.0.0.1", true, "loopback"},
      {"127.255.255.254", true, "loopback"},
      {"128.0.0.1", false, "above loopback"},
      {"169.254.169.254", true, "link-local metadata"},
      {"169.253.255.255", false, "below link-local"},
      {"172.16.0.1", true, "private"},
      {"172.31.255.255", true, "private"},
      {"172.32.0.0", false, "above 172.16/12"},
      {"192.0.0.0", true, "IETF protocol assignments"},
      {"192.0.0.8", true, "IPv4 dummy address"},
      {"192.0.0.9", true, "PCP anycast (nearest server)"},
      {"192.0.0.10", true, "TURN anycast (nearest server)"},
      {"192.0.0.170", true, "NAT64 discovery"},
      {"192.0.0.192", true, "a cloud metadata service"},
      {"192.0.0.255", true, "IETF protocol assignments"},
      {"192.0.1.0", false, "above 192.0.0/24"},
      {"191.255.255.255", false, "below 192.0.0/24"},
      {"192.0.2.1", true, "TEST-NET-1"},
      {"192.0.3.0", false, "above TEST-NET-1"},
      {"192.31.196.1", false, "AS112-v4, globally reachable"},
      {"192.52.193.1", false, "AMT, globally reachable"},
      {"192.88.99.1", true, "former 6to4 relay anycast"},
      {"192.88.100.0", false, "above 192.88.99/24"},
      {"192.168.0.1", true, "private"},
      {"192.169.0.0", false, "above 192.168/16"},
      {"192.175.48.1", false, "AS112 direct delegation, globally reachable"},
      {"198.18.0.1", true, "benchmarking"},
      {"198.19.255.255", true, "benchmarking"},
      {"198.17.255.255", false, "below 198.18/15"},
      {"198.20.0.0", false, "above 198.18/15"},
      {"198.51.100.1", true, "TEST-NET-2"},
      {"198.51.101.0", false, "above TEST-NET-2"},
      {"203.0.113.1", true, "TEST-NET-3"},
      {"203.0.114.0", false, "above TEST-NET-3"},
      {"224.0.0.1", true, "multicast"},
      {"239.255.255.255", true, "multicast"},
      {"223.255.255.255", false, "below multicast"},
      {"240.0.0.1", true, "reserved"},
      {"255.255.255.255", true, "limited broadcast"},
      {"8.8.8.8", false, "public"},

      {"::", true, "unspecified"},
      {"::1", true, "loopback"},
      {"::2", true, "reserved"},
      {"::ffff:127.0.0.1", true, "IPv4-mapped loopback"},
      {"::ffff:192.0.0.192", true, "IPv4-mapped metadata"},
      {"::ffff:8.8.8.8", false, "IPv4-mapped public"},
      {"::ffff:0:127.0.0.1", true, "IPv4-translated loopback"},
      {"::ffff:0:8.8.8.8", false, "IPv4-translated public"},
      {"::127.0.0.1", true, "IPv4-compatible loopback"},
      {"::169.254.169.254", true, "IPv4-compatible metadata"},
      {"::8.8.8.8", false, "IPv4-compatible public"},
      {"64:ff9b::127.0.0.1", true, "NAT64 of loopback"},
      {"64:ff9b::169.254.169.254", true, "NAT64 of metadata"},
      {"64:ff9b::8.8.8.8", false, "NAT64 of public"},
      {"64:ff9b:1::808:808", true, "local-use translation"},
      {"64:ff9b:2::808:808", true, "reserved"},
      {"100::1", true, "discard-only"},
      {"100::ffff:ffff:ffff:ffff", true, "discard-only"},
      {"100:0:0:1::1", true, "dummy prefix"},
      {"2001::1", true, "Teredo"},
      {"2001:0:4136:e378:8000:63bf:80ff:fffe", true, "Teredo of 127.0.0.1"},
      {"2001:1::1", true, "PCP anycast (nearest server)"},
      {"2001:1::3", true, "DNS-SD anycast (nearest server)"},
      {"2001:2::1", true, "benchmarking"},
      {"2001:3::1", false, "AMT, globally reachable"},
      {"2001:4:112::1", false, "AS112-v6, globally reachable"},
      {"2001:10::1", true, "former ORCHID"},
      {"2001:20::1", false, "ORCHIDv2, globally reachable"},
      {"2001:30::1", false, "drone remote ID, globally reachable"},
      {"2001:1ff:ffff::1", true, "IETF protocol assignments"},
      {"2001:200::1", false, "above 2001::/23"},
      {"2001:db8::1", true, "documentation"},
      {"2001:db9::1", false, "above 2001:db8::/32"},
      {"2002:7f00:1::1", true, "6to4 of 127.0.0.1"},
      {"2002:a9fe:a9fe::1", true, "6to4 of metadata"},
      {"2002:c000:c0::1", true, "6to4 of 192.0.0.192"},
      {"2002:808:808::1", false, "6to4 of public"},
      {"2620:4f:8000::1", false, "AS112 direct delegation, globally reachable"},
      {"3fff::1", true, "documentation"},
      {"3ffe:ffff::1", false, "below 3fff::/20"},
      {"5f00::1", true, "segment routing"},
      {"fc00::1", true, "unique local"},
      {"fdff:ffff::1", true, "unique local"},
      {"fe80::1", true, "link-local"},
      {"febf::1", true, "link-local"},
      {"fec0::1", true, "site-local"},
      {"feff::1", true, "site-local"},
      {"ff02::1", true, "multicast"},
      {"2a00:1450:4001::5efe:7f00:1", true, "ISATAP of 127.0.0.1"},
      {"2a00:1450:4001::200:5efe:a9fe:a9fe", true, "ISATAP of metadata"},
      {"2a00:1450:4001::a00:1", false, "public"},
      {"2606:4700:4700::1111", false, "public"},
  };
  for (const auto& c : cases) {
    const IpAddress ip = guard_ip(c.address);
    EXPECT_EQ(is_refused_address(ip), c.refused) << c.address << " (" << c.what << ")";
  }
}

// Every spelling of a refused IPv4 address is that address.
TEST(OutboundGuard, EverySpellingOfARefusedAddressIsRefused) {
  int calls = 0;
  for (const char* url : {"http://192.0.0.192/", "http://3221225664/", "http://0xc0.0.0.0xc0/", "http://0300.0.0.0300/",
                          "http://192.192/", "http://0xc00000c0/", "http://198.18.0.1/", "http://198.18.1/",
                          "http://[::ffff:c000:c0]/", "http://[fec0::1]/", "http://255.255.255.255/", "http://224.1/",
                          "http://[2002:c000:c0::]/", "http://[64:ff9b::c000:c0]/", "http://[::c000:c0]/"}) {
    auto refused = check_outbound_url(url, guard_resolver_never_called(calls));
    ASSERT_FALSE(refused.has_value()) << url;
    EXPECT_EQ(refused.error().kind, GuardRefusal::Kind::LiteralRefused) << url;
  }
  EXPECT_EQ(calls, 0);
}

// A name is resolved with the URL's port, and one refused address among
// several refuses the whole target, naming the first in resolver order.
TEST(OutboundGuard, ResolvedAddressesAreAllChecked) {
  std::vector<std::pair<std::string, uint16_t>> asked;
  Resolver resolver = [&](const std::string& host, uint16_t port) -> std::expected<std::vector<IpAddress>, std::string> {
    asked.emplace_back(host, port);
    return std::vector<IpAddress>{guard_v4(8, 8, 8, 8), guard_v4(10, 1, 2, 3), guard_v4(192, 168, 0, 1)};
  };
  auto refused = check_outbound_url("https://Hooks.Example/x", resolver);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, GuardRefusal::Kind::ResolvedRefused);
  EXPECT_EQ(refused.error().host, "hooks.example");
  EXPECT_EQ(refused.error().address, "10.1.2.3");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], std::make_pair(std::string("hooks.example"), uint16_t{443}));

  Resolver public_only = [](const std::string&, uint16_t) -> std::expected<std::vector<IpAddress>, std::string> {
    return std::vector<IpAddress>{guard_v4(8, 8, 8, 8), guard_v4(8, 8, 4, 4)};
  };
  auto passed = check_outbound_url("http://hooks.example:8081/x", public_only);
  ASSERT_TRUE(passed.has_value());
  EXPECT_EQ(passed->addresses.size(), 2u);
  Request request = outbound_request("POST", *passed);
  EXPECT_EQ(request.url, "http://hooks.example:8081/x");
  EXPECT_EQ(request.pinned_addresses, (std::vector<std::string>{"8.8.8.8", "8.8.4.4"}));
  EXPECT_FALSE(request.follow_redirects);
  EXPECT_FALSE(request.use_proxy);
  EXPECT_EQ(request.max_reply_bytes, kOutboundReplyBytes);
}

TEST(OutboundGuard, AllowListLetsATestReceiverThroughStillPinned) {
  ScopedEnv env;
  int calls = 0;
  env.set("QUIL_OUTBOUND_ALLOW_HOSTS", "10.0.0.9:81, 127.0.0.1:5000");
  auto allowed = check_outbound_url("http://127.0.0.1:5000/hook", guard_resolver_never_called(calls));
  ASSERT_TRUE(allowed.has_value());
  EXPECT_EQ(allowed->addresses, std::vector<IpAddress>{guard_v4(127, 0, 0, 1)});
  // Another port of the same host is no receiver of the test's.
  auto other_port = check_outbound_url("http://127.0.0.1:5001/hook", guard_resolver_never_called(calls));
  ASSERT_FALSE(other_port.has_value());
  EXPECT_EQ(other_port.error().kind, GuardRefusal::Kind::LiteralRefused);
  EXPECT_EQ(calls, 0);
}

TEST(OutboundGuard, SystemResolverFindsLoopbackForLocalhost) {
  auto found = resolve_system("localhost", 80);
  ASSERT_TRUE(found.has_value()) << found.error();
  bool refused_one = false;
  for (const auto& a : *found) refused_one = refused_one || is_refused_address(a);
  EXPECT_TRUE(refused_one);
}

// ---- the client's options for guarded requests ----

Client guard_client() {
  auto built = Client::build(10);
  return built ? *built : Client();
}

TEST(OutboundRequest, ANameReachesOnlyItsPinnedAddress) {
  FakeHttpServer fake;
  fake.on("GET", "/hook", FakeResponse{.body = "ok"});
  // A name no resolver knows: only the pin can take it to the receiver.
  Request pinned = Request::get("http://receiver.invalid:" + std::to_string(fake.port()) + "/hook");
  pinned.pinned_addresses = {"127.0.0.1"};
  auto reached = guard_client().send(pinned);
  ASSERT_TRUE(reached.has_value()) << reached.error().message();
  EXPECT_EQ(reached->body, "ok");

  Request elsewhere = Request::get(fake.url() + "/hook");
  elsewhere.pinned_addresses = {"127.0.0.2"};
  auto refused = guard_client().send(elsewhere);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "connection to an unchecked address refused");
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST(OutboundRequest, ARedirectIsTheAnswerAndIsNotFollowed) {
  FakeHttpServer inner;
  inner.on("GET", "/secret", FakeResponse{.body = "inner"});
  FakeHttpServer outer;
  outer.on("GET", "/hook", FakeResponse{.status = 302, .headers = {{"Location", inner.url() + "/secret"}}});
  outer.on("GET", "/same", FakeResponse{.status = 301, .headers = {{"Location", "/hook"}}});
  for (const char* path : {"/hook", "/same"}) {
    Request request = Request::get(outer.url() + path);
    request.pinned_addresses = {"127.0.0.1"};
    request.follow_redirects = false;
    auto answer = guard_client().send(request);
    ASSERT_TRUE(answer.has_value()) << path << ": " << answer.error().message();
    EXPECT_EQ(answer->status, std::string(path) == "/hook" ? 302 : 301);
  }
  EXPECT_EQ(outer.requests().size(), 2u);
  EXPECT_TRUE(inner.requests().empty());
}

TEST(OutboundRequest, NoProxyWhateverTheEnvironmentSays) {
  FakeHttpServer proxy;
  proxy.on("GET", "/hook", FakeResponse{.body = "from proxy"});
  FakeHttpServer target;
  target.on("GET", "/hook", FakeResponse{.body = "from target"});
  ScopedEnv env;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) env.set(name, proxy.url());
  for (const char* name : {"no_proxy", "NO_PROXY"}) env.unset(name);
  // A name pinned to the target, so no loopback exception of curl's can
  // hide whether the proxy would be used.
  const std::string url = "http://target.invalid:" + std::to_string(target.port()) + "/hook";

  Request proxied = Request::get(url);
  proxied.pinned_addresses = {"127.0.0.1"};
  auto via_proxy = guard_client().send(proxied);
  ASSERT_TRUE(via_proxy.has_value()) << via_proxy.error().message();
  EXPECT_EQ(proxy.requests().size(), 1u);  // the environment's proxy is in force for other requests
  EXPECT_TRUE(target.requests().empty());

  Request direct = proxied;
  direct.use_proxy = false;
  auto straight = guard_client().send(direct);
  ASSERT_TRUE(straight.has_value()) << straight.error().message();
  EXPECT_EQ(straight->body, "from target");
  EXPECT_EQ(proxy.requests().size(), 1u);
}

// ---- a guarded GET that follows redirects itself ----

TEST(GuardedGet, EveryHopIsCheckedAgainAndTheChainIsBounded) {
  FakeHttpServer site;
  FakeHttpServer elsewhere;  // loopback, but no receiver the guard lets through
  elsewhere.on("GET", "/x", FakeResponse{.body = "inside"});
  ScopedEnv env;
  env.set("QUIL_OUTBOUND_ALLOW_HOSTS", "127.0.0.1:" + std::to_string(site.port()));
  // /r0 -> /r1 -> ... -> /r6, the page.
  for (int i = 0; i < 6; ++i) {
    site.on("GET", "/r" + std::to_string(i),
            FakeResponse{.status = i % 2 == 0 ? 302 : 307, .headers = {{"Location", "/r" + std::to_string(i + 1)}}});
  }
  site.on("GET", "/r6", FakeResponse{.body = "page"});
  site.on("GET", "/away", FakeResponse{.status = 301, .headers = {{"Location", elsewhere.url() + "/x"}}});
  site.on("GET", "/ftp", FakeResponse{.status = 303, .headers = {{"Location", "ftp://127.0.0.1/x"}}});
  site.on("GET", "/big", FakeResponse{.body = std::string(2048, 'a')});
  const Client client = guard_client();

  auto five = guarded_get(client, site.url() + "/r1", {}, 1024, 5);
  ASSERT_TRUE(five) << five.error();
  EXPECT_EQ(five->response.body, "page");
  EXPECT_EQ(five->url, site.url() + "/r6");

  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"/r0", "too many redirects"},
      {"/away", "redirect to " + elsewhere.url() + "/x: address refused: 127.0.0.1 is a private or local address"},
      {"/ftp", "redirect to ftp://127.0.0.1/x: address refused: scheme ftp is not http or https"},
  };
  for (const Case& c : cases) {
    auto refused = guarded_get(client, site.url() + c.path, {}, 1024, 5);
    ASSERT_FALSE(refused) << c.path;
    EXPECT_EQ(refused.error(), c.error) << c.path;
  }
  EXPECT_TRUE(elsewhere.requests().empty());
  // Unless a caller asks for hops, a redirect is the answer and nothing
  // more is fetched.
  const size_t asked = site.requests().size();
  auto unfollowed = guarded_get(client, site.url() + "/away", {}, 1024);
  ASSERT_TRUE(unfollowed) << unfollowed.error();
  EXPECT_EQ(unfollowed->response.status, 301);
  EXPECT_EQ(site.requests().size(), asked + 1);
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_FALSE(guarded_get(client, site.url() + "/big", {}, 1024));
  EXPECT_TRUE(guarded_get(client, site.url() + "/big", {}, 4096));
}

}  // namespace
}  // namespace quil::http
