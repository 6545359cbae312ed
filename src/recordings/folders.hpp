// The folders that hold the application's recordings, and the checks every
// removal of a recording file, and every opening of one for playback, go
// through.
//
// Meeting audio lies in <application data>/recordings, one WAV file per
// meeting; the screen recorder's videos and their sidecar files lie in its
// "video" folder. A file is removed only when its parent folder, resolved
// through any symbolic links, is one of these two folders and the path
// itself is not a symbolic link. So neither a stored path nor a meeting id
// used in a file name can lead a removal anywhere else, and a link is never
// followed to its target.
//
// Everything here is safe to call from any thread; nothing is cached.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error_kind.hpp"

namespace quil::recordings {

class RecordingFolders {
 public:
  // No folders: the application-data folder could not be resolved, so no
  // file counts as inside them.
  RecordingFolders() = default;
  // The folders inside the application-data folder; none is created.
  explicit RecordingFolders(const std::filesystem::path& app_data_dir);

  bool resolved() const { return !recordings_dir_.empty(); }
  // <application data>/recordings
  const std::filesystem::path& recordings_dir() const { return recordings_dir_; }
  // <application data>/recordings/video
  std::filesystem::path video_dir() const;

 private:
  std::filesystem::path recordings_dir_;
};

// Nothing when path may be removed; otherwise why not: "outside the
// recordings folders" (its parent folder resolves elsewhere, or it names a
// folder entry such as "..") or "a symbolic link is not followed". A
// missing file inside the folders passes, so its removal reports the
// system's own error.
std::expected<void, std::string> check_removable(const RecordingFolders& folders, const std::filesystem::path& path);

// Removes one file (never a folder) that passes check_removable. Errors:
// "Failed to delete <path>: <reason>", the reason being check_removable's
// or the system's text ("No such file or directory", ...).
std::expected<void, std::string> remove_file(const RecordingFolders& folders, const std::filesystem::path& path);

// Before a recording is read where its origin matters (played, sent to a
// speech service): check_removable, then the name must be a regular file
// with no second name. A hard link made in the folder to a file elsewhere
// passes every folder check, so a file with more than one link is refused.
// A missing file passes, as for removal: its reader reports it. Errors:
// check_removable's texts, "not a regular file", kMoreThanOneLink, or the
// system's text.
inline constexpr std::string_view kMoreThanOneLink = "a file with more than one link is not read";
std::expected<void, std::string> check_readable(const RecordingFolders& folders, const std::filesystem::path& path);

// Opens a recording for reading: path must pass check_removable and name a
// regular file with one link; the name is opened without following a link,
// inside the folder the check resolved. Answers the open read-only
// descriptor (the caller closes it) or why not: check_removable's texts,
// "not a regular file" (a folder, a FIFO, a device: refused without waiting
// on it), kMoreThanOneLink (each NotPermitted), or the system's text ("No
// such file or directory", NotFound; any other Storage).
std::expected<int, CommandError> open_for_reading(const RecordingFolders& folders, const std::filesystem::path& path);

// "Failed to delete <path>: <reason>", the one form of every removal error.
std::string delete_error(const std::filesystem::path& path, std::string_view reason);

}  // namespace quil::recordings
