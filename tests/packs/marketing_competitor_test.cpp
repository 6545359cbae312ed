// competitor_research against a loopback site: what counts as the page, what
// is stored, and when a change reaches the model.
#include "packs/marketing/competitor.hpp"

#include <gtest/gtest.h>

#include <map>

#include "packs/catalogue.hpp"
#include "packs/pack_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/sql.hpp"
#include "util/utf8.hpp"

namespace quil::packs::test {
namespace {

using nlohmann::json;
namespace mk = marketing;
using namespace std::chrono_literals;

TEST(CompetitorText, PagesBecomeComparableTextAndFingerprints) {
  struct Case {
    const char* html;
    const char* text;
  } cases[] = {
      {"<p class=\"a\">Price <b>100</b></p>", "Price 100"},
      {"<P CLASS='other'>Price\n\n  <b id=x>100</b></P>", "Price 100"},
      {"<script type=\"x\">var a = '<p>';</script>A<STYLE>p{}</STYLE>B", "A B"},
      {"<SCRIPT>\nline1\nline2\n</script>kept", "kept"},
      {"a<br>b", "a b"},
      {"ab", "ab"},
      {"&amp; \u3000\u00a0 x <!-- note --> y", "&amp; x y"},
  };
  for (const Case& c : cases) EXPECT_EQ(mk::html_to_text(c.html), c.text) << c.html;
  EXPECT_EQ(mk::hash_text("abc"), "ef09e0f4895a251d");
  EXPECT_EQ(mk::hash_text("").size(), 16u);
  EXPECT_EQ(mk::hash_text(mk::html_to_text("<p>a</p><p>b</p>")), mk::hash_text("a b"));
  EXPECT_NE(mk::hash_text("a b"), mk::hash_text("ab"));
}

TEST(CompetitorText, TheModelSeesBothEndsOfALongPage) {
  std::string whole;
  for (int i = 0; i < 12000; ++i) whole += "価";
  EXPECT_EQ(mk::sample(whole), whole);
  std::string longer = "始" + whole;  // 12,001 characters
  const std::string cut = mk::sample(longer);
  EXPECT_TRUE(cut.starts_with("始")) << cut.substr(0, 9);
  EXPECT_NE(cut.find("\n... [truncated] ...\n"), std::string::npos);
  EXPECT_EQ(util::utf8_length(cut), 12000u + std::string_view("\n... [truncated] ...\n").size());
  EXPECT_EQ(mk::add_url_to_json(R"({"change_type":"x"})", "https://a/\"q\""),
            R"({"url":"https://a/\"q\"","change_type":"x"})");
  EXPECT_EQ(mk::add_url_to_json("no object", "u"), "no object");
}

TEST(CompetitorText, BodiesAreReadInTheCharsetTheyName) {
  const std::string shift_jis = "\x89\xbf\x8a\x69";  // 価格
  EXPECT_EQ(mk::decode_body(shift_jis, "text/html; charset=Shift_JIS"), "価格");
  EXPECT_EQ(mk::decode_body("caf\xe9", "text/html;charset=\"ISO-8859-1\""), "café");
  EXPECT_EQ(mk::decode_body("a\xff" "b", "text/html"), "a\uFFFD" "b");
  EXPECT_EQ(mk::decode_body("\x89\xbf\xff", "text/html; charset=shift_jis"), "価\uFFFD");
  EXPECT_EQ(mk::decode_body("ok", "text/html; charset=no-such-set"), "ok");
}

class CompetitorPages : public PackFixture {
 protected:
  void SetUp() override {
    PackFixture::SetUp();
    env_.set("QUIL_OUTBOUND_ALLOW_HOSTS", "127.0.0.1:" + std::to_string(site_.port()));
    for (const char* path : {"/a", "/b", "/c"}) serve(path, std::string("<html><body><h1>") + path + " 月額 1,000 円</h1></body></html>");
  }

  void serve(const std::string& path, std::string html, int status = 200, std::string type = "text/html") {
    {
      std::lock_guard lock(pages_mutex_);
      pages_[path] = {status, std::move(html), std::move(type)};
    }
    site_.on("GET", path, [this, path](const testing::FakeRequest&) {
      std::lock_guard lock(pages_mutex_);
      const Page& page = pages_[path];
      return testing::FakeResponse{.status = page.status, .body = page.body, .content_type = page.type};
    });
  }

  std::string url(const std::string& path) const { return site_.url() + path; }

  PackOutcome watch(const std::vector<std::string>& urls, PackContext c) {
    return make_marketing_pack()->execute(c, PackAction{"competitor_research", json{{"competitor_name", "Rival"}, {"urls", urls}}});
  }
  PackOutcome watch(const std::vector<std::string>& urls) { return watch(urls, context()); }

  int rows(const std::string& for_url) {
    return std::stoi(testing::scalar(conn_, "SELECT COUNT(*) FROM competitor_snapshots WHERE url = '" + for_url + "'"));
  }

  struct Page {
    int status = 200;
    std::string body;
    std::string type;
  };
  testing::ScopedEnv env_;
  testing::FakeHttpServer site_;
  std::mutex pages_mutex_;
  std::map<std::string, Page> pages_;
};

TEST_F(CompetitorPages, TheFirstRunKeepsBaselinesAndTheNextTellsOnlyTheChangedPage) {
  auto first = watch({url("/a"), url("/b"), url("/c")});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->data["baseline_established"], 3);
  EXPECT_EQ(first->data["urls_checked"], 3);
  EXPECT_EQ(first->data["changes"], json::array());
  EXPECT_EQ(first->data["summary"], "3 URL を初回 baseline 化。次回以降から差分検知が始まる。");
  EXPECT_FALSE(first->used_model.has_value());
  EXPECT_EQ(site_.requests().at(0).header("User-Agent"), "Quil/competitor-research");

  auto unchanged = watch({url("/a"), url("/b"), url("/c")});
  ASSERT_TRUE(unchanged) << unchanged.error().message();
  EXPECT_EQ(unchanged->data["summary"], "監視中の URL に変化なし。");
  EXPECT_TRUE(model_requests().empty());
  EXPECT_EQ(rows(url("/a")), 2);

  serve("/b", "<html><body><h1>/b 月額 1,500 円</h1><script>track()</script></body></html>");
  set_reply("```json\n{\"change_type\":\"pricing\",\"severity\":\"high\",\"summary\":\"値上げ\",\"quote_old\":\"1,000 円\",\"quote_new\":\"1,500 円\"}\n```");
  auto changed = watch({url("/a"), url("/b"), url("/c")});
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(changed->data["summary"], "1 件の変化を検知。");
  EXPECT_EQ(changed->data["baseline_established"], 0);
  ASSERT_EQ(changed->data["changes"].size(), 1u);
  EXPECT_EQ(changed->data["changes"][0],
            (json{{"url", url("/b")}, {"change_type", "pricing"}, {"severity", "high"}, {"summary", "値上げ"},
                  {"quote_old", "1,000 円"}, {"quote_new", "1,500 円"}}));
  EXPECT_EQ(changed->used_model, "gemini-2.5-flash");
  EXPECT_EQ(changed->estimated_cost_jpy, 2.0);
  EXPECT_EQ(changed->used_tier, "Standard");
  const auto sent = model_requests();
  ASSERT_EQ(sent.size(), 1u);
  const std::string user = user_text(sent[0]);
  // The pages are outside text: each comes fenced.
  EXPECT_NE(user.find("URL: " + url("/b")), std::string::npos);
  EXPECT_NE(user.find("_START_"), std::string::npos);
  EXPECT_NE(user.find("/b 月額 1,000 円"), std::string::npos);
  EXPECT_NE(user.find("/b 月額 1,500 円"), std::string::npos);
  EXPECT_EQ(user.find("track()"), std::string::npos);
  EXPECT_TRUE(system_text(sent[0]).starts_with("あなたは競合分析アナリスト。"));
}

TEST_F(CompetitorPages, WhatIsNotThePageIsNeitherStoredNorAChange) {
  testing::FakeHttpServer elsewhere;  // loopback, but not a receiver the guard lets through
  elsewhere.on("GET", "/x", testing::FakeResponse{.body = "<p>inside</p>", .content_type = "text/html"});
  serve("/error", "<h1>Internal error</h1>", 500);
  site_.on("GET", "/away", testing::FakeResponse{.status = 302, .headers = {{"Location", elsewhere.url() + "/x"}}});
  site_.on("GET", "/huge", testing::FakeResponse{.body = std::string((size_t{5} << 20) + 1, 'a'), .content_type = "text/html"});
  struct Case {
    std::string url;
  } cases[] = {{url("/error")}, {url("/away")}, {url("/huge")}, {"ftp://127.0.0.1/x"}, {"file:///etc/hostname"},
               {"http://localhost:" + std::to_string(site_.port()) + "/a"}};
  for (const Case& c : cases) {
    auto run = watch({c.url});
    ASSERT_TRUE(run) << c.url << ": " << run.error().message();
    EXPECT_EQ(run->data["baseline_established"], 0) << c.url;
    EXPECT_EQ(run->data["summary"], "監視中の URL に変化なし。") << c.url;
    EXPECT_EQ(rows(c.url), 0) << c.url;
  }
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_TRUE(model_requests().empty());
}

// No redirect is followed, not even within the checked site: the hop's
// address would be fetched without the page's owner having named it.
TEST_F(CompetitorPages, ARedirectIsNotFollowedEvenWithinTheCheckedSite) {
  site_.on("GET", "/moved", testing::FakeResponse{.status = 301, .headers = {{"Location", "/a"}}});
  auto run = watch({url("/moved")});
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->data["baseline_established"], 0);
  EXPECT_EQ(rows(url("/moved")), 0);
  ASSERT_EQ(site_.requests().size(), 1u);
  EXPECT_EQ(site_.requests()[0].path, "/moved");
}

TEST_F(CompetitorPages, APageInAnotherCharsetIsStoredAsItsText) {
  serve("/sjis", "<p>\x89\xbf\x8a\x69</p>", 200, "text/html; charset=Shift_JIS");
  auto run = watch({url("/sjis")});
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(testing::scalar(conn_, "SELECT content_text FROM competitor_snapshots"), "価格");
}

TEST_F(CompetitorPages, ASlowPageIsWaitedForUpToTheLimitAndNoLonger) {
  site_.on("GET", "/slow", testing::FakeResponse{.body = "<p>slow</p>", .content_type = "text/html", .delay = 1500ms});
  auto run = watch({url("/slow"), url("/a")});
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->data["baseline_established"], 2);

  // Past the client's limit the page is a failed fetch, not a page.
  auto quick = http::Client::build(1);
  ASSERT_TRUE(quick);
  site_.on("GET", "/slower", testing::FakeResponse{.body = "<p>late</p>", .content_type = "text/html", .delay = 2500ms});
  auto late = mk::fetch_page(*quick, url("/slower"));
  ASSERT_FALSE(late);
  auto fine = mk::fetch_page(*quick, url("/a"));
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_NE(fine->text.find("1,000"), std::string::npos);
}

TEST_F(CompetitorPages, AChangeIsOfferedAgainUntilTheModelHasToldIt) {
  ASSERT_TRUE(watch({url("/a")}));
  serve("/a", "<h1>/a 新機能</h1>");

  PackContext no_model = context();
  no_model.llm = std::make_shared<const llm::LlmRegistry>();
  auto missing = watch({url("/a")}, no_model);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "connector missing: no Standard tier LLM");
  EXPECT_EQ(rows(url("/a")), 1);

  testing::FakeHttpServer down;
  down.on("POST", kGeminiPath, testing::FakeResponse{.status = 500, .body = R"({"error":{"message":"down"}})"});
  PackContext failing = context();
  auto gemini = std::make_shared<llm::GeminiClient>("gm-test", "gemini-2.5-flash", down.url(), http::client(30));
  failing.llm = std::make_shared<const llm::LlmRegistry>(*llm::LlmRegistry::from_providers(nullptr, gemini));
  testing::LogCapture log;
  auto failed = watch({url("/a")}, failing);
  ASSERT_TRUE(failed) << failed.error().message();
  std::string warned;
  for (const std::string& line : log.lines()) {
    if (line.find("competitor LLM diff failed") != std::string::npos) warned = line;
  }
  EXPECT_TRUE(warned.starts_with("warning competitor LLM diff failed " + url("/a") + ": ")) << log.text();
  EXPECT_EQ(warned.find(": llm: "), std::string::npos) << warned;
  EXPECT_NE(warned.find("down"), std::string::npos) << warned;
  EXPECT_EQ(failed->data["changes"], json::array());
  EXPECT_FALSE(failed->used_model.has_value());
  EXPECT_EQ(rows(url("/a")), 1);

  set_reply("The page now mentions a new feature.");
  auto told = watch({url("/a")});
  ASSERT_TRUE(told) << told.error().message();
  ASSERT_EQ(told->data["changes"].size(), 1u);
  EXPECT_EQ(told->data["changes"][0]["change_type"], "minor");
  EXPECT_EQ(told->data["changes"][0]["severity"], "low");
  EXPECT_EQ(told->data["changes"][0]["summary"], "The page now mentions a new feature.");
  EXPECT_EQ(rows(url("/a")), 2);
  ASSERT_TRUE(watch({url("/a")}));
  EXPECT_EQ(model_requests().size(), 1u);  // told once, then unchanged
}

TEST_F(CompetitorPages, ParametersAreCheckedBeforeAnyFetch) {
  struct Case {
    json params;
    const char* error;
  } cases[] = {
      {json{{"competitor_name", "Rival"}, {"urls", json::array()}}, "invalid params: urls cannot be empty"},
      {json{{"competitor_name", "Rival"}}, "invalid params: expected {competitor_name, urls[]}: missing field `urls`"},
      {json{{"competitor_name", "Rival"}, {"urls", "http://x"}}, "invalid params: expected {competitor_name, urls[]}: invalid type"},
  };
  for (const Case& c : cases) {
    auto run = make_marketing_pack()->execute(context(), PackAction{"competitor_research", c.params});
    ASSERT_FALSE(run);
    EXPECT_TRUE(run.error().message().starts_with(c.error)) << run.error().message();
  }
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(url("/a"));
  auto run = watch(ten);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->data["urls_checked"], 8);
  EXPECT_EQ(site_.requests().size(), 8u);
}

}  // namespace
}  // namespace quil::packs::test
