#include "meetings/contact_photos.hpp"

#include <algorithm>

#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quil::meetings {
namespace {

// The organizer (as stored, lower-cased) then every distinct attendee.
std::vector<std::string> addresses_of(const std::optional<std::string>& organizer,
                                      const std::optional<std::string>& attendees) {
  std::vector<std::string> list;
  if (organizer && !organizer->empty()) list.push_back(util::ascii_lower(*organizer));
  if (!attendees) return list;
  std::string_view rest = *attendees;
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view item = util::trim_white_space(rest.substr(0, comma));
    if (!item.empty()) {
      std::string address = util::ascii_lower(item);
      if (std::find(list.begin(), list.end(), address) == list.end()) list.push_back(std::move(address));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return list;
}

// The meeting's addresses; none when it has no row or a value is unreadable.
std::vector<std::string> meeting_addresses(db::Statement& select_meeting, const std::string& meeting_id) {
  select_meeting.reset();
  select_meeting.bind(1, meeting_id);
  auto row = select_meeting.step();
  if (!row || !*row) return {};
  auto attendees = select_meeting.required_opt_text(0);
  auto organizer = select_meeting.required_opt_text(1);
  if (!attendees || !organizer) return {};
  return addresses_of(*organizer, *attendees);
}

// The stored non-empty URL of an address, if any.
std::optional<std::string> photo_of(db::Statement& select_photo, const std::string& email) {
  select_photo.reset();
  select_photo.bind(1, email);
  auto row = select_photo.step();
  if (!row || !*row) return std::nullopt;
  auto url = select_photo.required_text(0);
  if (!url || url->empty()) return std::nullopt;
  return std::move(*url);
}

}  // namespace

OrderedJson to_json(const AttendeePhotos& photos) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [meeting_id, urls] : photos) out[meeting_id] = urls;
  return out;
}

db::Result<void> upsert_contact_photo(db::Connection& conn, std::string_view email, std::optional<std::string_view> photo_url,
                                  std::optional<std::string_view> display_name) {
  auto done = conn.execute(
      "INSERT INTO contact_photos (email, photo_url, display_name, updated_at) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(email) DO UPDATE SET "
      "photo_url = COALESCE(NULLIF(excluded.photo_url, ''), contact_photos.photo_url), "
      "display_name = COALESCE(NULLIF(excluded.display_name, ''), contact_photos.display_name), "
      "updated_at = excluded.updated_at",
      util::ascii_lower(email), photo_url.value_or(""), display_name, util::now_rfc3339());
  if (!done) return std::unexpected(done.error());
  return {};
}

db::Result<AttendeePhotos> get_meeting_attendee_photos(db::Connection& conn, std::span<const std::string> meeting_ids) {
  auto select_meeting = conn.prepare("SELECT attendee_emails, organizer FROM meetings WHERE id = ?1");
  if (!select_meeting) return std::unexpected(select_meeting.error());
  auto select_photo = conn.prepare("SELECT photo_url FROM contact_photos WHERE email = ?1");
  if (!select_photo) return std::unexpected(select_photo.error());
  AttendeePhotos photos;
  for (const std::string& meeting_id : meeting_ids) {
    std::vector<std::string> urls;
    for (const std::string& email : meeting_addresses(*select_meeting, meeting_id)) {
      if (auto url = photo_of(*select_photo, email)) urls.push_back(std::move(*url));
    }
    if (!urls.empty()) photos[meeting_id] = std::move(urls);
  }
  return photos;
}

std::expected<AttendeePhotos, CommandError> get_meeting_attendee_photos(db::DbState& state,
                                                                        std::span<const std::string> meeting_ids) {
  auto held = state.lock();
  if (!held) return std::unexpected(db::lock_error(held.error()));
  auto photos = get_meeting_attendee_photos(**held, meeting_ids);
  if (!photos) return std::unexpected(command_error(photos.error()).prefixed("Failed to get meeting attendee photos: "));
  return std::move(*photos);
}

namespace cmd {

CommandResult get_meeting_attendee_photos(db::DbState& state, const std::vector<std::string>& meeting_ids) {
  auto photos = meetings::get_meeting_attendee_photos(state, std::span<const std::string>(meeting_ids));
  if (!photos) return std::unexpected(photos.error());
  return to_json(*photos);
}

}  // namespace cmd
}  // namespace quil::meetings
