#include "diagnostics/crash_notice.hpp"

#include <charconv>
#include <fstream>
#include <system_error>

#include "util/private_files.hpp"

namespace quil::diagnostics {

namespace {

namespace fs = std::filesystem;

uintmax_t read_marker(const fs::path& marker) {
  std::ifstream in(marker);
  std::string text;
  if (!in || !std::getline(in, text)) return 0;
  uintmax_t told = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), told);
  return error == std::errc() && end == text.data() + text.size() ? told : 0;
}

// An entry starts "[<time>] PANIC at <location>".
std::optional<std::string> entry_time(const std::string& line) {
  if (!line.starts_with('[')) return std::nullopt;
  size_t close = line.find("] PANIC at ");
  if (close == std::string::npos) return std::nullopt;
  return line.substr(1, close - 1);
}

}  // namespace

std::optional<CrashNotice> take_crash_notice(const fs::path& log, const fs::path& marker) {
  std::error_code error;
  const uintmax_t size = fs::file_size(log, error);
  if (error) return std::nullopt;
  uintmax_t told = read_marker(marker);
  if (told > size) told = 0;
  if (told == size) return std::nullopt;

  CrashNotice notice{.log = log};
  std::ifstream in(log, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(static_cast<std::streamoff>(told));
  for (std::string line; std::getline(in, line);) {
    if (auto at = entry_time(line)) {
      notice.crashed_at = std::move(*at);
      ++notice.crashes;
    }
  }
  (void)util::write_private_file(marker, std::to_string(size));
  if (notice.crashes == 0) return std::nullopt;
  return notice;
}

}  // namespace quil::diagnostics
