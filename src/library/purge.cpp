#include "library/purge.hpp"

#include <filesystem>
#include <optional>

#include "audio/recording_files.hpp"
#include "library/trash.hpp"
#include "screen_recorder/video_files.hpp"
#include "util/log.hpp"

namespace quil::library {

using namespace db;  // this module works on the store's records throughout

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kShortErrorQuery =
    "SELECT id, audio_path, video_path, r2_video_key FROM meetings "
    "WHERE status = 'error' AND (duration_sec IS NULL OR duration_sec < ?1)";

struct ShortErrorMeeting {
  std::string id;
  std::optional<std::string> audio_path;
  std::optional<std::string> video_path;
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
    ShortErrorMeeting m{.id = r.text(0), .audio_path = r.opt_text(1), .video_path = r.opt_text(2),
                        .r2_video_key = r.opt_text(3)};
    if (!r.failed()) rows.push_back(std::move(m));
  }
}

// The folder of the video when there is one, else the recorder's "video"
// folder beside the audio.
std::optional<fs::path> sidecar_folder(const ShortErrorMeeting& m) {
  if (m.video_path) {
    if (fs::path parent = fs::path(*m.video_path).parent_path(); !parent.empty()) return parent;
  }
  if (m.audio_path) {
    if (fs::path parent = fs::path(*m.audio_path).parent_path(); !parent.empty()) return parent / "video";
  }
  return std::nullopt;
}

void remove_short_error_files(const recordings::RecordingFolders& folders, const ShortErrorMeeting& m) {
  if (m.audio_path) {
    (void)recordings::remove_file(folders, *m.audio_path);
    (void)recordings::remove_file(folders, audio::dominance_sidecar_path(*m.audio_path));
  }
  if (m.video_path) (void)recordings::remove_file(folders, *m.video_path);
  if (auto folder = sidecar_folder(m)) screen_recorder::delete_sidecar_files(folders, *folder, m.id);
}

}  // namespace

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
  if (auto removed = delete_meeting_rows(**held, ids); !removed) {
    purge_log()->warn("cleanup: failed to delete short error meeting rows: {}", removed.error());
    return {};
  }
  for (const auto& m : rows) remove_short_error_files(folders, m);
  purge_log()->info("cleanup: removed {} short error meeting(s) ({} with R2 objects to purge)", ids.size(),
              uploaded.size());
  return uploaded;
}

std::expected<std::vector<std::string>, std::string> cleanup_expired_trash(DbState& state, util::SystemTime now) {
  auto held = state.lock();
  if (!held) return std::unexpected("failed to lock DB for trash cleanup");
  auto ids = get_meetings_deleted_before(**held, util::to_rfc3339(now - kTrashHold));
  if (!ids) {
    purge_log()->warn("cleanup_expired_trash: failed to query trashed meetings: {}", ids.error().message());
    return {};
  }
  if (ids->empty()) return {};
  std::vector<std::string> uploaded = meetings_with_uploaded_video(**held, *ids);
  if (auto removed = delete_meeting_rows(**held, *ids); !removed) {
    purge_log()->warn("cleanup_expired_trash: failed to purge trashed meeting rows: {}", removed.error());
    return {};
  }
  purge_log()->info("cleanup_expired_trash: purged {} meeting(s) past the 30-day trash hold ({} with R2 objects to purge)",
              ids->size(), uploaded.size());
  return uploaded;
}

}  // namespace quil::library
