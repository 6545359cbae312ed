// The action items as the pages change them, and what a new save of a
// meeting's notes keeps of that work.
#include <gtest/gtest.h>

#include "action_items/commands.hpp"
#include "action_items/item_views.hpp"
#include "action_items/priorities.hpp"
#include "action_items/tracker.hpp"
#include "app/store.hpp"
#include "meetings/notes_store.hpp"
#include "meetings/meetings.hpp"
#include "security/encryption.hpp"
#include "support/broken_lock.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::action_items {
namespace {

using quil::testing::exec;
using quil::testing::scalar;
using meetings::ActionItem;

db::Connection open_tracker(const quil::testing::TempDir& dir) {
  auto conn = app::open_store(dir.path());
  if (!conn) throw std::runtime_error(conn.error().message());
  if (auto created = create_action_items_table(*conn); !created) throw std::runtime_error(created.error());
  exec(*conn, "INSERT INTO meetings (id, title, date) VALUES ('m1', '週次定例', '2025-03-03T10:00:00+00:00'), "
              "('m2', '採用面談', '2025-03-04T10:00:00+00:00')");
  return std::move(*conn);
}

class ActionItemStore : public ::testing::Test {
 protected:
  void save_notes(std::vector<ActionItem> items, std::string_view meeting = "m1") {
    auto saved = meetings::store_notes(conn(), meeting, meetings::MeetingNotes{.summary = "要約", .action_items = items},
                                      "claude");
    ASSERT_TRUE(saved) << saved.error();
  }
  std::vector<ActionItemView> meeting_items(std::string_view meeting = "m1") {
    auto items = get_items_by_meeting(conn(), meeting);
    EXPECT_TRUE(items) << items.error();
    return items.value_or(std::vector<ActionItemView>{});
  }
  // The shared connection, borrowed for one statement or store call.
  db::Connection& conn() {
    held_.reset();
    held_.emplace(*state_.lock());
    return **held_;
  }
  void release() { held_.reset(); }

  quil::testing::TempDir dir_;
  db::DbState state_{open_tracker(dir_)};
  std::optional<util::Guarded<db::Connection>::Lock> held_;
};

TEST_F(ActionItemStore, NotesSavedAgainKeepTheUsersWorkOnTheSameItems) {
  save_notes({{.owner = "田中", .task = "見積もり送付", .deadline = "2025-03-07"},
              {.task = "資料作成", .deadline = "2025-03-08"},
              {.task = "確認", .deadline = "2025-03-09"},
              {.task = "議事録共有"}});
  const std::vector<ActionItemView> before = meeting_items();
  ASSERT_EQ(before.size(), 4u);
  const std::string quote = before[0].id, deck = before[1].id, check = before[2].id;
  ASSERT_TRUE(mark_done(conn(), quote, true));
  ASSERT_TRUE(set_user_action_meta(conn(), quote, "先方へ", R"([{"title":"作成","done":true}])"));
  ASSERT_TRUE(update_item(conn(), deck, "資料作成", "佐藤", "2025-03-20", "high", "営業"));
  ASSERT_TRUE(set_scheduled(conn(), check, "2025-03-05T09:00"));
  release();
  ASSERT_TRUE(set_task_user_rank(state_, check, 1));

  // The model spaces the quote's task anew, swaps the deck and the check,
  // and adds an item it reports finished.
  save_notes({{.owner = "田中", .task = "見積もり 送付", .deadline = "2025-03-07"},
              {.task = "確認", .deadline = "2025-03-11"},
              {.task = " 資料作成", .deadline = "2025-03-10"},
              {.task = "議事録共有"},
              {.task = "契約書レビュー", .status = "完了"}});
  const std::vector<ActionItemView> after = meeting_items();
  ASSERT_EQ(after.size(), 5u);
  struct Expected {
    std::string_view task;
    std::string id;  // empty: a new item
    std::string_view assignee;
    std::optional<std::string> deadline;
    bool done;
    std::string_view priority;
    std::optional<std::string> project, description, scheduled_at;
    size_t subtasks;
  } expected[] = {
      // matched by its wording, white space aside: the notes' new text, the user's done mark and details
      {"見積もり 送付", quote, "田中", "2025-03-07", true, "medium", std::nullopt, "先方へ", std::nullopt, 1},
      // matched by text: untouched fields follow the notes; the schedule stays
      {"確認", check, "", "2025-03-11", false, "medium", std::nullopt, std::nullopt, "2025-03-05T09:00", 0},
      // matched by text: the user's edits win over the notes' new deadline
      {"資料作成", deck, "佐藤", "2025-03-20", false, "high", "営業", std::nullopt, std::nullopt, 0},
      {"議事録共有", before[3].id, "", std::nullopt, false, "medium", std::nullopt, std::nullopt, std::nullopt, 0},
      {"契約書レビュー", "", "", std::nullopt, true, "medium", std::nullopt, std::nullopt, std::nullopt, 0},
  };
  for (size_t i = 0; i < after.size(); ++i) {
    SCOPED_TRACE(expected[i].task);
    const ActionItemView& item = after[i];
    EXPECT_EQ(item.task, expected[i].task);
    if (expected[i].id.empty()) {
      for (const ActionItemView& old : before) EXPECT_NE(item.id, old.id);
    } else {
      EXPECT_EQ(item.id, expected[i].id);
    }
    EXPECT_EQ(item.assignee, expected[i].assignee);
    EXPECT_EQ(item.deadline, expected[i].deadline);
    EXPECT_EQ(item.done, expected[i].done);
    EXPECT_EQ(item.priority, expected[i].priority);
    EXPECT_EQ(item.project, expected[i].project);
    EXPECT_EQ(item.description, expected[i].description);
    EXPECT_EQ(item.scheduled_at, expected[i].scheduled_at);
    EXPECT_EQ(item.subtasks.size(), expected[i].subtasks);
  }
  // The rank keyed by the item's id still finds it.
  EXPECT_EQ(scalar(conn(), fmt::format("SELECT user_rank FROM task_priority WHERE action_item_id = '{}'", check)), "1");
  EXPECT_EQ(scalar(conn(), "SELECT COUNT(*) FROM action_item_user_marks"), "2");
}

// Regenerated notes drop the first of four items and bring a new one: every
// item keeps its own id and the user's work, the dropped one takes its
// state with it, and the new one keeps its own text.
TEST_F(ActionItemStore, RegeneratedNotesThatDropAnItemShiftNobodysWorkOntoANeighbour) {
  save_notes({{.task = "会場予約"}, {.task = "見積もり送付"}, {.task = "日程調整"}, {.task = "議事録共有"}});
  const std::vector<ActionItemView> before = meeting_items();
  ASSERT_EQ(before.size(), 4u);
  ASSERT_TRUE(mark_done(conn(), before[0].id, true));
  ASSERT_TRUE(update_item(conn(), before[1].id, "見積書を先方へ送付", "佐藤", "2025-03-20", "high", std::nullopt));
  ASSERT_TRUE(mark_done(conn(), before[2].id, true));

  save_notes({{.task = "見積もり　送付"}, {.task = "契約書レビュー"}, {.task = "日程調整"}, {.task = "議事録共有"}});
  const std::vector<ActionItemView> after = meeting_items();
  ASSERT_EQ(after.size(), 4u);
  struct Expected {
    std::string_view task;
    std::string id;  // empty: a new item
    std::string_view assignee;
    bool done;
  } expected[] = {
      {"見積書を先方へ送付", before[1].id, "佐藤", false},  // the edit, found through the model's own wording
      {"契約書レビュー", "", "", false},
      {"日程調整", before[2].id, "", true},
      {"議事録共有", before[3].id, "", false},
  };
  for (size_t i = 0; i < after.size(); ++i) {
    SCOPED_TRACE(expected[i].task);
    EXPECT_EQ(after[i].task, expected[i].task);
    EXPECT_EQ(after[i].assignee, expected[i].assignee);
    EXPECT_EQ(after[i].done, expected[i].done);
    if (expected[i].id.empty()) {
      for (const ActionItemView& old : before) EXPECT_NE(after[i].id, old.id);
    } else {
      EXPECT_EQ(after[i].id, expected[i].id);
    }
  }
  EXPECT_EQ(scalar(conn(), fmt::format("SELECT COUNT(*) FROM action_item_user_marks WHERE action_item_id = '{}'",
                                       before[0].id)),
            "0");

  // Saved once more, the edited item is still found by the model's wording.
  save_notes({{.task = "見積もり送付"}, {.task = "日程調整"}});
  const std::vector<ActionItemView> again = meeting_items();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].id, before[1].id);
  EXPECT_EQ(again[0].task, "見積書を先方へ送付");
  EXPECT_EQ(again[1].id, before[2].id);
  EXPECT_TRUE(again[1].done);
}

// An item is the same item when its text differs only in width, letter case
// or white space; any other change of wording makes it a new item.
TEST_F(ActionItemStore, AnItemIsMatchedByItsTextIgnoringWidthCaseAndWhiteSpace) {
  struct Case {
    const char* saved;
    const char* regenerated;
    bool same;
  } cases[] = {
      {"Slack に議事録を共有", "SLACKに議事録を共有", true},
      {"ｱﾝｹｰﾄ集計", "アンケート集計", true},
      {"ＰＤＦを送る", "pdfを送る", true},
      {" 予算の確認 ", "予算の\u3000確認", true},
      {"見積もり送付", "見積書送付", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.saved);
    save_notes({{.task = c.saved}});
    const std::string id = meeting_items()[0].id;
    ASSERT_TRUE(mark_done(conn(), id, true));
    save_notes({{.task = c.regenerated}});
    const std::vector<ActionItemView> items = meeting_items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].task, c.regenerated);
    EXPECT_EQ(items[0].id == id, c.same);
    EXPECT_EQ(items[0].done, c.same);
    save_notes({});
  }
}

TEST_F(ActionItemStore, ReopeningStaysAcrossASaveWhileUntouchedItemsFollowTheNotes) {
  save_notes({{.task = "発注", .status = "done"}, {.task = "検収", .status = "done"}});
  std::vector<ActionItemView> items = meeting_items();
  ASSERT_TRUE(mark_done(conn(), items[0].id, false));  // the user says it is not finished after all
  save_notes({{.task = "発注", .status = "completed"}, {.task = "検収", .status = "open"}});
  items = meeting_items();
  EXPECT_FALSE(items[0].done);
  EXPECT_FALSE(items[1].done);
  save_notes({});
  EXPECT_TRUE(meeting_items().empty());
  EXPECT_EQ(scalar(conn(), "SELECT COUNT(*) FROM action_item_user_marks"), "0");  // no mark outlives its item
}

TEST_F(ActionItemStore, ManualItemsAndOtherMeetingsAreNeverTouchedByASave) {
  save_notes({{.task = "面接日程調整"}}, "m2");
  release();
  auto manual = cmd::create_action_item(state_, "請求書の確認", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(manual) << manual.error();
  save_notes({{.task = "面接日程調整"}});
  save_notes({});
  auto listed = get_items_by_meeting(conn(), kManualMeetingId);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  const ActionItemView& item = listed->front();
  EXPECT_EQ(item.id, manual->get<std::string>());
  EXPECT_EQ(item.id.size(), 36u);
  EXPECT_EQ(item.meeting_title, "手動作成");
  EXPECT_EQ(item.meeting_date, std::nullopt);
  EXPECT_EQ(item.assignee, "");
  EXPECT_EQ(item.priority, "medium");
  EXPECT_FALSE(item.done);
  EXPECT_EQ(meeting_items("m2").size(), 1u);
}

TEST_F(ActionItemStore, WritersRefuseUnknownIdsAndBlankTasks) {
  release();
  auto blank = cmd::create_action_item(state_, " \u3000 ", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "タスク内容が空です");
  EXPECT_EQ(scalar(conn(), "SELECT COUNT(*) FROM action_items_tracker"), "0");
  const std::string missing = "アクションアイテムが見つかりません: nope";
  EXPECT_EQ(update_item(conn(), "nope", "t", "", std::nullopt, "low", std::nullopt).error(), missing);
  EXPECT_EQ(mark_done(conn(), "nope", true).error(), missing);
  EXPECT_EQ(set_scheduled(conn(), "nope", "2025-03-05").error(), missing);
  EXPECT_EQ(delete_item(conn(), "nope").error(), missing);
  release();
  EXPECT_TRUE(cmd::update_action_meta(state_, "nope", "d", {{"t", false}}));  // no row, no error
}

TEST_F(ActionItemStore, ScheduleAndDetailsAreTrimmedAndBlankClears) {
  std::string id = *create_manual_item(conn(), "資料", "", std::nullopt, "", std::nullopt);
  release();
  ASSERT_TRUE(cmd::set_action_scheduled(state_, id, "  2025-03-05T09:00  "));
  EXPECT_EQ(meeting_items("manual")[0].scheduled_at, "2025-03-05T09:00");
  release();
  ASSERT_TRUE(cmd::set_action_scheduled(state_, id, "   "));
  EXPECT_EQ(meeting_items("manual")[0].scheduled_at, std::nullopt);
  release();
  ASSERT_TRUE(cmd::update_action_meta(state_, id, "  説明  ", {{" ", true}, {"下書き", false}}));
  ActionItemView item = meeting_items("manual")[0];
  EXPECT_EQ(item.description, "説明");
  EXPECT_EQ(item.subtasks, (std::vector<meetings::SubTask>{{"下書き", false}}));
  release();
  ASSERT_TRUE(cmd::update_action_meta(state_, id, " ", {{"  ", false}}));
  item = meeting_items("manual")[0];
  EXPECT_EQ(item.description, std::nullopt);
  EXPECT_TRUE(item.subtasks.empty());
  EXPECT_EQ(scalar(conn(), "SELECT COALESCE(subtasks_json, '<null>') FROM action_items_tracker"), "<null>");
}

TEST_F(ActionItemStore, ListsFilterByAssigneeCompanyTrashAndOverdue) {
  save_notes({{.owner = "田中", .task = "a", .deadline = "2000-01-01"}, {.owner = "田中 ", .task = "b"}});
  save_notes({{.owner = "田中", .task = "c", .deadline = "2000-01-02"}, {.owner = "佐藤", .task = "d"}}, "m2");
  exec(conn(), "INSERT INTO entities (id, name, entity_type, aliases) VALUES ('e1', '大山商事', 'company', '[]');"
               "INSERT INTO entity_mentions (entity_id, meeting_id) VALUES ('e1', 'm2'), ('e1', 'm2')");
  auto tasks = [](const auto& items) {
    std::vector<std::string> out;
    for (const ActionItemView& item : *items) out.push_back(item.task);
    return out;
  };
  EXPECT_EQ(tasks(get_items_by_assignee(conn(), "田中")), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(tasks(get_items_by_company(conn(), "e1")), (std::vector<std::string>{"c", "d"}));
  auto overdue = get_overdue_items(conn());
  EXPECT_EQ(tasks(overdue), (std::vector<std::string>{"a", "c"}));
  for (const ActionItemView& item : *overdue) EXPECT_TRUE(item.overdue && !item.done);

  exec(conn(), "UPDATE meetings SET deleted_at = '2025-03-05T00:00:00+00:00' WHERE id = 'm2'");
  EXPECT_EQ(tasks(get_all_items(conn())), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(tasks(get_overdue_items(conn())), (std::vector<std::string>{"a"}));
  EXPECT_EQ(tasks(get_items_by_company(conn(), "e1")), std::vector<std::string>{});
  EXPECT_EQ(tasks(get_items_by_meeting(conn(), "m2")), (std::vector<std::string>{"c", "d"}));
}

TEST_F(ActionItemStore, EveryListNamesTheMeetingByItsCurrentTitle) {
  save_notes({{.owner = "田中", .task = "a", .deadline = "2000-01-01"}});
  save_notes({{.owner = "田中", .task = "b"}}, "m2");
  ASSERT_TRUE(create_manual_item(conn(), "c", "田中", std::nullopt, "medium", std::nullopt));
  ASSERT_TRUE(meetings::update_meeting_title_by_user(conn(), "m1", "週次定例(改)"));
  exec(conn(), "UPDATE meetings SET title = NULL WHERE id = 'm2'");
  using Titles = std::vector<std::pair<std::string, std::string>>;
  auto titles = [](const auto& items) {
    EXPECT_TRUE(items) << items.error();
    Titles out;
    for (const ActionItemView& item : *items) out.emplace_back(item.task, item.meeting_title);
    return out;
  };
  // A meeting without a title, and the manual items' missing meeting, keep
  // the name stored with the item.
  const Titles all{{"a", "週次定例(改)"}, {"b", "採用面談"}, {"c", "手動作成"}};
  EXPECT_EQ(titles(get_all_items(conn())), all);
  EXPECT_EQ(titles(get_items_by_assignee(conn(), "田中")), all);
  EXPECT_EQ(titles(get_items_by_meeting(conn(), "m1")), (Titles{{"a", "週次定例(改)"}}));
  EXPECT_EQ(titles(get_overdue_items(conn())), (Titles{{"a", "週次定例(改)"}}));
}

TEST_F(ActionItemStore, EditsAndCarriedItemsStayEncryptedWhileEncryptionIsOn) {
  ASSERT_TRUE(security::migrate_encryption_columns(conn()));
  auto key = db::EncryptionKey::generate();
  ASSERT_TRUE(key);
  security::install_field_key(conn(), std::move(*key));
  save_notes({{.owner = "田中", .task = "秘密の見積もり"}});
  const std::string id = meeting_items()[0].id;
  ASSERT_TRUE(update_item(conn(), id, "社外秘の資料", "佐藤", std::nullopt, "high", std::nullopt));
  save_notes({{.owner = "田中", .task = "秘密の見積もり"}});  // found by the notes' wording kept for it; the edit wins
  const std::vector<ActionItemView> items = meeting_items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, id);
  EXPECT_EQ(items[0].task, "社外秘の資料");
  EXPECT_EQ(items[0].assignee, "佐藤");
  EXPECT_EQ(scalar(conn(), "SELECT COUNT(*) FROM action_items_tracker WHERE task LIKE '%社外秘%' "
                           "OR task LIKE '%秘密%' OR assignee IN ('佐藤', '田中')"),
            "0");
  EXPECT_EQ(scalar(conn(), "SELECT COUNT(*) FROM action_item_user_marks WHERE notes_task_nonce IS NULL "
                           "OR notes_task LIKE '%秘密%'"),
            "0");
}

TEST_F(ActionItemStore, BrokenLockIsReportedByEveryCommand) {
  release();
  quil::testing::break_lock(state_);
  EXPECT_EQ(cmd::create_action_item(state_, "t", std::nullopt, std::nullopt, std::nullopt, std::nullopt).error().text(),
            "Lock error: poisoned lock: another task failed inside");
  EXPECT_EQ(set_task_user_rank(state_, "a", 1).error(),
            (CommandError{ErrorKind::Storage, "Lock error: poisoned lock: another task failed inside"}));
}

}  // namespace
}  // namespace quil::action_items
