// The user's settings: one row per key in the preferences table, read whole
// into UserPreferences and written one key at a time.
//
// Every row holds the JSON text of its value: true/false, decimal digits
// (with a leading minus when negative), a JSON string literal, a JSON array
// of string literals, or null for an absent optional text. The table also
// holds keys that other modules keep for themselves (encryption_enabled,
// hotkey bindings, ...); reading the record ignores them.
//
// Nothing here caches: every read queries the table anew. load_preferences
// and update_single_preference take no lock; they run on the connection the
// caller holds (the shared one under its lock, or one of the caller's own).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "util/json.hpp"

namespace quil::preferences {

// "meeting_window": the default of screen_record_mode.
std::string default_screen_record_mode();

// audio_retention_days takes -1 (keep recordings for ever) or 1 to 36500
// days. Anything else is refused on write and read as the default, 30: a 0
// would remove every recording at the next start.
inline constexpr int64_t kAudioRetentionMaxDays = 36500;
inline constexpr std::string_view kAudioRetentionAllowedText = "-1 (keep forever) or 1 to 36500";
bool audio_retention_allowed(int64_t days);

// The whole record. A value-initialised record (UserPreferences{}) is the
// default record of a fresh installation. Field order is the key order of
// its JSON form; each field's name is also its preference key.
struct UserPreferences {
  bool notify_recording_start = true;
  bool notify_notes_ready = true;
  bool notify_action_item_due = true;
  bool auto_record_calendar = false;
  bool auto_record_meeting_apps = false;
  bool autorecord_consent_seen = false;
  // Every meeting recording films the meeting window too (X11, or the
  // desktop portal on Wayland). A stored false stays.
  bool screen_record_enabled = true;
  std::string screen_record_mode = default_screen_record_mode();
  std::string default_asr_mode = "auto";
  bool screen_text_capture_enabled = true;
  int64_t audio_retention_days = 30;  // -1 keeps recordings for ever; see audio_retention_allowed
  int64_t video_retention_days = 365;  // only 30, 90, 180 and 365 are accepted on write
  bool video_delete_local_after_upload = false;
  bool noise_cancellation = true;
  // On unless the user turns it off: a meeting is both sides of the call,
  // and stores written before the switch was honoured recorded both.
  bool system_audio_enabled = true;
  bool sidebar_collapsed = false;
  std::string theme = "system";
  std::string locale = "ja";
  bool calendar_enabled = false;
  std::string calendar_default_behavior = "ask";
  std::string calendar_sensitive_regex;
  std::string meeting_detect_mode = "ask";
  bool calendar_rag_enabled = true;
  int64_t auto_record_silence_timeout_sec = 60;  // -1 turns the timeout off
  bool auto_stop_on_meeting_app_exit = true;
  bool auto_stop_on_silence = true;
  bool auto_stop_on_calendar_end = false;
  int64_t auto_stop_calendar_grace_sec = 0;
  int64_t auto_stop_countdown_sec = 10;
  bool notion_auto_post_action_items = false;
  bool analytics_enabled = false;
  bool crash_reports_enabled = true;
  bool tray_show_meeting_name = true;
  bool tray_show_no_invitee_events = true;
  bool weekly_digest_enabled = false;
  bool device_sync_enabled = false;
  bool sync_e2ee_enabled = false;
  int64_t dictionary_learning_level = 1;
  bool mcp_enabled = false;
  bool notes_email_enabled = false;
  std::vector<std::string> notes_email_recipients;
  bool weekly_digest_email_enabled = false;
  int64_t weekly_digest_email_weekday = 4;
  int64_t weekly_digest_email_hour = 17;
  bool auto_team_share_enabled = true;
  bool recording_panel_enabled = true;
  std::string floating_bar_position;  // itself JSON text; empty when none is saved
  std::optional<std::string> notes_output_language;

  bool operator==(const UserPreferences&) const = default;
};

// The record's JSON form: the 48 keys in field order; the optional text is
// null when absent. Texts go in as they are; write it out with compact_json.
OrderedJson to_json(const UserPreferences& prefs);

// Decodes a JSON object of values into the record. Keys compare exactly;
// keys that are no field are skipped unseen; a field missing from the object
// keeps its default. Each field's value must have its JSON kind (boolean;
// integer within signed 64 bits, no fraction or exponent; string; array of
// strings; string or null for notes_output_language). The first misfit fails
// the whole decode with "<key>: expected ..., found ...".
std::expected<UserPreferences, std::string> decode_preferences(const nlohmann::json& object);

// Reads the record: the stored rows laid over the defaults. A row whose text
// is not valid JSON is skipped silently. A row of a field whose JSON kind does
// not fit keeps that field's default and logs a warning naming the key (never
// the value); so does an audio_retention_days outside what
// audio_retention_allowed takes (that warning names the number). The other
// rows still load. Errors: "Failed to prepare
// preferences query: <db error>", "Failed to read preference row: <db error>"
// (the store's kind), "Failed to deserialize preferences: <why>" (Storage).
std::expected<UserPreferences, CommandError> load_preferences(db::Connection& conn);

// Validates and upserts one record key with value_json, stored exactly as
// given; writes no audit record. Errors, in the order checked:
//   "Unknown preference key: <key>"                        (keys compare exactly)
//   "Invalid JSON value for <key>: <parser message>"
//   "Invalid video_retention_days value: <description>"     (not an integer)
//   "invalid video_retention_days value: <n>. Allowed: 30, 90, 180, 365"
//   "invalid audio_retention_days value: <value text, trimmed>. Allowed: -1
//    (keep forever) or 1 to 36500"                         (any other value,
//                                                            of any JSON kind)
//   "Invalid value type for <key>: expected ..., found ..."
//   "Failed to update preference <key>: <db error>"
// Each but the last is InvalidInput.
std::expected<void, CommandError> update_single_preference(db::Connection& conn, std::string_view key,
                                                           std::string_view value_json);

// The whole-record operations of the settings page. Each holds the shared
// connection's lock for its whole run (write, audit record and reload); a
// broken lock answers "Lock error: <lock's text>" (Storage).

// load_preferences on the shared connection.
std::expected<UserPreferences, CommandError> get_preferences(db::DbState& state);

// update_single_preference (its error returned unchanged), then an audit
// record (SettingsChanged, resource "settings"/<key>, details
// {"key":<key>,"value":<the value itself>}, e.g. {"key":"theme","value":"dark"}
// or {"key":"audio_retention_days","value":30}), then the reloaded record.
// A failed audit write is logged as a warning and does not fail the call.
std::expected<UserPreferences, CommandError> update_preference(db::DbState& state, std::string_view key,
                                                               std::string_view value_json);

// Records the answer to the auto-record consent question: sets
// autorecord_consent_seen, and auto_record_calendar too when accepted (a
// decline never clears it); then an audit record (resource
// "settings"/"autorecord_consent", details {"accept":<answer>}) and the
// reloaded record. A failed second write leaves the first in place.
std::expected<UserPreferences, CommandError> submit_autorecord_consent(db::DbState& state, bool accept);

// Page command bodies; each answers the record's JSON form.
namespace cmd {

// get_preferences: no arguments.
CommandResult get_preferences(db::DbState& state);

// update_preference: {"key": string, "value": string holding the JSON text}.
CommandResult update_preference(db::DbState& state, std::string_view key, std::string_view value);

// submit_autorecord_consent: {"accept": boolean}.
CommandResult submit_autorecord_consent(db::DbState& state, bool accept);

}  // namespace cmd

// Start-up back-fill of end-to-end sync encryption for users who already
// sync: when no sync_e2ee_enabled row exists and device sync is on or a sync
// key exists (has_sync_key, the secret store's answer), writes
// sync_e2ee_enabled = true. Writes at most once per installation, so a user
// who later turns it off is never overridden; when the existing row cannot be
// looked up it writes nothing. Reports only to the log; never fails.
void bootstrap_sync_e2ee_default(db::Connection& conn, bool has_sync_key);

}  // namespace quil::preferences
