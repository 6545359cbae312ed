// The real program killed with SIGKILL at random moments, and started
// again: during a recording (and its stop), during a pipeline run, and
// during the start-up purge of meetings trashed more than 30 days ago.
// After each start the store and its recordings folders keep their
// promises (store_audit.hpp): every meeting complete or cleanly
// recoverable, nothing lost and nothing left over.
//
// The moments come from a seeded generator; a failure names the seed and
// the run. QUIL_FAULT_SEED=<n> repeats a sequence.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include "app/store.hpp"
#include "db/db.hpp"
#include "library/trash.hpp"
#include "meetings/meetings.hpp"
#include "quil_home.hpp"
#include "store_audit.hpp"
#include "support/eventually.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace quil::faults {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRunsPerMoment = 8;
// Meetings put in the trash 31 days before each purge run: enough rows and
// files that the purge lasts long enough to be cut.
constexpr int kExpiredMeetings = 300;
// Not a budget for the purge: the wait for it ends on its own event.
constexpr auto kPurgeGuard = std::chrono::minutes(10);

uint32_t fault_seed() {
  if (const char* given = std::getenv("QUIL_FAULT_SEED"); given != nullptr && *given != '\0') {
    return static_cast<uint32_t>(std::strtoul(given, nullptr, 10));
  }
  return std::random_device{}();
}

// The end of what the program wrote, for a failure's message.
std::string output_tail(const quil::testing::HeadlessApp& app) {
  constexpr size_t kTail = 6000;
  std::string all = app.output();
  return all.size() > kTail ? "..." + all.substr(all.size() - kTail) : all;
}

class RandomKills : public RealProgramTest {
 protected:
  void SetUp() override {
    RealProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    seed_ = fault_seed();
    random_.seed(seed_);
    services_.delay_answers_up_to(300ms, seed_);
    RecordProperty("seed", std::to_string(seed_));
    // Printed whatever fails, even before a run's own trace is in place.
    std::cout << "fault seed " << seed_ << " (QUIL_FAULT_SEED=" << seed_ << " repeats these moments)" << std::endl;
    quil_ = start_quil(env_);
    ASSERT_TRUE(quil_.app);
  }
  void TearDown() override {
    if (quil_.app) quil_.app->stop(SIGTERM);
  }

  int64_t pick(int64_t low, int64_t high) { return std::uniform_int_distribution<int64_t>(low, high)(random_); }

  // Kills the program at the moment `after` from `since`.
  void kill_at(Clock::time_point since, std::chrono::milliseconds after) {
    std::this_thread::sleep_until(since + after);
    quil_.app->stop(SIGKILL);
  }

  // Starts the program again, lets its start-up work finish, takes every
  // interrupted meeting through the retry the user would ask for, and
  // checks the promises.
  void start_again_and_check(int run, const std::string& moment) {
    SCOPED_TRACE("seed " + std::to_string(seed_) + ", run " + std::to_string(run) + ": " + moment +
                 " (repeat with QUIL_FAULT_SEED=" + std::to_string(seed_) + ")");
    quil_ = start_quil(env_);
    ASSERT_TRUE(quil_.app);
    StoreLook store(home_.data_dir());
    ASSERT_TRUE(quil::testing::eventually([&] { return store.settled(); }, 30s)) << output_tail(*quil_.app);
    for (const auto& m : store.meetings()) {
      if (m.status != "interrupted" || m.audio_path.empty() || m.trashed) continue;
      // The retry before may still be letting go of the one-retry-at-a-time flag.
      std::string refused;
      EXPECT_TRUE(quil::testing::eventually([&] {
        auto answer = quil::testing::invoke_bridge(quil_.url, "retry_meeting_processing", {{"meetingId", m.id}});
        refused = answer ? answer->dump() : answer.error();
        return answer && (*answer)["ok"] == true;
      })) << refused;
      ASSERT_TRUE(quil::testing::eventually([&] { return store.settled(); }, 30s)) << quil_.app->output();
    }
    EXPECT_EQ(store_faults(home_.data_dir(), static_cast<int>(stand_in_utterances().size())),
              std::vector<std::string>{})
        << output_tail(*quil_.app);
  }

  uint32_t seed_ = 0;
  std::minstd_rand random_;
  RunningQuil quil_;
};

TEST_F(RandomKills, DuringARecordingAndItsStop) {
  for (int run = 0; run < kRunsPerMoment && !HasFailure(); ++run) {
    auto player = quil::testing::HeadlessApp::start(
        "/usr/bin/paplay", {std::string("--device=") + quil::testing::PulseDaemon::kMicSink, speech_.string()},
        daemon_->env());
    ASSERT_TRUE(player) << player.error();
    ASSERT_TRUE(call_ok(quil_, "start_recording", nlohmann::json::object()).is_string());
    const auto began = Clock::now();
    const auto kill_after = std::chrono::milliseconds(pick(0, 3000));
    const auto stop_after = std::chrono::milliseconds(pick(0, 3000));
    std::thread stopper;
    if (stop_after < kill_after) {
      // The stop may still be writing the recording when the kill comes.
      stopper = std::thread([&, url = quil_.url] {
        std::this_thread::sleep_until(began + stop_after);
        (void)quil::testing::invoke_bridge(url, "stop_recording", nlohmann::json::object());
      });
    }
    kill_at(began, kill_after);
    if (stopper.joinable()) stopper.join();
    (*player)->stop(SIGKILL);
    start_again_and_check(run, "recording killed after " + std::to_string(kill_after.count()) + " ms, stop asked after " +
                                   std::to_string(stop_after.count()) + " ms");
  }
}

TEST_F(RandomKills, DuringAPipelineRun) {
  for (int run = 0; run < kRunsPerMoment && !HasFailure(); ++run) {
    // A saved recording handed to the pipeline, as the recorder's stop hands it.
    const std::string id = util::new_uuid_v4();
    const fs::path wav = home_.recordings_dir() / (id + ".wav");
    fs::copy_file(speech_, wav);
    fs::permissions(wav, fs::perms::owner_read | fs::perms::owner_write);
    {
      auto conn = app::open_store(home_.data_dir());
      ASSERT_TRUE(conn) << conn.error().message();
      ASSERT_TRUE(meetings::insert_meeting(*conn, {.id = id, .title = "録音", .date = util::now_rfc3339(), .duration_sec = kSpokenSeconds,
                                             .audio_path = wav.string(), .status = "processing"}));
    }
    ASSERT_TRUE(call_ok(quil_, "process_recording", {{"meetingId", id}, {"audioPath", wav.string()}}).is_null());
    const auto kill_after = std::chrono::milliseconds(pick(0, 800));
    kill_at(Clock::now(), kill_after);
    start_again_and_check(run, "pipeline killed after " + std::to_string(kill_after.count()) + " ms");
  }
}

// Trashed meetings with a recording and its sidecar each, deleted_at 31
// days ago, written by the store code the program uses.
void add_expired_trash(const QuilHome& home, int count) {
  auto conn = app::open_store(home.data_dir());
  ASSERT_TRUE(conn) << conn.error().message();
  std::vector<std::string> ids;
  auto tx = db::Transaction::begin(*conn, db::Transaction::Mode::Immediate);
  ASSERT_TRUE(tx);
  for (int i = 0; i < count; ++i) {
    const std::string id = util::new_uuid_v4();
    const fs::path wav = home.recordings_dir() / (id + ".wav");
    {
      std::ofstream out(wav, std::ios::binary);
      out << std::string(3244, '\0');
    }
    std::ofstream(home.recordings_dir() / (id + ".spkdom.json")) << R"({"dominance":[1.0],"window_ms":250})";
    ASSERT_TRUE(meetings::insert_meeting(*conn, {.id = id, .title = "古い会議", .date = "2026-01-05T10:00:00+00:00",
                                           .duration_sec = 600, .audio_path = wav.string(), .status = "ready"}));
    ids.push_back(id);
  }
  ASSERT_TRUE(tx->commit());
  ASSERT_TRUE(library::soft_delete_meetings(*conn, ids));
  ASSERT_TRUE(conn->execute("UPDATE meetings SET deleted_at = ?1 WHERE deleted_at IS NOT NULL",
                            util::to_rfc3339(std::chrono::system_clock::now() - std::chrono::days(31))));
}

TEST_F(RandomKills, DuringTheStartUpPurgeOfOldTrash) {
  // How long a start takes to commit the purge, learnt from the runs that
  // wait for it; the others are cut at a random share of that.
  std::chrono::milliseconds to_commit = 300ms;
  int cut_after_commit = 0;  // kills that left the purged meetings' files for the next start
  for (int run = 0; run < kRunsPerMoment && !HasFailure(); ++run) {
    quil_.app->stop(SIGKILL);
    add_expired_trash(home_, kExpiredMeetings);
    if (HasFatalFailure()) return;
    const bool after_commit = run % 2 == 0;
    const auto began = Clock::now();
    auto app = quil::testing::HeadlessApp::start(quil::testing::quil_binary(), {"--headless"}, env_);
    ASSERT_TRUE(app) << app.error();
    quil_ = {std::move(*app), ""};
    std::string moment;
    if (after_commit) {
      // Right after the rows are gone, while their files are being removed.
      // However long a slow machine's start takes to get there: the wait
      // ends when the rows are gone or the purge said it failed, and its
      // guard only keeps a program that never purges from hanging the suite.
      bool purge_failed = false;
      {
        StoreLook store(home_.data_dir());
        ASSERT_TRUE(quil::testing::eventually(
            [&] {
              purge_failed = quil_.app->output().find("cleanup_expired_trash: failed") != std::string::npos;
              return purge_failed || store.trashed_meetings() == 0;
            },
            kPurgeGuard, 1ms))
            << quil_.app->output();
      }
      ASSERT_FALSE(purge_failed) << output_tail(*quil_.app);
      to_commit = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
      const auto extra = std::chrono::milliseconds(pick(0, 20));
      kill_at(Clock::now(), extra);
      moment = "purge killed " + std::to_string(extra.count()) + " ms after its commit";
    } else {
      const auto after = std::chrono::milliseconds(pick(0, to_commit.count()));
      kill_at(began, after);
      moment = "start-up killed after " + std::to_string(after.count()) + " ms";
    }
    cut_after_commit += unowned_files(home_.data_dir()).empty() ? 0 : 1;
    start_again_and_check(run, moment);
  }
  std::cout << cut_after_commit << " of " << kRunsPerMoment << " kills left purged files for the next start" << std::endl;
}

}  // namespace
}  // namespace quil::faults
