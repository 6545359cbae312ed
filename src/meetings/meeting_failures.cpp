#include "meetings/meeting_failures.hpp"

#include "util/json_fields.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace quil::meetings {

OrderedJson to_json(const MeetingFailure& failure) {
  OrderedJson out = QUIL_JSON_FIELDS(failure, stage, code);
  out["kind"] = failure.kind.empty() ? OrderedJson(nullptr) : OrderedJson(failure.kind);
  QUIL_JSON_ADD_FIELDS(out, failure, message, failed_at);
  return out;
}

void record_failure(db::Connection& conn, std::string_view meeting_id, std::string_view stage, std::string_view code,
                    std::string_view message, ErrorKind kind) {
  auto stored = conn.execute(
      "INSERT INTO meeting_failures (meeting_id, stage, code, message, failed_at, kind) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
      "ON CONFLICT(meeting_id) DO UPDATE SET stage = excluded.stage, code = excluded.code, "
      "message = excluded.message, failed_at = excluded.failed_at, kind = excluded.kind",
      meeting_id, stage, code, message, util::now_rfc3339(), error_kind_name(kind));
  if (!stored) {
    util::logger("quil::meetings")->warn("failure of meeting {} not recorded: {}", meeting_id, stored.error().message());
  }
}

void clear_failure(db::Connection& conn, std::string_view meeting_id) {
  if (auto done = conn.execute("DELETE FROM meeting_failures WHERE meeting_id = ?1", meeting_id); !done) {
    util::logger("quil::meetings")->warn("failure of meeting {} not cleared: {}", meeting_id, done.error().message());
  }
}

db::Result<std::optional<MeetingFailure>> get_failure(db::Connection& conn, std::string_view meeting_id) {
  auto stmt = conn.prepare(
      "SELECT stage, code, message, failed_at, coalesce(kind, '') FROM meeting_failures WHERE meeting_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, meeting_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<MeetingFailure>();
  db::RowReader r(*stmt);
  MeetingFailure failure{r.text(0), r.text(1), r.text(2), r.text(3), r.text(4)};
  if (r.failed()) return std::unexpected(r.error());
  return std::optional<MeetingFailure>(std::move(failure));
}

OrderedJson to_json(const FollowUpFailure& failure) {
  OrderedJson out = OrderedJson::object();
  out["step"] = failure.step;
  out["kind"] = failure.kind.empty() ? OrderedJson(nullptr) : OrderedJson(failure.kind);
  QUIL_JSON_ADD_FIELDS(out, failure, message, failed_at);
  return out;
}

void record_follow_up_failure(db::Connection& conn, std::string_view meeting_id, std::string_view step, int place,
                              std::string_view message, ErrorKind kind) {
  auto stored = conn.execute(
      "INSERT INTO follow_up_failures (meeting_id, step, place, message, failed_at, kind) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
      "ON CONFLICT(meeting_id, step) DO UPDATE SET place = excluded.place, message = excluded.message, "
      "failed_at = excluded.failed_at, kind = excluded.kind",
      meeting_id, step, int64_t{place}, message, util::now_rfc3339(), error_kind_name(kind));
  if (!stored) {
    util::logger("quil::meetings")
        ->warn("follow-up failure ({}) of meeting {} not recorded: {}", step, meeting_id, stored.error().message());
  }
}

void clear_follow_up_failures(db::Connection& conn, std::string_view meeting_id) {
  if (auto done = conn.execute("DELETE FROM follow_up_failures WHERE meeting_id = ?1", meeting_id); !done) {
    util::logger("quil::meetings")
        ->warn("follow-up failures of meeting {} not cleared: {}", meeting_id, done.error().message());
  }
}

void clear_follow_up_failure(db::Connection& conn, std::string_view meeting_id, std::string_view step) {
  if (auto done = conn.execute("DELETE FROM follow_up_failures WHERE meeting_id = ?1 AND step = ?2", meeting_id, step);
      !done) {
    util::logger("quil::meetings")
        ->warn("follow-up failure ({}) of meeting {} not cleared: {}", step, meeting_id, done.error().message());
  }
}

db::Result<std::vector<FollowUpFailure>> get_follow_up_failures(db::Connection& conn, std::string_view meeting_id) {
  auto stmt = conn.prepare(
      "SELECT step, place, message, failed_at, coalesce(kind, '') FROM follow_up_failures WHERE meeting_id = ?1 "
      "ORDER BY place, step");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, meeting_id);
  std::vector<FollowUpFailure> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    db::RowReader r(*stmt);
    FollowUpFailure failure{r.text(0), static_cast<int>(r.integer(1)), r.text(2), r.text(3), r.text(4)};
    if (r.failed()) return std::unexpected(r.error());
    out.push_back(std::move(failure));
  }
  return out;
}

}  // namespace quil::meetings
