// Slack over a loopback stand-in of its incoming webhooks: the exact
// meeting message, markup from titles and transcripts kept out of the
// channel, the settings commands, the posts of one meeting, and the webhook
// address (a secret) kept out of every answer and log line; and the post
// and the notes e-mail as followers of the meeting records: once per
// generation of a meeting's notes, and a broken session lock named as such.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/store.hpp"
#include "auth/session.hpp"
#include "auth/supabase.hpp"
#include "calendar/preference_accessors.hpp"
#include "db/preference_accessors.hpp"
#include "integrations/notes_email_commands.hpp"
#include "integrations/notion.hpp"
#include "integrations/preference_accessors.hpp"
#include "integrations/slack.hpp"
#include "integrations/slack_commands.hpp"
#include "integrations/slack_follow_ups.hpp"
#include "meetings/meetings.hpp"
#include "meetings/notes_store.hpp"
#include "security/key_manager.hpp"
#include "shell/core.hpp"
#include "support/app_data.hpp"
#include "support/follow_up_lane.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/meeting_rows.hpp"
#include "support/pal/fake_secret_store.hpp"
#include "support/scoped_env.hpp"
#include "support/slack_mail_fakes.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::integrations {
namespace {

using quil::testing::SlackWebhookFake;

meetings::MeetingNotes full_slack_notes() {
  meetings::MeetingNotes notes;
  notes.summary = "予算を確認した。\n次回は来週。";
  notes.decisions = {{.content = "広告費を一割減らす", .owner = "佐藤"}, {.content = "採用を始める"}};
  notes.action_items = {{.owner = "田中", .task = "資料送付", .deadline = "2024-05-01"},
                        {.task = "見積もり", .status = "completed"},
                        {.owner = "", .task = "請求", .status = "Completed"}};
  notes.risks = {"納期"};
  return notes;
}

TEST(SlackMessage, LaysOutEachSectionExactly) {
  struct Case {
    std::string name;
    meetings::MeetingNotes notes;
    std::string text;
  } cases[] = {
      {"everything", full_slack_notes(),
       "📝 *定例*  _2024-04-01_\n\n予算を確認した。\n次回は来週。\n\n*決定事項*\n• [佐藤] 広告費を一割減らす\n• 採用を始める\n\n"
       "*アクションアイテム*\n☐ @田中 資料送付（期限: 2024-05-01）\n✅ 見積もり\n☐ @ 請求\n\n*リスク*\n⚠️ 納期"},
      {"summary only", {.summary = "要約"}, "📝 *定例*  _2024-04-01_\n\n要約\n"},
      {"nothing", {}, "📝 *定例*  _2024-04-01_\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(slack_meeting_message("定例", "2024-04-01", c.notes), c.text) << c.name;
  }
}

class SlackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    env_.unset("SLACK_WEBHOOK_URL");
    env_.set("QUIL_OUTBOUND_ALLOW_HOSTS", slack_.host_port());
    state_.emplace(quil::testing::open_store(data_.path()));
  }
  void connect() { ASSERT_TRUE(keys_.set_key(kSlackWebhookSecret, slack_.hook_url())); }
  void add_meeting(const std::string& id, std::optional<std::string> title, const meetings::MeetingNotes* notes,
                   std::optional<std::string> date = "2024-04-01") {
    auto held = state_->lock();
    quil::testing::insert_meeting_row(**held, {.id = id, .title = std::move(title), .date = std::move(date)});
    if (notes != nullptr) {
      ASSERT_TRUE(meetings::store_notes(**held, id, *notes, "m"));
    }
  }
  void set_sensitive(std::string_view pattern) {
    auto held = state_->lock();
    ASSERT_TRUE(calendar::set_calendar_sensitive_regex(**held, pattern));
  }
  std::function<db::Result<db::Connection>()> opener() {
    return [this] { return app::open_store(data_.path()); };
  }
  // Nothing the test logged or was answered holds the hook's secret part.
  void expect_secret_kept(const std::string& text) {
    EXPECT_EQ(text.find(SlackWebhookFake::kSecret), std::string::npos) << text;
  }

  SlackWebhookFake slack_;
  quil::testing::TempDir home_;
  quil::testing::AppDataDir data_;
  quil::testing::ScopedEnv env_;
  std::shared_ptr<pal::FakeSecretStore> store_ = std::make_shared<pal::FakeSecretStore>();
  security::KeyManager keys_{store_, std::make_shared<security::SecretCache>()};
  std::optional<db::DbState> state_;
};

TEST_F(SlackTest, MarkupInTitlesAndNotesNeverReachesTheChannelAsMarkup) {
  connect();
  meetings::MeetingNotes notes{.summary = "<!channel> 全員 & <https://evil.example|ここ>"};
  notes.action_items = {{.owner = "<@U123>", .task = "a>b"}};
  add_meeting("m1", "<!here> A&B", &notes);
  ASSERT_TRUE(cmd::slack_post_meeting(*state_, &keys_, "m1"));
  ASSERT_EQ(slack_.texts().size(), 1u);
  EXPECT_EQ(slack_.texts()[0],
            "📝 *&lt;!here&gt; A&amp;B*  _2024年4月1日_\n\n&lt;!channel&gt; 全員 &amp; &lt;https://evil.example|ここ&gt;\n\n"
            "*アクションアイテム*\n☐ @&lt;@U123&gt; a&gt;b\n");
  const auto request = slack_.server().requests().at(0);
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(request.body)["unfurl_links"], false);
  EXPECT_EQ(request.body.find("<!"), std::string::npos);
}

TEST_F(SlackTest, ConnectTestsTheTrimmedAddressBeforeStoringIt) {
  quil::testing::LogCapture logs("quil::integrations::slack");
  struct Refused {
    std::string url;
    std::string error;
  } refused[] = {
      {"   ", "Webhook URL cannot be empty"},
      {"HTTPS://hooks.slack.com/services/T/B/x", "Invalid webhook URL. Must start with https://hooks.slack.com/"},
      {"https://hooks.example.com/services/T/B/x", "Invalid webhook URL. Must start with https://hooks.slack.com/"},
      {"http://127.0.0.2:1/services/T/B/x", "Invalid webhook URL. Must start with https://hooks.slack.com/"},
  };
  for (const Refused& r : refused) {
    auto answer = cmd::slack_connect(keys_, r.url);
    ASSERT_FALSE(answer) << r.url;
    EXPECT_EQ(answer.error().text(), r.error);
  }
  EXPECT_TRUE(slack_.server().requests().empty());

  // Slack refuses the test post: nothing is stored, and the answer does not
  // show the address.
  slack_.set_status(404);
  auto failed = cmd::slack_connect(keys_, slack_.hook_url());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Slack webhook error (404 Not Found): boom");
  EXPECT_FALSE(SlackClient::from_keychain_or_env(&keys_).has_url());

  slack_.set_status(200);
  ASSERT_TRUE(cmd::slack_connect(keys_, "  " + slack_.hook_url() + "\n"));
  EXPECT_EQ(slack_.texts(), std::vector<std::string>{std::string(kSlackConnectionMessage)});
  EXPECT_EQ(keys_.get_key(kSlackWebhookSecret).value(), slack_.hook_url());
  EXPECT_EQ(*cmd::slack_status(&keys_), OrderedJson({{"connected", true}}));
  ASSERT_TRUE(cmd::slack_test(&keys_));
  EXPECT_EQ(slack_.texts().size(), 2u);
  EXPECT_TRUE(logs.has("info [Slack] Webhook connected")) << logs.text();

  ASSERT_TRUE(cmd::slack_disconnect(&keys_));
  EXPECT_EQ(*cmd::slack_status(&keys_), OrderedJson({{"connected", false}}));
  EXPECT_EQ(cmd::slack_test(&keys_).error().text(), "Slack is not connected");
  EXPECT_TRUE(cmd::slack_disconnect(&keys_)) << "nothing stored is no failure";
  expect_secret_kept(logs.text());
}

TEST_F(SlackTest, AnAddressFromTheEnvironmentSurvivesADisconnect) {
  env_.set("SLACK_WEBHOOK_URL", slack_.hook_url());
  EXPECT_EQ(*cmd::slack_status(&keys_), OrderedJson({{"connected", true}}));
  ASSERT_TRUE(cmd::slack_disconnect(&keys_));
  EXPECT_EQ(*cmd::slack_status(&keys_), OrderedJson({{"connected", true}}));
  ASSERT_TRUE(cmd::slack_test(&keys_));
}

TEST_F(SlackTest, PostMeetingAnswersWhyNothingWasPosted) {
  const meetings::MeetingNotes notes{.summary = "要約"};
  add_meeting("plain", std::nullopt, &notes, std::nullopt);
  add_meeting("no-notes", "会議", nullptr);
  add_meeting("secret", "人事: 評価面談", &notes);
  {
    auto held = state_->lock();
    quil::testing::insert_meeting_row(**held, {.id = "null-notes", .title = "空"});
    quil::testing::exec(**held, "INSERT INTO notes (id, meeting_id, raw_json) VALUES ('n', 'null-notes', NULL)");
  }
  set_sensitive("人事|評価");
  EXPECT_EQ(cmd::slack_post_meeting(*state_, &keys_, "plain").error().text(),
            "Slack is not connected. Please configure in Settings.");
  connect();
  struct Case {
    std::string id;
    std::string error_start;
    ErrorKind kind;
  } cases[] = {{"no-notes", "Notes not found: ", ErrorKind::NotFound},
               {"null-notes", "No AI notes for this meeting", ErrorKind::NotFound},
               {"secret", std::string(kSlackSensitiveTitle), ErrorKind::Other},
               {"missing", "Meeting not found: ", ErrorKind::NotFound}};
  for (const Case& c : cases) {
    auto answer = cmd::slack_post_meeting(*state_, &keys_, c.id);
    ASSERT_FALSE(answer) << c.id;
    EXPECT_TRUE(answer.error().text().starts_with(c.error_start)) << c.id << ": " << answer.error();
    EXPECT_EQ(error_kind_name(answer.error().kind), error_kind_name(c.kind)) << c.id;
  }
  EXPECT_TRUE(slack_.texts().empty());

  // Untitled and undated: the fallbacks.
  ASSERT_TRUE(cmd::slack_post_meeting(*state_, &keys_, "plain"));
  ASSERT_EQ(slack_.texts().size(), 1u);
  // Today as the user reads a date: 2026年12月29日.
  const std::string today = local_today();
  const std::string today_ja = fmt::format("{}年{}月{}日", std::stoi(today.substr(0, 4)), std::stoi(today.substr(5, 2)),
                                           std::stoi(today.substr(8, 2)));
  EXPECT_TRUE(slack_.texts()[0].starts_with("📝 *無題の会議*  _" + today_ja + "_\n\n要約")) << slack_.texts()[0];
}

TEST_F(SlackTest, TheAutomaticPostSkipsSensitiveTitlesAndLogsWithoutTheAddress) {
  const meetings::MeetingNotes notes{.summary = "要約"};
  add_meeting("ok", "週次定例", &notes);
  add_meeting("secret", "極秘: 買収", &notes);
  set_sensitive("極秘");
  quil::testing::LogCapture logs("quil::integrations::slack");
  auto_export_to_slack(opener(), &keys_, "ok");
  EXPECT_TRUE(slack_.texts().empty()) << "without a webhook nothing is posted";
  EXPECT_TRUE(logs.text().empty()) << logs.text();

  connect();
  auto_export_to_slack(opener(), &keys_, "ok");
  auto_export_to_slack(opener(), &keys_, "secret");
  ASSERT_EQ(slack_.texts().size(), 1u);
  EXPECT_TRUE(slack_.texts()[0].starts_with("📝 *週次定例*")) << slack_.texts()[0];
  EXPECT_TRUE(logs.has("info [Slack] Posted meeting ok")) << logs.text();
  EXPECT_TRUE(logs.has("info [Slack] meeting secret title matches sensitive regex, skipping post")) << logs.text();

  // The same notes are posted once; notes generated anew go again, and
  // this time Slack fails.
  auto_export_to_slack(opener(), &keys_, "ok");
  EXPECT_EQ(slack_.texts().size(), 1u);
  {
    auto conn = opener()();
    ASSERT_TRUE(conn && meetings::begin_notes_generation(*conn, "ok"));
  }
  slack_.set_status(500);
  auto_export_to_slack(opener(), &keys_, "ok");
  EXPECT_TRUE(logs.has("warning [Slack] Post failed for ok: Slack webhook error (500 Internal Server Error): boom"))
      << logs.text();
  expect_secret_kept(logs.text());
}

TEST_F(SlackTest, MarkdownGoesUnchangedWithTheChannelOnlyWhenGiven) {
  struct Case {
    std::optional<std::string> channel;
    nlohmann::json body;
  } cases[] = {{std::nullopt, {{"text", "**太字** <x>"}}}, {"", {{"text", "**太字** <x>"}, {"channel", ""}}}};
  for (const Case& c : cases) {
    ASSERT_TRUE(cmd::slack_post_markdown(slack_.hook_url(), "**太字** <x>", c.channel));
    EXPECT_EQ(nlohmann::json::parse(slack_.server().requests().back().body), c.body);
  }
  // Not trimmed, and never shown back.
  auto refused = cmd::slack_post_markdown(" " + slack_.hook_url(), "x", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kSlackMarkdownRefused);
  EXPECT_EQ(refused.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(cmd::slack_post_markdown("https://hooks.example.com/services/" + std::string(90, 'z'), "x", std::nullopt).error().text(),
            kSlackMarkdownRefused);
  // Past the prefix check, the outbound guard's refusal reads the same.
  auto guarded = cmd::slack_post_markdown("https://hooks.slack.com/services/T/B/x\n", "x", std::nullopt);
  ASSERT_FALSE(guarded);
  EXPECT_EQ(guarded.error().text(), kSlackMarkdownRefused);
  EXPECT_EQ(guarded.error().kind, ErrorKind::InvalidInput);

  quil::testing::FakeHttpServer long_error;
  env_.set("QUIL_OUTBOUND_ALLOW_HOSTS", "127.0.0.1:" + std::to_string(long_error.port()));
  long_error.on("POST", "/services/T/B/x", quil::testing::FakeResponse{.status = 404, .body = std::string(300, 'e')});
  auto failed = cmd::slack_post_markdown(long_error.url() + "/services/T/B/x", "x", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "slack status 404 Not Found: " + std::string(200, 'e'));
  EXPECT_EQ(failed.error().kind, ErrorKind::KeyRefused);
}

class SlackMailFollowUpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    for (const char* name : {"SLACK_WEBHOOK_URL", "SUPABASE_URL", "SUPABASE_ANON_KEY"}) env_.unset(name);
    env_.set("QUIL_OUTBOUND_ALLOW_HOSTS", slack_.host_port());
    app_ = std::make_unique<shell::App>();
    app_->paths().app_data = data_.path();
    app_->manage_new<security::KeyManagerState>(secret_store_, std::make_shared<security::SecretCache>());
    // No request reaches the identity service: nobody signs in here.
    app_->manage_new<auth::AuthClientState>("http://127.0.0.1:9", "anon");
    app_->manage_new<auth::AuthState>();
    register_notes_email_commands(app_->commands());
    auto keys = **app_->try_state<security::KeyManagerState>()->lock();
    ASSERT_TRUE(keys.set_key(kSlackWebhookSecret, slack_.hook_url()));
    // The follow-ups run at once, on the writer's thread, so each step's
    // outcome is there when the write returns.
    install_slack_and_mail(*app_, [this] { return app::open_store(data_.path()); });
    lane_.emplace(*app_, [this] { return app::open_store(data_.path()); });
    conn_.emplace(quil::testing::open_store(data_.path()));
    ASSERT_TRUE(integrations::set_notes_email_enabled(*conn_, true));
    ASSERT_TRUE(integrations::set_notes_email_recipients(*conn_, {"team@example.com"}));
  }
  void store_notes(const std::string& id, const std::string& summary) {
    ASSERT_TRUE(meetings::store_notes(*conn_, id, meetings::MeetingNotes{.summary = summary}, "m"));
  }
  void make_ready(const std::string& id) {
    ASSERT_TRUE(meetings::update_meeting_status(*conn_, id, "ready", std::nullopt, std::nullopt));
  }

  SlackWebhookFake slack_;
  quil::testing::TempDir home_;
  quil::testing::AppDataDir data_;
  quil::testing::ScopedEnv env_;
  std::shared_ptr<pal::FakeSecretStore> secret_store_ = std::make_shared<pal::FakeSecretStore>();
  std::unique_ptr<shell::App> app_;
  std::optional<quil::testing::TestFollowUpLane> lane_;
  std::optional<db::Connection> conn_;
};

TEST_F(SlackMailFollowUpsTest, AMeetingIsSharedOncePerGenerationOfItsNotes) {
  quil::testing::insert_meeting_row(*conn_, {.id = "m1", .status = "processing", .title = "定例", .date = "2024-04-01"});
  quil::testing::LogCapture logs("quil::integrations::notes_email");
  const std::string mail_line = "info [notes-email] not signed in, skipping email for m1 (notes are unaffected)";
  auto mail_runs = [&] {
    size_t n = 0;
    for (const auto& line : logs.lines()) n += line == mail_line ? 1 : 0;
    return n;
  };
  struct Step {
    std::string name;
    std::function<void()> act;
    std::vector<std::string> summaries_posted;  // every post so far, by its summary
    size_t mail_runs;
  } steps[] = {
      {"notes generated, then ready", [&] { store_notes("m1", "一回目"); make_ready("m1"); }, {"一回目"}, 1},
      {"a re-run whose notes failed makes it ready again", [&] { make_ready("m1"); }, {"一回目"}, 1},
      {"a re-run with new notes", [&] { store_notes("m1", "二回目"); make_ready("m1"); }, {"一回目", "二回目"}, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    const auto texts = slack_.texts();
    ASSERT_EQ(texts.size(), step.summaries_posted.size());
    for (size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(texts[i], "📝 *定例*  _2024年4月1日_\n\n" + step.summaries_posted[i] + "\n");
    }
    EXPECT_EQ(mail_runs(), step.mail_runs) << logs.text();
  }
}

TEST_F(SlackMailFollowUpsTest, AnEnabledSlackRuleTakesOverThePostButNotTheMail) {
  quil::testing::insert_meeting_row(*conn_, {.id = "m3", .status = "processing", .title = "定例", .date = "2024-04-01"});
  quil::testing::exec(*conn_, "INSERT INTO automation_rules (id, name, prompt, enabled, action_type) "
                              "VALUES ('r', 'r', '', 1, 'slack_post')");
  quil::testing::LogCapture pipeline_logs("quil::pipeline");
  quil::testing::LogCapture mail_logs("quil::integrations::notes_email");
  store_notes("m3", "要約");
  make_ready("m3");
  EXPECT_TRUE(slack_.texts().empty()) << "the rule posts it, not the follow-up";
  EXPECT_TRUE(pipeline_logs.has("info [pipeline] slack auto-export skipped: enabled slack_post rule(s) present"))
      << pipeline_logs.text();
  EXPECT_TRUE(mail_logs.has("info [notes-email] not signed in, skipping email for m3 (notes are unaffected)"))
      << mail_logs.text();
}

TEST_F(SlackMailFollowUpsTest, ABrokenSessionLockIsNamedAndTheMailSkipped) {
  quil::testing::insert_meeting_row(*conn_, {.id = "m2", .status = "processing", .title = "定例", .date = "2024-04-01"});
  auto& auth_state = *app_->try_state<auth::AuthState>();
  try {
    auto held = auth_state.slot.lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(auth_state.slot.broken());
  quil::testing::LogCapture logs("quil::integrations::notes_email");
  store_notes("m2", "要約");
  make_ready("m2");
  EXPECT_TRUE(logs.has("warning [notes-email] AuthState lock poisoned, skipping for m2")) << logs.text();
  EXPECT_EQ(slack_.texts().size(), 1u) << "the Slack post needs no session";

  std::optional<shell::Reply> reply;
  ASSERT_TRUE(app_->dispatch("notes_email_configured_check", nlohmann::json::object(),
                             [&](shell::Reply r) { reply = std::move(r); }));
  app_->wait_idle();
  ASSERT_TRUE(reply.has_value());
  ASSERT_FALSE(*reply);
  EXPECT_EQ(reply->error().text(), "AuthState lock poisoned");
}

}  // namespace
}  // namespace quil::integrations
