// The tray menu as data: every entry with its id, label and kind, built
// whole from the state it shows. The tray icon renders it (the desktop's
// StatusNotifierItem menu) and, where no tray is shown, the main window
// offers the same entries. Pure; thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tray/logic.hpp"
#include "util/json.hpp"

namespace quil::tray {

// The five switches the tray reads (preference keys in comments).
struct TrayPrefs {
  bool show_meeting_name = true;        // tray_show_meeting_name
  bool show_no_invitee_events = true;   // tray_show_no_invitee_events
  bool auto_record_calendar = false;    // auto_record_calendar
  bool auto_record_meeting_apps = false;  // auto_record_meeting_apps
  bool auto_stop_on_calendar_end = true;  // auto_stop_on_calendar_end
};

struct MenuEntry {
  enum class Kind { Item, Disabled, Check, Submenu, Separator };
  Kind kind = Kind::Item;
  std::string id;  // empty for headers, separators and submenus
  std::string label;
  bool checked = false;     // Check
  bool link_icon = false;   // the meeting-link entry carries its icon
  std::vector<MenuEntry> children;  // Submenu

  bool operator==(const MenuEntry&) const = default;
};

struct MenuState {
  bool recording = false;
  // The running recording's start, when known.
  std::optional<Instant> recording_started;
  Instant now{};
  UtcOffset zone;
  bool calendar_connected = false;
  std::span<const CalendarEvent> events;
  TrayPrefs prefs;
  bool autostart = false;
  std::string version;
};

// The record entry, the calendar section (today's meetings, each followed
// by its "Google Meet に参加" entry when its link is https, or by the link
// as disabled text when it is anything else; or the entry that connects a
// calendar), the app, voice-input and settings entries,
// feedback, update check, version and quit; see tray/menu.hpp for what
// each does.
std::vector<MenuEntry> build_tray_menu(const MenuState& state);

// "新しい会議", "録音を停止", or "録音を停止 (MM:SS)" with minutes not
// wrapped into hours.
std::string record_label(bool recording, std::optional<Instant> started, Instant now);

// [{"kind":"item"|"disabled"|"check"|"submenu"|"separator","id","label",
// "checked","children"}], for the main window's stand-in menu.
OrderedJson to_json(std::span<const MenuEntry> entries);

// Whether text is an https URL with a host: read as a URL (scheme, "//",
// authority), never matched by its prefix; white space and control
// characters anywhere make it no link.
bool is_https_link(std::string_view text);

// Where the pop-up's top-left corner goes for an icon at (x, y) of size
// (w, h), all in logical points: centred under the icon, never left of 0
// nor above 28.
struct PopupPlace {
  double x = 0, y = 0;
  bool operator==(const PopupPlace&) const = default;
};
PopupPlace popup_position(double icon_x, double icon_y, double icon_w, double icon_h);

}  // namespace quil::tray
