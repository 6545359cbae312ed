#include "benchmark/review.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "benchmark/store.hpp"
#include "db/sqlite.hpp"
#include "util/json_fields.hpp"
#include "util/utf8.hpp"

namespace quil::benchmark {
namespace {

template <size_t N>
std::string statuses_debug(const std::array<std::string_view, N>& statuses) {
  std::string out = "[";
  for (size_t i = 0; i < N; ++i) {
    if (i > 0) out += ", ";
    out += util::quote_for_display(statuses[i]);
  }
  return out + "]";
}

const std::string kUnvalidatedOfTitle = fmt::format(
    "SELECT id, event_date, ip_id, event_type, title, description, source_url FROM benchmark_timeline_events"
    " WHERE validation_status IS NULL AND source_url != '' AND ip_id = ?1 AND {} ORDER BY id LIMIT ?2",
    kFinishedImportsOnly);
const std::string kUnvalidatedAll = fmt::format(
    "SELECT id, event_date, ip_id, event_type, title, description, source_url FROM benchmark_timeline_events"
    " WHERE validation_status IS NULL AND source_url != '' AND {} ORDER BY id LIMIT ?1",
    kFinishedImportsOnly);

}  // namespace

OrderedJson to_json(const UnvalidatedEvent& e) {
  return QUIL_JSON_FIELDS(e, id, event_date, ip_id, event_type, title, description, source_url);
}

std::expected<std::vector<UnvalidatedEvent>, CommandError> list_unvalidated_events(
    const std::string& db_path, const std::optional<std::string>& ip_id, std::optional<int64_t> limit) {
  auto conn = open_benchmark_db(db_path);
  if (!conn) return std::unexpected(command_error(conn.error()).prefixed("list_unvalidated_events: open DB: "));
  if (auto made = ensure_tables(*conn); !made) {
    return std::unexpected(CommandError{ErrorKind::Storage, "list_unvalidated_events: ensure_tables: " + made.error()});
  }
  const int64_t rows = limit.value_or(500);
  auto stmt = conn->prepare(ip_id ? kUnvalidatedOfTitle : kUnvalidatedAll);
  if (!stmt) return std::unexpected(command_error(stmt.error()).prefixed("list_unvalidated_events: prepare: "));
  if (ip_id) {
    stmt->bind(1, *ip_id).bind(2, rows);
  } else {
    stmt->bind(1, rows);
  }
  std::vector<UnvalidatedEvent> out;
  for (bool first = true;; first = false) {
    auto row = stmt->step();
    if (!row) {
      // A list cut short would read as "nothing more to review".
      return std::unexpected(command_error(row.error())
                                 .prefixed(first ? "list_unvalidated_events: query: " : "list_unvalidated_events: row decode: "));
    }
    if (!*row) break;
    db::RowReader r(*stmt);
    UnvalidatedEvent e{r.integer(0), r.text(1), r.text(2), r.text(3), r.text(4), r.text(5), r.text(6)};
    if (r.failed()) return std::unexpected(command_error(r.error()).prefixed("list_unvalidated_events: row decode: "));
    out.push_back(std::move(e));
  }
  return out;
}

std::expected<void, CommandError> record_event_validation(const std::string& db_path, int64_t event_id,
                                                         std::string_view status, const std::optional<std::string>& note,
                                                         util::SystemTime now) {
  if (std::find(VALIDATION_STATUSES.begin(), VALIDATION_STATUSES.end(), status) == VALIDATION_STATUSES.end()) {
    return std::unexpected(CommandError{
        ErrorKind::InvalidInput, fmt::format("invalid status (allowed: {}): {}", statuses_debug(VALIDATION_STATUSES), status)});
  }
  auto conn = open_benchmark_db(db_path);
  if (!conn) return std::unexpected(command_error(conn.error()).prefixed("record_event_validation: open DB: "));
  auto updated = conn->execute(
      "UPDATE benchmark_timeline_events SET validation_status = ?1, validation_note = ?2, validated_at = ?3 WHERE id = ?4",
      status, note, util::to_rfc3339(now), event_id);
  if (!updated) return std::unexpected(command_error(updated.error()).prefixed("record_event_validation: update: "));
  return {};
}

std::expected<int64_t, CommandError> delete_unverifiable_events(const std::string& db_path,
                                                               const std::vector<std::string>& status_in, bool dry_run) {
  if (status_in.empty()) return std::unexpected(CommandError{ErrorKind::InvalidInput, "status_in is empty"});
  auto conn = open_benchmark_db(db_path);
  if (!conn) return std::unexpected(command_error(conn.error()).prefixed("delete_unverifiable_events: open: "));
  std::vector<const std::string*> kept;
  for (const std::string& status : status_in) {
    if (std::find(DELETABLE_STATUSES.begin(), DELETABLE_STATUSES.end(), status) != DELETABLE_STATUSES.end()) {
      kept.push_back(&status);
    }
  }
  if (kept.empty()) {
    return std::unexpected(CommandError{
        ErrorKind::InvalidInput,
        fmt::format("status_in contains no allowed values (allowed: {})", statuses_debug(DELETABLE_STATUSES))});
  }
  // Only numbered placeholders reach the text; the states are bound.
  std::string condition = "validation_status IN (";
  for (size_t i = 0; i < kept.size(); ++i) condition += fmt::format("{}?{}", i > 0 ? "," : "", i + 1);
  condition += fmt::format(") AND {}", kFinishedImportsOnly);
  const std::string_view step = dry_run ? "count" : "execute";
  auto stmt = conn->prepare(dry_run ? "SELECT COUNT(*) FROM benchmark_timeline_events WHERE " + condition
                                    : "DELETE FROM benchmark_timeline_events WHERE " + condition);
  if (!stmt) return std::unexpected(command_error(stmt.error()).prefixed(fmt::format("delete_unverifiable_events: {}: ", step)));
  for (size_t i = 0; i < kept.size(); ++i) stmt->bind(static_cast<int>(i + 1), *kept[i]);
  auto row = stmt->step();
  if (!row) return std::unexpected(command_error(row.error()).prefixed(fmt::format("delete_unverifiable_events: {}: ", step)));
  if (dry_run) return *row ? stmt->column_int(0) : 0;
  return conn->changes();
}

}  // namespace quil::benchmark
