// The Notion section's commands over a real store file, a secret store and
// the loopback Notion: connecting proves the token before anything is
// written, the state is read back from what is stored, and disconnecting
// leaves only the switch.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "db/preference_rows.hpp"
#include "integrations/notion_settings.hpp"
#include "security/key_manager.hpp"
#include "support/app_data.hpp"
#include "support/log_capture.hpp"
#include "support/notion_fake.hpp"
#include "support/pal/fake_secret_store.hpp"
#include "support/scoped_env.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::integrations {
namespace {

using quil::testing::FakeResponse;
using quil::testing::NotionFake;

const std::string kNotionTokenService = "com.quil.desktop.notion_integration_token";
constexpr std::string_view kEarlierDatabase = "0123456789abcdef0123456789abcdef";

class NotionSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    env_.unset("NOTION_INTEGRATION_TOKEN");
    env_.set("QUIL_NOTION_BASE_URL", fake_.base_url());
    state_.emplace(quil::testing::open_store(data_.path()));
  }
  CommandResult connect(std::string_view token) {
    NotionTransport t = NotionTransport::from_env();
    t.sleep = [](std::chrono::milliseconds) {};  // slow-down answers are not waited out here
    return cmd::notion_connect(*state_, keys_, token, std::move(t));
  }
  NotionClientMaker maker() {
    return [this](db::Connection& conn) { return NotionClient::from_keychain_or_env(conn, &keys_); };
  }
  OrderedJson status() {
    auto s = cmd::notion_status(*state_, maker());
    EXPECT_TRUE(s.has_value());
    return s.value_or(OrderedJson());
  }
  std::optional<std::string> stored_token() { return store_->item(kNotionTokenService, "com.quil.desktop"); }
  void put_row(std::string_view key, std::string_view value) {
    auto held = state_->lock();
    ASSERT_TRUE(db::upsert_row(**held, key, value).has_value());
  }
  std::optional<std::string> row(std::string_view key) {
    auto held = state_->lock();
    auto r = db::read_row(**held, key);
    return r ? *r : std::nullopt;
  }

  NotionFake fake_;
  quil::testing::TempDir home_;
  quil::testing::AppDataDir data_;
  quil::testing::ScopedEnv env_;
  std::shared_ptr<pal::FakeSecretStore> store_ = std::make_shared<pal::FakeSecretStore>();
  security::KeyManager keys_{store_, std::make_shared<security::SecretCache>()};
  std::optional<db::DbState> state_;
};

TEST_F(NotionSettingsTest, ConnectProvesTheTokenStoresItAndStartsWithoutADatabase) {
  fake_.add_database({{"Name", {"title"}}}, "議事録");
  fake_.add_database({{"Name", {"title"}}});
  ASSERT_TRUE(cmd::notion_save_database(*state_, kEarlierDatabase, "前のDB").has_value());
  quil::testing::LogCapture logs("quil::integrations::notion");

  // Padding and a trailing newline from the clipboard are not the token's.
  auto result = connect("  " + fake_.token() + "\n");
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_EQ((*result)["databases"].size(), 2u);
  EXPECT_EQ((*result)["databases"][0]["title"], "議事録");
  EXPECT_EQ((*result)["databases"][1]["title"], "Untitled");
  EXPECT_EQ((*result)["databases"][0].begin().key(), "id");
  EXPECT_TRUE(is_notion_id((*result)["databases"][0]["id"].get<std::string>()));
  EXPECT_EQ(stored_token(), fake_.token());
  EXPECT_EQ(status().dump(), R"({"connected":true,"database_name":null,"database_id":null})");
  EXPECT_TRUE(logs.has("info [Notion] Connected. 2 databases available"));
  EXPECT_FALSE(logs.contains(fake_.token()));
  EXPECT_FALSE(result->dump().contains(fake_.token()));

  // The one search asks for databases, 50 at most.
  ASSERT_EQ(fake_.count("POST", "/v1/search"), 1u);
  for (const auto& r : fake_.server().requests()) {
    if (r.path == "/v1/search") {
      EXPECT_EQ(r.body, R"({"filter":{"property":"object","value":"database"},"page_size":50})");
    }
  }
}

TEST_F(NotionSettingsTest, AFailedConnectLeavesTheEarlierConnectionAsItWas) {
  const std::string ok_user = R"({"object":"user","id":"bot"})";
  struct Case {
    std::string token;
    std::vector<FakeResponse> answers;
    std::string error_start;
    ErrorKind kind;
    size_t searches;
  } cases[] = {
      {" \t\u3000\n", {}, "Integration token cannot be empty", ErrorKind::InvalidInput, 0},
      {"secret_wrong", {}, "Notion API error (401 Unauthorized): ", ErrorKind::KeyRefused, 0},
      {fake_.token(), {{.body = ok_user}, {.body = R"({"object":"list"})"}}, "Notion search response missing 'results'",
       ErrorKind::ServiceFailed, 1},
      {fake_.token(), {{.body = ok_user}, {.status = 503, .body = "down"}, {.status = 503, .body = "down"},
                       {.status = 503, .body = "down"}},
       "Notion API error (503 Service Unavailable): down", ErrorKind::ServiceDown, 3},
  };
  store_->put(kNotionTokenService, "com.quil.desktop", "secret_earlier");
  ASSERT_TRUE(cmd::notion_save_database(*state_, kEarlierDatabase, "前のDB").has_value());
  for (const auto& c : cases) {
    const size_t searches_before = fake_.count("POST", "/v1/search");
    const size_t requests_before = fake_.server().requests().size();
    for (const auto& a : c.answers) fake_.fail_next(a);
    auto result = connect(c.token);
    ASSERT_FALSE(result.has_value()) << c.token;
    EXPECT_TRUE(result.error().text().starts_with(c.error_start)) << result.error();
    EXPECT_EQ(result.error().kind, c.kind) << c.error_start;
    EXPECT_EQ(fake_.count("POST", "/v1/search") - searches_before, c.searches) << c.error_start;
    if (c.error_start.starts_with("Integration")) {
      EXPECT_EQ(fake_.server().requests().size(), requests_before);
    }
    EXPECT_EQ(stored_token(), "secret_earlier");
    EXPECT_EQ(row(kNotionDatabasePreference), kEarlierDatabase);
    EXPECT_EQ(row(kNotionDatabaseNamePreference), "前のDB");
  }
}

TEST_F(NotionSettingsTest, SearchResultsWithoutIdsOrTitlesAndNoDatabasesAtAll) {
  struct Case {
    std::string results;
    std::string databases;
  } cases[] = {
      {"[]", "[]"},
      {R"([{"title":[{"plain_text":"no id"}]},{"id":"d1","title":[]},)"
       R"({"id":"d2","title":[{"plain_text":"前半"},{"plain_text":"後半"}]},{"id":"d3","title":[{"plain_text":""}]}])",
       R"([{"id":"d1","title":"Untitled"},{"id":"d2","title":"前半"},{"id":"d3","title":""}])"},
  };
  for (const auto& c : cases) {
    fake_.fail_next({.body = R"({"object":"user"})"});
    fake_.fail_next({.body = R"({"object":"list","results":)" + c.results + "}"});
    auto result = connect(fake_.token());
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ((*result)["databases"].dump(), c.databases);
  }
}

TEST_F(NotionSettingsTest, TheChosenDatabaseIsStoredTrimmedAndOnlyAsANotionId) {
  struct Refused {
    std::string id;
    std::string error;
  } refused[] = {
      {"", "Database ID cannot be empty"},
      {" \n ", "Database ID cannot be empty"},
      {"../users/me", "Database ID is not a valid Notion ID"},
      {"abc", "Database ID is not a valid Notion ID"},
      {"0123456789abcdef0123456789abcdef?x", "Database ID is not a valid Notion ID"},
  };
  for (const auto& r : refused) {
    auto saved = cmd::notion_save_database(*state_, r.id, "名前");
    ASSERT_FALSE(saved.has_value()) << r.id;
    EXPECT_EQ(saved.error().text(), r.error);
    EXPECT_EQ(saved.error().kind, ErrorKind::InvalidInput);
    EXPECT_FALSE(row(kNotionDatabasePreference).has_value());
    EXPECT_FALSE(row(kNotionDatabaseNamePreference).has_value());
  }
  const std::string id = "01234567-89ab-cdef-0123-456789abcdef";
  ASSERT_TRUE(cmd::notion_save_database(*state_, "  " + id + " ", "  タスク ").has_value());
  EXPECT_EQ(row(kNotionDatabasePreference), id);
  EXPECT_EQ(row(kNotionDatabaseNamePreference), "タスク");
  EXPECT_EQ(status().dump(), R"({"connected":false,"database_name":"タスク","database_id":")" + id + "\"}");

  ASSERT_TRUE(cmd::notion_save_database(*state_, id, "").has_value());
  EXPECT_EQ(status()["database_name"], "");
  // Rows written as JSON text by older builds read without their quotes.
  for (const char* quoted : {R"("Tasks")", R"(""Tasks"")"}) {
    put_row(kNotionDatabaseNamePreference, quoted);
    EXPECT_EQ(status()["database_name"], "Tasks") << quoted;
  }
}

TEST_F(NotionSettingsTest, DisconnectRemovesTheTokenAndTheChoiceButNotTheSwitch) {
  quil::testing::LogCapture logs("quil::integrations::notion");
  // Nothing stored yet: still a success.
  ASSERT_TRUE(cmd::notion_disconnect(*state_, &keys_).has_value());

  ASSERT_TRUE(connect(fake_.token()).has_value());
  ASSERT_TRUE(cmd::notion_save_database(*state_, kEarlierDatabase, "議事録").has_value());
  ASSERT_TRUE(cmd::notion_auto_post_action_items_set(*state_, true).has_value());
  EXPECT_EQ(status()["connected"], true);

  auto gone = cmd::notion_disconnect(*state_, &keys_);
  ASSERT_TRUE(gone.has_value());
  EXPECT_TRUE(gone->is_null());
  EXPECT_FALSE(stored_token().has_value());
  EXPECT_FALSE(row(kNotionDatabasePreference).has_value());
  EXPECT_FALSE(row(kNotionDatabaseNamePreference).has_value());
  EXPECT_EQ(status().dump(), R"({"connected":false,"database_name":null,"database_id":null})");
  EXPECT_EQ(cmd::notion_auto_post_action_items_get(*state_).value(), true);
  EXPECT_TRUE(logs.has("info [Notion] Disconnected"));

  // A token from the environment is not the application's to remove.
  env_.set("NOTION_INTEGRATION_TOKEN", fake_.token());
  ASSERT_TRUE(cmd::notion_disconnect(*state_, &keys_).has_value());
  EXPECT_EQ(status()["connected"], true);
}

TEST_F(NotionSettingsTest, TheConnectionTestUsesTheStoredToken) {
  auto none = cmd::notion_test_connection(*state_, maker());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "Not connected to Notion");
  EXPECT_EQ(none.error().kind, ErrorKind::NotConfigured);
  EXPECT_TRUE(fake_.server().requests().empty());

  ASSERT_TRUE(connect(fake_.token()).has_value());
  auto ok = cmd::notion_test_connection(*state_, maker());
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_TRUE(ok->is_null());

  // The token was revoked in Notion since.
  ASSERT_TRUE(keys_.set_key(kNotionTokenSecret, "secret_revoked").has_value());
  auto refused = cmd::notion_test_connection(*state_, maker());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().text().starts_with("Notion API error (401 Unauthorized): ")) << refused.error();
  EXPECT_EQ(refused.error().kind, ErrorKind::KeyRefused);
  EXPECT_FALSE(refused.error().text().contains("secret_revoked"));
}

TEST_F(NotionSettingsTest, TheAutoPostSwitchStartsOffAndKeepsItsValue) {
  EXPECT_EQ(cmd::notion_auto_post_action_items_get(*state_).value(), false);
  ASSERT_TRUE(cmd::notion_auto_post_action_items_set(*state_, true).has_value());
  EXPECT_EQ(cmd::notion_auto_post_action_items_get(*state_).value(), true);
  ASSERT_TRUE(connect(fake_.token()).has_value());
  EXPECT_EQ(cmd::notion_auto_post_action_items_get(*state_).value(), true);
  ASSERT_TRUE(cmd::notion_auto_post_action_items_set(*state_, false).has_value());
  EXPECT_EQ(cmd::notion_auto_post_action_items_get(*state_).value(), false);
}

}  // namespace
}  // namespace quil::integrations
