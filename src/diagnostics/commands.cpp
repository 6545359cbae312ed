#include "diagnostics/commands.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "command/command.hpp"
#include "diagnostics/crash_notice.hpp"
#include "diagnostics/feedback.hpp"
#include "diagnostics/key_check.hpp"
#include "security/key_manager.hpp"

namespace quil::diagnostics {

namespace {

// The crash notice of this run: taken from the log at the first ask, then
// the same answer for every page load until the program ends (one entry per
// data folder).
std::optional<CrashNotice> crash_notice_of_this_run(const AppPaths& paths) {
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::optional<CrashNotice>> taken;
  if (paths.home.empty() || paths.app_data.empty()) return std::nullopt;
  const std::filesystem::path marker = paths.app_data / kCrashNoticeMarker;
  std::lock_guard lock(mutex);
  auto it = taken.find(marker);
  if (it == taken.end()) {
    it = taken.emplace(marker, take_crash_notice(paths.home / ".quil" / "crash.log", marker)).first;
  }
  return it->second;
}

OrderedJson crash_notice_json(const std::optional<CrashNotice>& notice) {
  if (!notice) return OrderedJson(nullptr);
  return OrderedJson{{"log_path", notice->log.string()},
                     {"crashed_at", notice->crashed_at},
                     {"crashes", notice->crashes}};
}

}  // namespace

void register_commands(CommandTable& table) {
  table.at_once("get_crash_notice", kFiles, [](CallContext& c) -> CommandResult {
    return crash_notice_json(crash_notice_of_this_run(c.paths()));
  });

  table.when_done("send_feedback", kSecrets, [](CallContext& c) {
    auto& keychain = c.state<security::KeyManagerState>("keychain");
    auto [feedback_type, message] = c.args<std::string, std::string>("feedbackType", "message");
    return cmd::send_feedback(keychain, feedback_type, message);
  });
  // A request to an outside service: never on the caller's thread.
  table.when_done("test_api_key", kSecrets, [](CallContext& c) {
    auto& keychain = c.state<security::KeyManagerState>("keychain");
    return test_api_key(keychain, c.arg<std::string>("name"));
  });
}

}  // namespace quil::diagnostics
