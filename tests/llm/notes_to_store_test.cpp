// From a stored meeting's transcript to notes the pages read: the default
// engine against a loopback OpenAI, the notes stored with their engine
// label and read back through get_notes_for_meeting.
#include <gtest/gtest.h>

#include "action_items/tracker.hpp"
#include "app/store.hpp"
#include "db/db.hpp"
#include "meetings/notes_store.hpp"
#include "llm/notes_engine.hpp"
#include "llm_fixture.hpp"
#include "meetings/notes.hpp"
#include "meetings/segments.hpp"
#include "meetings/transcript.hpp"
#include "support/sql.hpp"

namespace quil::llm::test {
namespace {

constexpr std::string_view kStoredMeetingReply = R"({
  "title": " 来期予算の確認 ",
  "tags": ["予算"],
  "action_items": [
    {"assignee": "田中", "task": "見積もりをACMEへ送付する", "context": "予算確定のため", "due": "2026-12-24", "done": false},
    {"assignee": "佐藤", "task": "前回の議事録を共有する", "done": true}
  ],
  "overview": ["来期予算1,200万円を承認", " 採用計画は次回へ持ち越し "],
  "topics": [{"title": "予算", "bullets": ["1,200万円で承認", "見積もりは来週まで"]}],
  "decisions": [{"content": "来期予算を1,200万円とする", "owner": "田中", "context": null}],
  "key_numbers": [{"value": "1,200", "unit": "万円", "context": "来期予算"}],
  "entities": [{"name": "ACME", "type": "company", "role": "顧客企業"}, {"name": "架空商事", "type": "company"}]
})";

class NotesToStoreTest : public LlmServiceTest {
 protected:
  void SetUp() override {
    LlmServiceTest::SetUp();
    env_.unset("QUIL_MEETING_NOTES_LLM");
    env_.unset("QUIL_DEVICE_SYNC");
    use_fake_for("QUIL_OPENAI_BASE_URL");
    env_.set("OPENAI_API_KEY", "sk-openai");
  }
  testing::TempDir data_;
};

// One line per segment: "speaker：text", or the text alone.
std::string transcript_text(const std::vector<meetings::FrontendSegment>& segments) {
  std::string out;
  for (const meetings::FrontendSegment& segment : segments) {
    if (!out.empty()) out += '\n';
    if (segment.speaker) out += *segment.speaker + "：";
    out += segment.text;
  }
  return out;
}

TEST_F(NotesToStoreTest, DefaultEngineNotesAreStoredAndReadBack) {
  fake_.on("POST", "/v1/chat/completions", FakeResponse{.body = testing::openai_reply(std::string(kStoredMeetingReply))});
  auto opened = app::open_store(data_.path());
  ASSERT_TRUE(opened) << opened.error().message();
  db::DbState state(std::move(*opened));
  std::string transcript;
  (void)state.with([&](db::Connection& conn) {
    ASSERT_TRUE(action_items::create_action_items_table(conn));
    testing::exec(conn, "INSERT INTO meetings (id, title, date, participants, status) VALUES "
                        "('m1', NULL, '2026-12-17T10:00:00+09:00', '田中, 佐藤', 'processing')");
    std::vector<meetings::TranscriptSegment> segments = {
        {.speaker = "田中", .start_sec = 0, .end_sec = 5, .text = "来期の予算について確認します。1,200万円でどうでしょう。"},
        {.speaker = "佐藤", .start_sec = 5, .end_sec = 9, .text = "賛成です。前回の議事録は共有済みです。"},
        {.speaker = "田中", .start_sec = 9, .end_sec = 14, .text = "では承認します。見積もりは来週までにACMEへ送ります。"},
        {.start_sec = 14, .end_sec = 18, .text = "採用計画は次回に持ち越しましょう。"},
    };
    ASSERT_TRUE(meetings::insert_segments(conn, "m1", segments));
    auto stored = meetings::get_meeting_segments(conn, "m1");
    ASSERT_TRUE(stored) << stored.error().message();
    transcript = transcript_text(*stored);
  });
  ASSERT_FALSE(transcript.empty());

  NotesServices services{.keychain = keychain_, .notify = [](std::string_view, std::string_view body) {
                           ADD_FAILURE() << "administrator notified: " << body;
                         }};
  auto generated = generate_notes_with_fallback(
      {.meeting_id = "m1", .user_id = "local", .data_dir = data_.path(), .context = {.transcript = transcript}}, services);
  ASSERT_TRUE(generated) << generated.error();
  EXPECT_EQ(generated->engine, "gpt-terse/gpt-5.6-luna");
  std::string user_message = body_of(only_request())["messages"][1]["content"];
  EXPECT_TRUE(user_message.starts_with("【会議日】2026-12-17\n【参加者名簿】田中, 佐藤\n")) << user_message;
  EXPECT_NE(user_message.find("田中：来期の予算について確認します。"), std::string::npos);

  auto stored = state.with([&](db::Connection& conn) { return meetings::store_notes(conn, "m1", generated->notes, generated->engine); });
  ASSERT_TRUE(stored.value()) << stored.value().error();

  auto page = meetings::cmd::get_notes_for_meeting(state, "m1");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(compact_json(*page),
            R"({"summary":["- 来期予算1,200万円を承認","- 採用計画は次回へ持ち越し"],)"
            R"("decisions":["来期予算を1,200万円とする"],)"
            R"("action_items":[{"owner":"田中","task":"見積もりをACMEへ送付する","due":"2026-12-24","done":false},)"
            R"({"owner":"佐藤","task":"前回の議事録を共有する","due":null,"done":true}],)"
            R"("suggestions":[],"open_topics":[],"topics":[{"title":"予算","bullets":["1,200万円で承認","見積もりは来週まで"]}]})");

  (void)state.with([&](db::Connection& conn) {
    EXPECT_EQ(testing::scalar(conn, "SELECT model FROM notes WHERE meeting_id = 'm1'"), "gpt-terse/gpt-5.6-luna");
    EXPECT_EQ(testing::scalar(conn, "SELECT raw_json FROM notes WHERE meeting_id = 'm1'"),
              R"({"title":"来期予算の確認","tags":["予算"],"summary":"- 来期予算1,200万円を承認\n- 採用計画は次回へ持ち越し",)"
              R"("decisions":[{"content":"来期予算を1,200万円とする","owner":"田中","context":null}],)"
              R"("action_items":[{"owner":"田中","task":"見積もりをACMEへ送付する","deadline":"2026-12-24","priority":"medium",)"
              R"("status":"open","description":"予算確定のため","subtasks":[]},)"
              R"({"owner":"佐藤","task":"前回の議事録を共有する","deadline":null,"priority":"medium","status":"completed",)"
              R"("description":null,"subtasks":[]}],)"
              R"("key_numbers":[{"metric":"万円","value":"1,200","context":"来期予算"}],"suggestions":[],)"
              R"("entities":[{"name":"ACME","type":"company","role":"顧客企業"}],)"
              R"("open_questions":[],"risks":[],"open_topics":[],"previous_action_status":[],"sentiment":null,)"
              R"("meeting_type":null,"discussions":[{"topic":"予算","background":null,"key_points":["1,200万円で承認",)"
              R"("見積もりは来週まで"],"rationale":null,"implications":null}],"exec_highlights":[],"quality_notes":[],)"
              R"("custom_sections":[]})");
    EXPECT_EQ(testing::column(conn, "SELECT done FROM action_items_tracker WHERE meeting_id = 'm1' ORDER BY rowid"),
              (std::vector<std::string>{"0", "1"}));
  });
}

}  // namespace
}  // namespace quil::llm::test
