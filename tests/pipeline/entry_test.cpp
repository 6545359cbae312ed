#include "pipeline/entry.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "pipeline/guard.hpp"
#include "pipeline_fixture.hpp"
#include "support/log_capture.hpp"

namespace quil::pipeline::testing {
namespace {

using quil::testing::insert_meeting_row;
using quil::testing::LogCapture;
using quil::testing::scalar;

TEST(PipelineGuardTest, OneHolderPerMeetingUntilItsGuardEnds) {
  auto first = try_acquire_pipeline("g-1");
  ASSERT_TRUE(first);
  EXPECT_FALSE(try_acquire_pipeline("g-1"));
  EXPECT_TRUE(try_acquire_pipeline("g-2")) << "other meetings are not held up";
  EXPECT_TRUE(pipeline_in_flight("g-1"));
  auto moved = std::move(*first);
  first.reset();
  EXPECT_TRUE(pipeline_in_flight("g-1")) << "a moved guard still holds the id";
  { auto gone = std::move(moved); }
  EXPECT_FALSE(pipeline_in_flight("g-1"));
  EXPECT_TRUE(try_acquire_pipeline("g-1"));
}

class EntryTest : public PipelineTest {
 protected:
  db::DbState& shared() {
    if (!db_) db_ = std::make_unique<db::DbState>(conn());
    return *db_;
  }
  std::unique_ptr<db::DbState> db_;
};

TEST_F(EntryTest, ProcessRecordingRefusesWhatItCannotStandBehind) {
  add_meeting("m-ok");
  auto c = conn();
  insert_meeting_row(c, {.id = "m-outside", .status = "processing", .audio_path = "/etc/passwd"});
  insert_meeting_row(c, {.id = "m-none", .status = "processing"});
  // A second name, in the recordings folder, of a file from elsewhere.
  const auto elsewhere = data_.path() / "elsewhere.wav";
  ASSERT_TRUE(audio::write_wav(elsewhere, std::vector<int16_t>(16000, 100)).has_value());
  std::filesystem::create_directories(data_.recordings_dir());
  const auto hard = data_.recordings_dir() / "hard.wav";
  std::filesystem::create_hard_link(elsewhere, hard);
  insert_meeting_row(c, {.id = "m-hard", .status = "processing", .audio_path = hard.string()});
  struct Case {
    std::string id, given_path, error;
  } cases[] = {
      {"m-hard", "", "Audio file refused: a file with more than one link is not read"},
      {"unknown", "", "Meeting not found: Query returned no rows"},
      {"m-outside", "", "Audio file refused: outside the recordings folders"},
      {"m-none", "/etc/passwd", "Audio file refused: outside the recordings folders"},
      {"m-none", "", "No audio file for this meeting"},
  };
  for (const auto& c : cases) {
    auto started = process_recording(runtime_, c.id, c.given_path);
    ASSERT_FALSE(started) << c.id;
    EXPECT_EQ(started.error().text(), c.error) << c.id;
  }
  EXPECT_EQ(queued(), 0u) << "nothing refused is started";

  PipelineRuntime no_folder = runtime_;
  no_folder.data_dir.clear();
  EXPECT_EQ(process_recording(no_folder, "m-ok", "").error().text(),
            "Failed to resolve app data dir: no application data folder");
}

TEST_F(EntryTest, TheStoredRecordingIsUsedNotTheOneThePageNames) {
  auto stored = add_meeting("m-1");
  auto other = write_recording("other", std::vector<int16_t>(16000, 0));  // silent: would end "error"
  speech_.on("POST", "/v1/speech-to-text", quil::testing::FakeResponse{.status = 401, .body = "{}"});
  ASSERT_TRUE(process_recording(runtime_, "m-1", other));
  run_tasks();
  EXPECT_EQ(speech_.requests().size(), 1u) << "the loud stored recording went to the service";
}

TEST_F(EntryTest, ADuplicateRequestWhileARunHoldsTheMeetingIsDropped) {
  add_meeting("m-dup");
  LogCapture logs("quil::pipeline");
  auto held = try_acquire_pipeline("m-dup");
  ASSERT_TRUE(process_recording(runtime_, "m-dup", "")) << "answers success at once";
  run_tasks();
  EXPECT_TRUE(logs.has("warning pipeline: meeting m-dup is already being processed — skipping duplicate"));
  EXPECT_TRUE(events_.events().empty());
  EXPECT_EQ(status_of("m-dup"), "processing");
  EXPECT_EQ(title_of("m-dup"), "録音中");

  held.reset();
  ASSERT_TRUE(process_recording(runtime_, "m-dup", ""));
  run_tasks();
  EXPECT_FALSE(events_.events().empty()) << "runs normally once the other run ended";
  EXPECT_FALSE(pipeline_in_flight("m-dup"));
}

TEST_F(EntryTest, ARunThatFailsEndsErrorAndKeepsDurationAndPath) {
  auto path = add_meeting("m-fail");
  std::filesystem::remove(path);  // the run cannot read it
  LogCapture logs("quil::pipeline");
  ASSERT_TRUE(process_recording(runtime_, "m-fail", ""));
  run_tasks();
  auto c = conn();
  EXPECT_EQ(scalar(c, "SELECT status || '|' || duration_sec || '|' || audio_path FROM meetings WHERE id = 'm-fail'"),
            "error|42|" + path);
  EXPECT_TRUE(logs.contains("error Pipeline failed for meeting m-fail: Failed to read audio file " + path));
  EXPECT_FALSE(pipeline_in_flight("m-fail"));
}

// A FIFO (or a folder) under a recording's name is refused at once: opening
// a FIFO for reading would wait for a writer forever, holding the run.
TEST_F(EntryTest, ARecordingThatIsNoRegularFileEndsErrorWithoutWaitingOnIt) {
  struct Case {
    std::string id;
    std::function<void(const std::string& path)> make;
  } cases[] = {
      {"m-fifo", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"m-folder", [](const std::string& path) { ASSERT_TRUE(std::filesystem::create_directory(path)); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.id);
    auto path = add_meeting(k.id);
    std::filesystem::remove(path);
    k.make(path);
    LogCapture logs("quil::pipeline");
    // A page's request is refused before any run starts...
    auto asked = process_recording(runtime_, k.id, "");
    ASSERT_FALSE(asked);
    EXPECT_EQ(asked.error().text(), "Audio file refused: not a regular file");
    // ...and the start-up recovery, which resumes what was processing, ends
    // the meeting in error instead of leaving it processing.
    ASSERT_TRUE(start_pipeline_recovery(runtime_, shared()));
    auto ran = std::async(std::launch::async, [this] { run_tasks(); });
    bool ended = ran.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Lets every reader stuck in open() go, so the test itself ends.
    while (ran.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
    ASSERT_TRUE(ended) << "the run waited on the recording";
    EXPECT_EQ(status_of(k.id), "error");
    EXPECT_TRUE(logs.contains("error Pipeline failed for meeting " + k.id + ": Audio file refused: not a regular file"))
        << logs.text();
  }
  EXPECT_TRUE(speech_.requests().empty());
}

TEST_F(EntryTest, RetryRefusalsLeaveTheMeetingAndTheFlagAsTheyWere) {
  add_meeting("m-ready", 2.0, "ready");
  auto gone = add_meeting("m-gone", 2.0, "error");
  std::filesystem::remove(gone);
  auto c = conn();
  insert_meeting_row(c, {.id = "m-nopath", .status = "interrupted"});
  insert_meeting_row(c, {.id = "m-outside", .status = "error", .audio_path = "/etc/hostname"});
  struct Case {
    std::string id, error, status_after;
  } cases[] = {
      {"m-ready", "Meeting status is 'ready', not retriable", "ready"},
      {"unknown", "Meeting not found: Query returned no rows", ""},
      {"m-nopath", "No audio file for this meeting", "interrupted"},
      {"m-gone", "Audio file no longer exists", "error"},
      {"m-outside", "Audio file refused: outside the recordings folders", "error"},
  };
  for (const auto& k : cases) {
    auto started = retry_meeting_processing(runtime_, shared(), k.id);
    ASSERT_FALSE(started) << k.id;
    EXPECT_EQ(started.error().text(), k.error) << k.id;
    if (!k.status_after.empty()) {
      EXPECT_EQ(status_of(k.id), k.status_after) << k.id;
    }
    EXPECT_FALSE(pipeline_running().load()) << k.id << " leaves no retry claimed";
  }
  EXPECT_EQ(queued(), 0u);
}

TEST_F(EntryTest, OneRetryAtATimeAndNotBesideARunOfTheSameMeeting) {
  add_meeting("m-a", 2.0, "error");
  add_meeting("m-b", 2.0, "error");
  speech_.on("POST", "/v1/speech-to-text", quil::testing::FakeResponse{.status = 401, .body = "{}"});

  ASSERT_TRUE(retry_meeting_processing(runtime_, shared(), "m-a"));
  EXPECT_EQ(status_of("m-a"), "processing") << "set before the command answers";
  EXPECT_EQ(retry_meeting_processing(runtime_, shared(), "m-b").error().text(), "Pipeline is already running");
  run_tasks();
  EXPECT_FALSE(pipeline_running().load());
  EXPECT_NE(status_of("m-a"), "processing") << "the retry run went through";

  auto held = try_acquire_pipeline("m-b");
  EXPECT_EQ(retry_meeting_processing(runtime_, shared(), "m-b").error().text(), "Meeting m-b is already being processed");
  EXPECT_FALSE(pipeline_running().load());
  EXPECT_EQ(status_of("m-b"), "error");
  held.reset();
  EXPECT_TRUE(retry_meeting_processing(runtime_, shared(), "m-b"));
  run_tasks();
}

}  // namespace
}  // namespace quil::pipeline::testing
