// Uploading a one-hour recording (16 kHz mono, 115 MB of WAV) to the batch
// speech service, here a loopback server in a child process that reads and
// discards the body: the file streamed from disk (the batch command's way)
// and a WAV already in memory (the pipeline's chunks), against the least
// work any upload of those bytes must do (the baseline): a bare loopback
// socket, a minimal request head, the file read into one reused 1 MiB
// buffer and written to the socket, the reply read to its end; no HTTP
// client, no multipart, no copy of the file in memory. Reported per run: the
// process's peak memory growth during the upload as a share of the file
// size (counter peak_growth_x). Goal: under 2x the file size.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

bool upload_send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

// The file's bytes through a plain socket: what no upload can do without.
// True when the server answered 200.
bool upload_bare_socket() {
  const std::string host_port = g_url.substr(g_url.find("://") + 3);
  const int port = std::stoi(host_port.substr(host_port.find(':') + 1));
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int file = ::open(g_wav.c_str(), O_RDONLY | O_CLOEXEC);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = sock >= 0 && file >= 0 && ::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  const std::string head = "POST /v1/speech-to-text HTTP/1.1\r\nHost: " + host_port +
                           "\r\nContent-Type: audio/wav\r\nContent-Length: " + std::to_string(g_file_size) +
                           "\r\nConnection: close\r\n\r\n";
  ok = ok && upload_send_all(sock, head.data(), head.size());
  static std::vector<char> buffer(1 << 20);
  size_t sent_total = 0;
  while (ok) {
    const ssize_t got = ::read(file, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    ok = upload_send_all(sock, buffer.data(), static_cast<size_t>(got));
    sent_total += static_cast<size_t>(got);
  }
  ok = ok && sent_total == g_file_size;
  std::string reply;
  while (ok) {
    const ssize_t got = ::recv(sock, buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    reply.append(buffer.data(), static_cast<size_t>(got));
  }
  if (file >= 0) ::close(file);
  if (sock >= 0) ::close(sock);
  return ok && reply.starts_with("HTTP/1.1 200");
}

void BM_BareSocketBaseline(benchmark::State& state) {
  measure(state, upload_bare_socket);
}
BENCHMARK(BM_BareSocketBaseline)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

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
  int rc = quil::bench::run_with_ratios(argc, argv, "BM_BareSocketBaseline");
  quil::bench::stop_upload_server(server);
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return rc;
}
