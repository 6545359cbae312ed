// What the watcher tests start from: a real store, a real capture manager
// over the fake audio system, the recording scope around them with its
// events kept, the set of recorded events and a notifier whose system
// notifications land in FakeNotifications.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "calendar/cache.hpp"
#include "detection/monitor.hpp"
#include "meetings/meetings.hpp"
#include "support/pal/fake_audio.hpp"
#include "support/pal/fakes.hpp"
#include "preferences/preferences.hpp"
#include "support/recorded_events.hpp"
#include "support/recording_store.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"
#include "db/preference_accessors.hpp"

namespace quil::detection {

class DetectionFixture : public ::testing::Test {
 protected:
  DetectionFixture() {
    audio_.set_default_input(quil::testing::test_microphone());
    // Countdowns are kept, never run: the tests look at the request.
    hooks_.after = [this](std::chrono::seconds, audio::RecordingHooks::Task task) { countdowns_.push_back(std::move(task)); };
    set_pref("auto_record_silence_timeout_sec", "-1");
    auto held = db_->lock();
    EXPECT_TRUE(held && create_autorecord_events_table(**held));
  }

  DetectionScope scope() {
    return {audio::RecordingScope{capture_, db_.get(), nullptr, events_, hooks_, &auto_stop_}, &recorded_, nullptr,
            &notifier_};
  }

  void set_pref(const std::string& key, const std::string& json) {
    auto held = db_->lock();
    ASSERT_TRUE(held);
    ASSERT_TRUE(preferences::update_single_preference(**held, key, json)) << key;
  }

  // Caches an event running from start to end (offsets from now).
  void cache_event(const std::string& id, const std::string& title, std::chrono::seconds start, std::chrono::seconds end,
                   std::vector<calendar::Attendee> attendees = {}) {
    const auto now = std::chrono::system_clock::now();
    calendar::CalendarEvent event{.id = id,
                                  .title = title,
                                  .start = util::to_rfc3339(now + start),
                                  .end = util::to_rfc3339(now + end),
                                  .attendees = std::move(attendees)};
    auto held = db_->lock();
    ASSERT_TRUE(held);
    ASSERT_TRUE(calendar::upsert_event(**held, "google", event, now));
  }

  std::vector<meetings::Meeting> meetings() {
    auto held = db_->lock();
    return meetings::get_meetings(**held).value_or(std::vector<meetings::Meeting>{});
  }

  std::vector<std::string> events_named(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& line : events_.events()) {
      if (line.starts_with(std::string(name) + " ")) out.push_back(line.substr(name.size() + 1));
    }
    return out;
  }

  bool recording() {
    auto held = capture_.lock();
    return held && (*held)->state().kind == audio::CaptureState::Kind::Recording;
  }

  void stop_recording() {
    auto scoped = scope();
    (void)audio::stop_recording(scoped.recording);
  }

  quil::testing::TempDir dir_;
  std::unique_ptr<db::DbState> db_ = quil::testing::recording_store(dir_.path());
  pal::FakeAudioSystem audio_;
  audio::SystemAudioCapturer capturer_{audio_};
  audio::CaptureManagerState capture_{dir_.path() / "recordings", audio::CaptureServices{audio_, capturer_}};
  quil::testing::RecordedEvents events_;
  audio::RecordingHooks hooks_;
  audio::AutoStopState auto_stop_;
  AutoRecordedEventsState recorded_{db_.get()};
  pal::FakeNotifications sender_;
  std::vector<std::string> opened_;
  Notifier notifier_{events_, &sender_, [](std::function<void()> task) { task(); },
                     [this](const NotificationTarget& target) { opened_.push_back(target); }};
  std::vector<audio::RecordingHooks::Task> countdowns_;
};

}  // namespace quil::detection
