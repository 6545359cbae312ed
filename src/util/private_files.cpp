#include "util/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quil::util {
namespace {

namespace fs = std::filesystem;

std::string path_error(const fs::path& path, int err) {
  return fmt::format("{}: {}", path.string(), std::strerror(err));
}

}  // namespace

bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    content.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::expected<void, std::string> restrict_to_owner(const fs::path& path) {
  // O_PATH needs no read permission and opens the entry itself; O_NOFOLLOW
  // keeps a link from being followed.
  int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(path_error(path, errno));
  }
  struct stat st {};
  int err = ::fstat(fd, &st) == 0 ? 0 : errno;
  if (err == 0 && S_ISLNK(st.st_mode)) {
    ::close(fd);
    return std::unexpected(fmt::format("{}: a symbolic link is not followed", path.string()));
  }
  const mode_t wanted = S_ISDIR(st.st_mode) ? 0700 : 0600;
  if (err == 0 && (st.st_mode & 07777) != wanted) {
    // fchmod does not take an O_PATH descriptor; its /proc entry names the
    // very file that was opened.
    std::string self = fmt::format("/proc/self/fd/{}", fd);
    if (::chmod(self.c_str(), wanted) != 0) err = errno;
  }
  ::close(fd);
  if (err != 0) return std::unexpected(path_error(path, err));
  return {};
}

std::expected<void, std::string> ensure_private_folder(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("create_dir {}: {}", dir.string(), ec.message()));
  if (::mkdir(dir.c_str(), 0700) != 0 && !(errno == EEXIST && fs::is_directory(dir, ec))) {
    return std::unexpected(fmt::format("create_dir {}: {}", dir.string(), std::strerror(errno)));
  }
  ::chmod(dir.c_str(), 0700);
  return {};
}

namespace {
// mkostemp's six characters, after a dot, behind the file's own name.
constexpr std::string_view kTemporarySuffix = ".XXXXXX";

bool is_private_write_temporary(const std::string& name) {
  if (name.size() < 2 + kTemporarySuffix.size() || name.front() != '.') return false;
  const size_t dot = name.size() - kTemporarySuffix.size();
  if (name[dot] != '.') return false;
  for (size_t i = dot + 1; i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}
}  // namespace

size_t remove_private_write_leftovers(const fs::path& dir) {
  size_t removed = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind;
    if (!is_private_write_temporary(it->path().filename().string()) || !it->is_regular_file(kind)) continue;
    if (fs::remove(it->path(), kind)) ++removed;
  }
  return removed;
}

std::expected<void, std::string> write_private_file(const fs::path& path, std::string_view content) {
  std::string temp = (path.parent_path() / ("." + path.filename().string() + std::string(kTemporarySuffix))).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("write {}: {}", path.string(), std::strerror(errno)));
  bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, content) && ::fsync(fd) == 0;
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return std::unexpected(fmt::format("write {}: {}", path.string(), std::strerror(err)));
  }
  if (int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace quil::util
