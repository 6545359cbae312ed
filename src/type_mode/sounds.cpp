#include "type_mode/sounds.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>

#include "pal/audio_output.hpp"
#include "util/channel.hpp"
#include "util/log.hpp"
#include "util/thread_name.hpp"

namespace quil::type_mode {
namespace {

constexpr double kCueNoteSec = 0.070;
constexpr double kCueFadeSec = 0.010;
constexpr double kCueGapSec = 0.010;
constexpr float kCueLevel = 0.25f;
// What the server may still hold when the last sample was handed over.
constexpr std::chrono::milliseconds kCueDrain{250};

void cue_append_note(std::vector<float>& out, double hz, uint32_t rate) {
  const size_t n = static_cast<size_t>(kCueNoteSec * rate);
  const size_t fade = static_cast<size_t>(kCueFadeSec * rate);
  for (size_t i = 0; i < n; ++i) {
    double envelope = 1.0;
    if (i < fade) envelope = static_cast<double>(i) / fade;
    if (n - i <= fade) envelope = static_cast<double>(n - i - 1) / fade;
    out.push_back(kCueLevel * static_cast<float>(envelope * std::sin(2 * std::numbers::pi * hz * i / rate)));
  }
}

// One cue's samples and how far the device has taken them.
struct CuePlayback {
  std::vector<float> samples;
  std::atomic<size_t> position{0};
  uint16_t channels = 1;

  // The next frames of the cue (silence after its end) for a block.
  template <class S>
  void fill(std::span<S> block) {
    const size_t frames = block.size() / channels;
    const size_t at = position.load();
    const size_t take = at < samples.size() ? std::min(frames, samples.size() - at) : 0;
    pal::spread_mono(std::span<const float>(samples.data() + at, take), block, channels);
    position.store(at + take);
  }
  bool done() const { return position.load() >= samples.size(); }
};

void cue_play_one(pal::AudioSystem& audio, Cue cue) {
  auto playback = std::make_shared<CuePlayback>();
  auto opened = pal::open_default_output(audio, [&](const pal::OutputDevice& device) {
    playback->samples = cue_samples(cue, device.config.sample_rate);
    playback->channels = std::max<uint16_t>(device.config.channels, 1);
    pal::OutputCallbacks callbacks;
    callbacks.on_f32 = [playback](std::span<float> block) { playback->fill(block); };
    callbacks.on_i16 = [playback](std::span<int16_t> block) { playback->fill(block); };
    return callbacks;
  });
  if (!opened) {
    util::logger("quil::type_mode")->debug("sound not played: {}", opened.error().message());
    return;
  }
  if (auto started = opened->stream->start(); !started) {
    util::logger("quil::type_mode")->debug("sound not played: {}", started.error().message());
    return;
  }
  const auto length = std::chrono::milliseconds(
      1000 * playback->samples.size() / std::max<uint32_t>(opened->device.config.sample_rate, 1));
  const auto deadline = std::chrono::steady_clock::now() + length + std::chrono::seconds(1);
  while (!playback->done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(kCueDrain);
}

}  // namespace

struct SoundPlayer::Queue {
  Queue(util::Sender<Cue> s, util::Receiver<Cue> r) : sender(std::move(s)), receiver(std::move(r)) {}
  std::optional<util::Sender<Cue>> sender;
  util::Receiver<Cue> receiver;
  std::atomic<bool> closing{false};
};

std::vector<float> cue_samples(Cue cue, uint32_t rate) {
  std::vector<float> out;
  const double low = 660.0, high = 990.0;
  cue_append_note(out, cue == Cue::Start ? low : high, rate);
  out.resize(out.size() + static_cast<size_t>(kCueGapSec * rate), 0.0f);
  cue_append_note(out, cue == Cue::Start ? high : low, rate);
  return out;
}

SoundPlayer::SoundPlayer(pal::AudioSystem& audio) : audio_(audio) {
  auto [sender, receiver] = util::make_channel<Cue>(4);
  queue_ = std::make_unique<Queue>(std::move(sender), std::move(receiver));
  thread_ = std::thread([this] {
    util::name_this_thread("quil-sounds");
    while (auto cue = queue_->receiver.recv()) {
      if (!queue_->closing.load()) cue_play_one(audio_, *cue);
    }
  });
}

SoundPlayer::~SoundPlayer() {
  queue_->closing.store(true);
  queue_->sender.reset();
  thread_.join();
}

void SoundPlayer::play(Cue cue) { (void)queue_->sender->try_send(cue); }

void play_start_sound(SoundPlayer& player) { player.play(Cue::Start); }
void play_stop_sound(SoundPlayer& player) { player.play(Cue::Stop); }

}  // namespace quil::type_mode
