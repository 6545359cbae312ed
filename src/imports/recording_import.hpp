// Audio and video files already on the user's disk as meetings, as if
// recorded here: each file is checked, its sound converted into the
// recording format (recordings/<id>.wav), an MP4 or M4V kept as the
// meeting's video (recordings/video/<id>.mp4), the meeting inserted
// "processing" with source "import", and the recording handed to the
// post-recording pipeline like a stopped recording.
//
// Only files the user picked in the program's open dialog are read (an
// absolute path the dialog returned), so a page cannot have any other file
// of the user's read and sent to a speech service. A path is only ever a
// file name: one starting with "-" or "file://" names a file like any other,
// and no command line is run.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "audio/recording.hpp"
#include "db/db.hpp"
#include "pal/chosen_paths.hpp"
#include "screen_recorder/video_cloud.hpp"
#include "util/json.hpp"

namespace quil::imports {

// 3 GiB: a file of exactly this size is accepted.
inline constexpr uint64_t kMaxImportBytes = 3ull << 30;

// "wav, mp3, m4a, aac, flac, aiff, aif, caf, ogg, mp4, m4v, mov".
std::string supported_extensions_label();

struct ImportScope {
  db::DbState& db;
  const audio::RecordingHooks& hooks;  // where spawn_pipeline hands the recording
  const pal::ChosenPaths& chosen;
  std::filesystem::path data_dir;
  // Where a kept video is uploaded once the meeting exists; none: it waits
  // as "local" for the upload retry.
  const screen_recorder::VideoCloudServices* video_cloud = nullptr;
};

// One file: the new meeting's id, or the Japanese sentence the page shows
// beside the file ("ファイルを開けません: ...", "フォルダは選択できません",
// "拡張子のないファイルは対応していません", "対応していないファイル形式です
// (.txt)。対応形式: ...", "ファイルサイズが上限(3GB)を超えています (3.0GB)",
// "音声変換に失敗しました: ...", ...). A failed conversion leaves no meeting.
std::expected<std::string, std::string> import_one(const ImportScope& scope, const std::string& path);

// Every path in turn: [{"path","meeting_id","error"}] in the given order.
// Never fails; each failure is logged and reported in its file's entry.
OrderedJson import_recordings(const ImportScope& scope, const std::vector<std::string>& paths);

}  // namespace quil::imports
