// What the tests of the real program under faults share: a private home
// for `quil --headless` (its data folder, store and recordings), a private
// PulseAudio daemon whose microphone plays a spoken fixture, and loopback
// stand-ins of the batch speech service and the notes model, all reached
// through the program's environment.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http_server.hpp"
#include "support/gate.hpp"
#include "support/headless_app.hpp"
#include "support/pulse_daemon.hpp"
#include "support/temp_dir.hpp"

namespace quil::faults {

// The transcript the speech stand-in answers for every recording: four
// utterances, two voices. Long enough that notes are asked for.
const std::vector<std::string>& stand_in_utterances();
// The title of the notes the model stand-in answers.
inline constexpr const char* kStandInNotesTitle = "来期予算の確認";

// The two outside services of the pipeline on loopback. A hold makes
// every speech request wait until it is released, so a test can act while
// the program waits for its transcript.
class PipelineServices {
 public:
  PipelineServices();
  ~PipelineServices();  // releases a hold, so no request thread stays blocked

  // QUIL_*_BASE_URL and the keys the program's clients read.
  std::vector<std::string> env() const;

  void hold_speech();
  void release_speech();
  // Waits until n speech requests in all have arrived.
  bool await_speech_requests(size_t n, std::chrono::milliseconds limit);
  // Each answer waits up to this long first, a random share of it.
  void delay_answers_up_to(std::chrono::milliseconds most, uint32_t seed);

  quil::testing::FakeHttpServer speech;
  quil::testing::FakeHttpServer notes;

 private:
  std::chrono::milliseconds next_delay();

  std::mutex mutex_;
  std::shared_ptr<quil::testing::Gate> hold_;
  std::chrono::milliseconds most_{0};
  std::minstd_rand delays_;
};

// One home for the program: HOME, XDG_DATA_HOME and the data folder below it.
class QuilHome {
 public:
  QuilHome() = default;
  const std::filesystem::path& home() const { return dir_.path(); }
  std::filesystem::path data_dir() const;        // <home>/data/com.quil.desktop: quil.db
  std::filesystem::path recordings_dir() const;  // its recordings folder

 private:
  quil::testing::TempDir dir_;
};

// A started program and its bridge address.
struct RunningQuil {
  std::unique_ptr<quil::testing::HeadlessApp> app;
  std::string url;
};

// Starts `quil --headless` with env and waits for its bridge; fails the
// test (and answers an empty app) when it does not come up.
RunningQuil start_quil(const std::vector<std::string>& env);

// The value of a bridge call that must succeed; a failed call fails the
// test and answers null.
nlohmann::json call_ok(const RunningQuil& quil, const std::string& cmd, const nlohmann::json& args);

// A test of the real program: the audio daemon (nothing plays into its
// sinks until a test plays), the stand-ins, a home and the program's
// environment pointing at them, and a spoken fixture.
// Skipped where PulseAudio, espeak-ng or sox is missing (derived SetUps
// check IsSkipped()).
class RealProgramTest : public ::testing::Test {
 protected:
  static constexpr int kSpokenSeconds = 12;

  void SetUp() override;

  std::unique_ptr<quil::testing::PulseDaemon> daemon_;
  QuilHome home_;
  PipelineServices services_;
  std::filesystem::path speech_;  // spoken_seconds_ of speech, 16 kHz mono WAV
  // A fixture that checks what follows a meeting, not its recording, may
  // speak for less before SetUp runs.
  int spoken_seconds_ = kSpokenSeconds;
  std::vector<std::string> env_;
};

}  // namespace quil::faults
