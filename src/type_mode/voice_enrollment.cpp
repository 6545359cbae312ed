#include "type_mode/voice_enrollment.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "type_mode/samples.hpp"
#include "util/log.hpp"

namespace quil::type_mode {
namespace {

struct EnrollmentTake {
  std::mutex mutex;
  std::vector<float> samples;
  std::atomic<bool> active{true};
  uint16_t channels = 1;

  void add(std::span<const float> mono) {
    if (!active.load()) return;
    std::lock_guard lock(mutex);
    samples.insert(samples.end(), mono.begin(), mono.end());
  }
};

}  // namespace

std::expected<void, std::string> run_voice_enrollment(pal::AudioSystem& audio, uint32_t seconds,
                                                      const nc::EnrollmentFiles& files, const EnrollmentWait& wait) {
  seconds = std::clamp<uint32_t>(seconds, kEnrollmentMinSeconds, kEnrollmentMaxSeconds);
  util::logger("quil::type_mode")->info("voice enrollment: recording {}s of audio", seconds);
  auto found = audio.default_input();
  if (!found) return std::unexpected("failed to get default input config: " + found.error().message());
  if (!*found) return std::unexpected(std::string("no audio input device available"));
  pal::InputDevice device = **found;
  device.config.format = pal::SampleFormat::F32;  // floats whatever the device prefers
  auto take = std::make_shared<EnrollmentTake>();
  take->channels = std::max<uint16_t>(device.config.channels, 1);

  pal::InputCallbacks callbacks;
  callbacks.on_f32 = [take](std::span<const float> buffer) { take->add(to_mono_f32(buffer, take->channels)); };
  callbacks.on_i16 = [take](std::span<const int16_t> buffer) {
    auto mono = to_mono_i16(buffer, take->channels);
    std::vector<float> f(mono.size());
    for (size_t i = 0; i < mono.size(); ++i) f[i] = i16_to_nc_f32(mono[i]);
    take->add(f);
  };
  callbacks.on_error = [](const std::string& error) {
    util::logger("quil::type_mode")->error("enrollment audio error: {}", error);
  };
  auto stream = audio.open_input(device, std::move(callbacks));
  if (!stream) return std::unexpected("failed to build enrollment stream: " + stream.error().message());
  if (auto started = (*stream)->start(); !started) {
    return std::unexpected("failed to start enrollment stream: " + started.error().message());
  }
  if (wait) {
    wait(std::chrono::seconds(seconds));
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  }
  take->active.store(false);
  stream->reset();

  std::vector<float> samples;
  {
    std::lock_guard lock(take->mutex);
    samples.swap(take->samples);
  }
  return nc::save_voice_enrollment(samples, device.config.sample_rate, files);
}

}  // namespace quil::type_mode
