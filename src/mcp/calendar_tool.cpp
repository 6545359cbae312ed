#include "mcp/calendar_tool.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "util/json_reader.hpp"
#include "util/query_text.hpp"
#include "util/text_case.hpp"
#include "util/white_space.hpp"

namespace quil::mcp {
namespace {

using util::assign;
using util::JsonField;
using util::JsonRead;
using util::JsonReader;

constexpr int64_t kDefaultDays = 14;
constexpr int64_t kMaxLimit = 100;
constexpr int64_t kSecondsPerDay = 86'400;

constexpr std::string_view kEventsSql =
    "SELECT event_id, title, description, start_at, end_at,\n"
    "attendees_json, conference_url\n"
    "FROM calendar_events_cache\n"
    "ORDER BY start_at ASC";

constexpr std::array<std::string_view, 3> kRoles = {"Organizer", "Required", "Optional"};
constexpr std::array<std::string_view, 4> kResponses = {"Accepted", "Tentative", "Declined", "NeedsAction"};

template <size_t N>
JsonRead<std::string> read_word(JsonReader& in, const std::array<std::string_view, N>& words) {
  auto word = in.read_string();
  if (word && std::ranges::find(words, *word) == words.end()) {
    return std::unexpected(in.error_here("unknown variant `" + *word + "`"));
  }
  return word;
}

JsonRead<CalendarAttendee> read_attendee(JsonReader& in) {
  using A = CalendarAttendee;
  static const std::array<JsonField<A>, 7> fields = {{
      {"email", "", true, util::read_member<&A::email>},
      {"display_name", "", false, util::read_member<&A::display_name>},
      {"role", "", true, [](JsonReader& r, A& a) { return assign(a.role, read_word(r, kRoles)); }},
      {"response_status", "", true,
       [](JsonReader& r, A& a) { return assign(a.response_status, read_word(r, kResponses)); }},
      {"job_title", "", false, util::read_member<&A::job_title>},
      {"organization", "", false, util::read_member<&A::organization>},
      {"photo_url", "", false, util::read_member<&A::photo_url>},
  }};
  return util::read_record(in, fields, util::JsonRecordForm{"struct Attendee", ""});
}

// The instants the window can hold: SystemTime counts nanoseconds, so years
// outside 1678..2261 cannot be represented. A start in such a year lies
// outside every window anyway.
bool representable_year(std::string_view start_at) {
  int year = 0;
  auto [end, ec] = std::from_chars(start_at.data(), start_at.data() + std::min<size_t>(start_at.size(), 4), year);
  return ec == std::errc() && end == start_at.data() + 4 && year >= 1678 && year <= 2261;
}

util::SystemTime window_end(util::SystemTime now, int64_t days) {
  const int64_t window_days = days >= 1 ? days : kDefaultDays;
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(util::SystemTime::max() - now).count();
  if (window_days > room / kSecondsPerDay) return util::SystemTime::max();
  return now + std::chrono::seconds(window_days * kSecondsPerDay);
}

}  // namespace

std::optional<std::vector<CalendarAttendee>> read_attendees(std::string_view json_text) {
  auto attendees = util::read_whole(json_text, [](JsonReader& in) {
    return util::read_list<CalendarAttendee>(in, read_attendee);
  });
  if (!attendees) return std::nullopt;
  return std::move(*attendees);
}

ToolResult<std::vector<McpCalendarEvent>> search_calendar(db::Connection& conn, const std::optional<std::string>& query,
                                                          int64_t days, int64_t limit, util::SystemTime now) {
  if (query) {
    if (auto ok = util::check_query_length(*query); !ok) return std::unexpected(ok.error().text());
  }
  limit = std::clamp<int64_t>(limit, 1, kMaxLimit);
  const util::SystemTime end = window_end(now, days);
  const std::string_view trimmed = query ? util::trim_white_space(*query) : std::string_view();
  const std::string needle = util::unicode_lower(trimmed);
  auto stmt = conn.prepare_cached(kEventsSql);
  if (!stmt) return std::unexpected(stmt.error().message());
  std::vector<McpCalendarEvent> events;
  while (static_cast<int64_t>(events.size()) < limit) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(row.error().message());
    if (!*row) break;
    McpCalendarEvent event;
    std::string attendees_json;
    auto read = db::read_row(**stmt, event.event_id, event.title, event.description, event.start_at, event.end_at,
                             attendees_json, event.conference_url);
    if (!read) return std::unexpected(read.error().message());
    if (!representable_year(event.start_at)) continue;
    auto start = util::parse_rfc3339(event.start_at);
    if (!start || *start < now || *start > end) continue;
    if (!util::contains_ignoring_case(event.title, needle)) continue;
    event.attendees = read_attendees(attendees_json).value_or(std::vector<CalendarAttendee>{});
    events.push_back(std::move(event));
  }
  return events;
}

}  // namespace quil::mcp
