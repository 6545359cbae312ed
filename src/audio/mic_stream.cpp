#include "audio/mic_stream.hpp"

#include <limits>

#include "util/log.hpp"

namespace quil::audio {
namespace {

auto mic_stream_log() { return util::logger("quil::audio"); }

// What one stream's callbacks hold; shared with the stream, so it lives as
// long as any callback can run.
struct CallbackContext {
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<MicStreamFlags> flags;
  uint32_t number;
  ChunkSink sink;
  MicConverter converter;

  // Whether this stream's buffers go to the sink; during a handover the
  // first buffer claims the sink for its stream.
  bool feeds() {
    uint32_t feeder = flags->feeder.load();
    if (feeder == MicStreamFlags::kHandingOver) flags->feeder.compare_exchange_strong(feeder, number);
    return flags->feeder.load() == number;
  }
};

// How long a stalled stream listens on after its successor started: what
// the audio system had sent it before then reaches it meanwhile.
constexpr std::chrono::milliseconds kHandoverSettle{200};

constexpr std::chrono::milliseconds kMaxBackoff{8'000};
constexpr std::chrono::milliseconds kGiveUpAfter{59'999};

}  // namespace

const MicTexts kPlainMicTexts{"capture", "capture audio stream error: {}", "failed to start input stream: {}",
                              "capture: rebuilt stream play failed: {}"};
const MicTexts kArmedMicTexts{"capture(armed)", "armed capture audio stream error: {}",
                              "failed to start armed input stream: {}", "capture(armed): rebuilt play failed: {}"};

std::expected<pal::InputDevice, std::string> acquire_mic_device_and_config(pal::AudioSystem& audio) {
  auto device = audio.default_input();
  if (!device) return std::unexpected("failed to get default input config: " + device.error().message());
  if (!*device) return std::unexpected("no audio input device available");
  return **device;
}

std::expected<std::unique_ptr<pal::InputStream>, std::string> build_mic_stream(
    pal::AudioSystem& audio, const pal::InputDevice& device, std::shared_ptr<std::atomic<bool>> running, ChunkSink sink,
    std::shared_ptr<NoiseProcessor> denoiser, std::shared_ptr<MicStreamFlags> flags, const MicTexts& texts) {
  const auto format = device.config.format;
  if (format != pal::SampleFormat::F32 && format != pal::SampleFormat::I16) {
    return std::unexpected(fmt::format("unsupported mic sample format: {}", pal::sample_format_name(format)));
  }
  auto context = std::make_shared<CallbackContext>(
      CallbackContext{running, flags, flags->streams.fetch_add(1) + 1, std::move(sink),
                      MicConverter(device.config.channels, device.config.sample_rate,
                                   format == pal::SampleFormat::F32 ? std::move(denoiser) : nullptr)});
  pal::InputCallbacks callbacks;
  callbacks.on_f32 = [context](std::span<const float> buffer) {
    context->flags->callbacks.fetch_add(1);
    if (!context->running->load() || !context->feeds()) return;
    context->sink(context->converter.convert_f32(buffer));
  };
  callbacks.on_i16 = [context](std::span<const int16_t> buffer) {
    context->flags->callbacks.fetch_add(1);
    if (!context->running->load() || !context->feeds()) return;
    context->sink(context->converter.convert_i16(buffer));
  };
  callbacks.on_error = [running, flags, &texts](const std::string& error) {
    mic_stream_log()->error(fmt::runtime(texts.stream_error), error);
    if (running->load() && !flags->rebuilding.load()) flags->stream_error.exchange(true);
  };
  auto stream = audio.open_input(device, std::move(callbacks));
  if (!stream) {
    return std::unexpected(fmt::format("failed to build {} input stream: {}",
                                       format == pal::SampleFormat::F32 ? "f32" : "i16", stream.error().message()));
  }
  return std::move(*stream);
}

MicStream::MicStream(pal::AudioSystem& audio, CaptureClock& clock, std::shared_ptr<std::atomic<bool>> running,
                     std::shared_ptr<const Track> system, const MicTexts& texts, ChunkSink sink,
                     std::shared_ptr<NoiseProcessor> denoiser)
    : audio_(audio),
      clock_(clock),
      running_(std::move(running)),
      system_(std::move(system)),
      texts_(texts),
      sink_(std::move(sink)),
      denoiser_(std::move(denoiser)) {}

MicStream::~MicStream() = default;

std::expected<void, std::string> MicStream::start() {
  auto device = acquire_mic_device_and_config(audio_);
  if (!device) return std::unexpected(device.error());
  mic_stream_log()->info("{}: mic device='{}' native={}Hz {}ch {}", texts_.prefix, device->name.empty() ? "unknown" : device->name,
              device->config.sample_rate, device->config.channels, pal::sample_format_name(device->config.format));
  auto stream = build_mic_stream(audio_, *device, running_, sink_, denoiser_, flags_, texts_);
  if (!stream) return std::unexpected(stream.error());
  number_ = flags_->streams.load();
  flags_->feeder.store(number_);
  if (auto started = (*stream)->start(); !started) {
    return std::unexpected(fmt::format(fmt::runtime(texts_.start_failed), started.error().message()));
  }
  stream_ = std::move(*stream);
  mic_stream_log()->info("{}: microphone stream started", texts_.prefix);
  last_count_ = flags_->callbacks.load();
  return {};
}

MicStream::Check MicStream::check(const std::function<void()>& while_waiting, const std::function<void()>& on_stall) {
  Check result;
  const uint64_t count = flags_->callbacks.load();
  const bool failed = flags_->stream_error.load();
  const bool quiet_from_start = count == 0 && !failed;
  const bool bad = !quiet_from_start && (failed || count == last_count_);
  last_count_ = count;
  stalls_ = bad ? (stalls_ == std::numeric_limits<uint32_t>::max() ? stalls_ : stalls_ + 1) : 0;
  if (stalls_ <= 2) {
    if (stall_start_ && !bad) {
      const uint64_t now = system_->length();
      result.recovered = true;
      result.gap = now > system_at_stall_ ? now - system_at_stall_ : 0;
      backoff_ = std::chrono::milliseconds(500);
      stall_start_.reset();
    }
    return result;
  }
  if (!stall_start_) {
    system_at_stall_ = system_->length();
    stall_start_ = clock_.now();
    result.stall_began = true;
    mic_stream_log()->warn("{}: mic stream stalled — attempting reconnect", texts_.prefix);
    if (on_stall) on_stall();
  }
  if (clock_.now() - *stall_start_ > kGiveUpAfter) {
    mic_stream_log()->error("{}: mic permanently lost — giving up, notifying", texts_.prefix);
    result.lost = true;
    return result;
  }
  rebuild(while_waiting);
  return result;
}

void MicStream::rebuild(const std::function<void()>& while_waiting) {
  // The stalled stream keeps listening through the back-off: buffers it
  // still brings are kept, and they end the stall (the next check).
  const uint64_t stalled_at = flags_->callbacks.load();
  const auto resumed = [&] { return flags_->callbacks.load() != stalled_at && !flags_->stream_error.load(); };
  for (auto waited = std::chrono::milliseconds(0); waited < backoff_ && running_->load(); waited += std::chrono::milliseconds(50)) {
    clock_.sleep_for(std::chrono::milliseconds(50));
    if (while_waiting) while_waiting();
    if (resumed()) return;
  }
  backoff_ = std::min(backoff_ * 2, kMaxBackoff);
  if (!running_->load()) return;
  flags_->rebuilding.store(true);
  if (auto device = acquire_mic_device_and_config(audio_); !device) {
    // No device to listen to: the stalled stream's went away.
    stream_.reset();
    mic_stream_log()->warn("{}: mic re-acquire failed: {}", texts_.prefix, device.error());
  } else if (auto stream = build_mic_stream(audio_, *device, running_, sink_, denoiser_, flags_, texts_); !stream) {
    mic_stream_log()->warn("{}: mic rebuild failed: {}", texts_.prefix, stream.error());
  } else {
    hand_over(std::move(*stream), while_waiting);
  }
  flags_->stream_error.store(false);
  flags_->rebuilding.store(false);
}

void MicStream::hand_over(std::unique_ptr<pal::InputStream> successor, const std::function<void()>& while_waiting) {
  const uint32_t stalled = number_, next = flags_->streams.load();
  // A stalled stream that has not failed may still bring what its source
  // sends while the successor starts: both listen, and the first to bring
  // a buffer feeds the track (the other's are copies of the same sound).
  // A failed one or none leaves the sink to the successor at once.
  const bool contested = stream_ != nullptr && !flags_->stream_error.load();
  flags_->feeder.store(contested ? MicStreamFlags::kHandingOver : next);
  if (auto started = successor->start(); !started) {
    successor.reset();
    flags_->feeder.store(stalled);
    mic_stream_log()->warn(fmt::runtime(texts_.rebuilt_play_failed), started.error().message());
    return;
  }
  if (contested) {
    for (auto waited = std::chrono::milliseconds(0); waited < kHandoverSettle && running_->load();
         waited += std::chrono::milliseconds(50)) {
      clock_.sleep_for(std::chrono::milliseconds(50));
      if (while_waiting) while_waiting();
    }
    uint32_t quiet = MicStreamFlags::kHandingOver;
    flags_->feeder.compare_exchange_strong(quiet, next);
    if (flags_->feeder.load() == stalled) {
      // The source came back on the stalled stream first: it stays.
      successor.reset();
      mic_stream_log()->info("{}: mic stream resumed while its successor started; keeping it", texts_.prefix);
      return;
    }
  }
  // No callback of the stalled stream runs once it is gone; from here on
  // its buffers would not have reached the track anyway.
  stream_ = std::move(successor);
  number_ = next;
  if (while_waiting) while_waiting();
  mic_stream_log()->info("{}: mic stream rebuilt", texts_.prefix);
}

void MicStream::stop() {
  stream_.reset();
  mic_stream_log()->info("{}: microphone stream stopped", texts_.prefix);
}

}  // namespace quil::audio
