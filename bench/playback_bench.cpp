// Recording playback's costs.
//
// BM_DecodeResample: what the playback thread does to feed the device,
// over a 10-minute 16 kHz mono WAV: decode it and convert it to 48 kHz.
// Counter x_realtime: seconds of audio per second of work (goal: above
// 100). Baseline BM_ReadBaseline: reading the same file's bytes.
//
// BM_FarSeek: playback_seek across an hour of a two-hour recording, played
// on the fake output device: the command's whole wait for the playback
// thread (re-open the file, jump, decode the first 300 ms), in wall time
// per seek.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "audio/decoder.hpp"
#include "audio/playback.hpp"
#include "audio/rate_converter.hpp"
#include "audio/recording_files.hpp"
#include "support/pal/fake_audio.hpp"
#include "ratio_reporter.hpp"

namespace {

using namespace quil;

// A 440 Hz tone made as it is read, so no recording is held in memory.
class ToneSource : public audio::SampleSource {
 public:
  explicit ToneSource(uint64_t samples) : samples_(samples) {}
  uint64_t size() const override { return samples_; }
  void read(uint64_t offset, std::span<int16_t> out) const override {
    for (size_t i = 0; i < out.size(); ++i) {
      const uint64_t n = offset + i;
      out[i] = n < samples_ ? static_cast<int16_t>(8'000 * std::sin(2 * 3.14159265 * 440 * static_cast<double>(n % 16'000) / 16'000)) : 0;
    }
  }

 private:
  uint64_t samples_;
};

// <tmp>/quil-bench-XXXXXX/recordings/<name>, made once per process.
std::filesystem::path bench_recording(const std::string& name, uint64_t seconds) {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "quil-bench-XXXXXX").string();
    std::filesystem::path made = ::mkdtemp(pattern.data());
    std::filesystem::create_directories(made / "recordings");
    return made;
  }();
  const auto path = dir / "recordings" / name;
  if (!std::filesystem::exists(path)) (void)audio::write_wav(path, ToneSource(seconds * 16'000));
  return path;
}

std::filesystem::path app_data_of(const std::filesystem::path& recording) { return recording.parent_path().parent_path(); }

constexpr uint64_t kDecodeSeconds = 600;

void BM_ReadBaseline(benchmark::State& state) {
  const auto path = bench_recording("ten-minutes.wav", kDecodeSeconds);
  std::vector<char> buffer(1 << 16);
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (::read(fd, buffer.data(), buffer.size()) > 0) benchmark::ClobberMemory();
    ::close(fd);
  }
}
BENCHMARK(BM_ReadBaseline)->Repetitions(3)->Unit(benchmark::kMillisecond);

void BM_DecodeResample(benchmark::State& state) {
  const auto path = bench_recording("ten-minutes.wav", kDecodeSeconds);
  std::vector<float> block(1024), out;
  out.reserve(8192);
  for (auto _ : state) {
    auto decoder = audio::AudioDecoder::open(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto converter = audio::RateConverter::create(16'000, 48'000);
    if (!decoder || !converter) {
      state.SkipWithError("cannot open the recording");
      return;
    }
    for (;;) {
      auto got = (*decoder)->read_mono(block);
      if (!got || *got == 0) break;
      out.clear();
      (*converter)->process(std::span<const float>(block).first(*got), out);
      benchmark::DoNotOptimize(out.data());
    }
    out.clear();
    (*converter)->flush(out);
  }
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(kDecodeSeconds) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeResample)->Repetitions(3)->Unit(benchmark::kMillisecond);

void BM_FarSeek(benchmark::State& state) {
  const auto path = bench_recording("two-hours.wav", 2 * 3600);
  pal::FakeAudioSystem audio;
  audio.set_default_output(pal::OutputDevice{"speakers", "Speakers", {48'000, 2, pal::SampleFormat::F32}});
  audio::PlaybackManagerState playback(audio, recordings::RecordingFolders(app_data_of(path)));
  if (!playback.playback_start(path.string())) {
    state.SkipWithError("cannot start the recording");
    return;
  }
  double offset = 3600;
  for (auto _ : state) {
    auto target = playback.playback_seek(offset);
    if (!target) {
      state.SkipWithError(target.error().c_str());
      return;
    }
    offset = -offset;
  }
}
// The work is the playback thread's: wall time, not this thread's.
BENCHMARK(BM_FarSeek)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return quil::bench::run_with_ratios(argc, argv, "BM_ReadBaseline"); }
