#include "pipeline/context_loaders.hpp"

#include <gtest/gtest.h>

#include "pipeline_fixture.hpp"
#include "util/time.hpp"
#include "support/log_capture.hpp"

namespace quil::pipeline::testing {
namespace {

using quil::testing::exec;
using quil::testing::insert_meeting_row;

class LoadersTest : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    c_.emplace(conn());
  }
  // An earlier meeting of project P with notes.
  void earlier(const std::string& id, const std::string& status, const std::string& date, const std::string& decisions,
               const std::string& actions, std::optional<std::string> deleted_at = std::nullopt) {
    insert_meeting_row(*c_, {.id = id, .status = status, .date = date, .deleted_at = deleted_at});
    exec(*c_, "UPDATE meetings SET project = 'P' WHERE id = '" + id + "'");
    auto stmt = c_->prepare("INSERT INTO notes (id, meeting_id, model, summary, decisions, action_items) "
                            "VALUES (?1, ?1, 'm', 's', ?2, ?3)");
    ASSERT_TRUE(stmt && stmt->bind_all(id, decisions, actions).run());
  }
  std::optional<db::Connection> c_;
};

TEST_F(LoadersTest, PreviousContextTakesTheThreeNewestFinishedMeetingsOfTheProject) {
  insert_meeting_row(*c_, {.id = "now", .status = "processing"});
  exec(*c_, "UPDATE meetings SET project = 'P' WHERE id = 'now'");
  earlier("d1", "done", "2025-01-01T00:00:00+00:00", R"([{"content":"古い"}])", "[]");
  earlier("d2", "ready", "2025-01-02T00:00:00+00:00", R"([{"content":"二"}])", "[]");
  earlier("d3", "done", "2025-01-03T00:00:00+00:00", "[]", "[]");
  earlier("d4", "done", "2025-01-04T00:00:00+00:00",
          R"([{"content":"a"},{"content":"b"},"bare",{"content":"c"},{"content":"d"},{"content":"e"},{"content":"f"}])",
          R"([{"task":"資料","owner":null,"assignee":"佐藤"},{"task":"予約","assignee":"鈴木"},)"
          R"({"task":"済み","status":"completed"},{"task":"大文字","status":"Completed"},{"task":""},{"task":"六番目"}])");
  earlier("e1", "error", "2025-01-05T00:00:00+00:00", R"([{"content":"失敗"}])", "[]");
  earlier("t1", "done", "2025-01-06T00:00:00+00:00", R"([{"content":"ごみ"}])", "[]", "2025-02-01T00:00:00+00:00");
  exec(*c_, "UPDATE meetings SET date = '2030-01-01T00:00:00+00:00' WHERE id = 'now'");
  earlier("now-notes", "done", "2025-01-01T00:00:00+00:00", "[]", "[]");  // fills no slot among the newest three

  EXPECT_EQ(load_previous_context(*c_, "now"),
            "前回会議1:\n  決定: a\n  決定: b\n  決定: c\n  決定: d\n"
            "  未完了タスク: 資料 ()\n  未完了タスク: 予約 (鈴木)\n  未完了タスク: 大文字 ()\n"
            "\n前回会議2:\n"
            "\n前回会議3:\n  決定: 二\n");
}

TEST_F(LoadersTest, NoProjectMeansNoPreviousContext) {
  insert_meeting_row(*c_, {.id = "now", .status = "processing"});
  earlier("d1", "done", "2025-01-01T00:00:00+00:00", R"([{"content":"x"}])", "[]");
  EXPECT_EQ(load_previous_context(*c_, "now"), "");
  exec(*c_, "UPDATE meetings SET project = '' WHERE id = 'now'");
  EXPECT_EQ(load_previous_context(*c_, "now"), "");
  EXPECT_EQ(load_previous_context(*c_, "unknown"), "");
}

TEST_F(LoadersTest, DictionaryIsTheOwnersAndNothingWithoutOne) {
  insert_meeting_row(*c_, {.id = "mine", .status = "ready"});
  insert_meeting_row(*c_, {.id = "nobody", .status = "ready"});
  exec(*c_,
       "INSERT INTO users (id, email) VALUES ('u1', 'a@example.com'), ('u2', 'b@example.com');"
       "UPDATE meetings SET user_id = 'u1' WHERE id = 'mine';"
       "INSERT INTO dictionary (user_id, term, reading) VALUES ('u1', 'Quil', 'くいる'), ('u2', 'Other', NULL);"
       "INSERT INTO dictionary (user_id, term) VALUES (NULL, 'Shared');");
  auto terms = load_dictionary(*c_, "mine");
  ASSERT_EQ(terms.size(), 1u);
  EXPECT_EQ(terms[0].term, "Quil");
  EXPECT_EQ(terms[0].reading, "くいる");
  EXPECT_TRUE(load_dictionary(*c_, "nobody").empty());
  EXPECT_TRUE(load_dictionary(*c_, "unknown").empty());
  EXPECT_EQ(meeting_user_id(*c_, "mine"), "u1");
  EXPECT_EQ(meeting_user_id(*c_, "nobody"), "local");
}

TEST_F(LoadersTest, TagsOldestFirstAndTheStartFallsBackToNow) {
  exec(*c_, "INSERT INTO tags (id, name, created_at) VALUES ('2', '後', '2025-02-01'), ('1', '先', '2025-01-01')");
  EXPECT_EQ(load_allowed_tag_names(*c_), (std::vector<std::string>{"先", "後"}));

  insert_meeting_row(*c_, {.id = "dated", .date = "2025-03-04T10:00:00+00:00", .duration_sec = 4294967297});
  insert_meeting_row(*c_, {.id = "odd", .date = "yesterday"});
  EXPECT_EQ(meeting_recording_start(*c_, "dated"), util::parse_rfc3339("2025-03-04T10:00:00+00:00").value());
  auto before = std::chrono::system_clock::now();
  EXPECT_GE(meeting_recording_start(*c_, "odd"), before);
  EXPECT_EQ(meeting_duration(*c_, "dated"), 1u) << "the low 32 bits";
  EXPECT_EQ(meeting_duration(*c_, "odd"), std::nullopt);
}

TEST_F(LoadersTest, NumbersMissingFromTheTextAreLoggedOnly) {
  quil::testing::LogCapture logs("quil::pipeline");
  PipelineServices services;
  std::string seen;
  services.find_numeric_hallucinations = [&seen](const meetings::MeetingNotes&, std::string_view text) {
    seen = std::string(text);
    return std::vector<std::pair<std::string, std::string>>{{"summary", "42"}};
  };
  log_numeric_hallucination_telemetry(services, "meeting m", "gpt-terse/x", meetings::MeetingNotes{}, "本文", "メモ", false);
  EXPECT_EQ(seen, "本文\nメモ");
  EXPECT_TRUE(logs.has("warning meeting m: numeric hallucination telemetry (non-blocking, engine=gpt-terse/x) — 1 "
                       "token(s) not found verbatim in transcript: [(\"summary\", \"42\")]"));
  quil::testing::LogCapture quiet("quil::pipeline");
  log_numeric_hallucination_telemetry(PipelineServices{}, "meeting m", "e", meetings::MeetingNotes{}, "t", std::nullopt,
                                      false);
  EXPECT_EQ(quiet.text(), "");
}

TEST_F(LoadersTest, ScreenTextIsLoggedWithItsDeduplicationRatio) {
  const auto recording = data_.recordings_dir() / "m-1.wav";
  quil::testing::LogCapture logs("quil::pipeline");
  EXPECT_EQ(build_screen_text_context_for_pipeline(recording), std::nullopt);
  EXPECT_FALSE(logs.contains("screen-ocr:")) << "no sidecar: nothing logged";
  quil::testing::write_file(data_.video_dir() / "m-1.screen-text.jsonl",
                            "{\"t_ms\":0,\"text\":\"議題\"}\n{\"t_ms\":65000,\"text\":\"結論\"}\n");
  EXPECT_EQ(build_screen_text_context_for_pipeline(recording), "[00:00] 議題\n[01:05] 結論");
  EXPECT_TRUE(logs.has("info screen-ocr: frames_total=2 frames_kept=2 chars_kept=4 dedup_ratio=0.00")) << logs.text();
}

}  // namespace
}  // namespace quil::pipeline::testing
