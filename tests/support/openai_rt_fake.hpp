// A loopback stand-in for the realtime speech-translation service: it takes
// the session.update and the audio messages a client sends and, when
// translating, answers every audio message at once with a piece of source
// text, a piece of translated text and "translated speech": a 24 kHz tone
// exactly as long as the audio it got. Silent, it reads and answers nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/ws_fake.hpp"

namespace quil::testing {

class OpenAiRtFake {
 public:
  enum class Mode { Translate, Silent };
  explicit OpenAiRtFake(Mode mode = Mode::Translate, double tone_hz = 440.0);

  std::string url() const { return server_.url(); }
  WsFakeServer& server() { return server_; }

  // What connection n sent: its first text message, and the samples of
  // each audio message in order.
  std::optional<std::string> session_update(size_t connection) const;
  std::vector<std::vector<int16_t>> audio_messages(size_t connection) const;

  double tone_hz() const { return tone_hz_; }
  // From now on reads and answers nothing (or answers again).
  void set_silent(bool silent) { silent_->store(silent); }

 private:
  double tone_hz_;
  std::shared_ptr<std::atomic<bool>> silent_ = std::make_shared<std::atomic<bool>>(false);
  WsFakeServer server_;
};

// The tone the fake answers with: n samples at 24 kHz, amplitude 0.5,
// continuing from sample `offset` of the same tone.
std::vector<int16_t> fake_tone(double hz, size_t n, size_t offset);

}  // namespace quil::testing
