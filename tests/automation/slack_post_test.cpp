// The automation's "slack_post" action in earnest: registered by the
// automation's start-up wiring, it posts the rule's meeting through the
// integrations' Slack client to a loopback webhook, with the rule's prefix
// above the summary, and never a sensitive meeting.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/store.hpp"
#include "automation/actions.hpp"
#include "automation/slack_post.hpp"
#include "calendar/preference_accessors.hpp"
#include "db/db.hpp"
#include "db/preference_accessors.hpp"
#include "integrations/slack.hpp"
#include "meetings/notes_store.hpp"
#include "security/key_manager.hpp"
#include "support/log_capture.hpp"
#include "support/meeting_rows.hpp"
#include "support/pal/fake_secret_store.hpp"
#include "support/scoped_env.hpp"
#include "support/slack_mail_fakes.hpp"
#include "support/temp_dir.hpp"

namespace quil::automation {
namespace {

TEST(SlackPostAction, PostsTheMeetingWithTheRulesPrefixThroughTheWebhook) {
  quil::testing::ScopedEnv env;
  quil::testing::TempDir home;
  quil::testing::TempDir dir;
  quil::testing::SlackWebhookFake slack;
  env.set("HOME", home.path().string());
  env.unset("SLACK_WEBHOOK_URL");
  env.set("QUIL_OUTBOUND_ALLOW_HOSTS", slack.host_port());
  security::KeyManagerState keys(std::make_shared<pal::FakeSecretStore>(), std::make_shared<security::SecretCache>());
  {
    auto conn = app::open_store(dir.path());
    ASSERT_TRUE(conn);
    quil::testing::insert_meeting_row(*conn, {.id = "m1", .title = "A&B 定例", .date = "2024-04-01"});
    quil::testing::insert_meeting_row(*conn, {.id = "m2", .title = "役員 人事", .date = "2024-04-01"});
    for (const char* id : {"m1", "m2"}) ASSERT_TRUE(meetings::store_notes(*conn, id, {.summary = "要約"}, "m"));
    ASSERT_TRUE(calendar::set_calendar_sensitive_regex(*conn, "人事"));
  }
  const WorkTools tools = WorkTools::of({slack_post_tool()}).value();
  const ActionHost host{.keys = &keys, .tools = &tools, .open = store_opener_for(dir.path())};
  auto conn = app::open_store(dir.path());
  auto bundle = load_meeting_bundle(*conn, "m1");
  ASSERT_TRUE(bundle);
  const std::optional<NotionClientHandle> no_notion;

  // Without a webhook the action is skipped as not connected.
  quil::testing::LogCapture log;
  ASSERT_TRUE(dispatch_action("m1", &host, ActionSpec{"slack_post", R"({"prefix":" <!channel> 週報 "})"}, *bundle, no_notion));
  EXPECT_TRUE(log.contains("[automation] slack_post skipped for m1: not connected")) << log.text();
  EXPECT_TRUE(slack.texts().empty());

  ASSERT_TRUE((*keys.lock())->set_key(integrations::kSlackWebhookSecret, slack.hook_url()));
  auto posted = dispatch_action("m1", &host, ActionSpec{"slack_post", R"({"prefix":" <!channel> 週報 "})"}, *bundle,
                                no_notion);
  ASSERT_TRUE(posted) << posted.error();
  ASSERT_EQ(slack.texts().size(), 1u);
  EXPECT_EQ(slack.texts()[0], "📝 *A&amp;B 定例*  _2024-04-01_\n\n&lt;!channel&gt; 週報\n要約\n");

  auto secret = load_meeting_bundle(*conn, "m2");
  ASSERT_TRUE(secret);
  auto refused = dispatch_action("m2", &host, ActionSpec{"slack_post", "{}"}, *secret, no_notion);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kSlackPostSensitive);
  EXPECT_EQ(slack.texts().size(), 1u);
}

}  // namespace
}  // namespace quil::automation
