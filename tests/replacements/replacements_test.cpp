#include "replacements/replacements.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <stdexcept>

#include "app/store.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace quil::replacements {
namespace {

using quil::testing::column;
using quil::testing::exec;
using quil::testing::scalar;
using quil::testing::TempDir;

// What the application does at every start: open the store, create the
// table, seed it.
db::Connection start(const TempDir& dir) {
  auto conn = app::open_store(dir.path());
  if (!conn) throw std::runtime_error("init_db failed: " + conn.error().message());
  if (auto created = create_replacements_table(*conn); !created) throw std::runtime_error(created.error());
  if (auto seeded = seed_default_replacements(*conn); !seeded) throw std::runtime_error(seeded.error());
  return std::move(*conn);
}

std::vector<std::string> triggers_newest_first(db::Connection& conn) {
  auto rules = get_all_replacements(conn);
  if (!rules) throw std::runtime_error(rules.error());
  std::vector<std::string> triggers;
  for (const auto& rule : *rules) triggers.push_back(rule.trigger_phrase);
  return triggers;
}

// Lines logged while f runs.
template <class F>
std::string logged_during(F&& f) {
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  util::add_log_sink(sink);
  f();
  util::logger("quil::replacements")->flush();
  util::remove_log_sink(sink);
  return captured.str();
}

void break_lock(db::DbState& state) {
  try {
    auto held = state.lock();
    throw std::runtime_error("crash inside a store operation");
  } catch (const std::runtime_error&) {
  }
}

TEST(SeedReplacements, FreshStoreGetsTheBuiltInRulesInOrder) {
  TempDir dir;
  std::string lines = logged_during([&] { start(dir); });
  EXPECT_NE(lines.find("seeded 33 default brand name replacements"), std::string::npos) << lines;
  db::Connection conn = start(dir);
  EXPECT_EQ(column(conn, "SELECT trigger_phrase || '>' || replacement_text FROM replacements ORDER BY id"),
            (std::vector<std::string>{
                "タイプレス>Typeless", "アクアボイス>Aqua Voice", "スラック>Slack", "ノーション>Notion",
                "グーグル>Google", "マイクロソフト>Microsoft", "アップル>Apple", "アマゾン>Amazon",
                "チャットジーピーティー>ChatGPT", "クロード>Claude", "オープンエーアイ>OpenAI",
                "アンソロピック>Anthropic", "セールスフォース>Salesforce", "ハブスポット>HubSpot", "ズーム>Zoom",
                "チームズ>Teams", "ディスコード>Discord", "ギットハブ>GitHub", "フィグマ>Figma", "キャンバ>Canva",
                "ドロップボックス>Dropbox", "エバーノート>Evernote", "トレロ>Trello", "アサナ>Asana", "ジラ>Jira",
                "チャットワーク>Chatwork", "ラインワークス>LINE WORKS", "サイボウズ>Cybozu", "フリー>freee",
                "マネーフォワード>MoneyForward", "エーピーアイ>API", "ユーアールエル>URL", "エスエスエル>SSL"}));
  auto rules = get_all_replacements(conn);
  ASSERT_TRUE(rules) << rules.error();
  ASSERT_EQ(rules->size(), 33u);
  for (const auto& rule : *rules) EXPECT_TRUE(rule.preserve_case) << rule.trigger_phrase;
}

TEST(SeedReplacements, OnlyAnEmptyTableIsSeeded) {
  struct Case {
    const char* name;
    const char* change;  // run between two starts
    int rows;
  };
  const std::vector<Case> cases = {
      {"untouched", "", 33},
      {"one built-in deleted stays deleted", "DELETE FROM replacements WHERE trigger_phrase = 'ジラ'", 32},
      {"emptied table is refilled", "DELETE FROM replacements", 33},
      {"a user rule alone blocks the seed",
       "DELETE FROM replacements; INSERT INTO replacements (trigger_phrase, replacement_text) VALUES ('きゅいる', "
       "'Quil')",
       1},
  };
  for (const auto& c : cases) {
    TempDir dir;
    {
      db::Connection conn = start(dir);
      exec(conn, c.change);
    }
    db::Connection conn = start(dir);
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM replacements"), std::to_string(c.rows)) << c.name;
  }
  TempDir dir;
  db::Connection conn = start(dir);
  EXPECT_EQ(logged_during([&] { ASSERT_TRUE(seed_default_replacements(conn)); }), "");
}

TEST(SeedReplacements, FailedInsertsAreReportedAfterTryingEveryRule) {
  TempDir dir;
  auto conn = app::open_store(dir.path());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(create_replacements_table(*conn));
  exec(*conn, "CREATE TRIGGER refuse_zoom BEFORE INSERT ON replacements WHEN NEW.trigger_phrase = 'ズーム' "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  std::expected<void, std::string> seeded;
  std::string lines = logged_during([&] { seeded = seed_default_replacements(*conn); });
  ASSERT_FALSE(seeded);
  EXPECT_EQ(seeded.error(), "1 of 33 default replacements failed: refused");
  EXPECT_EQ(lines.find("seeded"), std::string::npos) << lines;
  EXPECT_EQ(scalar(*conn, "SELECT COUNT(*) FROM replacements"), "32");

  exec(*conn, "DROP TABLE replacements");
  seeded = seed_default_replacements(*conn);
  ASSERT_FALSE(seeded);
  EXPECT_EQ(seeded.error(), "33 of 33 default replacements failed: no such table: replacements");
}

TEST(AddReplacement, TriggersAreUniqueExactlyAsWritten) {
  TempDir dir;
  db::Connection conn = start(dir);
  struct Case {
    std::string trigger;
    std::string replacement;
    bool added;
  };
  const std::vector<Case> cases = {
      {"スラック", "slack", false},          // a built-in trigger
      {"quil", "Quil", true},                //
      {"Quil", "Quil", true},                // other letter case, other trigger
      {"quil", "QUIL", false},               //
      {"", "empty", true},                   // the empty trigger, once
      {"", "empty again", false},            //
      {"  ai  ", " A I ", true},             // spaces kept
      {"' OR 1=1 --", "x'); DROP TABLE replacements; --", true},
  };
  for (const auto& c : cases) {
    std::string before = quil::testing::dump(conn);
    auto id = add_replacement_entry(conn, c.trigger, c.replacement);
    if (!c.added) {
      ASSERT_FALSE(id) << c.trigger;
      EXPECT_EQ(id.error(), "Failed to add replacement: UNIQUE constraint failed: replacements.trigger_phrase");
      EXPECT_EQ(quil::testing::dump(conn), before) << c.trigger;
      continue;
    }
    ASSERT_TRUE(id) << c.trigger << ": " << id.error();
    auto stored = conn.prepare("SELECT trigger_phrase, replacement_text, preserve_case FROM replacements WHERE id = ?1");
    ASSERT_TRUE(stored);
    stored->bind(1, *id);
    ASSERT_EQ(stored->step(), true);
    EXPECT_EQ(stored->column_text(0), c.trigger);
    EXPECT_EQ(stored->column_text(1), c.replacement);
    EXPECT_EQ(stored->column_int(2), 1);
  }
  EXPECT_EQ(scalar(conn, "SELECT replacement_text FROM replacements WHERE trigger_phrase = 'スラック'"), "Slack");
}

TEST(GetReplacements, NewestFirstEvenWithinOneSecond) {
  TempDir dir;
  db::Connection conn = start(dir);
  ASSERT_TRUE(add_replacement_entry(conn, "きゅいる", "Quil"));
  ASSERT_TRUE(add_replacement_entry(conn, "くいる", "Quil"));
  auto triggers = triggers_newest_first(conn);
  ASSERT_EQ(triggers.size(), 35u);
  EXPECT_EQ(triggers[0], "くいる");
  EXPECT_EQ(triggers[1], "きゅいる");
  EXPECT_EQ(triggers[2], "エスエスエル");  // the last built-in rule
  // created_at decides before id.
  exec(conn, "UPDATE replacements SET created_at = '2099-01-01 00:00:00' WHERE trigger_phrase = 'タイプレス'");
  EXPECT_EQ(triggers_newest_first(conn)[0], "タイプレス");
}

TEST(GetReplacements, JsonFormKeepsFieldOrder) {
  TempDir dir;
  db::DbState state(start(dir));
  {
    auto conn = state.lock();
    exec(**conn, "DELETE FROM replacements; "
                 "INSERT INTO replacements (id, trigger_phrase, replacement_text, preserve_case, created_at) VALUES "
                 "(7, 'ギットハブ', 'GitHub', 0, '2025-03-01 09:15:42'), (8, 'ジラ', 'Jira', 1, '2025-03-01 09:15:43')");
  }
  auto listed = cmd::get_replacements(state);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(compact_json(*listed),
            R"([{"id":8,"trigger_phrase":"ジラ","replacement_text":"Jira","preserve_case":true,)"
            R"("created_at":"2025-03-01 09:15:43"},{"id":7,"trigger_phrase":"ギットハブ","replacement_text":"GitHub",)"
            R"("preserve_case":false,"created_at":"2025-03-01 09:15:42"}])");
}

TEST(ReplacementCommands, AddListAndDeleteRoundTrip) {
  TempDir dir;
  db::DbState state(start(dir));
  auto id = cmd::add_replacement(state, "くいる", "Quil");
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(id->is_number_integer());
  auto listed = cmd::get_replacements(state);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)[0]["id"], *id);
  EXPECT_EQ((*listed)[0]["trigger_phrase"], "くいる");

  auto deleted = cmd::delete_replacement(state, id->get<int64_t>());
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_TRUE(deleted->is_null());
  auto again = cmd::delete_replacement(state, id->get<int64_t>());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), fmt::format("Replacement with id {} not found", id->get<int64_t>()));
  auto missing = cmd::delete_replacement(state, -5);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Replacement with id -5 not found");
  auto count = cmd::get_replacements(state);
  ASSERT_TRUE(count);
  EXPECT_EQ(count->size(), 33u);
}

TEST(ReplacementCommands, BrokenLockAnswersLockError) {
  TempDir dir;
  db::DbState state(start(dir));
  break_lock(state);
  const std::string expected = "Lock error: poisoned lock: another task failed inside";
  for (const auto& result : {cmd::get_replacements(state), cmd::add_replacement(state, "a", "b"),
                             cmd::delete_replacement(state, 1)}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), expected);
  }
}

TEST(ReplacementErrors, StoreFailuresNameTheirCause) {
  TempDir dir;
  db::Connection conn = start(dir);

  exec(conn, "INSERT INTO replacements (trigger_phrase, replacement_text, created_at) VALUES ('x', 'y', NULL)");
  auto unreadable = get_all_replacements(conn);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "Failed to read replacement row: Invalid column type Null at index: 4, name: created_at");

  // A read-only connection to the same file refuses every write.
  auto reader = db::Connection::open((dir.path() / db::kDbFileName).string(), db::Connection::kReadOnlyFlags);
  ASSERT_TRUE(reader) << reader.error().message();
  auto added = add_replacement_entry(*reader, "新しい", "new");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), "Failed to add replacement: attempt to write a readonly database");
  auto deleted = delete_replacement_entry(*reader, 1);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), "Failed to delete replacement: attempt to write a readonly database");
  exec(conn, "DROP TABLE replacements");
  auto created = create_replacements_table(*reader);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "Failed to create replacements table: attempt to write a readonly database");

  auto listed = get_all_replacements(conn);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "Failed to prepare replacements query: no such table: replacements");
}

}  // namespace
}  // namespace quil::replacements
