// The notice the main window shows after a crash. The crash log only grows,
// so a small marker beside the store keeps how many of its bytes an earlier
// run already told the user about; whatever lies past that is news.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quil::diagnostics {

struct CrashNotice {
  std::filesystem::path log;  // the crash log, for the user to open
  std::string crashed_at;     // the newest new entry's time, as the log has it
  int crashes = 0;            // new entries since the last notice
};

// The marker's file in the data folder.
inline constexpr const char* kCrashNoticeMarker = "crash-log-told";

// Reads what the log holds past the marker and moves the marker to the log's
// end, so each crash is told once. Nullopt when nothing new was written (a
// log shorter than the marker was replaced, and is read from its start).
// A marker that cannot be written still lets this run tell the crash.
std::optional<CrashNotice> take_crash_notice(const std::filesystem::path& log, const std::filesystem::path& marker);

}  // namespace quil::diagnostics
