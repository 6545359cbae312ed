#include "audio/armed_capture.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "audio/mic_stream.hpp"
#include "audio/recording_files.hpp"
#include "util/log.hpp"
#include "util/spsc_ring.hpp"

namespace quil::audio {
namespace {

auto armed_capture_log() { return util::logger("quil::audio"); }

// The bounded channel from the callback to the thread: up to 64 chunks,
// each with the time it arrived; a chunk that does not fit is dropped.
// Lock-free and allocation-free.
class ChunkChannel {
 public:
  static constexpr size_t kChunks = 64;
  static constexpr size_t kSamples = kChunks * 4'096;

  void offer(std::span<const int16_t> chunk, CaptureClock::time_point arrival) {
    if (heads_.size() >= kChunks || samples_.capacity() - samples_.size() < chunk.size()) return;
    samples_.push(chunk);
    const Head head{static_cast<uint32_t>(chunk.size()), arrival.time_since_epoch().count()};
    heads_.push({&head, 1});
  }
  // Appends everything waiting to samples, and each chunk's end in
  // samples and arrival to ends.
  void take_all(std::vector<int16_t>& samples, std::vector<std::pair<size_t, CaptureClock::time_point>>& ends) {
    Head head;
    while (heads_.pop({&head, 1}) == 1) {
      const size_t at = samples.size();
      samples.resize(at + head.length);
      samples_.pop({samples.data() + at, head.length});
      ends.emplace_back(samples.size(), CaptureClock::time_point(CaptureClock::time_point::duration(head.arrival)));
    }
  }

 private:
  struct Head {
    uint32_t length = 0;
    int64_t arrival = 0;
  };
  util::SpscRing<int16_t> samples_{kSamples};
  util::SpscRing<Head> heads_{kChunks};
};

uint64_t samples_between(CaptureClock::time_point from, CaptureClock::time_point to) {
  const auto since = std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
  return since > 0 ? static_cast<uint64_t>(since) * kTrackRate / 1'000'000 : 0;
}

std::chrono::microseconds samples_duration(uint64_t samples) {
  return std::chrono::microseconds(samples * 1'000'000 / kTrackRate);
}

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
                   [channel, &clock](std::span<const int16_t> chunk) { channel->offer(chunk, clock.now()); });
  if (auto started = stream.start(); !started) return started;

  Track& mic = *shared.mic;
  bool writing = false, aligned = false, place_next = false;
  std::vector<int16_t> batch;
  std::vector<std::pair<size_t, CaptureClock::time_point>> ends;
  std::vector<float> floats;
  // Handles what the orchestrator announced; fed is when the chunk it was
  // last fed ended (a speech onset there ends the pre-roll), later how
  // much sound came after that chunk.
  const auto handle_events = [&](std::optional<CaptureClock::time_point> fed, uint64_t later) {
    OrchestratorEvent event;
    for (;;) {
      const auto got = events.try_receive(event);
      if (got == EventChannel::Receiver::Result::Empty) return;
      if (got == EventChannel::Receiver::Result::Closed) {
        armed_capture_log()->warn("capture(armed): event channel disconnected");
        shared.running->store(false);
        return;
      }
      if (event.kind == OrchestratorEvent::Kind::RecordingStarted) {
        armed_capture_log()->info("capture(armed): RecordingStarted — enabling write, pre-roll={}", event.pre_roll.size());
        if (!aligned) {
          // The pre-roll ends when its last chunk was heard. The system
          // track counts from the recording's start; when it holds less
          // than was heard until then (its output paused, or not drained
          // yet), the clock says where the pre-roll begins.
          const uint64_t heard = fed ? samples_between(shared.origin, *fed) : 0;
          const uint64_t length = shared.system->length();
          const uint64_t system = std::max(length > later ? length - later : 0, heard);
          const uint64_t trim = system > event.pre_roll.size() ? system - event.pre_roll.size() : 0;
          shared.head_trim->store(trim);
          if (!shared.head_trim_file.empty()) {
            if (auto kept = write_head_trim(shared.head_trim_file, trim); !kept) {
              util::logger("quil::audio")->warn("capture(armed): head trim not kept on disk: {}", kept.error());
            }
          }
          armed_capture_log()->info("capture(armed): A/V align — system head-trim {} samples ({:.2f}s)", trim, double(trim) / 16'000.0);
          if (fed) {
            mic.start_clock_at(*fed - samples_duration(event.pre_roll.size()));
          }
        }
        mic.append(event.pre_roll);
        place_next = false;
        aligned = true;
        writing = true;
      } else if (event.kind == OrchestratorEvent::Kind::RecordingStopped) {
        armed_capture_log()->info("capture(armed): RecordingStopped — disabling write");
        writing = false;
        shared.running->store(false);
        return;
      }
    }
  };
  const auto consume_chunks = [&] {
    batch.clear();
    ends.clear();
    channel->take_all(batch, ends);
    // Buffers that arrived together were heard one after another: each
    // ended no later than the sound after it allows.
    for (size_t i = ends.size(); i-- > 1;) {
      const size_t after = ends[i].first - ends[i - 1].first;
      ends[i - 1].second = std::min(ends[i - 1].second, ends[i].second - samples_duration(after));
    }
    size_t begin = 0;
    for (const auto& [end, arrival] : ends) {
      const std::span<const int16_t> chunk(batch.data() + begin, end - begin);
      floats.resize(chunk.size());
      for (size_t i = 0; i < chunk.size(); ++i) floats[i] = static_cast<float>(chunk[i]) / 32767.0f;
      const bool was_writing = writing;
      if (auto orchestrator = shared.orchestrator->lock()) (*orchestrator)->feed_samples(floats, chunk);
      handle_events(arrival, batch.size() - end);
      // The chunk that began the speech is the pre-roll's last.
      if (was_writing && writing) {
        if (place_next) {
          // After an outage the sound is placed at its time: what this
          // batch still holds (one burst, maybe in several chunks) ended
          // when its last chunk arrived.
          if (const uint64_t pad = mic.catch_up(ends.back().second, batch.size() - begin, std::chrono::milliseconds(0));
              pad > 0) {
            armed_capture_log()->info("capture(armed): injected {} silence pad samples", pad);
          }
          place_next = false;
        }
        mic.append(chunk);
      }
      begin = end;
    }
  };
  auto last_check = clock.now();
  while (shared.running->load()) {
    consume_chunks();
    handle_events(std::nullopt, 0);
    if (!shared.running->load()) break;
    if (clock.now() - last_check < std::chrono::milliseconds(200)) {
      clock.sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    last_check = clock.now();
    const auto check = stream.check(consume_chunks, [&] {
      consume_chunks();
      place_next = true;
    });
    if (check.recovered) {
      armed_capture_log()->info("capture(armed): mic recovered (system gap {} samples, pad {})", check.gap,
                                mic.take_placement_pad());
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
