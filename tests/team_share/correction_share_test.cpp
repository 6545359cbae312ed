// The team's copy of a meeting follows the user's corrections of its notes,
// transcript and speakers, against the loopback team backend. The delayed
// sends are held here and run by hand, so nothing waits for real time.
#include "team_share/correction_share.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "action_items/tracker.hpp"
#include "meetings/notes.hpp"
#include "meetings/notes_store.hpp"
#include "meetings/segments.hpp"
#include "pipeline/speaker_rename.hpp"
#include "team_fixture.hpp"
#include "team_share/share.hpp"

namespace quil::team_share {
namespace {

using fixture::json;
using namespace fixture::paths;

class CorrectionShareTest : public fixture::TeamTest {
 protected:
  void SetUp() override {
    fixture::TeamTest::SetUp();
    shares_ = std::make_shared<CorrectionShares>(
        [this](std::chrono::seconds delay, std::function<void()> task) {
          delays_.push_back(delay);
          waiting_.push_back(std::move(task));
        },
        [this](const std::string& meeting_id) {
          auto sent = resend_share_if_shared(states(), meeting_id);
          outcomes_.push_back(sent ? (*sent ? "sent" : "not shared") : sent.error().text());
        });
    set_correction_shares(shares_);
  }
  void TearDown() override { set_correction_shares({}); }

  // A ready meeting as the recogniser and the notes model left it: a list
  // marker in the summary, a placeholder speaker, a misheard line.
  void add_processed_meeting(const std::string& id) {
    add_meeting({.id = id, .title = "予算会議"});
    exec("INSERT INTO notes (id, meeting_id, model, summary, decisions, action_items, suggestions) VALUES ('n-" + id +
         "', '" + id + "', 'test', '- ', '[]', '[{\"task\":\"見積もり\",\"owner\":\"Speaker 1\"}]', '[]');"
         "INSERT INTO segments (meeting_id, speaker, start_sec, end_sec, text) VALUES "
         "('" + id + "', 'Speaker 1', 1.0, 4.0, '予算はいちわりぞう'), ('" + id + "', 'Speaker 2', 5.0, 8.0, '了解です');");
  }
  int64_t first_segment(const std::string& id) {
    return on_store([&](db::Connection& c) {
      return std::stoll(quil::testing::scalar(c, "SELECT id FROM segments WHERE meeting_id = '" + id +
                                                     "' ORDER BY start_sec LIMIT 1"));
    });
  }
  // Runs what waits, as the application's timer would once each delay passed.
  void run_waiting() {
    auto tasks = std::move(waiting_);
    waiting_.clear();
    for (auto& task : tasks) task();
  }

  std::shared_ptr<CorrectionShares> shares_;
  std::vector<std::chrono::seconds> delays_;
  std::vector<std::function<void()>> waiting_;
  std::vector<std::string> outcomes_;
};

// A burst of corrections of every kind, typed and saved as it is typed,
// reaches the team once, with the corrected texts, in the workspace the
// meeting is in; the workspace the user shared to last stays the default.
TEST_F(CorrectionShareTest, ABurstOfCorrectionsSendsTheCorrectedCopyOnce) {
  fake_.add_workspace("ws-b", "開発部");
  fake_.add_member("ws-b", fixture::kUser, "member");
  add_processed_meeting("m1");
  add_meeting({.id = "m2"});
  ASSERT_TRUE(call("team_share_meeting", {{"meetingId", "m1"}, {"workspaceId", "ws-a"}}).has_value());
  ASSERT_TRUE(call("team_share_meeting", {{"meetingId", "m2"}, {"workspaceId", "ws-b"}}).has_value());
  const size_t upserts_before = requests_to(kSharePath).size();

  for (const char* typed : {"予算", "予算は一割", "予算は一割増で合意"}) {
    ASSERT_TRUE(meetings::update_note_field(db(), "m1", "summary", typed));
  }
  for (auto [segment, name] : {std::pair{first_segment("m1"), "田中"}, std::pair{first_segment("m1") + 1, "佐藤"}}) {
    auto renamed = pipeline::update_segment_speaker(db(), segment, name);
    ASSERT_TRUE(renamed.has_value()) << renamed.error();
  }
  const int64_t first = first_segment("m1");
  on_store([&](db::Connection& c) { ASSERT_TRUE(meetings::update_segment_text(c, first, "予算は一割増")); });
  ASSERT_EQ(waiting_.size(), 6u) << "each correction waits for the burst to pause";
  for (auto delay : delays_) EXPECT_GE(delay, std::chrono::seconds(1));
  run_waiting();

  EXPECT_EQ(outcomes_, std::vector<std::string>{"sent"});
  auto sent = requests_to(kSharePath);
  int upserts = 0;
  for (size_t i = upserts_before; i < sent.size(); ++i) upserts += sent[i].method == "POST" ? 1 : 0;
  EXPECT_EQ(upserts, 1);
  auto row = fake_.shared_meeting("m1").value();
  EXPECT_EQ(row["workspace_id"], "ws-a");
  EXPECT_EQ(row["status"], "active");
  EXPECT_EQ(row["notes_json"]["summary"], json::array({"予算は一割増で合意"}));
  ASSERT_EQ(row["transcript_json"].size(), 2u);
  EXPECT_EQ(row["transcript_json"][0]["speaker"], "田中");
  EXPECT_EQ(row["transcript_json"][0]["text"], "予算は一割増");
  EXPECT_EQ(row["transcript_json"][1]["speaker"], "佐藤");
  auto last = on_store([](db::Connection& c) {
    return quil::testing::scalar(c, "SELECT value FROM preferences WHERE key = 'last_shared_workspace_id'");
  });
  EXPECT_EQ(last, R"("ws-b")");

  // A correction after the burst is a burst of its own.
  ASSERT_TRUE(meetings::update_note_field(db(), "m1", "summary", "予算は一割増で合意した"));
  run_waiting();
  EXPECT_EQ(outcomes_, (std::vector<std::string>{"sent", "sent"}));
  EXPECT_EQ(fake_.shared_meeting("m1").value()["notes_json"]["summary"], json::array({"予算は一割増で合意した"}));
}

// A speaker renamed across the whole meeting reaches the team's copy as the
// other corrections do: once, with the new name on every line it spoke and
// on the action items it owns.
TEST_F(CorrectionShareTest, ASpeakerRenamedAcrossTheMeetingSendsTheCopyAgain) {
  // The rename also renames the tracked action items, as in the application.
  on_store([](db::Connection& c) { ASSERT_TRUE(action_items::create_action_items_table(c).has_value()); });
  add_processed_meeting("m1");
  exec("INSERT INTO segments (meeting_id, speaker, start_sec, end_sec, text) VALUES "
       "('m1', 'Speaker 1', 9.0, 12.0, '来週までに見積もります');");
  ASSERT_TRUE(call("team_share_meeting", {{"meetingId", "m1"}, {"workspaceId", "ws-a"}}).has_value());
  const size_t upserts_before = requests_to(kSharePath).size();

  auto renamed = pipeline::update_speaker_name(db(), "m1", "Speaker 1", "田中");
  ASSERT_TRUE(renamed.has_value()) << renamed.error();
  EXPECT_EQ(*renamed, 2u);
  ASSERT_EQ(waiting_.size(), 1u);
  run_waiting();

  EXPECT_EQ(outcomes_, std::vector<std::string>{"sent"});
  auto sent = requests_to(kSharePath);
  int upserts = 0;
  for (size_t i = upserts_before; i < sent.size(); ++i) upserts += sent[i].method == "POST" ? 1 : 0;
  EXPECT_EQ(upserts, 1);
  auto row = fake_.shared_meeting("m1").value();
  std::vector<std::string> speakers;
  for (const auto& line : row["transcript_json"]) speakers.push_back(line["speaker"]);
  EXPECT_EQ(speakers, (std::vector<std::string>{"田中", "Speaker 2", "田中"}));
  EXPECT_EQ(row["notes_json"]["action_items"][0]["owner"], "田中");
}

// Only a meeting the team can see now is sent again: one never shared and
// one withdrawn are left alone, and a signed-out user sends nothing.
TEST_F(CorrectionShareTest, OnlyAMeetingSharedNowIsSentAgain) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> before;
    std::string outcome;
    bool upserted;
  };
  const Case cases[] = {
      {"shared", [&](const std::string& id) {
         ASSERT_TRUE(call("team_share_meeting", {{"meetingId", id}, {"workspaceId", "ws-a"}}).has_value());
       }, "sent", true},
      {"never shared", [](const std::string&) {}, "not shared", false},
      {"withdrawn", [&](const std::string& id) {
         ASSERT_TRUE(call("team_share_meeting", {{"meetingId", id}, {"workspaceId", "ws-a"}}).has_value());
         ASSERT_TRUE(call("team_unshare_meeting", {{"meetingId", id}}).has_value());
       }, "not shared", false},
      {"signed out", [&](const std::string& id) {
         ASSERT_TRUE(call("team_share_meeting", {{"meetingId", id}, {"workspaceId", "ws-a"}}).has_value());
         sign_out();
       }, std::string(kSignInRequired), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "m" + std::to_string(++n);
    sign_in(fixture::kToken, fixture::kUser);
    add_processed_meeting(id);
    c.before(id);
    const size_t before = requests_to(kSharePath).size();
    outcomes_.clear();
    ASSERT_TRUE(meetings::update_note_field(db(), id, "summary", "訂正した要約"));
    run_waiting();
    EXPECT_EQ(outcomes_, std::vector<std::string>{c.outcome});
    bool upserted = false;
    auto sent = requests_to(kSharePath);
    for (size_t i = before; i < sent.size(); ++i) upserted = upserted || sent[i].method == "POST";
    EXPECT_EQ(upserted, c.upserted);
  }
}

// What is no correction of the user's starts nothing: notes the model wrote,
// a transcript stored whole, a correction of a meeting in the trash.
TEST_F(CorrectionShareTest, OnlyTheUsersCorrectionsOutsideTheTrashCount) {
  add_processed_meeting("m1");
  add_meeting({.id = "gone", .deleted_at = "2026-12-01T00:00:00+00:00"});
  exec("INSERT INTO notes (id, meeting_id, model, summary, decisions, action_items, suggestions) "
       "VALUES ('n-gone', 'gone', 'test', '- ', '[]', '[]', '[]');");
  on_store([](db::Connection& c) {
    meetings::MeetingNotes notes;
    notes.summary = "生成された要約";
    ASSERT_TRUE(meetings::store_notes(c, "m1", notes, "model"));
    const std::vector<meetings::TranscriptSegment> segments{{"Speaker 1", 0.0, 1.0, "こんにちは"}};
    ASSERT_TRUE(meetings::insert_segments(c, "m1", segments));
  });
  ASSERT_TRUE(meetings::update_note_field(db(), "gone", "summary", "ゴミ箱の会議"));
  EXPECT_TRUE(waiting_.empty());
}

}  // namespace
}  // namespace quil::team_share
