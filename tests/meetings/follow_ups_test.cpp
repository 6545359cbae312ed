// A finished meeting's follow-up steps: when they start and in which order,
// what a failure leaves with the meeting, that they all run at once, and
// what quitting does to those that wait on a service.
#include "meetings/follow_ups.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/modules.hpp"
#include "app/store.hpp"
#include "http/client.hpp"
#include "http/shared_clients.hpp"
#include "meetings/meeting_failures.hpp"
#include "library/trash.hpp"
#include "meetings/meeting_trash.hpp"
#include "meetings/meetings.hpp"
#include "meetings/notes.hpp"
#include "meetings/notes_store.hpp"
#include "support/eventually.hpp"
#include "support/follow_up_lane.hpp"
#include "support/meeting_rows.hpp"
#include "support/silent_service.hpp"
#include "support/sql.hpp"
#include "recordings/folders.hpp"
#include "shell/core.hpp"
#include "support/temp_dir.hpp"

namespace quil::meetings {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kEveryStep = {"notion_page", "slack_message", "drive_document", "notion_action_items",
                                             "insights",    "automation_rules", "notes_email", "team_share"};

// Targets under the program's ids, one after another in that order,
// replaced by recording ones (the team share, as in the application, also
// follows a meeting made ready without new notes); what each answers is the
// test's to choose.
class FollowUps : public ::testing::Test {
 public:
  void SetUp() override { conn_ = quil::testing::open_store(dir_.path()); }
  void TearDown() override { lane_.reset(); }

  FollowUpTargets recording_targets() {
    std::vector<FollowUpEntry> entries;
    for (size_t i = 0; i < kEveryStep.size(); ++i) {
      const std::string id = kEveryStep[i];
      FollowUpEntry entry{.id = id, .name = id};
      if (id == "team_share") entry.when = module::FollowUpWhen::EveryReady;
      if (i > 0) entry.after = {kEveryStep[i - 1]};
      entry.run = [this, id](const FinishedMeeting& meeting) -> std::expected<void, CommandError> {
        {
          std::lock_guard lock(mutex_);
          ran_.push_back(id);
          seen_.push_back(meeting);
        }
        if (auto answer = answers_.find(id); answer != answers_.end()) return answer->second(meeting);
        return {};
      };
      entries.push_back(std::move(entry));
    }
    // Listed backwards: the order comes from what each runs after.
    std::reverse(entries.begin(), entries.end());
    return FollowUpTargets::ordered(std::move(entries)).value();
  }

  FollowUpLane::Opener opener() {
    return [this] { return app::open_store(dir_.path()); };
  }
  void add(const std::string& id, const char* status = "processing") {
    quil::testing::insert_meeting_row(conn_, {.id = id, .status = status, .title = "定例"});
  }
  void generate_notes(const std::string& id, const std::string& summary = "予算を確認した") {
    ASSERT_TRUE(store_notes(conn_, id, MeetingNotes{.summary = summary}, "test-model"));
  }
  void make_ready(const std::string& id) {
    ASSERT_TRUE(update_meeting_status(conn_, id, "ready", std::nullopt, std::nullopt));
  }
  void delete_for_good(const std::string& id) {
    const std::vector<std::string> ids{id};
    ASSERT_TRUE(library::delete_meetings_for_good(conn_, recordings::RecordingFolders(dir_.path()), ids, "a test"));
  }
  std::vector<std::string> ran() {
    std::lock_guard lock(mutex_);
    return ran_;
  }
  void forget_runs() {
    std::lock_guard lock(mutex_);
    ran_.clear();
    seen_.clear();
  }
  std::vector<FollowUpFailure> failures(const std::string& id) {
    auto read = get_follow_up_failures(conn_, id);
    EXPECT_TRUE(read.has_value());
    return read.value_or(std::vector<FollowUpFailure>{});
  }

  quil::testing::TempDir dir_;
  db::Connection conn_;
  std::optional<quil::testing::TestFollowUpLane> lane_;
  std::map<std::string, std::function<std::expected<void, CommandError>(const FinishedMeeting&)>> answers_;
  std::mutex mutex_;
  std::vector<std::string> ran_;
  std::vector<FinishedMeeting> seen_;
};

// Notes generated here and the meeting made ready start all eight, in their
// order, each with a copy of the notes; the notes are used up, so the next
// ready without new notes starts the team share alone.
TEST_F(FollowUps, AMeetingFinishedHereStartsEveryStepInOrderWithItsNotes) {
  lane_.emplace(recording_targets(), opener());
  add("m1");
  generate_notes("m1", "一回目の要約");
  EXPECT_TRUE(ran().empty()) << "notes alone finish nothing: the meeting is still processing";
  make_ready("m1");
  EXPECT_EQ(ran(), kEveryStep);
  {
    std::lock_guard lock(mutex_);
    for (const FinishedMeeting& m : seen_) {
      EXPECT_EQ(m.meeting_id, "m1");
      ASSERT_TRUE(m.notes.has_value());
      EXPECT_EQ(m.notes->summary, "一回目の要約");
      EXPECT_TRUE(m.notes_stored_at.has_value());
    }
  }
  forget_runs();
  make_ready("m1");
  EXPECT_EQ(ran(), std::vector<std::string>{"team_share"});
}

TEST_F(FollowUps, WhatStartsForEachWayAMeetingBecomesReady) {
  struct Case {
    const char* what;
    std::function<void(FollowUps&, const std::string&)> act;
    std::vector<std::string> started;
  };
  const Case cases[] = {
      {"notes generated, then ready", [](FollowUps& t, const std::string& id) { t.generate_notes(id); t.make_ready(id); },
       kEveryStep},
      {"ready after every notes engine failed", [](FollowUps& t, const std::string& id) { t.make_ready(id); },
       {"team_share"}},
      {"notes pulled from another device, made ready by it",
       [](FollowUps& t, const std::string& id) {
         ASSERT_TRUE(store_synced_notes(t.conn_, id, {{"summary", "他の端末"}}, "other-device"));
         announce_synced(t.conn_, RecordChange::MeetingReady, id);
       },
       {}},
      {"generated notes, then another device made it ready",
       [](FollowUps& t, const std::string& id) {
         t.generate_notes(id);
         announce_synced(t.conn_, RecordChange::MeetingReady, id);
       },
       {}},
      {"generated notes of a meeting in the trash",
       [](FollowUps& t, const std::string& id) {
         t.generate_notes(id);
         ASSERT_TRUE(trash_meeting_row(t.conn_, id, "2026-01-01T00:00:00+00:00"));
         t.make_ready(id);
       },
       {}},
      {"notes generated again for a ready meeting",
       [](FollowUps& t, const std::string& id) {
         t.make_ready(id);
         t.forget_runs();
         t.generate_notes(id);
       },
       {}},
      {"still processing", [](FollowUps& t, const std::string& id) { t.generate_notes(id); }, {}},
  };
  lane_.emplace(recording_targets(), opener());
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "m" + std::to_string(++n);
    add(id);
    forget_runs();
    c.act(*this, id);
    EXPECT_EQ(ran(), c.started);
  }
}

// Notes generated for a meeting of another store opened in the same process
// (a tool, an import) never count as this store's meeting's notes.
TEST_F(FollowUps, NotesOfAMeetingInAnotherStoreNeverFinishThisOne) {
  lane_.emplace(recording_targets(), opener());
  quil::testing::TempDir other_dir;
  auto other = quil::testing::open_store(other_dir.path());
  quil::testing::insert_meeting_row(other, {.id = "m1", .status = "processing", .title = "別の定例"});
  ASSERT_TRUE(store_notes(other, "m1", MeetingNotes{.summary = "別のストア"}, "test-model"));
  add("m1");
  forget_runs();
  make_ready("m1");
  EXPECT_EQ(ran(), std::vector<std::string>{"team_share"});
}

// Without a lane (quil-mcp, tools, another application's tests) nothing
// starts, and the notes of a meeting deleted before it was ready are gone.
TEST_F(FollowUps, NothingStartsWithoutALaneNorForADeletedMeeting) {
  add("m1");
  generate_notes("m1");
  make_ready("m1");
  EXPECT_TRUE(ran().empty());

  lane_.emplace(recording_targets(), opener());
  add("m2");
  generate_notes("m2");
  delete_for_good("m2");
  add("m2");
  make_ready("m2");
  EXPECT_EQ(ran(), std::vector<std::string>{"team_share"}) << "the deleted meeting's notes did not carry over";
}

// A failure is kept with its kind, which the page says it by; a plain text
// is kept as kind "other", and a row from a store older than kinds reads
// with none (null to the page), its text kept.
TEST_F(FollowUps, AFailureIsKeptWithItsKindAndOldRowsReadWithout) {
  lane_.emplace(recording_targets(), opener());
  answers_["notion_page"] = [](const FinishedMeeting&) -> std::expected<void, CommandError> {
    return std::unexpected(CommandError{ErrorKind::RateLimited, "Notion API error (429 Too Many Requests): slow down"});
  };
  answers_["slack_message"] = [](const FinishedMeeting&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("something without a kind"));
  };
  add("m1");
  generate_notes("m1");
  make_ready("m1");
  auto kept = failures("m1");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].kind, "rate_limited");
  EXPECT_EQ(kept[0].message, "Notion API error (429 Too Many Requests): slow down");
  EXPECT_EQ(to_json(kept[0]).at("kind"), "rate_limited");
  EXPECT_EQ(kept[1].kind, "other");
  lane_.reset();

  // The table as stores kept it before kinds: the column comes with the
  // next opening and the old row keeps its text.
  quil::testing::TempDir old;
  {
    auto conn = db::Connection::open((old.path() / db::kDbFileName).string());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec_batch(R"(
      CREATE TABLE users (id TEXT PRIMARY KEY, email TEXT NOT NULL, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);
      CREATE TABLE meetings (id TEXT PRIMARY KEY, user_id TEXT REFERENCES users(id), title TEXT, date TIMESTAMP,
        duration_sec INTEGER, audio_path TEXT, status TEXT DEFAULT 'recording',
        created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);
      CREATE TABLE segments (id INTEGER PRIMARY KEY AUTOINCREMENT, meeting_id TEXT REFERENCES meetings(id),
        speaker TEXT, start_sec REAL, end_sec REAL, text TEXT);
      CREATE TABLE notes (id TEXT PRIMARY KEY, meeting_id TEXT REFERENCES meetings(id), model TEXT, summary TEXT,
        decisions TEXT, action_items TEXT, key_numbers TEXT, suggestions TEXT, entities TEXT, raw_json TEXT,
        created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);
      CREATE TABLE follow_up_failures (meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
        step TEXT NOT NULL, place INTEGER NOT NULL, message TEXT NOT NULL, failed_at TEXT NOT NULL,
        PRIMARY KEY (meeting_id, step));
      INSERT INTO meetings (id, title, status) VALUES ('m-old', '昔の定例', 'ready');
      INSERT INTO follow_up_failures VALUES ('m-old', 'slack_message', 2, 'slack request failed: Timeout was reached',
        '2025-01-01T00:00:00+00:00');
    )"));
  }
  auto reopened = app::open_store(old.path());
  ASSERT_TRUE(reopened) << reopened.error().message();
  auto read = get_follow_up_failures(*reopened, "m-old");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->at(0).message, "slack request failed: Timeout was reached");
  EXPECT_EQ(read->at(0).kind, "");
  EXPECT_TRUE(to_json(read->at(0)).at("kind").is_null());
  record_follow_up_failure(*reopened, "m-old", "slack_message", 2, "Slack webhook error (404 Not Found): no_service",
                           ErrorKind::KeyRefused);
  read = get_follow_up_failures(*reopened, "m-old");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->at(0).kind, "key_refused");
}

// A failed step is kept with the meeting under its name and place, in the
// steps' order, beside the others that went well; the next finish clears
// them, and a ready without new notes clears only what it runs again.
TEST_F(FollowUps, AFailedStepIsKeptWithTheMeetingUntilTheStepsRunAgain) {
  lane_.emplace(recording_targets(), opener());
  answers_["team_share"] = [](const FinishedMeeting&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("共有に失敗しました: HTTP 503"));
  };
  answers_["slack_message"] = [](const FinishedMeeting&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("slack status 500 Internal Server Error: boom"));
  };
  add("m1");
  generate_notes("m1");
  make_ready("m1");
  auto kept = failures("m1");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].step, "slack_message");
  EXPECT_EQ(kept[0].place, 2);
  EXPECT_EQ(kept[0].message, "slack status 500 Internal Server Error: boom");
  EXPECT_EQ(kept[1].step, "team_share");
  EXPECT_EQ(kept[1].place, 8);
  EXPECT_FALSE(kept[1].failed_at.empty());

  // Ready again without new notes: the share runs again and now succeeds.
  answers_.erase("team_share");
  make_ready("m1");
  kept = failures("m1");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].step, "slack_message");

  answers_.clear();
  generate_notes("m1", "二回目");
  make_ready("m1");
  EXPECT_TRUE(failures("m1").empty());

  // The record goes with the meeting.
  answers_["notion_page"] = [](const FinishedMeeting&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("Notion API error (401 Unauthorized): API token is invalid."));
  };
  generate_notes("m1", "三回目");
  make_ready("m1");
  ASSERT_EQ(failures("m1").size(), 1u);
  delete_for_good("m1");
  EXPECT_EQ(quil::testing::scalar(conn_, "SELECT count(*) FROM follow_up_failures"), "0");
}

// Steps that do not end hold only themselves: every step of a meeting runs
// at once, each on its own thread, and the next meeting's steps start
// beside them while they still wait; the meeting's ready waited for none.
TEST_F(FollowUps, EveryStepRunsAtOnceAndTheNextMeetingsStepsNeverWaitForAHeldOne) {
  std::mutex threads_mutex;
  std::vector<std::thread> threads;
  lane_.emplace(recording_targets(), opener(), [&](std::function<void()> task) {
    std::lock_guard lock(threads_mutex);
    threads.emplace_back(std::move(task));
  });
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool open = false;
  std::atomic<int> running{0};
  auto held = [&](const FinishedMeeting&) -> std::expected<void, std::string> {
    ++running;
    std::unique_lock lock(gate_mutex);
    gate_cv.wait(lock, [&] { return open; });
    --running;
    return {};
  };
  for (const std::string& step : kEveryStep) answers_[step] = held;
  add("m1");
  generate_notes("m1");
  make_ready("m1");
  EXPECT_EQ(quil::testing::scalar(conn_, "SELECT status FROM meetings WHERE id = 'm1'"), "ready");
  ASSERT_TRUE(quil::testing::eventually([&] { return running == 8; }, 10s)) << running.load();
  add("m2");
  generate_notes("m2");
  make_ready("m2");
  ASSERT_TRUE(quil::testing::eventually([&] { return running == 16; }, 10s))
      << "the second meeting's steps run beside the first's held ones: " << running.load();
  EXPECT_EQ(lane_->lane().busy(), 16u);
  {
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(quil::testing::eventually([&] { return lane_->lane().busy() == 0; }, 10s));
  {
    std::lock_guard lock(threads_mutex);
    for (std::thread& t : threads) t.join();
  }
  auto all = ran();
  std::sort(all.begin(), all.end());
  std::vector<std::string> twice;
  for (const std::string& step : kEveryStep) twice.insert(twice.end(), 2, step);
  std::sort(twice.begin(), twice.end());
  EXPECT_EQ(all, twice);
}

// Quitting while a step waits on a service that never answers: its request
// ends at once, nothing is kept as failed, and nothing starts afterwards;
// a step handed over but not yet begun when the quit came is dropped.
TEST_F(FollowUps, StoppingEndsAStepWaitingOnAServiceAndDropsTheRest) {
  quil::testing::SilentService silent;
  std::mutex threads_mutex;
  std::vector<std::thread> threads;
  lane_.emplace(recording_targets(), opener(), [&](std::function<void()> task) {
    std::lock_guard lock(threads_mutex);
    threads.emplace_back(std::move(task));
  });
  std::atomic<int> waiting{0};
  std::atomic<int> saw_stopping{0};
  std::string error;
  auto silent_request = [&](const FinishedMeeting&) -> std::expected<void, std::string> {
    ++waiting;
    auto reply = http::client(120).send(http::Request::get(silent.url() + "/pages"));
    // What a step asks before a local write of its own.
    if (follow_ups_stopping()) ++saw_stopping;
    if (reply) return {};
    return std::unexpected(reply.error().message());
  };
  answers_["notion_page"] = silent_request;
  answers_["slack_message"] = silent_request;
  add("m1");
  generate_notes("m1");
  make_ready("m1");
  ASSERT_TRUE(quil::testing::eventually([&] { return waiting == 2 && ran().size() == 8; }, 10s));
  lane_->lane().stop();
  EXPECT_FALSE(follow_ups_stopping()) << "the test's thread runs no step";
  ASSERT_TRUE(quil::testing::eventually([&] { return lane_->lane().busy() == 0; }, 10s))
      << "the requests end when the lane stops, not after their two minutes";
  {
    std::lock_guard lock(threads_mutex);
    for (std::thread& t : threads) t.join();
    threads.clear();
  }
  EXPECT_EQ(saw_stopping, 2) << "both cut-short steps learn the quit came";
  auto all = ran();
  std::sort(all.begin(), all.end());
  auto every = kEveryStep;
  std::sort(every.begin(), every.end());
  EXPECT_EQ(all, every) << "the steps that did not wait ended by themselves";
  EXPECT_TRUE(failures("m1").empty()) << "a step cut short by the quit did not fail";

  add("m2");
  generate_notes("m2");
  make_ready("m2");
  EXPECT_EQ(ran().size(), 8u) << "a stopped lane starts nothing";
  {
    std::lock_guard lock(threads_mutex);
    EXPECT_TRUE(threads.empty());
  }

  // Steps handed over whose threads had not begun them when the quit came.
  std::vector<std::function<void()>> handed;
  lane_.reset();
  lane_.emplace(recording_targets(), opener(), [&](std::function<void()> task) { handed.push_back(std::move(task)); });
  forget_runs();
  add("m3");
  generate_notes("m3");
  make_ready("m3");
  ASSERT_EQ(handed.size(), 8u);
  EXPECT_EQ(lane_->lane().busy(), 8u);
  lane_->lane().stop();
  for (auto& task : handed) task();
  EXPECT_TRUE(ran().empty()) << "nothing begins after the quit";
  handed.clear();
  EXPECT_EQ(lane_->lane().busy(), 0u);
}

// A module of this test: a target that names the Notion page as what it
// runs after, declared nowhere near the follow-up lane.
std::vector<std::string>* test_target_ran = nullptr;

std::expected<void, CommandError> test_target_run(const module::FollowUpCall& call, const FinishedMeeting& meeting) {
  test_target_ran->push_back(std::string(call.id) + " " + meeting.meeting_id + " " + std::to_string(call.place));
  return {};
}

module::Module test_module() {
  return {.name = "test_module",
          .follow_ups = {{.id = "test_target", .name = "test target", .after = {"notion_page"}, .run = test_target_run}}};
}

// The program's targets keep the ids stores keep failures under, in their
// order; a module's new target starts after the one it names, with its
// place kept for its failures, and the lane runs it.
TEST_F(FollowUps, TheOrderComesFromWhatEachTargetRunsAfter) {
  shell::App app;
  std::vector<module::Module> modules = app::all_modules();
  auto program = follow_up_targets_of(modules, app);
  ASSERT_TRUE(program) << program.error();
  std::vector<std::string> ids;
  for (const FollowUpEntry& target : program->in_order()) ids.push_back(target.id);
  EXPECT_EQ(ids, kEveryStep);
  EXPECT_EQ(program->place("team_share"), 8);
  EXPECT_EQ(program->in_order().back().when, module::FollowUpWhen::EveryReady);

  // Listed first, before the module that declares what it runs after.
  modules.insert(modules.begin(), test_module());
  auto with_test = follow_up_targets_of(modules, app);
  ASSERT_TRUE(with_test) << with_test.error();
  ids.clear();
  for (const FollowUpEntry& target : with_test->in_order()) ids.push_back(target.id);
  const auto page = std::find(ids.begin(), ids.end(), "notion_page");
  const auto test = std::find(ids.begin(), ids.end(), "test_target");
  ASSERT_NE(test, ids.end());
  EXPECT_LT(page, test) << ::testing::PrintToString(ids);
  EXPECT_EQ(ids.size(), kEveryStep.size() + 1);

  std::vector<std::string> ran_here;
  test_target_ran = &ran_here;
  lane_.emplace(std::move(*with_test), opener());
  add("m1");
  generate_notes("m1");
  make_ready("m1");
  lane_.reset();
  test_target_ran = nullptr;
  ASSERT_EQ(ran_here.size(), 1u);
  EXPECT_EQ(ran_here[0], "test_target m1 " + std::to_string(test - ids.begin() + 1));
}

// What cannot be ordered is refused with what is wrong, and no target is
// dropped or run in a guessed order.
TEST_F(FollowUps, TargetsThatCannotBeOrderedAreRefused) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::vector<std::string>>> targets;  // id, after
    std::string error;
  };
  const Case cases[] = {
      {"two run after each other", {{"a", {}}, {"b", {"c"}}, {"c", {"b"}}},
       "follow-up targets run after each other in a cycle: b, c"},
      {"one runs after itself", {{"a", {"a"}}}, "follow-up targets run after each other in a cycle: a"},
      {"a longer cycle behind a free one", {{"free", {}}, {"x", {"z"}}, {"y", {"x"}}, {"z", {"y"}}, {"w", {"x"}}},
       "follow-up targets run after each other in a cycle: x, y, z"},
      {"an unknown target", {{"a", {}}, {"b", {"missing"}}}, "follow-up target b runs after unknown target missing"},
      {"one id twice", {{"a", {}}, {"a", {}}}, "follow-up target a is declared twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<FollowUpEntry> entries;
    for (const auto& [id, after] : c.targets) entries.push_back({.id = id, .name = id, .after = after});
    auto ordered = FollowUpTargets::ordered(std::move(entries));
    ASSERT_FALSE(ordered.has_value());
    EXPECT_EQ(ordered.error(), c.error);
  }
}

// A module that closes a cycle through the program's targets is refused.
TEST_F(FollowUps, ModulesWhoseTargetsFormACycleAreRefused) {
  shell::App app;
  std::vector<module::Module> modules = app::all_modules();
  modules.push_back({.name = "test_module", .follow_ups = {{.id = "notion_page_again", .after = {"team_share"}}}});
  // The program's first target now runs after the new one.
  for (module::Module& feature : modules) {
    for (module::FollowUpTarget& target : feature.follow_ups) {
      if (target.id == "notion_page") target.after = {"notion_page_again"};
    }
  }
  auto refused = follow_up_targets_of(modules, app);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "follow-up targets run after each other in a cycle: insights, team_share, automation_rules, notion_page, "
            "notion_action_items, slack_message, notes_email, drive_document, notion_page_again");
}

}  // namespace
}  // namespace quil::meetings
