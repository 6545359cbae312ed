#include "integrations/gdrive_module.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "integrations/gdrive_commands.hpp"
#include "pal/launcher.hpp"
#include "pal/platform.hpp"
#include "security/key_manager.hpp"
#include "util/log.hpp"

namespace quil::integrations {
namespace {

// What an export needs from the running application; the listener, wired
// once per process, sees it only while that application lives.
struct GDriveFollowUps {
  std::optional<security::KeyManager> keys;
  std::function<db::Result<db::Connection>()> open;
  std::function<void(std::function<void()>)> spawn;
};

std::mutex gdrive_follow_ups_mutex;
std::weak_ptr<GDriveFollowUps> gdrive_follow_ups_current;

std::shared_ptr<GDriveFollowUps> gdrive_follow_ups() {
  std::lock_guard lock(gdrive_follow_ups_mutex);
  return gdrive_follow_ups_current.lock();
}

}  // namespace

module::StepResult start_gdrive(module::StartupContext& c) {
  google::BrowserOpener opener;
  if (auto launcher = c.platform()->launcher) {
    opener = [launcher](const std::string& url) { return launcher->open_link(url); };
  }
  // A sign-in that ends while the application quits still stores its
  // expiry: the shared store stays until the sign-ins are joined.
  c.manage(std::make_shared<DriveSignIns>(std::move(opener), std::shared_ptr<void>(c.db())));
  std::optional<security::KeyManager> keys;
  if (auto* state = c.try_state<security::KeyManagerState>()) {
    if (auto held = state->lock()) keys = **held;
  }
  auto follow_ups = std::make_shared<GDriveFollowUps>(GDriveFollowUps{
      .keys = std::move(keys),
      .open = c.own_connection(),
      .spawn = [&c](std::function<void()> f) { c.spawn_long(std::move(f)); }});
  c.manage(follow_ups);
  std::lock_guard lock(gdrive_follow_ups_mutex);
  gdrive_follow_ups_current = follow_ups;
  return {};
}

void listen_for_gdrive_exports(meetings::RecordEvents& events) {
  events.subscribe("gdrive export", [](const meetings::RecordEvent& e) -> std::expected<void, std::string> {
    if (e.change != meetings::RecordChange::MeetingReady || !e.view.exists) return {};
    // A meeting another device made ready was exported from that device.
    if (e.origin == meetings::NotesOrigin::Synced) return {};
    const std::shared_ptr<GDriveFollowUps> app = gdrive_follow_ups();
    if (!app || !app->keys) return {};
    app->spawn([keys = *app->keys, open = app->open, meeting_id = e.meeting_id] {
      auto services = DriveServices::from_env();
      if (!services) {
        return util::logger("quil::integrations::gdrive")->warn("[GDrive] Google endpoints: {}", services.error());
      }
      auto conn = open();
      if (!conn) {
        return util::logger("quil::integrations::gdrive")->warn("[GDrive] DB init failed: {}", conn.error().message());
      }
      auto_export_to_gdrive(std::move(*conn), meeting_id, keys, *services);
    });
    return {};
  });
}

}  // namespace quil::integrations
