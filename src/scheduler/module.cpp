#include "scheduler/module.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <expected>
#include <functional>
#include <optional>

#include "db/db.hpp"
#include "preferences/preferences.hpp"
#include "scheduler/audio_retention.hpp"
#include "scheduler/commands.hpp"
#include "util/log.hpp"

namespace quil::scheduler {
namespace {

using module::StepResult;

// Old audio goes after the retention the preferences keep (the default when
// they cannot be read).
StepResult start_audio_cleanup_thread(module::StartupContext& c) {
  int64_t days = preferences::UserPreferences{}.audio_retention_days;
  {
    auto held = c.db()->lock();
    if (!held) return module::lock_stop("failed to lock DB for prefs");
    if (auto prefs = preferences::load_preferences(**held)) days = prefs->audio_retention_days;
  }
  auto file = db::store_file(*c.db());
  if (!file) return module::lock_stop("failed to lock DB for prefs");
  return c.start_startup_thread([db = c.db(), file = std::move(*file), folders = c.folders(), days](std::stop_token stop) {
    return scheduler::run_startup_audio_cleanup(*db, file, folders, days, stop);
  });
}

}  // namespace

module::Module descriptor() {
  return {.name = "scheduler",
          .commands = {register_commands},
          .steps = {{"audio clean-up thread", {"interrupted recordings", "expired trash"}, start_audio_cleanup_thread, module::Phase::Last}},
          .settings = {"audio_retention_days"}};
}

}  // namespace quil::scheduler
