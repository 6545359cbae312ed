#include "library/purge.hpp"

#include <iterator>
#include <optional>

#include "db/lock_waits.hpp"
#include "library/trash.hpp"
#include "meetings/meeting_trash.hpp"
#include "util/log.hpp"

namespace quil::library {

using namespace db;  // this module works on the store's records throughout

namespace {

constexpr std::string_view kPurgeAuditFailure = "audit log failed for start-up purge";
constexpr std::string_view kTrashLockFailure = "failed to lock DB for trash cleanup";

using meetings::ShortErrorMeeting;

auto purge_log() { return util::logger("quil::db"); }

}  // namespace

std::expected<void, std::string> finish_pending_removals(DbState& state, const recordings::RecordingFolders& folders) {
  auto held = state.lock();
  if (!held) return std::unexpected("failed to lock DB for pending file removals");
  if (size_t finished = finish_pending_media_removals(**held, folders); finished > 0) {
    purge_log()->info("finished {} pending file removal(s) of deleted meetings", finished);
  }
  return {};
}

std::expected<std::vector<std::string>, std::string> cleanup_short_error_meetings(
    DbState& state, const recordings::RecordingFolders& folders) {
  auto held = state.lock();
  if (!held) return std::unexpected("failed to lock DB for cleanup");
  const std::vector<ShortErrorMeeting> rows = meetings::read_short_error_meetings(**held, kShortRecordingLimitSec);
  if (rows.empty()) return {};
  std::vector<std::string> ids;
  std::vector<std::string> uploaded;
  for (const auto& m : rows) {
    ids.push_back(m.id);
    if (m.r2_video_key) uploaded.push_back(m.id);
  }
  if (auto removed = delete_meetings_for_good(**held, folders, ids, kPurgeAuditFailure); !removed) {
    purge_log()->warn("cleanup: failed to delete short error meeting rows: {}", removed.error());
    return {};
  }
  purge_log()->info("cleanup: removed {} short error meeting(s) ({} with R2 objects to purge)", ids.size(),
              uploaded.size());
  return uploaded;
}

std::expected<bool, std::string> expired_trash_waits(DbState& state, util::SystemTime now) {
  auto held = state.lock();
  if (!held) return std::unexpected(std::string(kTrashLockFailure));
  auto ids = get_meetings_deleted_before(**held, util::to_rfc3339(now - kTrashHold), 1);
  if (!ids) {
    purge_log()->warn("cleanup_expired_trash: failed to query trashed meetings: {}", ids.error().message());
    return false;
  }
  return !ids->empty();
}

std::expected<std::vector<std::string>, std::string> cleanup_expired_trash(
    DbState& state, const recordings::RecordingFolders& folders, util::SystemTime now, std::stop_token stop,
    const util::Sleeper& pause) {
  // The purge works on a connection of its own: each transaction first
  // takes the store's write lock, waiting for it (behind a back-fill's
  // batch, say) while holding nothing a command needs, so the commands on
  // the shared connection never wait behind the purge.
  auto file = store_file(state);
  if (!file) {
    if (state.broken()) return std::unexpected(std::string(kTrashLockFailure));
    purge_log()->warn("cleanup_expired_trash: failed to query trashed meetings: {}", file.error().text());
    return std::vector<std::string>{};
  }
  auto own = Connection::open(file->path);
  if (!own) {
    purge_log()->warn("cleanup_expired_trash: failed to query trashed meetings: {}", own.error().message());
    return std::vector<std::string>{};
  }
  own->set_field_key(file->key);
  Connection& conn = *own;
  const std::string cutoff = util::to_rfc3339(now - kTrashHold);
  std::vector<std::string> uploaded;
  size_t purged = 0;
  for (bool more = true; more;) {
    if (purged > 0) {
      if (stop.stop_requested()) break;
      if (pause) pause(kTrashPurgePause);
      // A writer that began waiting for the store during the last
      // transaction goes before the next, however its waits fall.
      db::let_waiting_writers_in(stop);
      if (stop.stop_requested()) break;
    }
    // What it reads, it reads with the write lock held: a meeting restored
    // from the trash meanwhile stays.
    auto batch = Transaction::begin(conn);
    if (!batch) {
      purge_log()->warn("cleanup_expired_trash: failed to query trashed meetings: {}", batch.error().message());
      break;
    }
    auto ids = get_meetings_deleted_before(conn, cutoff, kTrashPurgeBatch);
    if (!ids) {
      purge_log()->warn("cleanup_expired_trash: failed to query trashed meetings: {}", ids.error().message());
      break;
    }
    if (ids->empty()) break;
    std::vector<std::string> with_video = meetings_with_uploaded_video(conn, *ids);
    if (auto removed = delete_meetings_for_good_in(std::move(*batch), conn, folders, *ids, kPurgeAuditFailure);
        !removed) {
      purge_log()->warn("cleanup_expired_trash: failed to purge trashed meeting rows: {}", removed.error());
      break;
    }
    purged += ids->size();
    uploaded.insert(uploaded.end(), std::make_move_iterator(with_video.begin()),
                    std::make_move_iterator(with_video.end()));
    more = static_cast<int64_t>(ids->size()) == kTrashPurgeBatch;
  }
  if (purged > 0) {
    purge_log()->info(
        "cleanup_expired_trash: purged {} meeting(s) past the 30-day trash hold ({} with R2 objects to purge)", purged,
        uploaded.size());
  }
  return uploaded;
}

}  // namespace quil::library
