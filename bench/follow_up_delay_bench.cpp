// How late an automation rule's webhook arrives after a meeting is made
// ready, when Notion and Slack never answer: the program's real follow-up
// steps (Notion page, Slack message, Google Doc, rules, ...) on the
// application's own threads, against loopback fakes, nine meetings one
// after the other, the hung requests of the earlier ones still held.
// Baseline: the same with Notion and Slack answering at once. Goal: the
// median delay with them hung within 2x of the baseline's (or within 20 ms
// of it, for the machine's noise); fails when missed.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/modules.hpp"
#include "app/setup.hpp"
#include "app/store.hpp"
#include "automation/runner.hpp"
#include "db/db.hpp"
#include "db/preference_rows.hpp"
#include "integrations/gdrive.hpp"
#include "integrations/gdrive_module.hpp"
#include "integrations/notion.hpp"
#include "integrations/notion_follow_ups.hpp"
#include "integrations/slack.hpp"
#include "integrations/slack_follow_ups.hpp"
#include "meetings/follow_ups.hpp"
#include "meetings/meetings.hpp"
#include "meetings/notes_store.hpp"
#include "security/key_manager.hpp"
#include "shell/core.hpp"
#include "support/fake_http_server.hpp"
#include "support/pal/fake_secret_store.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quil::testing::FakeHttpServer;
using quil::testing::FakeRequest;
using quil::testing::FakeResponse;
namespace db = quil::db;
namespace meetings = quil::meetings;
namespace integrations = quil::integrations;

constexpr int kMeetings = 9;
constexpr const char* kNotionDatabase = "0123456789abcdef0123456789abcdef";

void require(bool ok, const char* what) {
  if (ok) return;
  std::printf("FAILED: fixture: %s\n", what);
  std::exit(1);
}

// Holds every request it is given while closed.
struct Hold {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  FakeResponse wait() {
    std::unique_lock lock(mutex);
    opened.wait(lock, [&] { return open; });
    return FakeResponse{.status = 503, .body = "{}"};
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    opened.notify_all();
  }
};

// The median delay from "ready" to the webhook over kMeetings meetings.
std::chrono::microseconds median_webhook_delay(bool hung) {
  FakeHttpServer notion(48);
  FakeHttpServer slack(48);
  FakeHttpServer google(8);
  FakeHttpServer receiver(8);
  auto hold = std::make_shared<Hold>();
  if (hung) {
    for (const char* method : {"GET", "POST", "PATCH"}) {
      for (const std::string& path : {std::string("/v1/databases/") + kNotionDatabase, std::string("/v1/pages")}) {
        notion.on(method, path, [hold](const FakeRequest&) { return hold->wait(); });
      }
    }
    slack.on("POST", "/services/T1/B1/x", [hold](const FakeRequest&) { return hold->wait(); });
  }
  std::mutex arrived_mutex;
  std::condition_variable arrived_cv;
  std::map<std::string, Clock::time_point> arrived;
  receiver.on("POST", "/hook", [&](const FakeRequest& r) {
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    const std::string id = body.is_object() && body.contains("meeting") ? body["meeting"].value("id", "") : "";
    {
      std::lock_guard lock(arrived_mutex);
      arrived.emplace(id, Clock::now());
    }
    arrived_cv.notify_all();
    return FakeResponse{.body = "ok"};
  });
  google.on("POST", "/upload/drive/v3/files",
            FakeResponse{.body = R"({"id":"doc-1","webViewLink":"https://docs.example.test/document/d/doc-1/edit"})"});

  std::string pattern = (std::filesystem::temp_directory_path() / "quil-follow-up-bench-XXXXXX").string();
  require(::mkdtemp(pattern.data()) != nullptr, "a data folder");
  const std::filesystem::path dir = pattern;
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("NOTION_INTEGRATION_TOKEN", "secret_bench", 1);
  ::setenv(std::string(integrations::kNotionBaseUrlEnv).c_str(), (notion.url() + "/v1").c_str(), 1);
  for (const char* name : {"QUIL_GOOGLE_AUTH_BASE_URL", "QUIL_GOOGLE_OAUTH_BASE_URL", "QUIL_GOOGLE_API_BASE_URL"}) {
    ::setenv(name, google.url().c_str(), 1);
  }
  ::unsetenv("SLACK_WEBHOOK_URL");
  ::setenv("QUIL_OUTBOUND_ALLOW_HOSTS", fmt::format("127.0.0.1:{},127.0.0.1:{}", slack.port(), receiver.port()).c_str(),
           1);

  auto open = [dir] { return quil::app::open_store(dir); };
  auto conn = open();
  require(conn.has_value(), "the store");
  require(db::upsert_row(*conn, integrations::kNotionDatabasePreference, kNotionDatabase).has_value(), "Notion");
  require(db::upsert_row(*conn, integrations::kGDriveTokenExpiryPreference, "4102444800").has_value(), "Drive");
  const std::string hook = nlohmann::json{{"url", receiver.url() + "/hook"}, {"secret", "k"}}.dump();
  require(conn->execute("INSERT INTO automation_rules (id, name, prompt, enabled, action_type, action_config) "
                        "VALUES ('r1', '全会議', '', 1, 'webhook', ?1)",
                        hook)
              .has_value(),
          "the rule");

  std::vector<std::chrono::microseconds> delays;
  {
    quil::shell::App app;
    app.paths().app_data = dir;
    app.manage_new<quil::security::KeyManagerState>(std::make_shared<quil::pal::FakeSecretStore>(),
                                                    std::make_shared<quil::security::SecretCache>());
    {
      auto keys = **app.try_state<quil::security::KeyManagerState>()->lock();
      require(keys.set_key(integrations::kSlackWebhookSecret, slack.url() + "/services/T1/B1/x").has_value(), "Slack");
      require(keys.set_key(integrations::kGDriveRefreshTokenSecret, "1//refresh").has_value(), "Drive");
      require(keys.set_key(integrations::kGDriveAccessTokenSecret, "ya29.access").has_value(), "Drive");
    }
    integrations::install_notion_follow_ups(
        app, [](db::Connection& c) { return integrations::NotionClient::from_keychain_or_env(c, nullptr); }, open);
    integrations::install_slack_and_mail(app, open);
    integrations::install_gdrive_exports(app, open);
    app.manage(std::make_shared<quil::automation::AutomationRunner>(quil::automation::AutomationRunner{.open = open}));
    // The program's targets, as the application orders them.
    auto targets = meetings::follow_up_targets_of(quil::app::all_modules(), app);
    require(targets.has_value(), "the follow-up targets");
    auto lane = std::make_shared<meetings::FollowUpLane>(
        [&app](std::function<void()> task) { app.spawn_thread("quil-follow-up", std::move(task)); }, open,
        std::move(*targets));
    lane->follow(meetings::record_events());

    for (int i = 0; i < kMeetings; ++i) {
      const std::string id = "m" + std::to_string(i);
      require(conn->execute("INSERT INTO meetings (id, title, status) VALUES (?1, '定例', 'processing')", id).has_value(),
              "a meeting");
      require(meetings::store_notes(*conn, id, meetings::MeetingNotes{.summary = "要約です"}, "bench").has_value(),
              "notes");
      const auto began = Clock::now();
      require(meetings::update_meeting_status(*conn, id, "ready", std::nullopt, std::nullopt).has_value(), "ready");
      std::unique_lock lock(arrived_mutex);
      require(arrived_cv.wait_for(lock, 60s, [&] { return arrived.contains(id); }), "the webhook within a minute");
      delays.push_back(std::chrono::duration_cast<std::chrono::microseconds>(arrived[id] - began));
    }
    lane->stop();
    hold->release();
    while (lane->busy() > 0) std::this_thread::sleep_for(10ms);
    app.wait_idle();
  }
  std::filesystem::remove_all(dir);
  std::sort(delays.begin(), delays.end());
  return delays[delays.size() / 2];
}

}  // namespace

int main() {
  quil::app::listen_to_record_events();
  const auto baseline = median_webhook_delay(false);
  const auto hung = median_webhook_delay(true);
  const double ratio = static_cast<double>(hung.count()) / static_cast<double>(std::max<int64_t>(baseline.count(), 1));
  std::printf("webhook delay after ready, median of %d meetings:\n", kMeetings);
  std::printf("  Notion and Slack answering (baseline) %8.1f ms\n", baseline.count() / 1000.0);
  std::printf("  Notion and Slack hung                 %8.1f ms  (%.2fx)\n", hung.count() / 1000.0, ratio);
  const bool met = ratio <= 2.0 || hung - baseline <= 20ms;
  std::printf("goal: hung within 2x of the baseline or 20 ms of it: %s\n", met ? "met" : "MISSED");
  return met ? 0 : 1;
}
