#include "shell/recording_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "util/hex.hpp"

namespace quil::shell {

namespace fs = std::filesystem;

namespace {

// Lexically normal, without the empty last element a trailing "/" leaves.
fs::path clean(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) {
    normal = normal.parent_path();
  }
  return normal;
}

// Component by component, so "/rec" does not contain "/recordings-2/x".
bool contains(const fs::path& root, const fs::path& path) {
  auto [root_end, path_end] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end();
}

bool inside_any(const std::vector<fs::path>& roots, const fs::path& path) {
  return std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) { return contains(root, path); });
}

bool parse_number(std::string_view text, uint64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '%') {
      if (c == '\0') return std::nullopt;
      out.push_back(c);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = util::hex_digit_value(text[i + 1]);
    int lo = util::hex_digit_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    char decoded = static_cast<char>(hi * 16 + lo);
    if (decoded == '\0') return std::nullopt;
    out.push_back(decoded);
    i += 2;
  }
  return out;
}

RecordingFile::~RecordingFile() {
  if (fd_ >= 0) ::close(fd_);
}

RecordingFile::RecordingFile(RecordingFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), size_(other.size_) {}

int RecordingFile::release() { return std::exchange(fd_, -1); }

std::expected<RecordingFile, RecordingRefusal> open_recording(std::string_view encoded_path,
                                                             const std::vector<fs::path>& roots) {
  auto decoded = percent_decode(encoded_path);
  if (!decoded || !decoded->starts_with('/')) return std::unexpected(RecordingRefusal::Forbidden);
  fs::path requested(*decoded);
  for (const auto& part : requested) {
    if (part == "." || part == "..") return std::unexpected(RecordingRefusal::Forbidden);
  }

  // Each root as given and as the file system resolves it: a page may name a
  // file through either form.
  std::vector<fs::path> given, resolved;
  for (const auto& root : roots) {
    if (!root.is_absolute()) continue;
    given.push_back(clean(root));
    std::error_code ec;
    fs::path real = fs::canonical(root, ec);
    if (!ec) resolved.push_back(real);
  }
  fs::path normal = clean(requested);
  if (!inside_any(given, normal) && !inside_any(resolved, normal)) {
    return std::unexpected(RecordingRefusal::Forbidden);
  }

  std::error_code ec;
  fs::path real = fs::canonical(normal, ec);
  if (ec) return std::unexpected(RecordingRefusal::NotFound);
  if (!inside_any(resolved, real)) return std::unexpected(RecordingRefusal::Forbidden);

  // O_NOFOLLOW: a link swapped in after the check is not followed; O_NONBLOCK:
  // a FIFO cannot hold the request up.
  int fd = ::open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(RecordingRefusal::NotFound);
  RecordingFile file(fd, real, 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(RecordingRefusal::NotFound);
  // A second name: a hard link made inside a root to a file elsewhere.
  if (st.st_nlink > 1) return std::unexpected(RecordingRefusal::Forbidden);
  return RecordingFile(file.release(), real, static_cast<uint64_t>(st.st_size));
}

ByteRange parse_byte_range(std::string_view header, uint64_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return {};
  std::string_view range = header.substr(kPrefix.size());
  auto dash = range.find('-');
  if (dash == std::string_view::npos || range.find(',') != std::string_view::npos) return {};
  std::string_view first_text = range.substr(0, dash), last_text = range.substr(dash + 1);

  if (first_text.empty()) {  // the last N bytes
    uint64_t suffix = 0;
    if (!parse_number(last_text, suffix)) return {};
    if (suffix == 0 || size == 0) return {.kind = ByteRange::Unsatisfiable};
    return {.kind = ByteRange::Part, .first = size - std::min(suffix, size), .last = size - 1};
  }
  uint64_t first = 0;
  if (!parse_number(first_text, first)) return {};
  uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    uint64_t asked = 0;
    if (!parse_number(last_text, asked) || asked < first) return {};
    last = std::min(last, asked);
  }
  if (first >= size) return {.kind = ByteRange::Unsatisfiable};
  return {.kind = ByteRange::Part, .first = first, .last = last};
}

}  // namespace quil::shell
