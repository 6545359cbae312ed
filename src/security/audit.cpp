#include "security/audit.hpp"

#include <array>

#include "util/log.hpp"
#include "util/time.hpp"

namespace quil::security {
namespace {

struct ActionNames {
  AuditAction action;
  std::string_view text;
  std::string_view json;
};

constexpr std::array<ActionNames, 16> kActions = {{
    {AuditAction::Login, "login", "Login"},
    {AuditAction::Logout, "logout", "Logout"},
    {AuditAction::RecordingStarted, "recording_started", "RecordingStarted"},
    {AuditAction::RecordingStopped, "recording_stopped", "RecordingStopped"},
    {AuditAction::TranscriptViewed, "transcript_viewed", "TranscriptViewed"},
    {AuditAction::TranscriptExported, "transcript_exported", "TranscriptExported"},
    {AuditAction::TranscriptDeleted, "transcript_deleted", "TranscriptDeleted"},
    {AuditAction::SettingsChanged, "settings_changed", "SettingsChanged"},
    {AuditAction::ApiKeyAccessed, "api_key_accessed", "ApiKeyAccessed"},
    {AuditAction::DataExported, "data_exported", "DataExported"},
    {AuditAction::DataDeleted, "data_deleted", "DataDeleted"},
    {AuditAction::MeetingShared, "meeting_shared", "MeetingShared"},
    {AuditAction::MeetingDeleted, "meeting_deleted", "MeetingDeleted"},
    {AuditAction::DictionaryModified, "dictionary_modified", "DictionaryModified"},
    {AuditAction::CalendarContextSkipped, "calendar_context_skipped", "CalendarContextSkipped"},
    {AuditAction::Other, "other", "Other"},
}};

const ActionNames& names_of(AuditAction action) { return kActions[static_cast<size_t>(action)]; }

constexpr std::string_view kCreateBatch = R"SQL(
CREATE TABLE IF NOT EXISTS audit_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp TEXT NOT NULL,
  user_id TEXT NOT NULL,
  action TEXT NOT NULL,
  resource_type TEXT NOT NULL,
  resource_id TEXT NOT NULL,
  details TEXT,
  ip_address TEXT
);
CREATE INDEX IF NOT EXISTS idx_audit_log_user_id ON audit_log(user_id);
CREATE INDEX IF NOT EXISTS idx_audit_log_action ON audit_log(action);
CREATE INDEX IF NOT EXISTS idx_audit_log_timestamp ON audit_log(timestamp);
)SQL";

}  // namespace

std::string_view to_text(AuditAction action) { return names_of(action).text; }

std::string_view to_json_name(AuditAction action) { return names_of(action).json; }

std::expected<AuditAction, std::string> audit_action_from_str(std::string_view text) {
  for (const auto& entry : kActions) {
    if (entry.text == text) return entry.action;
  }
  return std::unexpected("unknown audit action: " + std::string(text));
}

std::expected<void, std::string> create_audit_table(db::Connection& conn) {
  if (auto created = conn.exec_batch(kCreateBatch); !created) {
    return std::unexpected("failed to create audit_log table: " + created.error().message());
  }
  // Tables from before the details column existed gain it here.
  auto added = conn.exec_batch("ALTER TABLE audit_log ADD COLUMN details TEXT");
  if (!added && added.error().message().find("duplicate column") == std::string::npos) {
    util::logger("quil::security::audit")->warn("audit_log: details-column backfill skipped: {}",
                                               added.error().message());
  }
  return {};
}

std::expected<void, std::string> log_audit(db::Connection& conn, std::string_view user_id, AuditAction action,
                                           std::string_view resource_type, std::string_view resource_id,
                                           std::optional<std::string_view> details) {
  AuditEvent event{
      .timestamp = util::now_rfc3339(),
      .user_id = std::string(user_id),
      .resource_type = std::string(resource_type),
      .resource_id = std::string(resource_id),
      .details = details ? std::optional<std::string>(std::string(*details)) : std::nullopt,
      .ip_address = std::nullopt,
      .action = action,
  };
  return log_audit_event(conn, event);
}

std::expected<void, std::string> log_audit_event(db::Connection& conn, const AuditEvent& event) {
  auto inserted = conn.execute(
      "INSERT INTO audit_log (timestamp, user_id, action, resource_type, resource_id, details, ip_address) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      event.timestamp, event.user_id, to_text(event.action), event.resource_type, event.resource_id, event.details,
      event.ip_address);
  if (!inserted) return std::unexpected("failed to insert audit event: " + inserted.error().message());
  util::logger("quil::security::audit")
      ->info("audit: action={} resource_type={} resource_id={}", to_text(event.action), event.resource_type,
             event.resource_id);
  return {};
}

}  // namespace quil::security
