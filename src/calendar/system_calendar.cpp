#include "calendar/system_calendar.hpp"

#include <locale.h>
#include <time.h>

#include <array>
#include <ctime>

#include <fmt/format.h>

#include "calendar/preference_accessors.hpp"
#include "db/preference_accessors.hpp"
#include "util/json_fields.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/white_space.hpp"

namespace quil::calendar {
namespace {

auto desktop_log() { return util::logger("quil::calendar"); }

constexpr std::string_view kRecordDelimiter = "{DELIM}";
constexpr std::string_view kFieldDelimiter = "<<<>>>";
constexpr std::string_view kAttendeeDelimiter = "|||";

constexpr std::array<std::string_view, 7> kMeetingLinkPrefixes = {
    "https://zoom.us/j/",         "https://us02web.zoom.us/j/", "https://us04web.zoom.us/j/",
    "https://us05web.zoom.us/j/", "https://us06web.zoom.us/j/", "https://meet.google.com/",
    "https://teams.microsoft.com/l/meetup-join/",
};

constexpr std::array<std::string_view, 7> kJapaneseWeekdays = {"月曜日", "火曜日", "水曜日", "木曜日",
                                                                "金曜日", "土曜日", "日曜日"};

constexpr std::array<const char*, 6> kEnglishDatePatterns = {
    "%A, %B %d, %Y %I:%M:%S %p", "%A, %B %d, %Y %H:%M:%S", "%B %d, %Y %I:%M:%S %p",
    "%B %d, %Y %H:%M:%S",        "%m/%d/%Y %I:%M:%S %p",   "%m/%d/%Y %H:%M:%S",
};

std::vector<std::string_view> desktop_split(std::string_view text, std::string_view delimiter) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (;;) {
    size_t at = text.find(delimiter, from);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(from));
      return out;
    }
    out.push_back(text.substr(from, at - from));
    from = at + delimiter.size();
  }
}

std::string desktop_trimmed(std::string_view text) { return std::string(util::trim_white_space(text)); }

std::string desktop_replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The one instant of a local wall-clock time: none in a gap (no reading
// of the daylight-saving flag reads back) or an overlap (both do, differently).
std::optional<std::time_t> desktop_resolve_local(const std::tm& wanted) {
  std::optional<std::time_t> found;
  for (int dst : {0, 1}) {
    std::tm probe = wanted;
    probe.tm_isdst = dst;
    std::time_t t = mktime(&probe);
    if (t == static_cast<std::time_t>(-1)) continue;
    std::tm back{};
    localtime_r(&t, &back);
    if (back.tm_year != wanted.tm_year || back.tm_mon != wanted.tm_mon || back.tm_mday != wanted.tm_mday ||
        back.tm_hour != wanted.tm_hour || back.tm_min != wanted.tm_min || back.tm_sec != wanted.tm_sec) {
      continue;
    }
    if (found && *found != t) return std::nullopt;
    found = t;
  }
  return found;
}

// The whole of text read with pattern in the C locale (English names).
std::optional<std::tm> desktop_strptime(const std::string& text, const char* pattern) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  std::tm tm{};
  const char* end = strptime_l(text.c_str(), pattern, &tm, c_locale);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return tm;
}

std::optional<SystemClock::time_point> desktop_local_instant(const std::string& text) {
  auto tm = desktop_strptime(text, "%Y-%m-%dT%H:%M:%S");
  if (!tm) return std::nullopt;
  auto t = desktop_resolve_local(*tm);
  if (!t) return std::nullopt;
  return SystemClock::from_time_t(*t);
}

int64_t desktop_seconds_between(SystemClock::time_point from, SystemClock::time_point to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

}  // namespace

std::optional<std::string> find_meeting_link(std::string_view text) {
  for (std::string_view prefix : kMeetingLinkPrefixes) {
    size_t at = text.find(prefix);
    if (at == std::string_view::npos) continue;
    return std::string(util::split_white_space(text.substr(at)).front());
  }
  return std::nullopt;
}

SystemCalendarEvent event_from_record(DesktopEventRecord record, size_t position) {
  SystemCalendarEvent event{.id = fmt::format("macos-cal-{}", position), .title = desktop_trimmed(record.title)};
  if (record.description) {
    std::string description = desktop_trimmed(*record.description);
    if (!description.empty()) event.description = std::move(description);
  }
  for (const auto& address : record.attendees) {
    std::string trimmed = desktop_trimmed(address);
    if (!trimmed.empty()) event.attendees.push_back(std::move(trimmed));
  }
  if (record.url) {
    std::string url = desktop_trimmed(*record.url);
    if (!url.empty()) event.meeting_url = std::move(url);
  }
  if (!event.meeting_url && event.description) event.meeting_url = find_meeting_link(*event.description);
  event.start_time = normalize_date_string(desktop_trimmed(record.start));
  event.end_time = normalize_date_string(desktop_trimmed(record.end));
  return event;
}

std::vector<SystemCalendarEvent> parse_calendar_output(std::string_view output) {
  std::vector<SystemCalendarEvent> events;
  output = util::trim_white_space(output);
  if (output.empty()) return events;
  auto pieces = desktop_split(output, kRecordDelimiter);
  for (size_t position = 0; position < pieces.size(); ++position) {
    std::string_view piece = util::trim_white_space(pieces[position]);
    if (piece.empty()) continue;
    auto fields = desktop_split(piece, kFieldDelimiter);
    if (fields.size() < 3) {
      desktop_log()->warn("Skipping malformed calendar event: {}", piece);
      continue;
    }
    DesktopEventRecord record{.title = std::string(fields[0]), .start = std::string(fields[1]), .end = std::string(fields[2])};
    if (fields.size() > 3) record.description = std::string(fields[3]);
    if (fields.size() > 4 && !util::trim_white_space(fields[4]).empty()) {
      for (auto address : desktop_split(util::trim_white_space(fields[4]), kAttendeeDelimiter)) {
        record.attendees.emplace_back(address);
      }
    }
    if (fields.size() > 5) record.url = std::string(fields[5]);
    events.push_back(event_from_record(std::move(record), position));
  }
  return events;
}

std::optional<uint32_t> extract_number_before(std::string_view text, std::string_view marker) {
  size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  size_t first = at;
  while (first > 0 && text[first - 1] >= '0' && text[first - 1] <= '9') --first;
  if (first == at) return std::nullopt;
  uint64_t value = 0;
  for (size_t i = first; i < at; ++i) {
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::string normalize_date_string(std::string_view text) {
  if (text.find('T') != std::string_view::npos &&
      (text.find('Z') != std::string_view::npos || text.find('+') != std::string_view::npos ||
       text.find("-0") != std::string_view::npos)) {
    return std::string(text);
  }
  std::string cleaned(text);
  for (std::string_view weekday : kJapaneseWeekdays) cleaned = desktop_replace_all(std::move(cleaned), weekday, "");
  auto year = extract_number_before(cleaned, "年");
  auto month = extract_number_before(cleaned, "月");
  auto day = extract_number_before(cleaned, "日");
  if (year && month && day) {
    std::string time = "00:00:00";
    for (auto word : util::split_white_space(cleaned)) {
      if (word.find(':') != std::string_view::npos && word.size() >= 5) {
        time = std::string(word);
        break;
      }
    }
    return fmt::format("{:04}-{:02}-{:02}T{}", *year, *month, *day, time);
  }
  const std::string english = desktop_replace_all(std::string(text), " at ", " ");
  for (const char* pattern : kEnglishDatePatterns) {
    if (auto tm = desktop_strptime(english, pattern)) {
      char out[32];
      if (std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S", &*tm) > 0) return out;
    }
  }
  return std::string(text);
}

std::expected<SystemClock::time_point, std::string> parse_iso_or_applescript_date(std::string_view text) {
  if (auto instant = util::parse_rfc3339(text)) return std::chrono::time_point_cast<SystemClock::duration>(*instant);
  const std::string as_given(text);
  if (auto instant = desktop_local_instant(as_given)) return *instant;
  const std::string normalized = normalize_date_string(text);
  if (normalized != as_given) {
    if (auto instant = desktop_local_instant(normalized)) return *instant;
  }
  return std::unexpected("Failed to parse date: " + as_given);
}

std::optional<MeetingContext> match_event_to_meeting(const std::vector<SystemCalendarEvent>& events,
                                                     SystemClock::time_point now) {
  if (events.empty()) return std::nullopt;
  const SystemCalendarEvent* best = nullptr;
  int64_t best_minutes = 0;
  for (const auto& event : events) {
    auto start = parse_iso_or_applescript_date(event.start_time);
    if (!start) continue;
    int64_t minutes = desktop_seconds_between(now, *start) / 60;
    if (minutes < 0) minutes = -minutes;
    if (best == nullptr || minutes < best_minutes) {
      best = &event;
      best_minutes = minutes;
    }
  }
  if (best == nullptr) return MeetingContext{.event = events.front(), .confidence = 0.3};
  double confidence = best_minutes < 6 ? 0.8 : best_minutes < 16 ? 0.6 : 0.4;
  return MeetingContext{.event = *best, .confidence = confidence};
}

std::string build_meeting_context(const MeetingContext& context) {
  const auto& e = context.event;
  std::string attendees;
  for (size_t i = 0; i < e.attendees.size(); ++i) attendees += (i ? ", " : "") + e.attendees[i];
  return fmt::format("会議名: {}\n開始: {}\n終了: {}\n参加者: {}\n説明: {}\n信頼度: {:.0f}%", e.title, e.start_time,
                     e.end_time, e.attendees.empty() ? "なし" : attendees, e.description.value_or("なし"),
                     context.confidence * 100);
}

std::optional<MeetingContext> best_recording_match(const std::vector<SystemCalendarEvent>& events,
                                                   SystemClock::time_point at, int64_t tolerance_minutes) {
  std::optional<MeetingContext> best;
  for (const auto& event : events) {
    auto start = parse_iso_or_applescript_date(event.start_time);
    auto end = parse_iso_or_applescript_date(event.end_time);
    if (!start || !end) continue;
    const int64_t s = desktop_seconds_between(at, *start);
    const int64_t e = desktop_seconds_between(at, *end);
    if (s < 60 && e > -60) {
      if (!best || best->confidence < 0.95) best = MeetingContext{.event = event, .confidence = 0.95};
      continue;
    }
    int64_t m = s / 60;
    if (m < 0) m = -m;
    if (m > tolerance_minutes) continue;
    // A tolerance of 0 admits only events starting this minute, at full score.
    const double score = tolerance_minutes > 0 ? 0.8 - 0.3 * static_cast<double>(m) / static_cast<double>(tolerance_minutes) : 0.8;
    if (!best || score > best->confidence) best = MeetingContext{.event = event, .confidence = score};
  }
  return best;
}

OrderedJson to_json(const SystemCalendarEvent& e) {
  return QUIL_JSON_FIELDS(e, id, title, start_time, end_time, attendees, meeting_url, description);
}

OrderedJson to_json(const MeetingContext& c) {
  return {{"event", to_json(c.event)}, {"confidence", c.confidence}, {"context_layer", c.context_layer}};
}

OrderedJson to_json(const CalendarStatus& s) {
  return QUIL_JSON_FIELDS(s, enabled, access_granted, calendar_count, error);
}

// --- the client

SystemCalendarClient::SystemCalendarClient(std::shared_ptr<const DesktopCalendarBackend> backend)
    : backend_(std::move(backend)) {}

void SystemCalendarClient::set_enabled(bool on) {
  enabled_.store(on);
  desktop_log()->info("Calendar integration {}", on ? "enabled" : "disabled");
}

CalendarStatus SystemCalendarClient::status() const {
  if (!enabled()) return {};
  auto count = backend_->count_calendars();
  if (!count) return CalendarStatus{.enabled = false, .access_granted = false, .calendar_count = 0, .error = count.error()};
  return CalendarStatus{.enabled = true, .access_granted = *count > 0, .calendar_count = *count};
}

CalendarStatus SystemCalendarClient::request_permission() {
  enabled_.store(true);
  CalendarStatus s = status();
  desktop_log()->info("Calendar permission request: access_granted={}, calendar_count={}", s.access_granted,
                      s.calendar_count);
  return s;
}

std::expected<std::vector<SystemCalendarEvent>, CommandError> SystemCalendarClient::upcoming(
    int64_t minutes, SystemClock::time_point now) const {
  if (minutes <= 0) return std::unexpected(CommandError{ErrorKind::InvalidInput, "minutes must be positive"});
  return events_between(now, now + std::chrono::minutes(minutes));
}

std::expected<std::vector<SystemCalendarEvent>, std::string> SystemCalendarClient::events_between(
    SystemClock::time_point from, SystemClock::time_point to) const {
  auto records = backend_->events_starting_between(from, to);
  if (!records) return std::unexpected(records.error());
  std::vector<SystemCalendarEvent> events;
  for (size_t i = 0; i < records->size(); ++i) events.push_back(event_from_record(std::move((*records)[i]), i));
  return events;
}

std::optional<std::string> SystemCalendarClient::meeting_context(SystemClock::time_point now) const {
  if (!enabled()) return std::nullopt;
  auto events = upcoming(30, now);
  auto chosen = match_event_to_meeting(events.value_or(std::vector<SystemCalendarEvent>{}), now);
  if (!chosen) return std::nullopt;
  return build_meeting_context(*chosen);
}

std::expected<std::optional<MeetingContext>, CommandError> SystemCalendarClient::match_recording_to_calendar(
    int64_t tolerance_minutes, SystemClock::time_point at) const {
  if (!enabled()) return std::optional<MeetingContext>();
  auto events = upcoming(2 * tolerance_minutes + 30, at);
  if (!events) return std::unexpected(events.error());
  // Events already running when the recording started count too, even
  // when nothing starts after it.
  if (tolerance_minutes > 0) {
    auto running = backend_->events_starting_between(at - std::chrono::minutes(tolerance_minutes), at - std::chrono::seconds(1));
    if (running) {
      for (size_t i = 0; i < running->size(); ++i) {
        auto event = event_from_record(std::move((*running)[i]), i);
        auto end = parse_iso_or_applescript_date(event.end_time);
        if (end && *end <= at) continue;
        events->push_back(std::move(event));
      }
    }
  }
  return best_recording_match(*events, at, tolerance_minutes);
}

// --- commands

std::expected<void, CommandError> store_calendar_switch(db::DbState* db, SystemCalendarClient& client, bool on) {
  client.set_enabled(on);
  if (db == nullptr) return {};
  auto held = db->lock();
  if (!held) return std::unexpected(db::lock_error(held.error()));
  if (auto stored = calendar::set_calendar_enabled(**held, on); !stored) {
    return std::unexpected(CommandError{ErrorKind::Storage, stored.error()});
  }
  return {};
}

void restore_calendar_switch(db::DbState& db, SystemCalendarClient& client) {
  auto held = db.lock();
  if (!held) return;
  client.set_enabled(calendar::get_calendar_enabled(**held).value_or(false));
}

void register_system_calendar_commands(CommandTable& table) {
  table.when_done("get_calendar_status", kNothing,
                  [](CallContext& c) -> CommandResult { return to_json(c.state<CalendarClientState>().status()); });
  table.when_done("set_calendar_enabled", kStore, [](CallContext& c) -> CommandResult {
    auto enabled = c.arg<bool>("enabled");
    auto& client = c.state<CalendarClientState>();
    if (auto stored = store_calendar_switch(c.try_state<db::DbState>(), client, enabled); !stored) {
      return std::unexpected(stored.error());
    }
    return to_json(client.status());
  });
  table.when_done("request_calendar_permission", kStore, [](CallContext& c) -> CommandResult {
    auto& client = c.state<CalendarClientState>();
    if (auto stored = store_calendar_switch(c.try_state<db::DbState>(), client, true); !stored) {
      return std::unexpected(stored.error());
    }
    return to_json(client.request_permission());
  });
  table.when_done("open_calendar_privacy_settings", kNothing, [](CallContext& c) -> CommandResult {
    auto done = c.state<CalendarClientState>().open_settings();
    if (!done) return std::unexpected(done.error());
    return OrderedJson(nullptr);
  });
  table.when_done("get_meeting_context", kNothing, [](CallContext& c) -> CommandResult {
    auto text = c.state<CalendarClientState>().meeting_context(SystemClock::now());
    return text ? OrderedJson(*text) : OrderedJson(nullptr);
  });
  auto events_answer = [](std::expected<std::vector<SystemCalendarEvent>, CommandError> events) -> CommandResult {
    if (!events) return std::unexpected(events.error());
    OrderedJson out = OrderedJson::array();
    for (const auto& e : *events) out.push_back(to_json(e));
    return out;
  };
  table.when_done("get_upcoming_meetings", kNothing, [events_answer](CallContext& c) -> CommandResult {
    auto minutes = c.arg<std::optional<int64_t>>("minutes").value_or(60);
    auto& client = c.state<CalendarClientState>();
    if (!client.enabled()) return OrderedJson::array();
    return events_answer(client.upcoming(minutes, SystemClock::now()));
  });
  table.when_done("get_upcoming_events", kNothing, [events_answer](CallContext& c) -> CommandResult {
    auto minutes = c.arg<int64_t>("minutes");
    return events_answer(c.state<CalendarClientState>().upcoming(minutes, SystemClock::now()));
  });
  table.when_done("match_calendar_to_recording", kNothing, [](CallContext& c) -> CommandResult {
    auto tolerance = c.arg<std::optional<int64_t>>("toleranceMinutes").value_or(15);
    auto match = c.state<CalendarClientState>().match_recording_to_calendar(tolerance, SystemClock::now());
    if (!match) return std::unexpected(match.error());
    return *match ? to_json(**match) : OrderedJson(nullptr);
  });
}

}  // namespace quil::calendar
