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

// The capture thread's state between the device's chunks and the
// microphone track: what the orchestrator said so far and the buffers
// reused for every batch.
class ArmedMicWriter {
 public:
  ArmedMicWriter(const ArmedCaptureShared& shared, EventChannel::Receiver events, std::shared_ptr<ChunkChannel> channel)
      : shared_(shared), mic_(*shared.mic), events_(std::move(events)), channel_(std::move(channel)) {}

  bool writing() const { return writing_; }
  // After an outage: the next sound written is placed at its time.
  void place_next() { place_next_ = true; }

  // Handles what the orchestrator announced; fed is when the chunk it was
  // last fed ended (a speech onset there ends the pre-roll), later how
  // much sound came after that chunk.
  void handle_events(std::optional<CaptureClock::time_point> fed, uint64_t later) {
    OrchestratorEvent event;
    for (;;) {
      const auto got = events_.try_receive(event);
      if (got == EventChannel::Receiver::Result::Empty) return;
      if (got == EventChannel::Receiver::Result::Closed) {
        armed_capture_log()->warn("capture(armed): event channel disconnected");
        shared_.running->store(false);
        return;
      }
      if (event.kind == OrchestratorEvent::Kind::RecordingStarted) {
        armed_capture_log()->info("capture(armed): RecordingStarted — enabling write, pre-roll={}", event.pre_roll.size());
        if (!aligned_) align_tracks(event.pre_roll.size(), fed, later);
        mic_.append(event.pre_roll);
        place_next_ = false;
        aligned_ = true;
        writing_ = true;
      } else if (event.kind == OrchestratorEvent::Kind::RecordingStopped) {
        armed_capture_log()->info("capture(armed): RecordingStopped — disabling write");
        writing_ = false;
        shared_.running->store(false);
        return;
      }
    }
  }

  // Everything the device delivered since the last call: fed to the
  // orchestrator chunk by chunk, and written once it reports speech.
  void consume_chunks() {
    batch_.clear();
    ends_.clear();
    channel_->take_all(batch_, ends_);
    // Buffers that arrived together were heard one after another: each
    // ended no later than the sound after it allows.
    for (size_t i = ends_.size(); i-- > 1;) {
      const size_t after = ends_[i].first - ends_[i - 1].first;
      ends_[i - 1].second = std::min(ends_[i - 1].second, ends_[i].second - samples_duration(after));
    }
    size_t begin = 0;
    for (const auto& [end, arrival] : ends_) {
      const std::span<const int16_t> chunk(batch_.data() + begin, end - begin);
      floats_.resize(chunk.size());
      for (size_t i = 0; i < chunk.size(); ++i) floats_[i] = static_cast<float>(chunk[i]) / 32767.0f;
      const bool was_writing = writing_;
      if (auto orchestrator = shared_.orchestrator->lock()) (*orchestrator)->feed_samples(floats_, chunk);
      handle_events(arrival, batch_.size() - end);
      // The chunk that began the speech is the pre-roll's last.
      if (was_writing && writing_) write_chunk(chunk, begin);
      begin = end;
    }
  }

 private:
  // The pre-roll ends when its last chunk was heard. The system track
  // counts from the recording's start; when it holds less than was heard
  // until then (its output paused, or not drained yet), the clock says
  // where the pre-roll begins.
  void align_tracks(size_t pre_roll, std::optional<CaptureClock::time_point> fed, uint64_t later) {
    const uint64_t heard = fed ? samples_between(shared_.origin, *fed) : 0;
    const uint64_t length = shared_.system->length();
    const uint64_t system = std::max(length > later ? length - later : 0, heard);
    const uint64_t trim = system > pre_roll ? system - pre_roll : 0;
    shared_.head_trim->store(trim);
    if (!shared_.head_trim_file.empty()) {
      if (auto kept = write_head_trim(shared_.head_trim_file, trim); !kept) {
        util::logger("quil::audio")->warn("capture(armed): head trim not kept on disk: {}", kept.error());
      }
    }
    armed_capture_log()->info("capture(armed): A/V align — system head-trim {} samples ({:.2f}s)", trim, double(trim) / 16'000.0);
    if (fed) {
      mic_.start_clock_at(*fed - samples_duration(pre_roll));
    }
  }

  // begin: where the chunk starts in this batch.
  void write_chunk(std::span<const int16_t> chunk, size_t begin) {
    if (place_next_) {
      // After an outage the sound is placed at its time: what this
      // batch still holds (one burst, maybe in several chunks) ended
      // when its last chunk arrived.
      if (const uint64_t pad = mic_.catch_up(ends_.back().second, batch_.size() - begin, std::chrono::milliseconds(0));
          pad > 0) {
        armed_capture_log()->info("capture(armed): injected {} silence pad samples", pad);
      }
      place_next_ = false;
    }
    mic_.append(chunk);
  }

  const ArmedCaptureShared& shared_;
  Track& mic_;
  EventChannel::Receiver events_;
  std::shared_ptr<ChunkChannel> channel_;
  bool writing_ = false, aligned_ = false, place_next_ = false;
  std::vector<int16_t> batch_;
  std::vector<std::pair<size_t, CaptureClock::time_point>> ends_;
  std::vector<float> floats_;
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
                   [channel, &clock](std::span<const int16_t> chunk) { channel->offer(chunk, clock.now()); });
  if (auto started = stream.start(); !started) return started;

  ArmedMicWriter writer(shared, std::move(events), channel);
  const auto consume_chunks = [&writer] { writer.consume_chunks(); };
  auto last_check = clock.now();
  while (shared.running->load()) {
    writer.consume_chunks();
    writer.handle_events(std::nullopt, 0);
    if (!shared.running->load()) break;
    if (clock.now() - last_check < std::chrono::milliseconds(200)) {
      clock.sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    last_check = clock.now();
    const auto check = stream.check(consume_chunks, [&writer] {
      writer.consume_chunks();
      writer.place_next();
    });
    if (check.recovered) {
      armed_capture_log()->info("capture(armed): mic recovered (system gap {} samples, pad {})", check.gap,
                                shared.mic->take_placement_pad());
    }
    if (check.lost) {
      shared.mic_lost->store(true);
      break;
    }
    clock.sleep_for(std::chrono::milliseconds(10));
  }
  stream.stop();
  // What the device delivered before the stop belongs to the recording.
  if (writer.writing()) writer.consume_chunks();
  return {};
}

}  // namespace quil::audio
