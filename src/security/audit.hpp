// The audit log: an append-only record, in the local store, of
// security-relevant actions (sign-in, recording, exports, deletions, changes
// of settings, keys and policy). Writers append through log_audit on the
// connection they already hold; a failed append is theirs to log, and it
// never undoes the audited action.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"

namespace quil::security {

enum class AuditAction {
  Login,
  Logout,
  RecordingStarted,
  RecordingStopped,
  TranscriptViewed,
  TranscriptExported,
  TranscriptDeleted,
  SettingsChanged,
  ApiKeyAccessed,
  DataExported,
  DataDeleted,
  MeetingShared,
  MeetingDeleted,
  DictionaryModified,
  CalendarContextSkipped,
  Other,
};

// The stored text form ("settings_changed"), used in the action column and CSV.
std::string_view to_text(AuditAction action);
// The JSON form ("SettingsChanged"), used towards the pages.
std::string_view to_json_name(AuditAction action);
// Exactly the sixteen text forms; otherwise "unknown audit action: <text>".
std::expected<AuditAction, std::string> audit_action_from_str(std::string_view text);

struct AuditEvent {
  std::string timestamp;
  std::string user_id;
  std::string resource_type;
  std::string resource_id;
  std::optional<std::string> details;
  std::optional<std::string> ip_address;
  AuditAction action = AuditAction::Other;
};

// Creates audit_log and its indexes, then adds the details column to older
// tables. Fails only when the table cannot be created:
// "failed to create audit_log table: <db error>".
std::expected<void, std::string> create_audit_table(db::Connection& conn);

// Appends one record stamped with the current UTC time and no IP address.
// Error: "failed to insert audit event: <db error>".
std::expected<void, std::string> log_audit(db::Connection& conn, std::string_view user_id, AuditAction action,
                                           std::string_view resource_type, std::string_view resource_id,
                                           std::optional<std::string_view> details);

// Appends a fully built record; same error as log_audit.
std::expected<void, std::string> log_audit_event(db::Connection& conn, const AuditEvent& event);

}  // namespace quil::security
