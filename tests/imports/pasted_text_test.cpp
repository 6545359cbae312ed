// Pasted minutes become a meeting: the date found in the hint or the text,
// notes generated from the text with the note before it, title and
// automatic tags, "ready" and the notes-ready event; a failure leaves the
// meeting "error" and says why in Japanese. On a real store file, with the
// notes engine replaced by a function of the test.
#include <gtest/gtest.h>

#include "action_items/tracker.hpp"
#include "app/store.hpp"
#include "imports/pasted_text.hpp"
#include "meetings/segments.hpp"
#include "rag/hybrid.hpp"
#include "rag/minutes_index.hpp"
#include "search/search.hpp"
#include "support/app_data.hpp"
#include "support/broken_lock.hpp"
#include "support/follow_up_lane.hpp"
#include "support/log_capture.hpp"
#include "support/recorded_events.hpp"
#include "support/sql.hpp"
#include "team_share/auto_share_listener.hpp"

namespace quil::imports {
namespace {

using quil::testing::column;
using quil::testing::exec;
using quil::testing::scalar;

// 2025-06-30T08:00:00Z, the "now" of the date cases.
const auto kNow = std::chrono::sys_days{std::chrono::year(2025) / 6 / 30} + std::chrono::hours(8);
constexpr const char* kNowText = "2025-06-30T08:00:00+00:00";

struct DateCase {
  std::optional<std::string> hint;
  std::string text;
  const char* date;
};

TEST(ResolveMeetingDate, HintThenNumericThenEnglishDateElseNow) {
  const std::string far(500, 'x');
  const DateCase cases[] = {
      {"2024/05/01", "", "2024-05-01T12:00:00+00:00"},
      {" 1999-12-31 ", "2024年5月1日", "1999-12-31T12:00:00+00:00"},  // no year range for hints
      {"5月1日", "2024年5月1日 定例会議", "2024-05-01T12:00:00+00:00"},  // not a hint date: the text is read
      {"2024-05/01", "", kNowText},
      {"", "議事録 2024-5-1 です", "2024-05-01T12:00:00+00:00"},
      {std::nullopt, "1999年12月31日の件、続きは March 3, 2024 に", "2024-03-03T12:00:00+00:00"},
      {std::nullopt, "Sept. 9 2030 review", "2030-09-09T12:00:00+00:00"},
      {std::nullopt, "2024年2月30日 と書いた", kNowText},
      {std::nullopt, "２０２４年５月１日 May 1, 2024", kNowText},  // full-width digits stop the search
      {std::nullopt, far + "2024-05-01", kNowText},                    // beyond the first 500 characters
      {std::nullopt, std::string(499, 'x') + "2024-05-01", kNowText},  // cut inside the date
      {std::nullopt, "会議May 1, 2024", kNowText},                    // no word boundary before the month
      {std::nullopt, "(May 1, 2024)", "2024-05-01T12:00:00+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_meeting_date(c.hint, c.text, kNow), c.date) << c.hint.value_or("-") << " | " << c.text.substr(0, 60);
  }
}

class PastedTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = quil::testing::open_store(data_.path());
    ASSERT_TRUE(action_items::create_action_items_table(conn).has_value());
    exec(conn, "INSERT INTO tags (id, name, created_at) VALUES ('t1', '定例', '2025-01-01T00:00:00+00:00')");
    db_.emplace(std::move(conn));
    runtime_.data_dir = data_.path();
    runtime_.events = &events_;
    runtime_.services.generate_notes = [this](const pipeline::NotesRequest& request) -> pipeline::NotesResult {
      requests_.push_back(request);
      // The engines' failure has its kind: the page says why by it.
      if (fail_) return std::unexpected(CommandError{ErrorKind::RateLimited, "all engines failed"});
      meetings::MeetingNotes notes;
      notes.title = notes_title_;
      notes.summary = "予算を確認した";
      notes.tags = {"定例", "新語"};
      return pipeline::GeneratedNotes{notes, "gpt-terse/test"};
    };
  }
  db::Connection conn() { return quil::testing::open_store(data_.path()); }

  quil::testing::AppDataDir data_;
  std::optional<db::DbState> db_;
  quil::testing::RecordedEvents events_;
  pipeline::PipelineRuntime runtime_;
  std::vector<pipeline::NotesRequest> requests_;
  std::string notes_title_ = "予算会議";
  bool fail_ = false;
  const std::string minutes_ = "\n\n2024年5月1日 定例\n" + std::string(120, 'a') + "\n\n";
};

TEST_F(PastedTextTest, MinutesBecomeAReadyMeetingWithNotesTitleAndTags) {
  auto id = import_pasted_text(*db_, runtime_, minutes_, std::nullopt, std::nullopt);
  ASSERT_TRUE(id.has_value()) << id.error();
  auto c = conn();
  EXPECT_EQ(scalar(c, "SELECT status || '|' || title || '|' || date || '|' || source || '|' || "
                      "ifnull(duration_sec, '-') || '|' || ifnull(audio_path, '-') FROM meetings WHERE id = '" + *id + "'"),
            "ready|予算会議|2024-05-01T12:00:00+00:00|import_text|-|-");
  EXPECT_EQ(scalar(c, "SELECT model FROM notes WHERE meeting_id = '" + *id + "'"), "gpt-terse/test");
  EXPECT_EQ(column(c, "SELECT tag_id || '/' || source FROM meeting_tags"), std::vector<std::string>{"t1/auto"});
  EXPECT_EQ(events_.events(), std::vector<std::string>{"pipeline://notes-ready \"" + *id + "\""});
  ASSERT_EQ(requests_.size(), 1u);
  const auto& in = requests_[0];
  EXPECT_EQ(in.user_id, "local");
  EXPECT_EQ(in.meeting_id, *id);
  EXPECT_EQ(in.context.transcript, std::string(kPastedTextNote) + "\n\n2024年5月1日 定例\n" + std::string(120, 'a'));
  EXPECT_EQ(in.context.tag_candidates, std::vector<std::string>{"定例"});
}

TEST_F(PastedTextTest, TheTitleIsTheHintElseTheNotesElseADefault) {
  struct Case {
    std::optional<std::string> hint;
    std::string notes_title;
    const char* title;
  } cases[] = {{"  週次定例 ", "予算会議", "週次定例"}, {" \u3000", "予算会議", "予算会議"}, {std::nullopt, " ", "インポートされたメモ"}};
  for (const auto& k : cases) {
    notes_title_ = k.notes_title;
    auto id = import_pasted_text(*db_, runtime_, minutes_, k.hint, std::nullopt);
    ASSERT_TRUE(id.has_value()) << id.error();
    auto c = conn();
    EXPECT_EQ(scalar(c, "SELECT title FROM meetings WHERE id = '" + *id + "'"), k.title);
  }
}

TEST_F(PastedTextTest, AWordOfThePastedTextFindsTheMeetingInBothSearches) {
  // No date in the text: the meeting is dated now, inside the minutes
  // search's window. The word is in the text only, not in the notes.
  const std::string text = "議題\n" + std::string(60, 'b') + "\n\n \n次回はペンギン舎の改修を検討\n" + std::string(60, 'c');
  auto id = import_pasted_text(*db_, runtime_, text, std::nullopt, std::nullopt);
  ASSERT_TRUE(id.has_value()) << id.error();
  auto c = conn();
  auto segments = meetings::get_meeting_segments(c, *id);
  ASSERT_TRUE(segments.has_value()) << segments.error().message();
  std::vector<std::string> texts;
  for (const auto& segment : *segments) texts.push_back(segment.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"議題\n" + std::string(60, 'b'), "次回はペンギン舎の改修を検討\n" + std::string(60, 'c')}));

  auto found = search::search_transcripts(c, "ペンギン", 10);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().meeting_id, *id);

  auto minutes = rag::recent_minutes_matches(c, rag::build_fts_query("ペンギン"), 5);
  ASSERT_TRUE(minutes.has_value()) << minutes.error().message();
  ASSERT_EQ(minutes->size(), 1u);
  EXPECT_EQ(minutes->front().meeting_id, *id);
  EXPECT_EQ(minutes->front().title, "予算会議");  // the final title, not the placeholder of the first save
}

TEST_F(PastedTextTest, FailuresSayWhyAndLeaveNoHalfMeeting) {
  // 99 characters with blank lines around them: refused before anything is written.
  auto short_text = import_pasted_text(*db_, runtime_, "\n\n" + std::string(99, 'a') + "\n", std::nullopt, std::nullopt);
  EXPECT_EQ(short_text.error(), CommandError(ErrorKind::InvalidInput,
                                             "貼り付けたテキストが短すぎます（100文字以上のテキストを貼り付けてください）"));
  EXPECT_TRUE(import_pasted_text(*db_, runtime_, std::string(100, 'a'), std::nullopt, std::nullopt).has_value());

  fail_ = true;
  quil::testing::LogCapture log;
  auto failed = import_pasted_text(*db_, runtime_, minutes_, std::nullopt, std::nullopt);
  EXPECT_EQ(failed.error(), CommandError(ErrorKind::RateLimited, "議事録の生成に失敗しました: all engines failed"));
  auto c = conn();
  EXPECT_EQ(column(c, "SELECT status FROM meetings ORDER BY status"), (std::vector<std::string>{"error", "ready"}));
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM notes"), "1");
  EXPECT_EQ(events_.events().size(), 1u) << "no event for the failed import";
  EXPECT_TRUE(log.contains("import_pasted_text: notes generation failed for ")) << log.text();

  quil::testing::break_lock(*db_);
  EXPECT_EQ(import_pasted_text(*db_, runtime_, minutes_, std::nullopt, std::nullopt).error().text(),
            "DBロックに失敗しました: poisoned lock: another task failed inside");
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM meetings"), "2");
}

TEST_F(PastedTextTest, AReadyImportStartsTheAutomaticTeamShare) {
  std::vector<std::string> started;
  quil::testing::TestFollowUpLane lane([this] { return app::open_store(data_.path()); });
  lane.host().states().manage(std::make_shared<team_share::AutoShareStart>(
      team_share::AutoShareStart{[&](const std::string& id) -> std::expected<void, CommandError> {
        started.push_back(id);
        return {};
      }}));
  auto id = import_pasted_text(*db_, runtime_, minutes_, std::nullopt, std::nullopt);
  ASSERT_TRUE(id.has_value()) << id.error();
  EXPECT_EQ(started, std::vector<std::string>{*id});

  fail_ = true;
  EXPECT_FALSE(import_pasted_text(*db_, runtime_, minutes_, std::nullopt, std::nullopt).has_value());
  EXPECT_EQ(started.size(), 1u) << "a failed import shares nothing";
}

}  // namespace
}  // namespace quil::imports
