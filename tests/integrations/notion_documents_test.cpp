// The living documents against a loopback Notion that nests blocks as the
// real service does and a loopback model that reads what it is sent, over
// a real store file: the search and the registry, the structure scan
// (nested toggles and columns, bounds, a reply failing half-way, a 429),
// mapping rules from a Japanese instruction, and appends after a section
// (inside a toggle, retried without duplicates).
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/preference_rows.hpp"
#include "http/shared_clients.hpp"
#include "integrations/notion.hpp"
#include "integrations/notion_documents.hpp"
#include "integrations/notion_living_document.hpp"
#include "integrations/notion_smart_mapping.hpp"
#include "integrations/notion_structure_scan.hpp"
#include "llm/sonnet.hpp"
#include "meetings/linked_documents.hpp"
#include "support/app_data.hpp"
#include "support/broken_lock.hpp"
#include "support/fake_llm_services.hpp"
#include "support/log_capture.hpp"
#include "support/notion_fake.hpp"
#include "support/notion_model_fake.hpp"
#include "support/scoped_env.hpp"
#include "support/sql.hpp"

namespace quil::integrations {
namespace notion_documents_test {

using quil::testing::FakeResponse;
using quil::testing::NotionFake;
using quil::testing::NotionModelFake;

// ---------------------------------------------------------------------------
// Blocks as a page author writes them (the fake gives ids and plain_text).

nlohmann::json rich(const std::string& text) {
  return nlohmann::json::array({{{"type", "text"}, {"text", {{"content", text}}}}});
}
nlohmann::json block(const std::string& type, const std::string& text, nlohmann::json children = nullptr) {
  nlohmann::json b = {{"object", "block"}, {"type", type}, {type, {{"rich_text", rich(text)}}}};
  if (!children.is_null()) b["children"] = std::move(children);
  return b;
}
nlohmann::json heading(int level, const std::string& text) { return block(fmt::format("heading_{}", level), text); }
nlohmann::json para(const std::string& text) { return block("paragraph", text); }
// A list, not a json: a braced single block would be the block itself to one
// compiler and a list of it to another.
nlohmann::json toggle(const std::string& text, std::vector<nlohmann::json> children) {
  return block("toggle", text, nlohmann::json(std::move(children)));
}
nlohmann::json columns(nlohmann::json columns_children) {
  nlohmann::json list = nlohmann::json::array();
  for (auto& c : columns_children) list.push_back({{"type", "column"}, {"column", nlohmann::json::object()}, {"children", c}});
  return {{"type", "column_list"}, {"column_list", nlohmann::json::object()}, {"children", std::move(list)}};
}
nlohmann::json child_database(const std::string& title) {
  return {{"type", "child_database"}, {"child_database", {{"title", title}}}};
}

// The project log every scan test reads: headings at the top, in a toggle,
// in a toggle inside it, in two columns, one a level too deep, a database.
nlohmann::json project_log() {
  return nlohmann::json::array(
      {heading(1, "プロジェクトログ"), para("このページは会議のたびに更新します。"),
       toggle("2025年6月",
              {heading(2, "決定ログ"), para("6/1 予算を確定"),
               toggle("詳細", {heading(3, "深い見出し"), toggle("さらに深い", {heading(3, "見えない見出し")})})}),
       columns({{heading(2, "課題"), para("採用が遅れている")}, {heading(2, "進捗"), para("設計が終わった")}}),
       child_database("関連タスク")});
}

std::vector<std::string> texts_of(const nlohmann::json& blocks) {
  std::vector<std::string> out;
  for (const auto& b : blocks) out.push_back(block_plain_text(b));
  return out;
}

class NotionDocumentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("NOTION_INTEGRATION_TOKEN", fake_.token());
    env_.set("QUIL_NOTION_BASE_URL", fake_.base_url());
    state_.emplace(quil::testing::open_store(data_.path()));
    choose_database(fake_.add_database({{"Name", {"title"}}}, "会議の記録"));
  }
  void choose_database(const std::string& id) {
    auto held = state_->lock();
    ASSERT_TRUE(db::upsert_row(**held, kNotionDatabasePreference, "\"" + id + "\"").has_value());
  }
  // The client as the application builds it, waiting through the test's
  // sleeper and giving up after timeout seconds.
  NotionClientMaker maker(uint64_t timeout = kNotionTimeoutSecs) {
    return [this, timeout](db::Connection& conn) {
      NotionClient c = NotionClient::from_keychain_or_env(conn, nullptr);
      c.transport.http = http::client(timeout);
      c.transport.sleep = [this](std::chrono::milliseconds d) {
        std::lock_guard lock(mutex_);
        waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      };
      return c;
    };
  }
  JsonModelMaker model() {
    return [this]() -> std::optional<JsonModel> {
      if (!model_on_) return std::nullopt;
      llm::SonnetClient client(llm::AnthropicDirect{NotionModelFake::kApiKey}, "claude-test", model_.url(),
                               http::client(30), http::client(30));
      return [client](std::string_view system, std::string_view user) { return client.complete_json(system, user); };
    };
  }
  std::vector<int64_t> waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  std::string register_doc(const std::string& notion_id, const std::string& type, const std::string& title) {
    auto id = cmd::notion_register_target_doc(
        *state_, {.id = notion_id, .doc_type = type, .title = title, .url = "https://www.notion.so/x"});
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id ? id->get<std::string>() : "";
  }
  OrderedJson scan(const std::string& target, const ScanLimits& limits = {}) {
    auto scanned = cmd::notion_scan_structure(*state_, target, maker(), model(), limits);
    EXPECT_TRUE(scanned.has_value()) << scanned.error().message();
    return scanned ? *scanned : OrderedJson::array();
  }
  std::vector<meetings::DocSection> sections(const std::string& target) {
    auto held = state_->lock();
    return *meetings::sections::list_by_target_doc(**held, target);
  }
  std::string section_id(const std::string& target, const std::string& title) {
    for (const auto& s : sections(target)) {
      if (s.title == title) return s.id;
    }
    ADD_FAILURE() << "no section " << title;
    return "";
  }
  size_t requests(const std::string& method) {
    size_t n = 0;
    for (const auto& r : fake_.server().requests()) n += r.method == method && r.path.starts_with("/v1/blocks/") ? 1 : 0;
    return n;
  }

  NotionFake fake_;
  NotionModelFake model_;
  bool model_on_ = true;
  quil::testing::AppDataDir data_;
  quil::testing::ScopedEnv env_;
  std::optional<db::DbState> state_;
  std::mutex mutex_;
  std::vector<int64_t> waits_;
};

// ---------------------------------------------------------------------------
// Search and registry

TEST_F(NotionDocumentsTest, TheSearchSendsWhatWasAskedAndReadsPagesAndDatabases) {
  const std::string log = fake_.add_document(project_log(), "プロジェクトログ");
  fake_.add_document(nlohmann::json::array(), "議事録テンプレート");
  const auto search = [&](nlohmann::json query, nlohmann::json kinds) {
    std::optional<std::string> q = query.is_null() ? std::nullopt : std::optional(query.get<std::string>());
    std::optional<std::vector<std::string>> k =
        kinds.is_null() ? std::nullopt : std::optional(kinds.get<std::vector<std::string>>());
    auto found = cmd::notion_search_docs(*state_, q, k, maker());
    EXPECT_TRUE(found.has_value()) << found.error().message();
    const auto sent = nlohmann::json::parse(fake_.server().requests().back().body);
    return std::pair{found ? *found : OrderedJson(), sent};
  };

  auto [padded, body] = search("  ログ ", nullptr);
  EXPECT_EQ(body, nlohmann::json::parse(R"({"page_size":50,"query":"ログ",
      "sort":{"direction":"descending","timestamp":"last_edited_time"}})"));
  ASSERT_EQ(padded.size(), 1u);
  std::string plain = log;
  std::erase(plain, '-');
  EXPECT_EQ(padded[0].dump(), OrderedJson({{"id", log},
                                           {"doc_type", "page"},
                                           {"title", "プロジェクトログ"},
                                           {"url", "https://www.notion.so/" + plain},
                                           {"icon_emoji", "📒"},
                                           {"last_updated_at", "2025-06-01T09:00:00.000Z"},
                                           {"workspace_id", nullptr}})
                                  .dump());

  auto [spaces, spaces_body] = search("   ", {"database"});
  EXPECT_FALSE(spaces_body.contains("query"));
  EXPECT_EQ(spaces_body["filter"], nlohmann::json::parse(R"({"property":"object","value":"database"})"));
  ASSERT_EQ(spaces.size(), 1u);
  EXPECT_EQ(spaces[0]["title"], "会議の記録");

  auto [both, both_body] = search(nullptr, {"page", "database"});
  EXPECT_FALSE(both_body.contains("filter"));
  EXPECT_EQ(both.size(), 3u);
  auto [capital, capital_body] = search(nullptr, {"Page"});
  EXPECT_FALSE(capital_body.contains("filter"));
  EXPECT_TRUE(capital.empty());

  // Not connected: a token without a chosen database sends nothing.
  const size_t sent = fake_.server().requests().size();
  {
    auto held = state_->lock();
    ASSERT_TRUE(db::delete_row(**held, kNotionDatabasePreference).has_value());
  }
  auto refused = cmd::notion_search_docs(*state_, std::nullopt, std::nullopt, maker());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), kNotionNotConnected);
  EXPECT_EQ(refused.error().kind, ErrorKind::NotConfigured);
  EXPECT_EQ(fake_.server().requests().size(), sent);
}

TEST(NotionDocs, SearchHitsAreReadAsTheirKindSaysOrLeftOut) {
  struct Case {
    const char* hit;
    std::optional<std::string> title;  // nothing: left out
    std::optional<std::string> icon;
  };
  const Case cases[] = {
      {R"({"object":"page","id":"p","url":"u","properties":{"Name":{"type":"title","title":[]}}})", "Untitled", {}},
      {R"({"object":"page","id":"p","url":"u","icon":{"type":"external","external":{"url":"x"}},
           "properties":{"b":{"type":"title","title":[{"plain_text":"二番"}]},"a":{"type":"rich_text","title":[{"plain_text":"違う"}]}}})",
       "二番", {}},
      {R"({"object":"page","id":"p","url":"u","properties":{"Name":{"type":"title","title":[{"plain_text":""}]}}})", "", {}},
      {R"({"object":"database","id":"d","url":"u","icon":{"type":"emoji","emoji":"🗂"},
           "title":[{"plain_text":"前半"},{"plain_text":"後半"}]})",
       "前半", "🗂"},
      {R"({"object":"database","id":"d","url":"u"})", "Untitled", {}},
      {R"({"object":"page","id":"p"})", std::nullopt, {}},
      {R"({"object":"block","id":"p","url":"u"})", std::nullopt, {}},
      {R"(["page"])", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    const auto doc = parse_notion_doc(nlohmann::json::parse(c.hit));
    ASSERT_EQ(doc.has_value(), c.title.has_value()) << c.hit;
    if (!doc) continue;
    EXPECT_EQ(doc->title, *c.title) << c.hit;
    EXPECT_EQ(doc->icon_emoji, c.icon) << c.hit;
  }
  const auto workspace = parse_notion_doc(nlohmann::json::parse(
      R"({"object":"page","id":"p","url":"u","last_edited_time":"t","parent":{"type":"workspace","workspace_id":"w1"}})"));
  EXPECT_EQ(workspace->workspace_id, "w1");
  EXPECT_EQ(workspace->last_updated_at, "t");
}

TEST(NotionDocs, ADocumentFromAPageIsAnObjectOrSevenValues) {
  auto listed = notion_doc_from_json(nlohmann::json::parse(R"(["i","page","t","u",null,"e",null])"));
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(listed->last_updated_at, "e");
  EXPECT_FALSE(listed->icon_emoji.has_value());
  auto object = notion_doc_from_json(nlohmann::json::parse(R"({"id":"i","doc_type":"page","title":"","url":"u","x":1})"));
  ASSERT_TRUE(object.has_value()) << object.error();
  EXPECT_FALSE(object->workspace_id.has_value());
  EXPECT_EQ(notion_doc_from_json(nlohmann::json::parse(R"({"id":"i","doc_type":"page","title":"t"})")).error(),
            "missing field `url`");
  EXPECT_FALSE(notion_doc_from_json(nlohmann::json::parse(R"(["i","page","t"])")).has_value());
  EXPECT_FALSE(notion_doc_from_json(nlohmann::json::parse(R"({"id":1,"doc_type":"page","title":"t","url":"u"})")).has_value());
  EXPECT_FALSE(notion_doc_from_json(nlohmann::json::parse(R"("page")")).has_value());
}

TEST_F(NotionDocumentsTest, ADocumentIsRegisteredOnceAndGoesWithItsSectionsAndRules) {
  const std::string notion_id = fake_.add_document(project_log(), "プロジェクトログ");
  const std::string first = register_doc(notion_id, "page", "プロジェクトログ");
  auto again = cmd::notion_register_target_doc(*state_, {.id = notion_id, .doc_type = "page", .title = "x", .url = "u"});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "This document is already registered.");
  EXPECT_EQ(again.error().code, "already_registered");

  for (const auto& [id, type, error] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"0123456789abcdef0123456789abcdef", "Page", R"(invalid doc_type "Page" (expected page or database))"},
           {"../../pages/x", "page", R"(invalid Notion id "../../pages/x" (expected 32 hexadecimal digits))"},
           {"0123456789abcdef0123456789abcdef?x=1", "database",
            R"(invalid Notion id "0123456789abcdef0123456789abcdef?x=1" (expected 32 hexadecimal digits))"}}) {
    auto refused = cmd::notion_register_target_doc(*state_, {.id = id, .doc_type = type, .title = "t", .url = "u"});
    ASSERT_FALSE(refused.has_value()) << id;
    EXPECT_EQ(refused.error().message(), error);
    EXPECT_EQ(refused.error().kind, ErrorKind::InvalidInput);
  }
  const std::string database = register_doc("0123456789abcdef0123456789abcdef", "database", "タスク一覧");
  auto listed = cmd::notion_list_target_docs(*state_);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0]["workspace_id"], "default");
  EXPECT_EQ((*listed)[0]["user_id"], "local");

  scan(first);
  ASSERT_TRUE(cmd::notion_save_mapping_rules(*state_, first,
                                             {{"decision", "section", section_id(first, "決定ログ"), ""},
                                              {"action_items", "database", database, ""}})
                  .has_value());
  EXPECT_EQ(*cmd::notion_unregister_target_doc(*state_, "no-such-id"), OrderedJson(nullptr));
  EXPECT_EQ(*cmd::notion_unregister_target_doc(*state_, first), OrderedJson(nullptr));
  EXPECT_TRUE(sections(first).empty());
  EXPECT_EQ(cmd::notion_list_mapping_rules(*state_, first)->size(), 0u);
  // Registered anew after unregistering: a new row.
  const std::string second = register_doc(notion_id, "page", "プロジェクトログ");
  EXPECT_NE(second, first);
}

// ---------------------------------------------------------------------------
// Structure scan

TEST_F(NotionDocumentsTest, NestedTogglesAndColumnsAreScannedAndAnAppendLandsInsideTheToggle) {
  const std::string page = fake_.add_document(project_log(), "プロジェクトログ");
  const std::string target = register_doc(page, "page", "プロジェクトログ");
  const OrderedJson found = scan(target);

  std::vector<std::string> titles;
  for (const auto& s : found) titles.push_back(s["title"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"プロジェクトログ", "決定ログ", "深い見出し", "課題", "進捗", "関連タスク"}));
  EXPECT_EQ(found[0]["preview"], "このページは会議のたびに更新します。");
  EXPECT_EQ(found[1]["preview"], "6/1 予算を確定");
  EXPECT_EQ(found[1]["semantic_category"], "decision");
  EXPECT_EQ(found[3]["semantic_category"], "issue");
  EXPECT_EQ(found[4]["semantic_category"], "progress");
  EXPECT_TRUE(found[0]["semantic_category"].is_null());
  EXPECT_EQ(found[5]["level"], 0);
  EXPECT_EQ(found[2]["position"], 2);
  // Each section knows the block it sits in.
  const auto stored = sections(target);
  EXPECT_EQ(stored[0].parent_block_id, page);
  EXPECT_EQ(stored[1].parent_block_id, fake_.find_block(page, "2025年6月"));
  EXPECT_EQ(stored[2].parent_block_id, fake_.find_block(page, "詳細"));
  EXPECT_NE(stored[3].parent_block_id, stored[4].parent_block_id);
  // The great-grandchild toggle is listed but never opened.
  for (const auto& r : fake_.server().requests()) {
    EXPECT_EQ(r.path.find(fake_.find_block(page, "さらに深い")), std::string::npos) << r.target;
  }
  // The model saw every section once, in order, its text unescaped.
  ASSERT_EQ(model_.user_messages().size(), 1u);
  EXPECT_TRUE(model_.user_messages()[0].starts_with(
      R"({"sections":[{"id":"0","preview":"このページは会議のたびに更新します。","title":"プロジェクトログ"},)"))
      << model_.user_messages()[0];

  auto appended = cmd::notion_append_to_section(*state_, target, section_id(target, "決定ログ"),
                                                {"予算は据え置き", "広告費を一割減らす"}, maker());
  ASSERT_TRUE(appended.has_value()) << appended.error().message();
  EXPECT_EQ(*appended, OrderedJson(2));
  const nlohmann::json month = fake_.document_tree(fake_.find_block(page, "2025年6月"));
  EXPECT_EQ(texts_of(month), (std::vector<std::string>{"決定ログ", "予算は据え置き", "広告費を一割減らす",
                                                       "6/1 予算を確定", "詳細"}));
  EXPECT_EQ(month[1]["type"], "bulleted_list_item");
  // A heading in a column takes bullets in its column.
  ASSERT_TRUE(cmd::notion_append_to_section(*state_, target, section_id(target, "課題"), {"面接枠を増やす"}, maker())
                  .has_value());
  const auto issue_column = fake_.document_tree(*sections(target)[3].parent_block_id);
  EXPECT_EQ(texts_of(issue_column), (std::vector<std::string>{"課題", "面接枠を増やす", "採用が遅れている"}));
}

TEST_F(NotionDocumentsTest, AScanFailingHalfWayKeepsTheSectionsAndMappingRules) {
  const std::string page = fake_.add_document(project_log(), "プロジェクトログ");
  const std::string target = register_doc(page, "page", "プロジェクトログ");
  scan(target);
  const auto before = sections(target);
  auto saved = cmd::notion_save_mapping_rules(*state_, target, {{"decision", "section", section_id(target, "決定ログ"), ""}});
  ASSERT_TRUE(saved.has_value()) << saved.error().message();

  // The third page of children is refused.
  fake_.fail_document_requests_after(
      2, FakeResponse{.status = 404, .body = R"({"object":"error","status":404,"code":"object_not_found"})"});
  auto failed = cmd::notion_scan_structure(*state_, target, maker(), model());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            R"(Notion API error (404 Not Found): {"object":"error","status":404,"code":"object_not_found"})");
  EXPECT_EQ(failed.error().kind, ErrorKind::ServiceFailed);

  // The store refuses one of the new rows after the old ones were cleared.
  {
    auto held = state_->lock();
    quil::testing::exec(**held,
                        "CREATE TRIGGER refuse_section BEFORE INSERT ON byod_doc_sections WHEN NEW.title = '課題' "
                        "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  }
  auto refused = cmd::notion_scan_structure(*state_, target, maker(), model());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Failed to insert section: refused by the test");

  // A document grown past the bounds.
  auto too_large = cmd::notion_scan_structure(*state_, target, maker(), model(), {.max_blocks = 5});
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().message(), "Document is too large to scan: more than 5 blocks");
  EXPECT_EQ(too_large.error().code, "too_large");

  const auto after = sections(target);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].id, before[i].id);
  auto rules = cmd::notion_list_mapping_rules(*state_, target);
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ((*rules)[0]["dest"]["dest_section_id"], section_id(target, "決定ログ"));

  // A rescan that succeeds gives new ids, and the rules that pointed at
  // the old ones go.
  {
    auto held = state_->lock();
    quil::testing::exec(**held, "DROP TRIGGER refuse_section");
  }
  scan(target);
  EXPECT_NE(sections(target)[0].id, before[0].id);
  EXPECT_TRUE(cmd::notion_list_mapping_rules(*state_, target)->empty());
}

TEST_F(NotionDocumentsTest, AFiveThousandBlockDocumentScansWithinTheBounds) {
  nlohmann::json blocks = nlohmann::json::array();
  for (int i = 0; i < 5000; ++i) {
    if (i % 100 == 0) {
      blocks.push_back(heading(2, fmt::format("{}月の進捗", i / 100 + 1)));
    } else if (i % 100 == 50) {
      blocks.push_back(toggle(fmt::format("補足 {}", i), {para("中身"), heading(3, fmt::format("補足の見出し {}", i))}));
    } else {
      blocks.push_back(para(fmt::format("第{}段落", i)));
    }
  }
  const std::string page = fake_.add_document(blocks, "大きなログ");
  const std::string target = register_doc(page, "page", "大きなログ");
  const OrderedJson found = scan(target);
  ASSERT_EQ(found.size(), 100u);
  EXPECT_EQ(found[0]["title"], "1月の進捗");
  EXPECT_EQ(found[1]["title"], "補足の見出し 50");
  EXPECT_EQ(found[99]["title"], "補足の見出し 4950");
  EXPECT_EQ(found[0]["preview"], "第1段落 第2段落 第3段落 第4段落 第5段落 第6段落 第7段落 第8段落 第9段落 第10段落 第11段落 第12段落 第13段落 第14段落 第15段落");
  // 50 pages of top-level blocks and one request per toggle.
  EXPECT_EQ(requests("GET"), 100u);
  EXPECT_EQ(model_.user_messages().size(), 1u);

  // Past the request bound the scan stops with a clear error.
  auto bounded = cmd::notion_scan_structure(*state_, target, maker(), model(), {.max_requests = 60});
  ASSERT_FALSE(bounded.has_value());
  EXPECT_EQ(bounded.error().message(), "Document is too large to scan: more than 60 requests");
  EXPECT_EQ(sections(target).size(), 100u);
}

TEST_F(NotionDocumentsTest, ASlowDownAnswerMidCrawlIsWaitedOutAsTold) {
  const std::string page = fake_.add_document(project_log(), "プロジェクトログ");
  const std::string target = register_doc(page, "page", "プロジェクトログ");
  fake_.fail_document_requests_after(
      1, FakeResponse{.status = 429, .body = R"({"object":"error","code":"rate_limited"})", .headers = {{"Retry-After", "3"}}});
  EXPECT_EQ(scan(target).size(), 6u);
  EXPECT_EQ(waits(), (std::vector<int64_t>{3}));
}

TEST_F(NotionDocumentsTest, WithoutAModelOrWithAnUnreadableAnswerSectionsGoWithoutCategories) {
  const std::string page = fake_.add_document(project_log(), "プロジェクトログ");
  const std::string target = register_doc(page, "page", "プロジェクトログ");
  quil::testing::LogCapture logs("quil::integrations::notion_structure_scan");
  model_on_ = false;
  for (const auto& s : scan(target)) EXPECT_TRUE(s["semantic_category"].is_null());
  EXPECT_TRUE(logs.has("warning [Structure scan] Anthropic API key not configured — skipping classification"));

  model_on_ = true;
  model_.reply_next("分類できませんでした");
  for (const auto& s : scan(target)) EXPECT_TRUE(s["semantic_category"].is_null());
  EXPECT_TRUE(logs.contains("warning [Structure scan] classification failed (continuing without categories): "
                            "LLM output is not valid JSON"));
  model_.reply_next(R"({"categories":[]})");
  scan(target);
  EXPECT_TRUE(logs.has("warning [Structure scan] classification failed (continuing without categories): "
                       "classification response missing 'sections'"));

  // An empty document: the old sections go, the model is not asked.
  const size_t asked = model_.user_messages().size();
  const std::string empty = fake_.add_document(nlohmann::json::array({para("見出しのない文書")}), "空");
  const std::string empty_target = register_doc(empty, "page", "空");
  EXPECT_TRUE(scan(empty_target).empty());
  EXPECT_EQ(model_.user_messages().size(), asked);
}

TEST_F(NotionDocumentsTest, TheScanAndItsListsAnswerForUnknownAndUnconnectedDocuments) {
  auto unknown = cmd::notion_scan_structure(*state_, "nope", maker(), model());
  EXPECT_EQ(unknown.error().message(), "Target document not found: nope");
  EXPECT_EQ(unknown.error().kind, ErrorKind::NotFound);
  EXPECT_TRUE(cmd::notion_list_doc_sections(*state_, "nope")->empty());
  EXPECT_EQ(*cmd::notion_clear_doc_sections(*state_, "nope"), OrderedJson(0));

  const std::string page = fake_.add_document(project_log(), "プロジェクトログ");
  const std::string target = register_doc(page, "page", "プロジェクトログ");
  scan(target);
  EXPECT_EQ(cmd::notion_list_doc_sections(*state_, target)->size(), 6u);
  EXPECT_EQ(*cmd::notion_clear_doc_sections(*state_, target), OrderedJson(6));

  env_.unset("NOTION_INTEGRATION_TOKEN");
  const size_t sent = fake_.server().requests().size();
  EXPECT_EQ(cmd::notion_scan_structure(*state_, target, maker(), model()).error().message(), kNotionNotConnected);
  EXPECT_EQ(fake_.server().requests().size(), sent);

  quil::testing::break_lock(*state_);
  EXPECT_EQ(cmd::notion_list_doc_sections(*state_, target).error().message(),
            "DB lock poisoned: poisoned lock: another task failed inside");
}

TEST(NotionScan, SectionsAndPreviewsFollowTheFlattenedBlocks) {
  const auto blocks = [](std::vector<nlohmann::json> list) {
    std::vector<ScannedBlock> out;
    for (auto& b : list) out.push_back({std::move(b), "parent"});
    return out;
  };
  const auto with_plain = [](nlohmann::json b) {
    const std::string type = b["type"];
    if (b[type].contains("rich_text")) {
      for (auto& e : b[type]["rich_text"]) e["plain_text"] = e["text"]["content"];
    }
    return b;
  };
  const std::string hundred(100, 'a');
  auto sections = extract_sections(blocks({
      with_plain(para("前置きは数えない")),
      with_plain(heading(2, "")),
      with_plain(para("abc")),
      with_plain(para("")),
      with_plain(para("def")),
      with_plain(block("heading_1", "A")),
      with_plain(child_database("")),
      with_plain(para(hundred)),
      with_plain(para("もう入らない")),
      {{"type", "database"}, {"database", {{"title", nlohmann::json::array()}}}},
      with_plain(block("toggle", "トグル自体は数えない")),
      with_plain(block("quote", "引用")),
  }));
  // A heading of two pieces reads as one text.
  auto two_pieces = with_plain(heading(3, "A"));
  two_pieces["heading_3"]["rich_text"].push_back({{"type", "text"}, {"text", {{"content", "B"}}}, {"plain_text", "B"}});
  sections.push_back(extract_sections(blocks({two_pieces}))[0]);
  ASSERT_EQ(sections.size(), 5u);
  EXPECT_EQ(sections[0].title, "(無題)");
  EXPECT_EQ(sections[0].preview, "abc def");
  EXPECT_EQ(sections[1].title, "A");
  EXPECT_FALSE(sections[1].preview.has_value());
  EXPECT_EQ(sections[2].title, "");
  EXPECT_EQ(sections[2].level, 0);
  EXPECT_EQ(sections[2].preview, std::string(80, 'a'));
  EXPECT_EQ(sections[3].title, "(無題)");
  EXPECT_EQ(sections[3].preview, "引用");
  EXPECT_EQ(sections[3].position, 3u);
  EXPECT_EQ(sections[4].title, "AB");
  EXPECT_EQ(sections[4].parent_block_id, "parent");
}

TEST(NotionScan, TheClassificationKeepsOnlyWellFormedAnswers) {
  std::vector<RawSection> sections(5);
  for (size_t i = 0; i < sections.size(); ++i) sections[i].title = fmt::format("見出し{}", i);
  std::string seen_system;
  std::string seen_user;
  const JsonModel model = [&](std::string_view system, std::string_view user) -> std::expected<nlohmann::json, std::string> {
    seen_system = system;
    seen_user = user;
    return nlohmann::json::parse(R"({"sections":[
        {"id":3,"category":"plan"}, {"id":"7","category":"plan"}, {"id":"1","category":"Plan"},
        {"id":"4","category":"action_items"}, {"id":"+2","category":"metric"}, {"id":"0","category":"issue"},
        {"id":"0","category":"summary"}, {"id":" 1","category":"plan"}, {"id":"-1","category":"plan"}]})");
  };
  ASSERT_TRUE(classify_sections_via_sonnet(model, sections).has_value());
  std::vector<std::optional<std::string>> categories;
  for (const auto& s : sections) categories.push_back(s.semantic_category);
  EXPECT_EQ(categories, (std::vector<std::optional<std::string>>{"summary", {}, "metric", {}, {}}));
  EXPECT_EQ(seen_system.size(), 684u);
  EXPECT_EQ(seen_system, kClassifySystemPrompt);
  EXPECT_TRUE(seen_user.starts_with(R"({"sections":[{"id":"0","preview":"","title":"見出し0"},)")) << seen_user;

  std::vector<RawSection> none;
  bool asked = false;
  EXPECT_TRUE(classify_sections_via_sonnet([&](auto, auto) { asked = true; return nlohmann::json(); }, none).has_value());
  EXPECT_FALSE(asked);
}

// ---------------------------------------------------------------------------
// Mapping rules

class NotionMappingTest : public NotionDocumentsTest {
 protected:
  void SetUp() override {
    NotionDocumentsTest::SetUp();
    page_ = fake_.add_document(project_log(), "プロジェクトログ");
    target_ = register_doc(page_, "page", "プロジェクトログ");
    tasks_ = register_doc("11111111222233334444555555555555", "database", "タスク一覧");
    other_ = register_doc("99999999222233334444555555555555", "page", "別のページ");
    scan(target_);
  }
  std::string page_, target_, tasks_, other_;
};

TEST_F(NotionMappingTest, TheModelProposesRulesFromAJapaneseInstruction) {
  const std::string instruction = "決定事項は「決定ログ」に、課題は「課題」の下に、アクションアイテムは「タスク一覧」に入れてください";
  auto proposed = cmd::notion_parse_mapping(*state_, target_, instruction, model());
  ASSERT_TRUE(proposed.has_value()) << proposed.error().message();
  ASSERT_EQ(proposed->size(), 3u) << proposed->dump();
  EXPECT_EQ((*proposed)[0].dump(), OrderedJson({{"source_type", "decision"},
                                                {"dest_kind", "section"},
                                                {"dest_id", section_id(target_, "決定ログ")},
                                                {"reason", "指示で「決定ログ」が指定されたため"}})
                                       .dump());
  EXPECT_EQ((*proposed)[1]["source_type"], "issue");
  EXPECT_EQ((*proposed)[1]["dest_id"], section_id(target_, "課題"));
  EXPECT_EQ((*proposed)[2]["source_type"], "action_items");
  EXPECT_EQ((*proposed)[2]["dest_kind"], "database");
  EXPECT_EQ((*proposed)[2]["dest_id"], tasks_);
  // Nothing is stored until the user saves.
  EXPECT_TRUE(cmd::notion_list_mapping_rules(*state_, target_)->empty());

  // What the model was shown: the databases but neither the page itself
  // nor other pages, the instruction as typed, the sections with their
  // categories; keys in byte order, Japanese unescaped.
  const auto message = nlohmann::json::parse(model_.user_messages().back());
  EXPECT_EQ(message["databases"], nlohmann::json::parse(fmt::format(R"([{{"id":"{}","title":"タスク一覧"}}])", tasks_)));
  EXPECT_EQ(message["instruction"], instruction);
  EXPECT_EQ(message["sections"].size(), 6u);
  EXPECT_NE(model_.user_messages().back().find(
                fmt::format(R"({{"id":"{}","semantic_category":"decision","title":"決定ログ"}})", section_id(target_, "決定ログ"))),
            std::string::npos)
      << model_.user_messages().back();
  EXPECT_TRUE(model_.user_messages().back().starts_with(R"({"databases":[)"));

  auto saved = cmd::notion_save_mapping_rules(*state_, target_, *proposed_rules_from_json(nlohmann::json::parse(proposed->dump())));
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  ASSERT_EQ(saved->size(), 3u);
  EXPECT_EQ((*saved)[0]["dest"].dump(),
            OrderedJson({{"kind", "section"}, {"dest_section_id", section_id(target_, "決定ログ")}}).dump());
  EXPECT_EQ((*saved)[2]["dest"].dump(), OrderedJson({{"kind", "database"}, {"dest_doc_id", tasks_}}).dump());
}

TEST_F(NotionMappingTest, ProposalsNamingNothingOfferedAreDropped) {
  const std::string decision = section_id(target_, "決定ログ");
  model_.reply_next(fmt::format(R"({{"rules":[
      {{"source_type":"Progress","dest_kind":"section","dest_id":"{0}"}},
      {{"source_type":"action-items","dest_kind":"section","dest_id":"{0}"}},
      {{"source_type":"summary","dest_kind":"database","dest_id":"{1}"}},
      {{"source_type":"summary","dest_kind":"database","dest_id":"{2}"}},
      {{"source_type":"summary","dest_kind":"section","dest_id":"{1}"}},
      {{"source_type":"plan","dest_kind":"page","dest_id":"{0}"}},
      {{"source_type":"plan","dest_kind":"section","dest_id":7}},
      {{"source_type":"decision","dest_kind":"section","dest_id":"{0}","reason":3}},
      {{"source_type":"decision","dest_kind":"section","dest_id":"{0}","reason":"重複も残す"}}]}})",
                                decision, target_, other_));
  auto proposed = cmd::notion_parse_mapping(*state_, target_, "", model());
  ASSERT_TRUE(proposed.has_value()) << proposed.error().message();
  ASSERT_EQ(proposed->size(), 2u) << proposed->dump();
  EXPECT_EQ((*proposed)[0]["reason"], "");
  EXPECT_EQ((*proposed)[1]["reason"], "重複も残す");
  EXPECT_EQ(nlohmann::json::parse(model_.user_messages().back())["instruction"], "");

  for (const char* reply : {R"({"rules":{}})", R"({"rules":"x"})", R"({"mapping":[]})"}) {
    model_.reply_next(reply);
    EXPECT_EQ(cmd::notion_parse_mapping(*state_, target_, "x", model()).error().message(), "mapping response missing 'rules'");
  }
  model_.reply_next(R"({"rules":[]})");
  EXPECT_TRUE(cmd::notion_parse_mapping(*state_, target_, "x", model())->empty());
  model_.answer_next(FakeResponse{.status = 401, .body = quil::testing::anthropic_error("invalid x-api-key")});
  auto refused = cmd::notion_parse_mapping(*state_, target_, "x", model());
  EXPECT_TRUE(refused.error().message().starts_with("Anthropic API error 401 Unauthorized")) << refused.error().message();
  EXPECT_EQ(refused.error().kind, ErrorKind::KeyRefused);
  model_on_ = false;
  auto no_key = cmd::notion_parse_mapping(*state_, target_, "x", model());
  EXPECT_EQ(no_key.error().message(), "Anthropic の API キーが設定されていません。設定 > API キー で登録してください。");
  EXPECT_EQ(no_key.error().kind, ErrorKind::NotConfigured);
}

TEST_F(NotionMappingTest, ASaveReplacesTheRulesWhollyOrNotAtAll) {
  const std::string decision = section_id(target_, "決定ログ");
  const std::string issue = section_id(target_, "課題");
  auto saved = cmd::notion_save_mapping_rules(
      *state_, target_, {{"decision", "section", decision, ""}, {"issue", "section", issue, ""}, {"decision", "database", tasks_, ""}});
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  ASSERT_EQ(saved->size(), 2u);
  EXPECT_EQ((*saved)[0]["source_type"], "decision");
  EXPECT_EQ((*saved)[0]["dest"]["kind"], "database");
  const std::string before = saved->dump();

  struct Case {
    std::vector<ProposedRule> rules;
    std::string error;
  };
  const Case refused[] = {
      {{{"summary", "section", issue, ""}, {"Progress", "section", issue, ""}}, "invalid source_type: Progress"},
      {{{"summary", "page", issue, ""}}, "invalid dest_kind: page"},
      {{{"summary", "section", "gone-section", ""}}, "Failed to save mapping rule: FOREIGN KEY constraint failed"},
  };
  for (const auto& c : refused) {
    auto failed = cmd::notion_save_mapping_rules(*state_, target_, c.rules);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), c.error);
    EXPECT_EQ(cmd::notion_list_mapping_rules(*state_, target_)->dump(), before) << c.error;
  }
  EXPECT_TRUE(cmd::notion_save_mapping_rules(*state_, target_, {})->empty());
  EXPECT_TRUE(cmd::notion_list_mapping_rules(*state_, target_)->empty());

  EXPECT_EQ(proposed_rule_from_json(nlohmann::json::parse(R"({"source_type":"plan","dest_kind":"section"})")).error(),
            "missing field `dest_id`");
  EXPECT_EQ(proposed_rule_from_json(nlohmann::json::parse(R"({"source_type":"plan","dest_kind":"section","dest_id":"s","x":1})"))
                ->reason,
            "");
}

// ---------------------------------------------------------------------------
// Appends

TEST(NotionAppendRules, RetryableErrorsAreServerErrorsTimeOutsAndTransportFailures) {
  struct Case {
    ErrorKind kind;
    const char* error;
    bool retryable;
  };
  const Case cases[] = {
      {ErrorKind::ServiceDown, "Notion API error (500 Internal Server Error): x", true},
      {ErrorKind::ServiceDown, "Notion API error (504 Gateway Timeout): x", true},
      {ErrorKind::Network, "Notion PATCH failed: Couldn't connect to server", true},
      {ErrorKind::Network, "Notion GET failed: connection timeout", true},
      {ErrorKind::ServiceFailed, "Notion API error (400 Bad Request): {\"code\":\"validation_error\"}", false},
      {ErrorKind::RateLimited, "Notion API error (429 Too Many Requests): slow down", false},
      // The kind decides, not the words: a refusal that says "Timeout" is no time-out.
      {ErrorKind::ServiceFailed, "Notion API error (409 Conflict): Timeout", false},
      {ErrorKind::Other, "Notion PATCH failed: timeout", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_retryable(CommandError{c.kind, c.error}), c.retryable) << c.error;
  EXPECT_EQ(bulleted_list_block("項目").dump(),
            R"({"bulleted_list_item":{"rich_text":[{"text":{"content":"項目"},"type":"text"}]},"object":"block","type":"bulleted_list_item"})");
}

class NotionAppendTest : public NotionDocumentsTest {
 protected:
  void SetUp() override {
    NotionDocumentsTest::SetUp();
    page_ = fake_.add_document(project_log(), "プロジェクトログ");
    target_ = register_doc(page_, "page", "プロジェクトログ");
    scan(target_);
    section_ = section_id(target_, "プロジェクトログ");
  }
  std::vector<std::string> top_level() { return texts_of(fake_.document_tree(page_)); }
  size_t count_top_level(const std::string& text) {
    const auto texts = top_level();
    return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
  }
  CommandResult append(const std::vector<std::string>& items, uint64_t timeout = kNotionTimeoutSecs) {
    return cmd::notion_append_to_section(*state_, target_, section_, items, maker(timeout));
  }
  std::string page_, target_, section_;
};

TEST_F(NotionAppendTest, ThreeItemsGoInOneRequestRightAfterTheSection) {
  const size_t before = requests("PATCH");
  auto appended = append({"一つ目", "二つ目", std::string(2500, 'x')});
  ASSERT_TRUE(appended.has_value()) << appended.error().message();
  EXPECT_EQ(*appended, OrderedJson(3));
  EXPECT_EQ(requests("PATCH"), before + 1);
  const std::string sent_body = fake_.server().requests().back().body;
  EXPECT_TRUE(sent_body.starts_with(R"({"after":")")) << sent_body;
  const auto body = nlohmann::json::parse(sent_body);
  EXPECT_EQ(body["after"], fake_.find_block(page_, "プロジェクトログ"));
  EXPECT_EQ(body["children"].size(), 3u);
  EXPECT_EQ(top_level()[1], "一つ目");
  EXPECT_EQ(top_level()[3], std::string(2500, 'x'));  // whole, in one block
  // A later append stands above an earlier one.
  ASSERT_TRUE(append({"新しい方"}).has_value());
  const auto now = top_level();
  EXPECT_EQ((std::vector<std::string>(now.begin(), now.begin() + 3)),
            (std::vector<std::string>{"プロジェクトログ", "新しい方", "一つ目"}));

  const size_t sent = fake_.server().requests().size();
  EXPECT_EQ(*append({}), OrderedJson(0));
  EXPECT_EQ(fake_.server().requests().size(), sent);
}

TEST_F(NotionAppendTest, MoreItemsThanOneRequestTakesArriveInOrder) {
  std::vector<std::string> items;
  for (int i = 0; i < 150; ++i) items.push_back(fmt::format("項目 {}", i));
  auto appended = append(items);
  ASSERT_TRUE(appended.has_value()) << appended.error().message();
  EXPECT_EQ(*appended, OrderedJson(150));
  const auto texts = top_level();
  EXPECT_EQ(std::vector<std::string>(texts.begin() + 1, texts.begin() + 151), items);
  EXPECT_EQ(texts[151], "このページは会議のたびに更新します。");
}

TEST_F(NotionAppendTest, AServerErrorIsTriedOnceMoreAfterASecond) {
  const FakeResponse unavailable{.status = 503, .body = R"({"object":"error","code":"service_unavailable"})"};
  fake_.fail_next_appends(unavailable, 1);
  ASSERT_TRUE(append({"一度目は失敗"}).has_value());
  EXPECT_EQ(waits(), (std::vector<int64_t>{1}));
  EXPECT_EQ(count_top_level("一度目は失敗"), 1u);

  const size_t before = requests("PATCH");
  fake_.fail_next_appends(unavailable, 2);
  auto failed = append({"届かない"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            R"(append_after_block failed: Notion API error (503 Service Unavailable): {"object":"error","code":"service_unavailable"})");
  EXPECT_EQ(failed.error().kind, ErrorKind::ServiceDown);
  EXPECT_EQ(requests("PATCH"), before + 2);

  for (int status : {400, 401, 404}) {
    const size_t sent = requests("PATCH");
    fake_.fail_next_appends(FakeResponse{.status = status, .body = R"({"object":"error"})"}, 1);
    EXPECT_FALSE(append({"一回だけ"}).has_value()) << status;
    EXPECT_EQ(requests("PATCH"), sent + 1) << status;
  }
  // A slow-down answer is refused before any work: waited out, sent again.
  fake_.fail_next_appends(FakeResponse{.status = 429, .body = "{}", .headers = {{"Retry-After", "2"}}}, 1);
  ASSERT_TRUE(append({"待ってから"}).has_value());
  EXPECT_EQ(waits().back(), 2);
  EXPECT_EQ(count_top_level("一回だけ"), 0u);
}

TEST_F(NotionAppendTest, AnAppendThatLandedBeforeItsTimeOutIsNotSentAgain) {
  quil::testing::LogCapture logs("quil::integrations::notion_living_document");
  fake_.delay_next_append_answer(std::chrono::milliseconds(2000));
  const size_t before = requests("PATCH");
  auto appended = append({"決定: 予算は据え置き", "決定: 広告費を減らす"}, 1);
  ASSERT_TRUE(appended.has_value()) << appended.error().message();
  EXPECT_EQ(*appended, OrderedJson(2));
  EXPECT_EQ(requests("PATCH"), before + 1);
  EXPECT_EQ(count_top_level("決定: 予算は据え置き"), 1u);
  EXPECT_TRUE(logs.contains("had arrived despite the error; not sending it again"));
}

TEST_F(NotionAppendTest, TheSectionMustBeOneOfTheDocumentsAndNotionConnected) {
  const std::string other_page = fake_.add_document(nlohmann::json::array({heading(2, "別の見出し")}), "別");
  const std::string other = register_doc(other_page, "page", "別");
  scan(other);
  const size_t sent = fake_.server().requests().size();
  for (const std::string& wrong : {section_id(other, "別の見出し"), fake_.find_block(page_, "プロジェクトログ")}) {
    auto refused = cmd::notion_append_to_section(*state_, target_, wrong, {"x"}, maker());
    EXPECT_EQ(refused.error().message(), "Section not found: " + wrong);
    EXPECT_EQ(refused.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(refused.error().code, "section_not_found");
  }
  // Both not found; the page tells the heading from the document by the code.
  auto no_document = cmd::notion_append_to_section(*state_, "nope", section_, {"x"}, maker());
  EXPECT_EQ(no_document.error().message(), "Target document not found: nope");
  EXPECT_EQ(no_document.error().code, "document_not_found");
  {
    auto held = state_->lock();
    ASSERT_TRUE(db::delete_row(**held, kNotionDatabasePreference).has_value());
  }
  EXPECT_EQ(append({"x"}).error().message(), kNotionNotConnected);
  EXPECT_EQ(fake_.server().requests().size(), sent);
}

}  // namespace notion_documents_test
}  // namespace quil::integrations
