#include "audio/recording_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>

#include "audio/convert.hpp"
#include "util/log.hpp"
#include "util/private_files.hpp"

namespace quil::audio {
namespace {

constexpr size_t kIoBlock = 1 << 16;  // samples per read and write

auto recording_files_log() { return util::logger("quil::audio"); }

void put_u32(char* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void put_u16(char* at, uint16_t v) {
  at[0] = static_cast<char>(v & 0xff);
  at[1] = static_cast<char>(v >> 8);
}

std::string wav_header(uint64_t samples) {
  std::string h(44, '\0');
  const auto data = static_cast<uint32_t>(samples * 2);
  std::memcpy(h.data(), "RIFF", 4);
  put_u32(h.data() + 4, 36 + data);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put_u32(h.data() + 16, 16);
  put_u16(h.data() + 20, 1);
  put_u16(h.data() + 22, 1);
  put_u32(h.data() + 24, kTrackRate);
  put_u32(h.data() + 28, kTrackRate * 2);
  put_u16(h.data() + 32, 2);
  put_u16(h.data() + 34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  put_u32(h.data() + 40, data);
  return h;
}

double rms(std::span<const int16_t> samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (int16_t s : samples) sum += double(s) * double(s);
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

}  // namespace

std::expected<void, std::string> write_wav(const std::filesystem::path& path, const SampleSource& source, uint64_t count) {
  count = std::min(count, source.size());
  if (path.has_parent_path()) {
    if (auto made = util::ensure_private_folder(path.parent_path()); !made) {
      return std::unexpected("Failed to create directory for WAV: " + made.error());
    }
  }
  std::filesystem::path temporary = path;
  temporary += ".partial";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(fmt::format("Failed to create WAV file {}: {}", path.string(), std::strerror(errno)));
  auto fail = [&](std::string text) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(text));
  };
  if (!util::write_all(fd, wav_header(count))) {
    return fail(fmt::format("Failed to create WAV file {}: {}", path.string(), std::strerror(errno)));
  }
  std::vector<int16_t> block(kIoBlock);
  for (uint64_t done = 0; done < count;) {
    const size_t n = std::min<uint64_t>(kIoBlock, count - done);
    source.read(done, {block.data(), n});
    if (!util::write_all(fd, {reinterpret_cast<const char*>(block.data()), n * sizeof(int16_t)})) {
      return fail(fmt::format("Failed to write WAV sample: {}", std::strerror(errno)));
    }
    done += n;
  }
  if (::fsync(fd) != 0) return fail(fmt::format("Failed to finalize WAV file: {}", std::strerror(errno)));
  ::close(fd);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string error = std::strerror(errno);
    ::unlink(temporary.c_str());
    return std::unexpected("Failed to finalize WAV file: " + error);
  }
  recording_files_log()->info("WAV written: {} ({} samples)", path.string(), count);
  return {};
}

std::expected<void, std::string> write_wav(const std::filesystem::path& path, std::span<const int16_t> samples) {
  return write_wav(path, SpanSource(samples));
}

std::vector<int16_t> mix_with_microphone(std::span<const int16_t> mic, std::span<const int16_t> system) {
  const SpanSource a(mic), b(system);
  const MixedSource mixed(a, b, 0);
  std::vector<int16_t> out(mixed.size());
  mixed.read(0, out);
  return out;
}

std::vector<float> speaker_dominance_envelope(const SampleSource& mic, const SampleSource& system, uint32_t sample_rate,
                                              uint32_t window_ms) {
  const uint64_t n = std::max(mic.size(), system.size());
  if (n == 0) return {};
  const uint64_t w = std::max<uint64_t>(uint64_t{sample_rate} * std::max<uint32_t>(window_ms, 1) / 1000, 1);
  std::vector<float> out;
  out.reserve((n + w - 1) / w);
  std::vector<int16_t> a(w), b(w);
  for (uint64_t start = 0; start < n; start += w) {
    const uint64_t end = std::min(n, start + w);
    // Only the samples a track really has inside the window count.
    const auto part = [&](const SampleSource& source, std::vector<int16_t>& buffer) -> std::span<const int16_t> {
      if (source.size() <= start) return {};
      const size_t count = std::min(end, source.size()) - start;
      source.read(start, {buffer.data(), count});
      return {buffer.data(), count};
    };
    const double m = rms(part(mic, a));
    const double s = rms(part(system, b));
    out.push_back(static_cast<float>((m - s) / (m + s + 0.000001)));
  }
  return out;
}

std::string dominance_json(std::span<const float> dominance, uint32_t window_ms) {
  std::string text = "{\"dominance\":[";
  for (size_t i = 0; i < dominance.size(); ++i) {
    if (i > 0) text += ',';
    text += fmt::format("{}", dominance[i]);
  }
  text += fmt::format("],\"window_ms\":{}}}", window_ms);
  return text;
}

uint64_t trimmed_length(const SampleSource& mixed) {
  constexpr uint64_t kWindow = 1'600;         // 100 ms
  constexpr uint64_t kAfter = 32'000;         // two seconds kept after the last sound
  constexpr uint64_t kFloor = 128'000;        // eight seconds
  constexpr double kMinCutSeconds = 3.0;
  const uint64_t length = mixed.size();
  if (length == 0) return 0;
  int16_t window[kWindow];
  std::optional<uint64_t> sound_end;
  for (uint64_t end = length; end > 0;) {
    const uint64_t start = end > kWindow ? end - kWindow : 0;
    const std::span<int16_t> part(window, end - start);
    mixed.read(start, part);
    double sum = 0;
    for (int16_t s : part) sum += double(s) * double(s);
    const double mean_square = sum / static_cast<double>(part.size());
    if (mean_square > 0 && 20.0 * std::log10(std::sqrt(mean_square) / 32768.0) > -45.0) {
      sound_end = end;
      break;
    }
    end = start;
  }
  if (!sound_end) return length;
  uint64_t keep = std::min(length, *sound_end + kAfter);
  if (length >= kFloor) keep = std::max(keep, kFloor);
  if (static_cast<double>(length - keep) / kTrackRate < kMinCutSeconds) return length;
  return keep;
}

std::expected<SavedRecording, std::string> save_recording(const std::filesystem::path& dir, const std::string& meeting_id,
                                                          const SampleSource& mic, const SampleSource& system,
                                                          uint64_t head_trim) {
  const uint64_t mic_length = mic.size();
  const uint64_t system_length = system.size();
  const uint64_t cut = std::min(system_length, head_trim);
  if (cut > 0) {
    recording_files_log()->info("capture: armed A/V align — trimmed {} system head samples ({:.2f}s)", cut, double(cut) / kTrackRate);
  }
  if (std::getenv("QUIL_DEBUG_SPLIT_AUDIO") != nullptr) {
    (void)write_wav(dir / (meeting_id + ".mic.wav"), mic);
    (void)write_wav(dir / (meeting_id + ".system.wav"), system);
    recording_files_log()->info("debug-split-audio: wrote mic ({}) + system ({}) tracks for {}", mic_length, system_length, meeting_id);
  }
  const OffsetSource aligned(system, cut);
  const SpanSource nothing({});
  const SampleSource& system_part = system_length <= head_trim ? static_cast<const SampleSource&>(nothing) : aligned;
  if (system_length <= head_trim) {
    recording_files_log()->info("capture: mic-only recording ({} samples, no system audio)", mic_length);
  } else {
    if (mic_length > 0) {
      const auto dominance = speaker_dominance_envelope(mic, aligned, kTrackRate, 250);
      if (auto written = util::write_private_file(dominance_sidecar_path(dir / (meeting_id + ".wav")),
                                                        dominance_json(dominance, 250));
          !written) {
        recording_files_log()->warn("speaker-dominance: write failed: {}", written.error());
      }
    }
    recording_files_log()->info("capture: mixing mic ({} samples) + system ({} aligned samples)", mic_length, system_length - cut);
  }
  const MixedSource mixed(mic, system_part, 0);
  const uint64_t length = mixed.size();
  const uint64_t keep = trimmed_length(mixed);
  if (keep < length) {
    recording_files_log()->info("capture: trimmed {:.1f}s trailing silence ({} → {} samples) for {}", double(length - keep) / kTrackRate,
                length, keep, meeting_id);
  }
  const auto wav = dir / (meeting_id + ".wav");
  if (auto written = write_wav(wav, mixed, keep); !written) return std::unexpected(written.error());
  return SavedRecording{wav, keep};
}

std::filesystem::path dominance_sidecar_path(const std::filesystem::path& wav) {
  std::filesystem::path sidecar = wav;
  return sidecar.replace_extension("spkdom.json");
}

std::array<std::filesystem::path, 4> capture_files(const std::filesystem::path& dir, const std::string& meeting_id) {
  return {dir / (meeting_id + ".mic.spool"), dir / (meeting_id + ".system.spool"), head_trim_path(dir, meeting_id),
          dir / (meeting_id + ".wav.partial")};
}

std::filesystem::path head_trim_path(const std::filesystem::path& dir, const std::string& meeting_id) {
  return dir / (meeting_id + ".headtrim");
}

std::expected<void, std::string> write_head_trim(const std::filesystem::path& path, uint64_t samples) {
  return util::write_private_file(path, std::to_string(samples));
}

int open_capture_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

uint64_t read_head_trim(const std::filesystem::path& path) {
  const int fd = open_capture_file(path);
  if (fd < 0) return 0;
  char buffer[64];
  ssize_t n = 0;
  do n = ::read(fd, buffer, sizeof buffer); while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return 0;
  std::string text(buffer, static_cast<size_t>(n));
  text = text.substr(0, text.find('\n'));
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

}  // namespace quil::audio
