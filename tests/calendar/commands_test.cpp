#include "calendar/commands.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include <fmt/format.h>

#include "calendar/cache.hpp"
#include "db/db.hpp"
#include "shell/core.hpp"
#include "support/broken_lock.hpp"
#include "support/log_capture.hpp"
#include "support/refusal_kinds.hpp"
#include "support/scoped_env.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"

namespace quil::calendar {
namespace {

using quil::testing::column;
using quil::testing::exec;
using quil::testing::scalar;

// Today's events as a source answers them, counting the fetches.
class CountingSource : public CalendarProvider {
 public:
  CountingSource(CalendarResult<std::vector<CalendarEvent>> today, int& fetches) : today_(std::move(today)), fetches_(fetches) {}
  CalendarResult<std::vector<CalendarEvent>> list_events_today() const override {
    ++fetches_;
    return today_;
  }

 private:
  CalendarResult<std::vector<CalendarEvent>> today_;
  int& fetches_;
};

class CalendarCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_commands(table_);
    app_.manage_new<db::DbState>(quil::testing::open_store(dir_.path()));
  }
  // The command's answer, or its rejection (the command layer's included).
  Reply call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    const Command* command = table_.find(name);
    if (command == nullptr) return std::unexpected("no command " + std::string(name));
    CallContext context(app_, name, args);
    try {
      return command->handler(context);
    } catch (const ArgError& e) {
      return std::unexpected(e.text);
    }
  }
  db::Connection& conn() { return app_.try_state<db::DbState>()->lock().value().get(); }
  void connect(CalendarResult<std::vector<CalendarEvent>> today, bool connected = true) {
    app_.manage_new<CalendarSources>(CalendarSources{
        .connected = [connected]() -> std::expected<bool, std::string> { return connected; },
        .fresh = [this, today](std::vector<std::string> ids) -> std::unique_ptr<CalendarProvider> {
          selected_ = std::move(ids);
          return std::make_unique<CountingSource>(today, fetches_);
        }});
  }
  static CalendarEvent event_now(std::string id, int start_offset_s) {
    const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    return CalendarEvent{.id = std::move(id), .title = "定例", .description = std::string(600, 'a'),
                         .start = util::to_rfc3339_seconds(now + std::chrono::seconds(start_offset_s)),
                         .end = util::to_rfc3339_seconds(now + std::chrono::seconds(start_offset_s + 1800))};
  }

  quil::testing::TempDir dir_;
  shell::App app_;
  CommandTable table_;
  int fetches_ = 0;
  std::vector<std::string> selected_;
};

TEST_F(CalendarCommandsTest, SettingsAreStoredAndCheckedBeforeTheStoreIsTouched) {
  struct Case {
    const char* name;
    nlohmann::json args;
    std::optional<std::string> error;
  } cases[] = {
      {"calendar_selected_ids_set", {{"values", {"work", "家族"}}}, std::nullopt},
      {"calendar_selected_ids_set", {{"value", {"work"}}},
       "invalid args `values` for command `calendar_selected_ids_set`: command calendar_selected_ids_set missing "
       "required key values"},
      {"calendar_sensitive_regex_set", {{"value", "人事|評価\\d"}}, std::nullopt},
      {"calendar_sensitive_regex_set", {{"value", "面談("}}, "invalid regex: missing ): 面談("},
      {"calendar_sensitive_regex_set", {{"value", "(\\pL{1000}){1000}"}}, "invalid regex: invalid repetition size: {1000}"},
      {"calendar_default_behavior_set", {{"value", "Always"}}, "invalid calendar_default_behavior value: Always"},
      {"calendar_default_behavior_set", {{"value", " never"}}, "invalid calendar_default_behavior value:  never"},
      {"calendar_default_behavior_set", {{"value", "never"}}, std::nullopt},
      {"calendar_default_behavior_set", {{"value", 1}},
       "invalid args `value` for command `calendar_default_behavior_set`: invalid type: integer `1`, expected a string"},
  };
  EXPECT_EQ(call("calendar_default_behavior_get").value(), "ask") << "before any write";
  EXPECT_EQ(call("calendar_sensitive_regex_get").value(), "");
  EXPECT_EQ(call("calendar_selected_ids_get").value(), OrderedJson::array());
  for (const auto& c : cases) {
    auto answer = call(c.name, c.args);
    EXPECT_EQ(answer ? std::nullopt : std::optional(answer.error().text()), c.error) << c.name << " " << c.args;
    if (answer) {
      EXPECT_EQ(*answer, nullptr) << c.name;
    }
  }
  EXPECT_EQ(call("calendar_selected_ids_get").value(), OrderedJson({"work", "家族"}));
  EXPECT_EQ(call("calendar_sensitive_regex_get").value(), "人事|評価\\d") << "refused patterns keep the last one";
  EXPECT_EQ(call("calendar_default_behavior_get").value(), "never");
  ASSERT_TRUE(call("calendar_sensitive_regex_set", {{"value", ""}}));
  EXPECT_EQ(call("calendar_sensitive_regex_get").value(), "") << "the empty pattern turns the rule off";
}

TEST_F(CalendarCommandsTest, OptOutsAreSetClearedAndListedInInputOrder) {
  ASSERT_EQ(call("calendar_set_optout", {{"eventId", "a"}, {"optout", true}, {"reason", "私用"}}).value(), nullptr);
  ASSERT_TRUE(call("calendar_set_optout", {{"eventId", "a"}, {"optout", true}, {"reason", "二度目"}}));
  ASSERT_TRUE(call("calendar_set_optout", {{"eventId", "b"}, {"optout", true}}));
  ASSERT_TRUE(call("calendar_set_optout", {{"eventId", "never-set"}, {"optout", false}}));
  EXPECT_EQ(column(conn(), "SELECT event_id || ' ' || COALESCE(reason, '<null>') FROM calendar_event_optout ORDER BY 1"),
            (std::vector<std::string>{"a 二度目", "b <null>"}));
  EXPECT_TRUE(util::parse_rfc3339(scalar(conn(), "SELECT decided_at FROM calendar_event_optout WHERE event_id = 'a'")));
  EXPECT_EQ(call("calendar_optout_ids", {{"eventIds", {"b", "x", "a", "b"}}}).value(), OrderedJson({"b", "a", "b"}));
  EXPECT_EQ(call("calendar_optout_ids", {{"eventIds", OrderedJson::array()}}).value(), OrderedJson::array());
  ASSERT_TRUE(call("calendar_set_optout", {{"eventId", "b"}, {"optout", false}}));
  EXPECT_EQ(call("calendar_optout_ids", {{"eventIds", {"a", "b"}}}).value(), OrderedJson({"a"}));
  EXPECT_EQ(call("calendar_set_optout", {{"eventId", "b"}}).error().text(),
            "invalid args `optout` for command `calendar_set_optout`: command calendar_set_optout missing required key optout");

  exec(conn(), "DROP TABLE calendar_event_optout");
  EXPECT_TRUE(call("calendar_optout_ids", {{"eventIds", {"a"}}}).error().text().starts_with(
      "optout check error: database error: optout check failed: no such table"));
  EXPECT_TRUE(call("calendar_set_optout", {{"eventId", "a"}, {"optout", true}}).error().text().starts_with(
      "optout error: database error: optout insert failed: no such table"));
  EXPECT_TRUE(call("calendar_set_optout", {{"eventId", "a"}, {"optout", false}}).error().text().starts_with(
      "optout error: database error: optout delete failed: no such table"));
}

TEST_F(CalendarCommandsTest, WithoutAnAccountNothingIsAskedAndTheActiveEventIsNull) {
  ASSERT_TRUE(upsert_event(conn(), "google", event_now("cached", 0)));
  EXPECT_EQ(call("calendar_get_active_event").value(), nullptr) << "no account, even with events cached";
  EXPECT_EQ(call("calendar_get_event_context", {{"eventId", "cached"}}).error().text(), "Google Calendar is not connected");
  connect(std::vector<CalendarEvent>{}, false);
  EXPECT_EQ(call("calendar_get_active_event").value(), nullptr);
  EXPECT_EQ(fetches_, 0);
}

TEST_F(CalendarCommandsTest, EventContextComesFromTheFreshCacheElseFromTodaysEventsWhichAreCached) {
  ASSERT_TRUE(call("calendar_selected_ids_set", {{"values", {"work"}}}));
  ASSERT_TRUE(upsert_event(conn(), "google", event_now("cached", 3600)));
  connect(std::vector<CalendarEvent>{event_now("today-1", 7200), event_now("today-2", 9000)});

  auto cached = call("calendar_get_event_context", {{"eventId", "cached"}});
  ASSERT_TRUE(cached) << cached.error();
  EXPECT_EQ(fetches_, 0) << "answered from the cache";
  EXPECT_EQ((*cached)["event"]["id"], "cached");
  EXPECT_EQ((*cached)["agenda_summary"], std::string(500, 'a'));
  EXPECT_EQ((*cached)["related_minutes"], OrderedJson::array());
  EXPECT_EQ((*cached)["related_emails"], OrderedJson::array());

  auto fetched = call("calendar_get_event_context", {{"eventId", "today-2"}});
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(fetches_, 1);
  EXPECT_EQ(selected_, std::vector<std::string>{"work"});
  EXPECT_EQ(column(conn(), "SELECT event_id || ' ' || provider FROM calendar_events_cache ORDER BY 1"),
            (std::vector<std::string>{"cached google", "today-1 google", "today-2 google"}));

  EXPECT_EQ(call("calendar_get_event_context", {{"eventId", "gone"}}).error().text(), "event gone not found in today's calendar");
}

TEST_F(CalendarCommandsTest, TheActiveEventComesFromTodaysCacheElseFromTheSource) {
  connect(std::vector<CalendarEvent>{event_now("live-running", -600), event_now("live-later", 7200)});
  EXPECT_EQ(call("calendar_get_active_event").value()["id"], "live-running");
  EXPECT_EQ(fetches_, 1) << "nothing cached yet";
  EXPECT_EQ(call("calendar_get_active_event").value()["id"], "live-running");
  EXPECT_EQ(fetches_, 1) << "today's events now come from the cache";

  exec(conn(), "DELETE FROM calendar_events_cache");
  // An event of today that is not running: later today, or in the last two
  // hours of the day one that already ended (a later one would be tomorrow's).
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  const int offset = local.tm_hour < 21 ? 3600 : -5400;
  ASSERT_TRUE(upsert_event(conn(), "google", event_now("cached-other", offset)));
  EXPECT_EQ(call("calendar_get_active_event").value(), nullptr) << "cached events answer even when none is active";
  EXPECT_EQ(fetches_, 1);
}

// A zone in which the local time is now a few minutes past midnight: a
// meeting that began before midnight and still runs is today's active one,
// from the source and then from the cache.
TEST_F(CalendarCommandsTest, AMeetingRunningAcrossMidnightStaysActiveFromTheCache) {
  const std::time_t now = std::time(nullptr);
  const int64_t past_midnight_s = 5 * 60;
  const int64_t utc_of_day = now % 86400;
  // POSIX offsets are west of Greenwich: local = utc - offset.
  int64_t offset_min = ((utc_of_day - past_midnight_s) / 60) % 1440;
  if (offset_min >= 720) offset_min -= 1440;
  const int64_t west = offset_min < 0 ? -offset_min : offset_min;
  struct TzsetOnExit {
    ~TzsetOnExit() { ::tzset(); }
  };
  const TzsetOnExit tzset_on_exit;  // destroyed after env, once TZ is restored
  quil::testing::ScopedEnv env;
  env.set("TZ", fmt::format("<QTZ>{}{}:{:02}", offset_min < 0 ? "-" : "", west / 60, west % 60));
  ::tzset();
  std::tm local{};
  ::localtime_r(&now, &local);
  ASSERT_EQ(local.tm_hour, 0);

  connect(std::vector<CalendarEvent>{event_now("across-midnight", -1200), event_now("later", 3600)});
  EXPECT_EQ(call("calendar_get_active_event").value()["id"], "across-midnight");
  EXPECT_EQ(call("calendar_get_active_event").value()["id"], "across-midnight") << "from the cache";
  EXPECT_EQ(fetches_, 1);
}

TEST_F(CalendarCommandsTest, FailuresReachThePageWithTheirTexts) {
  connect(std::unexpected(CalendarError{CalendarError::Kind::Api, 401, "expired"}));
  EXPECT_EQ(call("calendar_get_event_context", {{"eventId", "x"}}).error().text(), "calendar API error: API error (401): expired");
  EXPECT_EQ(call("calendar_get_active_event").error().text(), "calendar API error: API error (401): expired");
  ASSERT_TRUE(upsert_event(conn(), "google", event_now("bad", 0)));
  exec(conn(), "UPDATE calendar_events_cache SET cached_at = 'soon'");
  EXPECT_EQ(call("calendar_get_event_context", {{"eventId", "bad"}}).error().text(),
            "cache read error: parse error: cached_at parse failed: invalid digit found in string");
}

// Through the command table: each refusal with the kind the page says it by.
TEST_F(CalendarCommandsTest, EachRefusalCarriesItsKind) {
  const auto call_here = [this](std::string_view name, const nlohmann::json& args) { return call(name, args); };
  // The source as each row arranges it.
  bool connected = false;
  CalendarResult<std::vector<CalendarEvent>> today = std::vector<CalendarEvent>{event_now("today-1", 600)};
  app_.manage_new<CalendarSources>(CalendarSources{
      .connected = [&]() -> std::expected<bool, std::string> { return connected; },
      .fresh = [&](std::vector<std::string>) -> std::unique_ptr<CalendarProvider> {
        return std::make_unique<CountingSource>(today, fetches_);
      }});
  quil::testing::expect_refusal_kinds(
      call_here, {{"no account linked", "calendar_get_event_context", {{"eventId", "x"}}, ErrorKind::NotConfigured}});
  connected = true;
  quil::testing::expect_refusal_kinds(
      call_here, {{"an event not in today's calendar", "calendar_get_event_context", {{"eventId", "x"}}, ErrorKind::NotFound},
                  {"a behaviour not offered", "calendar_default_behavior_set", {{"value", "sometimes"}}, ErrorKind::InvalidInput}});
  const std::pair<CalendarError, ErrorKind> failures[] = {
      {{CalendarError::Kind::Api, 401, "expired"}, ErrorKind::KeyRefused},
      {{CalendarError::Kind::Api, 503, "down"}, ErrorKind::ServiceDown},
      {{CalendarError::Kind::TokenRefreshFailed, 0, "revoked"}, ErrorKind::KeyRefused},
      {{CalendarError::Kind::Parse, 0, "not JSON"}, ErrorKind::ServiceFailed},
  };
  for (const auto& [failure, kind] : failures) {
    today = std::unexpected(failure);
    quil::testing::expect_refusal_kinds(
        call_here, {{"the source: " + failure.message(), "calendar_get_event_context", {{"eventId", "x"}}, kind}});
  }
  ASSERT_TRUE(upsert_event(conn(), "google", event_now("bad", 0)));
  exec(conn(), "UPDATE calendar_events_cache SET cached_at = 'soon'");
  quil::testing::expect_refusal_kinds(
      call_here, {{"an unreadable cache row", "calendar_get_event_context", {{"eventId", "bad"}}, ErrorKind::Storage}});
  quil::testing::break_lock(*app_.try_state<db::DbState>());
  quil::testing::expect_refusal_kinds(
      call_here, {{"a broken store lock", "calendar_optout_ids", {{"eventIds", {"a"}}}, ErrorKind::Storage},
                  {"a broken store lock", "calendar_set_optout", {{"eventId", "a"}, {"optout", true}}, ErrorKind::Storage}});
}

TEST_F(CalendarCommandsTest, APoisonedStoreLockIsReportedByEveryStoreCommand) {
  connect(std::vector<CalendarEvent>{});
  quil::testing::break_lock(*app_.try_state<db::DbState>());
  const std::pair<const char*, nlohmann::json> calls[] = {
      {"calendar_selected_ids_get", nlohmann::json::object()},
      {"calendar_default_behavior_set", {{"value", "ask"}}},
      {"calendar_optout_ids", {{"eventIds", {"a"}}}},
      {"calendar_set_optout", {{"eventId", "a"}, {"optout", true}}},
      {"calendar_get_event_context", {{"eventId", "a"}}},
      {"calendar_get_active_event", nlohmann::json::object()},
  };
  for (const auto& [name, args] : calls) {
    EXPECT_EQ(call(name, args).error().text(), "DB lock error: poisoned lock: another task failed inside") << name;
  }
  EXPECT_EQ(call("calendar_default_behavior_set", {{"value", "sometimes"}}).error().text(),
            "invalid calendar_default_behavior value: sometimes")
      << "checked before the store";
}

}  // namespace
}  // namespace quil::calendar
