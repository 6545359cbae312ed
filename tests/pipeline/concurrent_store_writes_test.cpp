// A run writes its meeting on its own connection while other runs and the
// pages write theirs. Each write step of a run must survive another
// connection committing a moment before it: a read left open (a statement
// still on its row, or a deferred transaction that read first) would turn
// that into an immediate "database is locked" and a meeting stuck halfway.
//
// The fixture makes the moment certain: when the run's connection starts
// the statement under test, a second connection commits a change first.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>

#include "action_items/tracker.hpp"
#include "app/store.hpp"
#include "db/db.hpp"
#include "meetings/notes_store.hpp"
#include "meetings/meeting_tags.hpp"
#include "meetings/meetings.hpp"
#include "meetings/segments.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::pipeline {
namespace {

using quil::testing::exec;
using quil::testing::scalar;

// Commits a change on `other` as `conn` starts its first statement whose
// SQL begins with `prefix`. `other` never waits, so a write it cannot make
// (the run already holds the write lock, as it should) is simply dropped.
class CommitBetween {
 public:
  CommitBetween(db::Connection& conn, db::Connection& other, std::string prefix)
      : conn_(conn), other_(other), prefix_(std::move(prefix)) {
    sqlite3_busy_timeout(other_.raw(), 0);
    sqlite3_trace_v2(conn_.raw(), SQLITE_TRACE_STMT, &CommitBetween::on_statement, this);
  }
  ~CommitBetween() { sqlite3_trace_v2(conn_.raw(), 0, nullptr, nullptr); }
  bool fired() const { return fired_; }

 private:
  static int on_statement(unsigned, void* self_ptr, void* stmt, void*) {
    auto* self = static_cast<CommitBetween*>(self_ptr);
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (self->fired_ || sql == nullptr || !std::string_view(sql).starts_with(self->prefix_)) return 0;
    self->fired_ = true;
    (void)self->other_.execute("UPDATE meetings SET participants = 'someone' WHERE id = 'other'");
    return 0;
  }

  db::Connection& conn_;
  db::Connection& other_;
  std::string prefix_;
  bool fired_ = false;
};

struct WriteStep {
  const char* name;
  const char* statement;  // the write the other connection commits before
  std::function<std::string(db::Connection&)> run;    // the step; an error text, "" when it succeeded
  std::function<std::string(db::Connection&)> check;  // what it left, read back
  const char* expected;
};

void PrintTo(const WriteStep& step, std::ostream* out) { *out << step.name; }

class ConcurrentStoreWrites : public ::testing::TestWithParam<WriteStep> {};

TEST_P(ConcurrentStoreWrites, AStepSurvivesAnotherConnectionCommittingJustBeforeIt) {
  const WriteStep& step = GetParam();
  quil::testing::TempDir dir;
  auto conn = app::open_store(dir.path());
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(action_items::create_action_items_table(*conn));
  exec(*conn,
       "INSERT INTO meetings (id, title) VALUES ('m1', 'standup'), ('other', '別の会議');"
       "INSERT INTO tags (id, name, created_at) VALUES ('t1', '定例', '2026-01-01T00:00:00Z')");
  auto other = db::Connection::open((dir.path() / db::kDbFileName).string());
  ASSERT_TRUE(other) << other.error().message();

  const CommitBetween between(*conn, *other, step.statement);
  EXPECT_EQ(step.run(*conn), "") << step.name;
  EXPECT_TRUE(between.fired()) << step.name << ": the statement never ran";
  EXPECT_EQ(step.check(*conn), step.expected) << step.name;
}

meetings::MeetingNotes notes_with_one_item() {
  meetings::MeetingNotes notes;
  notes.title = "定例";
  notes.summary = "予算を承認した。";
  notes.action_items = {{.owner = "佐藤", .task = "見積もりを送る"}};
  return notes;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ConcurrentStoreWrites,
    ::testing::Values(
        WriteStep{"generated title", "UPDATE meetings SET title",
                  [](db::Connection& c) {
                    auto done = meetings::update_generated_title(c, "m1", "予算会議");
                    return done ? std::string() : done.error().message();
                  },
                  [](db::Connection& c) { return scalar(c, "SELECT title FROM meetings WHERE id = 'm1'"); },
                  "予算会議"},
        WriteStep{"tags from notes", "INSERT OR IGNORE INTO meeting_tags",
                  [](db::Connection& c) {
                    meetings::apply_auto_tags_from_notes(c, "m1", {"定例"});
                    return std::string();
                  },
                  [](db::Connection& c) { return scalar(c, "SELECT COUNT(*) FROM meeting_tags WHERE meeting_id = 'm1'"); },
                  "1"},
        WriteStep{"transcript", "DELETE FROM segments",
                  [](db::Connection& c) {
                    auto done = meetings::insert_segments(c, "m1", std::vector<meetings::TranscriptSegment>{
                                                                       {.speaker = "A", .start_sec = 0, .end_sec = 2,
                                                                        .text = "おはようございます"}});
                    return done ? std::string() : done.error();
                  },
                  [](db::Connection& c) { return scalar(c, "SELECT COUNT(*) FROM segments WHERE meeting_id = 'm1'"); },
                  "1"},
        WriteStep{"notes and their action items", "DELETE FROM action_items_tracker",
                  [](db::Connection& c) {
                    auto done = meetings::store_notes(c, "m1", notes_with_one_item(), "test-model");
                    return done ? std::string() : done.error();
                  },
                  [](db::Connection& c) {
                    return scalar(c, "SELECT COUNT(*) FROM action_items_tracker WHERE meeting_id = 'm1'");
                  },
                  "1"}),
    [](const auto& info) {
      std::string name;
      for (char ch : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

}  // namespace
}  // namespace quil::pipeline
