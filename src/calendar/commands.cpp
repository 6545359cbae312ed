#include "calendar/commands.hpp"

#include <algorithm>
#include <chrono>

#include "calendar/cache.hpp"
#include "calendar/context.hpp"
#include "calendar/optout.hpp"
#include "calendar/preference_accessors.hpp"
#include "calendar/system_calendar.hpp"
#include "db/db.hpp"
#include "db/preference_accessors.hpp"
#include "util/log.hpp"

namespace quil::calendar {
namespace {

auto commands_log() { return util::logger("quil::calendar"); }

// Runs f on the locked shared connection; "DB lock error: {}" (Storage).
// The cache and the opt-outs are this device's store: their failures are
// Storage too.
template <class F>
auto with_calendar_store(CallContext& c, F&& f) -> decltype(f(std::declval<db::Connection&>())) {
  auto held = c.state<db::DbState>().lock();
  if (!held) return std::unexpected(CommandError{ErrorKind::Storage, "DB lock error: " + held.error().message()});
  return f(**held);
}

std::expected<bool, std::string> calendar_connected(CallContext& c) {
  const CalendarSources* sources = c.try_state<CalendarSources>();
  if (sources == nullptr || !sources->connected) return false;
  return sources->connected();
}

// Today's events from a fresh source over the selected calendars, read
// without holding the store's lock while the source answers.
std::expected<std::vector<CalendarEvent>, CommandError> calendar_fetch_today(CallContext& c) {
  auto ids = with_calendar_store(c, [](db::Connection& conn) -> std::expected<std::vector<std::string>, CommandError> {
    return calendar::get_calendar_selected_ids(conn).value_or(std::vector<std::string>{});
  });
  if (!ids) return std::unexpected(ids.error());
  const CalendarSources* sources = c.try_state<CalendarSources>();
  if (sources == nullptr || !sources->fresh) {
    return std::unexpected(
        CommandError{ErrorKind::NotConfigured, "calendar API error: not connected: Google Calendar is not connected"});
  }
  auto source = sources->fresh(std::move(*ids));
  auto events = source->list_events_today();
  if (!events) return std::unexpected(command_error(events.error()).prefixed("calendar API error: "));
  return std::move(*events);
}

// Stores the fetched events under "google", in order, up to the first failing write.
std::expected<void, CommandError> calendar_store_fetched(CallContext& c, const std::vector<CalendarEvent>& events) {
  return with_calendar_store(c, [&](db::Connection& conn) -> std::expected<void, CommandError> {
    for (const CalendarEvent& e : events) {
      if (auto done = upsert_event(conn, "google", e); !done) {
        commands_log()->warn("calendar cache write failed: {}", done.error().message());
        break;
      }
    }
    return {};
  });
}

OrderedJson calendar_optional_event(const std::optional<CalendarEvent>& event) {
  return event ? event_to_json(*event) : OrderedJson(nullptr);
}

CommandResult calendar_null_or(std::expected<void, CommandError> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return OrderedJson(nullptr);
}

CommandResult calendar_get_event_context(CallContext& c) {
  const auto event_id = c.arg<std::string>("eventId");
  auto connected = calendar_connected(c);
  if (!connected) return std::unexpected(connected.error());
  if (!*connected) return std::unexpected(CommandError{ErrorKind::NotConfigured, "Google Calendar is not connected"});
  auto cached = with_calendar_store(c, [&](db::Connection& conn) -> std::expected<std::optional<CalendarEvent>, CommandError> {
    auto read = get_cached_event(conn, event_id);
    if (!read) return std::unexpected(CommandError{ErrorKind::Storage, "cache read error: " + read.error().message()});
    return std::move(*read);
  });
  if (!cached) return std::unexpected(cached.error());
  std::optional<CalendarEvent> event = std::move(*cached);
  if (!event) {
    auto today = calendar_fetch_today(c);
    if (!today) return std::unexpected(today.error());
    if (auto stored = calendar_store_fetched(c, *today); !stored) return std::unexpected(stored.error());
    auto found = std::ranges::find(*today, event_id, &CalendarEvent::id);
    if (found == today->end()) {
      return std::unexpected(CommandError{ErrorKind::NotFound, "event " + event_id + " not found in today's calendar"});
    }
    event = std::move(*found);
  }
  return event_context_to_json(basic_event_context(std::move(*event)));
}

CommandResult calendar_get_active_event(CallContext& c) {
  auto connected = calendar_connected(c);
  if (!connected) return std::unexpected(connected.error());
  if (!*connected) return OrderedJson(nullptr);
  const auto now = std::chrono::system_clock::now();
  auto cached = with_calendar_store(c, [&](db::Connection& conn) -> std::expected<std::vector<CalendarEvent>, CommandError> {
    auto today = get_cached_events_today(conn, now);
    if (!today) {
      commands_log()->warn("calendar cache read failed: {}", today.error().message());
      return std::vector<CalendarEvent>{};
    }
    if (today->empty()) return std::move(*today);
    // A meeting that began before midnight and still runs is one of today's
    // events as the source answers them, so the cache answers it too.
    auto running = get_cached_events_running_from_before_today(conn, now);
    if (!running) {
      commands_log()->warn("calendar cache read failed: {}", running.error().message());
      return std::move(*today);
    }
    running->insert(running->end(), std::make_move_iterator(today->begin()), std::make_move_iterator(today->end()));
    return std::move(*running);
  });
  if (!cached) return std::unexpected(cached.error());
  if (!cached->empty()) return calendar_optional_event(find_active_in_list(*cached, now));
  auto today = calendar_fetch_today(c);
  if (!today) return std::unexpected(today.error());
  if (auto stored = calendar_store_fetched(c, *today); !stored) return std::unexpected(stored.error());
  return calendar_optional_event(find_active_in_list(*today, now));
}

}  // namespace

bool is_calendar_default_behavior(std::string_view value) {
  return value == "always" || value == "never" || value == "ask";
}

namespace {

// The calendar settings: chosen calendars, the sensitive-title rule, the default.
void register_calendar_setting_commands(CommandTable& table) {
  table.at_once("calendar_selected_ids_set", kStore, [](CallContext& c) -> CommandResult {
    auto values = c.arg<std::vector<std::string>>("values");
    return with_calendar_store(c, [&](db::Connection& conn) { return calendar_null_or(calendar::set_calendar_selected_ids(conn, values)); });
  });
  table.at_once("calendar_selected_ids_get", kStore, [](CallContext& c) -> CommandResult {
    return with_calendar_store(c, [](db::Connection& conn) -> CommandResult {
      auto ids = calendar::get_calendar_selected_ids(conn);
      if (!ids) return std::unexpected(ids.error());
      return OrderedJson(*ids);
    });
  });
  table.at_once("calendar_sensitive_regex_set", kStore, [](CallContext& c) -> CommandResult {
    auto value = c.arg<std::string>("value");
    if (!value.empty()) {
      if (auto error = sensitive_pattern_error(value)) {
        return std::unexpected(CommandError{ErrorKind::InvalidInput, "invalid regex: " + *error});
      }
    }
    return with_calendar_store(c, [&](db::Connection& conn) { return calendar_null_or(calendar::set_calendar_sensitive_regex(conn, value)); });
  });
  table.at_once("calendar_sensitive_regex_get", kStore, [](CallContext& c) -> CommandResult {
    return with_calendar_store(c, [](db::Connection& conn) -> CommandResult {
      auto pattern = calendar::get_calendar_sensitive_regex(conn);
      if (!pattern) return std::unexpected(pattern.error());
      return OrderedJson(*pattern);
    });
  });
  table.at_once("calendar_default_behavior_set", kStore, [](CallContext& c) -> CommandResult {
    auto value = c.arg<std::string>("value");
    if (!is_calendar_default_behavior(value)) {
      return std::unexpected(CommandError{ErrorKind::InvalidInput, "invalid calendar_default_behavior value: " + value});
    }
    return with_calendar_store(c, [&](db::Connection& conn) { return calendar_null_or(calendar::set_calendar_default_behavior(conn, value)); });
  });
  table.at_once("calendar_default_behavior_get", kStore, [](CallContext& c) -> CommandResult {
    return with_calendar_store(c, [](db::Connection& conn) -> CommandResult {
      auto behavior = calendar::get_calendar_default_behavior(conn);
      if (!behavior) return std::unexpected(behavior.error());
      return OrderedJson(*behavior);
    });
  });
}

// Opting events out, an event's context, and the desktop calendar's commands.
void register_calendar_event_commands(CommandTable& table) {
  table.at_once("calendar_optout_ids", kStore, [](CallContext& c) -> CommandResult {
    auto ids = c.arg<std::vector<std::string>>("eventIds");
    return with_calendar_store(c, [&](db::Connection& conn) -> CommandResult {
      OrderedJson out = OrderedJson::array();
      for (const auto& id : ids) {
        auto opted = is_opted_out(conn, id);
        if (!opted) return std::unexpected(CommandError{ErrorKind::Storage, "optout check error: " + opted.error().message()});
        if (*opted) out.push_back(id);
      }
      return out;
    });
  });
  table.at_once("calendar_set_optout", kStore, [](CallContext& c) -> CommandResult {
    auto [id, optout, reason] = c.args<std::string, bool, std::optional<std::string>>("eventId", "optout", "reason");
    return with_calendar_store(c, [&](db::Connection& conn) -> CommandResult {
      if (auto done = set_optout(conn, id, optout, reason); !done) {
        return std::unexpected(CommandError{ErrorKind::Storage, "optout error: " + done.error().message()});
      }
      return OrderedJson(nullptr);
    });
  });
  // The two that may ask Google run beside other calls: the store's lock is
  // taken one step at a time and never while Google answers.
  table.when_done("calendar_get_event_context", kStore, calendar_get_event_context);
  table.when_done("calendar_get_active_event", kStore, calendar_get_active_event);
  register_system_calendar_commands(table);
}

}  // namespace

void register_commands(CommandTable& table) {
  register_calendar_setting_commands(table);
  register_calendar_event_commands(table);
}

}  // namespace quil::calendar
