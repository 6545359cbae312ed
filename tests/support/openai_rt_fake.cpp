#include "support/openai_rt_fake.hpp"

#include <cmath>
#include <numbers>

#include <nlohmann/json.hpp>

#include "translation/openai_rt.hpp"
#include "util/base64.hpp"

namespace quil::testing {
namespace {

std::optional<std::vector<int16_t>> audio_of(const WsFakeFrame& frame) {
  if (!frame.text) return std::nullopt;
  auto json = nlohmann::json::parse(frame.data, nullptr, false);
  if (!json.is_object() || json.value("type", "") != "session.input_audio_buffer.append") return std::nullopt;
  auto bytes = util::base64_decode(json.value("audio", ""));
  if (!bytes) return std::nullopt;
  std::vector<int16_t> samples;
  for (size_t i = 0; i + 1 < bytes->size(); i += 2) {
    samples.push_back(static_cast<int16_t>(static_cast<uint16_t>((*bytes)[i] | ((*bytes)[i + 1] << 8))));
  }
  return samples;
}

}  // namespace

std::vector<int16_t> fake_tone(double hz, size_t n, size_t offset) {
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(offset + i) / 24'000.0;
    out[i] = static_cast<int16_t>(0.5 * 32767.0 * std::sin(2.0 * std::numbers::pi * hz * t));
  }
  return out;
}

OpenAiRtFake::OpenAiRtFake(Mode mode, double tone_hz)
    : tone_hz_(tone_hz),
      server_([mode, tone_hz, silent = silent_](WsFakeSession& s) {
        if (mode == Mode::Silent) return;
        size_t sent = 0;
        while (auto frame = s.read()) {
          auto samples = audio_of(*frame);
          if (!samples || silent->load()) continue;
          s.send_text(R"({"type":"session.input_transcript.delta","delta":"hello"})");
          s.send_text(R"({"type":"session.output_transcript.delta","delta":"こんにちは"})");
          const auto tone = fake_tone(tone_hz, samples->size(), sent);
          sent += tone.size();
          s.send_text(R"({"type":"session.output_audio.delta","delta":")" + translation::pcm_i16_to_base64(tone) +
                      "\"}");
        }
      }) {}

std::optional<std::string> OpenAiRtFake::session_update(size_t connection) const {
  for (const auto& frame : server_.frames(connection)) {
    if (frame.text) return frame.data;
  }
  return std::nullopt;
}

std::vector<std::vector<int16_t>> OpenAiRtFake::audio_messages(size_t connection) const {
  std::vector<std::vector<int16_t>> out;
  for (const auto& frame : server_.frames(connection)) {
    if (auto samples = audio_of(frame)) out.push_back(std::move(*samples));
  }
  return out;
}

}  // namespace quil::testing
