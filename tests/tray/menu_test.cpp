#include <gtest/gtest.h>

#include "app/store.hpp"
#include "db/db.hpp"
#include "pal/launcher.hpp"
#include "support/pal/fakes.hpp"
#include "preferences/preferences.hpp"
#include "shell/core.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "google/service.hpp"
#include "tray/menu.hpp"
#include "updates/commands.hpp"
#include "tray/menu_model.hpp"

namespace quil::tray {
namespace {

using namespace std::chrono;
using EntryKind = MenuEntry::Kind;

Instant menu_at(std::string_view rfc3339) { return *util::parse_rfc3339(rfc3339); }
UtcOffset menu_tokyo() {
  return [](sys_seconds) { return hours{9}; };
}

CalendarEvent menu_event(std::string id, std::string start, std::string end, std::optional<std::string> link = {}) {
  return {.id = std::move(id), .title = "定例", .start = std::move(start), .end = std::move(end),
          .attendees = {{.email = "a@example.com"}}, .conference_url = std::move(link)};
}

// The labels of the calendar section: between the first two separators.
std::vector<std::string> calendar_section(const std::vector<MenuEntry>& menu) {
  std::vector<std::string> out;
  int separators = 0;
  for (const auto& e : menu) {
    if (e.kind == EntryKind::Separator && ++separators == 2) break;
    if (separators == 1 && e.kind != EntryKind::Separator) out.push_back(e.id.empty() ? e.label : e.id + " " + e.label);
  }
  return out;
}

const MenuEntry* find_entry(const std::vector<MenuEntry>& menu, std::string_view id) {
  for (const auto& e : menu) {
    if (e.id == id) return &e;
    if (const auto* inner = find_entry(e.children, id)) return inner;
  }
  return nullptr;
}

TEST(TrayMenu, TheCalendarSectionFollowsTheConnectionAndTodaysEvents) {
  const Instant now = menu_at("2026-03-04T01:00:00Z");  // 10:00 in Tokyo
  const std::vector<CalendarEvent> events = {
      menu_event("a", "2026-03-04T02:00:00Z", "2026-03-04T03:30:00Z", "https://meet.google.com/abc-defg-hij"),
      menu_event("b", "2026-03-04", "2026-03-05"),
      menu_event("c", "2026-03-04T05:00:00Z", "2026-03-04T06:00:00Z", "javascript:alert(1)"),
  };
  struct Case {
    std::string name;
    bool connected;
    std::vector<CalendarEvent> events;
    std::vector<std::string> section;
  };
  const std::vector<Case> cases = {
      {"no account", false, events, {"connect-calendar カレンダーを接続して予定を表示…"}},
      {"connected, nothing today", true, {}, {"今日", "今日の予定はありません"}},
      {"connected with events", true, events,
       {"今日", "終日 ・定例", "11:00–12:30 ・定例", "event-url-a Google Meet に参加", "14:00–15:00 ・定例",
        "javascript:alert(1)"}},
  };
  for (const auto& c : cases) {
    auto menu = build_tray_menu({.now = now, .zone = menu_tokyo(), .calendar_connected = c.connected, .events = c.events,
                                 .version = "1.0.57"});
    EXPECT_EQ(calendar_section(menu), c.section) << c.name;
  }
  auto menu = build_tray_menu({.now = now, .zone = menu_tokyo(), .calendar_connected = true, .events = events});
  ASSERT_NE(find_entry(menu, "event-open-a"), nullptr);
  ASSERT_NE(find_entry(menu, "event-optout-c"), nullptr);
  EXPECT_EQ(find_entry(menu, "event-url-c"), nullptr) << "a link that is not https is never offered to open";
}

TEST(TrayMenu, RecordEntryAndSwitchesShowTheState) {
  const Instant now = menu_at("2026-03-04T01:15:03Z");
  struct Case {
    bool recording;
    std::optional<Instant> started;
    std::string label;
  };
  const Case cases[] = {
      {false, std::nullopt, "新しい会議"},
      {true, std::nullopt, "録音を停止"},
      {true, menu_at("2026-03-04T00:00:00Z"), "録音を停止 (75:03)"},
      {true, menu_at("2026-03-04T01:10:00Z"), "録音を停止 (05:03)"},
      {true, menu_at("2026-03-04T02:00:00Z"), "録音を停止 (00:00)"},  // a clock set back
  };
  for (const auto& c : cases) {
    auto menu = build_tray_menu({.recording = c.recording, .recording_started = c.started, .now = now, .zone = menu_tokyo()});
    EXPECT_EQ(menu.front().label, c.label);
  }
  TrayPrefs prefs{.show_meeting_name = false, .auto_record_calendar = true};
  auto menu = build_tray_menu({.now = now, .zone = menu_tokyo(), .prefs = prefs, .autostart = true, .version = "1.2.3"});
  EXPECT_TRUE(find_entry(menu, "settings-autostart")->checked);
  EXPECT_FALSE(find_entry(menu, "settings-show-name")->checked);
  EXPECT_TRUE(find_entry(menu, "settings-show-no-invitee")->checked);
  EXPECT_TRUE(find_entry(menu, "settings-auto-record")->checked);
  EXPECT_EQ(find_entry(menu, "version")->label, "バージョン 1.2.3");
  EXPECT_EQ(find_entry(menu, "version")->kind, EntryKind::Disabled);
  EXPECT_EQ(menu.back().id, "quit-app");
}

TEST(TrayMenu, OnlyParsedHttpsLinksAreLinks) {
  struct Case {
    std::string text;
    bool link;
  };
  const Case cases[] = {
      {"https://meet.google.com/abc-defg-hij", true},
      {"HTTPS://zoom.us/j/123?pwd=x", true},
      {"https://[::1]:8443/room", true},
      {"http://meet.google.com/abc", false},
      {"https:meet.google.com", false},
      {"https://", false},
      {"https:///path", false},
      {" https://meet.google.com", false},
      {"https://meet.google.com/a b", false},
      {"https://evil.example\n.com", false},
      {"javascript:https://meet.google.com", false},
      {"file:///etc/passwd", false},
      {"httpsx://meet.google.com", false},
      {"--help", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_https_link(c.text), c.link) << c.text;
}

TEST(TrayPopup, CentredUnderTheIconAndNeverOffTheTop) {
  EXPECT_EQ(popup_position(1000, 0, 24, 24), (PopupPlace{1000 + 12 - 156, 28}));
  EXPECT_EQ(popup_position(10, 0, 24, 24), (PopupPlace{0, 28}));        // near the left edge
  EXPECT_EQ(popup_position(800, 600, 0, 0), (PopupPlace{644, 600}));    // at the pointer
}

// The tray on the headless shell: a real store, fake windows, a recorded view.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = app::open_store(dir_.path());
    ASSERT_TRUE(conn);
    app_.manage(std::make_shared<db::DbState>(std::move(*conn)));
    for (const auto& entry : shell::window_table()) {
      auto w = std::make_shared<shell::FakeWindow>(entry);
      windows_[entry.label] = w;
      app_.add_window(w);
    }
    app_.set_main_executor([](std::function<void()> f) { f(); }, std::this_thread::get_id());
    app_.add_page_sink([this](const std::string&, const std::string& event, const std::string& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back(event + " " + payload);
    });
  }

  Tray& make_tray(TrayServices services) {
    services.now = [] { return menu_at("2026-03-04T01:00:00Z"); };
    services.zone = menu_tokyo();
    services.open_link = [this](const std::string& link) { return launcher_.open_link(link); };
    tray_ = std::make_unique<Tray>(app_, view_, std::move(services));
    return *tray_;
  }

  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  quil::testing::TempDir dir_;
  shell::App app_;
  std::map<std::string, std::shared_ptr<shell::FakeWindow>> windows_;
  std::shared_ptr<RecordedTrayView> view_ = std::make_shared<RecordedTrayView>();
  pal::FakeLauncher launcher_;
  std::unique_ptr<Tray> tray_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(TrayTest, AFetchFillsTheCacheAFailureKeepsItAndNoAccountClearsIt) {
  std::vector<std::expected<std::optional<std::vector<CalendarEvent>>, std::string>> answers = {
      std::optional(std::vector{menu_event("a", "2026-03-04T01:30:00Z", "2026-03-04T02:00:00Z")}),
      std::unexpected(std::string("network down")),
      std::optional<std::vector<CalendarEvent>>(std::nullopt),
  };
  size_t next = 0;
  std::vector<int> hours_asked;
  Tray& tray = make_tray({.fetch_events = [&](int hours) {
    hours_asked.push_back(hours);
    return answers.at(next++);
  }});

  tray.fetch_and_cache_events();
  EXPECT_TRUE(tray.calendar_connected());
  ASSERT_EQ(tray.cached_events().size(), 1u);
  tray.apply_title();
  EXPECT_EQ(view_->title(), "定例 in 30m");

  tray.fetch_and_cache_events();  // fails: the last good week stays
  EXPECT_TRUE(tray.calendar_connected());
  EXPECT_EQ(tray.cached_events().size(), 1u);

  tray.fetch_and_cache_events();  // the account went away
  EXPECT_FALSE(tray.calendar_connected());
  EXPECT_TRUE(tray.cached_events().empty());
  tray.apply_title();
  EXPECT_EQ(view_->title(), "");
  EXPECT_EQ(hours_asked, (std::vector<int>{168, 168, 168}));
}

TEST_F(TrayTest, TheNameSwitchIsStoredAndTakesTheNameOutOfTheTitleAtOnce) {
  Tray& tray = make_tray({.fetch_events = [](int) {
    return std::optional(std::vector{menu_event("a", "2026-03-04T01:12:00Z", "2026-03-04T02:00:00Z")});
  }});
  tray.fetch_and_cache_events();
  tray.apply_title();
  EXPECT_EQ(view_->title(), "定例 in 12m");
  tray.handle_menu("settings-show-name");
  app_.wait_idle();
  EXPECT_EQ(view_->title(), "in 12m");
  EXPECT_FALSE(find_entry(view_->menu(), "settings-show-name")->checked);
  auto held = app_.try_state<db::DbState>()->lock();
  EXPECT_FALSE(preferences::load_preferences(**held)->tray_show_meeting_name);
}

TEST_F(TrayTest, MeetingLinksOpenOnlyWhenHttps) {
  Tray& tray = make_tray({.fetch_events = [](int) {
    return std::optional(std::vector{
        menu_event("good", "2026-03-04T02:00:00Z", "2026-03-04T03:00:00Z", "https://meet.google.com/abc"),
        menu_event("bad", "2026-03-04T02:00:00Z", "2026-03-04T03:00:00Z", "sh -c 'rm -rf ~'")});
  }});
  tray.fetch_and_cache_events();
  tray.handle_menu("event-url-bad");
  tray.handle_menu("event-url-good");
  tray.handle_menu("event-url-unknown");
  app_.wait_idle();
  EXPECT_EQ(launcher_.requests(), (std::vector<std::string>{"https://meet.google.com/abc"}));
}

TEST_F(TrayTest, EntriesThatOpenTheMainWindowNavigateToTheirPage) {
  Tray& tray = make_tray({});
  struct Case {
    std::string id, page;
  };
  const Case cases[] = {{"open-app", "home"},           {"event-open-x", "home"},
                        {"connect-calendar", "settings-calendar"}, {"settings-open", "settings"},
                        {"feedback", "settings-feedback"}, {"voice-dictionary", "dictionary"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(windows_["main"]->hide());
    tray.handle_menu(c.id);
    EXPECT_TRUE(windows_["main"]->snapshot().visible) << c.id;
    EXPECT_EQ(events().back(), "navigate \"" + c.page + "\"") << c.id;
  }
  tray.handle_menu("voice-typing");
  EXPECT_EQ(events().back(), "type-mode://started \"tray\"");
  size_t before = events().size();
  tray.handle_menu("event-something-else");
  tray.handle_menu("version");
  EXPECT_EQ(events().size(), before);
}

TEST_F(TrayTest, TheLoopFetchesAfterItsFirstWaitThenKeepsTitleAndMenuCurrent) {
  std::atomic<int> fetches{0};
  std::mutex clock_mutex;
  Instant now = menu_at("2026-03-04T01:00:00Z");
  TrayServices services{.fetch_events = [&](int) {
                          ++fetches;
                          return std::optional(std::vector{menu_event("a", "2026-03-04T01:30:00Z", "2026-03-04T02:00:00Z")});
                        },
                        .first_refresh = milliseconds(50),
                        .fetch_period = milliseconds(400),
                        .title_period = milliseconds(20)};
  services.now = [&] {
    std::lock_guard lock(clock_mutex);
    return now;
  };
  services.zone = menu_tokyo();
  tray_ = std::make_unique<Tray>(app_, view_, std::move(services));
  tray_->start();
  EXPECT_EQ(fetches.load(), 0) << "the first fetch waits";
  ASSERT_TRUE(quil::testing::eventually([&] { return view_->title() == "定例 in 30m"; }, seconds(5)));
  EXPECT_NE(find_entry(view_->menu(), "event-open-a"), nullptr) << "the menu lists the fetched meeting";
  {
    std::lock_guard lock(clock_mutex);
    now = menu_at("2026-03-04T01:20:00Z");
  }
  // The title follows the clock between fetches, and the fetch comes again.
  EXPECT_TRUE(quil::testing::eventually([&] { return view_->title() == "定例 in 10m"; }, seconds(5)));
  EXPECT_TRUE(quil::testing::eventually([&] { return fetches.load() >= 2; }, seconds(5)));
  tray_->stop();
}

// Linking an account shows its events at once, not at the next period
// (here an hour away); so does unlinking, which clears them.
TEST_F(TrayTest, LinkingOrUnlinkingAnAccountFetchesAtOnce) {
  std::atomic<int> fetches{0};
  std::atomic<bool> linked{false};
  TrayServices services{.fetch_events = [&](int) -> std::expected<std::optional<std::vector<CalendarEvent>>, std::string> {
                          ++fetches;
                          if (!linked) return std::nullopt;
                          return std::optional(std::vector{menu_event("a", "2026-03-04T01:30:00Z", "2026-03-04T02:00:00Z")});
                        },
                        .first_refresh = hours(1),
                        .fetch_period = hours(1),
                        .title_period = hours(1)};
  make_tray(std::move(services)).start();
  EXPECT_EQ(find_entry(view_->menu(), "connect-calendar") != nullptr, true);
  linked = true;
  app_.emit(google::kAccountsChangedEvent, nullptr);
  ASSERT_TRUE(quil::testing::eventually([&] { return find_entry(view_->menu(), "event-open-a") != nullptr; }, seconds(10)));
  EXPECT_EQ(view_->title(), "定例 in 30m");
  linked = false;
  app_.emit(google::kAccountsChangedEvent, nullptr);
  EXPECT_TRUE(quil::testing::eventually([&] { return find_entry(view_->menu(), "connect-calendar") != nullptr; }, seconds(10)));
  EXPECT_EQ(fetches.load(), 2);
  tray_->stop();
}

TEST_F(TrayTest, QuitEndsTheApplication) {
  bool asked = false;
  app_.set_exit_handler([&] { asked = true; });
  make_tray({}).handle_menu("quit-app");
  EXPECT_TRUE(asked);
}

TEST_F(TrayTest, ThePopUpTogglesAndSitsUnderTheIcon) {
  Tray& tray = make_tray({});
  auto& popup = *windows_["tray-popup"];
  tray.toggle_popup(std::pair{1000.0, 0.0}, 24, 24);
  EXPECT_TRUE(popup.snapshot().visible);
  EXPECT_EQ(popup.snapshot().x, 1000 + 12 - 156);
  EXPECT_EQ(popup.snapshot().y, 28);
  tray.toggle_popup(std::pair{1000.0, 0.0}, 24, 24);
  EXPECT_FALSE(popup.snapshot().visible);

  // The click on the icon that took the focus away does not reopen it.
  tray.toggle_popup(std::pair{1000.0, 0.0}, 24, 24);
  tray.popup_lost_focus();
  EXPECT_FALSE(popup.snapshot().visible);
  tray.toggle_popup(std::pair{1000.0, 0.0}, 24, 24);
  EXPECT_FALSE(popup.snapshot().visible);
  std::this_thread::sleep_for(milliseconds(250));
  tray.toggle_popup(std::pair{1000.0, 0.0}, 24, 24);
  EXPECT_TRUE(popup.snapshot().visible);
}

TEST_F(TrayTest, TheUpdateCheckReportsEachOutcomeAsANotice) {
  quil::testing::FakeHttpServer feed;
  auto& service = app_.manage_new<updates::UpdateService>();
  bool recording = false;
  service.is_recording = [&] { return recording; };
  service.config = [&]() -> std::expected<updates::UpdaterConfig, std::string> {
    return updates::UpdaterConfig{.endpoint = feed.url() + "/api/update/{{target}}/{{current_version}}",
                                  .target = "linux-x86_64",
                                  .current_version = updates::app_version(),
                                  .public_key = std::string(updates::kReleasePublicKey),
                                  .install_root = {},
                                  .client = http::Client()};
  };
  std::vector<std::pair<std::string, std::string>> notices;
  std::mutex notices_mutex;
  Tray& tray = make_tray({.notify = [&](std::string_view title, std::string_view body) {
    std::lock_guard lock(notices_mutex);
    notices.emplace_back(title, body);
  }});
  const std::string feed_path = "/api/update/linux-x86_64/" + updates::app_version();
  const std::string newer = R"({"version":"999.0.0","url":"https://example.invalid/p","signature":"c2ln"})";
  struct Case {
    std::string name;
    quil::testing::FakeResponse feed;
    bool recording;
    std::vector<std::pair<std::string, std::string>> notices;
  };
  const std::vector<Case> cases = {
      {"nothing newer", {.status = 204, .body = "", .content_type = ""}, false,
       {{"最新版です", "お使いのバージョン (v" + updates::app_version() + ") は最新です。"}}},
      {"a newer release while recording", {.body = newer}, true,
       {{"録音中はアップデートできません", "新しいバージョン (v999.0.0) があります。録音を停止してから再度お試しください。"}}},
      {"a feed error", {.status = 500, .body = "<html>oops</html>", .content_type = "text/html"}, false,
       {{"アップデートの確認に失敗しました", "ネットワークを確認して再度お試しください: HTTP 500 Internal Server Error"}}},
      {"a newer release, but this copy was not installed from a package", {.body = newer}, false,
       {{"アップデートをダウンロード中", "v999.0.0 を取得しています。完了後に自動で再起動します。"},
        {"アップデートに失敗しました", "インストール中にエラーが発生しました: not installed from a release package"}}},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(notices_mutex);
      notices.clear();
    }
    feed.on("GET", feed_path, c.feed);
    recording = c.recording;
    tray.check_for_update();
    app_.wait_idle();
    std::lock_guard lock(notices_mutex);
    EXPECT_EQ(notices, c.notices) << c.name;
  }
}

}  // namespace
}  // namespace quil::tray
