#include "screen_recorder/orphan_video.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/app_data.hpp"
#include "support/log_capture.hpp"
#include "support/meeting_rows.hpp"
#include "support/sql.hpp"

namespace quil::screen_recorder {
namespace {

namespace fs = std::filesystem;
using quil::testing::AppDataDir;
using quil::testing::LogCapture;
using quil::testing::write_file;
using Files = std::vector<std::string>;

// What a meeting left in the video folder before the start.
struct Leftover {
  const char* id;
  bool final_video = false;     // <id>.mp4 from a mux that finished
  bool audio = false;           // <id>.wav in the recordings folder
  uint32_t attempts = 0;        // <id>.mux-attempts
  size_t video_bytes = 2048;    // of <id>.video-only.mp4
  std::optional<int> mux_code;  // what the muxer answers; none: not asked
  Files left;                   // files of the meeting in the video folder afterwards
};

class OrphanVideo : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.emplace(quil::testing::open_store(app_.path()));
  }

  void leave(const Leftover& l) {
    const fs::path dir = app_.video_dir();
    write_file(dir / (std::string(l.id) + ".video-only.mp4"), std::string(l.video_bytes, 'v'));
    for (const char* suffix : {".video-offset.txt", ".ocr-names.jsonl", ".screen-text.jsonl", ".video-stats.txt"}) {
      write_file(dir / (std::string(l.id) + suffix), suffix == std::string(".video-offset.txt") ? " 1500\n" : "{}");
    }
    if (l.final_video) write_file(dir / (std::string(l.id) + ".mp4"));
    if (l.audio) app_.audio_file(l.id);
    if (l.attempts > 0) write_file(dir / (std::string(l.id) + ".mux-attempts"), std::to_string(l.attempts));
    quil::testing::insert_meeting_row(**db_->lock(), {.id = l.id});
  }

  // The meeting's files under the video folder, quarantine included, sorted.
  Files files_of(const std::string& id) {
    Files files;
    for (const auto& entry : fs::recursive_directory_iterator(app_.video_dir())) {
      const std::string name = entry.path().filename().string();
      if (entry.is_regular_file() && name.starts_with(id + ".")) {
        files.push_back(fs::relative(entry.path(), app_.video_dir()).string());
      }
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  AppDataDir app_;
  std::optional<db::DbState> db_;
};

TEST_F(OrphanVideo, EachLeftoverIsFinishedRemovedMuxedOrQuarantined) {
  const Leftover leftovers[] = {
      {.id = "muxed-before", .final_video = true,
       .left = {"muxed-before.mp4", "muxed-before.ocr-names.jsonl", "muxed-before.screen-text.jsonl",
                "muxed-before.video-stats.txt"}},
      {.id = "no-audio", .attempts = 1, .left = {"no-audio.mux-attempts"}},
      {.id = "third-time", .attempts = 3,
       .left = {"quarantine/third-time.video-offset.txt", "quarantine/third-time.video-only.mp4"}},
      {.id = "muxes", .audio = true, .attempts = 2, .mux_code = 0,
       .left = {"muxes.mp4", "muxes.ocr-names.jsonl", "muxes.screen-text.jsonl", "muxes.video-stats.txt"}},
      {.id = "fails-once", .audio = true, .mux_code = 6,
       .left = {"fails-once.mux-attempts", "fails-once.ocr-names.jsonl", "fails-once.screen-text.jsonl",
                "fails-once.video-offset.txt", "fails-once.video-only.mp4", "fails-once.video-stats.txt"}},
      {.id = "fails-last", .audio = true, .attempts = 2, .mux_code = 9,
       .left = {"quarantine/fails-last.video-offset.txt", "quarantine/fails-last.video-only.mp4"}},
      {.id = "too-small", .audio = true, .video_bytes = 1023,
       .left = {"too-small.ocr-names.jsonl", "too-small.screen-text.jsonl", "too-small.video-stats.txt"}},
  };
  std::map<std::string, int> codes;
  for (const auto& l : leftovers) {
    leave(l);
    if (l.mux_code) codes[l.id] = *l.mux_code;
  }
  std::vector<MuxRequest> asked;
  const VideoMuxer muxer = [&](const MuxRequest& request) {
    asked.push_back(request);
    const std::string id = request.output.stem().string();
    if (codes.at(id) == 0) write_file(request.output, std::string(4096, 'm'));
    return MuxOutcome{.code = codes.at(id), .duration_sec = 42};
  };
  LogCapture log("quil::screen_recorder");

  cleanup_orphan_video_only({.folders = app_.folders(), .db = &*db_, .mux = muxer});

  for (const auto& l : leftovers) EXPECT_EQ(files_of(l.id), l.left) << l.id;
  ASSERT_EQ(asked.size(), 3u);  // only where the audio is there, under three attempts and with usable video
  const MuxRequest& muxed = *std::find_if(asked.begin(), asked.end(),
                                          [](const MuxRequest& r) { return r.output.stem() == "muxes"; });
  EXPECT_EQ(muxed.audio, app_.recordings_dir() / "muxes.wav");
  EXPECT_EQ(muxed.video_only, app_.video_dir() / "muxes.video-only.mp4");
  EXPECT_EQ(muxed.offset_ms, 1500);
  EXPECT_EQ(quil::testing::scalar(**db_->lock(), "SELECT video_path || '|' || video_size_bytes || '|' || "
                                                 "video_duration_sec || '|' || video_upload_status FROM meetings "
                                                 "WHERE id = 'muxes'"),
            (app_.video_dir() / "muxes.mp4").string() + "|4096|42|local");
  EXPECT_EQ(quil::testing::read_file(app_.video_dir() / "fails-once.mux-attempts"), "1");
  EXPECT_TRUE(log.has("error screen_recorder: scr_mux_audio failed code 6 (export error) for fails-once "
                      "(attempt 1/3) — keeping for retry"))
      << log.text();
  EXPECT_TRUE(log.has("error screen_recorder: scr_mux_audio failed code 9 (unknown) for fails-last after 3 "
                      "attempts — quarantining"))
      << log.text();
  EXPECT_TRUE(log.has("warning screen_recorder: video-only file is 1023 bytes (no usable video) — skipping mux for "
                      "too-small"))
      << log.text();
  // Counted: the finished mux's intermediate, the one without audio, the third-time quarantine.
  EXPECT_TRUE(log.has("info screen_recorder: orphan video cleanup — removed 3 unrecoverable file(s)")) << log.text();
}

TEST_F(OrphanVideo, WithoutAMuxerAVideoThatCouldBeMuxedIsKept) {
  leave({.id = "m1", .audio = true});
  LogCapture log("quil::screen_recorder");
  cleanup_orphan_video_only({.folders = app_.folders(), .db = &*db_, .mux = {}});
  EXPECT_EQ(files_of("m1"), (Files{"m1.ocr-names.jsonl", "m1.screen-text.jsonl", "m1.video-offset.txt",
                                   "m1.video-only.mp4", "m1.video-stats.txt"}));
  EXPECT_FALSE(log.contains("orphan video cleanup")) << log.text();
}

// The recorder is stopped before the join; a running recording it could
// not finalize keeps every file, while a stop code of an idle recorder is
// no reason to skip.
TEST_F(OrphanVideo, AnUnfinalizedRecordingIsKeptUnmuxed) {
  struct StopCase {
    bool was_recording;
    int stop_code;
    bool muxed;
  };
  for (const StopCase& c : {StopCase{true, 1, false}, StopCase{true, 2, false}, StopCase{false, 1, true},
                            StopCase{true, 0, true}}) {
    leave({.id = "m1", .audio = true});
    int stops = 0;
    int muxes = 0;
    LogCapture log("quil::screen_recorder");
    maybe_stop_and_mux({.folders = app_.folders(), .db = &*db_,
                        .mux = [&](const MuxRequest&) {
                          ++muxes;
                          return MuxOutcome{.code = 6};
                        },
                        .recorder = {.is_recording = [&] { return c.was_recording; },
                                     .stop = [&] {
                                       ++stops;
                                       return c.stop_code;
                                     }}},
                       "m1", app_.recordings_dir() / "m1.wav");
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(muxes, c.muxed ? 1 : 0) << c.was_recording << " " << c.stop_code;
    if (!c.muxed) {
      EXPECT_TRUE(log.has(fmt::format("error screen_recorder: finalize did not complete (code {}) — keeping "
                                      "intermediate, skipping mux for m1",
                                      c.stop_code)))
          << log.text();
      EXPECT_TRUE(fs::exists(app_.video_dir() / "m1.video-only.mp4"));
    }
    fs::remove_all(app_.video_dir());
    fs::create_directories(app_.video_dir());
    testing::exec(**db_->lock(), "DELETE FROM meetings");
  }
}

TEST_F(OrphanVideo, NothingLeftSaysNothing) {
  LogCapture log("quil::screen_recorder");
  cleanup_orphan_video_only({.folders = app_.folders(), .db = &*db_, .mux = {}});  // no video folder at all
  fs::create_directories(app_.video_dir());
  write_file(app_.video_dir() / "m1.mp4");
  cleanup_orphan_video_only({.folders = app_.folders(), .db = &*db_, .mux = {}});
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(files_of("m1"), Files{"m1.mp4"});
}

TEST(MuxAttempts, CountFromTheFileAndSaturate) {
  AppDataDir app;
  const fs::path dir = app.video_dir();
  fs::create_directories(dir);
  const std::pair<std::string, uint32_t> stored[] = {
      {" 2\n", 2}, {"+1", 1}, {"-1", 0}, {"x", 0}, {"4294967296", 0}, {"", 0}};
  for (const auto& [text, count] : stored) {
    write_file(dir / "m1.mux-attempts", text);
    EXPECT_EQ(read_mux_attempts(dir, "m1"), count) << text;
  }
  EXPECT_EQ(read_mux_attempts(dir, "absent"), 0u);
  write_file(dir / "m1.mux-attempts", "4294967295");
  EXPECT_EQ(bump_mux_attempts(dir, "m1"), 4294967295u);
  EXPECT_EQ(bump_mux_attempts(dir, "fresh"), 1u);
  EXPECT_EQ(quil::testing::read_file(dir / "fresh.mux-attempts"), "1");
}

}  // namespace
}  // namespace quil::screen_recorder
