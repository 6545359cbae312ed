#include "calendar/event.hpp"
#include "calendar/provider.hpp"

#include <gtest/gtest.h>

#include "util/time.hpp"

namespace quil::calendar {
namespace {

std::chrono::system_clock::time_point event_test_at(std::string_view rfc3339) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(*util::parse_rfc3339(rfc3339));
}

CalendarEvent calendar_timed_event(std::string id, std::string start, std::string end) {
  return CalendarEvent{.id = std::move(id), .title = "t", .start = std::move(start), .end = std::move(end)};
}

TEST(FindActiveInList, PicksTheEventNearestToNowAmongThoseAboutToStartOrRunning) {
  const auto now = event_test_at("2025-03-04T10:00:00Z");
  struct Case {
    const char* name;
    std::vector<CalendarEvent> events;
    std::optional<std::string> chosen;
  } cases[] = {
      {"empty list", {}, std::nullopt},
      {"starts exactly 120 s before, already over",
       {calendar_timed_event("a", "2025-03-04T09:58:00Z", "2025-03-04T09:59:00Z")}, "a"},
      {"starts 121 s before, already over", {calendar_timed_event("a", "2025-03-04T09:57:59Z", "2025-03-04T09:59:00Z")}, std::nullopt},
      {"starts exactly 120 s after", {calendar_timed_event("a", "2025-03-04T10:02:00Z", "2025-03-04T11:00:00Z")}, "a"},
      {"starts 121 s after", {calendar_timed_event("a", "2025-03-04T10:02:01Z", "2025-03-04T11:00:00Z")}, std::nullopt},
      {"ends exactly now", {calendar_timed_event("a", "2025-03-04T09:00:00Z", "2025-03-04T10:00:00Z")}, "a"},
      {"ended a second ago", {calendar_timed_event("a", "2025-03-04T09:00:00Z", "2025-03-04T09:59:59Z")}, std::nullopt},
      {"about to start beats running for an hour",
       {calendar_timed_event("long", "2025-03-04T09:00:00Z", "2025-03-04T11:00:00Z"),
        calendar_timed_event("soon", "2025-03-04T10:01:30Z", "2025-03-04T10:30:00Z")},
       "soon"},
      {"equal distance: the earlier in the list",
       {calendar_timed_event("after", "2025-03-04T10:00:30Z", "2025-03-04T10:30:00Z"),
        calendar_timed_event("before", "2025-03-04T09:59:30Z", "2025-03-04T10:30:00Z")},
       "after"},
      {"offsets compared as instants",
       {calendar_timed_event("tokyo", "2025-03-04T19:01:00+09:00", "2025-03-04T20:00:00+09:00"),
        calendar_timed_event("utc", "2025-03-04T09:58:30Z", "2025-03-04T10:30:00Z")},
       "tokyo"},  // 60 s after now, against 90 s before
      {"unparsable start or end never chosen",
       {calendar_timed_event("date-only", "2025-03-04", "2025-03-05"), calendar_timed_event("bad-end", "2025-03-04T10:00:00Z", "soon"),
        calendar_timed_event("ok", "2025-03-04T09:00:00Z", "2025-03-04T12:00:00Z")},
       "ok"},
  };
  for (const auto& c : cases) {
    auto chosen = find_active_in_list(c.events, now);
    EXPECT_EQ(chosen ? std::optional(chosen->id) : std::nullopt, c.chosen) << c.name;
  }
}

TEST(ParticipantNames, DisplayNamesElseTheAddressBeforeTheAt) {
  auto with = [](std::vector<Attendee> attendees) {
    CalendarEvent e;
    e.attendees = std::move(attendees);
    return participant_names(e);
  };
  EXPECT_EQ(with({{.email = "sato@example.com", .display_name = "佐藤"},
                  {.email = "kim@example.com", .display_name = "  "},
                  {.email = "no-at-sign"},
                  {.email = "@example.com"}}),
            "佐藤, kim, no-at-sign");
  EXPECT_EQ(with({}), std::nullopt);
  EXPECT_EQ(with({{.email = " @x"}}), std::nullopt) << "blank names are skipped";
}

TEST(AttendeesJson, WritesEveryKeyAndReadsOnlyWellFormedLists) {
  std::vector<Attendee> attendees = {
      {.email = "a@x", .role = AttendeeRole::Organizer, .response_status = ResponseStatus::Accepted},
      {.email = "b@x", .display_name = "B", .role = AttendeeRole::Optional, .photo_url = "https://p"}};
  const std::string json = attendees_to_json(attendees);
  EXPECT_EQ(json.substr(0, json.find('}') + 1),
            R"([{"email":"a@x","display_name":null,"role":"Organizer","response_status":"Accepted",)"
            R"("job_title":null,"organization":null,"photo_url":null})");
  EXPECT_EQ(attendees_from_json(json), attendees);
  EXPECT_EQ(attendees_from_json("[]"), std::vector<Attendee>{});

  struct Case {
    const char* text;
    bool reads;
  } cases[] = {
      {R"([{"email":"a","role":"Required","response_status":"Tentative","extra":1}])", true},
      {R"([{"email":"a","response_status":"Tentative"}])", false},
      {R"([{"email":"a","role":"required","response_status":"Tentative"}])", false},
      {R"([{"email":"a","role":"Required","response_status":"accepted"}])", false},
      {R"([{"email":"a","email":"b","role":"Required","response_status":"Declined"}])", false},
      {R"({"email":"a"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(attendees_from_json(c.text).has_value(), c.reads) << c.text;
  EXPECT_EQ(attendees_from_json(R"([{"email":"a","response_status":"Accepted"}])").error(),
            "missing field `role` at line 1 column 43");
}

TEST(CalendarError, DisplayTexts) {
  EXPECT_EQ((CalendarError{CalendarError::Kind::NotConnected, 0, "x"}).message(), "not connected: x");
  EXPECT_EQ((CalendarError{CalendarError::Kind::Api, 404, "gone"}).message(), "API error (404): gone");
  EXPECT_EQ((CalendarError{CalendarError::Kind::Database, 0, "cache upsert failed: y"}).message(),
            "database error: cache upsert failed: y");
}

TEST(EventJson, EveryKeyInOrderWithNullForWhatIsAbsent) {
  CalendarEvent bare{.id = "e\"1", .title = "週次\n定例", .start = "2025-03-04T10:00:00+09:00", .end = "2025-03-04T11:00:00Z"};
  EXPECT_EQ(compact_json(event_to_json(bare)),
            R"({"id":"e\"1","title":"週次\n定例","description":null,"start":"2025-03-04T10:00:00+09:00",)"
            R"("end":"2025-03-04T11:00:00Z","location":null,"attendees":[],"conference_url":null})");
  EventContext context{.event = bare,
                       .related_minutes = {{.meeting_id = "m", .date = "d", .title = "t", .summary = "s"}},
                       .related_emails = {{.thread_id = "th", .subject = "su", .snippet = "sn"}}};
  context.event.attendees = {{.email = "a@x", .role = AttendeeRole::Optional}};
  context.event.location = "3F";
  const std::string json = compact_json(event_context_to_json(context));
  EXPECT_TRUE(json.starts_with(R"({"event":{"id":"e\"1",)")) << json;
  EXPECT_NE(json.find(R"("location":"3F","attendees":[{"email":"a@x","display_name":null,"role":"Optional",)"
                      R"("response_status":"NeedsAction","job_title":null,"organization":null,"photo_url":null}])"),
            std::string::npos)
      << json;
  EXPECT_TRUE(json.ends_with(R"("agenda_summary":null,"related_minutes":[{"meeting_id":"m","date":"d","title":"t",)"
                             R"("summary":"s"}],"related_emails":[{"thread_id":"th","subject":"su","snippet":"sn"}]})"))
      << json;
}

// A source holding a fixed list of today's events, or failing.
class ListedSource : public CalendarProvider {
 public:
  explicit ListedSource(CalendarResult<std::vector<CalendarEvent>> today) : today_(std::move(today)) {}
  CalendarResult<std::vector<CalendarEvent>> list_events_today() const override { return today_; }

 private:
  CalendarResult<std::vector<CalendarEvent>> today_;
};

TEST(CalendarProviderDefaults, ActiveEventAndContextComeFromTodaysList) {
  auto running = calendar_timed_event("running", "2025-03-04T09:00:00Z", "2025-03-04T11:00:00Z");
  running.description = std::string(499, 'a') + "議題の続き";
  ListedSource source({{calendar_timed_event("later", "2025-03-04T15:00:00Z", "2025-03-04T16:00:00Z"), running}});
  EXPECT_EQ(source.find_active_event(event_test_at("2025-03-04T10:00:00Z")).value(), running);
  EXPECT_EQ(source.find_active_event(event_test_at("2025-03-04T12:00:00Z")).value(), std::nullopt);

  auto context = source.get_event_context("running").value();
  EXPECT_EQ(context.event, running);
  EXPECT_EQ(context.agenda_summary, std::string(499, 'a') + "議") << "500 characters, not bytes";
  EXPECT_TRUE(context.related_minutes.empty() && context.related_emails.empty());
  EXPECT_EQ(source.get_event_context("later").value().agenda_summary, std::nullopt);
  EXPECT_EQ(source.get_event_context("gone").error().message(), "unknown error: event gone not found");

  ListedSource failing(std::unexpected(CalendarError{CalendarError::Kind::NotConnected, 0, "no account"}));
  EXPECT_EQ(failing.find_active_event(event_test_at("2025-03-04T10:00:00Z")).error().message(),
            "not connected: no account");
  EXPECT_EQ(failing.get_event_context("running").error().message(), "not connected: no account");
}

}  // namespace
}  // namespace quil::calendar
