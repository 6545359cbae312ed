// The AmiAmi shop search and the DuckDuckGo web search: their requests
// against a loopback fake, and their readers on small pages written after
// the public formats.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "signals/amiami.hpp"
#include "signals/fixtures.hpp"
#include "signals/web_search.hpp"
#include "support/fake_http_server.hpp"

namespace quil::signals {
namespace {

using quil::testing::FakeHttpServer;
using quil::testing::FakeResponse;

std::string shop_item(std::string_view code, std::string_view alt) {
  return fmt::format(R"(<li><a class="item" href="/eng/detail/?gcode={}&amp;page=top">)"
                     R"(<img src="https://img.example/{}.jpg" alt="{}"><p class="item-price">)"
                     "\n      <span>1,200</span>\n      <span>JPY</span>\n    </p>"
                     R"(<span class="item-status">Pre-order</span></a></li>)",
                     code, code, alt);
}

TEST(AmiAmiSearchTest, ItemsGiveTitleImagePriceAndStatus) {
  std::string page;
  for (int i = 1; i <= 40; ++i) page += shop_item(fmt::format("FIGURE-{:03}", i), i == 2 ? "  " : fmt::format(" Item {} ", i));
  auto hits = amiami::parse_search(page, "https://shop.example");
  ASSERT_EQ(hits.size(), 25u);  // the untitled 2nd does not count
  EXPECT_EQ(hits[0].title, "Item 1");
  EXPECT_EQ(hits[1].title, "Item 3");
  EXPECT_EQ(hits[0].url, "https://shop.example/eng/detail/?gcode=FIGURE-001");
  EXPECT_EQ(hits[0].thumbnail, "https://img.example/FIGURE-001.jpg");
  EXPECT_EQ(hits[0].price_text, "1,200 JPY");
  EXPECT_EQ(hits[0].status, "Pre-order");
  EXPECT_EQ(hits.back().item_code, "FIGURE-026");
  EXPECT_EQ(record_json(hits[0]).dump(),
            R"({"item_code":"FIGURE-001","price_text":"1,200 JPY","status":"Pre-order","thumbnail":"https://img.example/FIGURE-001.jpg",)"
            R"("title":"Item 1","url":"https://shop.example/eng/detail/?gcode=FIGURE-001"})");
}

TEST(AmiAmiSearchTest, ACodeCountsAtItsFirstLinkAndTheLastBlockEndsAfter3000Bytes) {
  const std::string page = R"(<a href="/eng/detail/?gcode=A-1"><span>no alt here</span>)"
                           R"(<a href="/eng/detail/?gcode=A-1"><img alt="Second link of A-1">)"
                           R"(<a href="/eng/detail/?gcode=B-2"><img src="/rel/b.jpg" alt="B"><img src="https://i.example/b.gif">)"
                           R"(<a href="/eng/detail/?gcode=C-3"><img alt="C">)" +
                           std::string(2986, ' ') + "ああ" + R"(<p class="price">far</p><span class="status">late</span>)";
  auto hits = amiami::parse_search(page, "https://shop.example");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].item_code, "B-2");
  EXPECT_FALSE(hits[0].thumbnail);  // a relative address and a GIF are no product image
  EXPECT_EQ(hits[1].item_code, "C-3");
  EXPECT_EQ(hits[1].price_text, "");
  EXPECT_EQ(hits[1].status, "");
}

TEST(AmiAmiSearchTest, TheSearchAsksLikeABrowser) {
  EXPECT_EQ(amiami::urlencode("A b-c"), "A+b-c");
  EXPECT_EQ(amiami::urlencode("/"), "%2f");
  EXPECT_EQ(amiami::urlencode("\xE3\x80\x80"), "%e3%80%80");
  FakeHttpServer fake;
  fake.on("GET", "/eng/search/list/", FakeResponse{.body = shop_item("X-1", "X"), .content_type = "text/html"});
  const AmiAmiClient client(AmiAmiOptions{.address = SourceAddress::at(fake.url())});
  auto hits = client.search("呪術 廻戦");
  ASSERT_TRUE(hits) << hits.error().text;
  ASSERT_EQ(hits->size(), 1u);
  const auto request = fake.requests().at(0);
  EXPECT_EQ(request.target, "/eng/search/list/?s_keywords=%e5%91%aa%e8%a1%93+%e5%bb%bb%e6%88%a6");
  EXPECT_EQ(request.header("User-Agent"), kChromeUserAgent);
  EXPECT_EQ(request.header("Accept"), "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
  EXPECT_EQ(request.header("Accept-Language"), "ja-JP,ja;q=0.9,en-US;q=0.8,en;q=0.7");
  FakeHttpServer refusing;
  refusing.on("GET", "/eng/search/list/", FakeResponse{.status = 403});
  auto refused = AmiAmiClient(AmiAmiOptions{.address = SourceAddress::at(refusing.url())}).search("x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "amiami HTTP 403 Forbidden");
  EXPECT_EQ(refused.error().kind, ErrorKind::KeyRefused);
}

std::string ddg_link(std::string_view href) {
  return fmt::format(R"(<div class="result"><a rel="nofollow" class="result__a" href="{}">t</a></div>)", href);
}

TEST(WebSearchTest, ResultLinksAreUnwrappedAndOnlyWebAddressesKept) {
  const std::string page =
      ddg_link("//duckduckgo.com/l/?uddg=https%3A%2F%2Fwww.tiktok.com%2F%40a%2Fvideo%2F1&amp;rut=abc") +
      ddg_link("//example.com/page") + ddg_link("https://plain.example/x") +
      ddg_link("/l/?uddg=%E8%91%AC%zz%2Fx") + ddg_link("/l/?uddg=%2Frelative") + ddg_link("javascript:void(0)") +
      ddg_link("https://plain.example/x");
  auto urls = parse_ddg_results(page, 10);
  EXPECT_EQ(urls, (std::vector<std::string>{"https://www.tiktok.com/@a/video/1", "https://example.com/page",
                                            "https://plain.example/x", "https://plain.example/x"}));
  EXPECT_EQ(parse_ddg_results(page, 2).size(), 2u);
  EXPECT_TRUE(parse_ddg_results(page, 0).empty());
  // Only twice the maximum of links is looked at.
  std::string relative;
  for (int i = 0; i < 6; ++i) relative += ddg_link("/relative");
  EXPECT_TRUE(parse_ddg_results(relative + ddg_link("https://late.example"), 3).empty());
  EXPECT_EQ(parse_ddg_results(ddg_link("/l/?uddg=https%3A%2F%2Fjp.example%2F%E8%91%AC%E9%80%81"), 1).at(0),
            "https://jp.example/葬送");
}

TEST(WebSearchTest, TheQueryGoesFormEncodedWithTheRegion) {
  FakeHttpServer fake;
  fake.on("GET", "/html/", FakeResponse{.status = 202, .body = ddg_link("https://a.example") + ddg_link("https://b.example"),
                                        .content_type = "text/html"});
  const WebSearchOptions options{.address = SourceAddress::at(fake.url())};
  auto urls = ddg_search("site:tiktok.com 呪術廻戦", 1, options);
  ASSERT_TRUE(urls) << urls.error().text;
  EXPECT_EQ(*urls, std::vector<std::string>{"https://a.example"});
  auto none = ddg_search("x", 0, options);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);  // a maximum of 0 still asks
  EXPECT_EQ(requests[0].target, "/html/?q=site%3Atiktok.com+%E5%91%AA%E8%A1%93%E5%BB%BB%E6%88%A6&kl=us-en");
  EXPECT_EQ(requests[0].header("User-Agent"), kSafariUserAgent);
  FakeHttpServer refusing;
  refusing.on("GET", "/html/", FakeResponse{.status = 403});
  EXPECT_EQ(ddg_search("x", 5, WebSearchOptions{.address = SourceAddress::at(refusing.url())}).error().text,
            "ddg HTTP 403 Forbidden");
}

}  // namespace
}  // namespace quil::signals
