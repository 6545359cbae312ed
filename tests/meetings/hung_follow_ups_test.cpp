// A finished meeting's real follow-up steps on the application's own
// threads, while Notion and Slack take every request and answer none until
// the test ends: the automation rule's webhook and the Google Doc still go
// out, for this meeting and for the next one, while the hung requests are
// still held.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/store.hpp"
#include "automation/runner.hpp"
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
#include "support/app_data.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/follow_up_lane.hpp"
#include "support/meeting_rows.hpp"
#include "support/pal/fake_secret_store.hpp"
#include "support/scoped_env.hpp"
#include "support/sql.hpp"

namespace quil::meetings {
namespace {

using namespace std::chrono_literals;
using quil::testing::FakeHttpServer;
using quil::testing::FakeRequest;
using quil::testing::FakeResponse;

// What the services saw, in the order it happened.
class Happenings {
 public:
  void add(std::string what) {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(what));
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  size_t count(const std::string& what) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count(seen_.begin(), seen_.end(), what));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
};

// Holds every request it is given until released (the test's end).
class Hold {
 public:
  FakeResponse wait(Happenings& happenings, const std::string& name) {
    happenings.add(name + " held");
    std::unique_lock lock(mutex_);
    ++held_;
    open_cv_.wait(lock, [&] { return open_; });
    --held_;
    return FakeResponse{.status = 503, .body = "{}"};
  }
  size_t held() const {
    std::lock_guard lock(mutex_);
    return held_;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    open_cv_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable open_cv_;
  size_t held_ = 0;
  bool open_ = false;
};

constexpr const char* kNotionDatabase = "0123456789abcdef0123456789abcdef";

TEST(HungFollowUps, AHungServiceHoldsOnlyItsOwnStepNotTheOthersNorTheNextMeetings) {
  FakeHttpServer notion(16);
  FakeHttpServer slack(16);
  FakeHttpServer google(8);
  FakeHttpServer receiver(8);
  Happenings happenings;
  Hold notion_hold;
  Hold slack_hold;
  for (const char* method : {"GET", "POST", "PATCH"}) {
    for (const std::string& path : {std::string("/v1/databases/") + kNotionDatabase, std::string("/v1/pages")}) {
      notion.on(method, path, [&](const FakeRequest&) { return notion_hold.wait(happenings, "notion"); });
    }
  }
  slack.on("POST", "/services/T1/B1/x", [&](const FakeRequest&) { return slack_hold.wait(happenings, "slack"); });
  receiver.on("POST", "/hook", [&](const FakeRequest& r) {
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    const std::string meeting =
        body.is_object() && body.contains("meeting") ? body["meeting"].value("id", "?") : std::string("?");
    happenings.add(fmt::format("webhook {} while {} notion and {} slack held", meeting, notion_hold.held(),
                               slack_hold.held()));
    return FakeResponse{.body = "ok"};
  });
  google.on("POST", "/upload/drive/v3/files", [&](const FakeRequest& r) {
    // The document is named after the meeting's title.
    const std::string meeting = r.body.find("二つ目") != std::string::npos ? "m2" : "m1";
    happenings.add(fmt::format("drive {} while {} notion and {} slack held", meeting, notion_hold.held(),
                               slack_hold.held()));
    return FakeResponse{.body = R"({"id":"doc-1","webViewLink":"https://docs.example.test/document/d/doc-1/edit"})"};
  });

  quil::testing::AppDataDir data;
  quil::testing::ScopedEnv env;
  env.set("HOME", data.path().string());
  env.set("NOTION_INTEGRATION_TOKEN", "secret_hung");
  env.set(std::string(integrations::kNotionBaseUrlEnv), notion.url() + "/v1");
  for (const char* name : {"QUIL_GOOGLE_AUTH_BASE_URL", "QUIL_GOOGLE_OAUTH_BASE_URL", "QUIL_GOOGLE_API_BASE_URL"}) {
    env.set(name, google.url());
  }
  env.unset("SLACK_WEBHOOK_URL");
  env.set("QUIL_OUTBOUND_ALLOW_HOSTS", fmt::format("127.0.0.1:{},127.0.0.1:{}", slack.port(), receiver.port()));

  auto open = [&] { return app::open_store(data.path()); };
  auto conn = quil::testing::open_store(data.path());
  ASSERT_TRUE(db::upsert_row(conn, integrations::kNotionDatabasePreference, kNotionDatabase).has_value());
  // Drive is connected and its token good for years: the upload goes at once.
  ASSERT_TRUE(db::upsert_row(conn, integrations::kGDriveTokenExpiryPreference, "4102444800").has_value());
  quil::testing::exec(conn,
                      "INSERT INTO automation_rules (id, name, prompt, enabled, action_type, action_config) VALUES "
                      "('r1', '全会議', '', 1, 'webhook', '" +
                          nlohmann::json{{"url", receiver.url() + "/hook"}, {"secret", "k"}}.dump() + "')");

  {
    shell::App app;
    app.paths().app_data = data.path();
    app.manage_new<security::KeyManagerState>(std::make_shared<pal::FakeSecretStore>(),
                                              std::make_shared<security::SecretCache>());
    {
      auto keys = **app.try_state<security::KeyManagerState>()->lock();
      ASSERT_TRUE(keys.set_key(integrations::kSlackWebhookSecret, slack.url() + "/services/T1/B1/x"));
      ASSERT_TRUE(keys.set_key(integrations::kGDriveRefreshTokenSecret, "1//refresh"));
      ASSERT_TRUE(keys.set_key(integrations::kGDriveAccessTokenSecret, "ya29.access"));
    }
    integrations::install_notion_follow_ups(
        app, [](db::Connection& c) { return integrations::NotionClient::from_keychain_or_env(c, nullptr); }, open);
    integrations::install_slack_and_mail(app, open);
    integrations::install_gdrive_exports(app, open);
    app.manage(std::make_shared<automation::AutomationRunner>(automation::AutomationRunner{.open = open}));
    // The lane as the application makes it: the program's targets, each
    // step on a thread of its own.
    auto lane = std::make_shared<FollowUpLane>(
        [&app](std::function<void()> task) { app.spawn_thread("quil-follow-up", std::move(task)); }, open,
        quil::testing::TestFollowUpLane::program_targets(app));
    lane->follow(record_events());
    // Whatever ends the test, the held requests are let go and the steps cut
    // short before the application waits for them.
    struct AtEnd {
      std::function<void()> run;
      ~AtEnd() { run(); }
    } at_end{[&] {
      lane->stop();
      notion_hold.release();
      slack_hold.release();
    }};

    auto finish = [&](const std::string& id, const std::string& summary) {
      quil::testing::insert_meeting_row(conn, {.id = id, .status = "processing", .title = summary});
      ASSERT_TRUE(store_notes(conn, id, MeetingNotes{.summary = summary}, "test-model"));
      ASSERT_TRUE(update_meeting_status(conn, id, "ready", std::nullopt, std::nullopt));
    };
    finish("m1", "一つ目の定例");
    ASSERT_TRUE(quil::testing::eventually(
        [&] { return notion_hold.held() >= 1 && slack_hold.held() >= 1; }, 30s))
        << ::testing::PrintToString(happenings.seen());
    finish("m2", "二つ目の定例");
    const std::vector<std::string> expected = {
        "webhook m1 while", "drive m1 while", "webhook m2 while", "drive m2 while"};
    auto arrived = [&] {
      for (const std::string& prefix : expected) {
        const auto seen = happenings.seen();
        if (std::none_of(seen.begin(), seen.end(), [&](const std::string& s) { return s.starts_with(prefix); })) {
          return false;
        }
      }
      return true;
    };
    ASSERT_TRUE(quil::testing::eventually(arrived, 30s)) << ::testing::PrintToString(happenings.seen());
    // The second meeting's arrived while Notion and Slack held the first's
    // requests (nothing held is answered before the test's end).
    for (const std::string& s : happenings.seen()) {
      if (s.starts_with("webhook m2") || s.starts_with("drive m2")) {
        EXPECT_EQ(s.find("while 0 "), std::string::npos) << s;
        EXPECT_EQ(s.find("and 0 slack"), std::string::npos) << s;
      }
    }
    // The second meeting's Notion and Slack requests are held beside the
    // first's: nothing waited for a free worker.
    EXPECT_TRUE(quil::testing::eventually([&] { return notion_hold.held() >= 2 && slack_hold.held() >= 2; }, 30s))
        << ::testing::PrintToString(happenings.seen());

    // The test ends: the quit cuts the hung requests short.
    at_end.run();
    EXPECT_TRUE(quil::testing::eventually([&] { return lane->busy() == 0; }, 30s));
  }
}

}  // namespace
}  // namespace quil::meetings
