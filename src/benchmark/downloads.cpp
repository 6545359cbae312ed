#include "benchmark/downloads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "util/file_names.hpp"
#include "util/private_files.hpp"
#include "util/utf8.hpp"

namespace quil::benchmark {
namespace {

// The name as an error text shows it: invalid bytes replaced, NUL written "\0".
std::string shown_name(std::string_view name) {
  std::string out;
  for (char c : util::utf8_sanitize(name)) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

bool plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The n-th candidate name: the name itself, then "stem (n).ext" keeping a
// leading dot and the last extension ("report (2).md", ".env (2)").
std::string candidate_name(std::string_view name, int n) {
  if (n == 1) return std::string(name);
  size_t dot = name.rfind('.');
  if (dot == 0 || dot == std::string_view::npos) dot = name.size();
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

constexpr int kMaxCandidates = 1000;

}  // namespace

std::optional<std::filesystem::path> downloads_folder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !util::is_valid_utf8(home)) return std::nullopt;
  return std::filesystem::path(home) / "Downloads";
}

std::expected<std::string, CommandError> save_into_folder(const std::filesystem::path& folder, std::string_view filename,
                                                         std::string_view content) {
  if (!plain_file_name(filename)) {
    return std::unexpected(CommandError{ErrorKind::InvalidInput, fmt::format("invalid filename: {}", shown_name(filename))});
  }
  // The page builds names from titles (calendar, crawled text): a control
  // or bidirectional character in one is replaced, never written.
  const std::string name = util::safe_file_name(filename);
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected("create_dir Downloads failed: " + ec.message());
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  }
  for (int n = 1; n <= kMaxCandidates; ++n) {
    const std::filesystem::path target = folder / candidate_name(name, n);
    // O_EXCL with O_NOFOLLOW: an existing file, or a link planted under the
    // name, is never written through; the next free name is taken instead.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    const std::string shown = util::utf8_sanitize(target.string());
    if (fd < 0) return std::unexpected(fmt::format("write {} failed: {}", shown, std::strerror(errno)));
    const bool written = util::write_all(fd, content);
    const int write_errno = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
      (void)::unlink(target.c_str());
      return std::unexpected(fmt::format("write {} failed: {}", shown, std::strerror(written ? errno : write_errno)));
    }
    return shown;
  }
  return std::unexpected(fmt::format("write {} failed: {}", util::utf8_sanitize((folder / filename).string()),
                                     "no free name left beside it"));
}

std::expected<std::string, CommandError> save_to_downloads(std::string_view filename, std::string_view content) {
  if (!plain_file_name(filename)) {
    return std::unexpected(CommandError{ErrorKind::InvalidInput, fmt::format("invalid filename: {}", shown_name(filename))});
  }
  auto folder = downloads_folder();
  if (!folder) return std::unexpected(CommandError{ErrorKind::NotConfigured, "HOME env not set: environment variable not found"});
  return save_into_folder(*folder, filename, content);
}

}  // namespace quil::benchmark
