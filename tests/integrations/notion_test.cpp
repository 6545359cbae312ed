// The Notion client against a loopback Notion that refuses what the real
// service refuses: requests and their errors, long meeting pages, database
// rows shaped to English and Japanese databases, slow-down answers, and the
// commands over a real store file.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "action_items/tracker.hpp"
#include "app/store.hpp"
#include "db/preference_rows.hpp"
#include "http/shared_clients.hpp"
#include "integrations/notion.hpp"
#include "integrations/notion_commands.hpp"
#include "integrations/notion_drafts.hpp"
#include "integrations/notion_follow_ups.hpp"
#include "meetings/meeting_failures.hpp"
#include "meetings/meetings.hpp"
#include "meetings/notes_store.hpp"
#include "shell/core.hpp"
#include "support/app_data.hpp"
#include "support/fake_http_server.hpp"
#include "support/follow_up_lane.hpp"
#include "support/log_capture.hpp"
#include "support/meeting_rows.hpp"
#include "support/notion_fake.hpp"
#include "support/scoped_env.hpp"
#include "support/sql.hpp"

namespace quil::integrations {
namespace {

using quil::testing::FakeResponse;
using quil::testing::NotionFake;

constexpr std::string_view kToken = "secret_notion_test_token";

// The page's schema of a meeting database.
NotionFake::Schema notion_meeting_schema() {
  return {{"Name", {"title"}},
          {"Date", {"date"}},
          {"Participants", {"rich_text"}},
          {"Duration", {"number"}},
          {"Project", {"select"}}};
}

class NotionTest : public ::testing::Test {
 protected:
  NotionTransport transport() {
    NotionTransport t;
    t.base_url = fake_.base_url();
    t.http = http::client(kNotionTimeoutSecs);
    t.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mutex_);
      waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    };
    return t;
  }
  NotionClient client(std::optional<std::string> database_id) {
    NotionClient c = NotionClient::from_token(fake_.token(), transport());
    c.database_id = std::move(database_id);
    return c;
  }
  // Every block of the page, read back page by page as a reader would.
  std::vector<nlohmann::json> read_children(const NotionClient& c, const std::string& page_id) {
    std::vector<nlohmann::json> blocks;
    std::string cursor;
    for (int pages = 0; pages < 1000; ++pages) {
      std::string url = c.url("/blocks/" + page_id + "/children?page_size=100");
      if (!cursor.empty()) url += "&start_cursor=" + cursor;
      auto listed = c.get_json(url);
      EXPECT_TRUE(listed.has_value()) << listed.error();
      if (!listed) break;
      for (const auto& b : (*listed)["results"]) blocks.push_back(b);
      if (!(*listed)["has_more"].get<bool>()) break;
      cursor = (*listed)["next_cursor"].get<std::string>();
    }
    return blocks;
  }
  // The child counts of every page create and append request.
  std::vector<size_t> children_per_request() {
    std::vector<size_t> sizes;
    for (const auto& r : fake_.server().requests()) {
      if (r.method == "GET") continue;
      sizes.push_back(nlohmann::json::parse(r.body).value("children", nlohmann::json::array()).size());
    }
    return sizes;
  }
  // The body size of every page create and append request.
  std::vector<size_t> body_bytes() {
    std::vector<size_t> sizes;
    for (const auto& r : fake_.server().requests()) {
      if (r.method != "GET") sizes.push_back(r.body.size());
    }
    return sizes;
  }
  std::vector<int64_t> waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }

  NotionFake fake_;
  std::mutex mutex_;
  std::vector<int64_t> waits_;
};

std::string notion_block_text(const nlohmann::json& block) {
  std::string text;
  const std::string type = block["type"];
  for (const auto& e : block[type]["rich_text"]) text += e["text"]["content"].get<std::string>();
  return text;
}

std::string notion_repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(NotionText, ChunksCountCharactersAndNeverCutOne) {
  struct Case {
    std::string text;
    size_t max;
    std::vector<size_t> piece_chars;
  } cases[] = {
      {"", 2000, {}},
      {notion_repeat("議", 4001), 2000, {2000, 2000, 1}},
      {notion_repeat("a", 5001), 2000, {2000, 2000, 1001}},
      {notion_repeat("😀", 5), 2, {2, 2, 1}},  // four-byte characters
      {"aé議😀", 1, {1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    const auto pieces = chunk_text(c.text, c.max);
    std::vector<size_t> chars;
    std::string joined;
    for (const auto& p : pieces) {
      size_t n = 0;
      for (unsigned char ch : p) n += (ch & 0xC0) != 0x80 ? 1 : 0;
      chars.push_back(n);
      joined += p;
      // A piece starts at a character: never with a continuation byte.
      EXPECT_NE(static_cast<unsigned char>(p.front()) & 0xC0, 0x80);
    }
    EXPECT_EQ(chars, c.piece_chars) << c.text.substr(0, 20);
    EXPECT_EQ(joined, c.text);
  }
}

TEST(NotionText, IdsAreThirtyTwoHexDigits) {
  EXPECT_TRUE(is_notion_id("0123456789abcdef0123456789ABCDEF"));
  EXPECT_TRUE(is_notion_id("01234567-89ab-cdef-0123-456789abcdef"));
  for (const char* bad : {"", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
                          "../../users/me", "0123456789abcdef0123456789abcdeg", "-0123456789abcdef0123456789abcdef",
                          "01234567-89ab-cdef-0123-456789abcdef?x=1"}) {
    EXPECT_FALSE(is_notion_id(bad)) << bad;
  }
}

TEST(NotionRequests, RepliesBecomeValuesOrTheFixedErrorTexts) {
  quil::testing::FakeHttpServer server;
  server.on("GET", "/v1/ok", FakeResponse{.body = R"({"object":"user"})"});
  server.on("GET", "/v1/html", FakeResponse{.body = "<html></html>", .content_type = "text/html"});
  server.on("GET", "/v1/empty", FakeResponse{.body = ""});
  server.on("GET", "/v1/denied", FakeResponse{.status = 401, .body = R"({"code":"unauthorized"})"});
  server.on("GET", "/v1/gone", FakeResponse{.status = 404, .body = R"({"object":"error","status":404})"});
  NotionTransport t;
  t.base_url = server.url() + "/v1";
  t.http = http::client(kNotionTimeoutSecs);
  t.sleep = [](std::chrono::milliseconds) {};
  const NotionClient c = NotionClient::from_token("", t);  // an empty token is still a token
  struct Case {
    const char* path;
    std::string expected;  // the value's dump, or the error's start
    bool ok;
  } cases[] = {
      {"/ok", R"({"object":"user"})", true},
      {"/html", "Failed to parse Notion response: ", false},
      {"/empty", "Failed to parse Notion response: ", false},
      {"/denied", R"(Notion API error (401 Unauthorized): {"code":"unauthorized"})", false},
      {"/gone", R"(Notion API error (404 Not Found): {"object":"error","status":404})", false},
  };
  for (const auto& c_ : cases) {
    auto got = c.get_json(c.url(c_.path));
    ASSERT_EQ(got.has_value(), c_.ok) << c_.path;
    if (c_.ok) {
      EXPECT_EQ(got->dump(), c_.expected);
    } else {
      EXPECT_TRUE(got.error().text().starts_with(c_.expected)) << got.error();
    }
  }
  const auto sent = server.requests().at(0);
  EXPECT_EQ(sent.header("Notion-Version"), "2022-06-28");
  EXPECT_EQ(sent.header("Authorization"), "Bearer");  // "Bearer " alone; the server trims the blank

  NotionClient no_token = NotionClient::from_token("", t);
  no_token.token.reset();
  EXPECT_EQ(no_token.post_json(no_token.url("/pages"), {}).error().text(), "Notion integration token not configured");
  EXPECT_EQ(server.requests().size(), std::size(cases));
}

TEST_F(NotionTest, ALongTranscriptAndALongSummaryArriveWholeAndInOrder) {
  const std::string db = fake_.add_database(notion_meeting_schema());
  // About 450,000 characters: well over two hundred paragraphs.
  std::string transcript;
  for (int line = 0; transcript.size() < 1200000; ++line) {
    transcript += "田中：" + std::to_string(line) + " 番目の発言です。予算の件を確認します。\n";
  }
  meetings::MeetingNotes notes;
  notes.summary = notion_repeat("要", 2001);
  notes.decisions = {{.content = "予算承認", .owner = "営業部"}, {.content = "延期"}};
  const auto c = client(db);
  auto page = c.create_meeting_page({.title = "定例", .date = "2025-06-01", .duration_min = 180}, notes, transcript);
  ASSERT_TRUE(page.has_value()) << page.error();

  ASSERT_EQ(fake_.pages().size(), 1u);
  const auto stored = fake_.pages().front();
  EXPECT_EQ(*page, "https://www.notion.so/" + [&] {
    std::string id = stored.id;
    std::erase(id, '-');
    return id;
  }());
  const auto blocks = read_children(c, stored.id);
  ASSERT_EQ(blocks.size(), stored.blocks.size());
  // 要約, the summary, 決定事項 and two bullets, 文字起こし, then the transcript.
  ASSERT_GT(blocks.size(), 6u);
  EXPECT_EQ(notion_block_text(blocks[1]), notes.summary);
  EXPECT_EQ(blocks[1]["paragraph"]["rich_text"].size(), 2u);
  EXPECT_EQ(notion_block_text(blocks[3]), "[営業部] 予算承認");
  EXPECT_EQ(notion_block_text(blocks[4]), "延期");
  EXPECT_EQ(notion_block_text(blocks[5]), "文字起こし");
  std::string arrived;
  for (size_t i = 6; i < blocks.size(); ++i) arrived += notion_block_text(blocks[i]);
  EXPECT_EQ(arrived, transcript);

  const auto sizes = children_per_request();
  ASSERT_GE(sizes.size(), 3u);  // the create and at least two appends
  for (size_t n : sizes) EXPECT_LE(n, kNotionMaxBlocks);
  // Of Japanese paragraphs (about 6 KB each) fewer than 100 fit into the
  // service's 500 KB; the fake refuses a larger body.
  EXPECT_LT(sizes.front(), kNotionMaxBlocks);
  EXPECT_GT(sizes.front(), 50u);
  EXPECT_EQ(fake_.count("PATCH", "/v1/blocks/"), sizes.size() - 1);
  for (size_t n : body_bytes()) EXPECT_LE(n, kNotionMaxBodyBytes);
  EXPECT_EQ(stored.properties["Duration"]["number"], 180);
  EXPECT_EQ(stored.properties["Project"]["select"]["name"], "未分類");
}

TEST_F(NotionTest, MoreSectionBlocksThanOneRequestTakesMoveToAppends) {
  const std::string db = fake_.add_database(notion_meeting_schema());
  meetings::MeetingNotes notes;
  for (int i = 0; i < 101; ++i) {
    notes.action_items.push_back({.owner = "経理", .task = "資料" + std::to_string(i), .deadline = "6/1",
                                  .status = i == 0 ? "completed" : "Completed"});
  }
  const auto c = client(db);
  auto page = c.create_meeting_page({.title = "t", .date = "2025-06-01"}, notes, "");
  ASSERT_TRUE(page.has_value()) << page.error();
  const auto blocks = fake_.pages().at(0).blocks;
  // 要約, summary, アクションアイテム, 101 to-dos, 文字起こし.
  ASSERT_EQ(blocks.size(), 105u);
  for (int i = 0; i < 101; ++i) {
    EXPECT_EQ(notion_block_text(blocks[3 + i]), "@経理 資料" + std::to_string(i) + "（期限: 6/1）");
    EXPECT_EQ(blocks[3 + i]["to_do"]["checked"], i == 0);
  }
  EXPECT_EQ(children_per_request(), (std::vector<size_t>{100, 5}));
}

// A three-hour meeting, 150,000 characters: 75 paragraphs. In English
// (about 160 KB) they all go with the create request; in Japanese (three
// bytes a character, about 455 KB) they pass what one request of ours
// carries (kNotionMaxBodyBytes, below the service's 500 KB), and the last
// ones follow in one append.
TEST_F(NotionTest, AThreeHourTranscriptArrivesWholeInTheRequestsItNeeds) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    size_t appends;
  } cases[] = {
      {"english", {"Tanaka: let us go over the budget for the next quarter.", "Sato: agreed, the numbers are in."}, 0},
      {"japanese",
       {"田中：来期の予算について、部門ごとの見込みと前年の実績を並べて確認しましょう。",
        "佐藤：承知しました。数字はそろっていますので、差が大きいところから順に説明します。"},
       1},
  };
  const std::string db = fake_.add_database(notion_meeting_schema());
  const auto c = client(db);
  for (const auto& k : cases) {
    std::string transcript;
    size_t chars = 0;
    for (size_t line = 0; chars < 150000; ++line) {
      for (const char* p = k.lines[line % 2].c_str(); *p != '\0' && chars < 150000; ++p) {
        transcript += *p;
        if ((static_cast<unsigned char>(p[1]) & 0xC0) != 0x80) ++chars;
      }
      if (chars < 150000) {
        transcript += '\n';
        ++chars;
      }
    }
    const size_t pages_before = fake_.count("POST", "/v1/pages");
    const size_t appends_before = fake_.count("PATCH", "/v1/blocks/");
    const size_t requests_before = fake_.server().requests().size();
    auto page = c.create_meeting_page({.title = "3時間の会議", .date = "2025-06-01", .duration_min = 180}, {},
                                      transcript);
    ASSERT_TRUE(page.has_value()) << k.name << ": " << page.error();
    EXPECT_EQ(fake_.count("POST", "/v1/pages") - pages_before, 1u) << k.name;
    EXPECT_EQ(fake_.count("PATCH", "/v1/blocks/") - appends_before, k.appends) << k.name;
    size_t sent = 0;
    const auto requests = fake_.server().requests();
    for (size_t i = requests_before; i < requests.size(); ++i) {
      if (requests[i].method == "GET") continue;  // the database's columns
      EXPECT_LE(requests[i].body.size(), kNotionMaxBodyBytes) << k.name;
      sent += nlohmann::json::parse(requests[i].body)["children"].size();
    }
    const auto stored = fake_.pages().back();
    // 要約, the empty summary, 文字起こし, then 75 paragraphs.
    EXPECT_EQ(sent, 78u) << k.name;
    const auto blocks = read_children(c, stored.id);
    ASSERT_EQ(blocks.size(), 78u) << k.name;
    EXPECT_EQ(notion_block_text(blocks[2]), "文字起こし");
    std::string arrived;
    for (size_t i = 3; i < blocks.size(); ++i) arrived += notion_block_text(blocks[i]);
    EXPECT_EQ(arrived, transcript) << k.name;
  }
}

// A text longer than one block's rich text may be (100 elements, and a
// size any request can carry) is spread over blocks of its kind, in order.
TEST_F(NotionTest, ASummaryTooLongForOneBlockIsSpreadOverParagraphs) {
  const std::string db = fake_.add_database(notion_meeting_schema());
  meetings::MeetingNotes notes;
  notes.summary = notion_repeat("要", 250001);
  notes.risks = {"遅延"};
  const auto c = client(db);
  auto page = c.create_meeting_page({.title = "t", .date = "2025-06-01"}, notes, "");
  ASSERT_TRUE(page.has_value()) << page.error();
  const auto blocks = read_children(c, fake_.pages().at(0).id);
  ASSERT_GT(blocks.size(), 5u);
  EXPECT_EQ(notion_block_text(blocks.front()), "要約");
  std::string summary;
  size_t i = 1;
  for (; i < blocks.size() && blocks[i]["type"] == "paragraph"; ++i) {
    EXPECT_LE(blocks[i]["paragraph"]["rich_text"].size(), kNotionMaxRichText);
    summary += notion_block_text(blocks[i]);
  }
  EXPECT_EQ(summary, notes.summary);
  ASSERT_EQ(blocks.size(), i + 3);
  EXPECT_EQ(notion_block_text(blocks[i]), "リスク");
  EXPECT_EQ(notion_block_text(blocks[i + 1]), "遅延");
  EXPECT_EQ(notion_block_text(blocks[i + 2]), "文字起こし");
  for (size_t n : body_bytes()) EXPECT_LE(n, kNotionMaxBodyBytes);
}

TEST(NotionText, OnlyIsoDatesAreDates) {
  for (const char* date : {"2025-06-06", "2025-06-06T10:00", "2025-06-06T10:00:00Z", "2025-06-06T10:00:00.250+09:00",
                           "2025-12-31T23:59:59-05:30"}) {
    EXPECT_TRUE(is_iso_date(date)) << date;
  }
  for (const char* text : {"", "来週金曜", "6/1", "2025/06/06", "2025-6-6", "2025-13-01", "2025-06-00", "2025-06-06 10:00",
                           "2025-06-06T17:00まで", "2025-06-06T25:00", "2025-06-06T10:00:00.", "2025-06-06Z",
                           "2025-06-06T10:00+0900", "2025-06-06T10"}) {
    EXPECT_FALSE(is_iso_date(text)) << text;
  }
}

TEST(NotionPage, TheSectionsFollowTheNotesInTheirFixedOrder) {
  meetings::MeetingNotes full;
  full.summary = "要約です";
  full.decisions = {{.content = "予算承認", .owner = "営業部"}, {.content = "延期"}};
  full.action_items = {{.owner = "経理", .task = "資料作成", .deadline = "6/1", .status = "completed"},
                       {.task = "確認", .status = "Completed"},
                       {.task = "共有", .status = "done"},
                       {.task = "連絡", .status = ""}};
  full.risks = {"遅延"};
  full.suggestions = {"前倒し"};
  struct Case {
    meetings::MeetingNotes notes;
    std::vector<std::string> blocks;  // "type text", to-dos with [x] or [ ]
  } cases[] = {
      {{}, {"heading_2 要約", "paragraph ", "heading_2 文字起こし"}},
      {full,
       {"heading_2 要約", "paragraph 要約です", "heading_2 決定事項", "bulleted_list_item [営業部] 予算承認",
        "bulleted_list_item 延期", "heading_2 アクションアイテム", "to_do [x] @経理 資料作成（期限: 6/1）",
        "to_do [ ] 確認", "to_do [ ] 共有", "to_do [ ] 連絡", "heading_2 リスク", "bulleted_list_item 遅延",
        "heading_2 AIサジェスト", "bulleted_list_item 前倒し", "heading_2 文字起こし"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& b : meeting_section_blocks(c.notes)) {
      const std::string type = b["type"];
      std::string mark;
      if (type == "to_do") mark = b["to_do"]["checked"].get<bool>() ? "[x] " : "[ ] ";
      got.push_back(type + " " + mark + notion_block_text(b));
    }
    EXPECT_EQ(got, c.blocks);
  }
}

TEST_F(NotionTest, ACreateReplyWithoutAnAddressOrWithABadIdAndNoDatabase) {
  const std::string db = fake_.add_database(notion_meeting_schema());
  const MeetingMeta meta{.title = "t", .date = "2025-06-01"};
  EXPECT_EQ(client(std::nullopt).create_meeting_page(meta, {}, "").error().text(), kNotionNoDatabase);
  EXPECT_TRUE(fake_.server().requests().empty());

  fake_.fail_next({.body = R"({"object":"page","id":"0123456789abcdef0123456789abcdef"})"});
  EXPECT_EQ(client(db).create_meeting_page(meta, {}, "").value(), kNotionSiteUrl);
  fake_.fail_next({.body = R"({"object":"page","url":"https://www.notion.so/x"})"});
  EXPECT_EQ(client(db).create_meeting_page(meta, {}, "").error().text(), "Notion response missing page ID");
  // The id goes into the append's path: only a Notion id is used there.
  fake_.fail_next({.body = R"({"object":"page","id":"../../users/me","url":"https://www.notion.so/x"})"});
  EXPECT_EQ(client(db).create_meeting_page(meta, {}, notion_repeat("a", 2000 * 120)).error().text(),
            "Notion response carries an invalid page ID");
  EXPECT_EQ(fake_.count("PATCH", "/v1/"), 0u);
  // One create each, after reading the database's columns.
  EXPECT_EQ(fake_.count("POST", "/v1/pages"), 3u);
  EXPECT_EQ(fake_.server().requests().size(), 6u);
}

TEST_F(NotionTest, RowsTakeTheShapeOfEnglishAndJapaneseDatabases) {
  const std::vector<ActionItemForPost> items = {
      {.id = "a", .task = "見積作成", .assignee = "佐藤", .deadline = "2025-06-06", .done = true},
      {.id = "b", .task = "議事録共有", .assignee = "", .deadline = "来週金曜", .done = false},
  };
  struct Case {
    const char* name;
    NotionFake::Schema schema;
    // Per row: the dump of each property the page holds.
    std::vector<std::map<std::string, std::string>> expected;
  } cases[] = {
      {"english",
       {{"Name", {"title"}}, {"Owner", {"rich_text"}}, {"Due", {"date"}},
        {"Status", {"status", {"Not started", "In progress", "Done"}}}, {"Meeting", {"rich_text"}}},
       {{{"Name", R"({"title":[{"text":{"content":"見積作成"}}]})"},
         {"Owner", R"({"rich_text":[{"text":{"content":"佐藤"}}]})"},
         {"Due", R"({"date":{"start":"2025-06-06"}})"},
         {"Status", R"({"status":{"name":"Done"}})"},
         {"Meeting", R"({"rich_text":[{"text":{"content":"週次定例"}}]})"}},
        // A date property cannot hold 来週金曜: it stays with the task.
        {{"Name", R"({"title":[{"text":{"content":"議事録共有（期限: 来週金曜）"}}]})"},
         {"Status", R"({"status":{"name":"Not started"}})"},
         {"Meeting", R"({"rich_text":[{"text":{"content":"週次定例"}}]})"}}}},
      {"japanese",
       {{"タスク", {"title"}}, {"担当者", {"rich_text"}}, {"期限", {"rich_text"}},
        {"ステータス", {"status", {"未着手", "進行中", "完了"}}}, {"会議", {"rich_text"}}},
       {{{"タスク", R"({"title":[{"text":{"content":"見積作成"}}]})"},
         {"担当者", R"({"rich_text":[{"text":{"content":"佐藤"}}]})"},
         {"期限", R"({"rich_text":[{"text":{"content":"2025-06-06"}}]})"},
         {"ステータス", R"({"status":{"name":"完了"}})"},
         {"会議", R"({"rich_text":[{"text":{"content":"週次定例"}}]})"}},
        {{"タスク", R"({"title":[{"text":{"content":"議事録共有"}}]})"},
         {"期限", R"({"rich_text":[{"text":{"content":"来週金曜"}}]})"},
         {"ステータス", R"({"status":{"name":"未着手"}})"},
         {"会議", R"({"rich_text":[{"text":{"content":"週次定例"}}]})"}}}},
  };
  for (const auto& c : cases) {
    const size_t before = fake_.pages().size();
    const std::string db = fake_.add_database(c.schema);
    auto posted = client(db).post_action_items("週次定例", items);
    ASSERT_TRUE(posted.has_value()) << c.name << ": " << posted.error();
    EXPECT_EQ(posted->created, 2u) << c.name;
    ASSERT_TRUE(posted->failed.empty()) << c.name << ": " << posted->failed.front().error;
    const auto pages = fake_.pages();
    ASSERT_EQ(pages.size(), before + 2) << c.name;
    for (size_t i = 0; i < 2; ++i) {
      std::map<std::string, std::string> got;
      for (const auto& [name, value] : pages[before + i].properties.items()) got[name] = value.dump();
      EXPECT_EQ(got, c.expected[i]) << c.name << " row " << i;
    }
  }
}

TEST_F(NotionTest, ManyRowsReadTheSchemaOnceAndAnUnreadableSchemaPostsNothing) {
  const std::string db = fake_.add_database({{"Name", {"title"}}, {"Due", {"date"}}});
  std::vector<ActionItemForPost> items;
  for (int i = 0; i < 101; ++i) items.push_back({.id = std::to_string(i), .task = "タスク" + std::to_string(i)});
  auto posted = client(db).post_action_items("週次定例", items);
  ASSERT_TRUE(posted.has_value()) << posted.error();
  EXPECT_EQ(posted->created, 101u);
  EXPECT_EQ(fake_.count("GET", "/v1/databases/"), 1u);
  EXPECT_EQ(fake_.count("POST", "/v1/pages"), 101u);
  EXPECT_EQ(fake_.pages().back().properties["Name"]["title"][0]["text"]["content"], "タスク100");

  // A database the integration cannot see: the call fails as a whole.
  const std::string unknown = "0123456789abcdef0123456789abcdef";
  auto refused = client(unknown).post_decisions("週次定例", {{.content = "予算承認"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().text().starts_with("Notion API error (404 Not Found): ")) << refused.error();
  // The page tells a database it cannot see by the status.
  EXPECT_EQ(refused.error().kind, ErrorKind::ServiceFailed);
  EXPECT_EQ(refused.error().code, "http_404");
  EXPECT_EQ(fake_.count("POST", "/v1/pages"), 101u);
}

TEST_F(NotionTest, DecisionsCarryTheMeetingDateAndOnlyOfferedStatuses) {
  const std::string db = fake_.add_database({{"Name", {"title"}}, {"決定日", {"date"}},
                                             {"Status", {"status", {"Not started", "Done"}}}});
  auto posted = client(db).post_decisions("", {{.content = "予算承認", .owner = "営業部", .date = "2025-01-31"},
                                               {.content = "延期"}});
  ASSERT_TRUE(posted.has_value()) << posted.error();
  EXPECT_EQ(posted->created, 2u);
  const auto pages = fake_.pages();
  EXPECT_EQ(pages.at(0).properties.dump(),
            R"({"Name":{"title":[{"text":{"content":"予算承認"}}]},"決定日":{"date":{"start":"2025-01-31"}}})");
  EXPECT_EQ(pages.at(1).properties["決定日"]["date"]["start"], local_today());
}

TEST_F(NotionTest, SlowDownAnswersAreWaitedOutWithinBounds) {
  const std::string db = fake_.add_database(notion_meeting_schema());
  quil::testing::LogCapture logs("quil::integrations::notion");
  fake_.fail_next({.status = 429, .body = R"({"code":"rate_limited"})", .headers = {{"Retry-After", "7"}}});
  auto page = client(db).create_meeting_page({.title = "t", .date = "2025-06-01"}, {}, "本文");
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(fake_.pages().size(), 1u);
  EXPECT_EQ(waits(), (std::vector<int64_t>{7}));

  // A service that stays down: three tries, each wait at most 30 seconds,
  // and before each the database is asked whether the page came about (a
  // title of its own, so the page above is not taken for it).
  fake_.fail_next({.status = 503, .body = "down", .headers = {{"Retry-After", "3600"}}}, 3);
  auto failed = client(db).create_meeting_page({.title = "t2", .date = "2025-06-01"}, {}, "");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "Notion API error (503 Service Unavailable): down");
  EXPECT_EQ(failed.error().code, "http_503");
  EXPECT_EQ(waits(), (std::vector<int64_t>{7, 30, 30}));
  EXPECT_EQ(fake_.pages().size(), 1u);
  EXPECT_FALSE(logs.contains(kToken));
}

// Most meeting databases are not set up with the English columns: the page
// takes the columns the database has, by type and by an English or a
// Japanese name, and leaves out what it has no column for.
TEST_F(NotionTest, AMeetingPageTakesTheColumnsOfTheDatabaseItGoesTo) {
  const MeetingMeta meta{.title = "週次定例", .date = "2025-06-01T09:00:00+00:00",
                         .participants = {"田中", "佐藤, 営業"}, .duration_min = 45};
  struct Case {
    const char* name;
    NotionFake::Schema schema;
    std::map<std::string, std::string> expected;  // the dump of each property the page holds
  } cases[] = {
      {"japanese without a project",
       {{"名前", {"title"}}, {"日付", {"date"}}, {"参加者", {"rich_text"}}, {"所要時間", {"number"}},
        {"メモ", {"rich_text"}}},
       {{"名前", R"({"title":[{"text":{"content":"週次定例"}}]})"},
        {"日付", R"({"date":{"start":"2025-06-01T09:00:00+00:00"}})"},
        {"参加者", R"({"rich_text":[{"text":{"content":"田中, 佐藤, 営業"}}]})"},
        {"所要時間", R"({"number":45})"}}},
      {"a title alone", {{"タイトル", {"title"}}, {"Tags", {"multi_select"}}},
       {{"タイトル", R"({"title":[{"text":{"content":"週次定例"}}]})"}}},
      {"other types and spellings",
       {{"会議名", {"title"}}, {"date", {"rich_text"}}, {"Attendees", {"multi_select"}}, {"プロジェクト", {"select"}},
        {"Duration", {"rich_text"}}},
       {{"会議名", R"({"title":[{"text":{"content":"週次定例"}}]})"},
        {"date", R"({"rich_text":[{"text":{"content":"2025-06-01T09:00:00+00:00"}}]})"},
        {"Attendees", R"({"multi_select":[{"name":"田中"},{"name":"佐藤  営業"}]})"},
        {"プロジェクト", R"({"select":{"name":"未分類"}})"},
        {"Duration", R"({"rich_text":[{"text":{"content":"45分"}}]})"}}},
  };
  for (const auto& c : cases) {
    const size_t before = fake_.pages().size();
    auto page = client(fake_.add_database(c.schema)).create_meeting_page(meta, {.summary = "要約"}, "田中：始めます");
    ASSERT_TRUE(page.has_value()) << c.name << ": " << page.error();
    ASSERT_EQ(fake_.pages().size(), before + 1) << c.name;
    const auto pages = fake_.pages();
    std::map<std::string, std::string> got;
    for (const auto& [name, value] : pages.back().properties.items()) got[name] = value.dump();
    EXPECT_EQ(got, c.expected) << c.name;
  }
  // A date no date column takes is left out, not refused with the page.
  const std::string db = fake_.add_database({{"名前", {"title"}}, {"日付", {"date"}}});
  ASSERT_TRUE(client(db).create_meeting_page({.title = "t", .date = "6月1日"}, {}, "").has_value());
  EXPECT_EQ(fake_.pages().back().properties.dump(), R"({"名前":{"title":[{"text":{"content":"t"}}]}})");
}

// A proxy's 502 after Notion made the page: the page is there, so it is the
// answer and no second one is made; a 502 before anything was made is tried
// again after asking. The same for meeting pages, rows and drafts.
TEST_F(NotionTest, APageMadeDespiteAFailedReplyIsMadeOnce) {
  const std::string db = fake_.add_database(
      {{"名前", {"title"}}, {"日付", {"date"}}, {"Owner", {"rich_text"}}, {"Meeting", {"rich_text"}}});
  const auto c = client(db);
  const FakeResponse bad_gateway{.status = 502, .body = "<html>502 Bad Gateway</html>", .content_type = "text/html"};
  struct Case {
    const char* name;
    bool after_create;  // the 502 comes after the page was made
  } cases[] = {{"after", true}, {"before", false}};
  for (const auto& k : cases) {
    const size_t before = fake_.pages().size();
    const size_t waited = waits().size();
    if (k.after_create) fake_.answer_after_create(bad_gateway);
    else fake_.fail_next(bad_gateway);
    auto page = c.create_meeting_page({.title = std::string("定例 ") + k.name, .date = "2025-06-01"}, {}, "");
    ASSERT_TRUE(page.has_value()) << k.name << ": " << page.error();
    ASSERT_EQ(fake_.pages().size(), before + 1) << k.name;
    std::string id = fake_.pages().back().id;
    std::erase(id, '-');
    EXPECT_EQ(*page, "https://www.notion.so/" + id) << k.name;
    EXPECT_EQ(waits().size(), waited + (k.after_create ? 0 : 1)) << k.name;
  }

  const size_t before = fake_.pages().size();
  fake_.answer_after_create(bad_gateway);
  auto rows = c.post_action_items("週次定例", {{.id = "a", .task = "見積作成"}, {.id = "b", .task = "議事録共有"}});
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_EQ(rows->created, 2u);
  EXPECT_EQ(fake_.pages().size(), before + 2);

  NotionClient drafts = c;
  drafts.database_id = fake_.add_database({{"Name", {"title"}}});
  fake_.answer_after_create(bad_gateway);
  auto draft = save_draft_to_notion(drafts, {.subject = "s", .to = {}, .body = "b"}, "定例", "2025-06-01");
  ASSERT_TRUE(draft.has_value()) << draft.error();
  EXPECT_EQ(fake_.pages().size(), before + 3);
}

TEST_F(NotionTest, ADatabaseIdThatIsNoNotionIdIsRefusedBeforeAnyRequest) {
  for (const char* bad : {"../users/me", "abc", "0123456789abcdef0123456789abcdef?x"}) {
    auto posted = client(bad).post_action_items("m", {{.id = "a", .task = "t"}});
    ASSERT_FALSE(posted.has_value()) << bad;
    EXPECT_EQ(posted.error().text(), "Notion database ID is not a valid Notion ID");
  }
  EXPECT_TRUE(fake_.server().requests().empty());
}

// The commands over a real store: the client built from the environment
// and the stored preference, as the application builds it.
class NotionCommandsTest : public NotionTest {
 protected:
  void SetUp() override {
    auto conn = quil::testing::open_store(data_.path());
    ASSERT_TRUE(action_items::create_action_items_table(conn).has_value());
    quil::testing::insert_meeting_row(conn, {.id = "m1", .title = "週次定例", .date = "2025-06-01T09:00:00+00:00",
                                             .duration_sec = 119});
    quil::testing::exec(conn,
                        "INSERT INTO notes (id, meeting_id, model, summary, raw_json) VALUES ('n1', 'm1', 't', '', "
                        "'{\"summary\":\"要約です\",\"action_items\":[{\"task\":\"見積\",\"status\":\"completed\"}]}')");
    quil::testing::exec(conn,
                        "INSERT INTO segments (meeting_id, speaker, start_sec, end_sec, text) VALUES "
                        "('m1', NULL, 5, 6, 'えー'), ('m1', '田中', 0, 4.5, '始めます')");
    int n = 0;
    for (const char* task : {"一つ目", "二つ目（拒否）", "三つ目"}) {
      ASSERT_TRUE(action_items::insert_action_item(conn, "ai" + std::to_string(++n), "m1", "週次定例", "", task,
                                                   std::nullopt, "medium", "open", std::nullopt)
                      .has_value());
    }
    env_.set("NOTION_INTEGRATION_TOKEN", std::string(kToken));
    env_.set("QUIL_NOTION_BASE_URL", fake_.base_url());
    state_.emplace(std::move(conn));
  }
  void choose_database(const std::string& id) {
    auto held = state_->lock();
    ASSERT_TRUE(db::upsert_row(**held, kNotionDatabasePreference, "\"" + id + "\"").has_value());
  }
  NotionClientMaker maker() {
    return [](db::Connection& conn) { return NotionClient::from_keychain_or_env(conn, nullptr); };
  }

  quil::testing::AppDataDir data_;
  quil::testing::ScopedEnv env_;
  std::optional<db::DbState> state_;
};

TEST_F(NotionCommandsTest, ExportWritesTheStoredMeetingAsAPage) {
  EXPECT_EQ(cmd::notion_export_meeting(*state_, "m1", maker()).error().message(), kNotionNotConfigured);
  EXPECT_EQ(cmd::notion_export_meeting(*state_, "m1", maker()).error().kind, ErrorKind::NotConfigured);
  choose_database(fake_.add_database(notion_meeting_schema()));
  auto page = cmd::notion_export_meeting(*state_, "m1", maker());
  ASSERT_TRUE(page.has_value()) << page.error().message();
  const auto stored = fake_.pages().at(0);
  EXPECT_EQ(stored.properties["Name"]["title"][0]["text"]["content"], "週次定例");
  EXPECT_EQ(stored.properties["Duration"]["number"], 1);
  std::vector<std::string> texts;
  for (const auto& b : stored.blocks) texts.push_back(notion_block_text(b));
  EXPECT_EQ(texts, (std::vector<std::string>{"要約", "要約です", "アクションアイテム", "見積", "文字起こし",
                                             "田中：始めます\nえー"}));
  EXPECT_EQ(cmd::notion_export_meeting(*state_, "nope", maker()).error().message().rfind("Meeting not found: ", 0), 0u);
  EXPECT_EQ(cmd::notion_export_meeting(*state_, "nope", maker()).error().kind, ErrorKind::NotFound);
  // A token Notion no longer takes reaches the page as a refused key.
  env_.set("NOTION_INTEGRATION_TOKEN", "secret_revoked");
  auto refused = cmd::notion_export_meeting(*state_, "m1", maker());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("Notion API error (401 Unauthorized): "));
  EXPECT_EQ(refused.error().kind, ErrorKind::KeyRefused);
}

TEST_F(NotionCommandsTest, ExportNamesWhatIsMissingAndFillsAnEmptyMeetingsHeader) {
  {
    auto held = state_->lock();
    db::Connection& conn = **held;
    for (const char* id : {"m2", "m3", "m4", "m5"}) quil::testing::insert_meeting_row(conn, {.id = id});
    quil::testing::exec(conn, "INSERT INTO notes (id, meeting_id, model, summary, raw_json) VALUES "
                              "('n3', 'm3', 't', '', NULL), ('n4', 'm4', 't', '', '{\"summary\":'), "
                              "('n5', 'm5', 't', '', '{\"summary\":\"\"}')");
  }
  choose_database(fake_.add_database(notion_meeting_schema()));
  struct Case {
    const char* meeting;
    std::string error;  // its start
    ErrorKind kind;
    std::string code;  // what the page tells the notes' absence by
  } cases[] = {
      {"nope", "Meeting not found: ", ErrorKind::NotFound, ""},
      {"m2", "Notes not found: ", ErrorKind::NotFound, "no_notes"},
      {"m3", "No AI notes found for this meeting", ErrorKind::NotFound, "no_notes"},
      {"m4", "Failed to parse notes JSON: ", ErrorKind::Other, "notes_unreadable"},
  };
  for (const auto& c : cases) {
    auto got = cmd::notion_export_meeting(*state_, c.meeting, maker());
    ASSERT_FALSE(got.has_value()) << c.meeting;
    EXPECT_TRUE(got.error().message().starts_with(c.error)) << c.meeting << ": " << got.error().message();
    EXPECT_EQ(got.error().kind, c.kind) << c.meeting;
    EXPECT_EQ(got.error().code, c.code) << c.meeting;
  }
  EXPECT_EQ(cmd::notion_export_meeting(*state_, "m3", maker()).error().message(), "No AI notes found for this meeting");
  EXPECT_TRUE(fake_.pages().empty());

  // No title, date, duration, summary or transcript.
  ASSERT_TRUE(cmd::notion_export_meeting(*state_, "m5", maker()).has_value());
  const auto stored = fake_.pages().at(0);
  EXPECT_EQ(stored.properties.dump(),
            R"({"Date":{"date":{"start":")" + local_today() +
                R"("}},"Duration":{"number":0},"Name":{"title":[{"text":{"content":"無題の会議"}}]},)"
                R"("Participants":{"rich_text":[{"text":{"content":""}}]},"Project":{"select":{"name":"未分類"}}})");
  std::vector<std::string> texts;
  for (const auto& b : stored.blocks) texts.push_back(notion_block_text(b));
  EXPECT_EQ(texts, (std::vector<std::string>{"要約", "", "文字起こし"}));
}

TEST_F(NotionCommandsTest, RowsNameTheirMeetingAndSayWhetherTheyAreDone) {
  quil::testing::LogCapture logs("quil::integrations::notion");
  EXPECT_EQ(cmd::notion_post_action_items(*state_, "m1", maker()).error().message(), kNotionNotConfigured);
  EXPECT_EQ(post_action_items_to_db(quil::testing::open_store(data_.path()), "m1", maker()), 0u);
  EXPECT_TRUE(logs.has("warning [Notion] auto-post skipped: not configured"));
  EXPECT_TRUE(fake_.server().requests().empty());

  {
    auto held = state_->lock();
    db::Connection& conn = **held;
    quil::testing::insert_meeting_row(conn, {.id = "untitled", .title = ""});
    for (const char* meeting : {"untitled", "gone"}) {
      ASSERT_TRUE(action_items::insert_action_item(conn, std::string("ai-") + meeting, meeting, "", "", "確認",
                                                   std::nullopt, "medium", "open", std::nullopt)
                      .has_value());
    }
    quil::testing::exec(conn, "UPDATE action_items_tracker SET done = 2 WHERE id = 'ai-gone'");
  }
  choose_database(fake_.add_database({{"Name", {"title"}}, {"Meeting", {"rich_text"}}, {"会議", {"rich_text"}},
                                      {"Status", {"status", {"Not started", "Done"}}}}));
  // An empty title names no meeting; a meeting that is not stored any more
  // is 無題の会議.
  EXPECT_EQ((*cmd::notion_post_action_items(*state_, "untitled", maker()))["posted"], 1);
  EXPECT_EQ((*cmd::notion_post_action_items(*state_, "gone", maker()))["posted"], 1);
  EXPECT_EQ((*cmd::notion_post_action_items(*state_, "none", maker())).dump(), R"({"posted":0,"failed":[]})");
  const auto pages = fake_.pages();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].properties.dump(),
            R"({"Name":{"title":[{"text":{"content":"確認"}}]},"Status":{"status":{"name":"Not started"}}})");
  EXPECT_EQ(pages[1].properties["会議"]["rich_text"][0]["text"]["content"], "無題の会議");
  EXPECT_EQ(pages[1].properties["Meeting"]["rich_text"][0]["text"]["content"], "無題の会議");
  EXPECT_EQ(pages[1].properties["Status"]["status"]["name"], "Done");
  // Two schema reads, no request for the meeting without items.
  EXPECT_EQ(fake_.count("GET", "/v1/databases/"), 2u);
}

TEST_F(NotionCommandsTest, ARefusedRowIsReportedAndTheOthersStillGo) {
  choose_database(fake_.add_database({{"Name", {"title"}}, {"Meeting", {"rich_text"}}}));
  fake_.refuse_title_containing("拒否");
  quil::testing::LogCapture logs("quil::integrations::notion");
  auto result = cmd::notion_post_action_items(*state_, "m1", maker());
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ((*result)["posted"], 2);
  ASSERT_EQ((*result)["failed"].size(), 1u);
  EXPECT_EQ((*result)["failed"][0]["title"], "二つ目（拒否）");
  EXPECT_TRUE((*result)["failed"][0]["error"].get<std::string>().starts_with("Notion API error (400 Bad Request): "));
  EXPECT_EQ((*result)["failed"][0]["kind"], "service_failed") << "the page says why by the row's kind";
  std::vector<std::string> titles;
  for (const auto& p : fake_.pages()) titles.push_back(p.properties["Name"]["title"][0]["text"]["content"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"一つ目", "三つ目"}));
  EXPECT_TRUE(logs.contains("[Notion] Failed to post action item '二つ目（拒否）': Notion API error (400 Bad Request)"));
  EXPECT_FALSE(logs.contains(kToken));

  // The loader posts the same rows again on a connection of its own.
  EXPECT_EQ(post_action_items_to_db(quil::testing::open_store(data_.path()), "m1", maker()), 2u);
  EXPECT_TRUE(logs.has("info [Notion] auto-posted 2 action items for meeting m1"));
}

TEST_F(NotionCommandsTest, TheFollowUpsWorkOnConnectionsOfTheirOwn) {
  quil::testing::LogCapture logs("quil::integrations::notion");
  auto_export_to_notion(quil::testing::open_store(data_.path()), "m1", maker());
  EXPECT_TRUE(fake_.pages().empty());  // not configured: nothing sent, nothing logged
  EXPECT_FALSE(logs.contains("[Notion]"));
  EXPECT_EQ(post_decisions_to_db(quil::testing::open_store(data_.path()), "m1", maker()), 0u);
  EXPECT_TRUE(logs.has("warning [Notion] post_decisions skipped: not configured"));

  choose_database(fake_.add_database(notion_meeting_schema()));
  auto_export_to_notion(quil::testing::open_store(data_.path()), "m1", maker());
  ASSERT_EQ(fake_.pages().size(), 1u);
  std::string id = fake_.pages().front().id;
  std::erase(id, '-');
  EXPECT_TRUE(logs.has("info [Notion] Exported meeting m1 → https://www.notion.so/" + id));
  EXPECT_EQ(post_decisions_to_db(quil::testing::open_store(data_.path()), "m1", maker()), 0u);
  EXPECT_TRUE(logs.has("info [Notion] post_decisions: 0 decisions for meeting m1"));
  EXPECT_FALSE(logs.contains(kToken));
}

// A finished meeting's two Notion steps: without a chosen database the page
// step says nothing while the rows' own check says what is missing; an
// enabled notion_post rule (matching or not) takes the page over, and the
// rows still go; with neither, the page and the rows. A page Notion refuses
// is the step's failure, kept with the meeting.
TEST_F(NotionCommandsTest, AFinishedMeetingsStepsGiveWayToAPostingRuleAndSayWhatIsMissing) {
  shell::App app;
  install_notion_follow_ups(app, maker(), [this] { return app::open_store(data_.path()); });
  quil::testing::TestFollowUpLane lane(app, [this] { return app::open_store(data_.path()); });
  {
    auto held = state_->lock();
    ASSERT_TRUE(db::upsert_row(**held, kNotionAutoPostPreference, "true").has_value());
  }
  auto finish = [&] {
    auto held = state_->lock();
    db::Connection& conn = **held;
    quil::testing::exec(conn, "UPDATE meetings SET status = 'processing' WHERE id = 'm1'");
    meetings::MeetingNotes notes{.summary = "要約です"};
    notes.action_items.push_back({.task = "見積"});
    ASSERT_TRUE(meetings::store_notes(conn, "m1", notes, "t"));
    ASSERT_TRUE(meetings::update_meeting_status(conn, "m1", "ready", std::nullopt, std::nullopt));
  };
  const std::string skip_line = "info [pipeline] notion auto-export skipped: enabled notion_post rule(s) present";

  {
    quil::testing::LogCapture logs;
    finish();
    EXPECT_TRUE(logs.has("warning [Notion] auto-post skipped: not configured")) << logs.text();
    EXPECT_EQ(logs.text().find("[Notion] Export"), std::string::npos) << logs.text();
    EXPECT_TRUE(fake_.server().requests().empty());
  }
  // An enabled rule that posts to Notion.
  {
    auto held = state_->lock();
    quil::testing::exec(**held, "INSERT INTO automation_rules (id, name, prompt, enabled, action_type) "
                                "VALUES ('r', 'r', '', 1, 'notion_post')");
  }
  {
    quil::testing::LogCapture logs;
    finish();
    EXPECT_TRUE(logs.has(skip_line)) << logs.text();
    EXPECT_TRUE(fake_.pages().empty()) << "no page while the rule posts pages";
  }
  choose_database(fake_.add_database(notion_meeting_schema()));
  {
    quil::testing::LogCapture logs;
    finish();
    EXPECT_TRUE(logs.has(skip_line)) << logs.text();
    EXPECT_TRUE(logs.has("info [Notion] auto-posted 1 action items for meeting m1")) << logs.text();
    ASSERT_EQ(fake_.pages().size(), 1u) << "the row alone";
    EXPECT_EQ(fake_.pages()[0].properties["Name"]["title"][0]["text"]["content"], "見積");
  }
  {
    auto held = state_->lock();
    quil::testing::exec(**held, "DELETE FROM automation_rules WHERE id = 'r'");
  }
  {
    quil::testing::LogCapture logs;
    finish();
    EXPECT_TRUE(logs.contains("info [Notion] Exported meeting m1 → https://www.notion.so/")) << logs.text();
    EXPECT_FALSE(logs.contains(skip_line));
    ASSERT_EQ(fake_.pages().size(), 3u) << "the page and the row";
    EXPECT_EQ(fake_.pages()[1].properties["Name"]["title"][0]["text"]["content"], "週次定例");
  }
  {
    auto held = state_->lock();
    auto kept = meetings::get_follow_up_failures(**held, "m1");
    ASSERT_TRUE(kept.has_value());
    EXPECT_TRUE(kept->empty());
    quil::testing::exec(**held, "UPDATE meetings SET title = '拒否される定例' WHERE id = 'm1'");
  }
  fake_.refuse_title_containing("拒否");
  finish();
  auto held = state_->lock();
  auto kept = meetings::get_follow_up_failures(**held, "m1");
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].step, "notion_page");
  EXPECT_TRUE((*kept)[0].message.starts_with("Notion API error (400 Bad Request): ")) << (*kept)[0].message;
  EXPECT_EQ((*kept)[0].message.find(kToken), std::string::npos);
}

// A finished meeting whose page Notion refused: the failure is kept and the
// open meeting page hears it at once, with its kind; exporting it again from
// the page makes the page and clears what was kept.
TEST_F(NotionCommandsTest, AFailedPageIsToldToTheOpenPageAndARetryClearsIt) {
  shell::App app;
  std::vector<nlohmann::json> heard;
  std::mutex heard_mutex;
  app.listen(std::string(kNotionExportFailedEvent), [&](const nlohmann::json& payload) {
    std::lock_guard lock(heard_mutex);
    heard.push_back(payload);
  });
  install_notion_follow_ups(app, maker(), [this] { return app::open_store(data_.path()); });
  quil::testing::TestFollowUpLane lane(app, [this] { return app::open_store(data_.path()); });
  // A Japanese database without the English columns, and a proxy that
  // fails the first create before Notion sees it.
  choose_database(fake_.add_database({{"名前", {"title"}}, {"日付", {"date"}}, {"所要時間", {"number"}}}));
  fake_.fail_next({.status = 400, .body = R"({"object":"error","code":"validation_error"})"});
  {
    auto held = state_->lock();
    db::Connection& conn = **held;
    quil::testing::exec(conn, "UPDATE meetings SET status = 'processing' WHERE id = 'm1'");
    ASSERT_TRUE(meetings::store_notes(conn, "m1", meetings::MeetingNotes{.summary = "要約です"}, "t"));
    ASSERT_TRUE(meetings::update_meeting_status(conn, "m1", "ready", std::nullopt, std::nullopt));
  }
  {
    std::lock_guard lock(heard_mutex);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0]["meeting_id"], "m1");
    EXPECT_EQ(heard[0]["step"], "notion_page");
    EXPECT_EQ(heard[0]["kind"], "service_failed");
    EXPECT_TRUE(heard[0]["message"].get<std::string>().starts_with("Notion API error (400 Bad Request): "));
  }
  auto kept = [&] {
    auto held = state_->lock();
    return meetings::get_follow_up_failures(**held, "m1").value();
  };
  ASSERT_EQ(kept().size(), 1u);
  EXPECT_EQ(kept()[0].step, "notion_page");
  EXPECT_TRUE(fake_.pages().empty());

  auto page = cmd::notion_export_meeting(*state_, "m1", maker());
  ASSERT_TRUE(page.has_value()) << page.error().message();
  ASSERT_EQ(fake_.pages().size(), 1u);
  EXPECT_EQ(fake_.pages()[0].properties.dump(),
            R"({"名前":{"title":[{"text":{"content":"週次定例"}}]},"所要時間":{"number":1},)"
            R"("日付":{"date":{"start":"2025-06-01T09:00:00+00:00"}}})");
  EXPECT_TRUE(kept().empty());
}

}  // namespace
}  // namespace quil::integrations
