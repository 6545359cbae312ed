#include "translation/audio_sources.hpp"

#include <fmt/format.h>

#include "ipc/ring_buffer.hpp"
#include "util/log.hpp"
#include "util/thread_name.hpp"

namespace quil::translation {
namespace {

auto src_log() { return util::logger("quil::translation::audio_io"); }

constexpr size_t kOutChunk = 2'400;  // 100 ms at 24 kHz

std::vector<float> mono_of(std::span<const float> interleaved, unsigned channels) {
  if (channels <= 1) return {interleaved.begin(), interleaved.end()};
  std::vector<float> mono;
  mono.reserve(interleaved.size() / channels);
  for (size_t i = 0; i + channels <= interleaved.size(); i += channels) {
    float sum = 0.0f;
    for (unsigned c = 0; c < channels; ++c) sum += interleaved[i + c];
    mono.push_back(sum / static_cast<float>(channels));
  }
  return mono;
}

std::expected<void, std::string> run_capture_loop(pal::AudioSystem& audio, std::atomic<bool>& running,
                                                  AudioSink sink) {
  auto device = audio.default_input();
  if (!device || !*device) return std::unexpected("no default input device");
  const pal::InputConfig config = (**device).config;
  src_log()->info("mic_capture: input device = {}", (**device).name.empty() ? "unknown" : (**device).name);
  src_log()->info("mic_capture: capturing at {}Hz {}ch {}", config.sample_rate, config.channels,
                  pal::sample_format_name(config.format));
  auto resampler = make_resampler_to_openai(config.sample_rate);
  if (!resampler) return std::unexpected(fmt::format("resample setup error: {}", resampler.error().message()));
  struct Locked {
    std::mutex mutex;
    CaptureShared state;
    explicit Locked(CaptureShared s) : state(std::move(s)) {}
  };
  auto shared = std::make_shared<Locked>(CaptureShared{std::move(*resampler), {}, {}, std::move(sink)});
  shared->state.pending.reserve(1'024);
  shared->state.out.reserve(kOutChunk);
  const unsigned channels = config.channels;
  auto deliver = [shared, channels](std::span<const float> samples) {
    auto mono = mono_of(samples, channels);
    std::unique_lock lock(shared->mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;  // busy: this buffer is dropped
    shared->state.push_mono(mono);
  };
  pal::InputCallbacks callbacks;
  callbacks.on_f32 = deliver;
  callbacks.on_i16 = [deliver](std::span<const int16_t> samples) {
    std::vector<float> floats;
    floats.reserve(samples.size());
    for (int16_t s : samples) floats.push_back(from_i16(s));
    deliver(floats);
  };
  callbacks.on_error = [](const std::string& error) { src_log()->error("mic_capture: stream error: {}", error); };
  auto stream = audio.open_input(**device, callbacks);
  if (!stream) return std::unexpected(fmt::format("pulse stream build error: {}", stream.error().message()));
  if (auto started = (*stream)->start(); !started) {
    return std::unexpected(fmt::format("pulse stream build error: stream play failed: {}", started.error().message()));
  }
  while (running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stream->reset();
  src_log()->info("mic_capture: stream torn down");
  return {};
}

}  // namespace

void CaptureShared::push_mono(std::span<const float> mono) {
  for (float sample : mono) {
    pending.push_back(sample);
    if (pending.size() < resampler.chunk()) continue;
    auto resampled = resampler.process_mono(pending);
    pending.clear();
    if (!resampled) {
      src_log()->warn("mic_capture: resample error: {}", resampled.error().message());
      continue;
    }
    for (float r : *resampled) {
      out.push_back(r);
      if (out.size() < kOutChunk) continue;
      auto chunk = to_i16(out);
      out.clear();
      switch (sink.try_send(std::move(chunk))) {
        case AudioSink::TrySend::Sent: break;
        case AudioSink::TrySend::Full: src_log()->trace("mic_capture: sink full, dropping 100 ms chunk"); break;
        case AudioSink::TrySend::Closed: src_log()->debug("mic_capture: sink closed"); break;
      }
    }
  }
}

std::expected<void, std::string> MicCapture::start(AudioSink sink) {
  if (running_->load()) return std::unexpected("already running");
  running_->store(true);
  if (thread_.joinable()) thread_.join();
  try {
    thread_ = std::thread([audio = audio_, running = running_, sink = std::move(sink)]() mutable {
      util::name_this_thread("quil-mic-capt");
      if (auto ran = run_capture_loop(*audio, *running, std::move(sink)); !ran) {
        src_log()->error("mic_capture: capture loop exited with error: {}", ran.error());
      }
      running->store(false);
    });
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("failed to spawn thread: {}", e.what()));
  }
  src_log()->info("mic_capture: started");
  return {};
}

void MicCapture::stop() {
  const bool was_running = running_->exchange(false);
  if (thread_.joinable()) thread_.join();
  if (was_running) src_log()->info("mic_capture: stopped");
}

std::unique_ptr<SystemAudioPump::Shared> make_pump_shared() {
  auto shared = std::make_unique<SystemAudioPump::Shared>();
  shared->pending.reserve(1'024);
  return shared;
}

std::expected<bool, std::string> pump_process_chunk(SystemAudioPump::Shared& shared, pal::AudioChunk chunk,
                                                    AudioSink& sink) {
  if (chunk.sample_rate == kServiceRate) {
    switch (sink.try_send(std::move(chunk.samples))) {
      case AudioSink::TrySend::Sent: return true;
      case AudioSink::TrySend::Full: src_log()->trace("system_audio_pump: sink full, dropping chunk"); return true;
      case AudioSink::TrySend::Closed: src_log()->debug("system_audio_pump: sink closed"); return false;
    }
  }
  if (chunk.sample_rate != shared.current_rate) {
    shared.current_rate = chunk.sample_rate;
    shared.pending.clear();
    // A resampler for the old rate would play these at the wrong pitch.
    shared.resampler.reset();
    auto built = make_resampler_to_openai(chunk.sample_rate);
    if (!built) return std::unexpected(built.error().message());
    shared.resampler.emplace(std::move(*built));
    src_log()->debug("system_audio_pump: built resampler {} Hz → 24 kHz", chunk.sample_rate);
  }
  if (!shared.resampler) return true;
  for (int16_t s : chunk.samples) {
    shared.pending.push_back(from_i16(s));
    if (shared.pending.size() < shared.resampler->chunk()) continue;
    auto resampled = shared.resampler->process_mono(shared.pending);
    shared.pending.clear();
    if (!resampled) {
      src_log()->warn("system_audio_pump: resample error: {}", resampled.error().message());
      continue;
    }
    switch (sink.try_send(to_i16(*resampled))) {
      case AudioSink::TrySend::Sent: break;
      case AudioSink::TrySend::Full: src_log()->trace("system_audio_pump: sink full, dropping resampled chunk"); break;
      case AudioSink::TrySend::Closed: src_log()->debug("system_audio_pump: sink closed"); return false;
    }
  }
  return true;
}

std::expected<void, std::string> SystemAudioPump::start(AudioSink sink) {
  if (running_->load()) return std::unexpected("AlreadyRunning");
  running_->store(true);
  std::shared_ptr<Shared> shared = make_pump_shared();
  auto sink_ptr = std::make_shared<AudioSink>(std::move(sink));
  auto started = capture_->start([running = running_, shared, sink_ptr](pal::AudioChunk chunk) {
    if (!running->load()) return;
    std::unique_lock lock(shared->mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
      src_log()->trace("system_audio_pump: shared locked, skipping chunk");
      return;
    }
    auto processed = pump_process_chunk(*shared, std::move(chunk), *sink_ptr);
    if (!processed) {
      src_log()->warn("system_audio_pump: process_chunk error: {}", processed.error());
    } else if (!*processed) {
      running->store(false);
    }
  });
  if (!started) {
    running_->store(false);
    return std::unexpected(fmt::format("Platform({})", started.error().message()));
  }
  src_log()->info("system_audio_pump: capture started (session={})", *started);
  return {};
}

std::expected<void, std::string> SystemAudioPump::stop() {
  running_->store(false);
  if (auto stopped = capture_->stop(); !stopped) return std::unexpected(fmt::format("Platform({})", stopped.error().message()));
  return {};
}

SystemAudioPump::~SystemAudioPump() {
  if (running_->exchange(false)) {
    src_log()->warn("system_audio_pump: dropped while running — platform stop() skipped (flag cleared)");
  }
}

std::expected<void, std::string> QuilSpeakerReader::start(AudioSink sink, std::optional<std::string> ring_path) {
  if (running_->load()) return std::unexpected("AlreadyRunning");
  if (!ring_path) {
    auto path = ipc::speaker_ring_path();
    if (!path) return std::unexpected(fmt::format("Ipc(\"{}\")", path.error()));
    ring_path = *path;
  }
  auto ring = ipc::RingBuffer::open_persistent(*ring_path);
  if (!ring) return std::unexpected(fmt::format("Ipc(\"{}\")", ring.error()));
  auto resampler = make_resampler_48_to_24();
  if (!resampler) return std::unexpected(fmt::format("Resample(\"{}\")", resampler.error().message()));
  running_->store(true);
  if (thread_.joinable()) thread_.join();
  thread_ = std::thread([ring = std::move(*ring), resampler = std::move(*resampler), running = running_,
                         sink = std::move(sink)]() mutable {
    util::name_this_thread("quil-speaker-rd");
    ipc::RingFrame frame;
    while (running->load()) {
      if (!ring->read(frame)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      auto resampled = resampler.process_mono(frame.samples);
      if (!resampled) {
        src_log()->warn("quilspeaker_reader: resample error: {}", resampled.error().message());
        continue;
      }
      auto sent = sink.try_send(to_i16(*resampled));
      if (sent == AudioSink::TrySend::Full) src_log()->trace("quilspeaker_reader: sink full, dropping frame");
      if (sent == AudioSink::TrySend::Closed) {
        src_log()->debug("quilspeaker_reader: sink closed, stopping");
        break;
      }
    }
    running->store(false);
    src_log()->info("quilspeaker_reader: thread stopped");
  });
  src_log()->info("quilspeaker_reader: started");
  return {};
}

void QuilSpeakerReader::stop() {
  const bool was_running = running_->exchange(false);
  if (thread_.joinable()) thread_.join();
  if (was_running) src_log()->info("quilspeaker_reader: stopped");
}

}  // namespace quil::translation
