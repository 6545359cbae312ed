#include "recordings/folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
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

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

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
    return std::unexpected(delete_error(path, errno_text(errno)));
  }
  return {};
}

std::expected<void, std::string> check_readable(const RecordingFolders& folders, const std::filesystem::path& path) {
  if (auto allowed = check_removable(folders, path); !allowed) return allowed;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};  // as for removal: whoever reads it reports it missing
    return std::unexpected(errno_text(errno));
  }
  if (!S_ISREG(info.st_mode)) return std::unexpected("not a regular file");
  if (info.st_nlink > 1) return std::unexpected(std::string(kMoreThanOneLink));
  return {};
}

std::expected<int, CommandError> open_for_reading(const RecordingFolders& folders, const std::filesystem::path& path) {
  const auto refused = [](std::string why) { return std::unexpected(CommandError{ErrorKind::NotPermitted, std::move(why)}); };
  // A file the folders hold that is not there, or one they could not read.
  const auto failed = [](int error) {
    return std::unexpected(CommandError{error == ENOENT ? ErrorKind::NotFound : ErrorKind::Storage, errno_text(error)});
  };
  if (auto allowed = check_removable(folders, path); !allowed) return refused(allowed.error());
  auto parent = resolved_folder(path.parent_path().empty() ? fs::path(".") : path.parent_path());
  if (!parent) return refused("outside the recordings folders");
  const int dir = ::open(parent->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return failed(errno);
  // Non-blocking, so a FIFO put there cannot hold the opening thread.
  const int fd = ::openat(dir, path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  const int open_error = errno;
  ::close(dir);
  if (fd < 0) return open_error == ELOOP ? refused("a symbolic link is not followed") : failed(open_error);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return refused("not a regular file");
  }
  if (info.st_nlink > 1) {
    ::close(fd);
    return refused(std::string(kMoreThanOneLink));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace quil::recordings
