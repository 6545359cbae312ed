#include "imports/recording_import.hpp"

#include <sys/stat.h>

#include <array>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "imports/media_decode.hpp"
#include "meetings/feature_rows.hpp"
#include "meetings/meeting_fields.hpp"
#include "meetings/meetings.hpp"
#include "recordings/folders.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace quil::imports {
namespace {

auto recording_import_log() { return util::logger("quil::imports"); }

constexpr std::array<std::string_view, 9> kAudioExtensions = {"wav", "mp3", "m4a", "aac", "flac",
                                                              "aiff", "aif", "caf", "ogg"};
constexpr std::array<std::string_view, 3> kVideoExtensions = {"mp4", "m4v", "mov"};

bool listed(std::string_view ext) {
  for (auto e : kAudioExtensions) {
    if (e == ext) return true;
  }
  for (auto e : kVideoExtensions) {
    if (e == ext) return true;
  }
  return false;
}

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

std::string supported_extensions_label() {
  return fmt::format("{}, {}", fmt::join(kAudioExtensions, ", "), fmt::join(kVideoExtensions, ", "));
}

namespace {

// A file the user chose that may be imported: its extension (lower case),
// the meeting's title (its name without the extension) and date (its
// modification time).
struct ImportFile {
  std::string ext;
  std::string title;
  std::chrono::system_clock::time_point modified;
};

std::expected<ImportFile, std::string> check_import_file(const ImportScope& scope, const std::string& path) {
  const std::filesystem::path source(path);
  if (!source.is_absolute() || !scope.chosen.may_open(path)) {
    return refuse("このファイルは読み込めません: ファイル選択ダイアログで選んだファイルだけを取り込めます");
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return refuse(fmt::format("ファイルを開けません: {}", std::strerror(errno)));
  if (!S_ISREG(info.st_mode)) return refuse("フォルダは選択できません");

  const std::string name = source.filename().string();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 == name.size() || !util::is_valid_utf8(name.substr(dot + 1))) {
    return refuse("拡張子のないファイルは対応していません");
  }
  const std::string ext = util::ascii_lower(name.substr(dot + 1));
  if (!listed(ext)) return refuse(fmt::format("対応していないファイル形式です (.{})。対応形式: {}", ext, supported_extensions_label()));
  const auto size = static_cast<uint64_t>(info.st_size);
  if (size > kMaxImportBytes) {
    return refuse(fmt::format("ファイルサイズが上限(3GB)を超えています ({:.1f}GB)", static_cast<double>(size) / (1ull << 30)));
  }
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  const std::string stem = name.substr(0, dot);
  return ImportFile{.ext = ext,
                    .title = util::is_valid_utf8(stem) ? stem : std::string("インポートされた会議"),
                    .modified = modified};
}

// A video's copy in the videos folder, its path and size; none when it
// cannot be kept (the import goes on with the audio alone).
std::optional<std::pair<std::string, uint64_t>> keep_imported_video(const recordings::RecordingFolders& folders,
                                                                    const std::filesystem::path& source,
                                                                    const std::string& id) {
  std::error_code ec;
  std::filesystem::create_directories(folders.video_dir(), ec);
  if (ec) {
    recording_import_log()->warn("import_recording: video dir create failed: {} — continuing audio-only", ec.message());
    return std::nullopt;
  }
  const auto copy = folders.video_dir() / (id + ".mp4");
  if (std::filesystem::copy_file(source, copy, std::filesystem::copy_options::overwrite_existing, ec) && !ec) {
    return std::pair(util::utf8_sanitize(copy.string()), std::filesystem::file_size(copy, ec));
  }
  recording_import_log()->warn("import_recording: video copy failed for {}: {} — continuing audio-only",
                               source.string(), ec.message());
  return std::nullopt;
}

// The imported meeting's row, "processing", with its source marked and its
// video named.
std::expected<void, std::string> insert_imported_meeting(const ImportScope& scope, const std::string& id,
                                                         const ImportFile& file, uint32_t seconds,
                                                         const std::string& wav_text,
                                                         const std::optional<std::pair<std::string, uint64_t>>& video) {
  auto held = scope.db.lock();
  if (!held) return refuse("DBロックに失敗しました: " + held.error().message());
  meetings::Meeting row{.id = id, .title = file.title, .date = util::to_rfc3339(file.modified),
                        .duration_sec = static_cast<int64_t>(seconds), .audio_path = wav_text, .status = "processing"};
  if (auto made = meetings::insert_meeting(**held, row); !made) {
    return refuse("会議の作成に失敗しました: " + made.error().message());
  }
  if (auto marked = meetings::set_meeting_source(**held, id, "import"); !marked) {
    recording_import_log()->warn("import_recording: source marker update failed for {}: {}", id, marked.error().message());
  }
  if (video) {
    auto set = meetings::set_meeting_local_video(**held, id, video->first, static_cast<int64_t>(video->second),
                                                 std::nullopt);
    if (!set) recording_import_log()->warn("import_recording: video_path update failed for {}: {}", id, set.error().message());
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> import_one(const ImportScope& scope, const std::string& path) {
  auto file = check_import_file(scope, path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (scope.data_dir.empty()) return refuse("アプリデータフォルダの取得に失敗しました: no application-data folder is known");
  const recordings::RecordingFolders folders(scope.data_dir);
  std::error_code ec;
  std::filesystem::create_directories(folders.recordings_dir(), ec);
  if (ec) return refuse("録音フォルダの作成に失敗しました: " + ec.message());

  const std::filesystem::path source(path);
  const std::string id = util::new_uuid_v4();
  const auto wav = folders.recordings_dir() / (id + ".wav");
  if (auto converted = convert_to_wav(source, wav); !converted) return std::unexpected(converted.error());
  auto seconds = wav_duration_sec(wav);
  if (!seconds) return refuse("変換後の音声ファイルを読み込めません: " + seconds.error());

  std::optional<std::pair<std::string, uint64_t>> video;
  if (file->ext == "mp4" || file->ext == "m4v") video = keep_imported_video(folders, source, id);
  const std::string wav_text = util::utf8_sanitize(wav.string());
  if (auto made = insert_imported_meeting(scope, id, *file, *seconds, wav_text, video); !made) {
    return std::unexpected(std::move(made.error()));
  }
  audio::spawn_pipeline(&scope.db, scope.hooks, id, wav_text, *seconds);
  if (video && scope.video_cloud != nullptr) screen_recorder::spawn_upload_after_mux(*scope.video_cloud, id);
  return id;
}

OrderedJson import_recordings(const ImportScope& scope, const std::vector<std::string>& paths) {
  OrderedJson results = OrderedJson::array();
  for (const auto& path : paths) {
    auto id = import_one(scope, path);
    if (!id) recording_import_log()->warn("import_recording: {} failed: {}", path, id.error());
    results.push_back({{"path", path},
                       {"meeting_id", id ? OrderedJson(*id) : OrderedJson(nullptr)},
                       {"error", id ? OrderedJson(nullptr) : OrderedJson(id.error())}});
  }
  return results;
}

}  // namespace quil::imports
