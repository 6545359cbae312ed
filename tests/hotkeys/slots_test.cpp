// Hotkey slots kept in a real store, and the Command hold's timing on a
// clock that moves only when a task waits.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "audit/audit.hpp"
#include "hotkeys/hotkeys.hpp"
#include "support/recorded_events.hpp"
#include "support/scoped_env.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::hotkeys {
namespace {

using namespace std::chrono_literals;

class HotkeySlots : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset("DISPLAY");
    auto conn = testing::open_store(dir_.path());
    ASSERT_TRUE(audit::create_audit_table(conn));
    db_ = std::make_unique<db::DbState>(std::move(conn));
  }

  std::unique_ptr<Hotkeys> make() {
    HotkeyServices services;
    services.db = db_.get();
    return std::make_unique<Hotkeys>(std::move(services));
  }

  std::vector<std::string> rows(std::string_view sql) {
    auto held = db_->lock();
    return testing::column(**held, sql);
  }

  testing::ScopedEnv env_;
  testing::TempDir dir_;
  std::unique_ptr<db::DbState> db_;
};

TEST_F(HotkeySlots, ARebindIsStoredAuditedAndRestoredAtTheNextStart) {
  auto keys = make();
  ASSERT_TRUE(keys->update_hotkey("type_mode", "Cmd+Alt+J"));
  EXPECT_EQ(rows("SELECT value FROM preferences WHERE key = 'hotkey_type_mode_accelerator'"),
            std::vector<std::string>{"\"CommandOrControl+Alt+J\""});
  auto details = rows("SELECT details FROM audit_log WHERE action = 'settings_changed' AND resource_id = 'type_mode'");
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(details[0]),
            (nlohmann::json{{"target", "type_mode"},
                            {"accelerator", "CommandOrControl+Alt+J"},
                            {"previous", "CommandOrControl+Shift+L"}}));

  auto next_start = make();
  EXPECT_EQ(next_start->hotkey_config()["type_mode"], "CommandOrControl+Shift+L");
  next_start->restore_hotkey_bindings();
  EXPECT_EQ(next_start->hotkey_config()["type_mode"], "CommandOrControl+Alt+J");
  EXPECT_EQ(next_start->fallback_bindings().bindings().front().accelerator, "CommandOrControl+Alt+J");
}

TEST_F(HotkeySlots, ARebindNoBackEndTakesKeepsThePreviousKeysInMemoryInTheStoreAndBound) {
  auto keys = make();
  ASSERT_TRUE(keys->update_hotkey("type_mode", "Control+Alt+J"));
  auto failed = keys->update_hotkey("type_mode", "Ctrl+Enter");  // only a key grab reads Enter
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("Failed to register hotkey 'Control+Enter': x11-grab=")) << failed.error();
  EXPECT_EQ(keys->hotkey_config()["type_mode"], "Control+Alt+J");
  EXPECT_EQ(rows("SELECT value FROM preferences WHERE key = 'hotkey_type_mode_accelerator'"),
            std::vector<std::string>{"\"Control+Alt+J\""});
  auto bound = keys->fallback_bindings().bindings();
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0].accelerator, "Control+Alt+J");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM audit_log"), std::vector<std::string>{"1"});
}

TEST_F(HotkeySlots, StoredRowsThatAreNotJsonStringsAreSkipped) {
  {
    auto held = db_->lock();
    testing::exec(**held,
                  "INSERT INTO preferences (key, value) VALUES ('hotkey_hands_free_accelerator', '42'),"
                  " ('hotkey_voice_ask_accelerator', '\"F7\"'), ('hotkey_capture_mode_accelerator', 'not json')");
    EXPECT_EQ(load_hotkey_bindings(**held), (std::vector<std::pair<std::string, std::string>>{{"voice_ask", "F7"}}));
    EXPECT_EQ(save_hotkey_binding(**held, "typemode", "F1").error(),
              "invalid hotkey slot 'typemode' (expected one of [\"type_mode\", \"hands_free\", \"capture_mode\", "
              "\"paste_last\", \"voice_ask\"])");
  }
}

struct RestoreCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> rows;  // slot, stored accelerator
  std::map<std::string, std::string> expected;             // the slots that differ from their defaults
};

// Rows an older version stored without checks, and rows that only fit
// together: what is refused is never bound, and its slot keeps its keys.
TEST_F(HotkeySlots, RestoringRefusesTypingKeysAndKeysTwoSlotsShareButTakesSwappedOnes) {
  const RestoreCase cases[] = {
      {"a bare letter", {{"voice_ask", "A"}}, {}},
      {"an editing chord", {{"voice_ask", "Control+C"}, {"hands_free", "Control+Alt+H"}}, {{"hands_free", "Control+Alt+H"}}},
      {"two slots swapped", {{"type_mode", "Control+Shift+R"}, {"capture_mode", "CommandOrControl+Shift+L"}},
       {{"type_mode", "Control+Shift+R"}, {"capture_mode", "CommandOrControl+Shift+L"}}},
      {"another slot's default", {{"capture_mode", "Control+Shift+L"}}, {}},
      {"one chord stored twice", {{"hands_free", "Control+Alt+J"}, {"voice_ask", "Control+Alt+J"}},
       {{"hands_free", "Control+Alt+J"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto held = db_->lock();
      testing::exec(**held, "DELETE FROM preferences");
      for (const auto& [slot, accel] : c.rows) {
        testing::exec(**held, fmt::format("INSERT INTO preferences (key, value) VALUES ('hotkey_{}_accelerator', '\"{}\"')",
                                          slot, accel));
      }
    }
    auto keys = make();
    OrderedJson expected = keys->hotkey_config();
    for (const auto& [slot, accel] : c.expected) expected[slot] = accel;
    keys->restore_hotkey_bindings();
    EXPECT_EQ(keys->hotkey_config(), expected);
    // Every bound slot is bound to its own keys, once.
    for (const auto& binding : keys->fallback_bindings().bindings()) {
      EXPECT_EQ(binding.accelerator, expected[binding.action].get<std::string>()) << binding.action;
    }
  }
}

struct HoldBindingCase {
  const char* side;
  const char* action;
  std::optional<std::string> error;
  bool slot_cleared;
};

TEST_F(HotkeySlots, SetCmdHoldBindingChecksBothTextsBeforeChangingAnything) {
  const HoldBindingCase cases[] = {
      {"left", "TYPE_MODE", "invalid cmd hold action: TYPE_MODE", false},
      {"middle", "hands_free", "invalid cmd hold side: middle", false},
      {"off", "hands_free", std::nullopt, false},
      {"left", "hands_free", std::nullopt, true},
  };
  for (const auto& c : cases) {
    {
      auto held = db_->lock();
      testing::exec(**held, "DELETE FROM preferences; DELETE FROM audit_log");
    }
    auto keys = make();
    auto set = keys->set_cmd_hold_binding(c.side, c.action);
    SCOPED_TRACE(std::string(c.side) + "/" + c.action);
    if (c.error) {
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error().text(), *c.error);
      EXPECT_EQ(set.error().kind, ErrorKind::InvalidInput);
      EXPECT_EQ(keys->cmd_hold_binding(), (OrderedJson{{"action", "type_mode"}, {"side", "off"}}));
      EXPECT_TRUE(rows("SELECT key FROM preferences").empty());
      EXPECT_TRUE(rows("SELECT id FROM audit_log").empty());
    } else {
      ASSERT_TRUE(set) << set.error();
      EXPECT_EQ(keys->cmd_hold_binding(), (OrderedJson{{"action", c.action}, {"side", c.side}}));
      EXPECT_EQ(rows("SELECT value FROM preferences WHERE key LIKE 'hotkey_cmd_hold_%' ORDER BY key"),
                (std::vector<std::string>{"\"" + std::string(c.action) + "\"", "\"" + std::string(c.side) + "\""}));
      EXPECT_EQ(nlohmann::json::parse(rows("SELECT details FROM audit_log WHERE resource_id = 'cmd_hold'").at(0)),
                (nlohmann::json{{"side", c.side}, {"action", c.action}}));
    }
    EXPECT_EQ(keys->hotkey_config()["hands_free"] == "", c.slot_cleared);
  }
}

TEST_F(HotkeySlots, AFreshInstallHoldsTheRightSuperKeyForHandsFree) {
  auto keys = make();
  {
    auto held = db_->lock();
    keys->restore_cmd_hold_binding(**held);
  }
  EXPECT_EQ(keys->cmd_hold_binding(), (OrderedJson{{"action", "hands_free"}, {"side", "right"}}));
  EXPECT_EQ(rows("SELECT value FROM preferences WHERE key LIKE 'hotkey_cmd_hold_%' ORDER BY key"),
            (std::vector<std::string>{"\"hands_free\"", "\"right\""}));
  // Restoring never takes the slot over: hands_free keeps its keys.
  EXPECT_EQ(keys->hotkey_config()["hands_free"], "Control+Option+K");
}

TEST_F(HotkeySlots, AClearedSlotHasItsDefaultAgainAfterARestart) {
  auto keys = make();
  ASSERT_TRUE(keys->update_hotkey("hands_free", "Control+Alt+H"));
  keys->clear_slot_binding("hands_free");
  EXPECT_EQ(keys->hotkey_config()["hands_free"], "");
  EXPECT_TRUE(keys->fallback_bindings().bindings().empty());
  EXPECT_TRUE(rows("SELECT key FROM preferences WHERE key = 'hotkey_hands_free_accelerator'").empty());
  auto next_start = make();
  next_start->restore_hotkey_bindings();
  EXPECT_EQ(next_start->hotkey_config()["hands_free"], "Control+Option+K");
}

// ---------------------------------------------------------------------------
// The Command hold, on a clock that moves only when a task waits. Tasks run
// at once on the thread that delivers the key, so a test can press and
// release keys from inside a wait or a start.

class CommandHold : public ::testing::Test {
 protected:
  CommandHold() {
    HotkeyServices services;
    services.events = &events_;
    services.spawn = [](std::function<void()> task) { task(); };
    services.now = [this] { return clock_; };
    services.sleep = [this](std::chrono::milliseconds d) {
      sleeps_.push_back(d);
      clock_ += d;
      if (during_sleep_) during_sleep_();
    };
    services.type_mode_start = [this]() -> HotkeyServices::Outcome {
      ++starts_;
      if (during_start_) during_start_();
      if (start_error_) return std::unexpected(*start_error_);
      return {};
    };
    services.type_mode_stop = [this]() -> HotkeyServices::Outcome {
      ++stops_;
      return {};
    };
    keys_ = std::make_unique<Hotkeys>(std::move(services));
  }

  static constexpr uint32_t kSuperLeft = 0xffeb;
  static constexpr uint32_t kSuperRight = 0xffec;
  void press(uint32_t keysym) { keys_->on_raw_key({keysym, true, pal::kKeySuper}); }
  void release(uint32_t keysym) { keys_->on_raw_key({keysym, false, 0}); }

  testing::RecordedEvents events_;
  std::chrono::steady_clock::time_point clock_{};
  std::vector<std::chrono::milliseconds> sleeps_;
  std::function<void()> during_sleep_;
  std::function<void()> during_start_;
  std::optional<std::string> start_error_;
  int starts_ = 0;
  int stops_ = 0;
  std::unique_ptr<Hotkeys> keys_;
};

TEST_F(CommandHold, HoldingTheChosenSuperKeyPast120MsDictatesUntilItsRelease) {
  ASSERT_TRUE(keys_->set_cmd_hold_binding("right", "type_mode"));
  press(kSuperLeft);  // the other side does nothing
  release(kSuperLeft);
  EXPECT_EQ(starts_, 0);
  press(kSuperRight);
  EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>{120ms});
  release(kSuperRight);
  EXPECT_EQ(starts_, 1);
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(events_.events(),
            (std::vector<std::string>{"type-mode://started \"rcmd-hold\"", "type-mode://stopped \"rcmd-hold\""}));
}

TEST_F(CommandHold, AReleaseWithin120MsStartsNothing) {
  ASSERT_TRUE(keys_->set_cmd_hold_binding("left", "type_mode"));
  during_sleep_ = [this] { release(kSuperLeft); };
  press(kSuperLeft);
  EXPECT_EQ(starts_, 0);
  EXPECT_TRUE(events_.events().empty());
}

TEST_F(CommandHold, AReleaseWhileVoiceTypingIsStartingStopsItAtOnce) {
  ASSERT_TRUE(keys_->set_cmd_hold_binding("left", "type_mode"));
  during_start_ = [this] { release(kSuperLeft); };
  press(kSuperLeft);
  EXPECT_EQ(starts_, 1);
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(events_.events(),
            (std::vector<std::string>{"type-mode://started \"lcmd-hold\"", "type-mode://stopped \"lcmd-hold\""}));
  release(kSuperLeft);  // nothing left to stop
  EXPECT_EQ(stops_, 1);
}

TEST_F(CommandHold, HandsFreeTogglesOnPressesLongerThan20Ms) {
  ASSERT_TRUE(keys_->set_cmd_hold_binding("left", "hands_free"));
  press(kSuperLeft);
  release(kSuperLeft);
  EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>{20ms});
  during_sleep_ = [this] { release(kSuperLeft); };  // a 20 ms blip
  press(kSuperLeft);
  during_sleep_ = nullptr;
  EXPECT_EQ(stops_, 0);
  press(kSuperLeft);
  release(kSuperLeft);
  EXPECT_EQ(starts_, 1);
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(events_.events(), (std::vector<std::string>{"type-mode://started \"handsfree-cmd\"",
                                                        "type-mode://stopped \"handsfree-cmd\""}));
}

TEST_F(CommandHold, APressWhileAToggleRunsWaitsUpTo800MsThenIsDropped) {
  ASSERT_TRUE(keys_->set_cmd_hold_binding("right", "hands_free"));
  std::chrono::steady_clock::time_point second_began{};
  during_start_ = [&] {
    during_start_ = nullptr;
    // The user presses again while the first toggle is still starting.
    release(kSuperRight);
    sleeps_.clear();
    second_began = clock_;
    press(kSuperRight);
  };
  press(kSuperRight);
  // 20 ms before the press counts, then a try every 20 ms until 800 ms.
  ASSERT_EQ(sleeps_.size(), 41u);
  EXPECT_EQ(clock_ - second_began, 820ms);
  EXPECT_EQ(events_.events(), (std::vector<std::string>{"type-mode://error \"" + std::string(kBusyText) + "\"",
                                                        "type-mode://started \"handsfree-cmd\""}));
  EXPECT_EQ(starts_, 1);
}

TEST_F(CommandHold, AFailedHandsFreeStartLeavesItOffAndPausedKeysDoNothing) {
  ASSERT_TRUE(keys_->set_cmd_hold_binding("right", "hands_free"));
  start_error_ = "busy mic";
  press(kSuperRight);
  release(kSuperRight);
  EXPECT_EQ(events_.events(), std::vector<std::string>{"type-mode://error \"ハンズフリー起動失敗: busy mic\""});
  start_error_.reset();
  keys_->set_paused(true);
  press(kSuperRight);
  release(kSuperRight);
  EXPECT_EQ(starts_, 1);
  keys_->set_paused(false);
  press(kSuperRight);  // off before, so this press turns it on
  EXPECT_EQ(events_.events().back(), "type-mode://started \"handsfree-cmd\"");
}

}  // namespace
}  // namespace quil::hotkeys

namespace quil::hotkeys {
namespace {

// The global-shortcut handler as the grab thread calls it; actions run at
// once on the calling thread.
TEST(GlobalShortcutActions, EachSlotReportsItsOwnTriggerAndFailuresCarryTheirPrefix) {
  testing::RecordedEvents events;
  HotkeyServices services;
  services.events = &events;
  services.spawn = [](std::function<void()> task) { task(); };
  services.type_mode_start = [] { return HotkeyServices::Outcome(); };
  services.type_mode_stop = [] { return HotkeyServices::Outcome(); };
  services.voice_ask_start = [] { return HotkeyServices::Outcome(std::unexpected("no selection service")); };
  int bars_shown = 0, bars_hidden = 0;
  services.show_floating_bar = [&](std::string_view mode) {
    EXPECT_EQ(mode, "bar");
    ++bars_shown;
    return HotkeyServices::Outcome();
  };
  services.hide_floating_bar = [&] {
    ++bars_hidden;
    return HotkeyServices::Outcome();
  };
  Hotkeys keys(std::move(services));
  const pal::KeyChord type_mode{pal::kKeyControl | pal::kKeyShift, 'l'};
  const pal::KeyChord hands_free{pal::kKeyControl | pal::kKeyAlt, 'k'};
  const pal::KeyChord voice_ask{pal::kKeyControl | pal::kKeyShift, 'a'};

  keys.on_shortcut(type_mode, true);
  EXPECT_TRUE(keys.type_mode_held());
  keys.on_shortcut(type_mode, false);
  keys.on_shortcut(hands_free, true);
  keys.on_shortcut(hands_free, false);  // a toggle ignores releases
  keys.on_shortcut(hands_free, true);
  keys.on_shortcut(voice_ask, true);
  keys.on_shortcut(voice_ask, false);  // voice asking has no stop yet
  keys.on_shortcut({pal::kKeyControl, 'l'}, true);  // no slot's keys
  EXPECT_EQ(events.events(), (std::vector<std::string>{
                                 "type-mode://started \"hold\"",
                                 "type-mode://stopped \"hold\"",
                                 "type-mode://started \"handsfree\"",
                                 "type-mode://stopped \"handsfree\"",
                                 "type-mode://error \"音声Ask 起動失敗: no selection service\"",
                                 "type-mode://stopped \"voice-ask\"",
                             }));
  EXPECT_EQ(bars_shown, 2);
  EXPECT_EQ(bars_hidden, 3);
}

}  // namespace
}  // namespace quil::hotkeys
