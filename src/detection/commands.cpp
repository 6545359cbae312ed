#include "detection/commands.hpp"

#include "command/command.hpp"
#include "db/preference_accessors.hpp"
#include "detection/monitor.hpp"
#include "detection/preference_accessors.hpp"
#include "detection/scan.hpp"
#include "detection/service.hpp"

namespace quil::detection {

void register_commands(CommandTable& table) {
  table.at_once("meeting_detect_known_targets", kNothing,
                [](CallContext&) -> CommandResult { return OrderedJson(known_targets()); });
  table.at_once("meeting_detect_excluded_get", kStore, [](CallContext& c) -> CommandResult {
    auto held = c.state<db::DbState>().lock();
    if (!held) return std::unexpected(CommandError{ErrorKind::Storage, "DB lock error: " + held.error().message()});
    auto list = detection::get_meeting_detect_excluded(**held);
    if (!list) return std::unexpected(list.error());
    return OrderedJson(*list);
  });
  table.at_once("meeting_detect_excluded_set", kStore, [](CallContext& c) -> CommandResult {
    auto values = c.arg<std::vector<std::string>>("values");
    auto held = c.state<db::DbState>().lock();
    if (!held) return std::unexpected(CommandError{ErrorKind::Storage, "DB lock error: " + held.error().message()});
    if (auto stored = detection::set_meeting_detect_excluded(**held, values); !stored) return std::unexpected(stored.error());
    return OrderedJson(nullptr);
  });
  table.at_once("start_app_monitor", kLive, [](CallContext& c) -> CommandResult {
    if (auto* watchers = c.try_state<MeetingWatchers>()) watchers->start_app_monitor();
    return OrderedJson(nullptr);
  });
  // The user answered "not this time" to the offer for a calendar event:
  // neither recorder starts it, nor offers it again, also after a restart.
  table.at_once("meeting_detect_decline_event", kStore, [](CallContext& c) -> CommandResult {
    auto event_id = c.arg<std::string>("eventId");
    if (event_id.empty()) return std::unexpected(CommandError{ErrorKind::InvalidInput, "eventId must not be empty"});
    mark_event_outcome(c.try_state<AutoRecordedEventsState>(), event_id, AutoRecordOutcome::Declined);
    return OrderedJson(nullptr);
  });
  table.when_done("is_meeting_app_running", kNothing, [](CallContext&) -> CommandResult {
    return OrderedJson(detect_meeting_app().kind != DetectedMeetingApp::Kind::None);
  });
}

}  // namespace quil::detection
