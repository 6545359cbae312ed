#include "tray/menu.hpp"

#include "google/service.hpp"

#include <fmt/format.h>

#include "audio/capture_manager.hpp"
#include "db/db.hpp"
#include "google/service.hpp"
#include "pal/platform.hpp"
#include "preferences/preferences.hpp"
#include "shell/plugins.hpp"
#include "updates/commands.hpp"
#include "util/log.hpp"
#include "util/thread_name.hpp"

namespace quil::tray {
namespace {

using namespace std::chrono;

constexpr milliseconds kPopupReopenGuard{200};

auto tray_log() { return util::logger("quil::tray::menu"); }

int64_t now_ms() { return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count(); }

// The tray's five switches and where each lives in the preference record.
struct Switch {
  const char* key;
  bool preferences::UserPreferences::*field;
};
constexpr Switch kSwitches[] = {
    {"tray_show_meeting_name", &preferences::UserPreferences::tray_show_meeting_name},
    {"tray_show_no_invitee_events", &preferences::UserPreferences::tray_show_no_invitee_events},
    {"auto_record_calendar", &preferences::UserPreferences::auto_record_calendar},
    {"auto_record_meeting_apps", &preferences::UserPreferences::auto_record_meeting_apps},
    {"auto_stop_on_calendar_end", &preferences::UserPreferences::auto_stop_on_calendar_end},
};

TrayPrefs from_record(const preferences::UserPreferences& p) {
  return {.show_meeting_name = p.tray_show_meeting_name,
          .show_no_invitee_events = p.tray_show_no_invitee_events,
          .auto_record_calendar = p.auto_record_calendar,
          .auto_record_meeting_apps = p.auto_record_meeting_apps,
          .auto_stop_on_calendar_end = p.auto_stop_on_calendar_end};
}

bool autostart_enabled() {
  auto answer = shell::cmd::autostart_is_enabled();
  return answer && answer->is_boolean() && answer->get<bool>();
}

}  // namespace

// ---------------------------------------------------------------------------
// RecordedTrayView

void RecordedTrayView::set_menu(const std::vector<MenuEntry>& menu) {
  std::lock_guard lock(mutex_);
  menu_ = menu;
}
void RecordedTrayView::set_title(const std::string& title) {
  std::lock_guard lock(mutex_);
  title_ = title;
}
void RecordedTrayView::set_look(bool recording, std::string_view tooltip) {
  std::lock_guard lock(mutex_);
  look_ = {recording, std::string(tooltip)};
}
std::vector<MenuEntry> RecordedTrayView::menu() const {
  std::lock_guard lock(mutex_);
  return menu_;
}
std::string RecordedTrayView::title() const {
  std::lock_guard lock(mutex_);
  return title_;
}
std::pair<bool, std::string> RecordedTrayView::look() const {
  std::lock_guard lock(mutex_);
  return look_;
}

// ---------------------------------------------------------------------------
// Tray

Tray::Tray(shell::App& app, std::shared_ptr<TrayIconView> view, TrayServices services)
    : app_(app), view_(std::move(view)), services_(std::move(services)), cache_(std::make_shared<TrayCalendarCache>()) {}

Tray::~Tray() { stop(); }

void Tray::stop() {
  stopped_ = true;
  if (auto id = accounts_listener_.exchange(0)) app_.unlisten(id);
  {
    std::lock_guard lock(loop_mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Tray::start() {
  view_->set_look(false, kIdleTooltip);
  view_->set_menu(menu());
  accounts_listener_ = app_.listen(google::kAccountsChangedEvent, [this](const nlohmann::json&) { refresh_events_soon(); });
  thread_ = std::thread([this] {
    util::name_this_thread("quil-tray");
    loop();
  });
}

bool Tray::shown() const { return view_->shown(); }

void Tray::on_main(std::function<void()> f) {
  if (stopped_) return;
  app_.post_main([this, f = std::move(f)] {
    if (!stopped_) f();
  });
}

void Tray::refresh_events_soon() {
  {
    std::lock_guard lock(loop_mutex_);
    fetch_soon_ = true;
  }
  wake_.notify_all();
}

void Tray::loop() {
  std::unique_lock lock(loop_mutex_);
  const auto woken = [this] { return stopping_ || fetch_soon_; };
  wake_.wait_for(lock, services_.first_refresh, woken);
  auto next_fetch = steady_clock::now();
  auto next_title = next_fetch;
  while (!stopping_) {
    bool fetch = fetch_soon_ || steady_clock::now() >= next_fetch;
    fetch_soon_ = false;
    bool title = steady_clock::now() >= next_title;
    lock.unlock();
    if (fetch) {
      fetch_and_cache_events();
      // The menu goes first so that a title naming a meeting never shows
      // before the menu that lists it.
      apply_menu();
      apply_title();
    } else if (title) {
      apply_title();
      // The record entry's elapsed time advances each minute.
      if (recording()) apply_menu();
    }
    lock.lock();
    if (fetch) next_fetch = steady_clock::now() + services_.fetch_period;
    if (fetch || title) next_title = steady_clock::now() + services_.title_period;
    wake_.wait_until(lock, std::min(next_fetch, next_title), woken);
  }
}

TrayPrefs Tray::prefs() const {
  auto* db = app_.try_state<db::DbState>();
  if (db == nullptr) return {};
  auto held = db->lock();
  if (!held) return from_record({});
  return from_record(preferences::load_preferences(**held).value_or(preferences::UserPreferences{}));
}

bool Tray::recording() const {
  return updates::capture_is_recording(app_.try_state<audio::CaptureManagerState>());
}

std::optional<Instant> Tray::recording_started() const {
  auto* capture = app_.try_state<audio::CaptureManagerState>();
  if (capture == nullptr) return std::nullopt;
  auto held = capture->lock();
  if (!held || (*held)->state().kind != audio::CaptureState::Kind::Recording) return std::nullopt;
  return util::parse_rfc3339((*held)->state().start_time_iso);
}

std::vector<CalendarEvent> Tray::cached_events() const {
  auto held = cache_->lock();
  return held ? (*held)->events : std::vector<CalendarEvent>{};
}

bool Tray::calendar_connected() const {
  auto held = cache_->lock();
  return held && (*held)->calendar_connected;
}

std::vector<MenuEntry> Tray::menu() const {
  std::vector<CalendarEvent> events = cached_events();
  bool on = recording();
  return build_tray_menu({.recording = on,
                          .recording_started = on ? recording_started() : std::nullopt,
                          .now = services_.now(),
                          .zone = services_.zone,
                          .calendar_connected = calendar_connected(),
                          .events = events,
                          .prefs = prefs(),
                          .autostart = autostart_enabled(),
                          .version = QUIL_VERSION});
}

void Tray::apply_menu() {
  auto built = menu();
  on_main([view = view_, built = std::move(built)] { view->set_menu(built); });
}

void Tray::apply_title() {
  std::vector<CalendarEvent> events = cached_events();
  TrayPrefs p = prefs();
  auto title = tray_title(events, services_.now(), services_.zone, p.show_meeting_name, p.show_no_invitee_events);
  on_main([view = view_, title = title.value_or("")] { view->set_title(title); });
}

void Tray::recording_changed(bool on) {
  on_main([view = view_, on] { view->set_look(on, on ? kRecordingTooltip : kIdleTooltip); });
  app_.spawn([this] { apply_menu(); });
}

void Tray::fetch_and_cache_events() {
  if (!services_.fetch_events) return;
  auto fetched = services_.fetch_events(kFetchHours);
  if (!fetched) {
    tray_log()->debug("tray: calendar fetch skipped or failed: {}", fetched.error());
    return;
  }
  auto held = cache_->lock();
  if (!held) return;
  (*held)->calendar_connected = fetched->has_value();
  (*held)->events = fetched->has_value() ? std::move(**fetched) : std::vector<CalendarEvent>{};
}

void Tray::toggle_bool_preference(const char* key) {
  auto* db = app_.try_state<db::DbState>();
  if (db == nullptr) return;
  auto held = db->lock();
  if (!held) return;
  auto record = preferences::load_preferences(**held);
  if (!record) return;
  bool next = true;
  for (const auto& s : kSwitches) {
    if (std::string_view(s.key) == key) next = !((*record).*(s.field));
  }
  if (auto done = preferences::update_single_preference(**held, key, next ? "true" : "false"); !done) {
    tray_log()->error("tray: failed to toggle preference {}: {}", key, done.error().text());
  }
}

void Tray::open_main(const char* page) {
  on_main([this] {
    if (auto main = app_.window("main")) {
      (void)main->show();
      (void)main->set_focus();
    }
  });
  app_.emit("navigate", page);
}

namespace {

// The tray's record item: starts or stops a recording as the shortcut would.
void toggle_recording_from_tray(shell::App& app) {
  app.dispatch("toggle_recording", nlohmann::json::object(), [](quil::Reply reply) {
    if (!reply) {
      tray_log()->error("tray: toggle recording failed: {}", reply.error().text());
    } else if (reply->is_object()) {
      tray_log()->info("tray: recording stopped (meeting_id={}, duration={}s)", reply->value("meeting_id", ""),
                       reply->value("duration_sec", 0));
    } else {
      tray_log()->info("tray: recording started");
    }
  }, shell::CallOrigin::from_application());
}

}  // namespace

bool Tray::handle_event_item(std::string_view id) {
  auto event_id = [&](std::string_view prefix) -> std::optional<std::string> {
    if (!id.starts_with(prefix)) return std::nullopt;
    return std::string(id.substr(prefix.size()));
  };
  if (auto open = event_id("event-open-")) {
    open_main("home");
  } else if (auto url_of = event_id("event-url-")) {
    open_event_link(*url_of);
  } else if (auto optout = event_id("event-optout-")) {
    app_.spawn([this, event = *optout] {
      if (!services_.toggle_optout) return;
      if (auto done = services_.toggle_optout(event); !done) {
        tray_log()->error("tray: optout toggle failed for {}: {}", event, done.error());
      }
    });
  } else {
    return false;
  }
  return true;
}

void Tray::open_event_link(const std::string& event_id) {
  std::optional<std::string> link;
  for (const auto& e : cached_events()) {
    if (e.id == event_id) {
      link = e.conference_url;
      break;
    }
  }
  if (!link) return;
  if (!is_https_link(*link)) {
    tray_log()->warn("tray: meeting link of {} is not an https URL; not opened", event_id);
    return;
  }
  if (services_.open_link) {
    app_.spawn([open = services_.open_link, link = *link] {
      if (auto done = open(link); !done) tray_log()->warn("tray: failed to open meeting link: {}", done.error());
    });
  }
}

bool Tray::handle_switch_item(std::string_view id) {
  auto refresh = [this] { app_.spawn([this] { apply_menu(); }); };
  if (id == "settings-autostart") {
    auto done = autostart_enabled() ? shell::cmd::autostart_disable() : shell::cmd::autostart_enable();
    if (!done) tray_log()->warn("tray: autostart toggle failed: {}", done.error().text());
    refresh();
  } else if (id == "settings-show-name" || id == "settings-show-no-invitee") {
    toggle_bool_preference(id == "settings-show-name" ? "tray_show_meeting_name" : "tray_show_no_invitee_events");
    app_.spawn([this] {
      apply_title();
      apply_menu();
    });
  } else if (id == "settings-detect-meetings" || id == "settings-auto-record" || id == "settings-auto-stop-calendar") {
    toggle_bool_preference(id == "settings-detect-meetings" ? "auto_record_meeting_apps"
                           : id == "settings-auto-record"   ? "auto_record_calendar"
                                                            : "auto_stop_on_calendar_end");
    refresh();
  } else {
    return false;
  }
  return true;
}

void Tray::handle_menu(std::string_view id) {
  if (id == "record-toggle") {
    toggle_recording_from_tray(app_);
    return;
  }
  if (handle_event_item(id) || handle_switch_item(id)) return;
  if (id == "connect-calendar") {
    open_main("settings-calendar");
  } else if (id == "open-app") {
    open_main("home");
  } else if (id == "voice-typing") {
    app_.emit("type-mode://started", "tray");
  } else if (id == "voice-mic-settings") {
    auto* platform = app_.try_state<pal::Platform>();
    if (platform != nullptr && platform->launcher) {
      if (auto done = platform->launcher->open_sound_settings(); !done) {
        tray_log()->warn("tray: open_mic_settings failed: {}", done.error());
      }
    }
  } else if (id == "voice-dictionary") {
    open_main("dictionary");
  } else if (id == "settings-open") {
    open_main("settings");
  } else if (id == "feedback") {
    open_main("settings-feedback");
  } else if (id == "check-update") {
    check_for_update();
  } else if (id == "version") {
    // Shown only.
  } else if (id == "quit-app") {
    // The exit hook saves a running recording for the next start.
    app_.request_exit();
  } else {
    tray_log()->warn("unknown tray menu event: {}", id);
  }
}

void Tray::toggle_popup(std::optional<std::pair<double, double>> at, double icon_w, double icon_h) {
  auto popup = app_.window("tray-popup");
  if (!popup) return;
  if (popup->is_visible()) {
    (void)popup->hide();
    return;
  }
  int64_t hidden = popup_hidden_ms_.load();
  if (hidden > 0 && now_ms() - hidden < kPopupReopenGuard.count()) return;
  PopupPlace place = at ? popup_position(at->first, at->second, icon_w, icon_h) : PopupPlace{0, 28};
  (void)popup->set_position(place.x, place.y);
  (void)popup->show();
  app_.spawn([popup] { (void)popup->set_focus(); });
}

void Tray::popup_lost_focus() {
  if (auto popup = app_.window("tray-popup")) (void)popup->hide();
  popup_hidden_ms_.store(now_ms());
}

void Tray::check_for_update() {
  app_.spawn([this] {
    auto notify = [this](std::string_view title, std::string_view body) {
      if (services_.notify) services_.notify(title, body);
    };
    auto* service = app_.try_state<updates::UpdateService>();
    std::expected<updates::UpdaterConfig, std::string> config =
        service != nullptr && service->config ? service->config()
                                              : std::unexpected(std::string("updater service is not registered"));
    if (!config) {
      tray_log()->warn("tray: updater not available: {}", config.error());
      notify("アップデートを確認できませんでした", fmt::format("更新機能を初期化できませんでした: {}", config.error()));
      return;
    }
    updates::Updater updater(std::move(*config));
    const std::string current = updates::app_version();
    auto offered = updater.check();
    if (!offered) {
      tray_log()->warn("tray: updater check failed: {}", offered.error());
      notify("アップデートの確認に失敗しました", fmt::format("ネットワークを確認して再度お試しください: {}", offered.error()));
      return;
    }
    if (!*offered) {
      tray_log()->info("tray: no update available (current: {})", current);
      notify("最新版です", fmt::format("お使いのバージョン (v{}) は最新です。", current));
      return;
    }
    const updates::Release& release = **offered;
    tray_log()->info("tray: update available: {} → {}", current, release.version);
    if (service->is_recording ? service->is_recording() : recording()) {
      notify("録音中はアップデートできません",
             fmt::format("新しいバージョン (v{}) があります。録音を停止してから再度お試しください。", release.version));
      return;
    }
    std::unique_lock installing(service->install_lock, std::try_to_lock);
    if (!installing.owns_lock()) {
      notify("アップデートに失敗しました", fmt::format("インストール中にエラーが発生しました: {}", updates::kInstallRunning));
      return;
    }
    notify("アップデートをダウンロード中", fmt::format("v{} を取得しています。完了後に自動で再起動します。", release.version));
    auto installed = updater.download_and_install(release);
    if (!installed) {
      tray_log()->error("tray: update install failed: {}", installed.error());
      notify("アップデートに失敗しました", fmt::format("インストール中にエラーが発生しました: {}", installed.error()));
      return;
    }
    const std::string version = *installed;
    auto announce = [&] {
      tray_log()->info("tray: update v{} installed — restarting", version);
      notify("アップデート完了", fmt::format("v{} に更新しました。再起動します。", version));
    };
    if (!updates::restart_unless_recording(*service, updater.installed_program(), announce)) {
      notify("アップデート完了", fmt::format("v{} をインストールしました。録音中のため、次回の起動時に新しいバージョンになります。", version));
    }
  });
}

// ---------------------------------------------------------------------------
// Commands for the main window

namespace {

// No tray in this program (a headless one): as a state not managed, with
// the code the pages say "not in this environment" by.
CommandError tray_not_available() { return CommandError{ErrorKind::NotConfigured, "tray not available", "unavailable"}; }

}  // namespace

void register_commands(CommandTable& table) {
  table.at_once("get_tray_menu", kStore, [](CallContext& c) -> CommandResult {
    auto* tray = c.try_state<Tray>();
    if (tray == nullptr) return std::unexpected(tray_not_available());
    return to_json(tray->menu());
  });
  table.at_once("tray_menu_action", kStore, [](CallContext& c) -> CommandResult {
    auto id = c.arg<std::string>("id");
    auto* tray = c.try_state<Tray>();
    if (tray == nullptr) return std::unexpected(tray_not_available());
    tray->handle_menu(id);
    return OrderedJson(nullptr);
  });
  table.at_once("hide_tray_popup", kWindows, [](CallContext& c) -> CommandResult {
    bool lost_focus = c.arg<std::optional<bool>>("lostFocus").value_or(false);
    if (auto* tray = c.try_state<Tray>(); tray != nullptr && lost_focus) {
      tray->popup_lost_focus();
      return OrderedJson(nullptr);
    }
    auto popup = c.app().window("tray-popup");
    if (!popup) return OrderedJson(nullptr);
    if (auto done = popup->hide(); !done) return std::unexpected(done.error());
    return OrderedJson(nullptr);
  });
  table.at_once("get_tray_status", kNothing, [](CallContext& c) -> CommandResult {
    auto* tray = c.try_state<Tray>();
    OrderedJson out = OrderedJson::object();
    out["shown"] = tray != nullptr && tray->shown();
    return out;
  });
}

}  // namespace quil::tray
