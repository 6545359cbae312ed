// A private application-data folder for one test: the store file quil.db
// goes in it (open it with open_store(path())), and the recordings folders
// ("recordings" and "recordings/video") are created inside. Everything is
// removed afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "recordings/folders.hpp"
#include "support/temp_dir.hpp"

namespace quil::testing {

class AppDataDir {
 public:
  AppDataDir();
  const std::filesystem::path& path() const { return dir_.path(); }
  const recordings::RecordingFolders& folders() const { return folders_; }
  std::filesystem::path recordings_dir() const { return folders_.recordings_dir(); }
  std::filesystem::path video_dir() const { return folders_.video_dir(); }

  // recordings/<meeting id>.wav written with a small WAV-like content; its path as text.
  std::string audio_file(std::string_view meeting_id) const;

 private:
  TempDir dir_;
  recordings::RecordingFolders folders_;
};

// Writes content to path (replacing the file); returns the path as text.
std::string write_file(const std::filesystem::path& path, std::string_view content = "RIFF....WAVE");

// The whole file, or "<missing>" when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// True when something (a file, a folder, or a link, even a dangling one) is at path.
bool present(const std::filesystem::path& path);

}  // namespace quil::testing
