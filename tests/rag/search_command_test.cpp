#include "rag/commands.hpp"

#include <gtest/gtest.h>

#include "search_library.hpp"
#include "security/encryption.hpp"
#include "shell/core.hpp"
#include "support/sql.hpp"

namespace quil::rag {
namespace {

using quil::testing::FakeEmbeddingService;
using quil::testing::scalar;

class SearchCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    register_commands(table_);
    app_.manage_new<db::DbState>(quil::testing::open_store(dir_.path()));
    ASSERT_TRUE(action_items::create_action_items_table(conn()));
  }
  Reply call(nlohmann::json args) {
    CallContext context(app_, "rag_hybrid_search", args);
    try {
      return table_.find("rag_hybrid_search")->handler(context);
    } catch (const ArgError& e) {
      return std::unexpected(e.text);
    }
  }
  db::Connection& conn() { return app_.try_state<db::DbState>()->lock().value().get(); }
  void add(const std::string& id, const std::string& title, const std::string& summary, std::string decision = {}) {
    quil::testing::insert_meeting_row(conn(), {.id = id, .title = title, .date = days_ago(1)});
    meetings::MeetingNotes notes{.summary = summary};
    if (!decision.empty()) notes.decisions.push_back({.content = decision});
    ASSERT_TRUE(meetings::store_notes(conn(), id, notes, "test"));
  }
  void connect_models() {
    app_.manage_new<SearchModels>(SearchModels{
        .embedder = [this]() -> std::optional<Embedder> { return gemini_embedder(gemini_); },
        .reranker = []() -> std::optional<JsonCompletion> { return std::nullopt; }});
  }

  quil::testing::TempDir dir_;
  shell::App app_;
  CommandTable table_;
  FakeEmbeddingService gemini_;
};

TEST_F(SearchCommand, SearchesEncryptedMinutesWithTheStoresFieldKey) {
  ASSERT_TRUE(security::migrate_encryption_columns(conn()));
  auto key = db::EncryptionKey::generate();
  ASSERT_TRUE(key);
  security::install_field_key(conn(), std::move(*key));
  add("meaning", "開発定例", "リリース日程の確認", "コスト削減の施策を採用する");
  add("other", "採用面接", "候補者の評価を共有した");
  EXPECT_EQ(scalar(conn(), "SELECT COUNT(*) FROM notes WHERE summary LIKE '%リリース%'"), "0");
  backfill_embeddings((dir_.path() / db::kDbFileName).string(), gemini_embedder(gemini_),
                      [](std::chrono::milliseconds) {}, conn().field_key());
  ASSERT_EQ(gemini_.texts().size(), 2u);
  EXPECT_NE(gemini_.texts()[1].find("コスト削減の施策"), std::string::npos);  // embedded from the opened text
  connect_models();

  auto reply = call({{"query", "コスト削減の施策"}});
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_TRUE(reply->is_array());
  ASSERT_FALSE(reply->empty());
  EXPECT_EQ((*reply)[0]["meeting_id"], "meaning");
  EXPECT_EQ((*reply)[0]["excerpt"], "リリース日程の確認");
  EXPECT_EQ((*reply)[0]["relevance_reason"], nullptr);
  EXPECT_EQ((*reply)[0]["chunk_position"], 0);
}

TEST_F(SearchCommand, RefusesWithoutAnEmbeddingKeyOrWithBadArguments) {
  auto no_key = call({{"query", "予算"}});
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().text(), "Gemini の API キーが設定されていません。設定 > API キー で登録してください。");
  connect_models();
  for (const nlohmann::json& args : {nlohmann::json::object(), nlohmann::json{{"query", "予算"}, {"sinceDays", -1}},
                                     nlohmann::json{{"query", 3}}}) {
    SCOPED_TRACE(args.dump());
    EXPECT_FALSE(call(args));
  }
  auto empty = call({{"query", "予算"}, {"sinceDays", nullptr}});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace quil::rag
