#include "calendar/event.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"
#include "util/time.hpp"
#include "util/white_space.hpp"

namespace quil::calendar {
namespace {

using util::assign;
using util::JsonField;
using util::JsonRead;
using util::JsonReader;

constexpr std::array<std::string_view, 3> kRoleNames = {"Organizer", "Required", "Optional"};
constexpr std::array<std::string_view, 4> kResponseNames = {"Accepted", "Tentative", "Declined", "NeedsAction"};

// One of names, as the index of the enumerator.
template <class E, size_t N>
JsonRead<E> read_event_variant(JsonReader& in, const std::array<std::string_view, N>& names) {
  auto word = in.read_string();
  if (!word) return std::unexpected(word.error());
  auto it = std::ranges::find(names, *word);
  if (it == names.end()) return std::unexpected(in.error_here("unknown variant `" + *word + "`"));
  return static_cast<E>(it - names.begin());
}

JsonRead<Attendee> read_event_attendee(JsonReader& in) {
  using A = Attendee;
  static const std::array<JsonField<A>, 7> fields = {{
      {"email", "", true, util::read_member<&A::email>},
      {"display_name", "", false, util::read_member<&A::display_name>},
      {"role", "", true,
       [](JsonReader& r, A& a) { return assign(a.role, read_event_variant<AttendeeRole>(r, kRoleNames)); }},
      {"response_status", "", true,
       [](JsonReader& r, A& a) {
         return assign(a.response_status, read_event_variant<ResponseStatus>(r, kResponseNames));
       }},
      {"job_title", "", false, util::read_member<&A::job_title>},
      {"organization", "", false, util::read_member<&A::organization>},
      {"photo_url", "", false, util::read_member<&A::photo_url>},
  }};
  return util::read_record(in, fields, util::JsonRecordForm{"struct Attendee", ""});
}

}  // namespace

std::string CalendarError::message() const {
  switch (kind) {
    case Kind::NotConnected: return "not connected: " + detail;
    case Kind::TokenRefreshFailed: return "token refresh failed: " + detail;
    case Kind::Api: return fmt::format("API error ({}): {}", status, detail);
    case Kind::Parse: return "parse error: " + detail;
    case Kind::Database: return "database error: " + detail;
    case Kind::Unknown: break;
  }
  return "unknown error: " + detail;
}

ErrorKind error_kind(const CalendarError& error) {
  switch (error.kind) {
    case CalendarError::Kind::NotConnected: return ErrorKind::NotConfigured;
    case CalendarError::Kind::TokenRefreshFailed: return ErrorKind::KeyRefused;
    case CalendarError::Kind::Api: return error_kind_of_status(error.status);
    case CalendarError::Kind::Parse: return ErrorKind::ServiceFailed;
    case CalendarError::Kind::Database: return ErrorKind::Storage;
    case CalendarError::Kind::Unknown: break;
  }
  return ErrorKind::Other;
}

std::string_view to_text(AttendeeRole role) { return kRoleNames[static_cast<size_t>(role)]; }
std::string_view to_text(ResponseStatus status) { return kResponseNames[static_cast<size_t>(status)]; }

OrderedJson attendee_to_json(const Attendee& a) {
  OrderedJson out = QUIL_JSON_FIELDS(a, email, display_name);
  out["role"] = to_text(a.role);
  out["response_status"] = to_text(a.response_status);
  QUIL_JSON_ADD_FIELDS(out, a, job_title, organization, photo_url);
  return out;
}

std::string attendees_to_json(std::span<const Attendee> attendees) {
  OrderedJson list = OrderedJson::array();
  for (const Attendee& a : attendees) list.push_back(attendee_to_json(a));
  return util::json_text(list);
}

OrderedJson event_to_json(const CalendarEvent& e) {
  OrderedJson attendees = OrderedJson::array();
  for (const Attendee& a : e.attendees) attendees.push_back(attendee_to_json(a));
  OrderedJson out = QUIL_JSON_FIELDS(e, id, title, description, start, end, location);
  out["attendees"] = std::move(attendees);
  out["conference_url"] = or_null(e.conference_url);
  return out;
}

OrderedJson event_context_to_json(const EventContext& c) {
  OrderedJson minutes = OrderedJson::array();
  for (const MinuteRef& m : c.related_minutes) {
    minutes.push_back({{"meeting_id", m.meeting_id}, {"date", m.date}, {"title", m.title}, {"summary", m.summary}});
  }
  OrderedJson emails = OrderedJson::array();
  for (const EmailRef& m : c.related_emails) {
    emails.push_back({{"thread_id", m.thread_id}, {"subject", m.subject}, {"snippet", m.snippet}});
  }
  return {{"event", event_to_json(c.event)},
          {"agenda_summary", or_null(c.agenda_summary)},
          {"related_minutes", std::move(minutes)},
          {"related_emails", std::move(emails)}};
}

std::expected<std::vector<Attendee>, std::string> attendees_from_json(std::string_view text) {
  auto list = util::read_whole(text, [](JsonReader& in) { return util::read_list<Attendee>(in, read_event_attendee); });
  if (!list) return std::unexpected(list.error().text);
  return std::move(*list);
}

std::optional<CalendarEvent> find_active_in_list(std::span<const CalendarEvent> events,
                                                 std::chrono::system_clock::time_point now) {
  using std::chrono::seconds;
  const util::SystemTime at = std::chrono::time_point_cast<util::SystemTime::duration>(now);
  const CalendarEvent* best = nullptr;
  int64_t best_key = 0;
  for (const CalendarEvent& event : events) {
    auto start = util::parse_rfc3339(event.start);
    auto end = util::parse_rfc3339(event.end);
    if (!start || !end) continue;
    bool near_start = *start >= at - seconds(120) && *start <= at + seconds(120);
    bool in_progress = *start <= at && at <= *end;
    if (!near_start && !in_progress) continue;
    int64_t key = std::chrono::duration_cast<seconds>(*start - at).count();
    key = key < 0 ? -key : key;
    // Strictly smaller: a tie keeps the earlier event of the list.
    if (best == nullptr || key < best_key) {
      best = &event;
      best_key = key;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::optional<std::string> participant_names(const CalendarEvent& event) {
  std::string out;
  bool any = false;
  for (const Attendee& a : event.attendees) {
    std::string name;
    if (a.display_name && !util::trim_white_space(*a.display_name).empty()) {
      name = *a.display_name;
    } else {
      name = a.email.substr(0, a.email.find('@'));
    }
    if (util::trim_white_space(name).empty()) continue;
    if (any) out += ", ";
    out += name;
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

}  // namespace quil::calendar
