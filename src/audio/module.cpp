#include "audio/module.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <expected>
#include <functional>
#include <optional>

#include "audio/auto_stop_watchdog.hpp"
#include "audio/capture_manager.hpp"
#include "audio/commands.hpp"
#include "audio/convert.hpp"
#include "audio/playback.hpp"
#include "audio/recording.hpp"
#include "audio/schema.hpp"
#include "audio/system_capture.hpp"
#include "audio/vad_orchestrator.hpp"
#include "audio/virtual_mic.hpp"
#include "db/db.hpp"
#include "db/preference_accessors.hpp"
#include "preferences/preferences.hpp"
#include "util/log.hpp"
#include "util/private_files.hpp"
#include "util/signal_stack.hpp"
#include "util/thread_name.hpp"

namespace quil::audio {
namespace {

using module::StepResult;

void make_recordings_private(const std::filesystem::path& path) {
  if (auto done = util::restrict_to_owner(path); !done) {
    util::logger("quil::app")->warn("could not make {} private: {}", path.string(), done.error());
  }
}

// Noise cancelling follows the stored switch; an unreadable record means
// the defaults, without a log line.
StepResult read_audio_preferences(module::StartupContext& c) {
  return module::with_store(c, "failed to lock DB for prefs", [](db::Connection& conn) -> StepResult {
    auto prefs = preferences::load_preferences(conn).value_or(preferences::UserPreferences{});
    audio::nc_enabled().store(prefs.noise_cancellation);
    return {};
  });
}

StepResult create_recordings_dir(module::StartupContext& c) {
  std::error_code ec;
  std::filesystem::create_directories(c.folders().recordings_dir(), ec);
  if (ec) return module::fatal_stop("failed to create recordings directory", ec.message());
  make_recordings_private(c.folders().recordings_dir());
  return {};
}
// Recordings the last run left unfinished: interrupted ones are kept (their
// audio rebuilt from the capture's spools) and the user told; those saved at
// quit go on to the pipeline.
StepResult recover_recordings(module::StartupContext& c) {
  audio::recover_interrupted_recordings(*c.db(), c.platform()->notification.get(), c.folders().recordings_dir(),
                                        *c.try_state<audio::RecordingHooks>());
  return {};
}

}  // namespace

module::Module descriptor() {
  return {.name = "audio",
          .tables = {"meeting_auto_stop_optout"},
          .create_tables = create_tables,
          .commands = {register_commands},
          .steps = {{"recordings directory", {"application-data directory", "field-encryption key"}, create_recordings_dir},
                    {"interrupted recordings", {"pipeline", "stale processing meetings"}, recover_recordings, module::Phase::Last},
                    {"preferences", {"DbState"}, read_audio_preferences}},
          .settings = {"notify_recording_start", "noise_cancellation", "system_audio_enabled", "auto_record_silence_timeout_sec", "auto_stop_on_meeting_app_exit", "auto_stop_on_silence", "auto_stop_on_calendar_end", "auto_stop_calendar_grace_sec", "auto_stop_countdown_sec", "virtual_mic_auto_enabled"}};
}

}  // namespace quil::audio
