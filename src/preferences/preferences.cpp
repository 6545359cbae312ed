#include "preferences/preferences.hpp"

#include <array>
#include <variant>

#include "audit/audit.hpp"
#include "db/preference_accessors.hpp"
#include "db/preference_rows.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace quil::preferences {
namespace {

using Json = nlohmann::json;

using Member = std::variant<bool UserPreferences::*, int64_t UserPreferences::*, std::string UserPreferences::*,
                            std::vector<std::string> UserPreferences::*,
                            std::optional<std::string> UserPreferences::*>;

struct Field {
  std::string_view key;
  Member member;
};

// Ties each key to the field of the same name, so the two cannot drift apart.
#define QUIL_PREF_FIELD(name) Field{#name, &UserPreferences::name}

// Field order is the record's JSON key order.
constexpr std::array<Field, 48> kFields = {{
    QUIL_PREF_FIELD(notify_recording_start),
    QUIL_PREF_FIELD(notify_notes_ready),
    QUIL_PREF_FIELD(notify_action_item_due),
    QUIL_PREF_FIELD(auto_record_calendar),
    QUIL_PREF_FIELD(auto_record_meeting_apps),
    QUIL_PREF_FIELD(autorecord_consent_seen),
    QUIL_PREF_FIELD(screen_record_enabled),
    QUIL_PREF_FIELD(screen_record_mode),
    QUIL_PREF_FIELD(default_asr_mode),
    QUIL_PREF_FIELD(screen_text_capture_enabled),
    QUIL_PREF_FIELD(audio_retention_days),
    QUIL_PREF_FIELD(video_retention_days),
    QUIL_PREF_FIELD(video_delete_local_after_upload),
    QUIL_PREF_FIELD(noise_cancellation),
    QUIL_PREF_FIELD(system_audio_enabled),
    QUIL_PREF_FIELD(sidebar_collapsed),
    QUIL_PREF_FIELD(theme),
    QUIL_PREF_FIELD(locale),
    QUIL_PREF_FIELD(calendar_enabled),
    QUIL_PREF_FIELD(calendar_default_behavior),
    QUIL_PREF_FIELD(calendar_sensitive_regex),
    QUIL_PREF_FIELD(meeting_detect_mode),
    QUIL_PREF_FIELD(calendar_rag_enabled),
    QUIL_PREF_FIELD(auto_record_silence_timeout_sec),
    QUIL_PREF_FIELD(auto_stop_on_meeting_app_exit),
    QUIL_PREF_FIELD(auto_stop_on_silence),
    QUIL_PREF_FIELD(auto_stop_on_calendar_end),
    QUIL_PREF_FIELD(auto_stop_calendar_grace_sec),
    QUIL_PREF_FIELD(auto_stop_countdown_sec),
    QUIL_PREF_FIELD(notion_auto_post_action_items),
    QUIL_PREF_FIELD(analytics_enabled),
    QUIL_PREF_FIELD(crash_reports_enabled),
    QUIL_PREF_FIELD(tray_show_meeting_name),
    QUIL_PREF_FIELD(tray_show_no_invitee_events),
    QUIL_PREF_FIELD(weekly_digest_enabled),
    QUIL_PREF_FIELD(device_sync_enabled),
    QUIL_PREF_FIELD(sync_e2ee_enabled),
    QUIL_PREF_FIELD(dictionary_learning_level),
    QUIL_PREF_FIELD(mcp_enabled),
    QUIL_PREF_FIELD(notes_email_enabled),
    QUIL_PREF_FIELD(notes_email_recipients),
    QUIL_PREF_FIELD(weekly_digest_email_enabled),
    QUIL_PREF_FIELD(weekly_digest_email_weekday),
    QUIL_PREF_FIELD(weekly_digest_email_hour),
    QUIL_PREF_FIELD(auto_team_share_enabled),
    QUIL_PREF_FIELD(recording_panel_enabled),
    QUIL_PREF_FIELD(floating_bar_position),
    QUIL_PREF_FIELD(notes_output_language),
}};

#undef QUIL_PREF_FIELD

constexpr std::string_view kVideoRetentionKey = "video_retention_days";
constexpr std::array<int64_t, 4> kVideoRetentionAllowed = {30, 90, 180, 365};
constexpr std::string_view kAudioRetentionKey = "audio_retention_days";

const Field* find_field(std::string_view key) {
  for (const Field& f : kFields) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

// How a value is named in a type error; never the value itself, since these
// texts reach the log.
std::string describe(const Json& v) {
  if (v.is_number_float()) return "a number with a fraction or exponent";
  if (v.is_number()) return db::as_int64(v) ? "an integer" : "an integer beyond the signed 64-bit range";
  if (v.is_boolean()) return "a boolean";
  if (v.is_string()) return "a string";
  if (v.is_array()) return "an array";
  if (v.is_object()) return "an object";
  return "null";
}

std::string expected_kind(const Member& member) {
  switch (member.index()) {
    case 0: return "a boolean";
    case 1: return "a signed 64-bit integer";
    case 2: return "a string";
    case 3: return "an array of strings";
    default: return "a string or null";
  }
}

// The first element of an array that is no string, as "an array holding ...".
std::optional<std::string> non_string_element(const Json& v) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (!v[i].is_string()) return fmt::format("an array holding {} at index {}", describe(v[i]), i);
  }
  return std::nullopt;
}

// "expected ..., found ..." when v does not have the field's JSON kind.
std::optional<std::string> mismatch(const Field& field, const Json& v) {
  bool fits = false;
  std::optional<std::string> found;
  switch (field.member.index()) {
    case 0: fits = v.is_boolean(); break;
    case 1: fits = db::as_int64(v).has_value(); break;
    case 2: fits = v.is_string(); break;
    case 3:
      if (v.is_array()) {
        found = non_string_element(v);
        fits = !found;
      }
      break;
    default: fits = v.is_null() || v.is_string(); break;
  }
  if (fits) return std::nullopt;
  return fmt::format("expected {}, found {}", expected_kind(field.member), found.value_or(describe(v)));
}

// Sets the field from a value that mismatch() accepted.
void assign(UserPreferences& prefs, const Field& field, const Json& v) {
  std::visit(
      [&](auto member) {
        using T = std::remove_reference_t<decltype(prefs.*member)>;
        if constexpr (std::is_same_v<T, int64_t>) {
          prefs.*member = *db::as_int64(v);
        } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
          prefs.*member = v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>());
        } else {
          prefs.*member = v.get<T>();
        }
      },
      field.member);
}

template <class J>
J record_object(const UserPreferences& prefs) {
  J out = J::object();
  for (const Field& f : kFields) {
    std::visit(
        [&](auto member) {
          const auto& value = prefs.*member;
          using T = std::remove_cvref_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            out[std::string(f.key)] = value ? J(*value) : J(nullptr);
          } else {
            out[std::string(f.key)] = value;
          }
        },
        f.member);
  }
  return out;
}

// Lays one stored row over the object of values. Unparsable text is skipped
// silently; a record key whose value has the wrong kind keeps its default,
// so one bad row cannot make every later read fail.
void merge_row(Json& object, const std::string& key, const std::string& text) {
  auto parsed = util::parse_json(text);
  if (!parsed) return;
  Json value = std::move(*parsed);
  if (const Field* field = find_field(key)) {
    if (auto wrong = mismatch(*field, value)) {
      util::logger("quil::preferences")
          ->warn("Stored preference {} has the wrong type ({}); using its default", key, *wrong);
      return;
    }
  }
  // A retention the page could never have accepted (0 would take every
  // recording at the next start) counts as never set.
  if (key == kAudioRetentionKey && !audio_retention_allowed(*db::as_int64(value))) {
    util::logger("quil::preferences")
        ->warn("Stored audio_retention_days {} is not allowed ({}); using its default {}", *db::as_int64(value),
               kAudioRetentionAllowedText, UserPreferences{}.audio_retention_days);
    return;
  }
  object[key] = std::move(value);
}

std::expected<void, std::string> check_video_retention(const Json& v) {
  auto days = db::as_int64(v);
  if (!days) {
    return std::unexpected(
        fmt::format("Invalid video_retention_days value: expected a signed 64-bit integer, found {}", describe(v)));
  }
  if (std::find(kVideoRetentionAllowed.begin(), kVideoRetentionAllowed.end(), *days) ==
      kVideoRetentionAllowed.end()) {
    return std::unexpected(
        fmt::format("invalid video_retention_days value: {}. Allowed: 30, 90, 180, 365", *days));
  }
  return {};
}

// The value text is named as given: for a retention it is short, and a
// wrong kind ("7", null, 1.5) is best shown exactly as the page sent it.
std::expected<void, std::string> check_audio_retention(const Json& v, std::string_view value_json) {
  auto days = db::as_int64(v);
  if (days && audio_retention_allowed(*days)) return {};
  return std::unexpected(fmt::format("invalid audio_retention_days value: {}. Allowed: {}",
                                     util::trim_ascii(value_json), kAudioRetentionAllowedText));
}

// Audit failures never fail the settings change; they are only logged.
void audit_settings_change(db::Connection& conn, std::string_view resource_id, const OrderedJson& details,
                           std::string_view failure_prefix) {
  auto logged = audit::log_audit(conn, "", audit::AuditAction::SettingsChanged, "settings", resource_id,
                                    compact_json(details));
  if (!logged) util::logger("quil::preferences")->warn("{}{}", failure_prefix, logged.error());
}

template <class E>
CommandResult as_command_result(std::expected<UserPreferences, E> prefs) {
  if (!prefs) return std::unexpected(std::move(prefs.error()));
  return to_json(*prefs);
}

db::PrefResult<bool> sync_e2ee_row_exists(db::Connection& conn) {
  auto exists = db::sync_e2ee_enabled_row_exists(conn);
  if (!exists) return std::unexpected(exists.error().message());
  return *exists;
}

}  // namespace

std::string default_screen_record_mode() { return "meeting_window"; }

bool audio_retention_allowed(int64_t days) { return days == -1 || (days >= 1 && days <= kAudioRetentionMaxDays); }

OrderedJson to_json(const UserPreferences& prefs) { return record_object<OrderedJson>(prefs); }

std::expected<UserPreferences, std::string> decode_preferences(const nlohmann::json& object) {
  if (!object.is_object()) return std::unexpected(fmt::format("expected an object, found {}", describe(object)));
  UserPreferences prefs;
  for (const auto& [key, value] : object.items()) {
    const Field* field = find_field(key);
    if (field == nullptr) continue;
    if (auto wrong = mismatch(*field, value)) return std::unexpected(fmt::format("{}: {}", key, *wrong));
    assign(prefs, *field, value);
  }
  return prefs;
}

std::expected<UserPreferences, CommandError> load_preferences(db::Connection& conn) {
  auto rows = db::read_all_rows(conn);
  if (!rows) {
    return std::unexpected(command_error(rows.error().error)
                               .prefixed(rows.error().at_prepare ? "Failed to prepare preferences query: "
                                                                 : "Failed to read preference row: "));
  }
  Json object = record_object<Json>(UserPreferences{});
  for (const auto& [key, value] : *rows) merge_row(object, key, value);
  auto prefs = decode_preferences(object);
  // A stored row the record cannot take: the store holds it so.
  if (!prefs) return std::unexpected(CommandError{ErrorKind::Storage, "Failed to deserialize preferences: " + prefs.error()});
  return prefs;
}

std::expected<void, CommandError> update_single_preference(db::Connection& conn, std::string_view key,
                                                           std::string_view value_json) {
  const auto refused = [](std::string text) {
    return std::unexpected(CommandError{ErrorKind::InvalidInput, std::move(text)});
  };
  const Field* field = find_field(key);
  if (field == nullptr) return refused(fmt::format("Unknown preference key: {}", key));
  auto value = util::parse_json(value_json);
  if (!value) return refused(fmt::format("Invalid JSON value for {}: {}", key, value.error()));
  if (key == kVideoRetentionKey) {
    if (auto ok = check_video_retention(*value); !ok) return refused(std::move(ok.error()));
  }
  if (key == kAudioRetentionKey) {
    if (auto ok = check_audio_retention(*value, value_json); !ok) return refused(std::move(ok.error()));
  }
  if (auto wrong = mismatch(*field, *value)) return refused(fmt::format("Invalid value type for {}: {}", key, *wrong));
  if (auto done = db::upsert_row(conn, key, value_json); !done) {
    return std::unexpected(command_error(done.error()).prefixed(fmt::format("Failed to update preference {}: ", key)));
  }
  return {};
}

std::expected<UserPreferences, CommandError> get_preferences(db::DbState& state) {
  auto held = state.lock();
  if (!held) return std::unexpected(db::lock_error(held.error()));
  return load_preferences(**held);
}

std::expected<UserPreferences, CommandError> update_preference(db::DbState& state, std::string_view key,
                                                               std::string_view value_json) {
  auto held = state.lock();
  if (!held) return std::unexpected(db::lock_error(held.error()));
  db::Connection& conn = **held;
  if (auto done = update_single_preference(conn, key, value_json); !done) return std::unexpected(done.error());
  // The value as the JSON value it is ("dark", 30, true), not as its text.
  OrderedJson value = OrderedJson::parse(value_json, nullptr, /*allow_exceptions=*/false);
  OrderedJson details = {{"key", std::string(key)}, {"value", std::move(value)}};
  audit_settings_change(conn, key, details, "audit log failed for preference update: ");
  return load_preferences(conn);
}

std::expected<UserPreferences, CommandError> submit_autorecord_consent(db::DbState& state, bool accept) {
  auto held = state.lock();
  if (!held) return std::unexpected(db::lock_error(held.error()));
  db::Connection& conn = **held;
  if (auto done = update_single_preference(conn, "autorecord_consent_seen", "true"); !done) {
    return std::unexpected(done.error());
  }
  if (accept) {
    if (auto done = update_single_preference(conn, "auto_record_calendar", "true"); !done) {
      return std::unexpected(done.error());
    }
  }
  OrderedJson details = {{"accept", accept}};
  audit_settings_change(conn, "autorecord_consent", details, "audit log failed for autorecord consent: ");
  return load_preferences(conn);
}

namespace cmd {

CommandResult get_preferences(db::DbState& state) { return as_command_result(preferences::get_preferences(state)); }

CommandResult update_preference(db::DbState& state, std::string_view key, std::string_view value) {
  return as_command_result(preferences::update_preference(state, key, value));
}

CommandResult submit_autorecord_consent(db::DbState& state, bool accept) {
  return as_command_result(preferences::submit_autorecord_consent(state, accept));
}

}  // namespace cmd
void bootstrap_sync_e2ee_default(db::Connection& conn, bool has_sync_key) {
  auto log = util::logger("quil::preferences");
  // A failed look-up must not count as "no row": writing then could override
  // a user who turned encryption off.
  auto existing = sync_e2ee_row_exists(conn);
  if (!existing) {
    log->warn("bootstrap_sync_e2ee_default: could not look up sync_e2ee_enabled, nothing written: {}",
              existing.error());
    return;
  }
  bool device_sync = db::get_device_sync_enabled(conn);
  if (*existing || (!has_sync_key && !device_sync)) return;
  if (auto done = update_single_preference(conn, "sync_e2ee_enabled", "true"); !done) {
    log->warn("bootstrap_sync_e2ee_default: failed to backfill true: {}", done.error().text());
    return;
  }
  log->info(
      "bootstrap_sync_e2ee_default: existing device-sync user detected (device_sync_enabled={}, has_sync_key={}) "
      "— backfilled sync_e2ee_enabled=true",
      device_sync, has_sync_key);
}

}  // namespace quil::preferences
