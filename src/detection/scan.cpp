#include "detection/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <optional>

#include "audio/system_capture.hpp"

namespace quil::detection {
namespace {

using Kind = DetectedMeetingApp::Kind;

// The executables of each application on Linux: the vendors' packages
// (deb, rpm, Flatpak and Snap keep the same names), and for Teams the
// community client that replaced Microsoft's retired one.
constexpr std::string_view kZoom[] = {"zoom", "zoom.real"};
constexpr std::string_view kWebex[] = {"webex", "ciscocollabhost"};
constexpr std::string_view kTeams[] = {"teams", "teams-for-linux", "msteams", "teams-insiders"};
constexpr std::string_view kChrome[] = {"chrome", "google-chrome", "google-chrome-stable", "chromium",
                                        "chromium-browser"};
constexpr std::string_view kEdge[] = {"msedge", "microsoft-edge", "microsoft-edge-stable"};
constexpr std::string_view kBrave[] = {"brave", "brave-browser"};
constexpr std::string_view kFirefox[] = {"firefox", "firefox-esr", "firefox-bin"};

constexpr ScanRow kScanTable[] = {
    {"Zoom", Kind::Native, true, kZoom},
    {"Webex", Kind::Native, false, kWebex},
    {"Microsoft Teams", Kind::Native, true, kTeams},
    {"Chrome", Kind::Browser, false, kChrome},
    {"Edge", Kind::Browser, false, kEdge},
    {"Brave", Kind::Browser, false, kBrave},
    {"Firefox", Kind::Browser, false, kFirefox},
};
constexpr size_t kRows = std::size(kScanTable);

std::string lower_last_component(std::string_view path) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  std::string out(path);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// The table row whose executables hold name; kRows when none does.
size_t row_of(std::string_view name) {
  if (name.empty()) return kRows;
  for (size_t row = 0; row < kRows; ++row) {
    for (std::string_view exe : kScanTable[row].executables) {
      if (exe == name) return row;
    }
  }
  return kRows;
}

bool all_digits(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// The name of one process: its executable's, or when that cannot be read
// (another user's process, one that is ending) its command line's first
// word; nullopt when neither is known (a kernel thread). The executable
// alone is one system call, where a command line costs three and a look
// into the other process's memory.
std::optional<ProcessNames> read_process(int dir_fd, const char* pid) {
  ProcessNames names;
  std::array<char, 4096> buffer;
  std::string path = std::string(pid) + "/exe";
  ssize_t n = ::readlinkat(dir_fd, path.c_str(), buffer.data(), buffer.size());
  if (n > 0) {
    names.exe = lower_last_component(std::string_view(buffer.data(), static_cast<size_t>(n)));
    return names;
  }
  path = std::string(pid) + "/cmdline";
  int fd = ::openat(dir_fd, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  n = ::read(fd, buffer.data(), buffer.size());
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view text(buffer.data(), static_cast<size_t>(n));
  text = text.substr(0, text.find('\0'));
  // A few programs put their whole command line into the first word.
  text = text.substr(0, text.find(' '));
  names.argv0 = lower_last_component(text);
  if (names.argv0.empty()) return std::nullopt;
  return names;
}

}  // namespace

std::span<const ScanRow> scan_table() { return kScanTable; }

std::vector<ProcessNames> read_processes(const std::filesystem::path& proc_root, pid_t skip_pid) {
  std::vector<ProcessNames> out;
  DIR* dir = ::opendir(proc_root.c_str());
  if (dir == nullptr) return out;
  const int dir_fd = ::dirfd(dir);
  const std::string skip = std::to_string(skip_pid);
  while (dirent* entry = ::readdir(dir)) {
    if (!all_digits(entry->d_name) || skip == entry->d_name) continue;
    if (auto names = read_process(dir_fd, entry->d_name)) out.push_back(std::move(*names));
  }
  ::closedir(dir);
  return out;
}

DetectedMeetingApp match_processes(std::span<const ProcessNames> processes, const std::function<int32_t()>& mic_in_use) {
  std::array<bool, kRows> running{};
  for (const ProcessNames& p : processes) {
    if (size_t row = row_of(p.exe); row < kRows) running[row] = true;
    if (size_t row = row_of(p.argv0); row < kRows) running[row] = true;
  }
  std::optional<bool> mic;
  for (size_t row = 0; row < kRows; ++row) {
    if (!running[row]) continue;
    const ScanRow& entry = kScanTable[row];
    if (entry.needs_microphone) {
      if (!mic) mic = mic_in_use && mic_in_use() == 1;
      if (!*mic) continue;
    }
    return {entry.kind, std::string(entry.name)};
  }
  return DetectedMeetingApp::none();
}

DetectedMeetingApp detect_meeting_app() {
  auto processes = read_processes("/proc", ::getpid());
  return match_processes(processes, audio::sac_other_process_using_mic_input);
}

}  // namespace quil::detection
