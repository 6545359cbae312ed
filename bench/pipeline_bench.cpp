// One pipeline run over a one-hour recording (16 kHz mono, 115 MB of WAV)
// with a speech service that answers at once (a loopback server in a child
// process that reads and discards the upload) and notes that come back at
// once: what the pipeline itself costs around the upload. The service's
// reply is an hour of generated Japanese meeting speech (three speakers
// taking turns, word timings through to 3600 s), so the run passes the
// length check and goes through title and notes; a run that does not end
// with the meeting ready, its segments stored and its notes written fails
// the benchmark. Baseline: the same upload alone, streamed from the file.
// Reported per run: the
// process's peak memory growth as a share of the WAV size (counter
// peak_growth_x). Goals: the run within 3 s of wall time beyond the
// upload; peak growth under 2x.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/store.hpp"
#include "asr/scribe.hpp"
#include "audio/recording_files.hpp"
#include "db/db.hpp"
#include "http/client.hpp"
#include "meetings/meetings.hpp"
#include "meetings/segments.hpp"
#include "pipeline/post_processor.hpp"
#include "ratio_reporter.hpp"
#include "upload_server.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace {

constexpr size_t kHourSamples = 57'600'000;

std::filesystem::path g_data;
std::filesystem::path g_wav;
std::string g_url;
size_t g_wav_size = 0;
size_t g_reply_turns = 0;  // speaker turns in the reply: the segments a run must store
size_t g_reply_chars = 0;  // bytes of the reply's text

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
  std::atomic<size_t> notes_asked{0}, transcript_bytes{0};
  runtime.services.generate_notes = [&](const quil::pipeline::NotesRequest& request) {
    notes_asked.fetch_add(1);
    transcript_bytes.store(request.context.transcript.size());
    quil::meetings::MeetingNotes notes;
    notes.title = "ベンチ";
    notes.summary = "s";
    return std::expected<quil::pipeline::GeneratedNotes, std::string>(quil::pipeline::GeneratedNotes{notes, "bench"});
  };
  quil::bench::measure_peak_growth(state, g_wav_size, [&] {
    const size_t asked_before = notes_asked.load();
    auto done = quil::pipeline::PostProcessor(runtime).process_meeting("bench-meeting", g_wav.string());
    if (!done) {
      fmt::print(stderr, "pipeline: {}\n", done.error());
      return false;
    }
    // Measured only if it went all the way: notes asked for once with the
    // whole hour, the meeting ready and titled from them, every turn stored.
    auto conn = quil::app::open_store(g_data);
    if (!conn) return false;
    auto meeting = quil::meetings::get_meeting(*conn, "bench-meeting");
    auto segments = quil::meetings::get_meeting_segments(*conn, "bench-meeting");
    const bool complete = notes_asked.load() == asked_before + 1 && transcript_bytes.load() >= g_reply_chars &&
                          meeting && meeting->status == "ready" && meeting->title == "ベンチ" && segments &&
                          segments->size() == g_reply_turns;
    if (!complete) {
      fmt::print(stderr, "pipeline: the run did not reach its end: notes asked {}, transcript {} bytes, status {}, "
                 "title {}, segments {} of {}\n", notes_asked.load() - asked_before, transcript_bytes.load(),
                 meeting ? meeting->status : "unreadable", meeting ? meeting->title.value_or("none") : "unreadable",
                 segments ? segments->size() : 0, g_reply_turns);
    }
    return complete;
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
  auto conn = quil::app::open_store(g_data);
  if (!conn) std::abort();
  quil::meetings::Meeting meeting{.id = "bench-meeting", .audio_path = g_wav.string(), .status = "processing"};
  if (!quil::meetings::insert_meeting(*conn, meeting)) std::abort();
}

// An hour of a three-person planning meeting as the speech service answers
// it: word items with timings and speaker ids, the speaker changing every
// one to four sentences, a pause between sentences and a longer one between
// turns, at about five characters a second. Seeded, so every run sends the
// same reply.
std::string bench_reply() {
  static const char* const kSentences[] = {
      "来期の予算配分について各部署からの要望を確認しました",
      "開発チームからは検証環境の増強を優先したいという意見が出ています",
      "それは先月の障害対応の振り返りでも話題になりましたね",
      "リリース日は来週の木曜日で変わりありません",
      "営業側の見込みでは第三四半期に大口の契約が二件あります",
      "その二件の確度はどのくらいでしょうか",
      "一件はほぼ確定で、もう一件は先方の稟議待ちです",
      "では予算の三割を検証環境に回す案で進めましょう",
      "問い合わせ窓口の人員が足りていないという報告もあります",
      "サポートの対応時間は平均で四時間ほどかかっています",
      "自動応答の導入を検討してもいいかもしれません",
      "まずは問い合わせの内訳を集計してから判断したいです",
      "佐藤さん、来週までに集計をお願いできますか",
      "はい、金曜日までにまとめて共有します",
      "デザインの修正版は昨日レビューが終わりました",
      "指摘は三点で、どれも軽微なものでした",
      "移行作業の手順書はまだ下書きの段階です",
      "本番の切り替えは週末の夜間に行う予定です",
      "念のため切り戻しの手順も用意しておきましょう",
      "次回の定例までに進捗を確認させてください",
  };
  std::mt19937 random(20240611);
  std::uniform_int_distribution<size_t> pick(0, std::size(kSentences) - 1);
  std::uniform_int_distribution<int> sentences_per_turn(1, 4), speaker(0, 2), word_chars(2, 4);
  std::uniform_real_distribution<double> pause(0.2, 0.8), turn_gap(0.5, 1.5);
  constexpr double kSecondsPerChar = 0.2;
  nlohmann::json words = nlohmann::json::array();
  std::string text;
  double at = 0.5;
  int current = -1;
  size_t turns = 0;
  while (at < 3590.0) {
    int next = speaker(random);
    if (next == current) next = (next + 1) % 3;
    current = next;
    ++turns;
    const std::string id = "speaker_" + std::to_string(current);
    for (int n = sentences_per_turn(random); n > 0 && at < 3590.0; --n) {
      const std::string sentence = std::string(kSentences[pick(random)]) + "。";
      for (size_t from = 0; from < sentence.size();) {
        size_t to = from, count = 0;
        for (const int wanted = word_chars(random); to < sentence.size() && count < static_cast<size_t>(wanted); ++count) {
          to += quil::util::utf8_char_size(sentence, to);
        }
        const std::string word = sentence.substr(from, to - from);
        const double end = at + kSecondsPerChar * static_cast<double>(count);
        words.push_back({{"text", word}, {"start", at}, {"end", end}, {"type", "word"}, {"speaker_id", id}});
        text += word;
        at = end;
        from = to;
      }
      at += pause(random);
    }
    at += turn_gap(random);
  }
  g_reply_turns = turns;
  g_reply_chars = text.size();
  return nlohmann::json{{"language_code", "ja"}, {"text", text}, {"words", words}}.dump();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string reply = bench_reply();
  auto server = quil::bench::start_upload_server(reply);
  g_url = server.url;
  quil::util::init_logging({.dir = {}, .console = quil::util::LogConsole::Stderr});
  std::printf("speech reply: %zu turns, %zu bytes of text, %zu bytes of JSON\n", g_reply_turns, g_reply_chars,
              reply.size());
  prepare_recording();
  int rc = quil::bench::run_with_ratios(argc, argv, "BM_UploadAlone");
  quil::bench::stop_upload_server(server);
  std::error_code ec;
  std::filesystem::remove_all(g_data, ec);
  return rc;
}
