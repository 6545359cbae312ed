#include "recordings/folders.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include <fmt/format.h>

namespace quil::recordings {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> resolved_folder(const fs::path& folder) {
  std::error_code ec;
  fs::path absolute = fs::absolute(folder, ec);
  if (ec) return std::nullopt;
  fs::path canonical = fs::weakly_canonical(absolute, ec);
  if (ec) return std::nullopt;
  return canonical;
}

bool is_plain_entry(const fs::path& name) {
  return !name.empty() && name != "." && name != "..";
}

bool parent_is_a_recordings_folder(const RecordingFolders& folders, const fs::path& path) {
  if (!folders.resolved() || !is_plain_entry(path.filename())) return false;
  auto parent = resolved_folder(path.parent_path().empty() ? fs::path(".") : path.parent_path());
  if (!parent) return false;
  for (const fs::path& allowed : {folders.recordings_dir(), folders.video_dir()}) {
    auto folder = resolved_folder(allowed);
    if (folder && *folder == *parent) return true;
  }
  return false;
}

}  // namespace

RecordingFolders::RecordingFolders(const std::filesystem::path& app_data_dir) {
  if (!app_data_dir.empty()) recordings_dir_ = app_data_dir / "recordings";
}

std::filesystem::path RecordingFolders::video_dir() const {
  return resolved() ? recordings_dir_ / "video" : std::filesystem::path();
}

std::string delete_error(const std::filesystem::path& path, std::string_view reason) {
  return fmt::format("Failed to delete {}: {}", path.string(), reason);
}

std::expected<void, std::string> check_removable(const RecordingFolders& folders, const std::filesystem::path& path) {
  if (!parent_is_a_recordings_folder(folders, path)) return std::unexpected("outside the recordings folders");
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec))) return std::unexpected("a symbolic link is not followed");
  return {};
}

std::expected<void, std::string> remove_file(const RecordingFolders& folders, const std::filesystem::path& path) {
  if (auto allowed = check_removable(folders, path); !allowed) return std::unexpected(delete_error(path, allowed.error()));
  if (::unlink(path.c_str()) != 0) {
    return std::unexpected(delete_error(path, std::error_code(errno, std::generic_category()).message()));
  }
  return {};
}

}  // namespace quil::recordings
