#include "mcp/reader_copies.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/store.hpp"
#include "db/db.hpp"
#include "mcp/sample_store.hpp"
#include "mcp/server.hpp"
#include "mcp/store.hpp"
#include "mcp/tools.hpp"
#include "support/pal/fake_secret_store.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::mcp {
namespace {

using Json = nlohmann::json;

struct ToolCall {
  std::string tool;
  Json arguments;
};

// What the searches that keep copies are asked: hits and misses of each.
const std::vector<ToolCall>& searches() {
  static const std::vector<ToolCall> calls = {
      {"find_profiles", {{"query", "佐藤"}}},        {"find_profiles", {{"query", "誰もいない"}}},
      {"find_companies", {{"query", "ACME"}}},       {"find_companies", {{"query", "存在しない社"}}},
      {"search_meetings", {{"query", "予算"}}},      {"search_meetings", {{"query", "定例"}}},
      {"search_action_items", {{"query", "見積"}}},  {"search_action_items", {{"query", "ない仕事"}}},
  };
  return calls;
}

class ReaderCopiesTest : public ::testing::Test {
 protected:
  ReaderCopiesTest() {
    if (auto written = testing::write_sample_store(dir_.path()); !written) throw std::runtime_error(written.error());
    auto conn = app::open_store(dir_.path());
    if (!conn) throw std::runtime_error(conn.error().message());
    writer_.emplace(std::move(*conn));
  }

  std::string path() const { return (dir_.path() / "quil.db").string(); }
  db::Connection& writer() { return *writer_; }
  void exec(std::string_view sql) { quil::testing::exec(*writer_, sql); }
  std::string kept_copies() { return quil::testing::scalar(*writer_, "SELECT count(*) FROM reader_copies"); }

  static Json answer(Store& store, const ToolCall& call) {
    return handle_tools_call(store, {{"name", call.tool}, {"arguments", call.arguments}});
  }
  // The texts of every statement the server's connection holds.
  static std::vector<std::string> statements(Store& store) {
    auto conn = store.connection();
    std::vector<std::string> texts;
    for (sqlite3_stmt* stmt = sqlite3_next_stmt(conn->get().raw(), nullptr); stmt != nullptr;
         stmt = sqlite3_next_stmt(conn->get().raw(), stmt)) {
      texts.emplace_back(sqlite3_sql(stmt));
    }
    store.end_request();
    return texts;
  }
  static bool holds(const std::vector<std::string>& texts, std::string_view part) {
    return std::ranges::any_of(texts, [&](const std::string& text) { return text.find(part) != std::string::npos; });
  }
  // A server's store whose connection took the kept copies: how many.
  static size_t restore(Store& store) {
    auto conn = store.connection();
    const size_t taken = conn ? restore_reader_copies(conn->get()) : 0;
    store.end_request();
    return taken;
  }

  quil::testing::TempDir dir_;
  std::optional<db::Connection> writer_;
  std::shared_ptr<pal::FakeSecretStore> secrets_ = std::make_shared<pal::FakeSecretStore>();
};

TEST_F(ReaderCopiesTest, ATakenCopyAnswersAsTheStoreDoesWithoutReadingIt) {
  ASSERT_EQ(store_reader_copies(path(), writer()), true);
  EXPECT_EQ(kept_copies(), "3");
  EXPECT_EQ(store_reader_copies(path(), writer()), false) << "current copies are not written again";

  // The store's own answers come from a copy of the file that keeps none,
  // which a server can only answer by reading the store.
  const std::string bare = (dir_.path() / "bare.db").string();
  exec(fmt::format("VACUUM INTO '{}'", bare));
  {
    auto conn = db::Connection::open(bare);
    ASSERT_TRUE(conn) << conn.error().message();
    quil::testing::exec(*conn, "DELETE FROM reader_copies");
  }
  Store taking(path(), secrets_), plain(bare, secrets_);
  ASSERT_EQ(restore(taking), 3u);
  for (const ToolCall& call : searches()) {
    EXPECT_EQ(answer(taking, call), answer(plain, call)) << call.tool << " " << call.arguments.dump();
  }
  // What the searches read instead: each hit's meetings, the trash's
  // mentions, every title, every task.
  const std::vector<std::string> taken = statements(taking);
  EXPECT_FALSE(holds(taken, "FROM entity_mentions em CROSS JOIN meetings m"));
  EXPECT_FALSE(holds(taken, "WHERE m.deleted_at IS NOT NULL"));
  EXPECT_FALSE(holds(taken, "title LIKE ?1"));
  EXPECT_TRUE(holds(taken, "SELECT id, title, date FROM meetings WHERE rowid = ?1"));
  EXPECT_TRUE(holds(taken, "a.rowid = ?1"));
  // The same searches on a server that took none read the store.
  const std::vector<std::string> read = statements(plain);
  EXPECT_TRUE(holds(read, "FROM entity_mentions em CROSS JOIN meetings m"));
  EXPECT_TRUE(holds(read, "title LIKE ?1"));
}

TEST_F(ReaderCopiesTest, AChangeOfWhatTheyAreMadeFromDropsThemInTheSameWrite) {
  const std::vector<std::pair<std::string, std::string>> changes = {
      {"a meeting's title", "UPDATE meetings SET title = '予算の見直し' WHERE id = 'mcp-weekly'"},
      {"a meeting moved to the trash", "UPDATE meetings SET deleted_at = '2026-01-01T00:00:00Z' WHERE id = 'mcp-kickoff'"},
      {"a new entity", "INSERT INTO entities (id, name, entity_type, aliases) VALUES ('e-new', '佐藤次郎', 'person', '[]')"},
      {"a mention gone", "DELETE FROM entity_mentions WHERE rowid = (SELECT min(rowid) FROM entity_mentions)"},
      {"a task done", "UPDATE action_items_tracker SET done = 1"},
      {"the user's address", "UPDATE users SET email = 'me@acme.example'"},
  };
  for (const auto& [what, sql] : changes) {
    ASSERT_TRUE(store_reader_copies(path(), writer()).value_or(false)) << what;
    const std::string version = quil::testing::scalar(writer(), "SELECT COALESCE((SELECT version FROM reader_copies_version), 0)");
    exec(sql);
    EXPECT_EQ(kept_copies(), "0") << what;
    EXPECT_NE(quil::testing::scalar(writer(), "SELECT version FROM reader_copies_version"), version) << what;
    Store store(path(), secrets_);
    EXPECT_EQ(restore(store), 0u) << what;
  }
  // Writes to other tables keep them.
  ASSERT_TRUE(store_reader_copies(path(), writer()).value_or(false));
  exec("INSERT INTO segments (meeting_id, speaker, start_sec, end_sec, text) VALUES ('mcp-weekly', 'A', 90, 91, '追加');"
       "INSERT OR REPLACE INTO preferences (key, value) VALUES ('theme', '\"dark\"')");
  EXPECT_EQ(kept_copies(), "3");
  Store store(path(), secrets_);
  EXPECT_EQ(restore(store), 3u);
}

TEST_F(ReaderCopiesTest, CopiesThatDoNotReadAreLeftAndTheStoreAnswers) {
  const std::vector<std::pair<std::string, std::string>> damages = {
      {"cut short", "UPDATE reader_copies SET data = substr(data, 1, length(data) - 1)"},
      {"empty", "UPDATE reader_copies SET data = x''"},
      {"another layout", "UPDATE reader_copies SET data = x'00000000' || substr(data, 5)"},
      {"bytes left over", "UPDATE reader_copies SET data = data || x'00'"},
      {"a length past the end", "UPDATE reader_copies SET data = substr(data, 1, 4) || x'ffffffffffffff7f' || substr(data, 13)"},
      {"made at another schema", "UPDATE reader_copies SET schema_version = schema_version + 1"},
  };
  for (const auto& [what, sql] : damages) {
    exec("DELETE FROM reader_copies");
    ASSERT_TRUE(store_reader_copies(path(), writer()).value_or(false)) << what;
    exec(sql);  // reader_copies has no trigger: the version stays
    Store damaged(path(), secrets_), plain(path(), secrets_);
    EXPECT_EQ(restore(damaged), 0u) << what;
    for (const ToolCall& call : searches()) {
      EXPECT_EQ(answer(damaged, call), answer(plain, call)) << what << ": " << call.tool << " " << call.arguments.dump();
    }
  }
}

TEST_F(ReaderCopiesTest, AStoreWithoutThemIsReadAsBefore) {
  exec("DROP TABLE reader_copies");
  EXPECT_EQ(store_reader_copies(path(), writer()), false);
  Store store(path(), secrets_);
  EXPECT_EQ(restore(store), 0u);
  EXPECT_FALSE(answer(store, searches().front()).contains("isError"));
}

// A server's first question, with nothing readied, takes the one copy it
// reads from those the application kept, instead of reading the store for
// it; the answers are the store's either way.
TEST_F(ReaderCopiesTest, AFirstQuestionTakesTheKeptCopyItReads) {
  ASSERT_TRUE(store_reader_copies(path(), writer()).value_or(false));
  for (const bool kept : {true, false}) {
    if (!kept) exec("DELETE FROM reader_copies");
    Store store(path(), secrets_), plain(path(), secrets_);
    for (const ToolCall& call : searches()) {
      EXPECT_EQ(answer(store, call), answer(plain, call)) << kept << " " << call.tool << " " << call.arguments.dump();
    }
    const std::vector<std::string> read = statements(store);
    EXPECT_EQ(holds(read, "title LIKE ?1"), !kept) << kept;
    EXPECT_EQ(holds(read, "FROM entity_mentions em CROSS JOIN meetings m"), !kept) << kept;
  }
}

// The server's readying takes the copies the application kept instead of
// reading the whole store for them; without them it makes its own.
TEST_F(ReaderCopiesTest, TheServerTakesThemInsteadOfReadingTheStore) {
  ASSERT_TRUE(store_reader_copies(path(), writer()).value_or(false));
  for (const bool kept : {true, false}) {
    if (!kept) exec("DELETE FROM reader_copies");
    Store store(path(), secrets_);
    {
      StoreWarmUp warm_up(store);
      warm_up.start();
      warm_up.wait_until_done();
      warm_up.pause();  // its upkeep of the copies stays off the store from here
      // Every title read to make the copy: only where none was kept.
      EXPECT_EQ(holds(statements(store), "SELECT rowid, title FROM meetings WHERE title IS NOT NULL"), !kept) << kept;
      (void)answer(store, {"search_meetings", {{"query", "予算"}}});
      // The title copy answers the first search, taken or made.
      EXPECT_TRUE(holds(statements(store), "SELECT id, title, date FROM meetings WHERE rowid = ?1")) << kept;
      // And the task search, readied on it, compiles nothing more.
      const size_t before = statements(store).size();
      (void)answer(store, {"search_action_items", {{"query", "見積"}}});
      if (kept) EXPECT_EQ(statements(store).size(), before);
    }
  }
}

TEST_F(ReaderCopiesTest, TheApplicationWritesThemOnceTheStoreHasSettled) {
  using Outcome = ReaderCopiesKeeper::Outcome;
  ReaderCopiesKeeper keeper;
  EXPECT_EQ(keeper.check(path(), writer()), Outcome::Written) << "the first check after start-up";
  EXPECT_EQ(keeper.check(path(), writer()), Outcome::Current);
  exec("UPDATE meetings SET title = '予算の見直し' WHERE id = 'mcp-weekly'");
  EXPECT_EQ(keeper.check(path(), writer()), Outcome::Unsettled) << "changed since the last check";
  exec("UPDATE meetings SET title = '予算の再見直し' WHERE id = 'mcp-weekly'");
  EXPECT_EQ(keeper.check(path(), writer()), Outcome::Unsettled) << "still changing";
  EXPECT_EQ(keeper.check(path(), writer()), Outcome::Written) << "unchanged since the last check";
  EXPECT_EQ(kept_copies(), "3");
  Store store(path(), secrets_), plain(path(), secrets_);
  EXPECT_EQ(restore(store), 3u);
  const ToolCall renamed{"search_meetings", {{"query", "再見直し"}}};
  EXPECT_EQ(answer(store, renamed), answer(plain, renamed));
  EXPECT_EQ(answer(store, renamed).dump().find("mcp-weekly") != std::string::npos, true);
  // Switched off, the server reads nothing, so nothing is written for it.
  exec("UPDATE preferences SET value = 'false' WHERE key = 'mcp_enabled'");
  exec("DELETE FROM reader_copies");
  EXPECT_EQ(keeper.check(path(), writer()), Outcome::Off);
  EXPECT_EQ(kept_copies(), "0");
}

TEST_F(ReaderCopiesTest, ACopyThatCannotBeMadeIsNotTriedAgainUntilTheStoreChanges) {
  using Outcome = ReaderCopiesKeeper::Outcome;
  exec("DROP TABLE action_items_tracker");  // a store without the task list
  ReaderCopiesKeeper keeper;
  EXPECT_EQ(keeper.check(path(), writer()), Outcome::Written);
  EXPECT_EQ(kept_copies(), "2");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(keeper.check(path(), writer()), Outcome::Current) << i;
  Store store(path(), secrets_);
  EXPECT_EQ(restore(store), 2u);
  exec("UPDATE meetings SET title = '予算の見直し' WHERE id = 'mcp-weekly'");
  EXPECT_EQ(keeper.check(path(), writer()), Outcome::Unsettled);
  EXPECT_EQ(keeper.check(path(), writer()), Outcome::Written);
}

}  // namespace
}  // namespace quil::mcp
