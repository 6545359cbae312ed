// A finished meeting carried out by the real program: `quil --headless`
// records a spoken meeting into the private microphone and processes it
// against loopback stand-ins of every service its follow-up steps reach at
// once: Notion, a Slack webhook, Google (sign-in and Drive), the backend's
// identity service with its mail function and team tables, a webhook
// receiver for an automation rule, and the speech and model services.
//
// - Everything configured: one processed meeting makes each effect exactly
//   once (a Notion page and its action-item row, a Slack message, a Google
//   Doc, an insight row, a signed webhook, a mail, a team share).
// - Nothing configured: nothing reaches any of them.
// - An enabled Slack rule takes the channel over: the plain Slack step
//   stays silent and the channel gets the rule's message only.
// - A step that fails is kept with the meeting, for its page, and is not
//   tried again.
// - A receiver that never answers delays neither the meeting's "ready" nor
//   the next recording, and quitting while it waits ends the program at
//   once, leaving no run-log row nor failure of the cut-short step.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "http/client.hpp"
#include "http/shared_clients.hpp"
#include "quil_home.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_llm_services.hpp"
#include "support/fake_team_backend.hpp"
#include "support/google_fake.hpp"
#include "support/identity_fake.hpp"
#include "support/notion_fake.hpp"
#include "support/silent_service.hpp"
#include "support/slack_mail_fakes.hpp"

namespace quil::faults {
namespace {

using namespace std::chrono_literals;
using quil::testing::FakeHttpServer;
using quil::testing::FakeResponse;
using quil::testing::PulseDaemon;

// The notes the model stand-in writes: one action item, one decision.
std::string follow_up_notes_json() {
  return nlohmann::json{{"title", "予算の定例"},
                        {"tags", {"予算"}},
                        {"overview", {"来期の予算配分を確認した"}},
                        {"topics", nlohmann::json::array()},
                        {"decisions", {{{"content", "広告費を一割減らす"}, {"owner", "田中"}, {"context", nullptr}}}},
                        {"action_items", {{{"assignee", "佐藤"}, {"task", "見積もりを出す"}, {"due", nullptr}, {"done", false}}}},
                        {"key_numbers", nlohmann::json::array()},
                        {"entities", nlohmann::json::array()}}
      .dump();
}

nlohmann::json follow_up_rule(const std::string& name, const std::string& action_type, const nlohmann::json& config,
                              const std::string& title_word) {
  return {{"id", ""},
          {"name", name},
          {"prompt", ""},
          {"meeting_type_filter", ""},
          {"enabled", true},
          {"action_type", action_type},
          {"action_config", config.dump()},
          {"conditions_json",
           nlohmann::json{{"conditions", {{{"field", "title_contains"}, {"value", title_word}}}}}.dump()},
          {"actions_json", ""}};
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class FollowUpsInTheProgram : public RealProgramTest {
 protected:
  void SetUp() override {
    // What follows a meeting does not depend on how long it was spoken, as
    // long as it is past the eight seconds below which nothing is sent to
    // the speech service.
    spoken_seconds_ = 9;
    RealProgramTest::SetUp();
    if (IsSkipped()) return;
    services_.notes.on("POST", "/v1/chat/completions",
                       FakeResponse{.body = quil::testing::openai_reply(follow_up_notes_json())});
  }

  // A spoken meeting recorded and stopped: its id.
  std::string record_meeting(const RunningQuil& quil) {
    auto id = call_ok(quil, "start_recording", nlohmann::json::object());
    EXPECT_TRUE(id.is_string());
    EXPECT_EQ(daemon_->run("paplay", {std::string("--device=") + PulseDaemon::kMicSink, speech_.string()}), 0);
    const auto stopped = call_ok(quil, "stop_recording", nlohmann::json::object());
    EXPECT_TRUE(stopped.is_object());
    return stopped.is_object() ? stopped.value("meeting_id", "") : "";
  }

  std::string status_of(const RunningQuil& quil, const std::string& id) {
    auto meeting = quil::testing::invoke_bridge(quil.url, "get_meeting", {{"meetingId", id}});
    if (!meeting || (*meeting)["ok"] != true) return "";
    return (*meeting)["value"].value("status", "");
  }

  bool becomes_ready(const RunningQuil& quil, const std::string& id) {
    return quil::testing::eventually([&] { return status_of(quil, id) == "ready"; }, 90s, 20ms);
  }
};

TEST_F(FollowUpsInTheProgram, OneProcessedMeetingMakesEachConfiguredEffectExactlyOnce) {
  if (IsSkipped()) return;
  quil::testing::NotionFake notion;
  const std::string database = notion.add_database({{"Name", {"title"}},
                                                    {"Date", {"date"}},
                                                    {"Participants", {"rich_text"}},
                                                    {"Duration", {"number"}},
                                                    {"Project", {"select"}},
                                                    {"Owner", {"rich_text"}},
                                                    {"Due", {"date"}},
                                                    {"Status", {"status", {"Not started", "In progress", "Done"}}},
                                                    {"Meeting", {"rich_text"}}},
                                                   "議事録");
  quil::testing::SlackWebhookFake slack;
  quil::testing::GoogleFake google;
  quil::testing::IdentityFake identity([] { return static_cast<int64_t>(std::time(nullptr)); }, 3600);
  quil::testing::SendMeetingNotesFake mail(identity.server(), std::string(quil::testing::IdentityFake::kAnonKey),
                                           [&](const std::string& t) { return identity.access_token_user(t).has_value(); });
  quil::testing::FakeTeamBackend team(&identity.server(), std::string(quil::testing::IdentityFake::kAnonKey));
  const std::string user_id = identity.add_user("ayaka@example.com", "pw-1");
  team.add_workspace("ws-sales", "営業部");
  team.add_member("ws-sales", user_id, "member");
  FakeHttpServer receiver;
  receiver.on("POST", "/hook", FakeResponse{.status = 200, .body = "ok"});
  services_.notes.on("POST", "/v1/messages", FakeResponse{.body = quil::testing::anthropic_text_reply(R"(["競合のA社"])")});

  auto env = env_;
  for (const char* name : {"QUIL_GOOGLE_AUTH_BASE_URL", "QUIL_GOOGLE_OAUTH_BASE_URL", "QUIL_GOOGLE_API_BASE_URL",
                           "QUIL_GOOGLE_SHEETS_BASE_URL"}) {
    env.push_back(std::string(name) + "=" + google.url());
  }
  env.push_back("GOOGLE_CLIENT_ID=follow-ups.apps.googleusercontent.com");
  env.push_back("GOOGLE_CLIENT_SECRET=follow-ups-secret");
  env.push_back("QUIL_NOTION_BASE_URL=" + notion.base_url());
  env.push_back("QUIL_SUPABASE_BASE_URL=" + identity.url());
  env.push_back("SUPABASE_ANON_KEY=" + std::string(quil::testing::IdentityFake::kAnonKey));
  env.push_back("QUIL_OUTBOUND_ALLOW_HOSTS=" + slack.host_port() + ",127.0.0.1:" + std::to_string(receiver.port()));
  env.push_back("QUIL_ANTHROPIC_BASE_URL=" + services_.notes.url());
  env.push_back("ANTHROPIC_API_KEY=sk-ant-follow-ups");
  auto quil = start_quil(env);
  ASSERT_TRUE(quil.app);

  // Notion: a token, a database, and the action items as rows.
  call_ok(quil, "notion_connect", {{"token", notion.token()}});
  call_ok(quil, "notion_save_database", {{"databaseId", database}, {"databaseName", "議事録"}});
  call_ok(quil, "notion_auto_post_action_items_set", {{"value", true}});
  // Slack: the webhook (its test message is the channel's first).
  call_ok(quil, "slack_connect", {{"webhookUrl", slack.hook_url()}});
  ASSERT_EQ(slack.texts().size(), 1u);
  // Google Drive: signed in through the browser stand-in, a folder chosen.
  const auto consent_url = call_ok(quil, "gdrive_connect", nlohmann::json::object());
  ASSERT_TRUE(consent_url.is_string());
  auto consent = http::Request::get(consent_url.get<std::string>());
  consent.follow_redirects = false;
  auto redirect = http::client(30).send(consent);
  ASSERT_TRUE(redirect.has_value()) << redirect.error().message();
  auto landed = http::client(60).send(http::Request::get(redirect->header("Location").value_or("")));
  ASSERT_TRUE(landed.has_value()) << landed.error().message();
  const std::string folder = google.add_folder("議事録");
  call_ok(quil, "gdrive_save_folder", {{"folderId", folder}, {"folderName", "議事録"}});
  // The backend: signed in, the notes mailed to the team, the meeting
  // shared into the user's only workspace.
  const std::string token =
      call_ok(quil, "sign_in", {{"email", "ayaka@example.com"}, {"password", "pw-1"}}).value("access_token", "");
  ASSERT_FALSE(token.empty());
  team.add_token(token, user_id);
  call_ok(quil, "notes_email_enabled_set", {{"value", true}});
  call_ok(quil, "notes_email_recipients_set", {{"values", {"team@example.com"}}});
  // The user's rule: a signed webhook for meetings about the budget.
  ASSERT_FALSE(call_ok(quil, "upsert_automation_rule",
                       {{"rule", follow_up_rule("予算の通知", "webhook",
                                                {{"url", receiver.url() + "/hook"}, {"secret", "whsec-follow-ups"}}, "予算")}})
                   .get<std::string>()
                   .empty());

  const std::string id = record_meeting(quil);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(becomes_ready(quil, id)) << quil.app->output();

  // Each step's own line says it is done.
  const std::vector<std::string> done_lines = {
      "[Notion] Exported meeting " + id + " → ",
      "[Notion] auto-posted 1 action items for meeting " + id,
      "[Slack] Posted meeting " + id,
      "[GDrive] Uploaded meeting " + id + " → ",
      "[insight] generated 1 insight row(s) for " + id,
      "[automation] rule '予算の通知' action 'webhook' ok for " + id,
      "[notes-email] sent notes email for " + id + " to 1 recipient(s)",
      "[auto-team-share] shared " + id + " to workspace ws-sales",
  };
  ASSERT_TRUE(quil::testing::eventually(
      [&] {
        const std::string out = quil.app->output();
        for (const auto& line : done_lines) {
          if (out.find(line) == std::string::npos) return false;
        }
        return true;
      },
      60s, 20ms))
      << quil.app->output();
  const std::string out = quil.app->output();
  for (const auto& line : done_lines) EXPECT_EQ(occurrences(out, line), 1u) << line;

  const auto pages = notion.pages();
  ASSERT_EQ(pages.size(), 2u) << "the meeting's page and its action item's row";
  // Two steps of their own write them, in either order.
  const bool item_first = pages[0].properties.dump().find("見積もりを出す") != std::string::npos;
  const std::string meeting_page = pages[item_first ? 1 : 0].properties.dump();
  const std::string item_row = pages[item_first ? 0 : 1].properties.dump();
  EXPECT_NE(meeting_page.find("予算の定例"), std::string::npos) << meeting_page;
  EXPECT_EQ(meeting_page.find("見積もりを出す"), std::string::npos) << meeting_page;
  EXPECT_NE(item_row.find("見積もりを出す"), std::string::npos) << item_row;
  const auto texts = slack.texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_TRUE(texts[1].starts_with("📝 *予算の定例*")) << texts[1];
  const auto docs = google.drive_docs();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].parents, std::vector<std::string>{folder});
  const auto insights = call_ok(quil, "get_insight_results", nlohmann::json::object());
  ASSERT_EQ(insights.size(), 1u) << insights.dump();
  const auto items = insights[0].value("items", nlohmann::json::array());
  ASSERT_EQ(items.size(), 1u) << insights.dump();
  EXPECT_EQ(items[0].value("meeting_id", ""), id) << insights.dump();
  EXPECT_EQ(items[0].value("text", ""), "競合のA社") << insights.dump();
  const auto hooks = receiver.requests();
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_NE(hooks[0].body.find(id), std::string::npos);
  const auto mails = mail.mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].body.value("subject", ""), "【Quil】議事録: 予算の定例");
  ASSERT_EQ(team.shared_meetings().size(), 1u);
  EXPECT_EQ(team.shared_meeting(id).value_or(nlohmann::json::object()).value("workspace_id", ""), "ws-sales");

  const auto state = call_ok(quil, "get_processing_state", {{"meetingId", id}});
  EXPECT_EQ(state.value("follow_up_failures", nlohmann::json()), nlohmann::json::array()) << state.dump();
  EXPECT_EQ(out.find(notion.token()), std::string::npos) << "no secret reaches the log";
  EXPECT_EQ(out.find(token), std::string::npos) << "no secret reaches the log";
}

TEST_F(FollowUpsInTheProgram, WithNothingConfiguredNothingIsSent) {
  if (IsSkipped()) return;
  quil::testing::NotionFake notion;
  quil::testing::SlackWebhookFake slack;
  quil::testing::GoogleFake google;
  quil::testing::IdentityFake identity([] { return static_cast<int64_t>(std::time(nullptr)); }, 3600);
  quil::testing::FakeTeamBackend team(&identity.server(), std::string(quil::testing::IdentityFake::kAnonKey));
  FakeHttpServer receiver;
  auto env = env_;
  for (const char* name : {"QUIL_GOOGLE_AUTH_BASE_URL", "QUIL_GOOGLE_OAUTH_BASE_URL", "QUIL_GOOGLE_API_BASE_URL"}) {
    env.push_back(std::string(name) + "=" + google.url());
  }
  env.push_back("QUIL_NOTION_BASE_URL=" + notion.base_url());
  env.push_back("QUIL_SUPABASE_BASE_URL=" + identity.url());
  env.push_back("SUPABASE_ANON_KEY=" + std::string(quil::testing::IdentityFake::kAnonKey));
  env.push_back("QUIL_OUTBOUND_ALLOW_HOSTS=" + slack.host_port() + ",127.0.0.1:" + std::to_string(receiver.port()));
  env.push_back("QUIL_ANTHROPIC_BASE_URL=" + services_.notes.url());
  auto quil = start_quil(env);
  ASSERT_TRUE(quil.app);

  const std::string id = record_meeting(quil);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(becomes_ready(quil, id)) << quil.app->output();
  // The last step says why it shares nothing; the others end silently.
  ASSERT_TRUE(quil::testing::eventually(
      [&] {
        return quil.app->output().find("[auto-team-share] no resolvable workspace for " + id) != std::string::npos;
      },
      30s, 20ms))
      << quil.app->output();
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(notion.pages().empty());
  EXPECT_EQ(notion.server().requests().size(), 0u);
  EXPECT_EQ(slack.server().requests().size(), 0u);
  EXPECT_EQ(google.server().requests().size(), 0u);
  EXPECT_EQ(identity.server().requests().size(), 0u) << "neither the mail function nor the team tables";
  EXPECT_EQ(receiver.requests().size(), 0u);
  for (const auto& r : services_.notes.requests()) EXPECT_EQ(r.path, "/v1/chat/completions") << "only the notes";
  const std::string out = quil.app->output();
  for (const char* tag : {"[Notion]", "[Slack]", "[GDrive]", "[insight]", "[automation]", "[notes-email]"}) {
    EXPECT_EQ(out.find(tag), std::string::npos) << tag << "\n" << out;
  }
  EXPECT_EQ(call_ok(quil, "get_processing_state", {{"meetingId", id}}).value("follow_up_failures", nlohmann::json()),
            nlohmann::json::array());
}

TEST_F(FollowUpsInTheProgram, AnEnabledSlackRuleTakesTheChannelOverFromThePlainSlackStep) {
  if (IsSkipped()) return;
  quil::testing::SlackWebhookFake slack;
  auto env = env_;
  env.push_back("QUIL_OUTBOUND_ALLOW_HOSTS=" + slack.host_port());
  auto quil = start_quil(env);
  ASSERT_TRUE(quil.app);
  call_ok(quil, "slack_connect", {{"webhookUrl", slack.hook_url()}});
  ASSERT_FALSE(call_ok(quil, "upsert_automation_rule",
                       {{"rule", follow_up_rule("予算をSlackへ", "slack_post", {{"prefix", "【ルール】"}}, "予算")}})
                   .get<std::string>()
                   .empty());

  const std::string id = record_meeting(quil);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(becomes_ready(quil, id)) << quil.app->output();
  const std::string rule_line = "[automation] rule '予算をSlackへ' action 'slack_post' ok for " + id;
  const std::string skipped = "[pipeline] slack auto-export skipped: enabled slack_post rule(s) present";
  // The steps run side by side: the plain Slack step may say it stepped
  // aside after the rule has posted.
  ASSERT_TRUE(quil::testing::eventually(
      [&] {
        const std::string now = quil.app->output();
        return now.find(rule_line) != std::string::npos && now.find(skipped) != std::string::npos;
      },
      60s, 20ms))
      << quil.app->output();
  const std::string out = quil.app->output();
  EXPECT_EQ(occurrences(out, skipped), 1u) << out;
  EXPECT_EQ(out.find("[Slack] Posted meeting " + id), std::string::npos) << out;
  const auto texts = slack.texts();
  ASSERT_EQ(texts.size(), 2u) << "the connection message and the rule's post, no second post of the meeting";
  EXPECT_NE(texts[1].find("【ルール】"), std::string::npos) << texts[1];
}

// Slack refuses the post: the meeting is ready and whole, its processing
// state names the Slack step and Slack's answer for its page, and the post
// is not tried again.
TEST_F(FollowUpsInTheProgram, AStepThatFailsIsKeptWithTheMeetingAndNotTriedAgain) {
  if (IsSkipped()) return;
  quil::testing::SlackWebhookFake slack;
  auto env = env_;
  env.push_back("QUIL_OUTBOUND_ALLOW_HOSTS=" + slack.host_port());
  auto quil = start_quil(env);
  ASSERT_TRUE(quil.app);
  call_ok(quil, "slack_connect", {{"webhookUrl", slack.hook_url()}});
  slack.set_status(500);

  const std::string id = record_meeting(quil);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(becomes_ready(quil, id)) << quil.app->output();
  const std::string failed_line = "[Slack] Post failed for " + id + ": ";
  ASSERT_TRUE(quil::testing::eventually(
      [&] {
        auto state = quil::testing::invoke_bridge(quil.url, "get_processing_state", {{"meetingId", id}});
        return quil.app->output().find(failed_line) != std::string::npos && state &&
               !(*state)["value"].value("follow_up_failures", nlohmann::json::array()).empty();
      },
      60s, 20ms))
      << quil.app->output();
  const auto state = call_ok(quil, "get_processing_state", {{"meetingId", id}});
  const auto failures = state.value("follow_up_failures", nlohmann::json::array());
  ASSERT_EQ(failures.size(), 1u) << state.dump();
  EXPECT_EQ(failures[0].value("step", ""), "slack_message");
  EXPECT_NE(failures[0].value("message", "").find("500"), std::string::npos) << failures.dump();
  EXPECT_EQ(failures[0].value("message", "").find(std::string(quil::testing::SlackWebhookFake::kSecret)),
            std::string::npos)
      << "the webhook address is no part of what the page shows";
  EXPECT_TRUE(state.value("failure", nlohmann::json::object()).is_null()) << "the meeting itself did not fail";
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(slack.server().requests().size(), 2u) << "the connection message and one post: no second try";
  EXPECT_EQ(occurrences(quil.app->output(), failed_line), 1u);
}

TEST_F(FollowUpsInTheProgram, AReceiverThatNeverAnswersDelaysNeitherReadyNorTheNextRecordingAndQuittingEndsIt) {
  if (IsSkipped()) return;
  quil::testing::SilentService silent;
  auto env = env_;
  env.push_back("QUIL_OUTBOUND_ALLOW_HOSTS=" + silent.host_port());
  auto quil = start_quil(env);
  ASSERT_TRUE(quil.app);
  const std::string rule = call_ok(quil, "upsert_automation_rule",
                                   {{"rule", follow_up_rule("沈黙する受け口", "webhook",
                                                            {{"url", silent.url() + "/hook"}, {"secret", "whsec-silent"}},
                                                            "予算")}});
  ASSERT_FALSE(rule.empty());

  const std::string first = record_meeting(quil);
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(becomes_ready(quil, first)) << quil.app->output();
  // The rule's webhook waits on its receiver (15 s an attempt, two attempts).
  const std::string first_failed = "[automation] rule '沈黙する受け口' action 'webhook' failed for " + first;
  EXPECT_EQ(quil.app->output().find(first_failed), std::string::npos) << "ready came while the webhook still waited";

  // The next recording starts at once and its meeting is processed while
  // the first meeting's webhook still waits.
  const std::string second = record_meeting(quil);
  ASSERT_FALSE(second.empty());
  ASSERT_TRUE(becomes_ready(quil, second)) << quil.app->output();
  EXPECT_EQ(quil.app->output().find(first_failed), std::string::npos) << quil.app->output();

  // Quitting while both webhooks wait ends the program at once, cleanly.
  const auto asked = std::chrono::steady_clock::now();
  const int status = quil.app->stop(SIGTERM);
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << quil.app->output();
  EXPECT_LT(took, 10s) << "the waiting steps ended with the quit";
  const std::string out = quil.app->output();
  EXPECT_EQ(out.find("task(s) still running"), std::string::npos) << out;
  EXPECT_EQ(out.find(first_failed), std::string::npos) << "a step cut short by the quit did not fail";

  // The next start finds both meetings whole and ready, no run recorded
  // for the cut-short rule and no failure kept.
  auto again = start_quil(env);
  ASSERT_TRUE(again.app);
  for (const std::string& id : {first, second}) {
    EXPECT_EQ(status_of(again, id), "ready") << id;
    EXPECT_EQ(call_ok(again, "get_processing_state", {{"meetingId", id}}).value("follow_up_failures", nlohmann::json()),
              nlohmann::json::array());
  }
  EXPECT_EQ(call_ok(again, "list_automation_runs", {{"limit", 50}}), nlohmann::json::array());
}

}  // namespace
}  // namespace quil::faults
