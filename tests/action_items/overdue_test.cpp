// Overdue reminders on an injected clock.
#include "action_items/overdue.hpp"

#include <gtest/gtest.h>

#include "action_items/tracker.hpp"
#include "app/store.hpp"
#include "support/log_capture.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::action_items {
namespace {

using quil::testing::exec;
using quil::testing::scalar;
using Clock = std::chrono::system_clock;

constexpr int64_t kNow = 1'900'000'000;  // the cycle's "now", seconds since 1970

class OverdueReminder : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = app::open_store(dir_.path());
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_TRUE(create_action_items_table(*conn));
    exec(*conn, "INSERT INTO meetings (id, title) VALUES ('m1', '定例'), ('gone', '削除済み');"
                "UPDATE meetings SET deleted_at = '2025-01-01' WHERE id = 'gone';"
                "INSERT INTO action_items_tracker (id, meeting_id, task, deadline, done) VALUES "
                "('trashed', 'gone', '捨てた会議の件', '2000-01-01', 0), ('finished', 'm1', '済み', '2000-01-01', 1),"
                "('today', 'm1', '今日まで', strftime('%Y-%m-%d', 'now'), 0),"
                "('later', 'm1', '期限は日本語', '来週中', 0)");
  }
  db::Connection open() {
    auto conn = app::open_store(dir_.path());
    if (!conn) throw std::runtime_error(conn.error().message());
    return std::move(*conn);
  }
  void add_overdue(std::string_view id, std::string_view task, std::string_view deadline = "2000-01-01") {
    db::Connection conn = open();
    ASSERT_TRUE(insert_action_item(conn, id, kManualMeetingId, kManualMeetingTitle, "", task, std::string(deadline),
                                   "", "open", std::nullopt));
  }
  std::expected<void, std::string> cycle(int64_t now = kNow) {
    OverdueServices services{.open = [this] { return app::open_store(dir_.path()); },
                             .notify = [this](std::string_view title, std::string_view body) {
                               shown_.emplace_back(std::string(title) + " / " + std::string(body));
                               return std::expected<void, std::string>{};
                             }};
    return check_and_notify(services, Clock::time_point(std::chrono::seconds(now)));
  }
  void set_pref(std::string_view key, std::string_view value) {
    run(fmt::format("INSERT OR REPLACE INTO preferences (key, value) VALUES ('{}', '{}')", key, value));
  }
  void run(std::string_view sql) {
    db::Connection conn = open();
    exec(conn, sql);
  }
  std::string query(std::string_view sql) {
    db::Connection conn = open();
    return scalar(conn, sql);
  }

  quil::testing::TempDir dir_;
  std::vector<std::string> shown_;
};

TEST_F(OverdueReminder, OneItemIsNamedAndManyAreCounted) {
  struct Case {
    std::vector<std::string> tasks;
    std::string body;
  } cases[] = {
      {{"１２３４５６７８９０１２３４５６７８９０１２３４５６７８９０"},
       "「１２３４５６７８９０１２３４５６７８９０１２３４５６７８９０」 の期限が過ぎています"},
      {{"１２３４５６７８９０１２３４５６７８９０１２３４５６７８９０超"},
       "「１２３４５６７８９０１２３４５６７８９０１２３４５６７８９０…」 の期限が過ぎています"},
      {{"a", "b", "c"}, "3 件のアクションアイテムが期限切れです"},
  };
  for (const Case& c : cases) {
    run("DELETE FROM action_items_tracker WHERE meeting_id = 'manual';"
        "DELETE FROM preferences WHERE key = 'overdue_last_notified_at'");
    shown_.clear();
    for (size_t i = 0; i < c.tasks.size(); ++i) add_overdue(fmt::format("o{}", i), c.tasks[i]);
    ASSERT_TRUE(cycle());
    EXPECT_EQ(shown_, std::vector<std::string>{"Quil: 期限切れのタスク / " + c.body});
  }
}

TEST_F(OverdueReminder, RemindsAtMostOnceInTwentyFourHours) {
  add_overdue("o1", "見積もり送付");
  ASSERT_TRUE(cycle(kNow));
  EXPECT_EQ(query("SELECT value FROM preferences WHERE key = 'overdue_last_notified_at'"), std::to_string(kNow));
  struct Case {
    int64_t at;
    size_t shown;
  } cases[] = {{kNow + 86'399, 1}, {kNow + 86'400, 2}, {kNow + 86'400 + 100, 2}};
  for (const Case& c : cases) {
    ASSERT_TRUE(cycle(c.at));
    EXPECT_EQ(shown_.size(), c.shown) << c.at;
  }
  // A stored time in the future (the clock was set back) holds reminders
  // until a day after it.
  set_pref("overdue_last_notified_at", std::to_string(kNow + 1'000'000));
  ASSERT_TRUE(cycle(kNow + 1'000'000 + 86'399));
  EXPECT_EQ(shown_.size(), 2u);
}

TEST_F(OverdueReminder, StaysQuietWhenOffOrNothingIsOverdue) {
  ASSERT_TRUE(cycle());  // only a trashed meeting's, a finished, a today's and a worded deadline
  EXPECT_TRUE(shown_.empty());
  EXPECT_EQ(query("SELECT COUNT(*) FROM preferences WHERE key = 'overdue_last_notified_at'"), "0");
  add_overdue("o1", "見積もり送付");
  set_pref("notify_action_item_due", "false");
  ASSERT_TRUE(cycle());
  EXPECT_TRUE(shown_.empty());
  set_pref("notify_action_item_due", "not json");
  ASSERT_TRUE(cycle());
  EXPECT_EQ(shown_.size(), 1u);
}

TEST_F(OverdueReminder, FailuresLeaveTheLastTimeAlone) {
  add_overdue("o1", "見積もり送付");
  OverdueServices failing{.open = [this] { return app::open_store(dir_.path()); },
                          .notify = [](std::string_view, std::string_view) -> std::expected<void, std::string> {
                            return std::unexpected(std::string("no notification service"));
                          }};
  auto done = check_and_notify(failing, Clock::time_point(std::chrono::seconds(kNow)));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "no notification service");
  EXPECT_EQ(query("SELECT COUNT(*) FROM preferences WHERE key = 'overdue_last_notified_at'"), "0");
  ASSERT_TRUE(cycle());
  EXPECT_EQ(shown_.size(), 1u);  // the next tick tries again
}

TEST(OverdueTruncate, CutsAtThirtyCharacters) {
  EXPECT_EQ(truncate_task(std::string(30, 'a')), std::string(30, 'a'));
  EXPECT_EQ(truncate_task(std::string(31, 'a')), std::string(30, 'a') + "…");
  EXPECT_EQ(truncate_task(""), "");
}

}  // namespace
}  // namespace quil::action_items
