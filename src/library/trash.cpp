#include "library/trash.hpp"

#include <array>

#include "audio/recording_files.hpp"
#include "scheduler/audio_retention.hpp"
#include "screen_recorder/video_files.hpp"
#include "security/audit.hpp"
#include "sync/queue.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace quil::library {

using namespace db;  // this module works on the store's records throughout

namespace {

// Dependent tables, in deletion order. The names are written into the SQL
// text, so they come only from these lists.
constexpr std::array<std::string_view, 5> kAlwaysPresentTables = {"segments", "notes", "corrections", "suggestions",
                                                                  "entity_mentions"};
// Created lazily or by other modules, so possibly missing in a given file.
constexpr std::array<std::string_view, 6> kMaybeMissingTables = {
    "action_items_tracker", "minutes_fts", "minutes_embeddings", "insight_results", "meeting_importance_history",
    "meeting_tags"};

auto trash_log() { return util::logger("quil::db"); }

// Runs sql (?1 = time or NULL, ?2 = id) for each id and queues the change
// of deleted_at for each changed row.
Result<int64_t> set_deleted_at(Connection& conn, std::span<const std::string> ids, std::string_view sql,
                               const std::optional<std::string>& deleted_at, std::string_view operation) {
  int64_t changed = 0;
  const nlohmann::json payload = {{"deleted_at", deleted_at ? nlohmann::json(*deleted_at) : nlohmann::json(nullptr)}};
  for (const std::string& id : ids) {
    auto rows = conn.execute(sql, deleted_at, id);
    if (!rows) return std::unexpected(rows.error());
    if (*rows == 0) continue;
    changed += *rows;
    if (auto queued = sync::enqueue_change(conn, "meetings", sync::SyncOp::Update, id, payload); !queued) {
      trash_log()->warn("device sync enqueue ({}) failed: {}", operation, queued.error());
    }
  }
  return changed;
}

Result<DeletedMeetingView> read_view(const Statement& stmt) {
  RowReader r(stmt);
  DeletedMeetingView view{.id = r.text(0), .title = r.opt_text(1), .date = r.opt_text(2), .deleted_at = r.text(3)};
  if (r.failed()) return std::unexpected(r.error());
  return view;
}

Result<int64_t> delete_children(Connection& conn, std::string_view table, const std::string& meeting_id) {
  return conn.execute(fmt::format("DELETE FROM {} WHERE meeting_id = ?1", table), meeting_id);
}

// One meeting's rows; the caller's transaction makes it all or nothing.
std::expected<int64_t, std::string> delete_one_meeting(Connection& conn, const std::string& id) {
  int64_t removed = 0;
  for (std::string_view table : kAlwaysPresentTables) {
    auto rows = delete_children(conn, table, id);
    if (!rows) return std::unexpected(fmt::format("Failed to delete from {}: {}", table, rows.error().message()));
    removed += *rows;
  }
  for (std::string_view table : kMaybeMissingTables) {
    if (!sqlite_table_exists(conn, table)) continue;
    auto rows = delete_children(conn, table, id);
    if (!rows) {
      trash_log()->warn("delete: skipping {} for meeting {}: {}", table, id, rows.error().message());
      continue;
    }
    removed += *rows;
  }
  if (auto row = conn.execute("DELETE FROM meetings WHERE id = ?1", id); !row) {
    return std::unexpected("Failed to delete meeting row: " + row.error().message());
  }
  return removed;
}

bool has_uploaded_video(Connection& conn, const std::string& id) {
  auto stmt = conn.prepare("SELECT 1 FROM meetings WHERE id = ?1 AND r2_video_key IS NOT NULL");
  if (!stmt) return false;
  stmt->bind(1, id);
  return stmt->step().value_or(false);
}

std::optional<std::string> audio_path_of(Connection& conn, const std::string& id) {
  auto stmt = conn.prepare("SELECT audio_path FROM meetings WHERE id = ?1");
  if (!stmt) return std::nullopt;
  stmt->bind(1, id);
  if (!stmt->step().value_or(false)) return std::nullopt;
  auto path = stmt->required_opt_text(0);
  if (!path || !*path || (*path)->empty()) return std::nullopt;
  return **path;
}

void audit_deletions(Connection& conn, std::span<const std::string> ids, std::string_view failure_context) {
  for (const std::string& id : ids) {
    auto written = security::log_audit(conn, "", security::AuditAction::MeetingDeleted, "meeting", id, std::nullopt);
    if (!written) trash_log()->warn("{}: {}", failure_context, written.error());
  }
}

}  // namespace

OrderedJson to_json(const DeletedMeetingView& view) {
  OrderedJson out = OrderedJson::object();
  out["id"] = view.id;
  out["title"] = or_null(view.title);
  out["date"] = or_null(view.date);
  out["deleted_at"] = view.deleted_at;
  return out;
}

Result<int64_t> soft_delete_meetings(Connection& conn, std::span<const std::string> meeting_ids) {
  if (meeting_ids.empty()) return 0;
  return set_deleted_at(conn, meeting_ids, "UPDATE meetings SET deleted_at = ?1 WHERE id = ?2 AND deleted_at IS NULL",
                        util::now_rfc3339(), "meeting soft-delete");
}

Result<int64_t> restore_meetings(Connection& conn, std::span<const std::string> meeting_ids) {
  if (meeting_ids.empty()) return 0;
  // deleted_at = ?1 with ?1 NULL: both moves share one statement shape.
  return set_deleted_at(conn, meeting_ids,
                        "UPDATE meetings SET deleted_at = ?1 WHERE id = ?2 AND deleted_at IS NOT NULL", std::nullopt,
                        "meeting restore");
}

Result<std::vector<DeletedMeetingView>> get_deleted_meetings(Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT id, title, date, deleted_at FROM meetings WHERE deleted_at IS NOT NULL ORDER BY deleted_at DESC");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<DeletedMeetingView> views;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return views;
    auto view = read_view(*stmt);
    if (!view) return std::unexpected(view.error());
    views.push_back(std::move(*view));
  }
}

Result<std::vector<std::string>> get_meetings_deleted_before(Connection& conn, std::string_view cutoff) {
  auto stmt = conn.prepare("SELECT id FROM meetings WHERE deleted_at IS NOT NULL AND deleted_at <= ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, cutoff);
  std::vector<std::string> ids;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return ids;
    auto id = stmt->required_text(0);
    if (!id) return std::unexpected(id.error());
    ids.push_back(std::move(*id));
  }
}

std::expected<int64_t, std::string> delete_meeting_rows(Connection& conn, std::span<const std::string> meeting_ids) {
  auto tx = Transaction::begin(conn, Transaction::Mode::Deferred);
  if (!tx) return std::unexpected("Failed to start delete transaction: " + tx.error().message());
  int64_t removed = 0;
  for (const std::string& id : meeting_ids) {
    auto rows = delete_one_meeting(conn, id);
    if (!rows) return rows;  // tx rolls back as it goes out of scope
    removed += *rows;
  }
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected("Failed to commit delete transaction: " + committed.error().message());
  }
  return removed;
}

std::vector<std::string> meetings_with_uploaded_video(Connection& conn, std::span<const std::string> meeting_ids) {
  std::vector<std::string> ids;
  for (const std::string& id : meeting_ids) {
    if (has_uploaded_video(conn, id)) ids.push_back(id);
  }
  return ids;
}

std::vector<MeetingMedia> read_meeting_media(Connection& conn, std::span<const std::string> meeting_ids) {
  std::vector<MeetingMedia> media;
  media.reserve(meeting_ids.size());
  for (const std::string& id : meeting_ids) media.push_back({id, audio_path_of(conn, id)});
  return media;
}

void delete_meeting_media(const recordings::RecordingFolders& folders, std::span<const MeetingMedia> media) {
  for (const MeetingMedia& m : media) {
    if (m.audio_path) {
      (void)scheduler::secure_delete(folders, *m.audio_path);
      (void)recordings::remove_file(folders, audio::dominance_sidecar_path(*m.audio_path));
    }
    screen_recorder::delete_local_video_files(folders, m.meeting_id);
  }
}

namespace cmd {

CommandResult delete_meeting(DbState& state, std::string_view meeting_id) {
  auto held = state.lock();
  if (!held) return std::unexpected(lock_error_text(held.error()));
  const std::array<std::string, 1> ids = {std::string(meeting_id)};
  audit_deletions(**held, ids, "audit log failed for meeting delete");
  auto changed = soft_delete_meetings(**held, ids);
  if (!changed) return std::unexpected("Failed to soft-delete meeting: " + changed.error().message());
  trash_log()->info("soft-deleted meeting {} (affected={})", meeting_id, *changed);
  return OrderedJson(nullptr);
}

CommandResult delete_meetings(DbState& state, std::span<const std::string> meeting_ids) {
  if (meeting_ids.empty()) return std::unexpected("No meetings selected");
  auto held = state.lock();
  if (!held) return std::unexpected(lock_error_text(held.error()));
  audit_deletions(**held, meeting_ids, "audit log failed for meeting delete");
  auto changed = soft_delete_meetings(**held, meeting_ids);
  if (!changed) return std::unexpected("Failed to soft-delete meetings: " + changed.error().message());
  trash_log()->info("bulk soft-deleted {} of {} selected meeting(s)", *changed, meeting_ids.size());
  return OrderedJson(nullptr);
}

CommandResult list_deleted_meetings(DbState& state) {
  auto held = state.lock();
  if (!held) return std::unexpected(lock_error_text(held.error()));
  auto views = get_deleted_meetings(**held);
  if (!views) return std::unexpected("Failed to list deleted meetings: " + views.error().message());
  OrderedJson out = OrderedJson::array();
  for (const auto& view : *views) out.push_back(to_json(view));
  return out;
}

CommandResult restore_meetings(DbState& state, std::span<const std::string> meeting_ids) {
  if (meeting_ids.empty()) return std::unexpected("No meetings selected");
  auto held = state.lock();
  if (!held) return std::unexpected(lock_error_text(held.error()));
  auto changed = library::restore_meetings(**held, meeting_ids);
  if (!changed) return std::unexpected("Failed to restore meetings: " + changed.error().message());
  trash_log()->info("restored {} of {} selected meeting(s) from trash", *changed, meeting_ids.size());
  return OrderedJson(*changed);
}

CommandResult permanently_delete_meetings(DbState& state, const recordings::RecordingFolders& folders,
                                          const screen_recorder::VideoCloud& cloud,
                                          std::span<const std::string> meeting_ids) {
  if (meeting_ids.empty()) return std::unexpected("No meetings selected");
  std::vector<std::string> uploaded;
  {
    auto held = state.lock();
    if (!held) return std::unexpected(lock_error_text(held.error()));
    Connection& conn = **held;
    audit_deletions(conn, meeting_ids, "audit log failed for permanent delete");
    uploaded = meetings_with_uploaded_video(conn, meeting_ids);
    const std::vector<MeetingMedia> media = read_meeting_media(conn, meeting_ids);
    auto removed = delete_meeting_rows(conn, meeting_ids);
    if (!removed) return std::unexpected(removed.error());
    delete_meeting_media(folders, media);
    trash_log()->info("permanently deleted {} trashed meeting(s) ({} child rows removed)", meeting_ids.size(), *removed);
  }
  screen_recorder::delete_r2_objects_best_effort(cloud, uploaded);
  return OrderedJson(nullptr);
}

}  // namespace cmd

}  // namespace quil::library
