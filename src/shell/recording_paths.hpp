// What the recordings scheme (quil-rec://localhost/<absolute path>) may
// serve: regular files inside the recordings folders, nothing else. Kept
// apart from the GTK host so the rules are checked without a display.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quil::shell {

// Decodes %XX escapes. nullopt for a malformed escape or an encoded NUL,
// which no file name can hold.
std::optional<std::string> percent_decode(std::string_view text);

// Why a recordings URL is not served: Forbidden (403) for a path that is
// malformed or leaves the recordings folders, NotFound (404) for a path
// inside them that names no regular file.
enum class RecordingRefusal { Forbidden, NotFound };

// An open regular file; closes its descriptor on destruction.
class RecordingFile {
 public:
  RecordingFile(int fd, std::filesystem::path path, uint64_t size) : fd_(fd), path_(std::move(path)), size_(size) {}
  ~RecordingFile();
  RecordingFile(RecordingFile&& other) noexcept;
  RecordingFile& operator=(RecordingFile&&) = delete;
  RecordingFile(const RecordingFile&) = delete;

  int fd() const { return fd_; }
  // Hands the descriptor over; the caller closes it.
  int release();
  const std::filesystem::path& path() const { return path_; }  // canonical
  uint64_t size() const { return size_; }

 private:
  int fd_;
  std::filesystem::path path_;
  uint64_t size_;
};

// Opens the file that the percent-encoded URL path (e.g. "/home/u/a%20b.wav")
// names, read-only, when its canonical path (symbolic links resolved) lies
// inside one of `roots`. A path that is not absolute or has a "." or ".."
// segment is Forbidden; so is one outside every root, before the file system
// is asked, so probing outside the roots tells nothing. A regular file with
// more than one link (a hard link may lead anywhere) is Forbidden too.
// Thread-safe.
std::expected<RecordingFile, RecordingRefusal> open_recording(std::string_view encoded_path,
                                                             const std::vector<std::filesystem::path>& roots);

// The part of a file of `size` bytes that a Range header asks for. One
// "bytes=" range is honoured (first-last, first-, -suffix); anything else,
// including several ranges or a malformed header, means the whole file.
struct ByteRange {
  enum Kind { Whole, Part, Unsatisfiable } kind = Whole;
  uint64_t first = 0, last = 0;  // inclusive; for Part only
};
ByteRange parse_byte_range(std::string_view header, uint64_t size);

}  // namespace quil::shell
