#include "support/audio_fixtures.hpp"

#include <sndfile.h>

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace quil::testing {

std::string format_name(AudioFormat format) {
  switch (format) {
    case AudioFormat::Wav: return "wav";
    case AudioFormat::Flac: return "flac";
    case AudioFormat::OggVorbis: return "ogg";
    case AudioFormat::Mp3: return "mp3";
    case AudioFormat::Aiff: return "aiff";
  }
  return "?";
}

void write_audio(const std::filesystem::path& path, AudioFormat format, std::span<const int16_t> samples,
                 uint32_t sample_rate, uint16_t channels) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(sample_rate);
  info.channels = channels;
  switch (format) {
    case AudioFormat::Wav: info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16; break;
    case AudioFormat::Flac: info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16; break;
    case AudioFormat::OggVorbis: info.format = SF_FORMAT_OGG | SF_FORMAT_VORBIS; break;
    case AudioFormat::Mp3: info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III; break;
    case AudioFormat::Aiff: info.format = SF_FORMAT_AIFF | SF_FORMAT_PCM_16; break;
  }
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) throw std::runtime_error(std::string("write_audio: ") + sf_strerror(nullptr));
  const sf_count_t frames = static_cast<sf_count_t>(samples.size() / channels);
  const sf_count_t written = sf_writef_short(file, samples.data(), frames);
  sf_close(file);
  if (written != frames) throw std::runtime_error("write_audio: short write");
}

std::vector<int16_t> sine(double hz, double seconds, uint32_t sample_rate, double amplitude) {
  std::vector<int16_t> out(static_cast<size_t>(seconds * sample_rate));
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<int16_t>(amplitude * 32767 * std::sin(2 * std::numbers::pi * hz * i / sample_rate));
  }
  return out;
}

std::vector<int16_t> level_steps(int seconds, uint32_t sample_rate, int16_t step) {
  std::vector<int16_t> out;
  out.reserve(static_cast<size_t>(seconds) * sample_rate);
  for (int k = 0; k < seconds; ++k) out.insert(out.end(), sample_rate, static_cast<int16_t>((k + 1) * step));
  return out;
}

}  // namespace quil::testing
