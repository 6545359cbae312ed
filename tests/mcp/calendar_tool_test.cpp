// search_calendar: the window as instants, the title filter, the cap, and
// attendee lists that cannot be read.
#include "mcp/calendar_tool.hpp"
#include "mcp_fixture.hpp"
#include "util/time.hpp"

namespace quil::mcp {
namespace {

constexpr std::string_view kAttendee =
    R"({"email":"a@acme.example","display_name":"田中","role":"Organizer","response_status":"Accepted","extra":1})";

class CalendarToolTest : public McpStoreTest {
 protected:
  void event(std::string_view id, std::string_view title, std::string_view start,
             std::string attendees = "[]") {
    auto done = writer_.execute(
        "INSERT INTO calendar_events_cache (event_id, provider, title, start_at, end_at, attendees_json, cached_at) "
        "VALUES (?1, 'google', ?2, ?3, ?3, ?4, '2025-01-01T00:00:00+00:00')",
        id, title, start, attendees);
    if (!done) ADD_FAILURE() << done.error().message();
  }
  std::vector<std::string> events(const std::optional<std::string>& query, int64_t days, int64_t limit = 50) {
    db::Connection conn = reader();
    auto found = search_calendar(conn, query, days, limit, *util::parse_rfc3339("2025-06-01T00:00:00Z"));
    if (!found) return {"<" + found.error() + ">"};
    std::vector<std::string> ids;
    for (const McpCalendarEvent& e : *found) ids.push_back(e.event_id);
    return ids;
  }
};

TEST_F(CalendarToolTest, TheWindowRunsFromNowAndComparesInstants) {
  event("past", "始まったばかり", "2025-05-31T23:59:00Z");
  event("now", "ちょうど今", "2025-06-01T00:00:00+00:00");
  event("tokyo-past", "東京の朝", "2025-06-01T08:00:00+09:00");
  event("tokyo", "東京の翌朝", "2025-06-02T08:00:00+09:00");
  event("date-only", "終日", "2025-06-02");
  event("edge", "二週間後", "2025-06-15T00:00:00Z");
  event("far", "来月", "2025-06-20T00:00:00Z");
  const std::vector<std::string> two_weeks = {"now", "tokyo", "edge"};
  EXPECT_EQ(events(std::nullopt, 14), two_weeks);
  EXPECT_EQ(events(std::nullopt, 0), two_weeks);
  EXPECT_EQ(events(std::nullopt, -3), two_weeks);
  EXPECT_EQ(events(std::nullopt, 1), (std::vector<std::string>{"now", "tokyo"}));
  EXPECT_EQ(events(std::nullopt, 10'000'000'000LL), (std::vector<std::string>{"now", "tokyo", "edge", "far"}));
}

TEST_F(CalendarToolTest, TheTitleFilterIgnoresLetterCaseInAnyScript) {
  event("a", "設計レビュー", "2025-06-02T00:00:00Z");
  event("b", "ÉTÉ Planning", "2025-06-03T00:00:00Z");
  event("c", "ランチ", "2025-06-04T00:00:00Z");
  EXPECT_EQ(events("レビュー", 14), std::vector<std::string>{"a"});
  EXPECT_EQ(events("  été plan ", 14), std::vector<std::string>{"b"});
  EXPECT_EQ(events(" \t", 14), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(events("会議", 14), std::vector<std::string>{});
}

TEST_F(CalendarToolTest, AtMostLimitEventsClampedToOneThroughHundred) {
  for (int i = 0; i < 120; ++i) event(fmt::format("e{:03}", i), "定例", fmt::format("2025-06-02T{:02}:{:02}:00Z", i / 60, i % 60));
  EXPECT_EQ(events(std::nullopt, 14).size(), 50u);
  EXPECT_EQ(events(std::nullopt, 14, 0), std::vector<std::string>{"e000"});
  EXPECT_EQ(events(std::nullopt, 14, 500).size(), 100u);
}

TEST_F(CalendarToolTest, AttendeesThatCannotBeReadLeaveAnEmptyList) {
  const auto soon = util::to_rfc3339_seconds(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
                                             std::chrono::hours(24));
  event("ok", "a", soon, "[" + std::string(kAttendee) + "]");
  event("bad-json", "b", soon, "[{");
  event("no-email", "c", soon, R"([{"role":"Required","response_status":"Accepted"}])");
  event("odd-role", "d", soon, R"([{"email":"x@y","role":"Chair","response_status":"Accepted"}])");
  const Json listed = value("search_calendar");
  ASSERT_EQ(ids_of(listed, "event_id"), (std::vector<std::string>{"ok", "bad-json", "no-email", "odd-role"}));
  EXPECT_EQ(compact_json(listed[0]["attendees"]),
            R"([{"display_name":"田中","email":"a@acme.example","job_title":null,"organization":null,)"
            R"("photo_url":null,"response_status":"Accepted","role":"Organizer"}])");
  EXPECT_EQ(compact_json(listed[0]).substr(0, 14), R"({"attendees":[)");
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(listed[i]["attendees"], Json::array()) << i;
  EXPECT_TRUE(listed[0]["description"].is_null());
  EXPECT_TRUE(listed[0]["conference_url"].is_null());
}

TEST_F(CalendarToolTest, AnEmptyCacheIsAnEmptyList) { EXPECT_EQ(value("search_calendar", {{"days", 3}}), Json::array()); }

}  // namespace
}  // namespace quil::mcp
