// The process scan: which meeting application, if any, runs on this
// machine. One scan reads every process under /proc once (its executable,
// or the first word of its command line when the executable cannot be
// read; never the 15-byte `comm`, which cuts names) and tests the scan
// table in its order: the first row with a running process wins. Quil's
// own process is never counted.
//
// The table is configuration data (scan.cpp): the Linux executable names
// of Zoom, Webex, the Microsoft Teams clients and the browsers. A row that
// needs the microphone counts only while another process records from a
// microphone (PulseAudio's source outputs, Quil's own excluded); the
// desktop clients of Zoom and Teams keep running between calls, so on
// their own they say nothing about a meeting. Such a row that does not
// count lets the scan go on with the rows below it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quil::detection {

struct DetectedMeetingApp {
  enum class Kind { None, Native, Browser };
  Kind kind = Kind::None;
  // Native: "Zoom", "Webex" or "Microsoft Teams"; Browser: "Chrome",
  // "Edge", "Brave" or "Firefox"; empty for None.
  std::string name;

  static DetectedMeetingApp none() { return {}; }
  bool operator==(const DetectedMeetingApp&) const = default;
};

struct ScanRow {
  std::string_view name;
  DetectedMeetingApp::Kind kind;
  bool needs_microphone;
  // Executable names, lower case, compared with the whole last path
  // component of the executable or of the command line's first word.
  std::span<const std::string_view> executables;
};

// The scan table, in the order it is tested.
std::span<const ScanRow> scan_table();

// One process as the scan sees it: the last path component, lower case, of
// its executable (without the kernel's " (deleted)"), or when that cannot
// be read (another user's process keeps it to itself) of its command
// line's first word; the other one empty.
struct ProcessNames {
  std::string exe;
  std::string argv0;
};

// Every process of proc_root (normally "/proc") but skip_pid; processes
// that vanish while being read are left out. Kernel threads (no command
// line, no executable) are left out too.
std::vector<ProcessNames> read_processes(const std::filesystem::path& proc_root, pid_t skip_pid);

// The scan table applied to processes. mic_in_use is asked at most once,
// only when a row that needs the microphone has a running process; it
// answers 1 when another process records from a microphone (anything else
// counts as no).
DetectedMeetingApp match_processes(std::span<const ProcessNames> processes, const std::function<int32_t()>& mic_in_use);

// A scan of this machine: read_processes("/proc", own pid) matched with the
// audio server's answer (audio::sac_other_process_using_mic_input).
DetectedMeetingApp detect_meeting_app();

}  // namespace quil::detection
