#include "integrations/gdrive_module.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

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
  std::function<std::optional<security::KeyManager>()> keys;
  std::function<db::Result<db::Connection>()> open;
  std::function<void(std::function<void()>)> spawn;
};

std::mutex gdrive_follow_ups_mutex;
std::weak_ptr<GDriveFollowUps> gdrive_follow_ups_current;

std::shared_ptr<GDriveFollowUps> gdrive_follow_ups() {
  std::lock_guard lock(gdrive_follow_ups_mutex);
  return gdrive_follow_ups_current.lock();
}

// The meetings whose notes were generated here and not yet exported: a
// re-run that makes a meeting ready with the notes it had (its notes step
// failed) uploads nothing, a re-run with new notes uploads them.
std::mutex gdrive_fresh_mutex;
std::set<std::string, std::less<>> gdrive_fresh_notes;

void gdrive_note_fresh(const std::string& meeting_id) {
  std::lock_guard lock(gdrive_fresh_mutex);
  gdrive_fresh_notes.insert(meeting_id);
}

// Whether the meeting had fresh notes; they count as exported from now on.
bool gdrive_take_fresh(std::string_view meeting_id) {
  std::lock_guard lock(gdrive_fresh_mutex);
  auto found = gdrive_fresh_notes.find(meeting_id);
  if (found == gdrive_fresh_notes.end()) return false;
  gdrive_fresh_notes.erase(found);
  return true;
}

}  // namespace

void install_gdrive_exports(CommandHost& host, std::function<db::Result<db::Connection>()> open,
                            std::function<void(std::function<void()>)> spawn) {
  StateRegistry& states = host.states();
  auto follow_ups = std::make_shared<GDriveFollowUps>(GDriveFollowUps{
      .keys = [&states]() -> std::optional<security::KeyManager> {
        if (auto* state = states.find<security::KeyManagerState>()) {
          if (auto held = state->lock()) return **held;
        }
        return std::nullopt;
      },
      .open = std::move(open),
      .spawn = std::move(spawn)});
  states.manage(follow_ups);
  std::lock_guard lock(gdrive_follow_ups_mutex);
  gdrive_follow_ups_current = follow_ups;
}

module::StepResult start_gdrive(module::StartupContext& c) {
  google::BrowserOpener opener;
  if (auto launcher = c.platform()->launcher) {
    opener = [launcher](const std::string& url) { return launcher->open_link(url); };
  }
  // A sign-in that ends while the application quits still stores its
  // expiry: the shared store stays until the sign-ins are joined.
  c.manage(std::make_shared<DriveSignIns>(std::move(opener), std::shared_ptr<void>(c.db())));
  module::StartupContext& app = c;
  install_gdrive_exports(c.host(), c.own_connection(), [&app](std::function<void()> f) { app.spawn_long(std::move(f)); });
  return {};
}

void listen_for_gdrive_exports(meetings::RecordEvents& events) {
  events.subscribe("gdrive export", [](const meetings::RecordEvent& e) -> std::expected<void, std::string> {
    if (e.change == meetings::RecordChange::NotesStored) {
      if (e.origin == meetings::NotesOrigin::Generated) gdrive_note_fresh(e.meeting_id);
      return {};
    }
    if (e.change == meetings::RecordChange::Deleted) {
      (void)gdrive_take_fresh(e.meeting_id);
      return {};
    }
    if (e.change != meetings::RecordChange::MeetingReady || !gdrive_take_fresh(e.meeting_id)) return {};
    if (!e.view.exists || e.view.in_trash()) return {};
    // A meeting another device made ready was exported from that device.
    if (e.origin == meetings::NotesOrigin::Synced) return {};
    const std::shared_ptr<GDriveFollowUps> app = gdrive_follow_ups();
    if (!app) return {};
    app->spawn([app, meeting_id = e.meeting_id] {
      const std::optional<security::KeyManager> keys = app->keys();
      if (!keys) return;
      auto services = DriveServices::from_env();
      if (!services) {
        return util::logger("quil::integrations::gdrive")->warn("[GDrive] Google endpoints: {}", services.error());
      }
      auto conn = app->open();
      if (!conn) {
        return util::logger("quil::integrations::gdrive")->warn("[GDrive] DB init failed: {}", conn.error().message());
      }
      auto_export_to_gdrive(std::move(*conn), meeting_id, *keys, *services);
    });
    return {};
  });
}

}  // namespace quil::integrations
