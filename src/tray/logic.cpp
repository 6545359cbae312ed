#include "tray/logic.hpp"

#include <time.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace quil::tray {
namespace {

using namespace std::chrono;

constexpr seconds kDay{86'400};
constexpr seconds kWeek{604'800};
constexpr size_t kTitleChars = 10;

std::optional<Instant> instant_of(std::string_view text) { return util::parse_rfc3339(text); }

local_seconds local_at(Instant t, const UtcOffset& zone) {
  auto utc = floor<seconds>(t);
  auto sys = sys_seconds(utc.time_since_epoch());
  return local_seconds((sys + zone(sys)).time_since_epoch());
}

year_month_day local_date(Instant t, const UtcOffset& zone) { return year_month_day(floor<days>(local_at(t, zone))); }

bool has_invitees(const CalendarEvent& e) { return !e.attendees.empty(); }

// "%-I" and ":%M" of a local time, ":00" left out.
// "9:05", "14:15": the 24-hour clock Japanese readers expect.
std::string tray_clock_24h(local_seconds t) {
  hh_mm_ss clock{t - floor<days>(t)};
  return fmt::format("{}:{:02}", clock.hours().count(), clock.minutes().count());
}

}  // namespace

UtcOffset local_zone() {
  return [](sys_seconds at) {
    time_t t = at.time_since_epoch().count();
    struct tm local{};
    if (localtime_r(&t, &local) == nullptr) return seconds{0};
    return seconds{local.tm_gmtoff};
  };
}

std::string CountdownText::display() const {
  switch (kind) {
    case Kind::Hours: return fmt::format("{}h {}m", hours, minutes);
    case Kind::Minutes: return fmt::format("{}m", minutes);
    case Kind::Soon: return "まもなく";
    case Kind::InProgress: return "開催中";
    case Kind::Later: return later;
  }
  return {};
}

std::optional<CountdownText> compute_countdown_at(Instant start, Instant end, Instant now, const UtcOffset& zone) {
  if (end <= now) return std::nullopt;
  auto until_start = duration_cast<seconds>(start - now);
  if (until_start >= kDay) {
    static constexpr std::array<std::string_view, 7> kWeekdays = {"日", "月", "火", "水", "木", "金", "土"};
    local_seconds local = local_at(start, zone);
    weekday day{floor<days>(local)};
    hh_mm_ss clock{local - floor<days>(local)};
    return CountdownText{.kind = CountdownText::Kind::Later,
                         .later = fmt::format("{} {}:{:02}", kWeekdays[day.c_encoding()], clock.hours().count(),
                                              clock.minutes().count())};
  }
  if (duration_cast<seconds>(end - now) < seconds{60}) return std::nullopt;
  if (until_start < seconds{60}) return CountdownText{.kind = CountdownText::Kind::InProgress};
  auto m = static_cast<uint32_t>(until_start.count() / 60);
  if (m < 6) return CountdownText{.kind = CountdownText::Kind::Soon};
  if (m < 60) return CountdownText{.kind = CountdownText::Kind::Minutes, .minutes = m};
  return CountdownText{.kind = CountdownText::Kind::Hours, .hours = m / 60, .minutes = m % 60};
}

std::string truncate_title(std::string_view title) {
  if (util::utf8_length(title) <= kTitleChars) return std::string(title);
  return util::utf8_truncate(title, kTitleChars) + "…";
}

std::string format_tray_title(std::string_view title, const CountdownText& countdown, bool show_name) {
  using Kind = CountdownText::Kind;
  std::string shown = countdown.display();
  bool counting = countdown.kind == Kind::Hours || countdown.kind == Kind::Minutes;
  if (!show_name) return counting ? "in " + shown : shown;
  return truncate_title(title) + (counting ? " in " : " ") + shown;
}

const CalendarEvent* pick_next_event(std::span<const CalendarEvent> events, Instant now, bool show_no_invitee) {
  const Instant horizon = now + kWeek;
  const CalendarEvent* earliest = nullptr;
  Instant earliest_start{};
  for (const auto& e : events) {
    auto start = instant_of(e.start);
    auto end = instant_of(e.end);
    if (!start || !end || *end <= now || *start >= horizon) continue;
    if (!show_no_invitee && !has_invitees(e)) continue;
    if (*start <= now) return &e;  // the first meeting in progress wins
    if (earliest == nullptr || *start < earliest_start) {
      earliest = &e;
      earliest_start = *start;
    }
  }
  return earliest;
}

std::vector<const CalendarEvent*> today_menu_events(std::span<const CalendarEvent> events, Instant now,
                                                    const UtcOffset& zone, bool show_no_invitee) {
  const year_month_day today = local_date(now, zone);
  std::vector<const CalendarEvent*> all_day;
  std::vector<std::pair<Instant, const CalendarEvent*>> timed;
  for (const auto& e : events) {
    if (!show_no_invitee && !has_invitees(e)) continue;
    auto start = instant_of(e.start);
    if (!start) {
      auto first = parse_plain_date(e.start);
      if (!first) continue;
      auto after_last = parse_plain_date(e.end);
      bool covers = after_last ? sys_days(*first) <= sys_days(today) && sys_days(today) < sys_days(*after_last)
                               : *first == today;
      if (covers) all_day.push_back(&e);
      continue;
    }
    auto end = instant_of(e.end);
    if (!end || *end <= now || local_date(*start, zone) != today) continue;
    timed.emplace_back(*start, &e);
  }
  std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [start, e] : timed) all_day.push_back(e);
  return all_day;
}

std::string format_time_range(std::string_view start, std::string_view end, const UtcOffset& zone) {
  auto from = instant_of(start);
  auto to = instant_of(end);
  if (!from || !to) return fmt::format("{} - {}", start, end);
  return tray_clock_24h(local_at(*from, zone)) + "–" + tray_clock_24h(local_at(*to, zone));
}

std::optional<year_month_day> parse_plain_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int parts[3] = {0, 0, 0};
  size_t at[3][2] = {{0, 4}, {5, 2}, {8, 2}};
  for (int i = 0; i < 3; ++i) {
    for (size_t k = at[i][0]; k < at[i][0] + at[i][1]; ++k) {
      if (text[k] < '0' || text[k] > '9') return std::nullopt;
      parts[i] = parts[i] * 10 + (text[k] - '0');
    }
  }
  year_month_day date{year{parts[0]}, month{static_cast<unsigned>(parts[1])}, day{static_cast<unsigned>(parts[2])}};
  if (!date.ok()) return std::nullopt;
  return date;
}

std::optional<std::string> tray_title(std::span<const CalendarEvent> events, Instant now, const UtcOffset& zone,
                                      bool show_name, bool show_no_invitee) {
  const CalendarEvent* next = pick_next_event(events, now, show_no_invitee);
  if (next == nullptr) return std::nullopt;
  auto countdown = compute_countdown_at(*instant_of(next->start), *instant_of(next->end), now, zone);
  if (!countdown) return std::nullopt;
  return format_tray_title(next->title, *countdown, show_name);
}

}  // namespace quil::tray
