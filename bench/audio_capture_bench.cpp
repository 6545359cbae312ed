// The meeting recorder's costs.
//
// BM_MicCallback: the microphone's real-time callback for one 10 ms buffer
// (48 kHz stereo float: down-mix, convert, resample, hand to the track's
// queue), against BM_PlainCopyBaseline, a plain copy of the same samples.
// Goal: under 0.5 ms a buffer on one core.
//
// BM_Recording/<hours>: a whole plain recording fed through the fake audio
// system as fast as the capture threads take it (their clock moves with the
// audio fed), then stopped. Counters: peak resident memory
// growth during the recording and the stop (goal: under 64 MB, the same for
// one hour as for four), the stop's time (goal: under 5 s), how many times
// faster than real time the recording was fed, and lagged_waits: times the
// threads fell over 5 s behind for 2 s (0 in a sound run).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <condition_variable>
#include <thread>

#include "audio/capture_manager.hpp"
#include "audio/mic_stream.hpp"
#include "support/pal/fake_audio.hpp"
#include "ratio_reporter.hpp"
#include "util/log.hpp"

namespace {

using namespace quil;
using namespace std::chrono_literals;

constexpr size_t kFrames = 480;  // 10 ms at 48 kHz

std::vector<float> stereo_buffer() {
  std::vector<float> out(kFrames * 2);
  for (size_t i = 0; i < kFrames; ++i) {
    out[2 * i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    out[2 * i + 1] = 0.2f * std::sin(0.07f * static_cast<float>(i));
  }
  return out;
}

std::filesystem::path temp_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quil-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

void BM_PlainCopyBaseline(benchmark::State& state) {
  const auto buffer = stereo_buffer();
  std::vector<float> copy(buffer.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), buffer.data(), buffer.size() * sizeof(float));
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PlainCopyBaseline)->Repetitions(5);

void BM_MicCallback(benchmark::State& state) {
  const auto dir = temp_folder();
  pal::FakeAudioSystem audio;
  const pal::InputDevice device{"mic", "Bench Mic", {48'000, 2, pal::SampleFormat::F32}};
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto track = std::make_shared<audio::Track>(dir / "mic.spool", "microphone");
  auto stream = audio::build_mic_stream(audio, device, running, [track](std::span<const int16_t> chunk) { track->push(chunk); },
                                        nullptr, std::make_shared<audio::MicStreamFlags>(), audio::kPlainMicTexts);
  if (!stream || !(*stream)->start()) {
    state.SkipWithError("no stream");
    return;
  }
  const auto buffer = stereo_buffer();
  size_t n = 0;
  for (auto _ : state) {
    audio.deliver_f32(buffer);
    if (++n % 2'000 == 0) {  // the capture thread's share, not timed
      state.PauseTiming();
      track->collect();
      state.ResumeTiming();
    }
  }
  stream->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_MicCallback)->Repetitions(5);

// The capture threads' time, moved on by the feeder: every sleep lasts
// until the feeder has delivered that much audio, so the threads see the
// same pace as with a device, however fast the feeder goes. After
// release() sleeps end at once (for the stop).
class LockstepClock : public audio::CaptureClock {
 public:
  time_point now() override {
    std::lock_guard lock(mutex_);
    return start_ + elapsed_;
  }
  void sleep_for(std::chrono::milliseconds duration) override {
    std::unique_lock lock(mutex_);
    const auto wake = elapsed_ + duration;
    moved_.wait(lock, [&] { return released_ || elapsed_ >= wake; });
  }
  void advance(std::chrono::milliseconds duration) {
    {
      std::lock_guard lock(mutex_);
      elapsed_ += duration;
    }
    moved_.notify_all();
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    moved_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable moved_;
  time_point start_ = std::chrono::steady_clock::now();
  std::chrono::milliseconds elapsed_{0};
  bool released_ = false;
};

uint64_t peak_rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  }
  return 0;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

uint64_t file_samples(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size / 2;
}

void BM_Recording(benchmark::State& state) {
  const int64_t hours = state.range(0);
  const auto dir = temp_folder();
  for (auto _ : state) {
    pal::FakeAudioSystem audio;
    audio.set_default_input(pal::InputDevice{"mic", "Bench Mic", {48'000, 2, pal::SampleFormat::F32}});
    audio::SystemAudioCapturer capturer(audio);
    LockstepClock clock;
    audio::CaptureManager manager(dir, audio::CaptureServices{audio, capturer, clock});
    reset_peak_rss();
    const uint64_t rss_before = peak_rss_kb();
    auto id = manager.start_recording(std::nullopt);
    if (!id) {
      state.SkipWithError(id.error().c_str());
      return;
    }
    while (!audio.input_started() || !audio.monitor_started()) std::this_thread::sleep_for(1ms);
    const auto mic = stereo_buffer();
    std::vector<int16_t> system(160);
    for (size_t i = 0; i < system.size(); ++i) system[i] = static_cast<int16_t>(2000 * std::sin(0.3 * i));
    const uint64_t buffers = static_cast<uint64_t>(hours) * 3600 * 100;
    const auto feed_start = std::chrono::steady_clock::now();
    uint64_t lagged = 0;
    for (uint64_t b = 1; b <= buffers; ++b) {
      audio.deliver_f32(mic);
      audio.deliver_monitor(system);
      if (b % 5 == 0) clock.advance(50ms);
      if (b % 500 == 0) {  // every 5 s of audio: let the threads catch up to within 5 s
        const uint64_t fed = b * 160;
        const auto limit = std::chrono::steady_clock::now() + 2s;
        while (file_samples(dir / (*id + ".mic.spool")) + 80'000 < fed ||
               file_samples(dir / (*id + ".system.spool")) + 80'000 < fed) {
          if (std::chrono::steady_clock::now() > limit) {
            ++lagged;
            break;
          }
          std::this_thread::sleep_for(100us);
        }
      }
    }
    clock.release();
    const double feed_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - feed_start).count();
    const auto stop_start = std::chrono::steady_clock::now();
    auto result = manager.stop_recording();
    const double stop_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stop_start).count();
    if (!result) {
      state.SkipWithError(result.error().c_str());
      return;
    }
    state.counters["peak_rss_growth_MB"] = static_cast<double>(peak_rss_kb() - rss_before) / 1024.0;
    state.counters["stop_s"] = stop_seconds;
    state.counters["x_realtime"] = static_cast<double>(hours) * 3600 / feed_seconds;
    state.counters["wav_samples"] = static_cast<double>(file_samples(result->audio_path));
    state.counters["lagged_waits"] = static_cast<double>(lagged);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Recording)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  quil::util::init_logging({.dir = {}, .console = quil::util::LogConsole::None});
  return quil::bench::run_with_ratios(argc, argv, "BM_PlainCopyBaseline");
}
