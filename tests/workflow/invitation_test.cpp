// The invitation file of the next meeting: its dates on the user's clock,
// its lines, and a title full of iCalendar's special characters read back
// by an iCalendar parser of its own (python3-icalendar).
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/app_data.hpp"
#include "support/broken_lock.hpp"
#include "support/meeting_rows.hpp"
#include "support/scoped_env.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"
#include "workflow/invitation.hpp"

namespace quil::workflow {
namespace {

std::chrono::system_clock::time_point invitation_at(int64_t unix_seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds));
}

std::string invitation_line(const std::string& ics, std::string_view name) {
  const size_t at = ics.find("\r\n" + std::string(name) + ":");
  if (at == std::string::npos) return "";
  const size_t start = at + 2;
  return ics.substr(start, ics.find("\r\n", start) - start);
}

TEST(MeetingDate, ReadsDatesAndTimeStampsOnTheLocalClock) {
  quil::testing::ScopedEnv env;
  env.set("TZ", "Asia/Tokyo");
  const struct {
    const char* text;
    std::string want;  // "Y-M-D" or the error
  } cases[] = {
      {"2025-05-13", "2025-5-13"},
      {"2025-5-3", "2025-5-3"},
      {"2025-05-13T23:30:00Z", "2025-5-14"},           // nine hours ahead of UTC
      {"2025-05-13T10:00:00+09:00", "2025-5-13"},
      {"2025-05-13T23:30:00.5-05:00", "2025-5-14"},
      {"13/05/2025", "input contains invalid characters"},
      {"2025-05", "premature end of input"},
      {"2025-05-13 ", "trailing input"},
      {"2025-02-30", "input is out of range"},
      {"", "premature end of input"},
  };
  for (const auto& c : cases) {
    auto got = parse_meeting_date(c.text);
    const std::string text = got ? std::to_string(static_cast<int>(got->year())) + "-" +
                                       std::to_string(static_cast<unsigned>(got->month())) + "-" +
                                       std::to_string(static_cast<unsigned>(got->day()))
                                 : got.error();
    EXPECT_EQ(text, c.want) << c.text;
  }
}

TEST(InvitationFile, TheFollowUpIsAWeekLaterAtTenOnTheUsersClock) {
  quil::testing::ScopedEnv env;
  env.set("TZ", "Asia/Tokyo");
  const auto stamp = invitation_at(1747098123);  // 2025-05-13T01:02:03Z
  auto ics = build_followup_ics("m-1", "週次定例", "2025-05-13", stamp);
  ASSERT_TRUE(ics) << ics.error();
  EXPECT_EQ(*ics,
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quil//Approval Workflow//JP\r\nBEGIN:VEVENT\r\n"
            "UID:quil-m-1@quil.local\r\nDTSTAMP:20250513T010203Z\r\n"
            "DTSTART:20250520T010000Z\r\nDTEND:20250520T013000Z\r\n"
            "SUMMARY:週次定例 (次回)\r\nDESCRIPTION:Quil が前回会議から提案した次回 MTG。\r\n"
            "END:VEVENT\r\nEND:VCALENDAR\r\n");
  const struct {
    const char* tz;
    const char* date;
    const char* start;
    const char* end;
  } cases[] = {
      {"Asia/Tokyo", "2025-12-28", "20260104T010000Z", "20260104T013000Z"},   // month and year roll over
      {"Asia/Tokyo", "2025-05-13T23:30:00Z", "20250521T010000Z", "20250521T013000Z"},  // the local date counts
      {"UTC", "2025-05-13T23:30:00Z", "20250520T100000Z", "20250520T103000Z"},
      {"America/New_York", "2025-03-02", "20250309T140000Z", "20250309T143000Z"},  // the clock went forward that night
      {"America/New_York", "2025-02-01", "20250208T150000Z", "20250208T153000Z"},
  };
  for (const auto& c : cases) {
    env.set("TZ", c.tz);
    auto got = build_followup_ics("m", "t", c.date, stamp);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(invitation_line(*got, "DTSTART"), std::string("DTSTART:") + c.start) << c.tz << " " << c.date;
    EXPECT_EQ(invitation_line(*got, "DTEND"), std::string("DTEND:") + c.end) << c.tz << " " << c.date;
  }
  EXPECT_EQ(build_followup_ics("m", "t", "13/05/2025", stamp).error(),
            "Failed to parse meeting date '13/05/2025': input contains invalid characters");
  EXPECT_EQ(build_followup_ics("m", "t", "9999-12-30", stamp).error(),
            "Meeting date is too late for a follow-up: 9999-12-30");
}

TEST(InvitationFile, SpecialCharactersAreEscapedAndLongLinesFolded) {
  EXPECT_EQ(ics_escape_text("a\\b;c,d\ne\r\nf\rg\x01h\ti"), "a\\\\b\\;c\\,d\\ne\\nf\\ng" "h\ti");
  // 75 octets a line at most; a character is never cut.
  const std::string line = "SUMMARY:" + std::string(70, 'x') + "あいう";
  const std::string folded = ics_fold_line(line);
  EXPECT_EQ(folded, "SUMMARY:" + std::string(67, 'x') + "\r\n xxxあいう\r\n");
  const std::string long_line = "X:" + std::string(200, 'y');
  const std::string many = ics_fold_line(long_line);
  size_t start = 0;
  for (size_t end = many.find("\r\n"); end != std::string::npos; start = end + 2, end = many.find("\r\n", start)) {
    EXPECT_LE(end - start, 75u);
  }
}

// The file as an iCalendar parser of its own reads it: the event's
// properties and their values, as JSON.
std::optional<nlohmann::json> invitation_parsed(const std::string& ics) {
  quil::testing::TempDir dir;
  const auto file = dir.path() / "invite.ics";
  const auto script = dir.path() / "read.py";
  quil::testing::write_file(file, ics);
  quil::testing::write_file(script,
                            "import json, sys\n"
                            "from icalendar import Calendar\n"
                            "cal = Calendar.from_ical(open(sys.argv[1], 'rb').read())\n"
                            "events = [c for c in cal.walk() if c.name == 'VEVENT']\n"
                            "out = {'events': len(events), 'calendar': sorted(cal.keys())}\n"
                            "e = events[0]\n"
                            "out['names'] = sorted(e.keys())\n"
                            "out['summary'] = str(e['SUMMARY'])\n"
                            "out['uid'] = str(e['UID'])\n"
                            "out['start'] = e.decoded('DTSTART').isoformat()\n"
                            "out['end'] = e.decoded('DTEND').isoformat()\n"
                            "print(json.dumps(out))\n");
  const std::string command = "/usr/bin/python3 " + script.string() + " " + file.string() + " 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << out;
  auto parsed = nlohmann::json::parse(out, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << out;
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

TEST(InvitationFile, AnIndependentParserReadsATitleFullOfSpecialCharactersAsItWas) {
  quil::testing::ScopedEnv env;
  env.set("TZ", "Asia/Tokyo");
  // ';' ',' and '\' that the format gives a meaning, a line break that would
  // end the property (and try to add one), and 100 characters in all.
  std::string title = "予算; 採用, 会場\\確認\nATTENDEE:mailto:spy@example.com\r\nLOCATION:偽";
  while (title.size() < 400) title += "長い会議名";
  std::string cut;
  size_t chars = 0;
  for (size_t i = 0; i < title.size() && chars < 100; ++chars) {
    const unsigned char c = static_cast<unsigned char>(title[i]);
    const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    cut += title.substr(i, n);
    i += n;
  }
  ASSERT_EQ(chars, 100u);
  auto ics = build_followup_ics("m;1,2", cut, "2025-05-13", invitation_at(1747098123));
  ASSERT_TRUE(ics) << ics.error();
  auto parsed = invitation_parsed(*ics);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["events"], 1);
  // Every line break reads back as one; nothing else changed.
  std::string want = cut;
  for (size_t at = want.find("\r\n"); at != std::string::npos; at = want.find("\r\n", at)) want.erase(at, 1);
  EXPECT_EQ((*parsed)["summary"], want + " (次回)");
  EXPECT_EQ((*parsed)["uid"], "quil-m;1,2@quil.local");
  EXPECT_EQ((*parsed)["names"], nlohmann::json::parse(R"(["DESCRIPTION","DTEND","DTSTAMP","DTSTART","SUMMARY","UID"])"));
  EXPECT_EQ((*parsed)["calendar"], nlohmann::json::parse(R"(["PRODID","VERSION"])"));
  EXPECT_EQ((*parsed)["start"], "2025-05-20T01:00:00+00:00");
  EXPECT_EQ((*parsed)["end"], "2025-05-20T01:30:00+00:00");
}

class InvitationCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("TZ", "Asia/Tokyo");
    auto conn = quil::testing::open_store(data_.path());
    quil::testing::insert_meeting_row(conn, {.id = "dated", .title = "週次", .date = "2025-05-13T01:00:00+00:00"});
    quil::testing::insert_meeting_row(conn, {.id = "bare"});
    quil::testing::insert_meeting_row(conn, {.id = "odd", .title = "x", .date = "13/05/2025"});
    state_.emplace(std::move(conn));
  }
  quil::testing::ScopedEnv env_;
  quil::testing::AppDataDir data_;
  std::optional<db::DbState> state_;
};

TEST_F(InvitationCommandTest, TheStoredMeetingGivesTheFileAndItsFailuresTheirTexts) {
  auto first = workflow_build_ics(*state_, "dated");
  ASSERT_TRUE(first) << first.error().message();
  const std::string ics = first->get<std::string>();
  EXPECT_EQ(invitation_line(ics, "DTSTART"), "DTSTART:20250520T010000Z");
  EXPECT_EQ(invitation_line(ics, "SUMMARY"), "SUMMARY:週次 (次回)");
  EXPECT_EQ(invitation_line(ics, "UID"), "UID:quil-dated@quil.local");

  // Without title and date: "次回 MTG", a week after today.
  auto bare = workflow_build_ics(*state_, "bare");
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(invitation_line(bare->get<std::string>(), "SUMMARY"), "SUMMARY:次回 MTG (次回)");
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now() + std::chrono::hours(9));
  const std::chrono::year_month_day next{today + std::chrono::days(7)};
  char want[32];
  std::snprintf(want, sizeof want, "DTSTART:%04d%02u%02uT010000Z", static_cast<int>(next.year()),
                static_cast<unsigned>(next.month()), static_cast<unsigned>(next.day()));
  EXPECT_EQ(invitation_line(bare->get<std::string>(), "DTSTART"), want);

  EXPECT_EQ(workflow_build_ics(*state_, "nope").error().message(), "Meeting not found: Query returned no rows");
  EXPECT_EQ(workflow_build_ics(*state_, "odd").error().message(),
            "Failed to parse meeting date '13/05/2025': input contains invalid characters");
  quil::testing::break_lock(*state_);
  EXPECT_EQ(workflow_build_ics(*state_, "dated").error().message(),
            "DB lock poisoned: poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace quil::workflow
