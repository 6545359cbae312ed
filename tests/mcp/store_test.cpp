// How the server reaches quil.db: the path, the read-only open, the opt-in,
// the trash, the field-encryption key, and that no request changes the file.
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "action_items/tracker.hpp"
#include "mcp/server.hpp"
#include "mcp_fixture.hpp"
#include "meetings/segments.hpp"
#include "security/encryption.hpp"
#include "support/scoped_env.hpp"

namespace quil::mcp {
namespace {

using quil::testing::ScopedEnv;

TEST(ResolveDbPath, FollowsTheOverrideThenTheApplicationsDataFolder) {
  struct Case {
    std::optional<std::string> db_path, xdg, home;
    std::string expected;
  };
  const Case cases[] = {
      {"/srv/copy.db", "/data", "/home/a", "/srv/copy.db"},
      {"~/quil.db", std::nullopt, std::nullopt, "~/quil.db"},  // verbatim, no expansion
      {"", std::nullopt, "/home/a", ""},
      {"\xFF.db", std::nullopt, "/home/a", "/home/a/.local/share/com.quil.desktop/quil.db"},  // not UTF-8: ignored
      {std::nullopt, "/data", "/home/a", "/data/com.quil.desktop/quil.db"},
      {std::nullopt, "relative", "/home/a/", "/home/a/.local/share/com.quil.desktop/quil.db"},
      {std::nullopt, std::nullopt, std::nullopt, "./.local/share/com.quil.desktop/quil.db"},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    auto apply = [&](const char* name, const std::optional<std::string>& value) {
      if (value) env.set(name, *value); else env.unset(name);
    };
    apply("QUIL_MCP_DB_PATH", c.db_path);
    apply("XDG_DATA_HOME", c.xdg);
    apply("HOME", c.home);
    EXPECT_EQ(resolve_db_path(), c.expected) << c.expected;
  }
}

TEST(OpenDbReadonly, AMissingOrForeignFileIsAnErrorAndNothingIsCreated) {
  quil::testing::TempDir dir;
  const std::string missing = (dir.path() / "quil.db").string();
  auto opened = open_db_readonly(missing);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "failed to open quil.db read-only at " + missing + ": unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(missing));

  const std::string text = (dir.path() / "notes.txt").string();
  std::ofstream(text) << "not a database at all, just some text that is long enough to have a header";
  auto foreign = open_db_readonly(text);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "failed to open quil.db read-only at " + text + ": file is not a database");
}

TEST_F(McpStoreTest, TheConnectionCannotWrite) {
  db::Connection conn = reader();
  auto write = conn.execute("INSERT INTO preferences (key, value) VALUES ('x', '1')");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message(), "attempt to write a readonly database");
}

TEST_F(McpStoreTest, TheOptInIsOnOnlyForAStoredJsonTrue) {
  struct Case {
    std::optional<std::string_view> stored;
    bool enabled;
  };
  const Case cases[] = {{"true", true}, {"false", false}, {std::nullopt, false}, {"\"true\"", false},
                        {"1", false},   {"yes", false}};
  for (const Case& c : cases) {
    set_opt_in(c.stored);
    db::Connection conn = reader();
    EXPECT_EQ(mcp_enabled(conn), c.enabled) << c.stored.value_or("<no row>");
  }
  set_opt_in("true");
  exec("DROP TABLE preferences");
  db::Connection conn = reader();
  EXPECT_FALSE(mcp_enabled(conn));
}

TEST_F(McpStoreTest, TheTrashIsReadAnewForEveryRequest) {
  meeting({.id = "a", .title = "予算会議"});
  meeting({.id = "b", .title = "予算の見直し"});
  EXPECT_EQ(ids_of(value("search_meetings", {{"query", "予算"}}), "meeting_id").size(), 2u);
  trash("a");
  EXPECT_EQ(ids_of(value("search_meetings", {{"query", "予算"}}), "meeting_id"), std::vector<std::string>{"b"});
  db::Connection conn = reader();
  TrashedMeetings trash(conn);
  EXPECT_TRUE(trash.contains("a"));
  EXPECT_FALSE(trash.contains("b"));
  EXPECT_FALSE(trash.contains("nobody"));
  EXPECT_TRUE(has_column(conn, "meetings", "deleted_at"));
  EXPECT_FALSE(has_column(conn, "meetings", "deleted"));
  EXPECT_FALSE(has_column(conn, "no_such_table", "id"));
}

// A store written before the trash and the attendee columns: its meetings
// table, the opt-in on, then more.
class OlderStore : public ::testing::Test {
 protected:
  Store store_with(std::string_view more) {
    auto conn = db::Connection::open(path_);
    EXPECT_TRUE(conn);
    if (conn) {
      quil::testing::exec(*conn,
                          "CREATE TABLE meetings (id TEXT PRIMARY KEY, title TEXT, date TEXT, duration_sec INTEGER, "
                          "status TEXT, participants TEXT, created_at TEXT DEFAULT CURRENT_TIMESTAMP);"
                          "CREATE TABLE preferences (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                          "INSERT INTO preferences VALUES ('mcp_enabled', 'true');");
      quil::testing::exec(*conn, more);
    }
    return Store(path_, std::make_shared<pal::FakeSecretStore>());
  }
  quil::testing::TempDir dir_;
  std::string path_ = (dir_.path() / "quil.db").string();
};

TEST_F(OlderStore, WithoutATrashColumnEveryMeetingIsServed) {
  Store store = store_with(
      "INSERT INTO meetings (id, title, date, status) VALUES "
      "('old', '古い会議', strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-1 day'), 'ready');");
  auto conn = store.open();
  ASSERT_TRUE(conn) << conn.error();
  TrashedMeetings trash(*conn);
  EXPECT_FALSE(trash.has_trash());
  EXPECT_FALSE(trash.contains("old"));
  auto recent = handle_tools_call(store, {{"name", "list_recent_meetings"}});
  EXPECT_EQ(ids_of(Json::parse(recent["content"][0]["text"].get<std::string>())), std::vector<std::string>{"old"});
  auto found = handle_tools_call(store, {{"name", "find_profiles"}, {"arguments", {{"query", "x"}}}});
  EXPECT_EQ(found["content"][0]["text"], "Failed to prepare entity search query: no such table: entities");
}

// Such a file still lists an entity's meetings; a company's domains cannot
// be told there.
TEST_F(OlderStore, WithoutTheAttendeeColumnEntitiesStillListTheirMeetings) {
  Store store = store_with(
      "CREATE TABLE entities (id TEXT PRIMARY KEY, name TEXT NOT NULL, entity_type TEXT NOT NULL, role TEXT, "
      "workspace_id TEXT, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, aliases TEXT, crm_url TEXT);"
      "CREATE TABLE entity_mentions (id INTEGER PRIMARY KEY AUTOINCREMENT, entity_id TEXT, meeting_id TEXT, "
      "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);"
      "INSERT INTO meetings (id, date, status) VALUES ('m1', '2025-03-01', 'ready'), ('m2', '2025-03-02', 'ready');"
      "INSERT INTO entities (id, name, entity_type) VALUES ('p', '佐藤', 'person'), ('c', 'ACME', 'company');"
      "INSERT INTO entity_mentions (entity_id, meeting_id) VALUES ('p', 'm1'), ('p', 'm2'), ('c', 'm2');");
  auto value = [&](const char* tool, const char* query) {
    auto reply = handle_tools_call(store, {{"name", tool}, {"arguments", {{"query", query}}}});
    return Json::parse(reply["content"][0]["text"].get<std::string>());
  };
  const Json person = value("find_profiles", "佐藤")[0];
  EXPECT_EQ(person["meeting_count"], 2);
  EXPECT_EQ(ids_of(person["recent_meetings"]), (std::vector<std::string>{"m2", "m1"}));
  const Json company = value("find_companies", "acme")[0];
  EXPECT_EQ(company["meeting_count"], 1);
  EXPECT_FALSE(company.contains("domains"));
}

struct FileState {
  off_t size;
  timespec modified;
  bool operator==(const FileState& o) const {
    return size == o.size && modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
  }
};

FileState file_state(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return {st.st_size, st.st_mtim};
}

TEST_F(McpStoreTest, NoRequestChangesTheFile) {
  meeting({.id = "m", .title = "定例", .date = "2025-03-01T09:00:00+00:00"});
  exec("INSERT INTO segments (meeting_id, speaker, start_sec, text) VALUES ('m', 'A', 1, '予算です')");
  const std::string before_dump = quil::testing::dump(writer_);
  writer_.close();
  const FileState before = file_state(path());
  for (const char* tool : {"search_meetings", "get_meeting_notes", "get_transcript", "list_recent_meetings",
                           "list_action_items", "search_action_items", "find_profiles", "find_companies",
                           "search_calendar", "no_such_tool"}) {
    call(tool, {{"query", "予算"}, {"meeting_id", "m"}, {"company", "x"}});
  }
  EXPECT_EQ(handle_line(store_, R"({"id":1,"method":"tools/list"})")->find("_quil_notice"), std::string::npos);
  EXPECT_EQ(file_state(path()), before);
  db::Connection conn = reader();
  EXPECT_EQ(quil::testing::dump(conn), before_dump);
}

TEST_F(McpStoreTest, NoReadTransactionOutlivesARequest) {
  meeting({.id = "m", .title = "予算会議"});
  exec("INSERT INTO segments (meeting_id, start_sec, text) VALUES ('m', 1, '予算の話')");
  for (const char* tool : {"search_meetings", "get_transcript", "find_profiles", "list_recent_meetings"}) {
    call(tool, {{"query", "予算"}, {"meeting_id", "m"}});
    // A checkpoint that resets the log succeeds only while no reader holds a snapshot.
    EXPECT_EQ(quil::testing::scalar(writer_, "PRAGMA wal_checkpoint(TRUNCATE)"), "0") << tool;
  }
}

TEST(KeptConnection, FollowsTheFileWhenItIsReplaced) {
  quil::testing::TempDir dir;
  auto make = [&](const std::string& folder, const std::string& title) {
    std::filesystem::create_directories(dir.path() / folder);
    db::Connection conn = quil::testing::open_store(dir.path() / folder);
    quil::testing::exec(conn, "INSERT INTO preferences (key, value) VALUES ('mcp_enabled', 'true')");
    quil::testing::insert_meeting_row(conn, {.id = title, .title = title});
  };
  make("live", "最初の会議");
  make("restored", "戻した会議");
  const auto path = dir.path() / "live" / "quil.db";
  Store store(path.string(), std::make_shared<pal::FakeSecretStore>());
  auto titles = [&] {
    Json result = handle_tools_call(store, {{"name", "search_meetings"}, {"arguments", {{"query", "会議"}}}});
    return ids_of(Json::parse(result["content"][0]["text"].get<std::string>()), "title");
  };
  EXPECT_EQ(titles(), std::vector<std::string>{"最初の会議"});
  std::filesystem::rename(dir.path() / "restored" / "quil.db", path);
  EXPECT_EQ(titles(), std::vector<std::string>{"戻した会議"});
  std::filesystem::remove(path);
  Json gone = handle_tools_call(store, {{"name", "search_meetings"}, {"arguments", {{"query", "会議"}}}});
  EXPECT_TRUE(gone["content"][0]["text"].get<std::string>().starts_with("quil.db に接続できません: failed to open"))
      << gone.dump();
}

// Field encryption on: the server loads the key once from the secret store
// and the transcript reads as plain text; without the key it says so.
class EncryptedStoreTest : public McpStoreTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(security::migrate_encryption_columns(writer_));
    auto key = db::EncryptionKey::generate();
    ASSERT_TRUE(key);
    key_text_ = key->to_base64();
    security::install_field_key(writer_, std::move(*key));
    exec("UPDATE preferences SET value = 'true' WHERE key = 'encryption_enabled'");
    meeting({.id = "m", .title = "定例"});
    const std::vector<meetings::TranscriptSegment> transcript = {{.speaker = "佐藤", .start_sec = 1, .text = "内密の予算"}};
    ASSERT_TRUE(meetings::insert_segments(writer_, "m", transcript));
    ASSERT_EQ(quil::testing::scalar(writer_, "SELECT COUNT(*) FROM segments WHERE text_nonce IS NOT NULL"), "1");
  }
  std::string key_text_;
};

TEST_F(EncryptedStoreTest, TheKeyFromTheSecretStoreOpensEncryptedText) {
  secret_store_->put(security::kEncryptionKeyService, "com.quil.desktop", key_text_);
  EXPECT_EQ(value("get_transcript", {{"meeting_id", "m"}})["segments"][0]["text"], "内密の予算");
  EXPECT_EQ(value("get_transcript", {{"meeting_id", "m"}})["segments"][0]["text"], "内密の予算");
  EXPECT_EQ(secret_store_->calls().get, 1);  // loaded once, kept for the process
}

// A search word is matched in the stored text where it can be, but sealed
// tasks and descriptions are opened and matched all the same, whichever of
// them is sealed and whatever the plain rows around them hold.
TEST_F(EncryptedStoreTest, ActionItemSearchFindsSealedTasksAndDescriptions) {
  secret_store_->put(security::kEncryptionKeyService, "com.quil.desktop", key_text_);
  ASSERT_TRUE(action_items::insert_action_item(writer_, "sealed-task", "m", "定例", "田中", "秘密の見積もり",
                                               std::nullopt, "high", "open", std::nullopt));
  ASSERT_TRUE(action_items::insert_action_item(writer_, "sealed-description", "m", "定例", "田中", "資料を送る",
                                               std::nullopt, "high", "open", std::nullopt));
  ASSERT_TRUE(action_items::set_action_meta(writer_, "sealed-description", "見積もりの前提", std::nullopt));
  ASSERT_TRUE(action_items::insert_action_item(writer_, "sealed-other", "m", "定例", "田中", "議事録を書く",
                                               std::nullopt, "high", "open", std::nullopt));
  ASSERT_EQ(quil::testing::scalar(writer_, "SELECT COUNT(*) FROM action_items_tracker WHERE task_nonce IS NOT NULL"),
            "3");
  exec("INSERT INTO action_items_tracker (id, meeting_id, meeting_title, assignee, task) "
       "VALUES ('plain', 'm', '定例', '佐藤', '平文の見積もり')");
  std::vector<std::string> found;
  for (const Json& item : value("search_action_items", {{"query", "見積もり"}})) found.push_back(item["id"]);
  std::ranges::sort(found);
  EXPECT_EQ(found, (std::vector<std::string>{"plain", "sealed-description", "sealed-task"}));
}

TEST_F(EncryptedStoreTest, WithoutTheKeyATranscriptReadSaysWhy) {
  EXPECT_EQ(error("get_transcript", {{"meeting_id", "m"}}),
            "segments.text is encrypted and the field-encryption key is not loaded");
  secret_store_->put(security::kEncryptionKeyService, "com.quil.desktop", key_text_);
  EXPECT_EQ(value("get_transcript", {{"meeting_id", "m"}})["segments"][0]["text"], "内密の予算");
}

// Readying the store between requests: requests that come while it reads
// get the answers they get without it, it finishes whatever the store
// holds, and the serving loop starts it at initialize.
class StoreWarmUpTest : public McpStoreTest {
 protected:
  void SetUp() override {
    meeting({.id = "m1", .title = "予算会議", .date = "2025-03-01T09:00:00+00:00"});
    meeting({.id = "m2", .title = "予算の見直し", .date = "2025-03-02T09:00:00+00:00"});
    exec("INSERT INTO entities (id, name, entity_type, aliases) VALUES ('p', '田中', 'person', '[]');"
         "INSERT INTO entity_mentions (entity_id, meeting_id) VALUES ('p', 'm1'), ('p', 'm2');"
         "INSERT INTO action_items_tracker (id, meeting_id, meeting_title, assignee, task) "
         "VALUES ('a', 'm1', '予算会議', '田中', '見積もりを送る')");
  }

  // Lets the reading go on until every step is done.
  static bool finish(StoreWarmUp& warm_up) {
    warm_up.resume();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!warm_up.done() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return warm_up.done();
  }

  static std::string call_line(int id, std::string_view tool, const Json& arguments) {
    return compact_json(Json{{"id", id},
                             {"jsonrpc", "2.0"},
                             {"method", "tools/call"},
                             {"params", {{"name", tool}, {"arguments", arguments}}}});
  }
};

TEST_F(StoreWarmUpTest, RequestsWhileItReadsAnswerAsWithoutIt) {
  const std::string lines[] = {
      call_line(1, "search_meetings", {{"query", "予算"}}),
      call_line(2, "find_profiles", {{"query", "田中"}}),
      call_line(3, "search_action_items", {{"query", "見積もり"}}),
      R"({"id":4,"method":"tools/list"})",
  };
  std::vector<std::string> expected;
  for (const std::string& line : lines) expected.push_back(handle_line(store_, line).value_or(""));
  ASSERT_NE(expected[1].find("田中"), std::string::npos) << expected[1];

  // Requests that come the moment it starts, and later.
  {
    Store store(path(), secret_store_);
    StoreWarmUp warm_up(store);
    warm_up.start();
    // Requests at once and after idle spells of several lengths, so that
    // steps start and are cut short at different points.
    for (int round = 0; round < 12; ++round) {
      const std::chrono::milliseconds pauses[] = {std::chrono::milliseconds(0), kWarmUpStepIdle + std::chrono::milliseconds(round),
                                                  kWarmUpIdle + std::chrono::milliseconds(round)};
      for (size_t i = 0; i < std::size(lines); ++i) {
        std::this_thread::sleep_for(pauses[round % 3]);
        EXPECT_EQ(handle_line(store, lines[i], &warm_up), expected[i]) << "round " << round;
      }
    }
    ASSERT_TRUE(finish(warm_up));
    for (size_t i = 0; i < std::size(lines); ++i) EXPECT_EQ(handle_line(store, lines[i], &warm_up), expected[i]);
  }
}

// Once done, it keeps the copies the searches read current between
// requests: whenever the application writes, and whether the next request
// comes at once or after the copy was made anew, the answers are those of
// a server started afresh.
TEST_F(StoreWarmUpTest, AnswersFollowTheApplicationsWritesWhileItKeepsCopiesCurrent) {
  const std::string lines[] = {
      call_line(1, "search_action_items", {{"query", "見積もり"}}),
      call_line(2, "find_profiles", {{"query", "田中"}}),
      call_line(3, "search_meetings", {{"query", "見積もり"}}),
  };
  StoreWarmUp warm_up(store_);
  warm_up.start();
  ASSERT_TRUE(finish(warm_up));
  // Those in odd places come after an idle spell: each makes an item match
  // or move, which a copy left as it was would not show.
  const char* writes[] = {
      "UPDATE meetings SET title = '見積もり会議' WHERE id = 'm1'",
      ("INSERT INTO action_items_tracker (id, meeting_id, meeting_title, assignee, task) "
       "VALUES ('b', 'm2', '予算の見直し', '田中', '見積もりを直す'), ('c', 'm2', '予算の見直し', '田中', '資料を作る')"),
      "UPDATE action_items_tracker SET done = 1 WHERE id = 'b'",
      "UPDATE meetings SET title = '見積もりの見直し' WHERE id = 'm2'",
      "UPDATE meetings SET deleted_at = '2025-04-01T00:00:00+00:00' WHERE id = 'm1'",
      "UPDATE action_items_tracker SET deadline = '2025-01-01' WHERE id = 'c'",
      "DELETE FROM action_items_tracker WHERE id = 'b'",
      "INSERT INTO meetings (id, status, title, date) VALUES ('m3', 'ready', '見積もりの相談', '2025-03-03T09:00:00+00:00')",
      "UPDATE meetings SET date = '2025-02-01T09:00:00+00:00' WHERE id = 'm3'",
      "DELETE FROM meetings WHERE id = 'm3'",
  };
  int round = 0;
  for (const char* write : writes) {
    exec(write);
    Store fresh(path(), secret_store_);
    // The first request comes at once or only once the copies were made anew.
    const auto first = round % 2 == 0 ? std::chrono::milliseconds(0) : 3 * kWarmUpIdle;
    for (const auto pause : {first, std::chrono::milliseconds(0), 3 * kWarmUpIdle, std::chrono::milliseconds(0)}) {
      std::this_thread::sleep_for(pause);
      for (const std::string& line : lines) {
        EXPECT_EQ(handle_line(store_, line, &warm_up), handle_line(fresh, line)) << write << " round " << round;
      }
    }
    ++round;
  }
}

// Switched off, missing or not a store: it ends without waiting on anything,
// and the answer is the one the store gets without it.
TEST_F(StoreWarmUpTest, EndsWhateverTheStoreHolds) {
  const std::string list = R"({"id":1,"method":"tools/list"})";
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"switched off", [&] { set_opt_in("false"); }},
      {"no file", [&] {
         writer_.close();
         std::filesystem::remove(path());
       }},
  };
  for (const Case& c : cases) {
    c.make();
    const std::string expected = handle_line(store_, list).value_or("");
    StoreWarmUp warm_up(store_);
    warm_up.start();
    ASSERT_TRUE(finish(warm_up)) << c.name;
    EXPECT_EQ(handle_line(store_, list, &warm_up), expected) << c.name;
  }
}

// What a host's first question runs is ready once the reading is done:
// the cheap tools' statements are compiled, so their first call compiles
// none.
TEST_F(StoreWarmUpTest, TheCheapToolsAreReadyOnceItIsDone) {
  exec("INSERT INTO segments (meeting_id, speaker, start_sec, end_sec, text) VALUES ('m1', 'A', 0, 1, '予算の話');"
       "INSERT INTO notes (id, meeting_id, summary, decisions) VALUES ('n1', 'm1', '予算を承認した。', '[]');"
       "UPDATE meetings SET attendee_emails = 'a@acme.example' WHERE id = 'm1';"
       "INSERT INTO entities (id, name, entity_type, aliases) VALUES ('c', 'ACME', 'company', '[]');"
       "INSERT INTO entity_mentions (entity_id, meeting_id) VALUES ('c', 'm1');");
  trash("m2");  // so the searches read the trash's mentions too
  auto prepared = [&] {
    auto conn = store_.connection();
    int count = 0;
    for (sqlite3_stmt* stmt = sqlite3_next_stmt(conn->get().raw(), nullptr); stmt != nullptr;
         stmt = sqlite3_next_stmt(conn->get().raw(), stmt)) {
      ++count;
    }
    store_.end_request();
    return count;
  };
  StoreWarmUp warm_up(store_);
  warm_up.start();
  warm_up.wait_until_done();
  warm_up.pause();  // keeps its upkeep of the copies out of the count
  const std::string calls[] = {
      call_line(1, "get_meeting_notes", {{"meeting_id", "m1"}}),
      call_line(2, "get_transcript", {{"meeting_id", "m1"}}),
      call_line(3, "list_recent_meetings", {{"days", 36500}}),
      call_line(4, "search_calendar", {{"query", "定例"}}),
      call_line(5, "find_profiles", {{"query", "田中"}}),
      call_line(6, "find_companies", {{"query", "ACME"}}),
  };
  for (const std::string& line : calls) {
    const int before = prepared();
    const std::string answer = handle_line(store_, line).value_or("");
    EXPECT_EQ(answer.find("isError\":true"), std::string::npos) << answer;
    EXPECT_EQ(prepared(), before) << line;
  }
}

TEST_F(StoreWarmUpTest, ServeReadiesTheStoreFromInitializeOn) {
  const std::string search = call_line(2, "search_meetings", {{"query", "予算"}});
  const std::string answer = handle_line(store_, search).value_or("");
  std::istringstream in(R"({"id":1,"method":"initialize"})" "\n" + search + "\n" + search + "\n");
  std::ostringstream out;
  serve(store_, in, out);
  const std::string text = out.str();
  EXPECT_EQ(text.substr(text.find('\n') + 1), answer + "\n" + answer + "\n");
}

}  // namespace
}  // namespace quil::mcp
