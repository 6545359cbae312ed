#include "knowledge/dashboard.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "db/db.hpp"
#include "knowledge/commands.hpp"
#include "security/encryption.hpp"
#include "shell/core.hpp"
#include "support/broken_lock.hpp"
#include "support/meeting_rows.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::knowledge {
namespace {

using namespace std::chrono;
using quil::testing::exec;

std::string day_text(sys_days d) {
  year_month_day ymd{d};
  return fmt::format("{:04}-{:02}-{:02}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
}

// Week 01 starts on the year's first Monday; the days before are week 00.
std::string week_text(sys_days d) {
  const year_month_day ymd{d};
  const sys_days jan1{ymd.year() / January / 1};
  const sys_days first_monday = jan1 + (Monday - weekday{jan1});
  const long week = d < first_monday ? 0 : (d - first_monday).count() / 7 + 1;
  return fmt::format("{:04}-W{:02}", int(ymd.year()), week);
}

struct FixtureMeeting {
  std::string id;
  std::optional<sys_days> day;
  std::optional<int64_t> duration;
  bool trashed = false;
};

class DashboardStatistics : public ::testing::Test {
 protected:
  void SetUp() override {
    register_commands(table_);
    app_.manage_new<db::DbState>(quil::testing::open_store(dir_.path()));
    app_.manage_new<security::EncryptionState>();
    app_.manage_new<ReportConnection>(
        dir_.path() / db::kDbFileName,
        security::field_key_source([this] { return app_.try_state<security::EncryptionState>(); }));
    today_ = floor<days>(system_clock::now());
  }
  Reply run(std::string_view name, nlohmann::json args = nlohmann::json::object()) { return run_on(app_, name, args); }
  Reply run_on(shell::App& app, std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    CallContext context(app, name, args);
    try {
      return table_.find(name)->handler(context);
    } catch (const ArgError& e) {
      return std::unexpected(e.text);
    }
  }
  db::Connection& store() { return **held_; }
  void hold() { held_.emplace(*app_.try_state<db::DbState>()->lock()); }
  void release() { held_.reset(); }
  void add(const FixtureMeeting& m) {
    meetings_.push_back(m);
    hold();
    quil::testing::insert_meeting_row(
        store(), {.id = m.id,
                  .title = m.id,
                  .date = m.day ? std::optional(day_text(*m.day) + "T10:00:00+00:00") : std::nullopt,
                  .duration_sec = m.duration,
                  .deleted_at = m.trashed ? std::optional<std::string>("2026-01-01T00:00:00+00:00") : std::nullopt});
    release();
  }
  const FixtureMeeting* find(const std::string& id) const {
    for (const auto& m : meetings_) {
      if (m.id == id) return &m;
    }
    return nullptr;
  }
  // Meetings not in the trash whose day is at or after the bound.
  std::vector<const FixtureMeeting*> since(sys_days bound) const {
    std::vector<const FixtureMeeting*> out;
    for (const auto& m : meetings_) {
      if (!m.trashed && m.day && *m.day >= bound) out.push_back(&m);
    }
    return out;
  }

  quil::testing::TempDir dir_;
  shell::App app_;
  CommandTable table_;
  sys_days today_;
  std::vector<FixtureMeeting> meetings_;
  std::optional<util::Guarded<db::Connection>::Lock> held_;
};

TEST_F(DashboardStatistics, TheFiguresOfAFixtureLibraryAreTheOnesCountedHere) {
  // Two meetings a day for 75 days back, some without duration, every
  // seventh in the trash; one undated; one tomorrow; boundaries at 7, 8, 30,
  // 31 days included.
  int n = 0;
  for (int back = -1; back <= 75; ++back) {
    for (int k = 0; k < 2; ++k) {
      ++n;
      add({.id = fmt::format("m{}", n),
           .day = today_ - days(back),
           .duration = n % 5 == 0 ? std::nullopt : std::optional<int64_t>(600 + 37 * n),
           .trashed = n % 7 == 3});
    }
  }
  add({.id = "undated", .day = std::nullopt, .duration = 1234});

  // Transcript speakers: "話者k" speaks k+1 times in m1 and in m2 (m3 is
  // trashed and its segments do not count); empty and NULL labels are left out.
  hold();
  for (int s = 0; s < 12; ++s) {
    for (const char* meeting : {"m1", "m2", "m3"}) {
      for (int i = 0; i <= s; ++i) {
        exec(store(), fmt::format("INSERT INTO segments (meeting_id, speaker, text) VALUES ('{}', '話者{:02}', 't')",
                                  meeting, s));
      }
    }
  }
  exec(store(), "INSERT INTO segments (meeting_id, speaker, text) VALUES ('m1', '', 'a'), ('m1', '', 'b'), "
                "('m1', NULL, 'c')");
  // Lines of no meeting count nowhere.
  for (int i = 0; i < 30; ++i) exec(store(), "INSERT INTO segments (meeting_id, speaker, text) VALUES (NULL, '話者00', 'x')");
  // Action items: stored notes' items (no "done"), the notes page's items,
  // and lists that are not read at all.
  const std::pair<const char*, const char*> notes[] = {
      {"m1", R"([{"task":"見積","owner":"田中"},{"task":"資料","owner":"佐藤"}])"},             // 2, 0 done
      {"m2", R"([{"owner":"a","task":"x","due":null,"done":true},{"task":"y","done":false},{"done":null}])"},  // 3, 1
      {"m4", R"([{"task":"z","done":true,"extra":{"n":[1,2]}}])"},                             // 1, 1
      {"m5", R"([{"task":"z","done":"yes"},{"task":"w","done":true}])"},                       // skipped
      {"m6", R"({"task":"not a list"})"},                                                       // skipped
      {"m8", R"([1, 2])"},                                                                      // skipped
      {"m3", R"([{"task":"trashed","done":true}])"},                                           // m3 is trashed
      {"m9", R"([])"},
  };
  for (const auto& [meeting, items] : notes) {
    ASSERT_TRUE(store().execute("INSERT INTO notes (id, meeting_id, action_items) VALUES (?1, ?2, ?3)",
                                fmt::format("n-{}", meeting), meeting, items));
  }
  exec(store(), "INSERT INTO notes (id, meeting_id, action_items) VALUES ('n-m10', 'm10', NULL)");
  // Topics: mentions count whether or not their meeting is in the trash.
  exec(store(),
       "INSERT INTO entities (id, name, entity_type) VALUES ('e1', '大山商事', 'company'), ('e2', '田中', 'person'), "
       "('e3', 'Quil', 'product'), ('e4', '田中', 'person'), ('e5', '無言', 'project');"
       "INSERT INTO entity_mentions (entity_id, meeting_id) VALUES ('e1', 'm1'), ('e1', 'm2'), ('e1', 'm3'), "
       "('e2', 'm1'), ('e2', 'm3'), ('e3', 'm1'), ('e4', 'm2'), ('e4', 'm4'), ('e4', 'm5'), ('e4', 'm6')");
  release();

  // Counted here from the fixture.
  int64_t total = 0;
  int64_t seconds = 0;
  for (const auto& m : meetings_) {
    if (m.trashed) continue;
    ++total;
    seconds += m.duration.value_or(0);
  }
  const year_month_day now_ymd{today_};
  const sys_days month_start{now_ymd.year() / now_ymd.month() / 1};
  std::map<std::string, int64_t> by_day;
  for (const auto* m : since(today_ - days(30))) ++by_day[day_text(*m->day)];
  nlohmann::json by_day_json = nlohmann::json::array();
  for (const auto& [day, count] : by_day) by_day_json.push_back({day, count});
  nlohmann::json top = nlohmann::json::array();
  for (int s = 11; s >= 2; --s) top.push_back({fmt::format("話者{:02}", s), 2 * (s + 1)});

  auto report = run("get_analytics_report");
  ASSERT_TRUE(report) << report.error();
  const nlohmann::json expected = {
      {"total_meetings", total},
      {"total_duration_min", seconds / 60},
      {"meetings_this_week", static_cast<int64_t>(since(today_ - days(7)).size())},
      {"meetings_this_month", static_cast<int64_t>(since(month_start).size())},
      {"avg_duration_min", static_cast<double>(seconds) / static_cast<double>(total) / 60.0},
      {"top_participants", top},
      {"meetings_by_day", by_day_json},
      {"action_items_total", 6},
      {"action_items_completed", 2},
      {"completion_rate", 2.0 / 6.0},
  };
  EXPECT_EQ(nlohmann::json::parse(report->dump()), expected);
  std::vector<std::string> keys;
  for (auto it = report->begin(); it != report->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"total_meetings", "total_duration_min", "meetings_this_week",
                                            "meetings_this_month", "avg_duration_min", "top_participants",
                                            "meetings_by_day", "action_items_total", "action_items_completed",
                                            "completion_rate"}));

  struct TrendCase {
    nlohmann::json args;
    int64_t days;
    int64_t weeks;
    size_t topics;
  };
  for (const TrendCase& c : {TrendCase{nlohmann::json::object(), 30, 8, 10},
                             TrendCase{{{"days", 7}, {"weeks", 1}, {"topicLimit", 2}}, 7, 1, 2},
                             TrendCase{{{"days", 0}, {"weeks", nullptr}, {"topicLimit", 0}}, 0, 8, 0},
                             TrendCase{{{"days", 100}, {"weeks", 12}}, 100, 12, 10}}) {
    SCOPED_TRACE(c.args.dump());
    std::map<std::string, int64_t> per_day;
    for (const auto* m : since(today_ - days(c.days))) ++per_day[day_text(*m->day)];
    std::map<std::string, int64_t> week_seconds;
    for (const auto* m : since(today_ - days(7 * c.weeks))) week_seconds[week_text(*m->day)] += m->duration.value_or(0);
    nlohmann::json want_days = nlohmann::json::array();
    for (const auto& [day, count] : per_day) want_days.push_back({day, count});
    nlohmann::json want_weeks = nlohmann::json::array();
    for (const auto& [week, secs] : week_seconds) want_weeks.push_back({week, static_cast<double>(secs) / 3600.0});
    const auto all_topics = nlohmann::json::array({nlohmann::json::array({"田中", 4}), nlohmann::json::array({"大山商事", 3}),
                                                   nlohmann::json::array({"田中", 2}), nlohmann::json::array({"Quil", 1})});
    nlohmann::json want_topics = nlohmann::json::array();
    for (size_t i = 0; i < c.topics && i < all_topics.size(); ++i) want_topics.push_back(all_topics[i]);

    auto trends = run("get_meeting_trends", c.args);
    ASSERT_TRUE(trends) << trends.error();
    EXPECT_EQ(nlohmann::json::parse(trends->dump()),
              (nlohmann::json{{"meetings_per_day", want_days},
                              {"recording_hours_per_week", want_weeks},
                              {"most_discussed_topics", want_topics}}));
  }
}

TEST_F(DashboardStatistics, AnEmptyStoreGivesZerosAndEmptyLists) {
  auto report = run("get_analytics_report");
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->dump(),
            R"({"total_meetings":0,"total_duration_min":0,"meetings_this_week":0,"meetings_this_month":0,)"
            R"("avg_duration_min":0.0,"top_participants":[],"meetings_by_day":[],"action_items_total":0,)"
            R"("action_items_completed":0,"completion_rate":0.0})");
  auto trends = run("get_meeting_trends");
  ASSERT_TRUE(trends) << trends.error();
  EXPECT_EQ(trends->dump(), R"({"meetings_per_day":[],"recording_hours_per_week":[],"most_discussed_topics":[]})");
}

TEST_F(DashboardStatistics, DateRulesOfTheWindowsAndWeeks) {
  add({.id = "today", .day = today_, .duration = 59});
  add({.id = "y2025", .day = sys_days{2025y / January / 1}, .duration = 60});  // a Wednesday
  auto report = run("get_analytics_report");
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["total_duration_min"], 1);  // 119 s
  add({.id = "sunday", .day = sys_days{2024y / January / 7}, .duration = 7200});  // 2024 starts on a Monday
  auto trends = run("get_meeting_trends", {{"days", -1}, {"weeks", 100000}});
  ASSERT_TRUE(trends) << trends.error();
  EXPECT_EQ((*trends)["meetings_per_day"], OrderedJson::array());
  const auto& weeks = (*trends)["recording_hours_per_week"];
  ASSERT_GE(weeks.size(), 3u);
  EXPECT_EQ(weeks[0], OrderedJson::array({"2024-W01", 2.0}));
  EXPECT_EQ(weeks[1], OrderedJson::array({"2025-W00", 60 / 3600.0}));
  EXPECT_EQ(weeks[2][0], week_text(today_));
}

TEST_F(DashboardStatistics, EncryptedSpeakersAndActionItemsAreCountedByTheirText) {
  add({.id = "m1", .day = today_, .duration = 60});
  hold();
  ASSERT_TRUE(security::migrate_encryption_columns(store()));
  exec(store(),
       "INSERT INTO segments (meeting_id, speaker, text) VALUES ('m1', '田中', 'a'), ('m1', '田中', 'b'), "
       "('m1', '佐藤', 'c');"
       "INSERT INTO notes (id, meeting_id, action_items) VALUES ('n1', 'm1', '[{\"task\":\"x\",\"done\":true},"
       "{\"task\":\"y\",\"done\":false}]')");
  auto key = db::EncryptionKey::generate();
  ASSERT_TRUE(key);
  security::install_field_key(store(), std::move(*key));
  (*app_.try_state<security::EncryptionState>()->lock())->key = store().field_key();
  ASSERT_TRUE(security::encrypt_plaintext_column(*store().field_key(), store(), "segments", "speaker"));
  ASSERT_TRUE(security::encrypt_plaintext_column(*store().field_key(), store(), "notes", "action_items"));
  // One more line written in clear beside the encrypted ones.
  exec(store(), "INSERT INTO segments (meeting_id, speaker, text) VALUES ('m1', '田中', 'd')");
  ASSERT_EQ(quil::testing::scalar(store(), "SELECT COUNT(*) FROM segments WHERE speaker = '田中'"), "1");
  release();
  auto report = run("get_analytics_report");
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["top_participants"].dump(), R"([["田中",3],["佐藤",1]])");
  EXPECT_EQ((*report)["action_items_total"], 2);
  EXPECT_EQ((*report)["action_items_completed"], 1);
}

TEST_F(DashboardStatistics, AnUnreadableDateInAWindowFailsThatStatistic) {
  hold();
  quil::testing::insert_meeting_row(store(), {.id = "bad", .date = "9999-99-99 garbage"});
  release();
  auto trends = run("get_meeting_trends");
  ASSERT_FALSE(trends);
  EXPECT_TRUE(trends.error().text().starts_with("Row error: ")) << trends.error();
  auto report = run("get_analytics_report");
  ASSERT_FALSE(report);
  EXPECT_TRUE(report.error().text().starts_with("Row error: ")) << report.error();
}

// The figures are read on a connection of their own: a shared store that
// nobody can take (here: its lock broken) holds them up in nothing. Only
// the field key's lock is theirs to wait for.
TEST_F(DashboardStatistics, TheFiguresNeverTakeTheSharedStore) {
  add({.id = "m1", .day = today_, .duration = 120});
  quil::testing::break_lock(*app_.try_state<db::DbState>());
  auto report = run("get_analytics_report");
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["total_meetings"], 1);
  ASSERT_TRUE(run("get_meeting_trends")) << "trends too";

  quil::testing::break_lock(*app_.try_state<security::EncryptionState>());
  for (auto reply : {run("get_analytics_report"), run("get_meeting_trends")}) {
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "poisoned lock: another task failed inside");
  }
}

// Without a connection of their own (a store held only in memory) they read
// on the shared one and answer its broken lock.
TEST_F(DashboardStatistics, WithoutAConnectionOfTheirOwnBothAnswerTheSharedStoresLockError) {
  shell::App in_memory;
  in_memory.manage_new<db::DbState>(quil::testing::open_store(dir_.path()));
  quil::testing::break_lock(*in_memory.try_state<db::DbState>());
  for (auto reply : {run_on(in_memory, "get_analytics_report"), run_on(in_memory, "get_meeting_trends")}) {
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().text().starts_with("Lock error: ")) << reply.error();
  }
  EXPECT_FALSE(run_on(in_memory, "get_meeting_trends", {{"topicLimit", -1}}));
}

}  // namespace
}  // namespace quil::knowledge
