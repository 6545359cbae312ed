// One pipeline run over a one-hour recording (16 kHz mono, 115 MB of WAV)
// with a speech service that answers at once (a loopback server in a child
// process that reads and discards the upload) and notes that come back at
// once: what the pipeline itself costs around the upload. Baseline: the
// same upload alone, streamed from the file. Reported per run: the
// process's peak memory growth as a share of the WAV size (counter
// peak_growth_x). Goals: the run within 3 s of wall time beyond the
// upload; peak growth under 2x.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "asr/scribe.hpp"
#include "audio/recording_files.hpp"
#include "db/db.hpp"
#include "http/client.hpp"
#include "meetings/meetings.hpp"
#include "pipeline/post_processor.hpp"
#include "ratio_reporter.hpp"
#include "upload_server.hpp"
#include "util/log.hpp"

namespace {

constexpr size_t kHourSamples = 57'600'000;

std::filesystem::path g_data;
std::filesystem::path g_wav;
std::string g_url;
size_t g_wav_size = 0;

quil::asr::ScribeClient bench_client() {
  return quil::asr::ScribeClient("bench-key", quil::http::Client::build(600).value(), g_url);
}

void BM_UploadAlone(benchmark::State& state) {
  quil::bench::measure_peak_growth(state, g_wav_size, [] { return bench_client().transcribe_wav_file(g_wav, std::nullopt, "ja").has_value(); });
}
BENCHMARK(BM_UploadAlone)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

void BM_PipelineRun(benchmark::State& state) {
  quil::pipeline::PipelineRuntime runtime;
  runtime.data_dir = g_data;
  runtime.model_dir = g_data / "models";
  runtime.scribe = [] { return std::optional<quil::asr::ScribeClient>(bench_client()); };
  runtime.services.generate_notes = [](const quil::pipeline::NotesRequest&) {
    quil::meetings::MeetingNotes notes;
    notes.title = "ベンチ";
    notes.summary = "s";
    return std::expected<quil::pipeline::GeneratedNotes, std::string>(quil::pipeline::GeneratedNotes{notes, "bench"});
  };
  quil::bench::measure_peak_growth(state, g_wav_size, [&] {
    auto done = quil::pipeline::PostProcessor(runtime).process_meeting("bench-meeting", g_wav.string());
    if (!done) fmt::print(stderr, "pipeline: {}\n", done.error());
    return done.has_value();
  });
}
BENCHMARK(BM_PipelineRun)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

void prepare_recording() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quil-pipeline-bench-XXXXXX").string();
  g_data = ::mkdtemp(pattern.data());
  std::filesystem::create_directories(g_data / "recordings");
  g_wav = g_data / "recordings" / "bench-meeting.wav";
  {
    std::vector<int16_t> samples(kHourSamples);
    for (size_t i = 0; i < kHourSamples; ++i) samples[i] = static_cast<int16_t>((i * 37) % 2000 - 1000);
    if (!quil::audio::write_wav(g_wav, samples)) std::abort();
  }
  g_wav_size = std::filesystem::file_size(g_wav);
  auto conn = quil::db::init_db(g_data);
  if (!conn) std::abort();
  quil::meetings::Meeting meeting{.id = "bench-meeting", .audio_path = g_wav.string(), .status = "processing"};
  if (!quil::meetings::insert_meeting(*conn, meeting)) std::abort();
}

// A reply long enough to be worth notes: two speakers, a sentence each.
std::string bench_reply() {
  std::string sentence = "来期の予算配分について各部署からの要望を確認して優先順位を決めました";
  return R"({"language_code":"ja","text":")" + sentence + sentence + R"(","words":[)"
         R"({"text":")" + sentence + R"(","start":0.5,"end":5.0,"type":"word","speaker_id":"speaker_0"},)"
         R"({"text":")" + sentence + R"(","start":6.0,"end":9.0,"type":"word","speaker_id":"speaker_1"}]})";
}

}  // namespace

int main(int argc, char** argv) {
  auto server = quil::bench::start_upload_server(bench_reply());
  g_url = server.url;
  quil::util::init_logging({.dir = {}, .console = quil::util::LogConsole::Stderr});
  prepare_recording();
  int rc = quil::bench::run_with_ratios(argc, argv, "BM_UploadAlone");
  quil::bench::stop_upload_server(server);
  std::error_code ec;
  std::filesystem::remove_all(g_data, ec);
  return rc;
}
