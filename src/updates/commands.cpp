#include "updates/commands.hpp"

#include <fmt/format.h>

#include "audio/capture_manager.hpp"
#include "util/guarded.hpp"
#include "util/json_fields.hpp"
#include "util/log.hpp"

namespace quil::updates {
namespace {

auto commands_log() { return util::logger("quil::updates"); }

std::string say(const char* sentence, std::string_view detail) { return fmt::format(fmt::runtime(sentence), detail); }

std::expected<Updater, CommandError> obtain(UpdateService& service) {
  if (!service.config) return std::unexpected(CommandError{ErrorKind::NotConfigured, say(kInitFailed, "no update configuration")});
  auto config = service.config();
  if (!config) return std::unexpected(CommandError{ErrorKind::NotConfigured, say(kInitFailed, config.error())});
  return Updater(std::move(*config));
}

UpdateService* find_service(CallContext& c) { return c.try_state<UpdateService>(); }

constexpr std::string_view kNotRegistered = "updater service is not registered";
CommandError not_registered() {
  return CommandError{ErrorKind::NotConfigured, say(kInitFailed, kNotRegistered), "unavailable"};
}

}  // namespace

bool capture_is_recording(util::Guarded<audio::CaptureManager>* capture) {
  if (capture == nullptr) return false;
  auto held = capture->lock();
  if (!held) return false;
  return (*held)->state().kind == audio::CaptureState::Kind::Recording;
}

OrderedJson to_json(const UpdateStatus& status) {
  return QUIL_JSON_FIELDS(status, available, version, current);
}

std::string app_version() { return QUIL_VERSION; }

std::expected<UpdateStatus, CommandError> check_update(UpdateService& service) {
  std::string current = app_version();
  auto updater = obtain(service);
  if (!updater) return std::unexpected(updater.error());
  auto offered = updater->check();
  if (!offered) return std::unexpected(CommandError(say(kCheckFailed, offered.error())));
  if (!*offered) return UpdateStatus{.available = false, .version = std::nullopt, .current = current};
  return UpdateStatus{.available = true, .version = (*offered)->version, .current = current};
}

std::expected<void, CommandError> install_update(UpdateService& service) {
  if (service.is_recording && service.is_recording()) {
    return std::unexpected(CommandError{ErrorKind::Conflict, kRefusedWhileRecording});
  }
  std::unique_lock installing(service.install_lock, std::try_to_lock);
  if (!installing.owns_lock()) return std::unexpected(CommandError{ErrorKind::Busy, kInstallRunning});
  auto updater = obtain(service);
  if (!updater) return std::unexpected(updater.error());
  auto offered = updater->check();
  if (!offered) return std::unexpected(CommandError(say(kCheckFailed, offered.error())));
  if (!*offered) return std::unexpected(CommandError(kAlreadyLatest));
  if (auto installed = updater->download_and_install(**offered); !installed) {
    return std::unexpected(CommandError(say(kInstallFailed, installed.error())));
  }
  auto announce = [] { commands_log()->info("updater: update installed via Settings — restarting"); };
  if (!restart_unless_recording(service, updater->installed_program(), announce)) {
    return std::unexpected(CommandError(kInstalledForNextStart));
  }
  return {};
}

bool restart_unless_recording(UpdateService& service, const std::filesystem::path& program,
                              const std::function<void()>& announce) {
  // The download may take minutes; the rule holds until the restart itself.
  if (service.is_recording && service.is_recording()) {
    commands_log()->info("updater: update installed; a recording is running, so it starts next time");
    return false;
  }
  if (announce) announce();
  if (service.restart) service.restart(program);
  return true;
}

void register_commands(CommandTable& table) {
  // Both wait on the network: answered when done, off the main thread.
  table.when_done("cmd_check_update", kNothing, [](CallContext& c) -> CommandResult {
    UpdateService* service = find_service(c);
    if (service == nullptr) return std::unexpected(not_registered());
    auto status = check_update(*service);
    if (!status) return std::unexpected(status.error());
    return to_json(*status);
  });
  table.when_done("cmd_install_update", kFiles, [](CallContext& c) -> CommandResult {
    UpdateService* service = find_service(c);
    if (service == nullptr) return std::unexpected(not_registered());
    auto installed = install_update(*service);
    if (!installed) return std::unexpected(installed.error());
    return OrderedJson(nullptr);
  });
  table.at_once("cmd_app_version", kNothing, [](CallContext&) -> CommandResult { return OrderedJson(app_version()); });
}

}  // namespace quil::updates
