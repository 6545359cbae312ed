#include "type_mode/mic_capture.hpp"

#include <thread>

#include "audio/convert.hpp"
#include "type_mode/samples.hpp"
#include "util/log.hpp"

namespace quil::type_mode {
namespace {

auto capture_log() { return util::logger("quil::type_mode"); }

// What the callbacks of one run share. Only the audio thread touches it
// while the stream lives; the capture thread takes it over after.
struct CaptureRun {
  VoiceBatch& batch;
  std::atomic<bool>& running;
  const LevelSink& on_level;
  VoiceTypingSettings& settings;
  uint16_t channels;
  uint32_t rate;
  std::shared_ptr<audio::NoiseProcessor> denoiser;  // only at 48 kHz
  Resampler16k resampler;
  std::vector<int16_t> carry;  // converted samples the batch was too busy to take
  std::vector<float> mono_f32, denoised;
  std::vector<int16_t> mono;

  // Appends carry without waiting; keeps it for the next buffer when the
  // batch is busy.
  void hand_over() {
    std::unique_lock lock(batch.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    batch.samples.insert(batch.samples.end(), carry.begin(), carry.end());
    carry.clear();
  }

  void finish_buffer(std::span<int16_t> samples, bool resample) {
    apply_whisper_gain(samples, settings.whisper_gain());
    if (on_level) on_level(audio_level(samples));
    if (resample) {
      resampler.process(samples, carry);
    } else {
      carry.insert(carry.end(), samples.begin(), samples.end());
    }
    hand_over();
  }

  void on_i16(std::span<const int16_t> buffer, bool direct) {
    if (!running.load()) return;
    if (direct) {
      mono.assign(buffer.begin(), buffer.end());
      finish_buffer(mono, false);
      return;
    }
    mono = to_mono_i16(buffer, channels);
    if (denoiser) {
      mono_f32.resize(mono.size());
      for (size_t i = 0; i < mono.size(); ++i) mono_f32[i] = i16_to_nc_f32(mono[i]);
      denoised.clear();
      denoiser->process_48k(mono_f32, denoised);
      mono.resize(denoised.size());
      for (size_t i = 0; i < denoised.size(); ++i) mono[i] = nc_f32_to_i16(denoised[i]);
    }
    finish_buffer(mono, true);
  }

  void on_f32(std::span<const float> buffer) {
    if (!running.load()) return;
    mono_f32 = to_mono_f32(buffer, channels);
    std::span<const float> clean = mono_f32;
    if (denoiser) {
      denoised.clear();
      denoiser->process_48k(mono_f32, denoised);
      clean = denoised;
    }
    mono.resize(clean.size());
    for (size_t i = 0; i < clean.size(); ++i) mono[i] = device_f32_to_i16(clean[i]);
    finish_buffer(mono, true);
  }
};

}  // namespace

std::expected<void, std::string> run_mic_capture_ondevice(pal::AudioSystem& audio, VoiceBatch& batch,
                                                          std::atomic<bool>& running, const LevelSink& on_level,
                                                          VoiceTypingSettings& settings, MicCaptureOptions options) {
  auto found = audio.default_input();
  if (!found) return std::unexpected("failed to get default input config: " + found.error().message());
  if (!*found) return std::unexpected(std::string("no audio input device available"));
  const pal::InputDevice device = **found;
  capture_log()->info("type-mode on-device using input device: {}", device.name.empty() ? "unknown" : device.name);
  const auto& config = device.config;
  if (config.format != pal::SampleFormat::I16 && config.format != pal::SampleFormat::F32) {
    return std::unexpected(fmt::format("unsupported sample format: {}", pal::sample_format_name(config.format)));
  }
  const bool direct = config.format == pal::SampleFormat::I16 && config.channels == 1 && config.sample_rate == kVoiceRate;
  auto denoiser = direct ? nullptr : audio::create_nc_processor();
  if (denoiser) capture_log()->info("on-device: noise cancellation enabled");
  if (!direct) {
    capture_log()->info("on-device: device does not support 16kHz mono i16 directly, using default: {}Hz {}ch {}",
                        config.sample_rate, config.channels, pal::sample_format_name(config.format));
  }

  auto run = std::make_shared<CaptureRun>(CaptureRun{batch, running, on_level, settings,
                                                     std::max<uint16_t>(config.channels, 1), config.sample_rate,
                                                     config.sample_rate == 48'000 ? denoiser : nullptr,
                                                     Resampler16k(config.sample_rate)});
  pal::InputCallbacks callbacks;
  callbacks.on_i16 = [run, direct](std::span<const int16_t> buffer) { run->on_i16(buffer, direct); };
  callbacks.on_f32 = [run](std::span<const float> buffer) { run->on_f32(buffer); };
  callbacks.on_error = [](const std::string& error) { capture_log()->error("on-device audio input error: {}", error); };
  auto stream = audio.open_input(device, std::move(callbacks));
  if (!stream) return std::unexpected("failed to build input stream: " + stream.error().message());
  if (auto started = (*stream)->start(); !started) {
    return std::unexpected("failed to start audio stream: " + started.error().message());
  }
  if (direct) {
    capture_log()->info("on-device mic capture started (16kHz mono i16 direct)");
  } else {
    capture_log()->info("on-device mic capture started (resampling from {}Hz)", config.sample_rate);
  }
  while (running.load()) std::this_thread::sleep_for(options.poll);
  stream->reset();  // no callback runs after this

  // The converter's tail and whatever waited for the batch go in now.
  run->resampler.flush(run->carry);
  {
    std::lock_guard lock(batch.mutex);
    batch.samples.insert(batch.samples.end(), run->carry.begin(), run->carry.end());
    run->carry.clear();
  }
  capture_log()->info(direct ? "on-device mic capture stopped (direct path)"
                             : "on-device mic capture stopped (resampled path)");
  return {};
}

}  // namespace quil::type_mode
