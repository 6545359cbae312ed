#include "pipeline/live_session.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "asr/soniox.hpp"
#include "pipeline/runtime.hpp"
#include "util/log.hpp"
#include "util/white_space.hpp"

namespace quil::pipeline {
namespace {

auto live_log() { return util::logger("quil::pipeline"); }

constexpr double kLiveRate = 16000.0;
constexpr std::chrono::milliseconds kLiveBlockPause{5};
// How often the wait for the last results looks at the clock.
constexpr std::chrono::milliseconds kLiveResultPoll{50};

// A final result worth keeping; times in ms of the session's own audio, 0
// when the service gave none.
struct LiveResult {
  std::string text;
  uint64_t start_ms = 0;
  uint64_t end_ms = 0;
};

// What a session keeps may grow with its audio, by far more than speech
// ever gives (some tens of bytes a second), but not without end: a peer
// that floods results is cut off instead of filling memory.
constexpr size_t kLiveKeptBase = size_t{1} << 20;
constexpr size_t kLiveKeptPerSecond = size_t{4} << 10;

// The final results of one session and what they cost.
struct LiveKept {
  std::vector<LiveResult> results;
  size_t bytes = 0;
  size_t limit = 0;
  bool overflowed() const { return bytes > limit; }
};

void keep_live_result(LiveKept& kept, asr::TranscriptResult result) {
  if (!result.is_final || util::trim_white_space(result.text).empty() || kept.overflowed()) return;
  kept.bytes += sizeof(LiveResult) + result.text.size();
  if (kept.overflowed()) return;
  kept.results.push_back({std::move(result.text), result.start_ms, result.end_ms});
}

// audio x 1.5 + 300 s in whole seconds, saturating.
uint64_t live_time_limit_sec(double audio_sec) {
  const double limit = audio_sec * 1.5 + 300.0;
  if (limit >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(limit);
}

// The end of a session's allowance on the runtime's clock; none when the
// limit cannot be added to the current time.
class LiveDeadline {
 public:
  LiveDeadline(const PipelineRuntime& runtime, uint64_t limit_sec) : runtime_(runtime) {
    using std::chrono::steady_clock;
    const auto start = runtime.now();
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(steady_clock::time_point::max() - start);
    if (room.count() >= 0 && limit_sec <= static_cast<uint64_t>(room.count())) {
      at_ = start + std::chrono::seconds(static_cast<int64_t>(limit_sec));
    }
  }
  bool passed() const { return at_ && runtime_.now() >= *at_; }

 private:
  const PipelineRuntime& runtime_;
  std::optional<std::chrono::steady_clock::time_point> at_;
};

enum class LiveSend { Sent, Closed, TimedOut, Flooded };

// Sends one block, waiting for room. While the channel is full the session
// may itself be waiting to hand over results, so they are taken meanwhile.
LiveSend send_live_block(asr::SonioxSession& session, const asr::AudioFrame& block, LiveKept& kept,
                         const LiveDeadline& deadline) {
  using Outcome = util::Sender<asr::AudioFrame>::TrySend;
  for (;;) {
    if (deadline.passed()) return LiveSend::TimedOut;
    if (kept.overflowed()) return LiveSend::Flooded;
    switch (session.audio.try_send(block)) {
      case Outcome::Sent: return LiveSend::Sent;
      case Outcome::Closed: return LiveSend::Closed;
      case Outcome::Full: break;
    }
    if (auto result = session.results.recv_for(std::chrono::milliseconds(1))) {
      keep_live_result(kept, std::move(*result));
    } else if (session.results.closed()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

std::vector<meetings::TranscriptSegment> live_segments(const std::vector<LiveResult>& kept, double offset_sec,
                                                  double audio_sec) {
  std::vector<meetings::TranscriptSegment> segments;
  segments.reserve(kept.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    const auto& r = kept[i];
    const double start = static_cast<double>(r.start_ms) / 1000.0 + offset_sec;
    double end = start;
    if (r.end_ms != 0) {
      end = static_cast<double>(r.end_ms) / 1000.0 + offset_sec;
    } else if (i + 1 == kept.size()) {
      end = offset_sec + audio_sec;
    }
    segments.push_back({.speaker = std::nullopt, .start_sec = start, .end_sec = end, .text = r.text, .words = std::nullopt});
  }
  return segments;
}

}  // namespace

std::vector<LiveSlice> live_session_slices(size_t sample_count, size_t session_samples) {
  session_samples = std::max<size_t>(session_samples, 1);
  if (sample_count <= session_samples) return {LiveSlice{0, sample_count, 0.0}};
  std::vector<LiveSlice> slices;
  for (size_t i = 0, start = 0; start < sample_count; ++i, start += session_samples) {
    slices.push_back({start, std::min(session_samples, sample_count - start),
                      static_cast<double>(i) * static_cast<double>(session_samples) / kLiveRate});
  }
  return slices;
}

std::expected<std::vector<meetings::TranscriptSegment>, std::string> transcribe_via_soniox(
    const PipelineRuntime& runtime, std::span<const int16_t> samples, const std::string& meeting_id,
    size_t session_samples) {
  const auto slices = live_session_slices(samples.size(), session_samples);
  if (slices.size() == 1) return transcribe_soniox_session(runtime, samples, meeting_id, 16000, 0.0);
  live_log()->info("Soniox: {:.0f}s audio exceeds {}min session limit — splitting into {} slices",
                   static_cast<double>(samples.size()) / kLiveRate, session_samples / 960'000, slices.size());
  std::vector<meetings::TranscriptSegment> merged;
  std::optional<std::string> last_error;
  for (size_t i = 0; i < slices.size(); ++i) {
    const auto& slice = slices[i];
    live_log()->info("Soniox: slice {}/{} (offset {:.0f}s, {} samples)", i + 1, slices.size(), slice.offset_sec,
                     slice.count);
    auto segments =
        transcribe_soniox_session(runtime, samples.subspan(slice.start, slice.count), meeting_id, 16000, slice.offset_sec);
    if (!segments) {
      live_log()->warn("Soniox slice {}/{} failed: {}. Continuing with remaining slices", i + 1, slices.size(),
                       segments.error());
      last_error = std::move(segments.error());
      continue;
    }
    std::move(segments->begin(), segments->end(), std::back_inserter(merged));
  }
  if (merged.empty()) {
    return std::unexpected(last_error.value_or("Soniox returned no transcript results across all slices"));
  }
  live_log()->info("Soniox: merged {} segments across {} slices", merged.size(), slices.size());
  return merged;
}

std::expected<std::vector<meetings::TranscriptSegment>, std::string> transcribe_soniox_session(
    const PipelineRuntime& runtime, std::span<const int16_t> samples, const std::string& meeting_id,
    uint32_t sample_rate, double offset_sec) {
  auto client = runtime.soniox_realtime();
  if (!client) return std::unexpected("Soniox client init failed: " + client.error());
  auto session = client->start_streaming_with_config(asr::build_meeting_config_message(meeting_id));
  if (!session) return std::unexpected("Soniox streaming start failed: " + session.error().message());

  const size_t block = std::max<size_t>(sample_rate / 10, 1);
  const size_t blocks = (samples.size() + block - 1) / block;
  const double audio_sec = static_cast<double>(samples.size()) / sample_rate;
  live_log()->info("Soniox session: streaming {} chunks ({:.0f}s audio, offset={:.0f}s)", blocks, audio_sec,
                   offset_sec);
  const uint64_t limit_sec = live_time_limit_sec(audio_sec);
  const LiveDeadline deadline(runtime, limit_sec);
  auto timed_out = [&] {
    return std::unexpected(fmt::format("Soniox session timed out after {}s for {:.0f}s audio (offset={:.0f}s)",
                                       limit_sec, audio_sec, offset_sec));
  };

  auto flooded = [&] {
    return std::unexpected(fmt::format("Soniox sent more results than {:.0f}s audio can hold (offset={:.0f}s)",
                                       audio_sec, offset_sec));
  };

  LiveKept kept{.limit = kLiveKeptBase + static_cast<size_t>(std::min(audio_sec, 1e9) * kLiveKeptPerSecond)};
  for (size_t i = 0; i < blocks; ++i) {
    const size_t start = i * block;
    const auto frame = asr::pcm_to_bytes(samples.subspan(start, std::min(block, samples.size() - start)));
    switch (send_live_block(*session, frame, kept, deadline)) {
      case LiveSend::Sent: break;
      case LiveSend::Closed: return std::unexpected("Soniox audio channel closed unexpectedly");
      case LiveSend::TimedOut: return timed_out();
      case LiveSend::Flooded: return flooded();
    }
    runtime.sleep(kLiveBlockPause);
    while (!kept.overflowed()) {
      auto result = session->results.try_recv();
      if (!result) break;
      keep_live_result(kept, std::move(*result));
    }
    const size_t sent = i + 1;
    if (blocks > 100 && sent % (blocks / 10) == 0) {
      live_log()->info("Soniox: sent {}% ({}/{} chunks)", sent * 100 / blocks, sent, blocks);
    }
  }
  live_log()->info("Soniox: all chunks sent, waiting for transcript results");
  // The end of the audio makes the session finalise; it closes the results
  // after the last one.
  session->audio.close();
  for (;;) {
    if (deadline.passed()) return timed_out();
    if (kept.overflowed()) return flooded();
    if (auto result = session->results.recv_for(kLiveResultPoll)) {
      keep_live_result(kept, std::move(*result));
    } else if (session->results.closed()) {
      break;
    }
  }

  if (kept.overflowed()) return flooded();
  live_log()->info("Soniox session: received {} final transcript segments", kept.results.size());
  if (kept.results.empty()) return std::unexpected("Soniox returned no transcript results");
  return live_segments(kept.results, offset_sec, audio_sec);
}

}  // namespace quil::pipeline
