// Uploading a one-hour recording (16 kHz mono, 115 MB of WAV) to the batch
// speech service, here a loopback server in a child process that reads and
// discards the body: the file streamed from disk (the batch command's way)
// and a WAV already in memory (the pipeline's chunks), against a raw body
// POST of the same bytes through the same HTTP client. Reported per run: the
// process's peak memory growth during the upload as a share of the file
// size (counter peak_growth_x). Goal: under 2x the file size.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "asr/scribe.hpp"
#include "http/client.hpp"
#include "ratio_reporter.hpp"
#include "upload_server.hpp"
#include "util/log.hpp"

namespace {

constexpr size_t kSamples = 57'600'000;  // one hour at 16 kHz

std::filesystem::path g_dir;
std::filesystem::path g_wav;
std::string g_url;
size_t g_file_size = 0;

template <class Upload>
void measure(benchmark::State& state, Upload upload) {
  quil::bench::measure_peak_growth(state, g_file_size, upload);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_file_size));
}

quil::asr::ScribeClient client() { return quil::asr::ScribeClient("bench-key", quil::http::Client::build(600).value(), g_url); }

void BM_RawBodyBaseline(benchmark::State& state) {
  std::string bytes;
  {
    std::ifstream in(g_wav, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto http = quil::http::Client::build(600).value();
  measure(state, [&] {
    auto request = quil::http::Request::post(g_url + "/v1/speech-to-text");
    request.bytes(bytes, "audio/wav");  // the request holds its own copy, as callers of bytes() do
    auto response = http.send(request);
    return response && response->success();
  });
}
BENCHMARK(BM_RawBodyBaseline)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

void BM_UploadWavFile(benchmark::State& state) {
  measure(state, [] { return client().transcribe_wav_file(g_wav, 2, "ja").has_value(); });
}
BENCHMARK(BM_UploadWavFile)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

void BM_UploadWavBytes(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::string wav;
    {
      std::ifstream in(g_wav, std::ios::binary);
      wav.assign(std::istreambuf_iterator<char>(in), {});
    }
    long before = quil::bench::reset_peak_rss();
    state.ResumeTiming();
    bool ok = client().transcribe_wav_bytes(std::move(wav), 2, "ja").has_value();
    state.PauseTiming();
    if (!ok) state.SkipWithError("upload failed");
    long peak = quil::bench::proc_status_kb("VmHWM:");
    // The buffer was the caller's before the call; growth is what the upload adds.
    state.counters["peak_growth_x"] = static_cast<double>(peak - before) * 1024.0 / static_cast<double>(g_file_size);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_file_size));
}
BENCHMARK(BM_UploadWavBytes)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

void write_wav() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quil-bench-XXXXXX").string();
  g_dir = ::mkdtemp(pattern.data());
  g_wav = g_dir / "hour.wav";
  std::vector<int16_t> samples(kSamples);
  for (size_t i = 0; i < kSamples; ++i) samples[i] = static_cast<int16_t>((i * 37) % 2000 - 1000);
  std::string wav = quil::asr::pcm_i16_to_wav(samples, 16000);
  std::ofstream(g_wav, std::ios::binary) << wav;
  g_file_size = wav.size();
}

}  // namespace

int main(int argc, char** argv) {
  auto server = quil::bench::start_upload_server(R"({"text":""})");
  g_url = server.url;
  quil::util::init_logging({.dir = {}, .console = quil::util::LogConsole::Stderr});
  write_wav();
  int rc = quil::bench::run_with_ratios(argc, argv, "BM_RawBodyBaseline");
  quil::bench::stop_upload_server(server);
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return rc;
}
