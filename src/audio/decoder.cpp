// The only file that sees libsndfile.
#include "audio/decoder.hpp"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "pal/lazy_library.hpp"

namespace quil::audio {
namespace {

// libsndfile (and the codec libraries beneath it) is opened by the first
// file played, not at program start.
#define QUIL_SNDFILE_CALLS(X) X(sf_open_fd) X(sf_error) X(sf_strerror) X(sf_close) X(sf_command) X(sf_readf_short) X(sf_seek)
QUIL_LAZY_LIBRARY(DecoderSndfileCalls, QUIL_SNDFILE_CALLS, "libsndfile.so.1")
#define sf_open_fd (DecoderSndfileCalls_load()->sf_open_fd)
#define sf_error (DecoderSndfileCalls_load()->sf_error)
#define sf_strerror (DecoderSndfileCalls_load()->sf_strerror)
#define sf_close (DecoderSndfileCalls_load()->sf_close)
#define sf_command (DecoderSndfileCalls_load()->sf_command)
#define sf_readf_short (DecoderSndfileCalls_load()->sf_readf_short)
#define sf_seek (DecoderSndfileCalls_load()->sf_seek)

// The formats playback accepts; libsndfile reads more, which are refused.
bool decoder_accepts(int format) {
  const int major = format & SF_FORMAT_TYPEMASK;
  const int minor = format & SF_FORMAT_SUBMASK;
  switch (major) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
    case SF_FORMAT_RF64:
    case SF_FORMAT_FLAC:
    case SF_FORMAT_MPEG:
      return true;
    case SF_FORMAT_OGG:
      return minor == SF_FORMAT_VORBIS;
    default:
      return false;
  }
}

bool is_wav(int format) {
  const int major = format & SF_FORMAT_TYPEMASK;
  return major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX;
}

// The open file, or the reader's text. fd is closed in every case once
// the handle goes.
struct OpenedSound {
  SNDFILE* handle = nullptr;
  SF_INFO info{};
};
std::expected<OpenedSound, std::string> open_sound(int fd) {
  if (const auto& library = DecoderSndfileCalls_load(); !library) {
    ::close(fd);
    return std::unexpected("audio decoder unavailable: " + library.error());
  }
  OpenedSound opened;
  opened.handle = sf_open_fd(fd, SFM_READ, &opened.info, SF_FALSE);
  if (opened.handle == nullptr) {
    const int code = sf_error(nullptr);
    std::string text = code == SF_ERR_UNRECOGNISED_FORMAT ? "Unrecognized format" : sf_strerror(nullptr);
    ::close(fd);
    return std::unexpected(std::move(text));
  }
  return opened;
}

}  // namespace

struct AudioDecoder::File {
  SNDFILE* handle = nullptr;
  SF_INFO info{};
  int fd = -1;
  ~File() {
    if (handle != nullptr) sf_close(handle);
    if (fd >= 0) ::close(fd);
  }
};

AudioDecoder::AudioDecoder(std::unique_ptr<File> file) : file_(std::move(file)) {
  sample_rate_ = static_cast<uint32_t>(file_->info.samplerate);
  channels_ = static_cast<uint16_t>(file_->info.channels);
}

AudioDecoder::~AudioDecoder() = default;

std::expected<std::unique_ptr<AudioDecoder>, std::string> AudioDecoder::open(int fd) {
  auto opened = open_sound(fd);
  if (!opened) return std::unexpected(opened.error());
  auto file = std::make_unique<File>();
  file->handle = opened->handle;
  file->info = opened->info;
  file->fd = fd;
  if (!decoder_accepts(file->info.format)) return std::unexpected("Unrecognized format");
  if (file->info.samplerate <= 0 || file->info.channels <= 0 || file->info.channels > 64) {
    return std::unexpected("unsupported stream layout");
  }
  // Playback converts to the device's rate; from a rate like 1 Hz each
  // decoded block would grow tens of thousands of times over.
  if (file->info.samplerate < kMinDecodeRate) {
    return std::unexpected(fmt::format("unsupported sample rate: {} Hz", file->info.samplerate));
  }
  // Float data beyond full scale is clipped, not wrapped, on its way to 16 bits.
  sf_command(file->handle, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  return std::unique_ptr<AudioDecoder>(new AudioDecoder(std::move(file)));
}

std::expected<size_t, std::string> AudioDecoder::read_mono(std::span<float> out) {
  const size_t channels = channels_;
  interleaved_.resize(out.size() * channels);
  const sf_count_t got = sf_readf_short(file_->handle, interleaved_.data(), static_cast<sf_count_t>(out.size()));
  if (got < 0 || (got < static_cast<sf_count_t>(out.size()) && sf_error(file_->handle) != SF_ERR_NO_ERROR)) {
    return std::unexpected(std::string(sf_strerror(file_->handle)));
  }
  for (sf_count_t f = 0; f < got; ++f) {
    int32_t sum = 0;
    for (size_t c = 0; c < channels; ++c) sum += interleaved_[f * channels + c];
    out[f] = static_cast<float>(sum / static_cast<int32_t>(channels)) / 32767.0f;
  }
  return static_cast<size_t>(got);
}

std::expected<void, std::string> AudioDecoder::skip_to(uint64_t frame) {
  if (frame == 0) return {};
  if (file_->info.seekable != 0) {
    const sf_count_t target = static_cast<sf_count_t>(std::min<uint64_t>(frame, file_->info.frames));
    if (sf_seek(file_->handle, target, SEEK_SET) >= 0) return {};
    return std::unexpected(std::string(sf_strerror(file_->handle)));
  }
  std::vector<float> discard(4096);
  uint64_t left = frame;
  while (left > 0) {
    auto got = read_mono(std::span(discard).first(std::min<uint64_t>(left, discard.size())));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    left -= *got;
  }
  return {};
}

std::expected<WavHeader, std::string> read_wav_header(int fd) {
  auto opened = open_sound(fd);
  if (!opened) return std::unexpected(opened.error());
  sf_close(opened->handle);
  ::close(fd);
  if (!is_wav(opened->info.format)) return std::unexpected("not a WAV file");
  return WavHeader{static_cast<uint64_t>(std::max<sf_count_t>(opened->info.frames, 0)),
                   static_cast<uint16_t>(opened->info.channels), static_cast<uint32_t>(std::max(opened->info.samplerate, 0))};
}

}  // namespace quil::audio

#undef sf_open_fd
#undef sf_error
#undef sf_strerror
#undef sf_close
#undef sf_command
#undef sf_readf_short
#undef sf_seek
