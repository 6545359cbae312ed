#include "workflow/invitation.hpp"

#include <time.h>

#include <cctype>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "integrations/notion.hpp"
#include "meetings/meetings.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace quil::workflow {
namespace {

// Every event's UID ends in this host part, so the UID reads as RFC 5545
// recommends (an identifier, @, a host name).
constexpr std::string_view kIcsUidHost = "quil.local";
constexpr size_t kIcsLineOctets = 75;

// Reads 1 to max digits at pos; nullopt with the reason otherwise.
std::expected<int, std::string> ics_read_number(std::string_view text, size_t& pos, size_t max) {
  if (pos >= text.size()) return std::unexpected(std::string("premature end of input"));
  int value = 0;
  size_t digits = 0;
  while (pos < text.size() && digits < max && std::isdigit(static_cast<unsigned char>(text[pos])) != 0) {
    value = value * 10 + (text[pos] - '0');
    ++pos;
    ++digits;
  }
  if (digits == 0) return std::unexpected(std::string("input contains invalid characters"));
  return value;
}

std::expected<void, std::string> ics_read_hyphen(std::string_view text, size_t& pos) {
  if (pos >= text.size()) return std::unexpected(std::string("premature end of input"));
  if (text[pos] != '-') return std::unexpected(std::string("input contains invalid characters"));
  ++pos;
  return {};
}

std::expected<std::chrono::year_month_day, std::string> ics_parse_plain_date(std::string_view text) {
  size_t pos = 0;
  auto year = ics_read_number(text, pos, 4);
  if (!year) return std::unexpected(year.error());
  if (auto h = ics_read_hyphen(text, pos); !h) return std::unexpected(h.error());
  auto month = ics_read_number(text, pos, 2);
  if (!month) return std::unexpected(month.error());
  if (auto h = ics_read_hyphen(text, pos); !h) return std::unexpected(h.error());
  auto day = ics_read_number(text, pos, 2);
  if (!day) return std::unexpected(day.error());
  if (pos != text.size()) return std::unexpected(std::string("trailing input"));
  const std::chrono::year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                        std::chrono::day(static_cast<unsigned>(*day))};
  if (!ymd.ok()) return std::unexpected(std::string("input is out of range"));
  return ymd;
}

// The local clock, read afresh: TZ may have changed since the last call.
std::optional<std::tm> ics_local_tm(std::time_t t) {
  tzset();
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return std::nullopt;
  return local;
}

std::string ics_utc_stamp(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char out[32];
  std::strftime(out, sizeof out, "%Y%m%dT%H%M%SZ", &utc);
  return out;
}

// The instant of hour:minute on the local clock of that day (the earlier one
// when the clock is set back across it).
std::optional<std::chrono::system_clock::time_point> ics_local_instant(const std::chrono::year_month_day& day, int hour,
                                                                       int minute) {
  tzset();
  std::tm local{};
  local.tm_year = static_cast<int>(day.year()) - 1900;
  local.tm_mon = static_cast<int>(static_cast<unsigned>(day.month())) - 1;
  local.tm_mday = static_cast<int>(static_cast<unsigned>(day.day()));
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_isdst = -1;
  const std::time_t t = std::mktime(&local);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

// Today on the local clock, "%Y-%m-%d".
std::string ics_local_today() {
  auto local = ics_local_tm(std::time(nullptr));
  if (!local) return integrations::local_today();
  char out[16];
  std::strftime(out, sizeof out, "%Y-%m-%d", &*local);
  return out;
}

}  // namespace

std::expected<std::chrono::year_month_day, std::string> parse_meeting_date(std::string_view text) {
  if (auto stamp = util::parse_rfc3339(text)) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(*stamp);
    if (auto local = ics_local_tm(static_cast<std::time_t>(seconds.time_since_epoch().count()))) {
      return std::chrono::year_month_day{std::chrono::year(local->tm_year + 1900),
                                         std::chrono::month(static_cast<unsigned>(local->tm_mon + 1)),
                                         std::chrono::day(static_cast<unsigned>(local->tm_mday))};
    }
  }
  return ics_parse_plain_date(text);
}

std::string ics_escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case ';': out += "\\;"; break;
      case ',': out += "\\,"; break;
      case '\r':
        out += "\\n";
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        break;
      case '\n': out += "\\n"; break;
      default:
        // Control characters have no place in a text value (RFC 5545 3.3.11).
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) break;
        out += c;
    }
  }
  return out;
}

std::string ics_fold_line(std::string_view line) {
  std::string out;
  size_t pos = 0;
  size_t room = kIcsLineOctets;
  while (pos < line.size()) {
    size_t end = pos;
    while (end < line.size()) {
      const size_t n = util::utf8_char_size(line, end);
      if (end + n - pos > room) break;
      end += n;
    }
    if (end == pos) end = pos + util::utf8_char_size(line, pos);  // never reached with 75 octets a line
    if (pos > 0) out += ' ';
    out.append(line.substr(pos, end - pos));
    out += "\r\n";
    pos = end;
    room = kIcsLineOctets - 1;  // the leading space counts
  }
  if (line.empty()) out += "\r\n";
  return out;
}

std::expected<std::string, std::string> build_followup_ics(std::string_view meeting_id, std::string_view title,
                                                           std::string_view date_text,
                                                           std::chrono::system_clock::time_point now) {
  auto day = parse_meeting_date(date_text);
  if (!day) return std::unexpected(fmt::format("Failed to parse meeting date '{}': {}", date_text, day.error()));
  const std::chrono::year_month_day next{std::chrono::sys_days(*day) + std::chrono::days(7)};
  if (!next.ok() || static_cast<int>(next.year()) > 9999) {
    return std::unexpected(fmt::format("Meeting date is too late for a follow-up: {}", date_text));
  }
  const auto start = ics_local_instant(next, 10, 0);
  if (!start) return std::unexpected(fmt::format("Failed to parse meeting date '{}': no local 10:00 that day", date_text));
  const auto end = *start + std::chrono::minutes(30);

  std::string out;
  for (const std::string& line : {std::string("BEGIN:VCALENDAR"), std::string("VERSION:2.0"),
                                  std::string("PRODID:-//Quil//Approval Workflow//JP"), std::string("BEGIN:VEVENT"),
                                  fmt::format("UID:quil-{}@{}", ics_escape_text(meeting_id), kIcsUidHost),
                                  "DTSTAMP:" + ics_utc_stamp(now), "DTSTART:" + ics_utc_stamp(*start),
                                  "DTEND:" + ics_utc_stamp(end),
                                  fmt::format("SUMMARY:{} (次回)", ics_escape_text(util::utf8_sanitize(title))),
                                  std::string("DESCRIPTION:Quil が前回会議から提案した次回 MTG。"),
                                  std::string("END:VEVENT"), std::string("END:VCALENDAR")}) {
    out += ics_fold_line(line);
  }
  return out;
}

CommandResult workflow_build_ics(db::DbState& state, std::string_view meeting_id) {
  auto held = state.lock();
  if (!held) return std::unexpected(CommandError{ErrorKind::Storage, "DB lock poisoned: " + held.error().message()});
  auto meeting = meetings::get_meeting(**held, meeting_id);
  if (!meeting) return std::unexpected(CommandError(ErrorKind::NotFound, "Meeting not found: " + meeting.error().message()));
  const std::string title = meeting->title.value_or("次回 MTG");
  const std::string date = meeting->date.value_or(ics_local_today());
  auto ics = build_followup_ics(meeting_id, title, date, std::chrono::system_clock::now());
  if (!ics) return std::unexpected(CommandError(ErrorKind::InvalidInput, ics.error()));
  return OrderedJson(*ics);
}

}  // namespace quil::workflow
