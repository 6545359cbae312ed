// Typed reads and writes of single preferences, each with its own default,
// for features that need one setting rather than the whole record. Some keys
// are record fields (they read the same row as load_preferences); four live
// only here: calendar_selected_ids, meeting_detect_excluded,
// overdue_last_notified_at and virtual_mic_auto_enabled.
//
// Rows hold the JSON text of the value, as for the record. Getters answer
// their default when no row exists or its text does not parse as their type;
// any other store failure is "<getter name> failed: <db error>". Setters
// write nothing when their check fails, and a store failure is
// "<setter name> failed: <db error>". Setters write no audit record and
// record no device-sync change.
//
// Thread-safety: none of their own. Callers pass a connection they use alone
// (the shared one under its lock, or a connection of their own).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"

namespace quil::db {

// A value, or nothing for setters; the error is the display text.
template <class T>
using PrefResult = std::expected<T, std::string>;

// Whether the user turned on sync between their devices. False when the
// preference is missing, unreadable or not a JSON boolean; never an error.
bool get_device_sync_enabled(db::Connection& conn);

// Whether synced fields are end-to-end encrypted. False when the preference
// is missing, unreadable or not a JSON boolean; never an error.
bool get_sync_e2ee_enabled(db::Connection& conn);

// Default false.
PrefResult<bool> get_notes_email_enabled(db::Connection& conn);
PrefResult<void> set_notes_email_enabled(db::Connection& conn, bool enabled);

// Default true.
PrefResult<bool> get_calendar_rag_enabled(db::Connection& conn);

// The desktop calendar's switch (calendar_enabled). Default false.
PrefResult<bool> get_calendar_enabled(db::Connection& conn);
PrefResult<void> set_calendar_enabled(db::Connection& conn, bool enabled);

// The calendars whose events are used. Default: empty list.
PrefResult<std::vector<std::string>> get_calendar_selected_ids(db::Connection& conn);
PrefResult<void> set_calendar_selected_ids(db::Connection& conn, const std::vector<std::string>& ids);

// Saves the floating bar's position, itself JSON text: it must parse
// ("invalid floating_bar_position json: <parser message>") and is stored as a
// JSON string, so the record's floating_bar_position reads back this text.
PrefResult<void> set_floating_bar_position(db::Connection& conn, std::string_view position_json);

// Addresses of the notes e-mail. Default: empty list.
PrefResult<std::vector<std::string>> get_notes_email_recipients(db::Connection& conn);
// Whether one address passes the check below.
bool plausible_email(std::string_view address);
// Every address is checked before anything is written; the first that fails
// ends the call with "invalid email address: <address as given>". After
// trimming surrounding white space an address needs a non-empty part before
// its first "@", a "." in the domain after it, a domain not starting with "."
// and no trailing "."; no control character other than a tab may appear
// anywhere (a line break could start a mail header). Addresses are stored
// as given, white space and order kept.
PrefResult<void> set_notes_email_recipients(db::Connection& conn, const std::vector<std::string>& recipients);

// Default true.
PrefResult<bool> get_notify_action_item_due(db::Connection& conn);

// Default true.
PrefResult<bool> get_auto_team_share_enabled(db::Connection& conn);

// Meeting applications that detection ignores. Default: empty list.
PrefResult<std::vector<std::string>> get_meeting_detect_excluded(db::Connection& conn);
PrefResult<void> set_meeting_detect_excluded(db::Connection& conn, const std::vector<std::string>& apps);

// Default empty. A row that is not a JSON string reads as its stored text.
PrefResult<std::string> get_calendar_sensitive_regex(db::Connection& conn);
PrefResult<void> set_calendar_sensitive_regex(db::Connection& conn, std::string_view pattern);

// Unix time in seconds of the last overdue reminder; nullopt before the
// first one or when the row is no JSON integer.
PrefResult<std::optional<int64_t>> get_overdue_last_notified_at(db::Connection& conn);
PrefResult<void> set_overdue_last_notified_at(db::Connection& conn, int64_t unix_seconds);

// Start the virtual microphone automatically. Default false.
PrefResult<bool> get_virtual_mic_auto_enabled(db::Connection& conn);
PrefResult<void> set_virtual_mic_auto_enabled(db::Connection& conn, bool enabled);

// Default "ask". A row that is not a JSON string reads as its stored text.
// The setter does not check the value (the calendar command that sets it
// accepts only "ask", "always" and "never").
PrefResult<std::string> get_calendar_default_behavior(db::Connection& conn);
PrefResult<void> set_calendar_default_behavior(db::Connection& conn, std::string_view behavior);

// Default false.
PrefResult<bool> get_notion_auto_post_action_items(db::Connection& conn);
PrefResult<void> set_notion_auto_post_action_items(db::Connection& conn, bool enabled);

// Seconds of silence before an automatic stop; -1 turns it off. Default 60.
PrefResult<int64_t> get_auto_record_silence_timeout_sec(db::Connection& conn);
// Only -1, 30, 60, 120 and 300: otherwise
// "invalid silence_timeout_sec value: <n>. Allowed: -1, 30, 60, 120, 300".
PrefResult<void> set_auto_record_silence_timeout_sec(db::Connection& conn, int64_t seconds);

}  // namespace quil::db
