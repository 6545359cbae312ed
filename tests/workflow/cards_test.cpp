// The cards offered for a stored meeting: which ones, in what order, with
// which previews from the notes, the linked-document registry and the
// Slack setting; and the note lines each mapping source type yields.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "meetings/linked_documents.hpp"
#include "meetings/meeting_notes.hpp"
#include "support/app_data.hpp"
#include "support/broken_lock.hpp"
#include "support/meeting_rows.hpp"
#include "support/sql.hpp"
#include "workflow/cards.hpp"

namespace quil::workflow {
namespace {

// Five action items (the second without an owner, one with a blank task),
// three decisions, a participant list of five with an empty piece.
constexpr std::string_view kCardNotes = R"({
  "summary": "予算と採用を確認した。",
  "decisions": [{"content": "予算案を承認する", "owner": "田中"}, {"content": "採用は二名"}, {"content": "次回は金曜"}],
  "action_items": [
    {"task": "見積書を送付する", "owner": "佐藤"},
    {"task": "募集要項を作る"},
    {"task": "  　", "owner": "鈴木"},
    {"task": "会場を予約する", "owner": "山田"},
    {"task": "議事録を共有する", "owner": "田中"},
    {"task": "予算表を更新する", "owner": "佐藤"}
  ]
})";

class WorkflowCardsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = quil::testing::open_store(data_.path());
    quil::testing::insert_meeting_row(conn, {.id = "m 1", .title = "週次定例", .date = "2025-05-13"});
    quil::testing::exec(conn, "UPDATE meetings SET participants = 'a@x.jp, 佐藤,, 鈴木 ,山田、田中, e@y.jp' WHERE id = 'm 1'");
    add_notes(conn, "m 1", kCardNotes);
    state_.emplace(std::move(conn));
  }
  static void add_notes(db::Connection& conn, const std::string& meeting, std::string_view raw) {
    auto stmt = conn.prepare("INSERT INTO notes (id, meeting_id, model, summary, raw_json) VALUES (?1, ?2, 't', '', ?3)");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind_all("n-" + meeting, meeting, std::string(raw)).run());
  }
  template <class F>
  void with_conn(F&& f) {
    auto held = state_->lock();
    ASSERT_TRUE(held);
    f(**held);
  }
  std::vector<WorkflowCard> cards(std::string_view meeting = "m 1", bool slack = false) {
    auto built = build_cards(*state_, meeting, CardInputs{.slack_configured = slack});
    EXPECT_TRUE(built) << built.error().message();
    return built ? *built : std::vector<WorkflowCard>{};
  }
  std::string add_page(const std::string& notion_id, meetings::NotionDocType type = meetings::NotionDocType::Page) {
    std::string id;
    with_conn([&](db::Connection& c) {
      auto made = meetings::insert_target_doc(c, {.user_id = "local", .workspace_id = "w", .notion_doc_id = notion_id,
                                                  .notion_doc_type = type, .title = "開発ログ " + notion_id,
                                                  .url = "https://www.notion.so/x"});
      ASSERT_TRUE(made) << made.error().message();
      id = *made;
    });
    return id;
  }

  quil::testing::AppDataDir data_;
  std::optional<db::DbState> state_;
};

TEST_F(WorkflowCardsTest, ARichMeetingGetsEveryCardWithPreviewsFromItsNotes) {
  const std::string page = add_page("p1");
  std::string section;
  with_conn([&](db::Connection& c) {
    section = *meetings::insert_section(c, {.target_doc_id = page, .block_id = "b1", .level = 2, .title = "進捗"});
    ASSERT_TRUE(meetings::upsert_rule(c, page, "summary", meetings::MappingDest::section(section)));
    ASSERT_TRUE(meetings::upsert_rule(c, page, "decision", meetings::MappingDest::section(section)));
  });
  const auto got = cards("m 1", true);
  OrderedJson json = OrderedJson::array();
  for (const auto& c : got) json.push_back(to_json(c));
  const OrderedJson want = OrderedJson::parse(R"JSON([
    {"id":"action-items-m 1","kind":"action_items","title":"アクションアイテムを Notion のデータベースに投稿（5 件）",
     "destination":"Notion · アクションアイテムのデータベース","detail":"佐藤: 見積書を送付する · ?: 募集要項を作る",
     "default_checked":true,"payload":{"meeting_id":"m 1"},"sent":null},
    {"id":"slack-share-m 1","kind":"slack_share","title":"議事録を Slack に共有","destination":"Slack · 既定のチャンネル",
     "detail":"要約・決定事項 3 件・アクションアイテム 5 件","default_checked":true,"payload":{"meeting_id":"m 1"},
     "sent":null},
    {"id":"calendar-m 1","kind":"calendar_invite","title":"次回の会議の招待をクリップボードにコピー",
     "destination":"カレンダー（ICS · クリップボード）",
     "detail":"Google カレンダーや Outlook に貼り付けて使える ICS 形式の予定をクリップボードにコピーします",
     "default_checked":true,"payload":{"meeting_id":"m 1"},"sent":null},
    {"id":"monthly-update-m 1","kind":"monthly_update","title":"開発ログ p1 に進捗を追記","destination":"Notion · 開発ログ p1",
     "detail":"2 件のマッピングで見出しの下に追記","default_checked":true,
     "payload":{"filter_source":null,"meeting_id":"m 1","target_doc_id":")JSON" + page + R"JSON("},"sent":null},
    {"id":"decision-log-m 1","kind":"decision_log","title":"決定事項を Notion のデータベースに投稿（3 件）",
     "destination":"Notion · 決定事項（設定したデータベース）","detail":"予算案を承認する · 採用は二名",
     "default_checked":true,"payload":{"meeting_id":"m 1"},"sent":null},
    {"id":"followup-email-m 1","kind":"followup_email_draft","title":"フォローアップメールの下書きを Notion に保存",
     "destination":"Notion · 下書き（設定したデータベース）",
     "detail":"宛先: a@x.jp, 佐藤 他 3 名（送信は手動です。文面を確認してください）",
     "default_checked":false,"payload":{"meeting_id":"m 1"},"sent":null}
  ])JSON");
  EXPECT_EQ(json.dump(), want.dump());
}

TEST_F(WorkflowCardsTest, EmptyPiecesAndMissingSettingsLeaveCardsOutOrUnticked) {
  struct Case {
    const char* name;
    std::string notes;
    std::optional<std::string> date;
    std::optional<std::string> participants;
    std::vector<std::string> kinds;
    std::string items_detail, decisions_detail, followup_detail;
    bool items_checked, decisions_checked;
  } cases[] = {
      {"no items, one empty decision, no date", R"({"summary":"","decisions":[{"content":""}]})", std::nullopt,
       std::nullopt, {"action_items", "decision_log", "followup_email_draft"}, "(議事録から抽出されなかった)",
       "(議事録に決定事項なし)", "宛先: 参加者（カレンダー未連携）（送信は手動です。文面を確認してください）", false, true},
      {"two empty decisions, a date of spaces, commas only",
       R"({"summary":"s","decisions":[{"content":""},{"content":""}],"action_items":[{"task":" "}]})", "   ", " , ,",
       {"action_items", "decision_log", "followup_email_draft"}, "(議事録から抽出されなかった)", " · ",
       "宛先: 参加者（カレンダー未連携）（送信は手動です。文面を確認してください）", false, true},
      {"an RFC 3339 date, Japanese commas, three people", R"({"summary":"s"})", "2025-05-13T23:30:00Z",
       "佐藤、鈴木，田中, b@x.jp,c", {"action_items", "calendar_invite", "decision_log", "followup_email_draft"},
       "(議事録から抽出されなかった)", "(議事録に決定事項なし)", "宛先: 佐藤、鈴木，田中, b@x.jp, c（送信は手動です。文面を確認してください）",
       false, false},
      {"a date that does not read", R"({"summary":"s"})", "13/05/2025", "a,b,c,d",
       {"action_items", "decision_log", "followup_email_draft"}, "(議事録から抽出されなかった)", "(議事録に決定事項なし)",
       "宛先: a, b 他 2 名（送信は手動です。文面を確認してください）", false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "case" + std::to_string(++n);
    with_conn([&](db::Connection& conn) {
      quil::testing::insert_meeting_row(conn, {.id = id, .title = "t", .date = c.date});
      auto stmt = conn.prepare("UPDATE meetings SET participants = ?1 WHERE id = ?2");
      ASSERT_TRUE(stmt && stmt->bind_all(c.participants, id).run());
      add_notes(conn, id, c.notes);
    });
    const auto got = cards(id);
    std::vector<std::string> kinds;
    for (const auto& card : got) kinds.emplace_back(to_string(card.kind));
    ASSERT_EQ(kinds, c.kinds);
    EXPECT_EQ(got.front().detail, c.items_detail);
    EXPECT_EQ(got.front().title, "アクションアイテムを Notion のデータベースに投稿（0 件）");
    EXPECT_EQ(got.front().default_checked, c.items_checked);
    EXPECT_EQ(got[got.size() - 2].detail, c.decisions_detail);
    EXPECT_EQ(got[got.size() - 2].default_checked, c.decisions_checked);
    EXPECT_EQ(got.back().detail, c.followup_detail);
    EXPECT_FALSE(got.back().default_checked);
  }
}

TEST_F(WorkflowCardsTest, OnlyASinglePageDocumentGetsTheProgressCard) {
  const auto has_progress = [this] {
    for (const auto& c : cards()) {
      if (c.kind == CardKind::MonthlyUpdate) return std::optional<WorkflowCard>(c);
    }
    return std::optional<WorkflowCard>();
  };
  EXPECT_FALSE(has_progress());
  add_page("db1", meetings::NotionDocType::Database);
  add_page("db2", meetings::NotionDocType::Database);
  EXPECT_FALSE(has_progress());
  add_page("p1");
  auto card = has_progress();
  ASSERT_TRUE(card);
  EXPECT_EQ(card->detail, kNoMappingDetail);
  EXPECT_FALSE(card->default_checked);
  add_page("p2");
  EXPECT_FALSE(has_progress());
}

TEST_F(WorkflowCardsTest, UnreadableNotesGiveNoCardsAndAMissingMeetingIsAnError) {
  with_conn([](db::Connection& c) {
    quil::testing::insert_meeting_row(c, {.id = "null-notes"});
    quil::testing::exec(c, "INSERT INTO notes (id, meeting_id, model, summary, raw_json) VALUES ('nn', 'null-notes', 't', '', NULL)");
    quil::testing::insert_meeting_row(c, {.id = "bad-notes"});
    add_notes(c, "bad-notes", "{not json");
    // Notes whose meeting row is gone (written as an older store could leave them).
    quil::testing::exec(c, "PRAGMA foreign_keys = OFF");
    add_notes(c, "gone", R"({"summary":"s"})");
    quil::testing::exec(c, "PRAGMA foreign_keys = ON");
  });
  for (const char* id : {"null-notes", "bad-notes", "no-such-meeting"}) EXPECT_TRUE(cards(id).empty()) << id;
  auto gone = build_cards(*state_, "gone", {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "Meeting not found: Query returned no rows");
  EXPECT_EQ(gone.error().kind, ErrorKind::NotFound);
  quil::testing::break_lock(*state_);
  EXPECT_EQ(build_cards(*state_, "m 1", {}).error().message(), "DB lock poisoned: poisoned lock: another task failed inside");
}

TEST(WorkflowSourceContent, EachSourceTypeGivesItsLines) {
  auto notes = meetings::read_meeting_notes(R"({
    "summary": "要約",
    "decisions": [{"content": "A", "owner": ""}, {"content": "B", "owner": "田中"}, {"content": "C"}],
    "action_items": [{"task": "T1", "owner": "佐藤", "deadline": "金曜"}, {"task": "T2"}],
    "discussions": [{"topic": "採用", "background": "二名"}, {"topic": "予算", "background": ""}, {"topic": "会場"}],
    "key_numbers": [{"metric": "売上", "value": "10", "context": "前年比"}, {"value": "3", "context": "件"}],
    "open_questions": ["Q1"], "risks": ["R1", "R2"]
  })");
  ASSERT_TRUE(notes) << notes.error().message();
  const struct {
    const char* type;
    std::vector<std::string> lines;
  } cases[] = {
      {"summary", {"要約"}},
      {"decision", {"[] A", "[田中] B", "C"}},
      {"action_items", {"[佐藤] T1 (期限: 金曜)", "[?] T2"}},
      {"progress", {"採用: 二名", "予算", "会場"}},
      {"metric", {"売上: 10 — 前年比", "値: 3 — 件"}},
      {"plan", {"Q1"}},
      {"issue", {"R1", "R2"}},
      {"Summary", {}},
      {"decisions", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(source_to_content(c.type, *notes), c.lines) << c.type;
  meetings::MeetingNotes empty;
  EXPECT_TRUE(source_to_content("summary", empty).empty());
}

}  // namespace
}  // namespace quil::workflow
