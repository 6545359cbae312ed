// What the user is told: the page event and the system notification of a
// user notification, with the page its click opens; an administrator
// notice reaches the desktop only.
#include <gtest/gtest.h>

#include "detection_fixture.hpp"

namespace quil::detection {
namespace {

class NotifierTest : public DetectionFixture {};

TEST_F(NotifierTest, AUserNotificationReachesThePagesAndTheDesktop) {
  notifier_.notify_autorecord_started("定例 \"A&B\"", false, "m-1");
  notifier_.send_notification("", "");
  notifier_.send_admin_notification("Quil 管理者通知", "GPT 障害");

  auto events = events_named(kNotificationEvent);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(events[0]),
            (nlohmann::json{{"title", "自動録音を開始しました"},
                            {"body", "「定例 \"A&B\"」の録音を自動で開始しました。AI議事録を作成しています。"}}));
  EXPECT_EQ(nlohmann::json::parse(events[1]), (nlohmann::json{{"title", ""}, {"body", ""}}));
  ASSERT_EQ(sender_.sent().size(), 3u);
  EXPECT_EQ(sender_.sent()[2], (std::pair<std::string, std::string>("Quil 管理者通知", "GPT 障害")));
  EXPECT_EQ(sender_.action_label(0), kOpenActionLabel);
  EXPECT_EQ(sender_.action_label(2), "");  // nothing to open
  EXPECT_TRUE(sender_.click(0));
  EXPECT_FALSE(sender_.click(1));
  EXPECT_EQ(opened_, std::vector<std::string>{"meeting:m-1"});
}

TEST_F(NotifierTest, AFailedSystemNotificationStillReachesThePages) {
  sender_.fail_with(pal::PalError::platform("notify failed: no session bus"));
  notifier_.notify_notes_ready("週次", "m-2");
  auto events = events_named(kNotificationEvent);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(events[0]),
            (nlohmann::json{{"title", "ノート完成"}, {"body", "「週次」のAIノートが完成しました"}}));
}

}  // namespace
}  // namespace quil::detection
