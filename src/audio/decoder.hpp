// Reading audio files for playback: WAV, FLAC, Ogg Vorbis and MP3, from a
// descriptor the caller opened (recordings::open_for_reading), as mono
// float samples. Files may be damaged: a broken file ends in an error
// text, never in a crash or a wait.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quil::audio {

// The lowest sample rate a file may have to be played (4 kHz, below any
// recording's rate): converting to the device's rate multiplies the samples
// by the ratio of the rates.
inline constexpr int kMinDecodeRate = 4'000;

class AudioDecoder {
 public:
  // Takes over fd (closed with the decoder, or at once on failure).
  // Errors: "Unrecognized format" when the data is none of the four
  // formats; "unsupported sample rate: <rate> Hz" below kMinDecodeRate;
  // otherwise the decoder's own description.
  static std::expected<std::unique_ptr<AudioDecoder>, std::string> open(int fd);
  ~AudioDecoder();
  AudioDecoder(const AudioDecoder&) = delete;
  AudioDecoder& operator=(const AudioDecoder&) = delete;

  uint32_t sample_rate() const { return sample_rate_; }
  uint16_t channels() const { return channels_; }

  // Decodes the next frames into out, each the mean of its channels
  // (16-bit values: integer sum / channels, truncated, then / 32,767).
  // Answers how many were written: fewer than out.size() only at the end,
  // 0 after it. An error text when the data turns out damaged.
  std::expected<size_t, std::string> read_mono(std::span<float> out);

  // Moves to frame `frame` from the start; a frame past the end moves to
  // the end. Jumps where the format allows it, else decodes and discards.
  std::expected<void, std::string> skip_to(uint64_t frame);

 private:
  struct File;
  explicit AudioDecoder(std::unique_ptr<File> file);
  std::unique_ptr<File> file_;
  uint32_t sample_rate_ = 0;
  uint16_t channels_ = 0;
  std::vector<int16_t> interleaved_;
};

// What a WAV header says.
struct WavHeader {
  uint64_t frames = 0;  // samples per channel
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
};

// Reads the header of the WAV file open at fd (closed before it returns).
// Errors: "not a WAV file" for any other format, else the reader's text.
std::expected<WavHeader, std::string> read_wav_header(int fd);

}  // namespace quil::audio
