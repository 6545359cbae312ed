#include "support/app_data.hpp"

#include <fstream>
#include <iterator>
#include <sstream>

namespace quil::testing {

AppDataDir::AppDataDir() : folders_(dir_.path()) {
  std::filesystem::create_directories(folders_.video_dir());
}

std::string AppDataDir::audio_file(std::string_view meeting_id) const {
  return write_file(recordings_dir() / (std::string(meeting_id) + ".wav"), "RIFF" + std::string(meeting_id) + "WAVE");
}

std::string write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return path.string();
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool present(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

}  // namespace quil::testing
