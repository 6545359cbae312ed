#include "audit/audit.hpp"

#include <sqlite3.h>

#include <array>
#include <variant>

#include "util/json_fields.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace quil::audit {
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

constexpr int64_t kListLimit = 100;
constexpr int64_t kExportLimit = 100'000;

constexpr std::string_view kAuditSelect =
    "SELECT id, timestamp, user_id, action, resource_type, resource_id, details, ip_address\n"
    "         FROM audit_log WHERE 1=1";

constexpr std::string_view kCsvHeader = "id,timestamp,user_id,action,resource_type,resource_id,details,ip_address\n";

// ---- reading ----

using FilterValue = std::variant<std::string, int64_t>;

struct AuditQuery {
  std::string sql;
  std::vector<FilterValue> values;
};

// Placeholders are numbered in order of appearance; every value is bound,
// never written into the text.
AuditQuery build_query(const AuditFilters& filters) {
  AuditQuery query{std::string(kAuditSelect), {}};
  auto add = [&query](std::string_view clause, FilterValue value) {
    query.values.push_back(std::move(value));
    query.sql += clause;
    query.sql += std::to_string(query.values.size());
  };
  if (filters.user_id) add(" AND user_id = ?", *filters.user_id);
  if (filters.action) add(" AND action = ?", *filters.action);
  if (filters.date_from) add(" AND timestamp >= ?", *filters.date_from);
  if (filters.date_to) add(" AND timestamp <= ?", *filters.date_to);
  query.sql += " ORDER BY id DESC";
  add(" LIMIT ?", filters.limit.value_or(kListLimit));
  if (filters.offset) add(" OFFSET ?", *filters.offset);
  return query;
}

int bind_one(sqlite3_stmt* stmt, int index, const FilterValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    return sqlite3_bind_text64(stmt, index, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  return sqlite3_bind_int64(stmt, index, std::get<int64_t>(value));
}

// Binds through the C API directly so a failed bind is reported as such,
// not later as a failed step.
std::expected<void, std::string> bind_values(db::Statement& stmt, const std::vector<FilterValue>& values) {
  int expected = sqlite3_bind_parameter_count(stmt.raw());
  if (expected != static_cast<int>(values.size())) {
    return std::unexpected(fmt::format("audit query failed: {} values for {} parameters", values.size(), expected));
  }
  for (size_t i = 0; i < values.size(); ++i) {
    int rc = bind_one(stmt.raw(), static_cast<int>(i) + 1, values[i]);
    if (rc != SQLITE_OK) return std::unexpected("audit query failed: " + std::string(sqlite3_errstr(rc)));
  }
  return {};
}

// Columns must hold their declared type (NULL only where optional); a
// foreign value fails the read instead of being coerced.
db::Result<AuditEntry> read_entry(const db::Statement& stmt) {
  AuditEntry entry;
  std::string action;
  auto read = db::read_row(stmt, entry.id, entry.timestamp, entry.user_id, action, entry.resource_type,
                           entry.resource_id, entry.details, entry.ip_address);
  if (!read) return std::unexpected(read.error());
  entry.action = audit_action_from_str(action).value_or(AuditAction::Other);
  return entry;
}

std::expected<std::vector<AuditEntry>, std::string> read_entries(db::Statement& stmt) {
  std::vector<AuditEntry> entries;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected("row error: " + row.error().message());
    if (!*row) return entries;
    auto entry = read_entry(stmt);
    if (!entry) return std::unexpected("row error: " + entry.error().message());
    entries.push_back(std::move(*entry));
  }
}

// ---- export ----

std::expected<std::string, std::string> to_json_text(const std::vector<AuditEntry>& entries) {
  OrderedJson array = OrderedJson::array();
  for (const auto& entry : entries) array.push_back(to_json(entry));
  try {
    return array.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("failed to serialise audit log to JSON: ") + e.what());
  }
}

std::string_view text_or_empty(const std::optional<std::string>& value) {
  return value ? std::string_view(*value) : std::string_view();
}

void append_csv_line(std::string& out, const AuditEntry& entry) {
  const std::array<std::string_view, 7> fields = {
      entry.timestamp,
      entry.user_id,
      to_text(entry.action),
      entry.resource_type,
      entry.resource_id,
      text_or_empty(entry.details),
      text_or_empty(entry.ip_address),
  };
  out += std::to_string(entry.id);
  for (std::string_view field : fields) {
    out += ',';
    out += csv_escape(field);
  }
  out += '\n';
}

std::string to_csv_text(const std::vector<AuditEntry>& entries) {
  std::string out(kCsvHeader);
  for (const auto& entry : entries) append_csv_line(out, entry);
  return out;
}

bool starts_like_formula(std::string_view text) {
  // A leading TAB or CR is dropped by some spreadsheets before they look
  // for a formula, so it starts one as surely as "=" does.
  return !text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' || text[0] == '\t' ||
                           text[0] == '\r');
}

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
  auto added = db::migrate_add_column(conn, "audit_log", "details", "TEXT");
  if (!added) {
    util::logger("quil::security::audit")->warn("audit_log: details-column backfill skipped: {}",
                                               added.error().message());
  }
  return {};
}

namespace {

// Cuts value to max_chars characters, the last of them "…", when longer.
void capped(std::string& value, size_t max_chars) {
  if (util::utf8_length(value) <= max_chars) return;
  value = util::utf8_truncate(value, max_chars - 1) + "…";
}

}  // namespace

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

std::expected<void, std::string> log_audit_event(db::Connection& conn, const AuditEvent& given) {
  AuditEvent event = given;
  for (std::string* id : {&event.user_id, &event.resource_type, &event.resource_id}) capped(*id, kMaxAuditIdChars);
  if (event.ip_address) capped(*event.ip_address, kMaxAuditIdChars);
  if (event.details) capped(*event.details, kMaxAuditDetailsChars);
  auto inserted = conn.execute_cached(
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

OrderedJson to_json(const AuditEntry& entry) {
  OrderedJson out = QUIL_JSON_FIELDS(entry, id, timestamp, user_id);
  out["action"] = to_json_name(entry.action);
  QUIL_JSON_ADD_FIELDS(out, entry, resource_type, resource_id, details, ip_address);
  return out;
}

std::expected<std::vector<AuditEntry>, std::string> get_audit_log(db::Connection& conn, const AuditFilters& filters) {
  AuditQuery query = build_query(filters);
  auto stmt = conn.prepare(query.sql);
  if (!stmt) return std::unexpected("audit query prepare failed: " + stmt.error().message());
  if (auto bound = bind_values(*stmt, query.values); !bound) return std::unexpected(bound.error());
  return read_entries(*stmt);
}

std::expected<std::string, std::string> export_audit_log(db::Connection& conn, const AuditFilters& filters,
                                                         ExportFormat format) {
  AuditFilters capped = filters;
  if (!capped.limit) capped.limit = kExportLimit;
  auto entries = get_audit_log(conn, capped);
  if (!entries) return std::unexpected(entries.error());
  if (format == ExportFormat::Json) return to_json_text(*entries);
  return to_csv_text(*entries);
}

std::string csv_escape(std::string_view text) {
  // A leading formula character is neutralised, so a spreadsheet shows the
  // text instead of evaluating it.
  bool formula = starts_like_formula(text);
  if (!formula && text.find_first_of(",\"\n\r") == std::string_view::npos) return std::string(text);
  std::string out = formula ? "\"'" : "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

bool audit_log_has_records(db::Connection& conn) {
  // EXISTS stops at the first record; the log grows without bound.
  auto stmt = conn.prepare("SELECT EXISTS (SELECT 1 FROM audit_log)");
  if (!stmt) return false;
  auto row = stmt->step();
  if (!row || !*row) return false;
  auto found = stmt->required_int(0);
  return found && *found > 0;
}

}  // namespace quil::audit

namespace quil::audit::cmd {

CommandResult cmd_get_audit_log(db::DbState& state, const AuditFilters& filters) {
  auto held = state.lock();
  if (!held) return std::unexpected(CommandError{ErrorKind::Storage, held.error().message()});
  auto entries = get_audit_log(**held, filters);
  if (!entries) return std::unexpected(entries.error());
  OrderedJson out = OrderedJson::array();
  for (const auto& entry : *entries) out.push_back(to_json(entry));
  return out;
}

CommandResult cmd_export_audit_log(db::DbState& state, std::string_view format, const AuditFilters& filters) {
  auto held = state.lock();
  if (!held) return std::unexpected(CommandError{ErrorKind::Storage, held.error().message()});
  std::string lowered = util::ascii_lower(format);
  if (lowered != "json" && lowered != "csv") {
    return std::unexpected(CommandError{ErrorKind::InvalidInput, "unsupported export format: " + lowered + " (use 'csv' or 'json')"});
  }
  AuditFilters text_filters = filters;
  text_filters.limit.reset();
  text_filters.offset.reset();
  auto text = export_audit_log(**held, text_filters, lowered == "json" ? ExportFormat::Json : ExportFormat::Csv);
  if (!text) return std::unexpected(text.error());
  return OrderedJson(std::move(*text));
}

}  // namespace quil::audit::cmd
