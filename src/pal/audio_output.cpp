#include "pal/audio_output.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <system_error>
#include <variant>

#include "util/channel.hpp"
#include "util/log.hpp"
#include "util/thread_name.hpp"

namespace quil::pal {

struct DeviceAudioPlayback::Message {
  struct Stop {};
  std::variant<std::vector<float>, Stop> body;
};

namespace {

std::shared_ptr<spdlog::logger> output_log() { return util::logger("quil::pal::audio_output"); }

constexpr size_t kPlaybackChannelBlocks = 16;
constexpr auto kPlaybackFlagCheck = std::chrono::milliseconds(100);

// The queue between the playback thread (appends) and the device's
// callback (drains, never waiting).
struct SampleQueue {
  std::mutex mutex;
  std::deque<float> samples;
};

template <class Sample>
void drain_into(SampleQueue& queue, std::span<Sample> block, uint16_t channels) {
  std::unique_lock lock(queue.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;  // busy: this block stays silent
  const size_t frames = block.size() / channels;
  for (size_t f = 0; f < frames && !queue.samples.empty(); ++f) {
    const float s = queue.samples.front();
    queue.samples.pop_front();
    Sample value;
    if constexpr (std::is_same_v<Sample, float>) {
      value = s;
    } else {
      value = output_i16(s);
    }
    std::fill_n(block.begin() + f * channels, channels, value);
  }
}

std::expected<void, std::string> run_device_playback_loop(AudioSystem& audio,
                                                          util::Receiver<DeviceAudioPlayback::Message>& channel,
                                                          const std::atomic<bool>& playing) {
  auto device = audio.default_output();
  if (!device) return std::unexpected(fmt::format("default_output_config failed: {}", device.error().message()));
  if (!*device) return std::unexpected("no default output device");
  const OutputDevice& out = **device;
  output_log()->info("audio_playback: output device = {}", out.name.empty() ? "unknown" : out.name);
  output_log()->info("audio_playback: {}Hz {}ch {}", out.config.sample_rate, out.config.channels,
                     sample_format_name(out.config.format));
  auto queue = std::make_shared<SampleQueue>();
  const uint16_t channels = std::max<uint16_t>(out.config.channels, 1);
  OutputCallbacks callbacks;
  callbacks.on_f32 = [queue, channels](std::span<float> block) { drain_into(*queue, block, channels); };
  callbacks.on_i16 = [queue, channels](std::span<int16_t> block) { drain_into(*queue, block, channels); };
  callbacks.on_error = [](const std::string& text) { output_log()->error("audio_playback: stream error: {}", text); };
  const bool is_i16 = out.config.format == SampleFormat::I16;
  auto stream = audio.open_output(out, std::move(callbacks));
  if (!stream) {
    return std::unexpected(fmt::format("build {} output stream: {}", is_i16 ? "i16" : "f32", stream.error().message()));
  }
  if (auto started = (*stream)->start(); !started) return std::unexpected(fmt::format("stream play: {}", started.error().message()));
  while (playing.load()) {
    auto received = channel.recv_for(kPlaybackFlagCheck);
    if (!received) {
      if (channel.closed()) break;
      continue;
    }
    auto* samples = std::get_if<std::vector<float>>(&received->body);
    if (samples == nullptr) break;  // stop
    std::lock_guard lock(queue->mutex);
    queue->samples.insert(queue->samples.end(), samples->begin(), samples->end());
  }
  stream->reset();
  output_log()->info("audio_playback: stream torn down");
  return {};
}

}  // namespace

int16_t output_i16(float sample) {
  const float scaled = std::clamp(sample * 32767.0f, -32768.0f, 32767.0f);
  return std::isnan(scaled) ? 0 : static_cast<int16_t>(scaled);
}

void spread_mono(std::span<const float> mono, std::span<float> block, uint16_t channels) {
  const size_t frames = std::min(mono.size(), block.size() / channels);
  for (size_t f = 0; f < frames; ++f) std::fill_n(block.begin() + f * channels, channels, mono[f]);
}

void spread_mono(std::span<const float> mono, std::span<int16_t> block, uint16_t channels) {
  const size_t frames = std::min(mono.size(), block.size() / channels);
  for (size_t f = 0; f < frames; ++f) std::fill_n(block.begin() + f * channels, channels, output_i16(mono[f]));
}

PalResult<OpenedOutput> open_default_output(AudioSystem& audio,
                                            const std::function<OutputCallbacks(const OutputDevice&)>& make_callbacks) {
  auto fallback_error = PalError::device_not_found("default output");
  std::optional<std::string> default_id;
  if (auto device = audio.default_output(); !device) {
    fallback_error = device.error();
  } else if (*device) {
    default_id = (*device)->id;
    auto stream = audio.open_output(**device, make_callbacks(**device));
    if (stream) return OpenedOutput{**device, std::move(*stream)};
    fallback_error = stream.error();
  }
  auto others = audio.list_outputs();
  if (!others) return std::unexpected(fallback_error);
  for (const OutputDevice& device : *others) {
    if (default_id && device.id == *default_id) continue;
    auto stream = audio.open_output(device, make_callbacks(device));
    if (stream) return OpenedOutput{device, std::move(*stream)};
  }
  return std::unexpected(fallback_error);
}

DeviceAudioPlayback::DeviceAudioPlayback(AudioSystem& audio, uint32_t target_rate)
    : audio_(audio), target_rate_(target_rate) {}

DeviceAudioPlayback::~DeviceAudioPlayback() { stop_sync(); }

PalResult<void> DeviceAudioPlayback::start() {
  std::lock_guard lock(mutex_);
  if (playing_->load()) return {};
  auto [channel, receiver] = util::make_channel<Message>(kPlaybackChannelBlocks);
  playing_->store(true);
  std::thread thread;
  try {
    thread = std::thread([&audio = audio_, receiver = std::move(receiver), playing = playing_]() mutable {
      util::name_this_thread("quil-audio-out");
      if (auto ran = run_device_playback_loop(audio, receiver, *playing); !ran) {
        output_log()->error("linux audio_playback thread error: {}", ran.error());
      }
      receiver.close();
    });
  } catch (const std::system_error& e) {
    // Left stopped, so the next start tries again.
    playing_->store(false);
    return std::unexpected(PalError::platform(fmt::format("spawn playback thread: {}", e.what())));
  }
  if (thread_.joinable()) thread_.join();
  sender_ = std::move(channel);
  thread_ = std::move(thread);
  output_log()->info("linux audio_playback: started");
  return {};
}

PalResult<void> DeviceAudioPlayback::write_chunk(std::span<const int16_t> samples, uint32_t sample_rate) {
  std::optional<util::Sender<Message>> sender;
  {
    std::lock_guard lock(mutex_);
    sender = sender_;
  }
  if (!sender) return std::unexpected(PalError::not_active());
  if (sample_rate != target_rate_) {
    output_log()->warn("audio_playback::write_chunk: rate mismatch {} != {} — passthrough (expect distortion)", sample_rate,
                       target_rate_);
  }
  std::vector<float> converted(samples.size());
  std::transform(samples.begin(), samples.end(), converted.begin(), [](int16_t s) { return s / 32767.0f; });
  if (!sender->send(Message{std::move(converted)})) {
    return std::unexpected(PalError::platform(fmt::format("send to playback thread failed: {}", util::kChannelClosedText)));
  }
  return {};
}

PalResult<void> DeviceAudioPlayback::stop() {
  stop_sync();
  return {};
}

void DeviceAudioPlayback::stop_sync() {
  std::lock_guard lock(mutex_);
  if (!playing_->load()) return;
  if (auto sender = std::exchange(sender_, std::nullopt)) {
    (void)sender->send(Message{Message::Stop{}});
    sender->close();
  }
  if (thread_.joinable()) thread_.join();
  playing_->store(false);
}

bool DeviceAudioPlayback::is_playing() const { return playing_->load(); }

}  // namespace quil::pal
