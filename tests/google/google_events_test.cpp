#include <gtest/gtest.h>

#include "google/events.hpp"

namespace quil::google {
namespace {

GoogleCalendarEvent convert(std::string_view item) {
  auto list = parse_event_list(fmt::format(R"({{"items":[{}]}})", item));
  EXPECT_TRUE(list) << list.error();
  if (!list || list->empty()) return {};
  return convert_raw_event(std::move(list->front()));
}

struct LinkCase {
  const char* name;
  const char* item;
  std::optional<std::string> link;
};

class MeetingLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(MeetingLink, ComesFromTheFirstSourceThatHasOne) {
  EXPECT_EQ(convert(GetParam().item).meeting_url, GetParam().link);
}

INSTANTIATE_TEST_SUITE_P(
    Events, MeetingLink,
    ::testing::Values(
        LinkCase{"hangout_first", R"({"hangoutLink":"https://meet.google.com/a","description":"https://zoom.us/j/9"})",
                 "https://meet.google.com/a"},
        LinkCase{"video_entry_point",
                 R"({"conferenceData":{"entryPoints":[{"entryPointType":"phone","uri":"tel:1"},{"entryPointType":"video","uri":"https://zoom.us/j/5"}]}})",
                 "https://zoom.us/j/5"},
        LinkCase{"entry_type_is_case_sensitive",
                 R"({"conferenceData":{"entryPoints":[{"entryPointType":"Video","uri":"https://x.test/v"}]}})", std::nullopt},
        LinkCase{"zoom_in_description_trimmed", R"({"description":"Join: https://zoom.us/j/123?pwd=abc)."})",
                 "https://zoom.us/j/123?pwd=abc"},
        LinkCase{"trailing_slash_kept", R"({"description":"https://meet.google.com/abc/"})", "https://meet.google.com/abc/"},
        LinkCase{"first_web_address_of_the_line", R"({"description":"see https://a.test/x then https://zoom.us/j/1"})",
                 "https://a.test/x"},
        LinkCase{"line_without_address_is_passed_over",
                 R"({"description":"meet.google.com/abc-defg\r\nhttps://teams.microsoft.com/l/x"})",
                 "https://teams.microsoft.com/l/x"},
        LinkCase{"no_link", R"({"description":"https://example.com/agenda"})", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GoogleEventConversion, FillsTitleTimesAttendeesAndTheUsersOwnAddress) {
  auto e = convert(R"({"id":"e1","start":{"dateTime":"2026-05-01T09:00:00+09:00","date":"2026-05-01"},
    "end":{"date":"2026-05-02"},"organizer":{"email":"Boss@X.com"},
    "attendees":[{"displayName":"No mail"},{"email":"Boss@X.com","displayName":" Boss "},
                 {"email":"Me@X.com","self":true,"displayName":"   "},{"email":"boss@x.com","displayName":"Boss 2"}]})");
  EXPECT_EQ(e.title, "(無題)");
  EXPECT_EQ(e.start_time, "2026-05-01T09:00:00+09:00");
  EXPECT_EQ(e.end_time, "2026-05-02");
  EXPECT_EQ(e.attendees, (std::vector<std::string>{"Boss@X.com", "Me@X.com", "boss@x.com"}));
  EXPECT_EQ(e.attendee_names, (std::map<std::string, std::string>{{"boss@x.com", "Boss 2"}}));
  EXPECT_EQ(e.self_email, "me@x.com");
  EXPECT_EQ(convert(R"({"summary":""})").title, "");

  auto mapped = google_event_to_calendar_event(e, {});
  ASSERT_FALSE(mapped);
  EXPECT_TRUE(mapped.error().message().starts_with("parse error: end parse: ")) << mapped.error().message();
  e.end_time = "2026-05-01T10:00:00+09:00";
  ContactsMap contacts{{"me@x.com", {"Me Myself", "https://p.test/me.png"}}};
  mapped = google_event_to_calendar_event(e, contacts);
  ASSERT_TRUE(mapped);
  ASSERT_EQ(mapped->attendees.size(), 3u);
  EXPECT_EQ(mapped->attendees[0].role, calendar::AttendeeRole::Organizer);
  EXPECT_EQ(mapped->attendees[2].role, calendar::AttendeeRole::Required);  // differs only in case
  EXPECT_EQ(mapped->attendees[0].display_name, "Boss 2");
  EXPECT_EQ(mapped->attendees[1].display_name, "Me Myself");
  EXPECT_EQ(mapped->attendees[1].photo_url, "https://p.test/me.png");
  EXPECT_EQ(mapped->attendees[1].response_status, calendar::ResponseStatus::Accepted);
}

TEST(GoogleEventConversion, AnAnswerWithAWronglyTypedMemberIsUnreadableWhole) {
  EXPECT_TRUE(parse_event_list(R"({"kind":"calendar#events"})").value().empty());
  EXPECT_TRUE(parse_event_list(R"({"items":null})").value().empty());
  auto bad = parse_event_list(R"({"items":[{"id":"ok"},{"id":5}]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid type for `id`, expected a string");
  EXPECT_FALSE(parse_event_list("{not json"));
}

TEST(GoogleEventConversion, EventsAreOrderedByTheInstantTheyStart) {
  std::vector<GoogleCalendarEvent> events(4);
  events[0].id = "tokyo-nine";
  events[0].start_time = "2026-05-01T09:00:00+09:00";  // 00:00Z
  events[1].id = "utc-eight";
  events[1].start_time = "2026-05-01T08:00:00Z";
  events[2].id = "unreadable";
  events[2].start_time = "";
  events[3].id = "new-york-seven";
  events[3].start_time = "2026-04-30T19:00:00-05:00";  // 00:00Z as well: keeps its place after tokyo
  sort_by_start(events);
  std::vector<std::string> ids;
  for (const auto& e : events) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"tokyo-nine", "new-york-seven", "utc-eight", "unreadable"}));
}

}  // namespace
}  // namespace quil::google
