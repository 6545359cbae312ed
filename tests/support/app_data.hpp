// A private application-data folder for one test: the store file quil.db
// goes in it (open it with open_store(path())), and the recordings folders
// ("recordings" and "recordings/video") are created inside. Everything is
// removed afterwards.
#pragma once

#include <cstdint>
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

// The permission bits (07777) of what is at path itself, a link not
// followed; 0 when nothing is there.
unsigned mode_of(const std::filesystem::path& path);

// A file held open, so what happened to its content can be seen after its
// name is gone (an open descriptor, unlike a second name, is not a link).
class HeldOpen {
 public:
  explicit HeldOpen(const std::filesystem::path& file);
  ~HeldOpen();
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;

  // The whole content now, or "<unreadable>".
  std::string content() const;
  // The last modification time, as nanoseconds since 1970.
  int64_t modified_ns() const;

 private:
  int fd_;
};

}  // namespace quil::testing
