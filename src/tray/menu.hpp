// The tray: its icon on the desktop (a StatusNotifierItem, tray/status_notifier.hpp)
// with a title that counts down to the next meeting, the menu of
// tray/menu_model.hpp and what each entry does, the pop-up window
// "tray-popup", its own cache of the coming week's calendar events and the
// loop that refreshes them (every 15 minutes, and at once when a calendar
// account is linked or unlinked) and the title (every minute).
//
// The events come through one function the application gives the tray
// (TrayServices::fetch_events), which owns the calendar accounts and their
// tokens: the tray never holds a copy of the accounts, so it can never
// write a stale one back.
//
// Where no tray shows the icon (no StatusNotifierWatcher on the session
// bus), the main window offers the same entries (commands get_tray_menu and
// tray_menu_action) and closing the main window quits; while a tray shows
// it, closing the main window only hides it.
//
// Threads: menu entries are handled on the main thread; work that waits
// (the fetch, recording toggles, opt-outs, update checks) runs on the task
// runtime. The refresh loop runs on a thread of its own ("quil-tray"),
// stopped and joined when the Tray goes. Locks are held only for the step
// that needs them, never across a fetch.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/core.hpp"
#include "tray/menu_model.hpp"
#include "util/guarded.hpp"

namespace quil::updates {
struct UpdateService;
}

namespace quil::tray {

inline constexpr std::string_view kTrayId = "quil-tray";
inline constexpr std::string_view kIdleTooltip = "Quil — 待機中";
inline constexpr std::string_view kRecordingTooltip = "Quil — 録音中";
inline constexpr std::chrono::seconds kFirstRefreshDelay{5};
inline constexpr std::chrono::seconds kFetchPeriod{900};
inline constexpr std::chrono::seconds kTitlePeriod{60};
// The coming week, in hours.
inline constexpr int kFetchHours = 168;

// The tray's copy of the coming week's events.
struct TrayCalendarCacheInner {
  std::vector<CalendarEvent> events;  // in the calendar's order (by start)
  bool calendar_connected = false;
};
using TrayCalendarCache = util::Guarded<TrayCalendarCacheInner>;

// The icon as the desktop shows it. Every call is made on the main thread.
class TrayIconView {
 public:
  virtual ~TrayIconView() = default;
  // Replaces the whole menu; chosen entries go to the handler given to the view.
  virtual void set_menu(const std::vector<MenuEntry>& menu) = 0;
  // The text beside the icon; empty clears it.
  virtual void set_title(const std::string& title) = 0;
  virtual void set_look(bool recording, std::string_view tooltip) = 0;
  // Whether a tray on the desktop shows the icon now.
  virtual bool shown() const = 0;
};

// A view without a desktop (headless runs, tests): keeps what it was given.
class RecordedTrayView : public TrayIconView {
 public:
  explicit RecordedTrayView(bool shown = false) : shown_(shown) {}
  void set_menu(const std::vector<MenuEntry>& menu) override;
  void set_title(const std::string& title) override;
  void set_look(bool recording, std::string_view tooltip) override;
  bool shown() const override { return shown_; }

  std::vector<MenuEntry> menu() const;
  std::string title() const;
  std::pair<bool, std::string> look() const;

 private:
  mutable std::mutex mutex_;
  bool shown_;
  std::vector<MenuEntry> menu_;
  std::string title_;
  std::pair<bool, std::string> look_{false, std::string(kIdleTooltip)};
};

// The week's events: nullopt when no calendar account is connected, an
// error when the fetch failed.
using EventFetch =
    std::function<std::expected<std::optional<std::vector<CalendarEvent>>, std::string>(int hours)>;

struct TrayServices {
  EventFetch fetch_events;
  // The user's notice (title, body); fire and forget.
  std::function<void(std::string_view, std::string_view)> notify;
  // Opens a checked https link with the desktop's handler.
  std::function<std::expected<void, std::string>(const std::string&)> open_link;
  // Flips the automatic-recording opt-out of one event.
  std::function<std::expected<void, std::string>(const std::string& event_id)> toggle_optout;
  // The refresh loop's waits: the first refresh, then the calendar and the
  // title again and again.
  std::chrono::milliseconds first_refresh = kFirstRefreshDelay;
  std::chrono::milliseconds fetch_period = kFetchPeriod;
  std::chrono::milliseconds title_period = kTitlePeriod;
  // The clock and zone the title and the menu use.
  std::function<Instant()> now = [] { return std::chrono::time_point_cast<Instant::duration>(std::chrono::system_clock::now()); };
  UtcOffset zone = local_zone();
};

class Tray {
 public:
  // The view is created by the caller on the main thread; the tray calls it
  // there only. Nothing starts until start().
  Tray(shell::App& app, std::shared_ptr<TrayIconView> view, TrayServices services);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The idle look, the first menu, and the refresh loop. Main thread.
  void start();
  // Whether a tray shows the icon (closing the main window then hides it).
  bool shown() const;
  // Quitting: ends the refresh loop and drops icon updates from then on,
  // so nothing reaches the icon once the main loop has ended. Idempotent.
  void stop();

  // A recording started or stopped: look, tooltip and menu.
  void recording_changed(bool recording);
  // The menu as it stands now, built from the cache and the preferences.
  std::vector<MenuEntry> menu() const;
  // Rebuilds the menu and installs it on the icon (any thread).
  void apply_menu();
  // Recomputes the title beside the icon (any thread).
  void apply_title();
  // Asks the refresh loop to fetch at once (an account was linked or
  // unlinked: its events show within moments, not at the next period).
  // Any thread; the loop's first wait ends too.
  void refresh_events_soon();
  // Refreshes the cache from the calendar: cleared when no account is
  // connected, kept as it was when the fetch fails (logged at debug level).
  void fetch_and_cache_events();
  std::vector<CalendarEvent> cached_events() const;
  bool calendar_connected() const;

  // A chosen menu entry, by id (any thread; window work goes to the main
  // thread, waiting work to the task runtime).
  void handle_menu(std::string_view id);
  // The pop-up: hidden when visible, else placed under the icon (or at the
  // pointer when the icon gives no rectangle) and shown.
  void toggle_popup(std::optional<std::pair<double, double>> at, double icon_w = 0, double icon_h = 0);
  // The pop-up lost the focus: hidden, and a click on the icon within
  // 200 ms (the click that took the focus away) does not show it again.
  void popup_lost_focus();

  // The update check with its notices (the menu's "アップデートを確認").
  void check_for_update();

 private:
  TrayPrefs prefs() const;
  void toggle_bool_preference(const char* key);
  void open_main(const char* page);
  // The menu's items of an event (open, its link, its opt-out) and its
  // switches; false for any other item.
  bool handle_event_item(std::string_view id);
  bool handle_switch_item(std::string_view id);
  void open_event_link(const std::string& event_id);
  bool recording() const;
  std::optional<Instant> recording_started() const;
  void loop();
  void on_main(std::function<void()> f);

  shell::App& app_;
  std::shared_ptr<TrayIconView> view_;
  TrayServices services_;
  std::shared_ptr<TrayCalendarCache> cache_;
  std::atomic<int64_t> popup_hidden_ms_{0};

  std::mutex loop_mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool fetch_soon_ = false;  // under loop_mutex_
  std::atomic<bool> stopped_{false};
  std::atomic<shell::ListenerId> accounts_listener_{0};
  std::thread thread_;
};

// Registers get_tray_menu (the menu's entries as JSON), tray_menu_action
// {id} (the entry's action) and get_tray_status ({"shown": bool}), for the
// main window where no tray shows the icon; and hide_tray_popup, the
// pop-up's close button and its page's loss of focus ({lostFocus: true});
// a missing window is success. Without a Tray the first two
// answer "tray not available" (NotConfigured, code "unavailable"), and the
// status shown false.
void register_commands(CommandTable& table);

}  // namespace quil::tray
