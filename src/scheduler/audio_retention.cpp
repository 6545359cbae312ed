#include "scheduler/audio_retention.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <system_error>

#include "meetings/meeting_fields.hpp"
#include "preferences/preferences.hpp"
#include "util/json_fields.hpp"
#include "util/log.hpp"

namespace quil::scheduler {
namespace {

constexpr size_t kOverwriteBufferMax = 1'048'576;

auto audio_retention_log() { return util::logger("quil::scheduler"); }

using Expired = meetings::ExpiredAudio;

// Writes len bytes at offset completely, retrying interrupted writes; any
// other failure, or a write that takes nothing, gives up on the chunk.
void write_chunk(int fd, const char* zeros, size_t len, off_t offset) {
  while (len > 0) {
    ssize_t written = ::pwrite(fd, zeros, len, offset);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    len -= static_cast<size_t>(written);
    offset += written;
  }
}

// Only a regular file is opened: a FIFO or device could block or be
// damaged, and O_NOFOLLOW keeps a link swapped in meanwhile from being followed.
// A file with another name (a hard link, perhaps outside the recordings
// folders) keeps its contents: removing this name is all that is ours to do.
void overwrite_with_zeros(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    return;
  }
  const auto length = static_cast<uint64_t>(st.st_size);
  if (length > 0) {
    std::vector<char> zeros(std::min<uint64_t>(length, kOverwriteBufferMax), 0);
    for (uint64_t done = 0; done < length;) {
      size_t chunk = std::min<uint64_t>(zeros.size(), length - done);
      write_chunk(fd, zeros.data(), chunk, static_cast<off_t>(done));
      done += chunk;
    }
  }
  ::close(fd);
}

bool file_metadata_readable(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::expected<std::vector<Expired>, std::string> expired_recordings(db::Connection& conn, int64_t days,
                                                                    util::SystemTime now) {
  return meetings::expired_audio_rows(conn, util::to_rfc3339_seconds(now), fmt::format("-{} days", days));
}

// Removes one meeting's file; true when a file was overwritten and removed.
bool remove_recording(const recordings::RecordingFolders& folders, const Expired& e) {
  if (!file_metadata_readable(e.path)) {
    audio_retention_log()->info("Audio cleanup: file '{}' already missing for meeting {}, clearing reference", e.path, e.id);
    return false;
  }
  auto deleted = secure_delete(folders, e.path);
  if (!deleted) {
    audio_retention_log()->warn("Audio cleanup: failed to securely delete '{}' for meeting {}: {}", e.path, e.id, deleted.error());
    return false;
  }
  audio_retention_log()->info("Audio cleanup: securely deleted file '{}' for meeting {}", e.path, e.id);
  return true;
}

util::SystemTime system_now() { return std::chrono::system_clock::now(); }

}  // namespace

OrderedJson to_json(const CleanupResult& result) {
  return QUIL_JSON_FIELDS(result, files_deleted, meeting_ids, retention_days);
}

std::expected<void, std::string> secure_delete(const recordings::RecordingFolders& folders, std::string_view path) {
  const std::string text(path);
  if (auto allowed = recordings::check_removable(folders, text); !allowed) {
    return std::unexpected(recordings::delete_error(text, allowed.error()));
  }
  overwrite_with_zeros(text);
  return recordings::remove_file(folders, text);
}

namespace {

// Where a pass finds the expired meetings and clears a meeting's reference.
struct AudioCleanupStore {
  std::function<std::expected<std::vector<Expired>, std::string>()> expired;
  std::function<db::Result<int64_t>(const std::string&)> clear;
};

std::expected<CleanupResult, std::string> run_audio_cleanup(const AudioCleanupStore& store,
                                                            const recordings::RecordingFolders& folders,
                                                            int64_t retention_days, std::stop_token stop) {
  CleanupResult result{.retention_days = retention_days};
  if (retention_days < 0) {
    audio_retention_log()->info("Audio cleanup: retention is permanent (-1), skipping");
    return result;
  }
  auto expired = store.expired();
  if (!expired) return std::unexpected(expired.error());
  for (const Expired& e : *expired) {
    if (stop.stop_requested()) break;
    if (remove_recording(folders, e)) ++result.files_deleted;
    if (auto cleared = store.clear(e.id); !cleared) {
      return std::unexpected(fmt::format("Failed to clear audio_path for meeting {}: {}", e.id,
                                         cleared.error().message()));
    }
    result.meeting_ids.push_back(e.id);
  }
  audio_retention_log()->info("Audio cleanup complete: {} files deleted, {} meetings updated (retention={}d)", result.files_deleted,
              result.meeting_ids.size(), retention_days);
  return result;
}

}  // namespace

std::expected<CleanupResult, std::string> cleanup_old_audio(db::Connection& conn,
                                                            const recordings::RecordingFolders& folders,
                                                            int64_t retention_days, util::SystemTime now,
                                                            std::stop_token stop) {
  const AudioCleanupStore store{
      .expired = [&conn, retention_days, now] { return expired_recordings(conn, retention_days, now); },
      .clear = [&conn](const std::string& id) { return meetings::clear_meeting_audio_path(conn, id); }};
  return run_audio_cleanup(store, folders, retention_days, stop);
}

std::expected<void, std::string> run_startup_audio_cleanup(db::DbState& state, const db::StoreFile& file,
                                                           const recordings::RecordingFolders& folders,
                                                           int64_t retention_days, std::stop_token stop) {
  // Overwriting a recording takes as long as its size: no file work and no
  // read of every meeting happens under the shared connection's lock, so
  // the commands sharing it wait at most for one meeting's update.
  if (state.broken()) return std::unexpected("failed to lock DB for audio cleanup");
  const util::SystemTime now = system_now();
  bool lock_failed = false;
  const AudioCleanupStore store{
      .expired = [&]() -> std::expected<std::vector<Expired>, std::string> {
        auto own = db::Connection::open(file.path);
        if (!own) return std::unexpected("Failed to open the store: " + own.error().message());
        own->set_field_key(file.key);
        return expired_recordings(*own, retention_days, now);
      },
      .clear = [&](const std::string& id) -> db::Result<int64_t> {
        auto held = state.lock();
        if (!held) {
          lock_failed = true;
          return std::unexpected(db::DbError{db::DbError::Kind::Sqlite, 0, held.error().message()});
        }
        return meetings::clear_meeting_audio_path(**held, id);
      }};
  auto result = run_audio_cleanup(store, folders, retention_days, stop);
  if (lock_failed) return std::unexpected("failed to lock DB for audio cleanup");
  if (!result) {
    audio_retention_log()->warn("Startup audio cleanup failed: {}", result.error());
  } else if (!result->meeting_ids.empty()) {
    audio_retention_log()->info("Startup audio cleanup: deleted {} files for {} meetings (retention={}d)", result->files_deleted,
                result->meeting_ids.size(), retention_days);
  }
  return {};
}

namespace cmd {

CommandResult cleanup_old_audio_cmd(db::DbState& state, const recordings::RecordingFolders& folders) {
  auto held = state.lock();
  if (!held) return std::unexpected(db::lock_error(held.error()));
  auto prefs = preferences::load_preferences(**held);
  if (!prefs) return std::unexpected(prefs.error());
  auto result = cleanup_old_audio(**held, folders, prefs->audio_retention_days, system_now());
  if (!result) return std::unexpected(result.error());
  return to_json(*result);
}

}  // namespace cmd

}  // namespace quil::scheduler
