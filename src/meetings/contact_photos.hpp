// Attendee and contact photos: one profile-photo URL per e-mail address in
// contact_photos, filled by the calendar account whenever it resolves
// attendee photos, and read back for past meetings through their organizer
// and attendee addresses (meetings.organizer, meetings.attendee_emails).
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "util/json.hpp"

namespace quil::meetings {

// Meeting id to the photo URLs of its people, in address order. Meetings
// without any photo have no entry.
using AttendeePhotos = std::map<std::string, std::vector<std::string>>;

// {"<meeting id>": ["<url>", ...], ...}
OrderedJson to_json(const AttendeePhotos& photos);

// Records what is known of an address (its ASCII letters lower-cased, not
// trimmed), stamped with the current UTC time. A new address is stored with
// the URL ("" when absent: no photo known) and the name (NULL when absent).
// A known address takes the new URL and name only when they are non-empty,
// keeping the stored ones otherwise. Returns the database error unchanged.
db::Result<void> upsert_contact_photo(db::Connection& conn, std::string_view email, std::optional<std::string_view> photo_url,
                                  std::optional<std::string_view> display_name);

// The photos of each meeting: the organizer first (lower-cased, not
// trimmed), then each comma-separated attendee (trimmed, lower-cased, each
// distinct address once), each looked up in contact_photos; non-empty URLs
// are kept in that order (a URL shared by two addresses appears twice). A
// missing meeting, an unreadable row or an unreadable photo only means fewer
// photos; the call fails only when its statements cannot be prepared.
db::Result<AttendeePhotos> get_meeting_attendee_photos(db::Connection& conn, std::span<const std::string> meeting_ids);

// The same under the shared connection's lock, held for the whole call.
// Errors: the lock text ("Lock error: ...") or
// "Failed to get meeting attendee photos: <db error>", of the store's kind.
std::expected<AttendeePhotos, CommandError> get_meeting_attendee_photos(db::DbState& state,
                                                                        std::span<const std::string> meeting_ids);

namespace cmd {

// Command get_meeting_attendee_photos, argument key "meetingIds" (array of
// strings): the photo map as a JSON object (key order not defined), or the
// wrapper's error text. Runs on the dispatching thread.
CommandResult get_meeting_attendee_photos(db::DbState& state, const std::vector<std::string>& meeting_ids);

}  // namespace cmd
}  // namespace quil::meetings
