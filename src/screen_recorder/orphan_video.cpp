#include "screen_recorder/orphan_video.hpp"

#include <array>
#include <charconv>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include "meetings/meeting_fields.hpp"
#include "screen_recorder/video_files.hpp"
#include "util/log.hpp"
#include "util/private_files.hpp"
#include "util/white_space.hpp"

namespace quil::screen_recorder {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kVideoOnlySuffix = ".video-only.mp4";
// A video-only file smaller than this holds no usable video.
constexpr uintmax_t kMinVideoBytes = 1024;
// An offset outside 0..4 h is not believed.
constexpr int64_t kMaxOffsetMs = 14'400'000;

auto orphan_log() { return util::logger("quil::screen_recorder"); }

fs::path named(const fs::path& dir, std::string_view id, std::string_view suffix) {
  return dir / (std::string(id) + std::string(suffix));
}
fs::path video_only_path(const fs::path& dir, std::string_view id) { return named(dir, id, kVideoOnlySuffix); }
fs::path video_offset_path(const fs::path& dir, std::string_view id) { return named(dir, id, ".video-offset.txt"); }
fs::path mux_attempts_path(const fs::path& dir, std::string_view id) { return named(dir, id, ".mux-attempts"); }

// The file's text, or nullopt when it cannot be read.
std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

template <class Int>
std::optional<Int> parse_trimmed(std::string_view text) {
  text = util::trim_white_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  Int value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

void remove_quietly(const recordings::RecordingFolders& folders, const fs::path& path) {
  (void)recordings::remove_file(folders, path);
}

void log_video_stats(const fs::path& dir, std::string_view id) {
  auto text = read_small_file(named(dir, id, ".video-stats.txt"));
  if (!text) return;
  std::string_view stats = util::trim_white_space(*text);
  if (stats.empty()) return;
  const bool unfinished = stats.find("\"finalized\":false") != std::string_view::npos ||
                          stats.find("\"finalized\": false") != std::string_view::npos;
  orphan_log()->log(unfinished ? spdlog::level::warn : spdlog::level::info, "screen_recorder: video-stats for {}: {}",
                    id, stats);
}

int64_t read_offset_ms(const fs::path& dir, std::string_view id) {
  auto text = read_small_file(video_offset_path(dir, id));
  if (!text) return 0;
  auto offset = parse_trimmed<int64_t>(*text);
  return offset && *offset >= 0 && *offset <= kMaxOffsetMs ? *offset : 0;
}

void store_final_video(db::DbState* db, std::string_view id, const fs::path& output, int64_t duration_sec) {
  if (db == nullptr) return;
  std::error_code ec;
  const uintmax_t size = fs::file_size(output, ec);
  const auto size_bytes = static_cast<int64_t>(ec ? 0 : size);
  auto held = db->lock();
  if (!held) {
    orphan_log()->error("screen_recorder: DB lock error: {}", held.error().message());
    return;
  }
  const std::optional<int64_t> duration = duration_sec > 0 ? std::optional(duration_sec) : std::nullopt;
  auto updated = meetings::set_meeting_local_video(**held, id, output.string(), size_bytes, duration);
  if (!updated) {
    orphan_log()->error("screen_recorder: DB update failed: {}", updated.error().message());
    return;
  }
  orphan_log()->info("screen_recorder: mux complete ({}s) → {}", duration_sec, output.string());
}

void quarantine_orphan(const recordings::RecordingFolders& folders, const fs::path& dir, std::string_view id) {
  const fs::path quarantine = dir / "quarantine";
  std::error_code ec;
  fs::create_directories(quarantine, ec);
  if (ec) {
    orphan_log()->warn("screen_recorder: quarantine mkdir failed for {}: {}", id, ec.message());
    return;
  }
  for (const fs::path& moved : {video_only_path(dir, id), video_offset_path(dir, id)}) {
    if (fs::exists(fs::symlink_status(moved, ec))) fs::rename(moved, quarantine / moved.filename(), ec);
  }
  remove_quietly(folders, mux_attempts_path(dir, id));
  for (std::string_view suffix : {".ocr-names.jsonl", ".screen-text.jsonl", ".video-stats.txt"}) {
    remove_quietly(folders, named(dir, id, suffix));
  }
  orphan_log()->warn(
      "screen_recorder: video for {} is structurally unrecoverable (headerless, no moov) — quarantined to {}", id,
      quarantine.string());
}

}  // namespace

std::string_view mux_code_name(int code) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "could not remove stale output", "no readable video track (file unfinalized?)", "failed to add video track",
      "video track insert failed",     "failed to create export session",             "export error",
      "export did not complete"};
  return code >= 1 && code <= 7 ? kNames[static_cast<size_t>(code - 1)] : "unknown";
}

uint32_t read_mux_attempts(const fs::path& video_dir, std::string_view meeting_id) {
  auto text = read_small_file(mux_attempts_path(video_dir, meeting_id));
  if (!text) return 0;
  return parse_trimmed<uint32_t>(*text).value_or(0);
}

uint32_t bump_mux_attempts(const fs::path& video_dir, std::string_view meeting_id) {
  uint32_t count = read_mux_attempts(video_dir, meeting_id);
  if (count < std::numeric_limits<uint32_t>::max()) ++count;
  (void)util::write_private_file(mux_attempts_path(video_dir, meeting_id), std::to_string(count));
  return count;
}

void maybe_stop_and_mux(const VideoMaintenance& maintenance, std::string_view meeting_id,
                        const fs::path& audio_path) {
  const bool was_recording = maintenance.recorder.is_recording && maintenance.recorder.is_recording();
  const int stop_code = maintenance.recorder.stop ? maintenance.recorder.stop() : 0;
  const recordings::RecordingFolders& folders = maintenance.folders;
  if (!folders.resolved()) {
    orphan_log()->error("screen_recorder: video_dir error: {}", "the application-data folder is not known");
    return;
  }
  const fs::path dir = folders.video_dir();
  log_video_stats(dir, meeting_id);
  if (was_recording && stop_code != 0) {
    orphan_log()->error("screen_recorder: finalize did not complete (code {}) — keeping intermediate, skipping mux for {}",
                        stop_code, meeting_id);
    return;
  }
  const fs::path video_only = video_only_path(dir, meeting_id);
  std::error_code ec;
  if (!fs::exists(video_only, ec)) {
    orphan_log()->warn("screen_recorder: video-only file not found: {}", video_only.string());
    return;
  }
  const uintmax_t size = fs::file_size(video_only, ec);
  if (ec) {
    orphan_log()->warn("screen_recorder: stat video-only failed: {}", ec.message());
    return;
  }
  if (size < kMinVideoBytes) {
    orphan_log()->warn("screen_recorder: video-only file is {} bytes (no usable video) — skipping mux for {}", size,
                       meeting_id);
    remove_quietly(folders, video_only);
    remove_quietly(folders, video_offset_path(dir, meeting_id));
    return;
  }
  if (!maintenance.mux) {
    orphan_log()->warn("screen_recorder: no muxer on this desktop — keeping {} for a later start", video_only.string());
    return;
  }
  const MuxRequest request{.video_only = video_only, .audio = audio_path,
                           .output = named(dir, meeting_id, ".mp4"), .offset_ms = read_offset_ms(dir, meeting_id)};
  orphan_log()->info("screen_recorder: muxing video={} audio={} (video offset {}ms) → {}", video_only.string(),
                     audio_path.string(), request.offset_ms, request.output.string());
  const MuxOutcome outcome = maintenance.mux(request);
  if (outcome.code == 0) {
    remove_quietly(folders, video_only);
    remove_quietly(folders, video_offset_path(dir, meeting_id));
    remove_quietly(folders, mux_attempts_path(dir, meeting_id));
    store_final_video(maintenance.db, meeting_id, request.output, outcome.duration_sec);
    return;
  }
  const uint32_t attempts = bump_mux_attempts(dir, meeting_id);
  if (attempts < kMuxAttemptLimit) {
    orphan_log()->error("screen_recorder: scr_mux_audio failed code {} ({}) for {} (attempt {}/{}) — keeping for retry",
                        outcome.code, mux_code_name(outcome.code), meeting_id, attempts, kMuxAttemptLimit);
    return;
  }
  orphan_log()->error("screen_recorder: scr_mux_audio failed code {} ({}) for {} after {} attempts — quarantining",
                      outcome.code, mux_code_name(outcome.code), meeting_id, attempts);
  quarantine_orphan(folders, dir, meeting_id);
}

void cleanup_orphan_video_only(const VideoMaintenance& maintenance) {
  const recordings::RecordingFolders& folders = maintenance.folders;
  if (!folders.resolved()) return;
  const fs::path dir = folders.video_dir();
  std::error_code ec;
  fs::directory_iterator entries(dir, ec);
  if (ec) return;
  std::vector<std::string> ids;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (name.size() < kVideoOnlySuffix.size() || !name.ends_with(kVideoOnlySuffix)) continue;
    const std::string id = name.substr(0, name.size() - kVideoOnlySuffix.size());
    if (!id.empty()) ids.push_back(id);
  }
  size_t removed = 0;
  auto remove_counted = [&](const fs::path& path) {
    if (recordings::remove_file(folders, path)) ++removed;
  };
  for (const std::string& id : ids) {
    if (fs::exists(named(dir, id, ".mp4"), ec)) {  // the mux had finished
      remove_counted(video_only_path(dir, id));
      remove_quietly(folders, video_offset_path(dir, id));
    } else if (read_mux_attempts(dir, id) >= kMuxAttemptLimit) {
      quarantine_orphan(folders, dir, id);
      ++removed;
    } else if (const fs::path wav = named(folders.recordings_dir(), id, ".wav"); fs::exists(wav, ec)) {
      maybe_stop_and_mux(maintenance, id, wav);
    } else {
      remove_counted(video_only_path(dir, id));
      delete_sidecar_files(folders, dir, id);
    }
  }
  if (removed > 0) orphan_log()->info("screen_recorder: orphan video cleanup — removed {} unrecoverable file(s)", removed);
}

}  // namespace quil::screen_recorder
