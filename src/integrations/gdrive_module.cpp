#include "integrations/gdrive_module.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "integrations/gdrive_commands.hpp"
#include "meetings/follow_ups.hpp"
#include "pal/launcher.hpp"
#include "pal/platform.hpp"
#include "security/key_manager.hpp"
#include "util/log.hpp"

namespace quil::integrations {
namespace {

// What an export needs from the running application, kept as its managed
// state.
struct GDriveFollowUps {
  std::function<std::optional<security::KeyManager>()> keys;
  std::function<db::Result<db::Connection>()> open;
};

std::expected<void, CommandError> drive_document_step(const module::FollowUpCall& call,
                                                     const meetings::FinishedMeeting& meeting) {
  const auto* app = call.host.states().find<GDriveFollowUps>();
  if (app == nullptr) return {};
  const std::optional<security::KeyManager> keys = app->keys();
  if (!keys) return {};
  auto log = util::logger("quil::integrations::gdrive");
  auto services = DriveServices::from_env();
  if (!services) {
    log->warn("[GDrive] Google endpoints: {}", services.error());
    return std::unexpected(CommandError{ErrorKind::NotConfigured, services.error()});
  }
  auto conn = app->open();
  if (!conn) {
    log->warn("[GDrive] DB init failed: {}", conn.error().message());
    return std::unexpected("DB init failed: " + conn.error().message());
  }
  return auto_export_to_gdrive(std::move(*conn), meeting.meeting_id, *keys, *services);
}

}  // namespace

void install_gdrive_exports(CommandHost& host, std::function<db::Result<db::Connection>()> open) {
  StateRegistry& states = host.states();
  auto follow_ups = std::make_shared<GDriveFollowUps>(GDriveFollowUps{
      .keys = [&states]() -> std::optional<security::KeyManager> {
        if (auto* state = states.find<security::KeyManagerState>()) {
          if (auto held = state->lock()) return **held;
        }
        return std::nullopt;
      },
      .open = std::move(open)});
  states.manage(std::move(follow_ups));
}

module::StepResult start_gdrive(module::StartupContext& c) {
  google::BrowserOpener opener;
  if (auto launcher = c.platform()->launcher) {
    opener = [launcher](const std::string& url) { return launcher->open_link(url); };
  }
  // A sign-in that ends while the application quits still stores its
  // expiry: the shared store stays until the sign-ins are joined.
  c.manage(std::make_shared<DriveSignIns>(std::move(opener), std::shared_ptr<void>(c.db())));
  install_gdrive_exports(c.host(), c.own_connection());
  return {};
}

module::FollowUpTarget gdrive_export_target() {
  return {.id = kDriveDocumentTarget, .name = "Google Doc", .after = {"slack_message"}, .run = drive_document_step};
}

}  // namespace quil::integrations
