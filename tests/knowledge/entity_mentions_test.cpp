#include "knowledge/entity_mentions.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <stop_token>
#include <thread>

#include "app/store.hpp"
#include "db/db.hpp"
#include "db/lock_waits.hpp"
#include "support/broken_lock.hpp"
#include "support/log_capture.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"
#include "support/waits.hpp"

namespace quil::knowledge {
namespace {

using quil::testing::column;
using quil::testing::exec;
using quil::testing::scalar;

class EntityMentions : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = app::open_store(dir_.path());
    ASSERT_TRUE(opened) << opened.error().message();
    conn_ = std::move(*opened);
  }
  std::vector<Entity> sync(std::string_view meeting_id, std::string_view entities_json) {
    std::string notes = fmt::format(R"({{"summary":"s","entities":{}}})", entities_json);
    auto synced = sync_meeting_entities(conn_, meeting_id, notes);
    EXPECT_TRUE(synced) << synced.error();
    return synced.value_or(std::vector<Entity>{});
  }
  // "name/type" of every entity mentioned in the meeting, one per mention row.
  std::vector<std::string> mentions(std::string_view meeting_id) {
    return column(conn_, fmt::format("SELECT e.name || '/' || e.entity_type FROM entity_mentions m JOIN entities e "
                                     "ON e.id = m.entity_id WHERE m.meeting_id = '{}' ORDER BY m.id",
                                     meeting_id));
  }
  std::string count(std::string_view table) { return scalar(conn_, fmt::format("SELECT COUNT(*) FROM {}", table)); }
  quil::testing::TempDir dir_;
  db::Connection conn_;
};

TEST_F(EntityMentions, RecordsOneMentionPerElementAndReturnsThemInOrder) {
  auto entities = sync("m1", R"([{"name":"田中","type":"person","role":"営業"},
                                 {"name":"ACME","type":"company","role":null},
                                 {"name":"田中","type":"person","role":"別の役割"}])");
  EXPECT_EQ(mentions("m1"), (std::vector<std::string>{"田中/person", "ACME/company", "田中/person"}));
  EXPECT_EQ(count("entities"), "2");
  ASSERT_EQ(entities.size(), 3u);
  EXPECT_EQ(entities[0].name, "田中");
  EXPECT_EQ(entities[0].role, "営業");  // the role of the first naming is kept
  EXPECT_EQ(entities[0].mention_count, 1);
  EXPECT_EQ(entities[2].id, entities[0].id);
  EXPECT_EQ(entities[2].mention_count, 2);
  EXPECT_EQ(entities[1].entity_type, EntityType::Company);
  EXPECT_FALSE(entities[1].role.has_value());
  EXPECT_FALSE(entities[1].crm_url.has_value());
  EXPECT_TRUE(entities[1].aliases.empty());
  EXPECT_FALSE(entities[1].first_seen.empty());
  EXPECT_EQ(entities[1].last_seen, scalar(conn_, "SELECT MAX(created_at) FROM entity_mentions"));
}

TEST_F(EntityMentions, TypesReadExactlyAndNamesAreNeverNormalised) {
  sync("m1", R"([{"name":"佐藤","type":"Person"},{"name":"鈴木","type":""},{"name":"高橋"},
                 {"name":" 佐藤","type":"person"},{"name":"Quil","type":"PRODUCT"},{"name":"Quil","type":"product"},
                 ["山田", "project", null]])");
  EXPECT_EQ(mentions("m1"), (std::vector<std::string>{"佐藤/person", "鈴木/person", "高橋/person", " 佐藤/person",
                                                      "Quil/person", "Quil/product", "山田/project"}));
  EXPECT_EQ(count("entities"), "7");
}

TEST_F(EntityMentions, UnreadableOrNamelessElementsAreSkipped) {
  sync("m1", R"([{"name":"A","role":5},{"name":"B","name":"C"},{"type":"person"},{"name":""},{"name":null},
                 "plain",["too","few"],["x","person",null,"extra"],{"name":"D","extra":{"any":[1]}}])");
  EXPECT_EQ(mentions("m1"), std::vector<std::string>{"D/person"});
}

TEST_F(EntityMentions, AliasesResolveOnlyWithinTheSameType) {
  exec(conn_, R"(INSERT INTO entities (id, name, entity_type, aliases) VALUES
                 ('acme', 'ACME株式会社', 'company', '["ACME","アクメ"]'),
                 ('bad', 'Broken', 'company', 'not json'))");
  sync("m1", R"([{"name":"アクメ","type":"company"},{"name":"ACME","type":"person"}])");
  EXPECT_EQ(mentions("m1"), (std::vector<std::string>{"ACME株式会社/company", "ACME/person"}));
  EXPECT_EQ(scalar(conn_, "SELECT entity_id FROM entity_mentions ORDER BY id LIMIT 1"), "acme");
  // Unreadable alias text reads as no aliases; without mentions last_seen is first_seen.
  auto broken = get_entity(conn_, "bad");
  ASSERT_TRUE(broken && *broken);
  EXPECT_TRUE((*broken)->aliases.empty());
  EXPECT_EQ((*broken)->mention_count, 0);
  EXPECT_EQ((*broken)->last_seen, (*broken)->first_seen);
  auto acme = get_entity(conn_, "acme");
  ASSERT_TRUE(acme && *acme);
  EXPECT_EQ((*acme)->aliases, (std::vector<std::string>{"ACME", "アクメ"}));
}

TEST_F(EntityMentions, NothingChangesWithoutANonEmptyEntityList) {
  sync("m1", R"([{"name":"田中"}])");
  for (std::string_view notes : {R"({"summary":"s","entities":[]})", R"({"summary":"s"})",
                                 R"({"summary":"s","entities":{"name":"x"}})", R"({"summary":"s",)", "[1,2]"}) {
    auto current = sync_meeting_entities(conn_, "m1", notes);
    ASSERT_TRUE(current) << current.error();
    ASSERT_EQ(current->size(), 1u) << notes;
    EXPECT_EQ((*current)[0].name, "田中");
    EXPECT_EQ(mentions("m1"), std::vector<std::string>{"田中/person"}) << notes;
  }
}

TEST_F(EntityMentions, ResyncReplacesOnlyThatMeetingsMentions) {
  sync("m1", R"([{"name":"田中"},{"name":"ACME","type":"company"}])");
  sync("m2", R"([{"name":"田中"}])");
  sync("m1", R"([{"name":"田中"},{"name":"ACME","type":"company"}])");
  EXPECT_EQ(mentions("m1"), (std::vector<std::string>{"田中/person", "ACME/company"}));
  EXPECT_EQ(mentions("m2"), std::vector<std::string>{"田中/person"});
  EXPECT_EQ(count("entity_mentions"), "3");
  auto meeting = get_meeting_entities(conn_, "m1");
  ASSERT_TRUE(meeting);
  ASSERT_EQ(meeting->size(), 2u);
  EXPECT_EQ((*meeting)[0].name, "田中");  // most mentioned over all meetings first
  EXPECT_EQ((*meeting)[0].mention_count, 2);
}

TEST_F(EntityMentions, DatabaseFailuresStopTheSyncWithTheirText) {
  sync("m1", R"([{"name":"田中"}])");
  exec(conn_, "CREATE TRIGGER keep BEFORE DELETE ON entity_mentions BEGIN SELECT RAISE(ABORT, 'kept'); END");
  auto cleared = sync_meeting_entities(conn_, "m1", R"({"entities":[{"name":"x"}]})");
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error(), "Failed to clear entity mentions for m1: kept");

  exec(conn_, "DROP TRIGGER keep; CREATE TRIGGER no_new BEFORE INSERT ON entities "
              "BEGIN SELECT RAISE(ABORT, 'no new entities'); END");
  auto failed = sync_meeting_entities(conn_, "m1", R"({"entities":[{"name":"田中"},{"name":"新人"}]})");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to insert entity: no new entities");
  EXPECT_EQ(mentions("m1"), std::vector<std::string>{"田中/person"});  // recorded before the failure
}

// Notes saved before mentions were recorded: (meeting, entities column,
// raw_json, trashed).
struct StoredNotes {
  const char* meeting;
  std::optional<std::string> entities;
  std::optional<std::string> raw_json;
  bool trashed = false;
};

class EntityBackfill : public EntityMentions {
 protected:
  static void store(db::Connection& conn, const StoredNotes& n) {
    ASSERT_TRUE(conn.execute("INSERT INTO meetings (id, deleted_at) VALUES (?1, ?2)", std::string(n.meeting),
                             n.trashed ? std::optional<std::string>("2025-01-01T00:00:00+00:00") : std::nullopt));
    ASSERT_TRUE(conn.execute("INSERT INTO notes (id, meeting_id, entities, raw_json) VALUES (?1, ?1, ?2, ?3)",
                             std::string(n.meeting), n.entities, n.raw_json));
  }
  void store(const StoredNotes& n) { store(conn_, n); }
};

TEST_F(EntityBackfill, SyncsOnlyNotesWithEntitiesAndNoMentionsTrashedOnesIncluded) {
  const std::string tanaka = R"([{"name":"田中","type":"person"}])";
  const std::string nameless = R"([{"type":"person"}])";
  auto raw = [](const std::string& entities) { return fmt::format(R"({{"summary":"s","entities":{}}})", entities); };
  const StoredNotes stored[] = {
      {"wanted", tanaka, raw(tanaka)},
      {"trashed", tanaka, raw(tanaka), true},
      {"nameless", nameless, raw(nameless)},  // synced, yet yields no mention
      {"empty-list", "[]", raw("[]")},
      {"empty-text", "", raw(tanaka)},
      {"no-entities", std::nullopt, raw(tanaka)},
      {"no-raw-json", tanaka, std::nullopt},
      {"has-mentions", tanaka, raw(R"([{"name":"ACME","type":"company"}])")},
  };
  for (const auto& n : stored) store(n);
  sync("has-mentions", R"([{"name":"佐藤"}])");

  auto synced = backfill_entity_mentions(conn_);
  ASSERT_TRUE(synced) << synced.error();
  EXPECT_EQ(*synced, 3);
  EXPECT_EQ(column(conn_, "SELECT DISTINCT meeting_id FROM entity_mentions ORDER BY meeting_id"),
            (std::vector<std::string>{"has-mentions", "trashed", "wanted"}));
  EXPECT_EQ(mentions("wanted"), std::vector<std::string>{"田中/person"});
  EXPECT_EQ(mentions("has-mentions"), std::vector<std::string>{"佐藤/person"});  // not synced again
  // The nameless notes are picked again at every pass.
  EXPECT_EQ(backfill_entity_mentions(conn_).value(), 1);
}

TEST_F(EntityBackfill, AFailingMeetingIsLoggedAndSkipped) {
  const std::string failing = R"([{"name":"失敗"}])";
  const std::string fine = R"([{"name":"成功"}])";
  store({"failing", failing, fmt::format(R"({{"entities":{}}})", failing)});
  store({"fine", fine, fmt::format(R"({{"entities":{}}})", fine)});
  exec(conn_, "CREATE TRIGGER refuse BEFORE INSERT ON entities WHEN new.name = '失敗' "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  quil::testing::LogCapture log("quil::knowledge");
  EXPECT_EQ(backfill_entity_mentions(conn_).value(), 1);
  EXPECT_EQ(mentions("fine"), std::vector<std::string>{"成功/person"});
  EXPECT_TRUE(log.has("warning backfill: sync failed for failing: Failed to insert entity: refused")) << log.text();

  exec(conn_, "DROP TABLE entity_mentions");
  EXPECT_EQ(backfill_entity_mentions(conn_).error(), "backfill prepare: no such table: entity_mentions");
}

// A quit stops the pass before its next meeting; the meetings it did not
// reach still lack mentions, so the next pass syncs them.
TEST_F(EntityBackfill, AStoppedPassLeavesTheRestForTheNextOne) {
  const std::string tanaka = R"([{"name":"田中"}])";
  store({"first", tanaka, fmt::format(R"({{"entities":{}}})", tanaka)});
  store({"second", tanaka, fmt::format(R"({{"entities":{}}})", tanaka)});
  std::stop_source quit;
  quit.request_stop();
  EXPECT_EQ(backfill_entity_mentions(conn_, quit.get_token()).value(), 0);
  EXPECT_TRUE(column(conn_, "SELECT meeting_id FROM entity_mentions").empty());
  EXPECT_EQ(backfill_entity_mentions(conn_).value(), 2);
}

TEST_F(EntityBackfill, TheStartUpRunLogsOnlyWhatItSynced) {
  db::DbState state(std::move(conn_));
  quil::testing::LogCapture log("quil::knowledge");
  ASSERT_TRUE(run_startup_entity_backfill(state));
  EXPECT_EQ(log.text(), "");  // nothing to sync: no line
  store(**state.lock(), {"m1", R"([{"name":"田中"}])", R"({"entities":[{"name":"田中"}]})"});
  ASSERT_TRUE(run_startup_entity_backfill(state));
  EXPECT_TRUE(log.has("info Startup entity backfill: synced 1 historical meeting(s)")) << log.text();
  exec(**state.lock(), "DROP TABLE entity_mentions");
  ASSERT_TRUE(run_startup_entity_backfill(state));
  EXPECT_TRUE(log.has("warning Startup entity backfill failed: backfill prepare: no such table: entity_mentions"))
      << log.text();
  quil::testing::break_lock(state);
  EXPECT_EQ(run_startup_entity_backfill(state).error(), "failed to lock DB for entity backfill");
}

// The start-up pass over a large library commits a batch at a time: a
// holder of the shared connection meanwhile sees whole batches committed,
// never a half-done one.
TEST_F(EntityBackfill, TheStartUpRunCommitsInBatchesAndLetsOthersInBetween) {
  constexpr int kMeetings = static_cast<int>(kEntityBackfillBatch) * 8;
  ASSERT_TRUE(conn_.exec_batch("BEGIN"));
  for (int i = 0; i < kMeetings; ++i) {
    const std::string id = fmt::format("m{:04}", i);
    const std::string entities = fmt::format(R"([{{"name":"人{}"}}])", i);
    store({id.c_str(), entities, fmt::format(R"({{"entities":{}}})", entities)});
  }
  ASSERT_TRUE(conn_.exec_batch("COMMIT"));
  db::DbState state(std::move(conn_));

  std::atomic<bool> done{false};
  std::thread pass([&] {
    EXPECT_TRUE(run_startup_entity_backfill(state));
    done = true;
  });
  std::vector<int> seen;  // meetings synced, as each look between batches found them
  while (!done.load()) {
    {
      auto held = state.lock();
      if (!held) break;
      seen.push_back(std::stoi(scalar(**held, "SELECT COUNT(DISTINCT meeting_id) FROM entity_mentions")));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // pacing only: the pass gets the lock too
  }
  pass.join();
  EXPECT_EQ(scalar(**state.lock(), "SELECT COUNT(DISTINCT meeting_id) FROM entity_mentions"),
            std::to_string(kMeetings));
  bool part_way = false;
  for (int synced : seen) {
    EXPECT_EQ(synced % static_cast<int>(kEntityBackfillBatch), 0) << synced;
    part_way = part_way || (synced > 0 && synced < kMeetings);
  }
  EXPECT_TRUE(part_way) << "no other holder got the lock during the pass (" << seen.size() << " looks)";
}

// A writer that has to wait for the store while the start-up pass runs
// over a large library (a command holding the shared connection, which
// every other command then waits for) waits for the batch under way, not
// for batch after batch: the pass lets it in before its next batch. Each
// look reads how many meetings were synced as it asks for the store and
// once it has it; one that waited may see the batch under way and, when
// it asked just as that one committed, the next.
TEST_F(EntityBackfill, AWriterWaitingDuringTheStartUpRunGoesInBeforeTheNextBatch) {
  constexpr int kMeetings = static_cast<int>(kEntityBackfillBatch) * 16;
  constexpr int kEntitiesEach = 8;  // batches long beside the pause between them
  ASSERT_TRUE(conn_.exec_batch("BEGIN"));
  for (int i = 0; i < kMeetings; ++i) {
    std::string entities = "[";
    for (int e = 0; e < kEntitiesEach; ++e) {
      entities += fmt::format(R"({}{{"name":"人{}-{}"}})", e > 0 ? "," : "", i, e);
    }
    entities += "]";
    store({fmt::format("m{:04}", i).c_str(), entities, fmt::format(R"({{"entities":{}}})", entities)});
  }
  exec(conn_, "CREATE TABLE writes_meanwhile (synced_before INTEGER, synced_after INTEGER)");
  ASSERT_TRUE(conn_.exec_batch("COMMIT"));
  db::DbState state(std::move(conn_));

  std::atomic<bool> done{false};
  std::thread pass([&] {
    EXPECT_TRUE(run_startup_entity_backfill(state));
    done = true;
  });
  const std::string synced = "SELECT COUNT(DISTINCT meeting_id) FROM entity_mentions";
  std::vector<std::pair<int, int>> waited;  // meetings synced as a writer asked, and once it wrote
  bool failed = false;
  while (!done.load() && !failed) {
    auto held = state.lock();
    if (!held) break;
    db::Connection& shared = **held;
    const int before = std::stoi(scalar(shared, synced));
    auto write = db::Transaction::begin(shared);
    if (!write) {
      ADD_FAILURE() << write.error().message();
      failed = true;
      break;
    }
    const int after = std::stoi(scalar(shared, synced));
    failed = !shared.execute("INSERT INTO writes_meanwhile VALUES (?1, ?2)", int64_t{before}, int64_t{after}) ||
             !write->commit();
    if (after > before) waited.emplace_back(before, after);
  }
  pass.join();
  EXPECT_EQ(scalar(**state.lock(), synced), std::to_string(kMeetings));
  ASSERT_FALSE(waited.empty()) << "no writer met a batch under way";
  EXPECT_LE(quil::testing::typical_progress_while_waiting(waited), 2 * static_cast<int>(kEntityBackfillBatch));
}

// Every statement the shared connection runs, whichever thread runs it.
class SharedConnectionStatements {
 public:
  explicit SharedConnectionStatements(db::DbState& state) : state_(state) {
    sqlite3_trace_v2((*state_.lock())->raw(), SQLITE_TRACE_STMT, &SharedConnectionStatements::on_statement, this);
  }
  ~SharedConnectionStatements() {
    if (auto held = state_.lock()) sqlite3_trace_v2((*held)->raw(), 0, nullptr, nullptr);
  }
  // The statements whose text contains part.
  std::vector<std::string> containing(std::string_view part) {
    std::lock_guard guard(mutex_);
    std::vector<std::string> found;
    for (const std::string& sql : seen_) {
      if (sql.find(part) != std::string::npos) found.push_back(sql);
    }
    return found;
  }

 private:
  static int on_statement(unsigned, void* self_ptr, void* stmt, void*) {
    auto* self = static_cast<SharedConnectionStatements*>(self_ptr);
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    std::lock_guard guard(self->mutex_);
    if (sql != nullptr) self->seen_.emplace_back(sql);
    return 0;
  }
  db::DbState& state_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

// The start-up pass reads every notes row and writes mentions for much of
// the library: none of it runs on the shared connection, whose commands
// then never wait behind the pass.
TEST_F(EntityBackfill, TheStartUpRunStaysOffTheSharedConnection) {
  const std::string tanaka = R"([{"name":"田中"}])";
  for (const char* id : {"m1", "m2", "m3"}) store({id, tanaka, fmt::format(R"({{"entities":{}}})", tanaka)});
  sync("m3", R"([{"name":"佐藤"}])");
  db::DbState state(std::move(conn_));
  SharedConnectionStatements statements(state);
  ASSERT_TRUE(run_startup_entity_backfill(state));
  EXPECT_EQ(statements.containing("notes"), std::vector<std::string>{});
  EXPECT_EQ(statements.containing("entit"), std::vector<std::string>{});
  EXPECT_EQ(column(**state.lock(), "SELECT meeting_id FROM entity_mentions ORDER BY meeting_id"),
            (std::vector<std::string>{"m1", "m2", "m3"}));
}

}  // namespace
}  // namespace quil::knowledge
