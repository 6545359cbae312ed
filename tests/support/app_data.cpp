#include "support/app_data.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

HeldOpen::HeldOpen(const std::filesystem::path& file) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {}

HeldOpen::~HeldOpen() {
  if (fd_ >= 0) ::close(fd_);
}

std::string HeldOpen::content() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return "<unreadable>";
  std::string out(static_cast<size_t>(st.st_size), '\0');
  if (::pread(fd_, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) return "<unreadable>";
  return out;
}

int64_t HeldOpen::modified_ns() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace quil::testing
