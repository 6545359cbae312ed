// The calendar model every calendar consumer shares: one event as a
// provider delivers it, its attendees, what is known around it (its
// context), a related past meeting, and the error of every calendar
// operation. Plus the one rule that decides which event counts as the
// meeting running now, and the participants text of a meeting row.
//
// Event times stay the provider's RFC 3339 texts; they are compared as the
// instants they denote (each text's offset honoured). Records are plain
// values; every function here is pure and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error_kind.hpp"
#include "util/json.hpp"

namespace quil::calendar {

enum class AttendeeRole { Organizer, Required, Optional };
enum class ResponseStatus { Accepted, Tentative, Declined, NeedsAction };

struct Attendee {
  std::string email;
  std::optional<std::string> display_name;
  AttendeeRole role = AttendeeRole::Required;
  ResponseStatus response_status = ResponseStatus::NeedsAction;
  std::optional<std::string> job_title;
  std::optional<std::string> organization;
  std::optional<std::string> photo_url;

  bool operator==(const Attendee&) const = default;
};

struct CalendarEvent {
  std::string id;
  std::string title;
  std::optional<std::string> description;
  std::string start;  // RFC 3339 with offset, as the provider wrote it
  std::string end;
  std::optional<std::string> location;
  std::vector<Attendee> attendees;
  std::optional<std::string> conference_url;

  bool operator==(const CalendarEvent&) const = default;
};

// A past meeting related to an event.
struct MinuteRef {
  std::string meeting_id;
  std::string date;
  std::string title;
  std::string summary;

  bool operator==(const MinuteRef&) const = default;
};

struct EmailRef {
  std::string thread_id;
  std::string subject;
  std::string snippet;

  bool operator==(const EmailRef&) const = default;
};

struct EventContext {
  CalendarEvent event;
  std::optional<std::string> agenda_summary;
  std::vector<MinuteRef> related_minutes;
  std::vector<EmailRef> related_emails;

  bool operator==(const EventContext&) const = default;
};

// The error of every calendar-provider and event-cache operation.
struct CalendarError {
  enum class Kind { NotConnected, TokenRefreshFailed, Api, Parse, Database, Unknown };
  Kind kind = Kind::Unknown;
  uint16_t status = 0;  // Api only
  std::string detail;

  // "not connected: {}", "token refresh failed: {}", "API error ({status}): {}",
  // "parse error: {}", "database error: {}", "unknown error: {}".
  std::string message() const;
};
// NotConnected NotConfigured, TokenRefreshFailed KeyRefused, Api the kind
// of its status (error_kind_of_status), Parse ServiceFailed, Database
// Storage, Unknown Other.
ErrorKind error_kind(const CalendarError& error);

template <class T>
using CalendarResult = std::expected<T, CalendarError>;

// "Organizer", "Required", "Optional" / "Accepted", "Tentative", "Declined", "NeedsAction".
std::string_view to_text(AttendeeRole role);
std::string_view to_text(ResponseStatus status);

// The attendees as one compact JSON array of objects with all seven keys in
// declaration order, null for absent optional fields ("[]" for none).
std::string attendees_to_json(std::span<const Attendee> attendees);
// Reads that form back: email, role and response_status required (role and
// response exactly one of the names above), the other keys optional or
// null, unknown keys ignored, a key given twice refused. The error is the
// JSON reader's text ("missing field `role` at line 1 column 40").
std::expected<std::vector<Attendee>, std::string> attendees_from_json(std::string_view text);

// The JSON forms sent to the pages: every key in declaration order
// (snake_case), null for each absent optional field, attendees as objects
// of the seven keys, minutes and e-mails as objects of their fields.
OrderedJson attendee_to_json(const Attendee& attendee);
OrderedJson event_to_json(const CalendarEvent& event);
OrderedJson event_context_to_json(const EventContext& context);

// The event to treat as the one running at now: among the events whose
// start lies within 120 s of now or that are in progress (start <= now <=
// end, all inclusive), the one whose start is nearest to now in whole
// seconds; a tie goes to the earlier in the list. Events whose start or end
// is not RFC 3339 are never chosen.
std::optional<CalendarEvent> find_active_in_list(std::span<const CalendarEvent> events,
                                                 std::chrono::system_clock::time_point now);

// The participants text of a meeting row: per attendee its display name
// when present and not blank, else its e-mail address up to the first "@";
// blank names skipped, the rest joined with ", ". None without a name.
std::optional<std::string> participant_names(const CalendarEvent& event);

}  // namespace quil::calendar
