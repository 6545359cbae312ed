// What the pipeline tests share: a private data folder with its store, a
// runtime whose tasks wait in a queue until the test runs them, an event
// recorder, WAV fixtures and a loopback stand-in for the batch speech
// service.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "asr/scribe.hpp"
#include "audio/recording_files.hpp"
#include "command/events.hpp"
#include "db/db.hpp"
#include "http/client.hpp"
#include "pipeline/runtime.hpp"
#include "support/app_data.hpp"
#include "support/fake_http_server.hpp"
#include "support/meeting_rows.hpp"
#include "support/recorded_events.hpp"
#include "support/sql.hpp"

namespace quil::pipeline::testing {

using PipelineEvents = quil::testing::RecordedEvents;

// A speech reply whose words alternate between two speakers, one word a second.
inline std::string scribe_reply(const std::vector<std::pair<std::string, std::string>>& words) {
  nlohmann::json items = nlohmann::json::array();
  std::string text;
  double t = 0.0;
  for (const auto& [speaker, word] : words) {
    items.push_back({{"text", word}, {"start", t}, {"end", t + 0.9}, {"type", "word"}, {"speaker_id", speaker}});
    text += word;
    t += 1.0;
  }
  return nlohmann::json{{"language_code", "ja"}, {"text", text}, {"words", items}}.dump();
}

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.data_dir = data_.path();
    runtime_.model_dir = data_.path() / "models";
    runtime_.events = &events_;
    runtime_.spawn = [this](std::function<void()> task) {
      std::lock_guard lock(tasks_mutex_);
      tasks_.push_back(std::move(task));
    };
    runtime_.sleep = [this](std::chrono::milliseconds d) { sleeps_.push_back(d.count()); };
    runtime_.scribe = [this] {
      return std::optional<asr::ScribeClient>(asr::ScribeClient("xi-test", http::Client::build(10).value(), speech_.url()));
    };
    runtime_.notify_notes_ready = [this](const std::string& title) { notified_.push_back(title); };
  }

  // Runs queued tasks (and those they queue) until none is left.
  void run_tasks() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(tasks_mutex_);
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }
  size_t queued() {
    std::lock_guard lock(tasks_mutex_);
    return tasks_.size();
  }

  db::Connection conn() { return quil::testing::open_store(data_.path()); }

  // recordings/<id>.wav holding samples; its path.
  std::string write_recording(const std::string& id, const std::vector<int16_t>& samples) {
    auto path = data_.recordings_dir() / (id + ".wav");
    EXPECT_TRUE(audio::write_wav(path, samples).has_value());
    return path.string();
  }
  // A meeting "processing" with a loud recording of seconds length.
  std::string add_meeting(const std::string& id, double seconds = 2.0, std::optional<std::string> status = "processing") {
    std::vector<int16_t> samples(static_cast<size_t>(seconds * 16000), 0);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>((i % 64) * 400 - 12800);
    auto path = write_recording(id, samples);
    auto c = conn();
    quil::testing::insert_meeting_row(c, {.id = id, .status = status, .title = "録音中", .date = "2025-03-04T10:00:00+00:00",
                                          .duration_sec = 42, .audio_path = path});
    return path;
  }
  std::string status_of(const std::string& id) {
    auto c = conn();
    return quil::testing::scalar(c, "SELECT status FROM meetings WHERE id = '" + id + "'");
  }
  std::string title_of(const std::string& id) {
    auto c = conn();
    return quil::testing::scalar(c, "SELECT title FROM meetings WHERE id = '" + id + "'");
  }

  quil::testing::AppDataDir data_;
  quil::testing::FakeHttpServer speech_;
  PipelineEvents events_;
  PipelineRuntime runtime_;
  std::vector<int64_t> sleeps_;
  std::vector<std::string> notified_;
  std::mutex tasks_mutex_;
  std::deque<std::function<void()>> tasks_;
};

}  // namespace quil::pipeline::testing
