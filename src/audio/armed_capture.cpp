#include "audio/armed_capture.hpp"

#include <optional>
#include <vector>

#include "audio/mic_stream.hpp"
#include "audio/recording_files.hpp"
#include "util/log.hpp"
#include "util/spsc_ring.hpp"

namespace quil::audio {
namespace {

auto armed_capture_log() { return util::logger("quil::audio"); }

// The bounded channel from the callback to the thread: up to 64 chunks;
// a chunk that does not fit is dropped. Lock-free and allocation-free.
class ChunkChannel {
 public:
  static constexpr size_t kChunks = 64;
  static constexpr size_t kSamples = kChunks * 4'096;

  void offer(std::span<const int16_t> chunk) {
    if (lengths_.size() >= kChunks || samples_.capacity() - samples_.size() < chunk.size()) return;
    samples_.push(chunk);
    const uint32_t length = static_cast<uint32_t>(chunk.size());
    lengths_.push({&length, 1});
  }
  // The next chunk into out (resized); false when none is waiting.
  bool take(std::vector<int16_t>& out) {
    uint32_t length = 0;
    if (lengths_.pop({&length, 1}) == 0) return false;
    out.resize(length);
    samples_.pop(out);
    return true;
  }

 private:
  util::SpscRing<int16_t> samples_{kSamples};
  util::SpscRing<uint32_t> lengths_{kChunks};
};

}  // namespace

std::expected<void, std::string> run_armed_microphone_capture(pal::AudioSystem& audio, CaptureClock& clock,
                                                              const ArmedCaptureShared& shared) {
  auto [sender, events] = EventChannel::make();
  {
    auto orchestrator = shared.orchestrator->lock();
    if (!orchestrator) return std::unexpected("orch lock: " + orchestrator.error().message());
    (*orchestrator)->set_event_sender(std::move(sender));
  }
  auto channel = std::make_shared<ChunkChannel>();
  MicStream stream(audio, clock, shared.running, shared.system, kArmedMicTexts,
                   [channel](std::span<const int16_t> chunk) { channel->offer(chunk); });
  if (auto started = stream.start(); !started) return started;

  Track& mic = *shared.mic;
  bool writing = false, aligned = false, writing_at_stall = false;
  uint64_t pending_pad = 0;
  std::optional<std::vector<int16_t>> pre_roll;
  std::vector<int16_t> chunk;
  std::vector<float> floats;
  auto last_check = clock.now();
  const auto consume_chunks = [&] {
    while (channel->take(chunk)) {
      floats.resize(chunk.size());
      for (size_t i = 0; i < chunk.size(); ++i) floats[i] = static_cast<float>(chunk[i]) / 32767.0f;
      if (auto orchestrator = shared.orchestrator->lock()) (*orchestrator)->feed_samples(floats, chunk);
      if (!writing) continue;
      if (pre_roll) {
        mic.append(*pre_roll);
        pre_roll.reset();
      }
      if (pending_pad > 0) {
        mic.append_silence(pending_pad);
        armed_capture_log()->info("capture(armed): injected {} silence pad samples", pending_pad);
        pending_pad = 0;
      }
      mic.append(chunk);
    }
  };
  while (shared.running->load()) {
    consume_chunks();
    OrchestratorEvent event;
    bool stopped = false;
    while (!stopped) {
      const auto got = events.try_receive(event);
      if (got == EventChannel::Receiver::Result::Empty) break;
      if (got == EventChannel::Receiver::Result::Closed) {
        armed_capture_log()->warn("capture(armed): event channel disconnected");
        shared.running->store(false);
        break;
      }
      if (event.kind == OrchestratorEvent::Kind::RecordingStarted) {
        armed_capture_log()->info("capture(armed): RecordingStarted — enabling write, pre-roll={}", event.pre_roll.size());
        if (!aligned) {
          const uint64_t system = shared.system->length();
          const uint64_t trim = system > event.pre_roll.size() ? system - event.pre_roll.size() : 0;
          shared.head_trim->store(trim);
          if (!shared.head_trim_file.empty()) {
            if (auto kept = write_head_trim(shared.head_trim_file, trim); !kept) {
              util::logger("quil::audio")->warn("capture(armed): head trim not kept on disk: {}", kept.error());
            }
          }
          armed_capture_log()->info("capture(armed): A/V align — system head-trim {} samples ({:.2f}s)", trim, double(trim) / 16'000.0);
        }
        pre_roll = std::move(event.pre_roll);
        aligned = true;
        writing = true;
      } else if (event.kind == OrchestratorEvent::Kind::RecordingStopped) {
        armed_capture_log()->info("capture(armed): RecordingStopped — disabling write");
        writing = false;
        shared.running->store(false);
        stopped = true;
      }
    }
    if (!shared.running->load()) break;
    if (clock.now() - last_check < std::chrono::milliseconds(200)) {
      clock.sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    last_check = clock.now();
    const auto check = stream.check({});
    if (check.stall_began) writing_at_stall = writing;
    if (check.recovered) {
      const uint64_t pad = writing_at_stall ? check.gap : 0;
      pending_pad += pad;
      armed_capture_log()->info("capture(armed): mic recovered (system gap {} samples, pad {})", check.gap, pad);
    }
    if (check.lost) {
      shared.mic_lost->store(true);
      break;
    }
    clock.sleep_for(std::chrono::milliseconds(10));
  }
  stream.stop();
  // What the device delivered before the stop belongs to the recording.
  if (writing) consume_chunks();
  return {};
}

}  // namespace quil::audio
