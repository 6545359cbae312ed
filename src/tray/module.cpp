#include "tray/module.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <expected>
#include <functional>
#include <optional>

#include "audio/auto_stop_watchdog.hpp"
#include "audio/capture_manager.hpp"
#include "audio/convert.hpp"
#include "audio/playback.hpp"
#include "audio/recording.hpp"
#include "audio/system_capture.hpp"
#include "audio/vad_orchestrator.hpp"
#include "audio/virtual_mic.hpp"
#include "calendar/commands.hpp"
#include "calendar/optout.hpp"
#include "calendar/people.hpp"
#include "calendar/system_calendar.hpp"
#include "db/db.hpp"
#include "db/preference_accessors.hpp"
#include "detection/auto_recorded.hpp"
#include "detection/calendar_autorecord.hpp"
#include "detection/monitor.hpp"
#include "detection/notify.hpp"
#include "detection/service.hpp"
#include "google/service.hpp"
#include "tray/menu.hpp"
#include "util/log.hpp"

namespace quil::tray {
namespace {

using module::StepResult;

// A linked account's event as the tray shows it: an all-day event keeps
// its plain dates, which the tray's rules read as such.
calendar::CalendarEvent tray_event(const google::GoogleCalendarEvent& event) {
  calendar::CalendarEvent out{.id = event.id, .title = event.title, .description = event.description,
                              .start = event.start_time, .end = event.end_time, .conference_url = event.meeting_url};
  for (const std::string& email : event.attendees) {
    calendar::Attendee attendee{.email = email};
    std::string key = email;
    for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (auto name = event.attendee_names.find(key); name != event.attendee_names.end()) attendee.display_name = name->second;
    if (auto photo = event.attendee_photos.find(key); photo != event.attendee_photos.end()) attendee.photo_url = photo->second;
    out.attendees.push_back(std::move(attendee));
  }
  return out;
}
tray::TrayServices tray_services(module::StartupContext& c) {
  tray::TrayServices services;
  auto* choices = c.handoff().find<TrayChoices>();
  if (choices != nullptr) services.fetch_events = choices->events;
  if (!services.fetch_events) {
    // The linked Google accounts' upcoming events; nothing while no account
    // is linked.
    services.fetch_events = [google = c.try_state<google::GoogleCalendarState>(),
                             db = c.db()](int hours) -> std::expected<std::optional<std::vector<calendar::CalendarEvent>>, std::string> {
      if (google == nullptr) return std::nullopt;
      {
        auto held = google->lock();
        if (!held) return std::unexpected("Lock error: " + held.error().message());
        if (!(*held)->has_accounts()) return std::nullopt;
      }
      auto events = google::upcoming_events(*google, *db, static_cast<uint32_t>(std::max(hours, 0)));
      if (!events) return std::unexpected(events.error().text());
      std::vector<calendar::CalendarEvent> out;
      out.reserve(events->size());
      for (const auto& event : *events) out.push_back(tray_event(event));
      return out;
    };
  }
  // The desktop calendar's events join the Google ones while its switch is on.
  services.fetch_events = detection::upcoming_with_desktop_calendar(
      std::move(services.fetch_events), c.try_state<calendar::CalendarClientState>());
  services.notify = [&app = c, platform = c.platform()](std::string_view title, std::string_view body) {
    if (platform->notification == nullptr) return;
    app.spawn([platform, title = std::string(title), body = std::string(body)] {
      (void)platform->notification->send(title, body);
    });
  };
  services.open_link = [platform = c.platform()](const std::string& link) -> std::expected<void, std::string> {
    if (!platform->launcher) return std::unexpected(std::string("no desktop launcher"));
    return platform->launcher->open_link(link);
  };
  // The event's "never record or use" switch, flipped.
  services.toggle_optout = [db = c.db()](const std::string& event_id) -> std::expected<void, std::string> {
    auto held = db->lock();
    if (!held) return std::unexpected(db::lock_error_text(held.error()));
    auto opted = calendar::is_opted_out(**held, event_id);
    if (!opted) return std::unexpected(opted.error().message());
    auto set = calendar::set_optout(**held, event_id, !*opted, std::nullopt);
    if (!set) return std::unexpected(set.error().message());
    return {};
  };
  return services;
}
// The tray starts with its idle look; a tray that cannot be built ends
// start-up with its error, before the meeting monitors and the reminder.
// Recording starts and stops then reach the tray's icon and menu too.
StepResult build_tray(module::StartupContext& c) {
  const auto& tray = c.platform()->tray;
  if (tray == nullptr) return std::unexpected(module::StepError{module::StepError::Kind::Returned, "no tray icon"});
  if (auto set = tray->set_status(false, audio::kTrayIdleTooltip); !set) {
    return std::unexpected(module::StepError{module::StepError::Kind::Returned, set.error().message()});
  }
  auto* choices = c.handoff().find<TrayChoices>();
  std::shared_ptr<tray::TrayIconView> view =
      choices != nullptr && choices->make_view ? choices->make_view(c.host().app_handle()) : nullptr;
  if (view == nullptr) view = std::make_shared<tray::RecordedTrayView>();
  auto& icon = c.manage_new<tray::Tray>(c.host().app_handle(), std::move(view), tray_services(c));
  icon.start();
  if (auto* hooks = c.try_state<audio::RecordingHooks>()) {
    hooks->update_tray = [look = std::move(hooks->update_tray), &icon](bool recording) {
      if (look) look(recording);
      icon.recording_changed(recording);
    };
  }
  return {};
}

}  // namespace

module::Module descriptor() {
  return {.name = "tray",
          .commands = {register_commands},
          .steps = {{"tray", {"capture manager", "Google accounts", "desktop calendar switch", "updater", "interrupted recordings"}, build_tray,
                     module::Phase::Last}},
          .settings = {"tray_show_meeting_name", "tray_show_no_invitee_events"}};
}

}  // namespace quil::tray
