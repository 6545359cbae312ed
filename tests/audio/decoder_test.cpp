#include "audio/decoder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

#include "asr/wav_format.hpp"
#include "support/app_data.hpp"
#include "support/audio_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace quil::audio {
namespace {

namespace fs = std::filesystem;
using testing::AudioFormat;
using testing::format_name;
using testing::kAudioFormats;

int open_read(const fs::path& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

struct Decoded {
  std::vector<float> samples;
  std::string error;  // of opening or of reading; "" when the file read to its end
};

// Everything the file holds, or where it failed. Bounded, so a decoder
// that never reaches an end fails the test instead of hanging it.
Decoded decode_all(const fs::path& path) {
  Decoded out;
  auto decoder = AudioDecoder::open(open_read(path));
  if (!decoder) {
    out.error = decoder.error();
    return out;
  }
  std::vector<float> block(1000);
  for (int i = 0; i < 100'000; ++i) {
    auto got = (*decoder)->read_mono(block);
    if (!got) {
      out.error = got.error();
      return out;
    }
    if (*got == 0) return out;
    out.samples.insert(out.samples.end(), block.begin(), block.begin() + static_cast<long>(*got));
  }
  ADD_FAILURE() << "decoding never ended: " << path;
  return out;
}

double rms(std::span<const float> samples) {
  double sum = 0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  return samples.empty() ? 0 : std::sqrt(sum / samples.size());
}

std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class Decoding : public ::testing::Test {
 protected:
  fs::path fixture(AudioFormat format, std::span<const int16_t> samples, uint32_t rate = 16'000, uint16_t channels = 1) {
    const fs::path path = dir_.path() / ("fixture." + format_name(format));
    testing::write_audio(path, format, samples, rate, channels);
    return path;
  }
  testing::TempDir dir_;
};

TEST_F(Decoding, EachFormatDecodesToItsRateAndSignal) {
  const auto tone = testing::sine(440, 1.0, 16'000, 0.5);
  for (AudioFormat format : kAudioFormats) {
    SCOPED_TRACE(format_name(format));
    const fs::path path = fixture(format, tone);
    auto decoder = AudioDecoder::open(open_read(path));
    ASSERT_TRUE(decoder) << decoder.error();
    EXPECT_EQ((*decoder)->sample_rate(), 16'000u);
    EXPECT_EQ((*decoder)->channels(), 1);
    const Decoded all = decode_all(path);
    EXPECT_EQ(all.error, "");
    // Lossy coders add up to a few frames of padding.
    EXPECT_NEAR(static_cast<double>(all.samples.size()), 16'000.0, 2'500.0);
    EXPECT_NEAR(rms(all.samples), 0.5 / std::sqrt(2.0), 0.03);
  }
}

TEST_F(Decoding, ChannelsBecomeTheirMean) {
  std::vector<int16_t> stereo;
  for (int i = 0; i < 1'000; ++i) stereo.insert(stereo.end(), {3'000, -1'001});
  const Decoded all = decode_all(fixture(AudioFormat::Wav, stereo, 16'000, 2));
  ASSERT_EQ(all.samples.size(), 1'000u);
  EXPECT_FLOAT_EQ(all.samples.front(), 999 / 32767.0f);  // (3000 - 1001) / 2, truncated
}

TEST_F(Decoding, SkipsToAFrameAndPastTheEnd) {
  for (AudioFormat format : {AudioFormat::Wav, AudioFormat::Flac}) {
    SCOPED_TRACE(format_name(format));
    const fs::path path = fixture(format, testing::level_steps(5, 16'000));
    auto decoder = AudioDecoder::open(open_read(path));
    ASSERT_TRUE(decoder);
    ASSERT_TRUE((*decoder)->skip_to(3 * 16'000));
    std::vector<float> block(10);
    ASSERT_EQ(*(*decoder)->read_mono(block), 10u);
    EXPECT_NEAR(block[0] * 32767, 4'000, 1);  // the fourth second
    ASSERT_TRUE((*decoder)->skip_to(60 * 16'000));
    EXPECT_EQ(*(*decoder)->read_mono(block), 0u);
  }
}

TEST_F(Decoding, DataOfNoAcceptedFormatIsUnrecognized) {
  const std::string text = testing::write_file(dir_.path() / "notes.wav", "Meeting notes, not audio.\n");
  EXPECT_EQ(decode_all(text).error, "Unrecognized format");
  // A format the library reads but playback does not take.
  EXPECT_EQ(decode_all(fixture(AudioFormat::Aiff, testing::sine(440, 0.1, 16'000))).error, "Unrecognized format");
}

// A damaged file ends: with an error at opening or reading, or early.
TEST_F(Decoding, TruncatedAndGarbageFilesEndWithoutACrash) {
  const auto tone = testing::sine(440, 2.0, 16'000, 0.5);
  std::mt19937 random(7);
  for (AudioFormat format : kAudioFormats) {
    SCOPED_TRACE(format_name(format));
    const std::string whole = bytes_of(fixture(format, tone));
    struct Case {
      std::string name;
      std::string bytes;
    };
    std::string garbage = whole.substr(0, 64);  // the real header, then noise
    std::string noise(whole.size(), '\0');
    for (char& c : noise) c = static_cast<char>(random());
    garbage += noise.substr(64);
    std::string flipped = whole;  // noise in the middle of the data
    for (size_t i = whole.size() / 3; i < whole.size() / 2; ++i) flipped[i] = static_cast<char>(random());
    const Case cases[] = {
        {"half", whole.substr(0, whole.size() / 2)},
        {"header only", whole.substr(0, 40)},
        {"four bytes", whole.substr(0, 4)},
        {"header then noise", garbage},
        {"noise inside", flipped},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const fs::path path = testing::write_file(dir_.path() / ("damaged." + format_name(format)), c.bytes);
      const Decoded all = decode_all(path);
      EXPECT_LT(all.samples.size(), 40'000u);
      for (float s : all.samples) ASSERT_TRUE(std::isfinite(s) && std::abs(s) <= 1.0001f);
    }
  }
}

TEST_F(Decoding, WavHeaderGivesFramesAndRate) {
  struct Case {
    uint16_t channels;
    size_t samples;  // all channels
  };
  for (const Case& c : {Case{1, 480'000}, Case{2, 960'000}}) {
    const std::vector<int16_t> silence(c.samples);
    auto header = read_wav_header(open_read(fixture(AudioFormat::Wav, silence, 16'000, c.channels)));
    ASSERT_TRUE(header) << header.error();
    EXPECT_EQ(header->frames, 480'000u);
    EXPECT_EQ(header->channels, c.channels);
    EXPECT_EQ(header->sample_rate, 16'000u);
  }
  auto mp3 = read_wav_header(open_read(fixture(AudioFormat::Mp3, testing::sine(440, 0.5, 16'000))));
  ASSERT_FALSE(mp3);
  EXPECT_EQ(mp3.error(), "not a WAV file");
}

// A 16-bit mono PCM WAV written by hand: the format chunk, the extra
// chunks given (id and body; an odd body gets its pad byte), then the data.
std::string handmade_wav(uint32_t rate, std::vector<std::pair<std::string, std::string>> extra,
                         const std::vector<int16_t>& samples) {
  auto le = [](uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    return out;
  };
  std::string body = "WAVE";
  body += "fmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(rate, 4) + le(uint64_t{rate} * 2, 4) + le(2, 2) + le(16, 2);
  for (const auto& [id, content] : extra) {
    body += id + le(content.size(), 4) + content;
    if (content.size() % 2 == 1) body.push_back('\0');
  }
  std::string data(samples.size() * 2, '\0');
  std::memcpy(data.data(), samples.data(), data.size());
  body += "data" + le(data.size(), 4) + data;
  return "RIFF" + le(body.size(), 4) + body;
}

// RIFF chunks are padded to an even length: the byte after an odd chunk is
// not part of the next chunk's header, and the samples start after it.
TEST_F(Decoding, AChunkOfOddSizeIsFollowedByItsPadByte) {
  const std::vector<int16_t> samples = {1000, -1000, 2000, -2000};
  const fs::path path = testing::write_file(
      dir_.path() / "odd.wav", handmade_wav(16'000, {{"LIST", "INFOabc"}, {"junk", "x"}}, samples));
  const Decoded all = decode_all(path);
  ASSERT_EQ(all.error, "");
  ASSERT_EQ(all.samples.size(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i) EXPECT_FLOAT_EQ(all.samples[i], samples[i] / 32767.0f) << i;
  auto header = read_wav_header(open_read(path));
  ASSERT_TRUE(header) << header.error();
  EXPECT_EQ(header->frames, samples.size());
  auto format = asr::read_wav_format(path);
  ASSERT_TRUE(format) << format.error();
  EXPECT_EQ(format->data_bytes, samples.size() * 2);
  EXPECT_EQ(format->data_offset, bytes_of(path).size() - samples.size() * 2);
}

// Playing converts a file to the device's rate: a file claiming a rate
// far below any recording would turn each block into millions of samples,
// so such a rate is refused when the file is opened.
TEST_F(Decoding, ARateNoRecordingHasIsRefusedAtOpening) {
  const std::vector<int16_t> samples(4'000, 100);
  const struct {
    uint32_t rate;
    std::string error;  // "" when it decodes
  } cases[] = {{1, "unsupported sample rate: 1 Hz"},
               {3'999, "unsupported sample rate: 3999 Hz"},
               {4'000, ""},
               {8'000, ""},
               {192'000, ""}};
  for (const auto& c : cases) {
    const fs::path path = testing::write_file(dir_.path() / "rate.wav", handmade_wav(c.rate, {}, samples));
    const Decoded all = decode_all(path);
    EXPECT_EQ(all.error, c.error) << c.rate;
    EXPECT_EQ(all.samples.size(), c.error.empty() ? samples.size() : 0u) << c.rate;
  }
}

}  // namespace
}  // namespace quil::audio
