// Slack and the notes e-mail in the real program: `quil --headless` with
// loopback stand-ins of the speech service, the notes model, the identity
// service with the backend's send-meeting-notes function, and a Slack
// webhook. A signed-in user's processed meeting is posted to the channel and
// mailed to the team; a meeting whose title matches the user's sensitive
// pattern is neither.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include "faults/quil_home.hpp"
#include "support/eventually.hpp"
#include "support/headless_app.hpp"
#include "support/identity_fake.hpp"
#include "support/slack_mail_fakes.hpp"

namespace quil::integrations {
namespace {

using namespace std::chrono_literals;

TEST(SlackAndMailInTheProgram, AProcessedMeetingIsPostedAndMailedAndASensitiveOneIsNeither) {
  faults::QuilHome home;
  faults::PipelineServices services;
  quil::testing::SlackWebhookFake slack;
  // The session signed in below has expired by the program's clock before
  // any meeting is ready, so the mail goes out only with a refreshed token.
  std::atomic<int64_t> now{static_cast<int64_t>(std::time(nullptr)) - 7200};
  quil::testing::IdentityFake identity([&] { return now.load(); }, 3600);
  quil::testing::SendMeetingNotesFake mail(identity.server(), std::string(quil::testing::IdentityFake::kAnonKey),
                                           [&](const std::string& t) { return identity.access_token_user(t).has_value(); });
  identity.add_user("ayaka@example.com", "pw-1");

  std::vector<std::string> env = {"HOME=" + home.home().string(), "XDG_DATA_HOME=" + (home.home() / "data").string(),
                                  "QUIL_OUTBOUND_ALLOW_HOSTS=" + slack.host_port(),
                                  "QUIL_SUPABASE_BASE_URL=" + identity.url(),
                                  "SUPABASE_ANON_KEY=" + std::string(quil::testing::IdentityFake::kAnonKey)};
  for (auto& e : services.env()) env.push_back(e);
  auto quil = faults::start_quil(env);
  ASSERT_TRUE(quil.app);

  const std::string stale_token =
      faults::call_ok(quil, "sign_in", {{"email", "ayaka@example.com"}, {"password", "pw-1"}}).value("access_token", "");
  ASSERT_FALSE(stale_token.empty());
  now = static_cast<int64_t>(std::time(nullptr));
  faults::call_ok(quil, "slack_connect", {{"webhookUrl", slack.hook_url()}});
  faults::call_ok(quil, "notes_email_enabled_set", {{"value", true}});
  faults::call_ok(quil, "notes_email_recipients_set", {{"values", {"team@example.com", "boss@example.com"}}});
  faults::call_ok(quil, "calendar_sensitive_regex_set", {{"value", "極秘|人事"}});
  ASSERT_EQ(slack.texts().size(), 1u) << "the connection message";

  const std::string minutes =
      "定例会議\n参加者: 田中、佐藤\n来期の予算について確認した。広告費を一割減らし、開発費に回す。"
      "次回までに田中が見積もりを出す。佐藤は四半期ごとの支出を表にまとめ、来週の会議で共有する。"
      "予算の上限は据え置きとし、追加の要望は翌月の定例で改めて検討することになった。";
  const std::string secret_id =
      faults::call_ok(quil, "import_pasted_text", {{"text", minutes}, {"titleHint", "極秘: 人事評価"}});
  const std::string open_id = faults::call_ok(quil, "import_pasted_text", {{"text", minutes}, {"titleHint", "週次定例 <!here>"}});
  ASSERT_FALSE(secret_id.empty());
  ASSERT_FALSE(open_id.empty());

  ASSERT_TRUE(testing::eventually([&] { return slack.texts().size() >= 2 && !mail.mails().empty(); }, 120s))
      << quil.app->output();
  const std::string out_line = "[Slack] meeting " + secret_id + " title matches sensitive regex, skipping post";
  const std::string mail_line = "[notes-email] meeting " + secret_id + " title matches sensitive regex, skipping email";
  ASSERT_TRUE(testing::eventually(
      [&] { return quil.app->output().find(out_line) != std::string::npos && quil.app->output().find(mail_line) != std::string::npos; },
      120s))
      << quil.app->output();

  const auto texts = slack.texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_TRUE(texts[1].starts_with("📝 *週次定例 &lt;!here&gt;*")) << texts[1];
  const auto mails = mail.mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].body["subject"], "【Quil】議事録: 週次定例 <!here>");
  EXPECT_EQ(mails[0].body["to"], nlohmann::json({"team@example.com", "boss@example.com"}));
  EXPECT_NE(mails[0].token, stale_token);
  EXPECT_GE(identity.count("/auth/v1/token", "refresh_token"), 1u);
  for (const auto& t : texts) EXPECT_EQ(t.find("極秘"), std::string::npos);
  EXPECT_EQ(quil.app->output().find(quil::testing::SlackWebhookFake::kSecret), std::string::npos)
      << "the webhook address never reaches the log";
}

}  // namespace
}  // namespace quil::integrations
