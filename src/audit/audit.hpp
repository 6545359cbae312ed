// The audit log: an append-only record, in the local store, of
// security-relevant actions (sign-in, recording, exports, deletions, changes
// of settings, keys and policy). Writers append through log_audit on the
// connection they already hold; a failed append is theirs to log, and it
// never undoes the audited action. Readers list and export the log through
// get_audit_log and export_audit_log; the module holds no state and no lock
// of its own: every call works on the connection its caller lends it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "util/json.hpp"

namespace quil::audit {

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

// The most characters an audit record keeps of one value: a longer user
// id, resource type, resource id or IP address is cut to
// kMaxAuditIdChars, longer details to kMaxAuditDetailsChars, each then
// ending in "…" (U+2026). A record names what was done to what; it never
// keeps the data itself, which a caller may hand over at any size.
inline constexpr size_t kMaxAuditIdChars = 256;
inline constexpr size_t kMaxAuditDetailsChars = 2048;

// Appends one record stamped with the current UTC time and no IP address.
// Error: "failed to insert audit event: <db error>".
std::expected<void, std::string> log_audit(db::Connection& conn, std::string_view user_id, AuditAction action,
                                           std::string_view resource_type, std::string_view resource_id,
                                           std::optional<std::string_view> details);

// Appends a fully built record, values capped as above; same error as
// log_audit.
std::expected<void, std::string> log_audit_event(db::Connection& conn, const AuditEvent& event);

// One audit_log row as read back.
struct AuditEntry {
  int64_t id = 0;
  std::string timestamp;
  std::string user_id;
  AuditAction action = AuditAction::Other;
  std::string resource_type;
  std::string resource_id;
  std::optional<std::string> details;
  std::optional<std::string> ip_address;
};

// The record's JSON form: keys id, timestamp, user_id, action (its JSON
// name), resource_type, resource_id, details, ip_address in that order;
// absent details and ip_address are written as null.
OrderedJson to_json(const AuditEntry& entry);

// What a read asks for; every field is optional. Text filters match exactly
// and are bound as given (neither trimmed nor checked): user_id and action
// (the stored text form, so "settings_changed", never "SettingsChanged")
// compare for equality; date_from and date_to bound the timestamp text
// inclusively. The bounds compare as text, so a bare date such as
// "2025-03-01" as date_to excludes that day's records and as date_from
// includes the whole day.
struct AuditFilters {
  std::optional<std::string> user_id;
  std::optional<std::string> action;
  std::optional<std::string> date_from;
  std::optional<std::string> date_to;
  std::optional<int64_t> limit;   // 100 when absent; 0 gives none, a negative value gives every match
  std::optional<int64_t> offset;  // records to skip from the newest
};

enum class ExportFormat { Json, Csv };

// The filtered records, newest (highest id) first. A stored action text that
// is none of the sixteen reads back as Other. Errors, each followed by the
// database error: "audit query prepare failed: ", "audit query failed: "
// (binding a filter value) and "row error: " (stepping, or a column not of
// its type; one bad row fails the whole read).
std::expected<std::vector<AuditEntry>, std::string> get_audit_log(db::Connection& conn, const AuditFilters& filters);

// The filtered records as one text, read through get_audit_log with at most
// 100,000 records when the filters carry no limit (its errors are returned
// unchanged).
// - Json: an array of the records' JSON forms, indented two spaces per
//   level ("[]" when empty). Failure: "failed to serialise audit log to
//   JSON: <error>".
// - Csv: the header "id,timestamp,user_id,action,resource_type,resource_id,
//   details,ip_address" (one line), then one line per record; every line
//   ends with a line feed. id is decimal, action its stored text form, an
//   absent details or ip_address an empty field, every text through
//   csv_escape.
std::expected<std::string, std::string> export_audit_log(db::Connection& conn, const AuditFilters& filters,
                                                         ExportFormat format);

// The text as one CSV field that is safe to open in a spreadsheet. A text
// starting with "=", "+", "-" or "@" gets a leading "'" so it cannot run as
// a formula, and is quoted. A text holding a comma, a double quote, a line
// feed or a carriage return is quoted too. Quoting encloses the field in
// double quotes and doubles every double quote inside. Anything else,
// the empty text included, is returned unchanged.
std::string csv_escape(std::string_view text);

// Whether the log can be read and holds at least one record; false when
// the read fails (a missing table included).
bool audit_log_has_records(db::Connection& conn);

}  // namespace quil::audit

// Page commands. Both lock the shared connection for their whole run and
// answer a broken lock with the lock's own text, "poisoned lock: another
// task failed inside", before looking at any argument.
namespace quil::audit::cmd {

// cmd_get_audit_log: the arguments userId, action, dateFrom, dateTo
// (optional text), limit, offset (optional integers) fill the filters of
// the same meaning. Answers the array of records' JSON forms, newest first,
// or get_audit_log's error.
CommandResult cmd_get_audit_log(db::DbState& state, const AuditFilters& filters);

// cmd_export_audit_log: the arguments format (required text) and userId,
// action, dateFrom, dateTo (optional text). Only the four text filters are
// read; limit and offset are not arguments of this command and are ignored,
// so the export's own cap of 100,000 applies. format is lower-cased: "json"
// or "csv"; anything else answers "unsupported export format: <lower-cased>
// (use 'csv' or 'json')" and reads nothing. Answers the export as one JSON
// string, or export_audit_log's error. The export itself is not audited.
CommandResult cmd_export_audit_log(db::DbState& state, std::string_view format, const AuditFilters& filters);

}  // namespace quil::audit::cmd
