#include <gtest/gtest.h>

#include "pal/platform.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quil::pal {
namespace {

// The value of a result that must have succeeded.
template <class T>
T ok(PalResult<T> result) {
  EXPECT_TRUE(result) << result.error().debug();
  return result ? std::move(*result) : T{};
}

TEST(PlatformTest, MicrophoneRecordsOnlyWhetherItIsActive) {
  auto platform = Platform::create();
  auto& mic = *platform.microphone;
  EXPECT_FALSE(mic.is_active());
  bool called = false;
  ASSERT_TRUE(mic.start("any device", [&](AudioChunk) { called = true; }));
  EXPECT_TRUE(mic.is_active());
  auto again = mic.start("default", nullptr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Already active");
  ASSERT_TRUE(mic.stop());
  EXPECT_FALSE(mic.is_active());
  auto stop_again = mic.stop();
  ASSERT_FALSE(stop_again);
  EXPECT_EQ(stop_again.error().message(), "Not active");
  EXPECT_FALSE(called);

  // A second bundle starts inactive whatever the first one does.
  ASSERT_TRUE(mic.start("default", nullptr));
  EXPECT_FALSE(Platform::create().microphone->is_active());

  auto devices = mic.list_devices();
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].id, "default");
  EXPECT_EQ((*devices)[0].name, "Built-in Microphone");
  EXPECT_TRUE((*devices)[0].is_default);
}

TEST(PlatformTest, PlaceholdersAnswerTheirFixedErrors) {
  auto p = Platform::create();
  const std::string not_wired = "Platform error: not yet wired";
  EXPECT_EQ(p.calendar->today_events().error().message(), not_wired);
  EXPECT_EQ(p.calendar->next_event().error().message(), not_wired);
  EXPECT_EQ(p.calendar->request_permission().error().message(), not_wired);
  EXPECT_EQ(p.screen_context->capture_context().error().message(), not_wired);
  EXPECT_EQ(p.window->active_app().error().message(), not_wired);
  EXPECT_TRUE(p.screen_context->is_supported());
  EXPECT_TRUE(p.window->is_supported());

  EXPECT_TRUE(p.system_audio->is_supported());
  EXPECT_FALSE(p.system_audio->is_active());
  EXPECT_EQ(p.system_audio->stop().error(), PalError::not_active());
  EXPECT_EQ(p.keyboard->inject_text("こんにちは").error(), PalError::not_implemented());
  EXPECT_EQ(p.keyboard->paste_via_clipboard("こんにちは").error(), PalError::not_implemented());

  EXPECT_TRUE(p.hotkey->is_supported());
  for (auto result : {p.hotkey->register_hotkey("CommandOrControl+Shift+R", [] {}), p.hotkey->unregister("F5")}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), PalError::Kind::Platform);
    EXPECT_NE(result.error().text().find("window shell's context"), std::string::npos) << result.error().text();
  }
  EXPECT_TRUE(ok(p.notification->request_permission()));
}

TEST(PlatformTest, MeetingCheckNamesNoApplication) {
  EXPECT_EQ(ok(LinuxWindowManager().is_meeting_active()), std::nullopt);
  EXPECT_EQ(ok(LinuxWindowManager([] { return std::optional<std::string>(); }).is_meeting_active()), std::nullopt);

  auto found = LinuxWindowManager([] { return std::optional<std::string>("Zoom"); }).is_meeting_active();
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->name, "Unknown Meeting App");
  EXPECT_EQ((*found)->bundle_id, std::nullopt);
  EXPECT_EQ((*found)->window_title, std::nullopt);
  EXPECT_EQ((*found)->pid, 0u);
  EXPECT_TRUE((*found)->is_meeting);
}

TEST(PlatformTest, NotificationWithoutASessionBusFailsAtOnce) {
  quil::testing::TempDir runtime;
  quil::testing::ScopedEnv env;
  env.unset("DBUS_SESSION_BUS_ADDRESS");
  env.set("XDG_RUNTIME_DIR", runtime.path().string());
  auto sent = LinuxNotification().send("Quil", "録音を開始しました");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "Platform error: notify failed: no session bus");
}

TEST(PlatformTest, HeadlessDesktopServicesTouchNothing) {
  auto p = Platform::headless();
  ASSERT_NE(p.secret_store, nullptr);
  ASSERT_NE(p.active_window, nullptr);
  EXPECT_EQ(p.active_window->name(), "");
  p.active_window->activate("Slack");  // nothing to hand back to, nothing fails
  ASSERT_NE(p.launcher, nullptr);
  ASSERT_NE(p.dialogs, nullptr);
  EXPECT_EQ(p.dialogs->message(MessageDialog{.message = "x"}).error(), kDialogsNeedDisplay);
  EXPECT_EQ(p.dialogs->open(OpenDialog{}).error(), kDialogsNeedDisplay);
  EXPECT_EQ(p.dialogs->save(SaveDialog{}).error(), kDialogsNeedDisplay);
  ASSERT_TRUE(p.sleep);
  EXPECT_EQ(p.secure_storage, nullptr);  // start-up sets it over the key manager
}

TEST(PlatformTest, DesktopDialogsNeedTheWindowsThread) {
  // Without the main thread there is nothing to show a dialog on.
  EXPECT_EQ(Platform::create().dialogs->message(MessageDialog{.message = "x"}).error(), kDialogsNeedDisplay);

  bool posted = false;
  auto p = Platform::create(MainThread{.is_current = [] { return true; }, .post = [&](auto) { posted = true; }});
  EXPECT_EQ(p.dialogs->message(MessageDialog{.message = "x"}).error(), "dialogs cannot be shown from the main thread");
  EXPECT_FALSE(posted);
}

}  // namespace
}  // namespace quil::pal
