#include "detection/calendar_autorecord.hpp"

#include <time.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>
#include <cctype>

#include "calendar/cache.hpp"
#include "calendar/preference_accessors.hpp"
#include "db/preference_accessors.hpp"
#include "google/accounts.hpp"
#include "calendar/optout.hpp"
#include "meetings/meeting_fields.hpp"
#include "preferences/preferences.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quil::detection {
namespace {

std::shared_ptr<spdlog::logger> poller_log() { return util::logger("quil::detection::calendar_autorecord"); }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

}  // namespace

CalendarFeed google_calendar_feed(db::DbState* db) {
  // The linked accounts' own addresses: their domains are the user's, so
  // colleagues on them are not outside participants.
  return {.accounts = [] {
            const auto client = google::GoogleCalendarClient::create();
            std::vector<std::string> emails;
            for (const auto& account : client.accounts()) emails.push_back(account.email);
            return emails;
          },
          // The calendars the user chose, read under the store's lock; the
          // request itself holds no lock.
          .fetch_today = [db]() -> calendar::CalendarResult<std::vector<calendar::CalendarEvent>> {
            std::vector<std::string> selected;
            if (db != nullptr) {
              if (auto held = db->lock()) selected = calendar::get_calendar_selected_ids(**held).value_or(selected);
            }
            auto client = google::GoogleCalendarClient::create();
            client.set_selected_ids(std::move(selected));
            return client.list_events_today();
          }};
}

std::optional<calendar::CalendarEvent> pick_autorecord_event(std::span<const calendar::CalendarEvent> events,
                                                             const std::set<std::string>& opted_out,
                                                             std::chrono::system_clock::time_point now, bool vad) {
  using namespace std::chrono;
  const calendar::CalendarEvent* best = nullptr;
  int64_t best_distance = 0;
  for (const auto& event : events) {
    if (opted_out.contains(event.id)) continue;
    auto start = util::parse_rfc3339(event.start);
    auto end = util::parse_rfc3339(event.end);
    if (!start || !end) continue;
    const bool running = *start <= now && now <= *end;
    const bool soon = vad && *start - seconds(600) <= now && now < *start;
    if (!running && !soon) continue;
    const int64_t distance = std::abs(duration_cast<seconds>(*start - now).count());
    if (best == nullptr || distance < best_distance) {
      best = &event;
      best_distance = distance;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::expected<void, std::string> start_recording_for_event(DetectionScope& scope, const calendar::CalendarEvent& event,
                                                           bool external) {
  std::string title(util::trim_ascii(event.title));
  if (title.empty()) title = kCalendarFallbackTitle;
  auto id = audio::start_recording(scope.recording, audio::RecordingStart{.target_app = title,
                                                                          .title = title,
                                                                          .participants = calendar::participant_names(event),
                                                                          .armed = vad_enabled(scope.recording.db),
                                                                          .automatic = true});
  if (!id) {
    if (id.error() == kAlreadyRecording) return std::unexpected("not idle (race)");
    scope.recording.events.emit(kStartFailedEvent, nlohmann::ordered_json{{"app_name", title}, {"error", id.error()}});
    return std::unexpected("start_recording: " + id.error());
  }
  if (!event.attendees.empty() && scope.recording.db != nullptr) {
    std::string emails;
    for (const auto& attendee : event.attendees) {
      if (!emails.empty()) emails += ",";
      emails += lower_ascii(attendee.email);
    }
    if (auto held = scope.recording.db->lock()) meetings::set_meeting_attendees(**held, *id, emails, "");
  }
  poller_log()->info("calendar auto-record: started recording (meeting_id={}, event=\"{}\")", *id, title);
  if (scope.notifier != nullptr && notify_recording_start_enabled(scope.recording.db)) {
    scope.notifier->notify_autorecord_started(title, external, *id);
  }
  return {};
}

std::set<std::string> own_domains_from_accounts(std::span<const std::string> emails) {
  std::set<std::string> out;
  for (const auto& email : emails) {
    if (auto at = email.find('@'); at != std::string::npos) out.insert(lower_ascii(email.substr(at + 1)));
  }
  return out;
}

std::vector<std::string> external_attendees(std::string_view joined, const std::set<std::string>& own_domains) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from <= joined.size()) {
    size_t comma = joined.find(',', from);
    if (comma == std::string_view::npos) comma = joined.size();
    std::string piece(util::trim_ascii(joined.substr(from, comma - from)));
    if (auto at = piece.find('@'); at != std::string::npos && !own_domains.contains(lower_ascii(piece.substr(at + 1)))) {
      out.push_back(piece);
    }
    from = comma + 1;
  }
  return out;
}

std::optional<std::string> poll_calendar_once(DetectionScope& scope, PollerServices& services,
                                              std::optional<std::chrono::steady_clock::time_point>& last_fetch) {
  db::DbState* db = scope.recording.db;
  if (db == nullptr) return "no DbState";
  {
    auto held = db->lock();
    if (!held) return "db lock: " + held.error().message();
    auto prefs = preferences::load_preferences(**held).value_or(preferences::UserPreferences{});
    if (prefs.meeting_detect_mode == "off") return "detect mode off";
    if (!prefs.auto_record_calendar) return "calendar auto-record consent not granted";
  }
  const std::vector<std::string> accounts = services.feed.accounts ? services.feed.accounts() : std::vector<std::string>{};
  if (accounts.empty()) return "calendar not connected";
  {
    auto held = scope.recording.capture.lock();
    if (!held) return "mgr lock: " + held.error().message();
    if ((*held)->state().kind == audio::CaptureState::Kind::Recording) return "not idle";
  }
  const auto now = services.wall_now();
  std::vector<calendar::CalendarEvent> events;
  {
    auto held = db->lock();
    if (!held) return "db lock: " + held.error().message();
    events = calendar::get_cached_events_today(**held, now).value_or(std::vector<calendar::CalendarEvent>{});
  }
  if (events.empty()) {
    const auto mono = services.now();
    if (last_fetch && std::chrono::duration_cast<std::chrono::seconds>(mono - *last_fetch) < kCalendarRefetch) {
      return "recently fetched, cache empty";
    }
    last_fetch = mono;
    auto fetched = services.feed.fetch_today ? services.feed.fetch_today()
                                             : std::unexpected(calendar::CalendarError{});
    if (!fetched) return "calendar API: " + fetched.error().message();
    events = std::move(*fetched);
    if (auto held = db->lock()) {
      for (const auto& event : events) (void)calendar::upsert_event(**held, "google", event, now);
    }
    if (events.empty()) return "no events today";
  }
  std::set<std::string> opted_out;
  if (auto held = db->lock()) {
    for (const auto& event : events) {
      if (calendar::is_opted_out(**held, event.id).value_or(false)) opted_out.insert(event.id);
    }
  }
  auto picked = pick_autorecord_event(events, opted_out, now, vad_enabled(db));
  if (!picked) return "no active event";
  if (event_already_recorded(scope.recorded, picked->id)) return "already auto-started this event";
  std::string joined;
  for (const auto& attendee : picked->attendees) {
    if (!joined.empty()) joined += ", ";
    joined += attendee.email;
  }
  const bool external = !external_attendees(joined, own_domains_from_accounts(accounts)).empty();
  if (auto started = start_recording_for_event(scope, *picked, external); !started) return started.error();
  mark_event_recorded(scope.recorded, picked->id);
  return std::nullopt;
}

}  // namespace quil::detection

// --- the desktop calendar beside the Google one

namespace quil::detection {
namespace {

auto desktop_feed_log() { return util::logger("quil::detection::desktop_feed"); }

std::string desktop_feed_rfc3339(const std::string& text) {
  auto instant = calendar::parse_iso_or_applescript_date(text);
  if (!instant) return text;
  return util::to_rfc3339_seconds(*instant);
}

// FNV-1a: small, stable across runs and builds, enough to tell events apart.
uint64_t desktop_feed_hash(std::string_view text) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char ch : text) {
    h ^= ch;
    h *= 1099511628211ull;
  }
  return h;
}

std::optional<std::chrono::system_clock::time_point> desktop_feed_start(const calendar::CalendarEvent& event) {
  auto start = util::parse_rfc3339(event.start);
  if (!start) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(*start);
}

bool desktop_feed_same_event(const calendar::CalendarEvent& a, const calendar::CalendarEvent& b) {
  if (a.id == b.id) return true;
  auto sa = desktop_feed_start(a);
  auto sb = desktop_feed_start(b);
  const bool same_start = sa && sb ? *sa == *sb : a.start == b.start;
  return same_start && util::trim_white_space(a.title) == util::trim_white_space(b.title);
}

// The local day around now: from its midnight to the next.
std::pair<std::chrono::system_clock::time_point, std::chrono::system_clock::time_point> desktop_feed_local_day(
    std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  std::tm next = tm;
  next.tm_mday += 1;
  return {std::chrono::system_clock::from_time_t(mktime(&tm)),
          std::chrono::system_clock::from_time_t(mktime(&next)) - std::chrono::seconds(1)};
}

std::vector<calendar::CalendarEvent> desktop_feed_convert(const std::vector<calendar::SystemCalendarEvent>& events) {
  std::vector<calendar::CalendarEvent> out;
  out.reserve(events.size());
  for (const auto& event : events) out.push_back(desktop_calendar_event(event));
  return out;
}

}  // namespace

calendar::CalendarEvent desktop_calendar_event(const calendar::SystemCalendarEvent& event) {
  calendar::CalendarEvent out{.title = event.title,
                              .description = event.description,
                              .start = desktop_feed_rfc3339(event.start_time),
                              .end = desktop_feed_rfc3339(event.end_time),
                              .conference_url = event.meeting_url};
  out.id = fmt::format("desktop-{:016x}", desktop_feed_hash(out.start + "\n" + event.title));
  for (const auto& email : event.attendees) out.attendees.push_back(calendar::Attendee{.email = email});
  return out;
}

std::vector<calendar::CalendarEvent> merge_calendar_events(std::vector<calendar::CalendarEvent> first,
                                                           std::vector<calendar::CalendarEvent> second) {
  std::vector<calendar::CalendarEvent> out;
  out.reserve(first.size() + second.size());
  for (auto* list : {&first, &second}) {
    for (auto& event : *list) {
      const bool seen = std::any_of(out.begin(), out.end(),
                                    [&](const calendar::CalendarEvent& kept) { return desktop_feed_same_event(kept, event); });
      if (!seen) out.push_back(std::move(event));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const calendar::CalendarEvent& a, const calendar::CalendarEvent& b) {
    auto sa = desktop_feed_start(a);
    auto sb = desktop_feed_start(b);
    if (!sa || !sb) return sa.has_value() && !sb.has_value();
    return *sa < *sb;
  });
  return out;
}

CalendarFeed with_desktop_calendar(CalendarFeed google, const calendar::SystemCalendarClient* desktop, WallClock now) {
  if (desktop == nullptr) return google;
  CalendarFeed out;
  out.accounts = [accounts = google.accounts, desktop] {
    std::vector<std::string> emails = accounts ? accounts() : std::vector<std::string>{};
    if (desktop->enabled()) emails.emplace_back();
    return emails;
  };
  out.fetch_today = [google, desktop, now]() -> calendar::CalendarResult<std::vector<calendar::CalendarEvent>> {
    const bool google_connected = google.accounts && !google.accounts().empty();
    if (!desktop->enabled()) {
      if (!google.fetch_today) return std::unexpected(calendar::CalendarError{calendar::CalendarError::Kind::NotConnected});
      return google.fetch_today();
    }
    std::vector<calendar::CalendarEvent> google_events;
    std::optional<calendar::CalendarError> google_error;
    if (google_connected && google.fetch_today) {
      if (auto fetched = google.fetch_today()) {
        google_events = std::move(*fetched);
      } else {
        google_error = fetched.error();
        desktop_feed_log()->warn("Google calendar failed, using the desktop calendar only: {}", fetched.error().message());
      }
    }
    auto [from, to] = desktop_feed_local_day(now());
    auto desktop_events = desktop->events_between(from, to);
    if (!desktop_events) {
      desktop_feed_log()->warn("desktop calendar failed: {}", desktop_events.error());
      if (!google_connected || google_error) {
        return std::unexpected(google_error.value_or(
            calendar::CalendarError{calendar::CalendarError::Kind::Unknown, 0, desktop_events.error()}));
      }
      return google_events;
    }
    return merge_calendar_events(std::move(google_events), desktop_feed_convert(*desktop_events));
  };
  return out;
}

UpcomingEventsFetch upcoming_with_desktop_calendar(UpcomingEventsFetch google,
                                                   const calendar::SystemCalendarClient* desktop, WallClock now) {
  if (desktop == nullptr) return google;
  return [google, desktop, now](int hours) -> std::expected<std::optional<std::vector<calendar::CalendarEvent>>, std::string> {
    auto from_google = google ? google(hours) : std::optional<std::vector<calendar::CalendarEvent>>();
    if (!desktop->enabled()) return from_google;
    const auto at = now();
    auto from_desktop = desktop->events_between(at, at + std::chrono::hours(std::max(hours, 0)));
    if (!from_desktop) {
      desktop_feed_log()->debug("desktop calendar failed: {}", from_desktop.error());
      if (!from_google || !*from_google) return std::unexpected(from_desktop.error());
      return from_google;
    }
    std::vector<calendar::CalendarEvent> google_events;
    if (from_google && *from_google) {
      google_events = std::move(**from_google);
    } else if (!from_google) {
      desktop_feed_log()->debug("Google calendar failed, the desktop calendar's events only: {}", from_google.error());
    }
    return merge_calendar_events(std::move(google_events), desktop_feed_convert(*from_desktop));
  };
}

}  // namespace quil::detection
