// Audio files made at test time, in the four formats playback reads, and
// the signals tests put in them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace quil::testing {

// Aiff is one that playback refuses.
enum class AudioFormat { Wav, Flac, OggVorbis, Mp3, Aiff };
// "wav", "flac", "ogg", "mp3", "aiff": the file extension, also the case name.
std::string format_name(AudioFormat format);
inline constexpr AudioFormat kAudioFormats[] = {AudioFormat::Wav, AudioFormat::Flac, AudioFormat::OggVorbis, AudioFormat::Mp3};

// Writes interleaved 16-bit samples as a file of that format (MP3 takes
// the MPEG rates: 16,000, 22,050, 24,000, 32,000, 44,100, 48,000 Hz).
// Throws std::runtime_error with the writer's text on failure.
void write_audio(const std::filesystem::path& path, AudioFormat format, std::span<const int16_t> samples,
                 uint32_t sample_rate, uint16_t channels = 1);

// A sine of hz at amplitude (of full scale) for seconds.
std::vector<int16_t> sine(double hz, double seconds, uint32_t sample_rate, double amplitude = 0.5);

// A staircase: second k of the file holds the constant value (k + 1) * step.
std::vector<int16_t> level_steps(int seconds, uint32_t sample_rate, int16_t step = 1000);

}  // namespace quil::testing
