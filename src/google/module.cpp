#include "google/module.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <expected>
#include <functional>
#include <optional>

#include "calendar/commands.hpp"
#include "calendar/optout.hpp"
#include "calendar/people.hpp"
#include "calendar/system_calendar.hpp"
#include "google/commands.hpp"
#include "google/service.hpp"
#include "security/commands.hpp"
#include "security/encryption.hpp"
#include "security/key_manager.hpp"
#include "security/module.hpp"
#include "security/policy.hpp"
#include "security/sync_key.hpp"
#include "util/log.hpp"
#include "util/private_files.hpp"
#include "util/signal_stack.hpp"
#include "util/thread_name.hpp"

namespace quil::google {
namespace {

using module::StepResult;

// The shared Google account client, and the secret store and services every
// short-lived client (pipeline, detection) is built over.
StepResult register_google_accounts(module::StartupContext& c) {
  google::GoogleServices services;
  if (auto endpoints = google::GoogleEndpoints::from_env()) {
    services.endpoints = std::move(*endpoints);
  } else {
    util::logger("quil::app")->warn("Google endpoints: {}; using Google's own", endpoints.error());
  }
  if (auto launcher = c.platform()->launcher) {
    services.open_browser = [launcher](const std::string& url) { return launcher->open_link(url); };
  }
  // Attendees' names and photos: the accounts' contacts and directories,
  // through the process's six-hour cache.
  services.contacts = [](const std::vector<std::string>& tokens) {
    google::ContactsMap out;
    for (auto& [email, info] : calendar::fetch_contact_info_map(tokens)) {
      out.emplace(email, google::ContactInfo{info.display_name, info.photo_url});
    }
    return out;
  };
  google::GoogleCalendarClient::set_process_defaults(security::startup_keys(c), services);
  auto& state = c.manage_new<google::GoogleCalendarState>(google::GoogleCalendarClient::load(security::startup_keys(c), services));
  // The calendar commands reach Google through this: the shared client for
  // whether an account is linked, a fresh client for each read.
  c.manage_new<calendar::CalendarSources>(calendar::CalendarSources{
      .connected = [&state]() -> std::expected<bool, std::string> {
        auto held = state.lock();
        if (!held) return std::unexpected("Lock error: " + held.error().message());
        return (*held)->has_accounts();
      },
      .fresh = [](std::vector<std::string> selected_ids) -> std::unique_ptr<calendar::CalendarProvider> {
        auto client = std::make_unique<google::GoogleCalendarClient>(google::GoogleCalendarClient::create());
        client->set_selected_ids(std::move(selected_ids));
        return client;
      }});
  return {};
}

}  // namespace

module::Module descriptor() {
  return {.name = "google",
          .commands = {register_commands},
          .steps = {{"Google accounts", {"secret store"}, register_google_accounts}}};
}

}  // namespace quil::google
