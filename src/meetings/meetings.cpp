#include "meetings/meetings.hpp"

#include <filesystem>
#include <system_error>

#include "db/change_journal.hpp"
#include "db/protected_text.hpp"
#include "meetings/record_events.hpp"
#include "util/json_fields.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace quil::meetings {
namespace {

// Both select the nine columns of Meeting, in field order.
constexpr std::string_view kSelectMeetingById =
    "SELECT id, user_id, title, date, duration_sec, audio_path, status, created_at, participants FROM meetings "
    "WHERE id = ?1";
// Meetings made in the same second keep one order, the later insert first,
// so consecutive pages neither repeat nor skip one of them.
constexpr std::string_view kSelectLiveMeetings =
    "SELECT id, user_id, title, date, duration_sec, audio_path, status, created_at, participants FROM meetings "
    "WHERE deleted_at IS NULL ORDER BY created_at DESC, rowid DESC LIMIT ?1 OFFSET ?2";

std::optional<std::string> device_id_or_null(const db::Connection& conn) {
  if (conn.device_id().empty()) return std::nullopt;
  return conn.device_id();
}

// Maps the nine columns of the meeting selects, in order.
db::Result<Meeting> read_meeting(const db::Statement& stmt) {
  auto id = stmt.required_text(0);
  if (!id) return std::unexpected(id.error());
  auto status = stmt.required_text(6);
  if (!status) return std::unexpected(status.error());
  auto created_at = stmt.required_text(7);
  if (!created_at) return std::unexpected(created_at.error());
  return Meeting{std::move(*id),          stmt.column_opt_text(1), stmt.column_opt_text(2),
                 stmt.column_opt_text(3),  stmt.column_opt_int(4),  stmt.column_opt_text(5),
                 std::move(*status),       std::move(*created_at),  stmt.column_opt_text(8)};
}

nlohmann::json insert_payload(const Meeting& m) {
  return QUIL_JSON_FIELDS_AS(nlohmann::json, m, user_id, title, date, duration_sec, status, participants, created_at);
}

void enqueue_meeting(db::Connection& conn, db::SyncOp op, std::string_view id, const nlohmann::json& payload,
                     std::string_view operation) {
  auto queued = db::enqueue_change(conn, "meetings", op, id, payload);
  if (!queued) util::logger("quil::db")->warn("device sync enqueue ({}) failed: {}", operation, queued.error());
}

// Runs a query whose rows are mapped by read_row into a list.
template <class T, class ReadRow>
db::Result<std::vector<T>> collect(db::Connection& conn, std::string_view sql, ReadRow read_row) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<T> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    db::Result<T> value = read_row(*stmt);
    if (!value) return std::unexpected(value.error());
    out.push_back(std::move(*value));
  }
}

// The statement on the one row that sql selects for the meeting id; the
// no-row error when there is none.
db::Result<db::Statement> select_meeting_row(db::Connection& conn, std::string_view sql, std::string_view id) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(db::DbError::no_rows());
  return std::move(*stmt);
}

// A single-row, single-column read of a text column that may be NULL.
db::Result<std::optional<std::string>> read_opt_text(db::Connection& conn, std::string_view sql, std::string_view id) {
  auto stmt = select_meeting_row(conn, sql, id);
  if (!stmt) return std::unexpected(stmt.error());
  return stmt->column_opt_text(0);
}

bool file_exists(const std::string& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status);
}

}  // namespace

OrderedJson to_json(const Meeting& m) {
  return QUIL_JSON_FIELDS(m, id, user_id, title, date, duration_sec, audio_path, status, created_at, participants);
}

db::Result<std::string> insert_meeting(db::Connection& conn, const Meeting& m) {
  auto inserted = conn.execute(
      "INSERT INTO meetings (id, user_id, title, date, duration_sec, audio_path, status, participants, updated_at, "
      "device_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      m.id, m.user_id, m.title, m.date, m.duration_sec, m.audio_path, m.status, m.participants, util::now_rfc3339(),
      device_id_or_null(conn));
  if (!inserted) return std::unexpected(inserted.error());
  enqueue_meeting(conn, db::SyncOp::Insert, m.id, insert_payload(m), "insert_meeting");
  return m.id;
}

db::Result<Meeting> get_meeting(db::Connection& conn, std::string_view meeting_id) {
  // Runs over many meetings read them one by one on one connection.
  auto stmt = conn.prepare_cached(kSelectMeetingById);
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, meeting_id);
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(db::DbError::no_rows());
  return read_meeting(**stmt);
}

db::Result<std::vector<Meeting>> get_meetings(db::Connection& conn, MeetingsPage page) {
  auto stmt = conn.prepare(kSelectLiveMeetings);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(page.limit.value_or(-1), page.offset.value_or(0));
  std::vector<Meeting> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto value = read_meeting(*stmt);
    if (!value) return std::unexpected(value.error());
    out.push_back(std::move(*value));
  }
}

db::Result<void> update_meeting_title(db::Connection& conn, std::string_view meeting_id, std::string_view title) {
  auto updated = conn.execute(
      "UPDATE meetings SET title = ?1, updated_at = ?2, version = version + 1, device_id = ?3 WHERE id = ?4", title,
      util::now_rfc3339(), device_id_or_null(conn), meeting_id);
  if (!updated) return std::unexpected(updated.error());
  // A rename that matched no row went nowhere: say so, and queue nothing that
  // would make other devices create a meeting from a bare title.
  if (*updated == 0) {
    return std::unexpected(db::DbError{db::DbError::Kind::NoRows, 0, fmt::format("no meeting {}", meeting_id)});
  }
  enqueue_meeting(conn, db::SyncOp::Update, meeting_id, {{"title", title}}, "update_meeting_title");
  return {};
}

db::Result<void> update_meeting_title_by_user(db::Connection& conn, std::string_view meeting_id, std::string_view title) {
  auto tx = db::Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  if (auto done = update_meeting_title(conn, meeting_id, title); !done) return done;
  auto marked = conn.execute("UPDATE meetings SET title_set_by_user = ?1 WHERE id = ?2",
                             int64_t{title.empty() ? 0 : 1}, meeting_id);
  if (!marked) return std::unexpected(marked.error());
  return tx->commit();
}

db::Result<bool> update_generated_title(db::Connection& conn, std::string_view meeting_id, std::string_view title) {
  // The read statement ends before the write: one left open would keep a
  // read snapshot under the UPDATE, which then fails at once ("database is
  // locked") whenever another connection wrote in between.
  bool named_by_user = false;
  {
    auto by_user = select_meeting_row(conn, "SELECT title_set_by_user FROM meetings WHERE id = ?1", meeting_id);
    if (!by_user) return std::unexpected(by_user.error());
    named_by_user = by_user->column_int(0) != 0;
  }
  if (named_by_user) return false;
  if (auto done = update_meeting_title(conn, meeting_id, title); !done) return std::unexpected(done.error());
  return true;
}

db::Result<void> update_meeting_status(db::Connection& conn, std::string_view meeting_id, std::string_view status,
                                   std::optional<int64_t> duration_sec, std::optional<std::string> audio_path) {
  auto updated = conn.execute(
      "UPDATE meetings SET status = ?1, duration_sec = COALESCE(?2, duration_sec), "
      "audio_path = COALESCE(?3, audio_path) WHERE id = ?4",
      status, duration_sec, audio_path, meeting_id);
  if (!updated) return std::unexpected(updated.error());
  if (*updated > 0) {
    // Other devices follow the meeting's progress (processing, ready...).
    nlohmann::json change = {{"status", status}};
    if (duration_sec) change["duration_sec"] = *duration_sec;
    enqueue_meeting(conn, db::SyncOp::Update, meeting_id, change, "update_meeting_status");
    if (status == "ready") announce(conn, RecordChange::MeetingReady, meeting_id);
  }
  return {};
}

db::Result<std::optional<std::string>> get_meeting_user_notes(db::Connection& conn, std::string_view meeting_id) {
  const db::ProtectedFields protect(conn, {db::ProtectedColumn::MeetingUserNotes});
  auto stmt = select_meeting_row(conn, fmt::format("SELECT {} FROM meetings WHERE id = ?1", protect.selected()),
                                 meeting_id);
  if (!stmt) return std::unexpected(stmt.error());
  auto opened = protect.open(*stmt, 0);
  if (!opened) return std::unexpected(opened.error());
  return std::move((*opened)[0]);
}

db::Result<void> set_meeting_user_notes(db::Connection& conn, std::string_view meeting_id, std::string_view notes) {
  const db::ProtectedFields protect(conn, {db::ProtectedColumn::MeetingUserNotes});
  auto stmt = conn.prepare(fmt::format("UPDATE meetings SET {} WHERE id = ?1", protect.assignments(2)));
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, meeting_id);
  if (auto bound = protect.bind(*stmt, 2, {notes}); !bound) return bound;
  return stmt->run();
}

db::Result<std::vector<std::string>> get_ready_meetings_without_notes(db::Connection& conn) {
  return collect<std::string>(
      conn,
      // The notes probe first: nearly every ready meeting has notes, and a
      // look-up in the small notes index costs far less than one in the
      // segments index, which start-up would otherwise make per meeting.
      "SELECT m.id FROM meetings m WHERE m.status = 'ready' AND m.deleted_at IS NULL "
      "AND NOT EXISTS (SELECT 1 FROM notes n WHERE n.meeting_id = m.id) "
      "AND EXISTS (SELECT 1 FROM segments s WHERE s.meeting_id = m.id)",
      [](const db::Statement& stmt) { return stmt.required_text(0); });
}

db::Result<std::vector<std::pair<std::string, std::string>>> get_processing_meetings_with_audio(db::Connection& conn) {
  using Pair = std::pair<std::string, std::string>;
  auto rows = collect<Pair>(
      conn,
      "SELECT id, audio_path FROM meetings WHERE status = 'processing' AND audio_path IS NOT NULL "
      "AND deleted_at IS NULL",
      [](const db::Statement& stmt) -> db::Result<Pair> {
        Pair row;
        if (auto read = db::read_row(stmt, row.first, row.second); !read) return std::unexpected(read.error());
        return row;
      });
  if (!rows) return rows;
  std::erase_if(*rows, [](const Pair& row) { return !file_exists(row.second); });
  return rows;
}

db::Result<int64_t> fix_stale_processing_meetings(db::Connection& conn, int64_t max_age_minutes,
                                              const recordings::RecordingFolders& folders) {
  auto stmt = conn.prepare(
      "SELECT id, audio_path FROM meetings WHERE status = 'processing' AND deleted_at IS NULL "
      "AND datetime(created_at, ?1) < datetime('now')");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, fmt::format("+{} minutes", max_age_minutes));
  std::vector<std::string> stale;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    db::RowReader r(*stmt);
    std::string id = r.text(0);
    std::optional<std::string> audio_path = r.opt_text(1);
    if (r.failed()) return std::unexpected(r.error());
    if (audio_path && !audio_path->empty() && file_exists(*audio_path)) {
      // Its recording can still be processed (start-up retries it): not stale.
      auto inside = recordings::check_removable(folders, *audio_path);
      if (inside) continue;
      util::logger("quil::db")->warn(
          "meeting {} left processing: its recording cannot be processed ({}); marking it error", id, inside.error());
    }
    stale.push_back(std::move(id));
  }
  int64_t fixed = 0;
  for (const std::string& id : stale) {
    auto changed = conn.execute("UPDATE meetings SET status = 'error' WHERE id = ?1 AND status = 'processing'", id);
    if (!changed) return std::unexpected(changed.error());
    fixed += *changed;
  }
  return fixed;
}

namespace cmd {
namespace {

// Runs op on the locked connection; a failure becomes context + ": " + error.
template <class Op>
CommandResult on_store(db::DbState& state, std::string_view context, Op op) {
  auto held = state.lock();
  if (!held) return std::unexpected(db::lock_error(held.error()));
  auto result = op(**held);
  // A read that found no row is the meeting asked for not existing, a value
  // the store refuses the caller's input, the rest the store's (db::error_kind).
  if (!result) return std::unexpected(command_error(result.error()).prefixed(fmt::format("{}: ", context)));
  if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
    return OrderedJson(nullptr);
  } else {
    return OrderedJson(std::move(*result));  // a list of every meeting is large: never copied
  }
}

OrderedJson meetings_json(const std::vector<Meeting>& meetings) {
  OrderedJson out = OrderedJson::array();
  out.get_ref<OrderedJson::array_t&>().reserve(meetings.size());
  for (const auto& m : meetings) out.push_back(to_json(m));
  return out;
}

}  // namespace

CommandResult get_meeting(db::DbState& state, std::string_view meeting_id) {
  return on_store(state, "Meeting not found", [&](db::Connection& conn) -> db::Result<OrderedJson> {
    auto meeting = meetings::get_meeting(conn, meeting_id);
    if (!meeting) return std::unexpected(meeting.error());
    return to_json(*meeting);
  });
}

CommandResult get_meetings(db::DbState& state, MeetingsPage page) {
  return on_store(state, "Failed to get meetings", [&](db::Connection& conn) -> db::Result<OrderedJson> {
    auto meetings = meetings::get_meetings(conn, page);
    if (!meetings) return std::unexpected(meetings.error());
    return meetings_json(*meetings);
  });
}

CommandResult update_meeting_title_cmd(db::DbState& state, std::string_view meeting_id, std::string_view title) {
  auto answer = on_store(state, "Failed to update title",
                         [&](db::Connection& conn) { return update_meeting_title_by_user(conn, meeting_id, title); });
  if (answer) util::logger("quil::db")->info("updated title for meeting {}: {}", meeting_id, title);
  return answer;
}

CommandResult get_user_notes(db::DbState& state, std::string_view meeting_id) {
  return on_store(state, "Failed to read user notes", [&](db::Connection& conn) -> db::Result<OrderedJson> {
    auto notes = get_meeting_user_notes(conn, meeting_id);
    if (!notes) return std::unexpected(notes.error());
    return *notes ? OrderedJson(**notes) : OrderedJson(nullptr);
  });
}

CommandResult set_user_notes(db::DbState& state, std::string_view meeting_id, std::string_view notes) {
  return on_store(state, "Failed to update user notes",
                  [&](db::Connection& conn) { return set_meeting_user_notes(conn, meeting_id, notes); });
}

CommandResult get_meeting_audio_path(db::DbState& state, std::string_view meeting_id) {
  return on_store(state, "DB error", [&](db::Connection& conn) -> db::Result<OrderedJson> {
    auto path = read_opt_text(conn, "SELECT audio_path FROM meetings WHERE id = ?1", meeting_id);
    if (!path) return std::unexpected(path.error());
    if (!*path || !file_exists(**path)) return OrderedJson(nullptr);
    return OrderedJson(**path);
  });
}

}  // namespace cmd

}  // namespace quil::meetings
