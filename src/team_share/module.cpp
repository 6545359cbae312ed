#include "team_share/module.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>
#include <expected>
#include <functional>
#include <optional>

#include "auth/backend.hpp"
#include "auth/fresh_session.hpp"
#include "auth/session.hpp"
#include "auth/supabase.hpp"
#include "preferences/preferences.hpp"
#include "screen_recorder/cloud_delete.hpp"
#include "screen_recorder/commands.hpp"
#include "screen_recorder/gst_media.hpp"
#include "screen_recorder/gst_recorder.hpp"
#include "screen_recorder/local_videos.hpp"
#include "screen_recorder/orphan_video.hpp"
#include "screen_recorder/recording_start.hpp"
#include "screen_recorder/video_cloud.hpp"
#include "screen_recorder/video_cloud_upkeep.hpp"
#include "team_share/auto_share.hpp"
#include "team_share/auto_share_listener.hpp"
#include "team_share/commands.hpp"
#include "team_share/correction_share.hpp"
#include "util/log.hpp"

namespace quil::team_share {
namespace {

using module::StepResult;

// Cloud copies of meeting videos: the signing service with the signed-in
// user's fresh token, the backend whose team-shared rows learn of a video,
// the two video settings, and upload progress to the pages.
StepResult register_video_cloud(module::StartupContext& c) {
  module::StartupContext& app = c;
  const screen_recorder::VideoCloud cloud{.access_token = [&app]() -> std::optional<std::string> {
    auto session = auth::ensure_fresh_session(app.host());
    if (!session) return std::nullopt;
    return session->access_token;
  }};
  c.manage_new<screen_recorder::VideoCloud>(cloud);
  c.manage_new<screen_recorder::VideoCloudServices>(screen_recorder::VideoCloudServices{
      .db = c.db().get(),
      .folders = c.folders(),
      .cloud = cloud,
      .backend = [&app]() -> screen_recorder::BackendAddress {
        auto* state = app.try_state<auth::AuthClientState>();
        if (state == nullptr) return {};
        auto client = auth::copy_client(*state);
        if (!client) return {};
        return {client->base_url(), client->anon_key()};
      },
      .retention_days = [db = c.db()]() -> std::optional<int64_t> {
        auto held = db->lock();
        if (!held) return std::nullopt;
        auto prefs = preferences::load_preferences(**held);
        if (!prefs) return std::nullopt;
        return prefs->video_retention_days;
      },
      .delete_local_after_upload = [db = c.db()] {
        auto held = db->lock();
        if (!held) return false;
        auto prefs = preferences::load_preferences(**held);
        return prefs && prefs->video_delete_local_after_upload;
      },
      .events = &app.events(),
      .spawn = [&app](std::function<void()> task) { app.spawn_long(std::move(task)); }});
  return {};
}
// The video upload retry (a pass every ten minutes, on long work), then the
// start-up maintenance of the cloud copies beside it.
StepResult start_video_upkeep(module::StartupContext& c) {
  const auto* services = c.try_state<screen_recorder::VideoCloudServices>();
  if (services == nullptr) return {};
  const module::DelayedStart after = c.cycles_after();
  screen_recorder::spawn_video_upload_retry_task(
      std::make_shared<screen_recorder::VideoUploadRetry>(*services),
      [after, &app = c](std::chrono::seconds delay, std::function<void()> pass) {
        after(delay, [&app, pass = std::move(pass)] { app.spawn_long(pass); });
      });
  c.spawn_long([services = *services] { screen_recorder::startup_video_maintenance(services); });
  return {};
}

// Meetings that become ready are shared to the team workspace as their
// last follow-up step, never awaited; the outcome reaches the log (and a
// failure the meeting's page).
// The user's corrections of a meeting already shared send its share again,
// once a burst of them has paused, on long work.
void start_correction_shares(module::StartupContext& c) {
  CommandHost* host = &c.host();
  module::StartupContext& app = c;
  auto shares = std::make_shared<CorrectionShares>(c.cycles_after(), [host, &app](const std::string& meeting_id) {
    app.spawn_long([host, meeting_id] { resend_after_correction(*host, meeting_id); });
  });
  set_correction_shares(shares);
  c.manage(std::move(shares));
}

StepResult start_automatic_team_share(module::StartupContext& c) {
  c.manage(std::make_shared<AutoShareStart>(AutoShareStart{
      [host = &c.host(), data_dir = c.paths().app_data](const std::string& meeting_id) {
        return run_auto_team_share_for_meeting(*host, data_dir, meeting_id);
      }}));
  start_correction_shares(c);
  return {};
}

}  // namespace

module::Module descriptor() {
  return {.name = "team_share",
          .commands = {register_commands},
          .steps = {{"video cloud", {"DbState", "identity"}, register_video_cloud},
                    {"automatic team share", {"capture manager"}, start_automatic_team_share},
                    {"video upload retry and maintenance", {"video cloud", "capture manager", "orphan video-only files"}, start_video_upkeep, module::Phase::Last}},
          .settings = {"auto_team_share_enabled"},
          .listen = listen,
          .follow_ups = {auto_share_target()}};
}

}  // namespace quil::team_share
