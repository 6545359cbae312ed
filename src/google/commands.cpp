#include "google/commands.hpp"

#include "command/events.hpp"
#include "google/service.hpp"

namespace quil::google {
namespace {

GoogleCalendarState& google_state(const CallContext& c) { return c.state<GoogleCalendarState>("client"); }
db::DbState& store_state(const CallContext& c) { return c.state<db::DbState>("db"); }

CommandResult status_result(const std::expected<GoogleCalendarStatus, CommandError>& s) {
  if (!s) return std::unexpected(s.error());
  return to_json(*s);
}

}  // namespace

void register_commands(CommandTable& table) {
  table.at_once("google_calendar_status", kSecrets,
                [](CallContext& c) { return status_result(status(google_state(c))); });
  table.at_once("google_calendar_disable_gmail", kSecrets, [](CallContext& c) {
    auto email = c.arg<std::string>("email");
    return status_result(disable_gmail(google_state(c), email));
  });
  table.at_once("google_calendar_enable_gmail", kNothing, [](CallContext& c) -> CommandResult {
    (void)c.arg<std::string>("email");
    return std::unexpected(CommandError{ErrorKind::NotPermitted, "Gmail 連携は現在無効です"});
  });
  // The browser wait may last minutes: these run by themselves.
  table.when_done("google_calendar_connect", kSecrets | kStore, [](CallContext& c) {
    auto hint = c.arg<std::optional<std::string>>("loginHint");
    auto linked = connect(google_state(c), store_state(c), hint, pending_connects_token());
    if (linked) c.events().emit(kAccountsChangedEvent, nullptr);
    return status_result(std::move(linked));
  });
  table.when_done("google_calendar_disconnect", kSecrets | kStore, [](CallContext& c) {
    auto email = c.arg<std::string>("email");
    auto unlinked = disconnect(google_state(c), store_state(c), email);
    if (unlinked) c.events().emit(kAccountsChangedEvent, nullptr);
    return status_result(std::move(unlinked));
  });
  table.when_done("list_google_calendars", kSecrets, [](CallContext& c) -> CommandResult {
    auto entries = list_google_calendars(google_state(c));
    if (!entries) return std::unexpected(entries.error());
    OrderedJson out = OrderedJson::array();
    for (const auto& e : *entries) out.push_back(to_json(e));
    return out;
  });
  table.when_done("google_calendar_events", kSecrets | kStore, [](CallContext& c) -> CommandResult {
    auto hours = c.arg<uint32_t>("hours");
    auto events = upcoming_events(google_state(c), store_state(c), hours);
    if (!events) return std::unexpected(events.error());
    return to_json(*events);
  });
}

}  // namespace quil::google
