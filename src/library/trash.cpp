#include "library/trash.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "audio/recording_files.hpp"
#include "audit/audit.hpp"
#include "db/change_journal.hpp"
#include "db/lock_waits.hpp"
#include "library/meeting_deleters.hpp"
#include "meetings/feature_reads.hpp"
#include "meetings/meeting_trash.hpp"
#include "meetings/record_events.hpp"
#include "scheduler/audio_retention.hpp"
#include "screen_recorder/video_files.hpp"
#include "search/search_upkeep.hpp"
#include "util/batch_pause.hpp"
#include "util/json_fields.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace quil::library {

using namespace db;  // this module works on the store's records throughout

namespace {

// The meeting's files go on the list in the transaction that deletes its
// row; a meeting without a row queues nothing.
Result<void> queue_media_removal(Connection& conn, const std::string& id) {
  auto paths = meetings::read_meeting_media_paths(conn, id);
  if (!paths) return std::unexpected(paths.error());
  if (!*paths) return {};
  auto queued =
      conn.execute_cached("INSERT INTO pending_media_removals (meeting_id, audio_path, video_path) VALUES (?1, ?2, ?3)",
                          id, (*paths)->audio_path, (*paths)->video_path);
  if (!queued) return std::unexpected(queued.error());
  return {};
}

auto trash_log() { return util::logger("quil::db"); }

// The write of one meeting's deleted_at (time or NULL).
using DeletedAtWrite = Result<int64_t> (*)(Connection&, std::string_view, const std::optional<std::string>&);

void audit_deletions(Connection& conn, std::span<const std::string> ids, std::string_view failure_context) {
  for (const std::string& id : ids) {
    auto written = audit::log_audit(conn, "", audit::AuditAction::MeetingDeleted, "meeting", id, std::nullopt);
    if (!written) trash_log()->warn("{}: {}", failure_context, written.error());
  }
}

// Runs write for each id in order and queues the change of deleted_at for
// each changed row, adding it to moved; the first database error ends the
// run, the rows before it changed.
Result<void> write_deleted_at(Connection& conn, std::span<const std::string> ids, DeletedAtWrite write,
                              const std::optional<std::string>& deleted_at, std::string_view operation,
                              std::vector<std::string>& moved) {
  const nlohmann::json payload = {{"deleted_at", deleted_at ? nlohmann::json(*deleted_at) : nlohmann::json(nullptr)}};
  for (const std::string& id : ids) {
    auto rows = write(conn, id, deleted_at);
    if (!rows) return std::unexpected(rows.error());
    if (*rows == 0) continue;
    if (auto queued = db::enqueue_change(conn, "meetings", db::SyncOp::Update, id, payload); !queued) {
      trash_log()->warn("device sync enqueue ({}) failed: {}", operation, queued.error());
    }
    moved.push_back(id);
  }
  return {};
}

// Once the moves are in the store: their record events.
void announce_moves(Connection& conn, std::span<const std::string> moved, const std::optional<std::string>& deleted_at) {
  for (const std::string& id : moved) {
    meetings::announce(conn, deleted_at ? meetings::RecordChange::Trashed : meetings::RecordChange::Restored, id);
  }
}

// write_deleted_at row by row on the caller's connection, then the
// announcements of what moved, also when an error ended the run.
Result<int64_t> set_deleted_at(Connection& conn, std::span<const std::string> ids, DeletedAtWrite write,
                               const std::optional<std::string>& deleted_at, std::string_view operation) {
  std::vector<std::string> moved;
  auto written = write_deleted_at(conn, ids, write, deleted_at, operation, moved);
  announce_moves(conn, moved, deleted_at);
  if (!written) return std::unexpected(written.error());
  return static_cast<int64_t>(moved.size());
}

// The ids of a bulk command, kBulkMoveBatch at a time: each batch under the
// store's lock in a transaction of its own (with its audit records when
// audited) and announced after its commit, the lock let go before the next,
// so the store's other commands get in between. As row by row, a database
// error ends the call with the moves before it kept. The error text is
// failure_prefix and the store's error (of its kind), or the lock's.
std::expected<int64_t, CommandError> move_in_batches(DbState& state, std::span<const std::string> ids, DeletedAtWrite write,
                                                     const std::optional<std::string>& deleted_at, std::string_view operation,
                                                     bool audited, std::string_view failure_prefix,
                                                     const util::BatchPause::Sleep& pause_sleep) {
  const auto failed = [failure_prefix](const db::DbError& e) { return std::unexpected(command_error(e).prefixed(failure_prefix)); };
  int64_t changed = 0;
  util::BatchPause pause(pause_sleep);
  for (size_t at = 0; at < ids.size(); at += kBulkMoveBatch) {
    if (at > 0) {
      pause.batch_done();
      db::let_waiting_writers_in();
    }
    const auto batch = ids.subspan(at, std::min(kBulkMoveBatch, ids.size() - at));
    pause.batch_begins();
    auto held = state.lock();
    if (!held) return std::unexpected(db::lock_error(held.error()));
    Connection& conn = **held;
    auto tx = Transaction::begin(conn);
    if (!tx) return failed(tx.error());
    if (audited) audit_deletions(conn, batch, "audit log failed for meeting delete");
    std::vector<std::string> moved;
    // A failed statement undoes only itself: what moved before it is committed.
    auto written = write_deleted_at(conn, batch, write, deleted_at, operation, moved);
    if (!written && !conn.in_transaction()) return failed(written.error());
    if (auto committed = tx->commit(); !committed) return failed(committed.error());
    announce_moves(conn, moved, deleted_at);
    changed += static_cast<int64_t>(moved.size());
    if (!written) return failed(written.error());
  }
  return changed;
}

// The deleters of the tables this store has, asked once per transaction
// rather than once per meeting.
std::vector<MeetingRowsDeleter> deleters_present(Connection& conn) {
  std::vector<MeetingRowsDeleter> present = meeting_rows_deleters();
  std::erase_if(present, [&](const MeetingRowsDeleter& d) { return d.may_be_missing && !sqlite_table_exists(conn, d.table); });
  return present;
}

// One meeting's rows, each table's by its owner; the caller's transaction
// makes it all or nothing.
std::expected<int64_t, std::string> delete_one_meeting(Connection& conn, std::span<const MeetingRowsDeleter> owners,
                                                       const std::string& id) {
  int64_t removed = 0;
  for (const MeetingRowsDeleter& owner : owners) {
    auto rows = owner.remove(conn, id);
    if (!rows && owner.may_be_missing) {
      trash_log()->warn("delete: skipping {} for meeting {}: {}", owner.table, id, rows.error().message());
      continue;
    }
    if (!rows) return std::unexpected(fmt::format("Failed to delete from {}: {}", owner.table, rows.error().message()));
    removed += *rows;
  }
  if (auto queued = queue_media_removal(conn, id); !queued) {
    return std::unexpected("Failed to queue file removal: " + queued.error().message());
  }
  if (auto row = meetings::delete_meeting_row(conn, id); !row) {
    return std::unexpected("Failed to delete meeting row: " + row.error().message());
  }
  return removed;
}

using meetings::meeting_has_uploaded_video;

// One meeting on the list of pending removals.
struct PendingRemoval {
  int64_t entry = 0;
  std::string meeting_id;
  std::optional<std::string> audio_path;
  std::optional<std::string> video_path;
};

Result<std::vector<PendingRemoval>> read_pending_removals(Connection& conn) {
  auto stmt = conn.prepare("SELECT id, meeting_id, audio_path, video_path FROM pending_media_removals ORDER BY id");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<PendingRemoval> pending;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return pending;
    RowReader r(*stmt);
    PendingRemoval p{.entry = r.integer(0), .meeting_id = r.text(1), .audio_path = r.opt_text(2),
                     .video_path = r.opt_text(3)};
    if (r.failed()) return std::unexpected(r.error());
    pending.push_back(std::move(p));
  }
}

// Where the recorder's sidecars of this meeting lie: beside its video when
// there is one, else in the "video" folder beside its audio.
std::optional<std::filesystem::path> sidecar_folder_of(const PendingRemoval& p) {
  namespace fs = std::filesystem;
  if (p.video_path) {
    if (fs::path parent = fs::path(*p.video_path).parent_path(); !parent.empty()) return parent;
  }
  if (p.audio_path) {
    if (fs::path parent = fs::path(*p.audio_path).parent_path(); !parent.empty()) return parent / "video";
  }
  return std::nullopt;
}

// Still there and ours to remove: the removal failed for a reason that may pass.
bool removal_pending(const recordings::RecordingFolders& folders, const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return false;
  return recordings::check_removable(folders, path).has_value();
}

// Removes what it can; answers how many files could have been removed and remain.
size_t remove_meeting_files(const recordings::RecordingFolders& folders, const PendingRemoval& p) {
  std::vector<std::filesystem::path> files;
  if (p.audio_path) {
    (void)scheduler::secure_delete(folders, *p.audio_path);
    files.emplace_back(*p.audio_path);
    files.push_back(audio::dominance_sidecar_path(*p.audio_path));
  }
  // What a recording whose save failed kept to be rebuilt from: its raw
  // audio, gone as its recording would go.
  // The id comes from the store, which device sync also fills: only an id
  // that is one plain name in the folder is joined into one, so no id can
  // reach the files of another meeting or another folder.
  const bool id_is_one_name = !p.meeting_id.empty() && p.meeting_id != "." && p.meeting_id != ".." &&
                              p.meeting_id.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
  if (folders.resolved() && id_is_one_name) {
    for (const auto& path : audio::capture_files(folders.recordings_dir(), p.meeting_id)) {
      std::error_code ec;
      if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
        (void)scheduler::secure_delete(folders, path.string());
        files.push_back(path);
      }
    }
  }
  if (p.video_path) files.emplace_back(*p.video_path);
  for (auto& path : screen_recorder::local_video_files(folders, p.meeting_id)) files.push_back(std::move(path));
  if (auto folder = sidecar_folder_of(p)) {
    for (auto& path : screen_recorder::sidecar_files(*folder, p.meeting_id)) files.push_back(std::move(path));
  }
  for (size_t i = p.audio_path ? 1 : 0; i < files.size(); ++i) (void)recordings::remove_file(folders, files[i]);
  // The stored video path is usually one of the video folder's own names.
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return static_cast<size_t>(
      std::count_if(files.begin(), files.end(), [&](const auto& path) { return removal_pending(folders, path); }));
}
}  // namespace

OrderedJson to_json(const DeletedMeetingView& view) {
  return QUIL_JSON_FIELDS(view, id, title, date, deleted_at);
}

Result<int64_t> soft_delete_meetings(Connection& conn, std::span<const std::string> meeting_ids) {
  if (meeting_ids.empty()) return 0;
  return set_deleted_at(conn, meeting_ids, meetings::trash_meeting_row, util::now_rfc3339(), "meeting soft-delete");
}

Result<int64_t> restore_meetings(Connection& conn, std::span<const std::string> meeting_ids) {
  if (meeting_ids.empty()) return 0;
  return set_deleted_at(conn, meeting_ids, meetings::restore_meeting_row, std::nullopt, "meeting restore");
}

Result<bool> apply_trash_move_from_sync(Connection& conn, std::string_view meeting_id,
                                        const std::optional<std::string>& deleted_at) {
  auto rows = deleted_at ? meetings::trash_meeting_row(conn, meeting_id, deleted_at)
                         : meetings::restore_meeting_row(conn, meeting_id, deleted_at);
  if (!rows) return std::unexpected(rows.error());
  return *rows > 0;
}

Result<std::vector<DeletedMeetingView>> get_deleted_meetings(Connection& conn) {
  auto rows = meetings::trashed_meeting_rows(conn);
  if (!rows) return std::unexpected(rows.error());
  std::vector<DeletedMeetingView> views;
  views.reserve(rows->size());
  for (auto& row : *rows) {
    views.push_back({.id = std::move(row.id), .title = std::move(row.title), .date = std::move(row.date),
                     .deleted_at = std::move(row.deleted_at)});
  }
  return views;
}

Result<std::vector<std::string>> get_meetings_deleted_before(Connection& conn, std::string_view cutoff,
                                                             int64_t limit) {
  return meetings::meeting_ids_deleted_before(conn, cutoff, limit);
}

namespace {

// The meetings' rows with their dependent rows, inside the caller's
// transaction; errors as delete_meeting_rows'.
std::expected<int64_t, std::string> delete_rows_within(Connection& conn, std::span<const std::string> meeting_ids) {
  // The store is held for the whole transaction: merging the transcript
  // index's pieces is left to later writes and the background merge.
  auto merges = search::hold_search_index_merges(conn);
  if (!merges) return std::unexpected("Failed to start delete transaction: " + merges.error().message());
  int64_t removed = 0;
  const std::vector<MeetingRowsDeleter> owners = deleters_present(conn);
  for (const std::string& id : meeting_ids) {
    auto rows = delete_one_meeting(conn, owners, id);
    if (!rows) return rows;  // the caller's transaction rolls back
    removed += *rows;
  }
  if (auto released = search::release_search_index_merges(conn, *merges); !released) {
    return std::unexpected("Failed to put back the search index's merge settings: " + released.error().message());
  }
  return removed;
}

}  // namespace

std::expected<int64_t, std::string> delete_meeting_rows(Connection& conn, std::span<const std::string> meeting_ids) {
  auto tx = Transaction::begin(conn);
  if (!tx) return std::unexpected("Failed to start delete transaction: " + tx.error().message());
  auto removed = delete_rows_within(conn, meeting_ids);
  if (!removed) return removed;
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected("Failed to commit delete transaction: " + committed.error().message());
  }
  for (const std::string& id : meeting_ids) meetings::announce(conn, meetings::RecordChange::Deleted, id);
  return removed;
}

std::vector<std::string> meetings_with_uploaded_video(Connection& conn, std::span<const std::string> meeting_ids) {
  std::vector<std::string> ids;
  for (const std::string& id : meeting_ids) {
    if (meeting_has_uploaded_video(conn, id)) ids.push_back(id);
  }
  return ids;
}

size_t finish_pending_media_removals(Connection& conn, const recordings::RecordingFolders& folders) {
  auto pending = read_pending_removals(conn);
  if (!pending) {
    trash_log()->warn("pending file removals: {}", pending.error().message());
    return 0;
  }
  size_t finished = 0;
  for (const PendingRemoval& p : *pending) {
    const size_t left = remove_meeting_files(folders, p);
    if (left > 0) {
      trash_log()->warn("file removal for meeting {} left {} file(s) for the next start", p.meeting_id, left);
      continue;
    }
    if (auto done = conn.execute_cached("DELETE FROM pending_media_removals WHERE id = ?1", p.entry); !done) {
      trash_log()->warn("pending file removals: {}", done.error().message());
      continue;
    }
    ++finished;
  }
  return finished;
}

size_t finish_pending_media_removals(DbState& state, const recordings::RecordingFolders& folders) {
  std::vector<PendingRemoval> pending;
  {
    auto held = state.lock();
    if (!held) {
      trash_log()->warn("pending file removals: {}", lock_error_text(held.error()));
      return 0;
    }
    auto listed = read_pending_removals(**held);
    if (!listed) {
      trash_log()->warn("pending file removals: {}", listed.error().message());
      return 0;
    }
    pending = std::move(*listed);
  }
  if (pending.empty()) return 0;
  std::vector<int64_t> finished;
  for (const PendingRemoval& p : pending) {
    const size_t left = remove_meeting_files(folders, p);
    if (left > 0) {
      trash_log()->warn("file removal for meeting {} left {} file(s) for the next start", p.meeting_id, left);
      continue;
    }
    finished.push_back(p.entry);
  }
  auto held = state.lock();
  if (!held) {
    trash_log()->warn("pending file removals: {}", lock_error_text(held.error()));
    return 0;
  }
  auto tx = Transaction::begin(**held);
  if (!tx) {
    trash_log()->warn("pending file removals: {}", tx.error().message());
    return 0;
  }
  for (int64_t entry : finished) {
    if (auto done = (**held).execute_cached("DELETE FROM pending_media_removals WHERE id = ?1", entry); !done) {
      trash_log()->warn("pending file removals: {}", done.error().message());
      return 0;  // rolled back: the meetings stay on the list for the next start
    }
  }
  if (auto committed = tx->commit(); !committed) {
    trash_log()->warn("pending file removals: {}", committed.error().message());
    return 0;
  }
  return finished.size();
}

std::expected<int64_t, std::string> delete_meetings_for_good(Connection& conn,
                                                             const recordings::RecordingFolders& folders,
                                                             std::span<const std::string> meeting_ids,
                                                             std::string_view audit_failure_context) {
  audit_deletions(conn, meeting_ids, audit_failure_context);
  auto removed = delete_meeting_rows(conn, meeting_ids);
  if (removed) finish_pending_media_removals(conn, folders);
  return removed;
}

std::expected<int64_t, std::string> delete_meetings_for_good_in(Transaction tx, Connection& conn,
                                                                const recordings::RecordingFolders& folders,
                                                                std::span<const std::string> meeting_ids,
                                                                std::string_view audit_failure_context) {
  audit_deletions(conn, meeting_ids, audit_failure_context);
  auto removed = delete_rows_within(conn, meeting_ids);
  if (!removed) return removed;  // tx rolls back as it goes out of scope
  if (auto committed = tx.commit(); !committed) {
    return std::unexpected("Failed to commit delete transaction: " + committed.error().message());
  }
  for (const std::string& id : meeting_ids) meetings::announce(conn, meetings::RecordChange::Deleted, id);
  finish_pending_media_removals(conn, folders);
  return removed;
}

namespace cmd {

CommandResult delete_meeting(DbState& state, std::string_view meeting_id) {
  auto held = state.lock();
  if (!held) return std::unexpected(db::lock_error(held.error()));
  const std::array<std::string, 1> ids = {std::string(meeting_id)};
  audit_deletions(**held, ids, "audit log failed for meeting delete");
  auto changed = soft_delete_meetings(**held, ids);
  if (!changed) return std::unexpected("Failed to soft-delete meeting: " + changed.error().message());
  trash_log()->info("soft-deleted meeting {} (affected={})", meeting_id, *changed);
  return OrderedJson(nullptr);
}

CommandResult delete_meetings(DbState& state, std::span<const std::string> meeting_ids,
                              const util::BatchPause::Sleep& pause_sleep) {
  if (meeting_ids.empty()) return std::unexpected("No meetings selected");
  auto changed = move_in_batches(state, meeting_ids, meetings::trash_meeting_row, util::now_rfc3339(), "meeting soft-delete",
                                 true, "Failed to soft-delete meetings: ", pause_sleep);
  if (!changed) return std::unexpected(changed.error());
  trash_log()->info("bulk soft-deleted {} of {} selected meeting(s)", *changed, meeting_ids.size());
  return OrderedJson(nullptr);
}

CommandResult list_deleted_meetings(DbState& state) {
  auto held = state.lock();
  if (!held) return std::unexpected(db::lock_error(held.error()));
  auto views = get_deleted_meetings(**held);
  if (!views) return std::unexpected("Failed to list deleted meetings: " + views.error().message());
  OrderedJson out = OrderedJson::array();
  for (const auto& view : *views) out.push_back(to_json(view));
  return out;
}

CommandResult restore_meetings(DbState& state, std::span<const std::string> meeting_ids,
                               const util::BatchPause::Sleep& pause_sleep) {
  if (meeting_ids.empty()) return std::unexpected("No meetings selected");
  auto changed = move_in_batches(state, meeting_ids, meetings::restore_meeting_row, std::nullopt, "meeting restore", false,
                                 "Failed to restore meetings: ", pause_sleep);
  if (!changed) return std::unexpected(changed.error());
  trash_log()->info("restored {} of {} selected meeting(s) from trash", *changed, meeting_ids.size());
  return OrderedJson(*changed);
}

CommandResult permanently_delete_meetings(DbState& state, const recordings::RecordingFolders& folders,
                                          const screen_recorder::VideoCloud& cloud,
                                          std::span<const std::string> meeting_ids,
                                          const util::BatchPause::Sleep& pause_sleep) {
  if (meeting_ids.empty()) return std::unexpected("No meetings selected");
  std::vector<std::string> uploaded;
  int64_t removed = 0;
  size_t deleted = 0;
  std::optional<std::string> failure;
  util::BatchPause pause(pause_sleep);
  for (size_t at = 0; at < meeting_ids.size() && !failure; at += kBulkDeleteBatch) {
    if (at > 0) {
      pause.batch_done();
      db::let_waiting_writers_in();
    }
    const auto batch = meeting_ids.subspan(at, std::min(kBulkDeleteBatch, meeting_ids.size() - at));
    pause.batch_begins();
    {
      auto held = state.lock();
      if (!held) {
        failure = lock_error_text(held.error());
        break;
      }
      Connection& conn = **held;
      std::vector<std::string> with_video = meetings_with_uploaded_video(conn, batch);
      audit_deletions(conn, batch, "audit log failed for permanent delete");
      auto rows = delete_meeting_rows(conn, batch);
      if (!rows) {
        failure = rows.error();
        break;
      }
      // The user's other devices learn of the deletion from a tombstone (the
      // status "deleted"); without it they would keep the meeting. The
      // purges of old trash run on every device by themselves and send none.
      db::ChangeJournal journal(conn);
      for (const std::string& id : batch) {
        if (auto queued = journal.enqueue("meetings", db::SyncOp::Update, id, {{"status", "deleted"}}); !queued) {
          trash_log()->warn("device sync enqueue (delete for good) failed: {}", queued.error());
        }
      }
      removed += *rows;
      deleted += batch.size();
      uploaded.insert(uploaded.end(), with_video.begin(), with_video.end());
    }
    finish_pending_media_removals(state, folders);
  }
  if (deleted > 0) trash_log()->info("permanently deleted {} trashed meeting(s) ({} child rows removed)", deleted, removed);
  // What was deleted stays deleted, so its uploaded copies go too.
  screen_recorder::delete_r2_objects_best_effort(cloud, uploaded);
  if (failure) return std::unexpected(*failure);
  return OrderedJson(nullptr);
}

}  // namespace cmd

}  // namespace quil::library
