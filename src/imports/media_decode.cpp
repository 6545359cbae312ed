#include "imports/media_decode.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "screen_recorder/gst_calls.hpp"

namespace quil::imports {
namespace {

constexpr uint32_t kRate = 16000;

std::expected<void, std::string> init_gstreamer() {
  if (const auto& library = screen_recorder::gst_calls(); !library) {
    return std::unexpected("GStreamer unavailable: " + library.error());
  }
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
      failure = error ? error->message : "gst_init failed";
      if (error) g_error_free(error);
    }
  });
  if (!failure.empty()) return std::unexpected(failure);
  return {};
}

struct Unref {
  void operator()(GstElement* e) const { gst_object_unref(e); }
};
using Element = std::unique_ptr<GstElement, Unref>;

void put_u32(std::array<unsigned char, 44>& h, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) h[at + i] = static_cast<unsigned char>(v >> (8 * i));
}
void put_u16(std::array<unsigned char, 44>& h, size_t at, uint16_t v) {
  h[at] = static_cast<unsigned char>(v);
  h[at + 1] = static_cast<unsigned char>(v >> 8);
}

std::array<unsigned char, 44> wav_header(uint64_t data_bytes) {
  std::array<unsigned char, 44> h{};
  const uint32_t data = data_bytes > 0xFFFFFFFFull - 36 ? 0xFFFFFFFFu - 36 : static_cast<uint32_t>(data_bytes);
  std::memcpy(h.data(), "RIFF", 4);
  put_u32(h, 4, 36 + data);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put_u32(h, 16, 16);
  put_u16(h, 20, 1);  // PCM
  put_u16(h, 22, 1);  // mono
  put_u32(h, 24, kRate);
  put_u32(h, 28, kRate * 2);
  put_u16(h, 32, 2);
  put_u16(h, 34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  put_u32(h, 40, data);
  return h;
}

bool write_all(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// decodebin's new pad: the first audio pad goes on to the converter.
void link_audio(GstElement*, GstPad* pad, gpointer convert) {
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (caps == nullptr) caps = gst_pad_query_caps(pad, nullptr);
  const char* name = caps ? gst_structure_get_name(gst_caps_get_structure(caps, 0)) : "";
  if (g_str_has_prefix(name, "audio/")) {
    GstPad* sink = gst_element_get_static_pad(static_cast<GstElement*>(convert), "sink");
    if (!gst_pad_is_linked(sink)) (void)gst_pad_link(pad, sink);
    gst_object_unref(sink);
  }
  if (caps) gst_caps_unref(caps);
}

// The decoded sound's rate before resampling, seen as its format reaches
// the converter. A rate the program cannot record is held back there, so
// the stream stops before the resampler blows a few bytes up into hours.
GstPadProbeReturn note_decoded_rate(GstPad*, GstPadProbeInfo* info, gpointer seen) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  int rate = 0;
  if (caps == nullptr || gst_caps_get_size(caps) == 0 ||
      !gst_structure_get_int(gst_caps_get_structure(caps, 0), "rate", &rate)) {
    return GST_PAD_PROBE_OK;
  }
  static_cast<std::atomic<int>*>(seen)->store(rate);
  return rate < static_cast<int>(kMinInputRate) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

std::expected<void, std::string> failed(std::string why) { return std::unexpected("音声変換に失敗しました: " + why); }

// The most output bytes input may become, and the reason given past it.
struct OutputCap {
  uint64_t bytes = 0;
  std::string reason;
};

OutputCap output_cap(const std::filesystem::path& input, const ConvertLimits& limits) {
  std::error_code ec;
  const uint64_t input_bytes = std::filesystem::file_size(input, ec);
  const uint64_t by_duration = limits.max_seconds * kRate * 2;
  const uint64_t by_size = ec ? by_duration : input_bytes * limits.max_bytes_per_input_byte;
  if (by_duration <= by_size) {
    return {by_duration, limits.max_seconds % 3600 == 0
                             ? fmt::format("the sound is longer than {} hours", limits.max_seconds / 3600)
                             : fmt::format("the sound is longer than {} seconds", limits.max_seconds)};
  }
  return {by_size,
          fmt::format("the sound decodes to more than {} bytes for each byte of the file", limits.max_bytes_per_input_byte)};
}

// filesrc → decodebin → audioconvert → audioresample → appsink (16 kHz
// mono S16LE), noting the decoded rate into *decoded_rate.
struct DecodePipeline {
  Element pipeline;
  GstElement* sink = nullptr;  // owned by the pipeline
};

std::expected<DecodePipeline, std::string> build_decode_pipeline(const std::filesystem::path& input,
                                                                 std::atomic<int>* decoded_rate) {
  Element pipeline(gst_pipeline_new(nullptr));
  GstElement* src = gst_element_factory_make("filesrc", nullptr);
  GstElement* decode = gst_element_factory_make("decodebin", nullptr);
  GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
  GstElement* resample = gst_element_factory_make("audioresample", nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  if (!pipeline || !src || !decode || !convert || !resample || !sink) {
    for (GstElement* e : {src, decode, convert, resample, sink}) {
      if (e) gst_object_unref(e);
    }
    return std::unexpected(std::string("GStreamer の起動に失敗しました: a decoding element is missing"));
  }
  g_object_set(src, "location", input.c_str(), nullptr);
  GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "rate", G_TYPE_INT,
                                      static_cast<int>(kRate), "channels", G_TYPE_INT, 1, "layout", G_TYPE_STRING,
                                      "interleaved", nullptr);
  g_object_set(sink, "caps", caps, "sync", FALSE, "max-buffers", 64u, nullptr);
  gst_caps_unref(caps);
  gst_bin_add_many(GST_BIN(pipeline.get()), src, decode, convert, resample, sink, nullptr);
  if (!gst_element_link(src, decode) || !gst_element_link_many(convert, resample, sink, nullptr)) {
    return std::unexpected(std::string("GStreamer の起動に失敗しました: elements cannot be linked"));
  }
  g_signal_connect(decode, "pad-added", G_CALLBACK(link_audio), convert);
  GstPad* into_convert = gst_element_get_static_pad(convert, "sink");
  gst_pad_add_probe(into_convert, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, note_decoded_rate, decoded_rate, nullptr);
  gst_object_unref(into_convert);
  return DecodePipeline{std::move(pipeline), sink};
}

// How the decoded sound's copy into the file ended.
struct DecodeOutcome {
  uint64_t bytes = 0;
  std::string error;    // the decoder's
  std::string refused;  // past a limit
  bool write_failed = false;
};

// The rate the decoder found, when it is one the program cannot record.
std::optional<std::string> refused_rate(const std::atomic<int>& decoded_rate) {
  const int rate = decoded_rate.load();
  if (rate <= 0 || rate >= static_cast<int>(kMinInputRate)) return std::nullopt;
  return fmt::format("the sample rate of {} Hz is below {} Hz", rate, kMinInputRate);
}

// Writes what the playing pipeline decodes to fd until the end, an error,
// a refusal or a failed write, then stops the pipeline.
DecodeOutcome copy_decoded_sound(const DecodePipeline& decoding, int fd, const OutputCap& cap,
                                 const std::atomic<int>& decoded_rate) {
  DecodeOutcome out;
  GstAppSink* appsink = GST_APP_SINK(decoding.sink);
  GstBus* bus = gst_element_get_bus(decoding.pipeline.get());
  // An error stops the stream without an end-of-stream, so the bus is
  // looked at between pulls rather than waiting on the sink alone.
  while (out.error.empty() && out.refused.empty() && !out.write_failed) {
    if (auto refused = refused_rate(decoded_rate)) {
      out.refused = std::move(*refused);
      break;
    }
    if (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
      GError* e = nullptr;
      gst_message_parse_error(message, &e, nullptr);
      out.error = e && e->message ? e->message : "decoding error";
      if (e) g_error_free(e);
      gst_message_unref(message);
      break;
    }
    GstSample* sample = gst_app_sink_try_pull_sample(appsink, 100 * GST_MSECOND);
    if (sample == nullptr) {
      if (gst_app_sink_is_eos(appsink)) break;
      continue;
    }
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      if (out.bytes + map.size > cap.bytes) {
        out.refused = cap.reason;
      } else if (!write_all(fd, map.data, map.size)) {
        out.write_failed = true;
      }
      out.bytes += map.size;
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
  }
  gst_object_unref(bus);
  gst_element_set_state(decoding.pipeline.get(), GST_STATE_NULL);
  // A refused rate stops the stream with an error of its own; the reason
  // the user can act on is the rate.
  if (out.refused.empty()) {
    if (auto refused = refused_rate(decoded_rate)) out.refused = std::move(*refused);
  }
  return out;
}

}  // namespace

std::expected<void, std::string> convert_to_wav(const std::filesystem::path& input,
                                                const std::filesystem::path& output, const ConvertLimits& limits) {
  if (auto ready = init_gstreamer(); !ready) return std::unexpected("GStreamer の起動に失敗しました: " + ready.error());
  std::atomic<int> decoded_rate{0};
  auto decoding = build_decode_pipeline(input, &decoded_rate);
  if (!decoding) return std::unexpected(std::move(decoding.error()));
  const OutputCap cap = output_cap(input, limits);

  const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failed(fmt::format("{}: {}", output.string(), std::strerror(errno)));
  auto fail_and_remove = [&](std::string why) {
    ::close(fd);
    std::error_code ec;
    std::filesystem::remove(output, ec);
    return failed(std::move(why));
  };
  auto header = wav_header(0);
  if (!write_all(fd, header.data(), header.size())) return fail_and_remove(std::strerror(errno));

  if (gst_element_set_state(decoding->pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    gst_element_set_state(decoding->pipeline.get(), GST_STATE_NULL);
    return fail_and_remove("the file cannot be opened");
  }
  const DecodeOutcome outcome = copy_decoded_sound(*decoding, fd, cap, decoded_rate);
  if (!outcome.refused.empty()) return fail_and_remove(outcome.refused);
  if (outcome.write_failed) return fail_and_remove(fmt::format("{}: {}", output.string(), std::strerror(errno)));
  if (!outcome.error.empty()) return fail_and_remove(outcome.error);
  if (outcome.bytes == 0) return fail_and_remove("the file holds no sound");
  header = wav_header(outcome.bytes);
  if (::pwrite(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()) || ::fsync(fd) != 0) {
    return fail_and_remove(std::strerror(errno));
  }
  ::close(fd);
  return {};
}

std::expected<uint32_t, std::string> wav_duration_sec(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  char riff[12];
  if (!in.read(riff, 12) || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return std::unexpected(std::string("not a WAV file"));
  }
  uint32_t rate = 0;
  uint16_t channels = 1, bits = 16;
  for (;;) {
    unsigned char chunk[8];
    if (!in.read(reinterpret_cast<char*>(chunk), 8)) return std::unexpected(std::string("no data chunk"));
    const uint32_t size = chunk[4] | chunk[5] << 8 | chunk[6] << 16 | static_cast<uint32_t>(chunk[7]) << 24;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      unsigned char fmt_chunk[16];
      if (size < 16 || !in.read(reinterpret_cast<char*>(fmt_chunk), 16)) return std::unexpected(std::string("bad format chunk"));
      channels = static_cast<uint16_t>(fmt_chunk[2] | fmt_chunk[3] << 8);
      rate = fmt_chunk[4] | fmt_chunk[5] << 8 | fmt_chunk[6] << 16 | static_cast<uint32_t>(fmt_chunk[7]) << 24;
      bits = static_cast<uint16_t>(fmt_chunk[14] | fmt_chunk[15] << 8);
      in.seekg(size - 16 + (size & 1), std::ios::cur);
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      const uint32_t bytes_per_sample = bits / 8 == 0 ? 1 : bits / 8;
      const uint64_t samples = size / bytes_per_sample;  // every channel's samples together
      (void)channels;
      return static_cast<uint32_t>(samples / (rate == 0 ? 1 : rate));
    } else {
      in.seekg(size + (size & 1), std::ios::cur);
    }
  }
}

}  // namespace quil::imports
