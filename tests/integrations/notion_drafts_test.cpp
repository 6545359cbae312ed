// Follow-up drafts saved as pages of the loopback Notion, which refuses
// what the service refuses (over-long texts, unknown databases).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/shared_clients.hpp"
#include "integrations/notion_drafts.hpp"
#include "support/net.hpp"
#include "support/notion_fake.hpp"

namespace quil::integrations {
namespace {

using quil::testing::NotionFake;

std::string draft_text_of(const nlohmann::json& block) {
  std::string text;
  const std::string type = block["type"];
  for (const auto& e : block[type]["rich_text"]) text += e["text"]["content"].get<std::string>();
  return text;
}

size_t draft_chars(const std::string& text) {
  size_t n = 0;
  for (unsigned char ch : text) n += (ch & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

std::string draft_repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

class NotionDraftsTest : public ::testing::Test {
 protected:
  NotionClient client(std::optional<std::string> database, std::string base_url = "") {
    NotionTransport t;
    t.base_url = base_url.empty() ? fake_.base_url() : base_url;
    t.http = http::client(kNotionTimeoutSecs);
    t.sleep = [this](std::chrono::milliseconds d) {
      waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    };
    NotionClient c = NotionClient::from_token(fake_.token(), std::move(t));
    c.database_id = std::move(database);
    return c;
  }
  NotionFake fake_;
  std::string database_ = fake_.add_database({{"Name", {"title"}}}, "下書き");
  std::vector<int64_t> waits_;  // the client waits on the calling thread
};

TEST_F(NotionDraftsTest, TheDraftBecomesAPageWithTheReviewNoticeLast) {
  const FollowupEmailDraft draft{.subject = "本日の打ち合わせのお礼", .to = {"a@example.com", "佐藤様"},
                                 .body = "本日はありがとうございました。\n次回もよろしくお願いします。"};
  auto url = save_draft_to_notion(client(database_), draft, "週次定例", "2025-06-01");
  ASSERT_TRUE(url.has_value()) << url.error();
  ASSERT_EQ(fake_.pages().size(), 1u);
  const auto page = fake_.pages().front();
  std::string plain = page.id;
  std::erase(plain, '-');
  EXPECT_EQ(*url, "https://www.notion.so/" + plain);
  EXPECT_EQ(page.database_id, database_);
  EXPECT_EQ(page.properties.dump(), R"j({"Name":{"title":[{"text":{"content":"[下書き] 週次定例 Follow-up メール (2025-06-01)"}}]}})j");
  std::vector<std::pair<std::string, std::string>> blocks;
  for (const auto& b : page.blocks) blocks.emplace_back(b["type"], draft_text_of(b));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"heading_2", "件名"}, {"paragraph", draft.subject},
      {"heading_2", "宛先"}, {"paragraph", "a@example.com, 佐藤様"},
      {"heading_2", "本文"}, {"paragraph", draft.body},
      {"callout", std::string(kDraftReviewNotice)}};
  EXPECT_EQ(blocks, expected);
  const auto& callout = page.blocks.back()["callout"];
  EXPECT_EQ(callout["icon"].dump(), "{\"emoji\":\"\u2709\uFE0F\"}");
  EXPECT_EQ(callout["color"], "blue_background");
  EXPECT_EQ(callout["rich_text"][0]["type"], "text");
}

TEST(NotionDraftBlocks, RecipientsAndTheBodyAreLaidOutByLength) {
  struct Case {
    std::vector<std::string> to;
    std::string subject;
    std::string body;
    std::string recipients;
    std::vector<size_t> body_pieces;  // characters of each body paragraph
  } cases[] = {
      {{}, "件名", "", "参加者", {}},
      {{"a", "b"}, "件名", "短い本文", "a, b", {4}},
      {{"a"}, "件名", draft_repeat("議", 4000), "a", {1900, 1900, 200}},
      {{"a"}, "件名", draft_repeat("😀", 1901), "a", {1900, 1}},
      {{"a"}, draft_repeat("長", 2500), "本文", "a", {2}},
  };
  for (const auto& c : cases) {
    const auto blocks = draft_blocks({.subject = c.subject, .to = c.to, .body = c.body});
    ASSERT_EQ(blocks.size(), 6 + c.body_pieces.size()) << c.recipients;
    EXPECT_EQ(draft_text_of(blocks[1]), c.subject);  // one paragraph, however long
    EXPECT_EQ(draft_text_of(blocks[3]), c.recipients);
    EXPECT_EQ(draft_text_of(blocks[4]), "本文");
    std::string body;
    for (size_t i = 0; i < c.body_pieces.size(); ++i) {
      const std::string piece = draft_text_of(blocks[5 + i]);
      EXPECT_EQ(draft_chars(piece), c.body_pieces[i]);
      body += piece;
    }
    EXPECT_EQ(body, c.body);
    EXPECT_EQ(blocks.back()["type"], "callout");
  }
}

TEST_F(NotionDraftsTest, ALongSubjectAndBodyAreAcceptedByTheService) {
  auto url = save_draft_to_notion(client(database_),
                                  {.subject = draft_repeat("件", 2500), .to = {}, .body = draft_repeat("本", 4000)},
                                  "会議", "2025-06-01");
  ASSERT_TRUE(url.has_value()) << url.error();
  EXPECT_EQ(fake_.pages().at(0).blocks.size(), 9u);
}

TEST_F(NotionDraftsTest, ASlowDownAnswerIsWaitedOutAndTheDraftKept) {
  fake_.fail_next({.status = 429, .body = R"({"code":"rate_limited"})", .headers = {{"Retry-After", "2"}}});
  auto url = save_draft_to_notion(client(database_), {.subject = "s", .to = {}, .body = "b"}, "m", "d");
  ASSERT_TRUE(url.has_value()) << url.error();
  EXPECT_EQ(waits_, (std::vector<int64_t>{2}));
  EXPECT_EQ(fake_.pages().size(), 1u);
}

// A body longer than one request carries (here about 1.1 MB of Japanese)
// goes on in appends: the draft arrives whole, the notice last.
TEST_F(NotionDraftsTest, ABodyTooLongForOneRequestFollowsInAppends) {
  const FollowupEmailDraft draft{.subject = "件名", .to = {"a"}, .body = draft_repeat("本", 380000)};
  auto url = save_draft_to_notion(client(database_), draft, "会議", "2025-06-01");
  ASSERT_TRUE(url.has_value()) << url.error();
  EXPECT_EQ(fake_.count("POST", "/v1/pages"), 1u);
  EXPECT_GE(fake_.count("PATCH", "/v1/blocks/"), 2u);
  for (const auto& r : fake_.server().requests()) EXPECT_LE(r.body.size(), kNotionMaxBodyBytes);
  const auto blocks = fake_.pages().at(0).blocks;
  ASSERT_EQ(blocks.size(), 5u + 200u + 1u);
  std::string body;
  for (size_t i = 5; i + 1 < blocks.size(); ++i) body += draft_text_of(blocks[i]);
  EXPECT_EQ(body, draft.body);
  EXPECT_EQ(blocks.back()["type"], "callout");
}

TEST_F(NotionDraftsTest, FailuresAreReportedWithTheirFixedTexts) {
  const FollowupEmailDraft draft{.subject = "s", .to = {}, .body = "b"};
  NotionClient no_token = client(database_);
  no_token.token.reset();
  EXPECT_EQ(save_draft_to_notion(no_token, draft, "m", "d").error(),
            CommandError(ErrorKind::NotConfigured, "Notion integration token not configured"));
  EXPECT_EQ(save_draft_to_notion(client(std::nullopt), draft, "m", "d").error(),
            CommandError(ErrorKind::NotConfigured, "Notion database ID not configured (Settings → Notion で設定してください)"));
  EXPECT_TRUE(fake_.server().requests().empty());

  fake_.fail_next({.status = 400, .body = "B", .content_type = "text/plain"});
  EXPECT_EQ(save_draft_to_notion(client(database_), draft, "m", "d").error(),
            CommandError(ErrorKind::ServiceFailed, "Notion API error 400 Bad Request: B", "http_400"));
  EXPECT_EQ(fake_.count("POST", "/v1/pages"), 1u);  // a refusal is not tried again
  // A service that stays busy: tried three times, as every request to Notion.
  fake_.fail_next({.status = 503, .body = "busy", .content_type = "text/plain"}, 3);
  EXPECT_EQ(save_draft_to_notion(client(database_), draft, "m", "d").error(),
            CommandError(ErrorKind::ServiceDown, "Notion API error 503 Service Unavailable: busy", "http_503"));
  EXPECT_EQ(fake_.count("POST", "/v1/pages"), 4u);
  EXPECT_TRUE(fake_.pages().empty());
  // A token Notion no longer takes: the page asks for the connection again.
  fake_.fail_next({.status = 401, .body = "unauthorized", .content_type = "text/plain"});
  EXPECT_EQ(save_draft_to_notion(client(database_), draft, "m", "d").error().kind, ErrorKind::KeyRefused);

  fake_.fail_next({.body = "not json"});
  EXPECT_TRUE(save_draft_to_notion(client(database_), draft, "m", "d").error().text().starts_with(
      "Failed to parse Notion response: "));
  fake_.fail_next({.body = R"({"object":"page","id":"x"})"});
  EXPECT_EQ(save_draft_to_notion(client(database_), draft, "m", "d").value(), "https://www.notion.so");

  const std::string nowhere = "http://127.0.0.1:" + std::to_string(quil::testing::closed_port()) + "/v1";
  auto unreachable = save_draft_to_notion(client(database_, nowhere), draft, "m", "d");
  EXPECT_TRUE(unreachable.error().text().starts_with("Notion POST failed: ")) << unreachable.error();
  EXPECT_EQ(unreachable.error().kind, ErrorKind::Network);
}

}  // namespace
}  // namespace quil::integrations
