// What happens when the application is asked to quit.
#include "app/run.hpp"
#include "app/setup.hpp"
#include "audio/recording.hpp"
#include "google/service.hpp"
#include "meetings/follow_ups.hpp"
#include "shell/core.hpp"
#include "tray/menu.hpp"
#include "util/owned_threads.hpp"

namespace quil::app {
namespace {
constexpr std::chrono::milliseconds kHelperJoinLimit(3'000);
}  // namespace

void on_exit_requested(shell::App& app) {
  // A finished meeting's follow-up steps still waiting on Notion, Slack, a
  // webhook ... end now, keeping nothing half-done; those not begun are
  // dropped (the meeting itself is ready and whole).
  if (auto* follow_ups = app.try_state<meetings::FollowUpLane>()) follow_ups->stop();
  // Countdowns and watchdog ticks still waiting are dropped: the quit waits
  // for none of them, and none stops the recording the flush below saves.
  if (auto* delayed = app.try_state<audio::DelayedTasks>()) delayed->quit();
  // The tray's icon lives on the main loop, which ends now.
  if (auto* icon = app.try_state<tray::Tray>()) icon->stop();
  // A running recording is saved and left "processing", so the next start
  // hands it to the pipeline; the quit goes on whatever happens here.
  (void)audio::flush_recording_for_shutdown(app.try_state<audio::CaptureManagerState>(), app.try_state<db::DbState>());
  // A Google sign-in still waiting for the browser would hold the quit for
  // up to five minutes.
  google::cancel_pending_connects();
  // Back-fills and helper threads stop at their next item while the rest of
  // the quit goes on; the next start picks up what they left.
  if (auto* threads = app.try_state<module::BackgroundThreads>()) threads->request_stop();
  util::helper_threads().request_stop();
}

// Start-up threads and helper threads stop between items; the program waits
// for them rather than leaving them to die with it half-way through a write.
void join_startup_threads(shell::App& app) {
  if (auto* threads = app.try_state<module::BackgroundThreads>()) threads->join_all();
  // A helper blocked in a library call that ignores the stop (the desktop
  // calendar can wait out the bus's 25 s) is given a bounded wait.
  util::helper_threads().stop_and_join_within(kHelperJoinLimit);
}

}  // namespace quil::app
