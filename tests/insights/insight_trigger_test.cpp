#include <gtest/gtest.h>

#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "insight_fixture.hpp"
#include "app/store.hpp"
#include "insights/insight_trigger.hpp"
#include "meetings/meetings.hpp"
#include "meetings/notes.hpp"
#include "meetings/notes_store.hpp"
#include "support/follow_up_lane.hpp"

namespace quil::insights::test {
namespace {

constexpr const char* kTriggerFreeMark = "出力は JSON 配列のみ";

// A store with one rule every meeting matches, both model services as
// fakes, and the process's insight runner pointed at them; each run goes to
// a thread of its own, joined before the results are read.
class InsightTrigger : public InsightRunTest {
 protected:
  void SetUp() override {
    InsightRunTest::SetUp();
    only_rules({{.id = "budget", .name = "budget", .prompt = "予算は?", .enabled = true}});
    anthropic_.when(kTriggerFreeMark, anthropic_says(R"(["300万円"])"));
    auto runner = std::make_shared<InsightRunner>();
    runner->spawn = [this](std::function<void()> task) {
      std::lock_guard lock(threads_mutex_);
      threads_.emplace_back(std::move(task));
    };
    runner->run = {[this]() -> std::expected<db::Connection, std::string> {
                     auto conn = app::open_store(dir_.path());
                     if (!conn) return std::unexpected(conn.error().message());
                     return std::move(*conn);
                   },
                   [this] { return models(); }, [] { return std::string(kNonce); }};
    runner_ = std::move(runner);
    trigger_.emplace(meetings::record_events(), runner_);
    // A finished meeting's follow-up steps go to threads of their own too.
    lane_.emplace([this] { return app::open_store(dir_.path()); },
                  [this](std::function<void()> task) {
                    std::lock_guard lock(threads_mutex_);
                    threads_.emplace_back(std::move(task));
                  });
    lane_->host().states().manage(runner_);
  }

  void TearDown() override {
    join_runs();
    lane_.reset();
    trigger_.reset();
  }

  void join_runs() {
    std::vector<std::thread> running;
    {
      std::lock_guard lock(threads_mutex_);
      running.swap(threads_);
    }
    for (std::thread& t : running) t.join();
  }

  size_t runs_after_join(const std::string& meeting_id) {
    join_runs();
    return results_of(meeting_id).size();
  }

  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
  std::shared_ptr<InsightRunner> runner_;
  std::optional<insights::InsightTrigger> trigger_;
  std::optional<testing::TestFollowUpLane> lane_;
};

struct TriggerCase {
  const char* name;
  const char* status;  // the meeting's status before the write
  bool in_trash;
  // The write under test, on the test's connection (or the shared state).
  std::function<void(db::Connection&, const std::string&)> write;
  size_t runs;
};

void PrintTo(const TriggerCase& c, std::ostream* os) { *os << c.name; }

void store_whole_notes(db::Connection& conn, const std::string& id) {
  ASSERT_TRUE(meetings::store_notes(conn, id, meetings::MeetingNotes{.summary = "予算は300万円で合意した。"}, "test-model"));
}

void store_pulled_notes(db::Connection& conn, const std::string& id) {
  ASSERT_TRUE(meetings::store_synced_notes(conn, id, {{"summary", "予算は300万円で合意した。"}}, "other-device"));
}

class InsightTriggerCases : public InsightTrigger, public ::testing::WithParamInterface<TriggerCase> {};

// Notes reach the insight rules whichever writer stores them, once per
// final record, and never from the trash.
TEST_P(InsightTriggerCases, RunsTheRulesOnceTheNotesAreFinal) {
  const TriggerCase& c = GetParam();
  testing::insert_meeting_row(conn_, {.id = "m1", .status = c.status, .title = "A社 定例",
                                      .deleted_at = c.in_trash ? std::optional<std::string>("2026-12-01T00:00:00+00:00")
                                                               : std::nullopt});
  c.write(conn_, "m1");
  EXPECT_EQ(runs_after_join("m1"), c.runs);
}

INSTANTIATE_TEST_SUITE_P(
    Writers, InsightTriggerCases,
    ::testing::Values(
        // Notes pulled from another device for a meeting that is ready here.
        TriggerCase{"sync_pull", "ready", false, store_pulled_notes, 1},
        // Notes written again for a ready meeting.
        TriggerCase{"regeneration", "ready", false, store_whole_notes, 1},
        // The pipeline stores notes while processing, then marks the meeting
        // ready: one run, after both.
        TriggerCase{"pipeline", "processing", false,
                    [](db::Connection& conn, const std::string& id) {
                      store_whole_notes(conn, id);
                      ASSERT_TRUE(meetings::update_meeting_status(conn, id, "ready", std::nullopt, std::nullopt));
                    },
                    1},
        TriggerCase{"still_processing", "processing", false, store_whole_notes, 0},
        // Ready without notes (the notes engines all failed): nothing to read.
        TriggerCase{"ready_without_notes", "processing", false,
                    [](db::Connection& conn, const std::string& id) {
                      ASSERT_TRUE(meetings::update_meeting_status(conn, id, "ready", std::nullopt, std::nullopt));
                    },
                    0},
        TriggerCase{"in_trash", "ready", true, store_pulled_notes, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// One field edited by hand does not run the rules again.
TEST_F(InsightTrigger, AnEditedFieldRunsNothing) {
  testing::insert_meeting_row(conn_, {.id = "m1", .status = "processing", .title = "A社 定例"});
  store_whole_notes(conn_, "m1");
  ASSERT_TRUE(conn_.execute("UPDATE meetings SET status = 'ready' WHERE id = 'm1'"));
  auto opened = app::open_store(dir_.path());
  ASSERT_TRUE(opened);
  db::DbState state(std::move(*opened));
  ASSERT_TRUE(meetings::update_note_field(state, "m1", "summary", "予算は400万円に変わった。"));
  EXPECT_EQ(runs_after_join("m1"), 0u);
}

// Without a runner (quil-mcp, other features' tests) a final record runs
// nothing and asks no model.
TEST_F(InsightTrigger, WithoutARunnerNothingRuns) {
  trigger_.reset();
  lane_.reset();
  lane_.emplace([this] { return app::open_store(dir_.path()); });
  testing::insert_meeting_row(conn_, {.id = "m1", .status = "ready", .title = "A社 定例"});
  store_pulled_notes(conn_, "m1");
  EXPECT_EQ(runs_after_join("m1"), 0u);
  EXPECT_TRUE(anthropic_.requests().empty());
}

}  // namespace
}  // namespace quil::insights::test
