#include "library/purge.hpp"

#include <optional>

#include "library/trash.hpp"
#include "util/log.hpp"

namespace quil::library {

using namespace db;  // this module works on the store's records throughout

namespace {

// Only a known duration marks a recording as too short: an error meeting
// without one may be a long recording whose save failed, whose spool files
// are kept for its recovery.
constexpr std::string_view kShortErrorQuery =
    "SELECT id, r2_video_key FROM meetings "
    "WHERE status = 'error' AND duration_sec IS NOT NULL AND duration_sec < ?1";

constexpr std::string_view kPurgeAuditFailure = "audit log failed for start-up purge";

struct ShortErrorMeeting {
  std::string id;
  std::optional<std::string> r2_video_key;
};

auto purge_log() { return util::logger("quil::db"); }

// Unreadable rows are skipped; a failed query is logged and reads as none.
std::vector<ShortErrorMeeting> read_short_error_meetings(Connection& conn) {
  auto stmt = conn.prepare(kShortErrorQuery);
  if (!stmt) {
    purge_log()->warn("cleanup: failed to query short error meetings: {}", stmt.error().message());
    return {};
  }
  stmt->bind(1, kShortRecordingLimitSec);
  std::vector<ShortErrorMeeting> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) {
      purge_log()->warn("cleanup: failed to read short error meetings: {}", row.error().message());
      return {};
    }
    if (!*row) return rows;
    RowReader r(*stmt);
    ShortErrorMeeting m{.id = r.text(0), .r2_video_key = r.opt_text(1)};
    if (!r.failed()) rows.push_back(std::move(m));
  }
}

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
  const std::vector<ShortErrorMeeting> rows = read_short_error_meetings(**held);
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

std::expected<std::vector<std::string>, std::string> cleanup_expired_trash(
    DbState& state, const recordings::RecordingFolders& folders, util::SystemTime now) {
  auto held = state.lock();
  if (!held) return std::unexpected("failed to lock DB for trash cleanup");
  auto ids = get_meetings_deleted_before(**held, util::to_rfc3339(now - kTrashHold));
  if (!ids) {
    purge_log()->warn("cleanup_expired_trash: failed to query trashed meetings: {}", ids.error().message());
    return {};
  }
  if (ids->empty()) return {};
  std::vector<std::string> uploaded = meetings_with_uploaded_video(**held, *ids);
  if (auto removed = delete_meetings_for_good(**held, folders, *ids, kPurgeAuditFailure); !removed) {
    purge_log()->warn("cleanup_expired_trash: failed to purge trashed meeting rows: {}", removed.error());
    return {};
  }
  purge_log()->info("cleanup_expired_trash: purged {} meeting(s) past the 30-day trash hold ({} with R2 objects to purge)",
              ids->size(), uploaded.size());
  return uploaded;
}

}  // namespace quil::library
