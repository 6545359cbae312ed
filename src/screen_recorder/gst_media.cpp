#include "screen_recorder/gst_media.hpp"

#include "screen_recorder/gst_calls.hpp"

#include <cmath>
#include <mutex>
#include <string>

#include "util/log.hpp"

namespace quil::screen_recorder {
namespace {

namespace fs = std::filesystem;

auto mux_log() { return util::logger("quil::screen_recorder"); }

constexpr GstClockTime kProbeTimeout = 30 * GST_SECOND;
constexpr GstClockTime kMuxTimeout = 300 * GST_SECOND;

std::string file_uri(const fs::path& path) {
  GError* error = nullptr;
  gchar* uri = gst_filename_to_uri(path.c_str(), &error);
  if (error != nullptr) g_error_free(error);
  std::string out = uri != nullptr ? uri : "";
  g_free(uri);
  return out;
}

GstElement* make_element(const char* factory, const char* name = nullptr) {
  return gst_element_factory_make(factory, name);
}

// The first AAC encoder this system has.
GstElement* make_aac_encoder() {
  for (const char* factory : {"avenc_aac", "voaacenc", "fdkaacenc"}) {
    if (GstElement* encoder = make_element(factory)) return encoder;
  }
  return nullptr;
}

struct MuxPlan {
  GstClockTime offset = 0;          // where the video starts
  GstClockTime video_length = 0;    // how much of the video is kept; 0: all
};

// Drops the video's buffers past the kept length.
GstPadProbeReturn cut_video_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  const auto* plan = static_cast<const MuxPlan*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (plan->video_length > 0 && buffer != nullptr && GST_BUFFER_PTS_IS_VALID(buffer) &&
      GST_BUFFER_PTS(buffer) >= plan->video_length) {
    return GST_PAD_PROBE_DROP;
  }
  return GST_PAD_PROBE_OK;
}

void link_decoded_audio(GstElement*, GstPad* pad, gpointer data) {
  auto* convert = static_cast<GstElement*>(data);
  GstCaps* caps = gst_pad_get_current_caps(pad);
  const bool audio = caps != nullptr &&
                     g_str_has_prefix(gst_structure_get_name(gst_caps_get_structure(caps, 0)), "audio/");
  if (caps != nullptr) gst_caps_unref(caps);
  if (!audio) return;
  GstPad* sink = gst_element_get_static_pad(convert, "sink");
  if (!gst_pad_is_linked(sink)) (void)gst_pad_link(pad, sink);
  gst_object_unref(sink);
}

void link_demuxed_video(GstElement*, GstPad* pad, gpointer data) {
  auto* parse = static_cast<GstElement*>(data);
  if (!g_str_has_prefix(GST_PAD_NAME(pad), "video_")) return;
  GstPad* sink = gst_element_get_static_pad(parse, "sink");
  if (!gst_pad_is_linked(sink)) (void)gst_pad_link(pad, sink);
  gst_object_unref(sink);
}

// Runs the pipeline to its end: 0 at EOS, 6 on an error, 7 past the limit.
int run_to_end(GstElement* pipeline, GstClockTime limit) {
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    mux_log()->error("[QuilMux] export failed: the pipeline did not start");
    return 6;
  }
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* message = gst_bus_timed_pop_filtered(
      bus, limit, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  gst_object_unref(bus);
  int code = 0;
  if (message == nullptr) {
    GstState state = GST_STATE_NULL;
    gst_element_get_state(pipeline, &state, nullptr, 0);
    mux_log()->error("[QuilMux] export status {} (not completed)", static_cast<int>(state));
    code = 7;
  } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    mux_log()->error("[QuilMux] export failed: {}", error != nullptr ? error->message : "unknown");
    if (error != nullptr) g_error_free(error);
    code = 6;
  }
  if (message != nullptr) gst_message_unref(message);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  return code;
}

}  // namespace

std::expected<void, std::string> ensure_gstreamer() {
  if (const auto& library = gst_calls(); !library) return std::unexpected("GStreamer unavailable: " + library.error());
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
  return {};
}

std::optional<MediaProbe> probe_media(const fs::path& path) {
  if (!ensure_gstreamer()) return std::nullopt;
  GError* error = nullptr;
  GstDiscoverer* discoverer = gst_discoverer_new(kProbeTimeout, &error);
  if (discoverer == nullptr) {
    if (error != nullptr) g_error_free(error);
    return std::nullopt;
  }
  GstDiscovererInfo* info = gst_discoverer_discover_uri(discoverer, file_uri(path).c_str(), &error);
  if (error != nullptr) g_error_free(error);
  std::optional<MediaProbe> probe;
  if (info != nullptr && gst_discoverer_info_get_result(info) == GST_DISCOVERER_OK) {
    probe.emplace();
    GList* video = gst_discoverer_info_get_video_streams(info);
    GList* audio = gst_discoverer_info_get_audio_streams(info);
    probe->has_video = video != nullptr;
    probe->has_audio = audio != nullptr;
    gst_discoverer_stream_info_list_free(video);
    gst_discoverer_stream_info_list_free(audio);
    const GstClockTime duration = gst_discoverer_info_get_duration(info);
    probe->duration_sec = GST_CLOCK_TIME_IS_VALID(duration) ? static_cast<double>(duration) / GST_SECOND : 0;
  }
  if (info != nullptr) g_object_unref(info);
  g_object_unref(discoverer);
  return probe;
}

namespace {

// Where the video goes against the audio, and how long each is.
struct MuxTimes {
  MuxPlan plan;
  bool with_audio = false;
  double audio_sec = 0;
  double kept_video_sec = 0;
};

// The video starts at the offset; what runs past the audio's end is cut.
MuxTimes plan_mux(const MediaProbe& video, const std::optional<MediaProbe>& audio, int64_t offset_ms,
                  const fs::path& audio_path) {
  MuxTimes times;
  times.with_audio = audio && audio->has_audio;
  times.audio_sec = times.with_audio ? audio->duration_sec : 0;
  times.kept_video_sec = video.duration_sec;
  if (!times.with_audio) {
    mux_log()->warn("[QuilMux] no audio track in {} — exporting video only", audio_path.string());
    return times;
  }
  const double offset_sec = offset_ms >= 1 ? static_cast<double>(offset_ms) / 1000 : 0;
  times.plan.offset = static_cast<GstClockTime>(offset_sec * GST_SECOND);
  const double rest = times.audio_sec - offset_sec;
  if (times.audio_sec > 0 && rest > 0 && rest < video.duration_sec) {
    times.kept_video_sec = rest;
    times.plan.video_length = static_cast<GstClockTime>(rest * GST_SECOND);
  }
  return times;
}

// The muxing pipeline's elements: the video's filesrc → qtdemux → h264parse
// → queue into mp4mux → filesink, and with audio filesrc → decodebin →
// audioconvert → audioresample → AAC → queue into the same mux.
struct MuxElements {
  GstElement* pipeline = nullptr;
  GstElement* video_src = nullptr;
  GstElement* demux = nullptr;
  GstElement* parse = nullptr;
  GstElement* video_queue = nullptr;
  GstElement* mux = nullptr;
  GstElement* sink = nullptr;
  GstElement* audio_src = nullptr;
  GstElement* decode = nullptr;
  GstElement* convert = nullptr;
  GstElement* resample = nullptr;
  GstElement* encoder = nullptr;
  GstElement* audio_queue = nullptr;

  bool complete(bool with_audio) const {
    const bool audio_ready = !with_audio || (audio_src && decode && convert && resample && encoder && audio_queue);
    return pipeline && video_src && demux && parse && video_queue && mux && sink && audio_ready;
  }
  void release_all() const {
    for (GstElement* e : {pipeline, video_src, demux, parse, video_queue, mux, sink, audio_src, decode, convert,
                          resample, encoder, audio_queue}) {
      if (e != nullptr) gst_object_unref(GST_OBJECT(e));
    }
  }
};

MuxElements make_mux_elements(bool with_audio) {
  return MuxElements{
      .pipeline = gst_pipeline_new("quil-mux"),
      .video_src = make_element("filesrc"),
      .demux = make_element("qtdemux"),
      .parse = make_element("h264parse"),
      .video_queue = make_element("queue"),
      .mux = make_element("mp4mux"),
      .sink = make_element("filesink"),
      .audio_src = with_audio ? make_element("filesrc") : nullptr,
      .decode = with_audio ? make_element("decodebin") : nullptr,
      .convert = with_audio ? make_element("audioconvert") : nullptr,
      .resample = with_audio ? make_element("audioresample") : nullptr,
      .encoder = with_audio ? make_aac_encoder() : nullptr,
      .audio_queue = with_audio ? make_element("queue") : nullptr,
  };
}

// Adds and links the elements; the video's pad is placed at the plan's
// offset and cut at its length (plan must outlive the pipeline's run).
bool link_mux_pipeline(const MuxElements& e, const fs::path& video, const fs::path& audio, const fs::path& out,
                       MuxPlan* plan, bool with_audio) {
  g_object_set(e.video_src, "location", video.c_str(), nullptr);
  g_object_set(e.sink, "location", out.c_str(), nullptr);
  gst_bin_add_many(GST_BIN(e.pipeline), e.video_src, e.demux, e.parse, e.video_queue, e.mux, e.sink, nullptr);
  bool linked = gst_element_link(e.video_src, e.demux) && gst_element_link(e.parse, e.video_queue) &&
                gst_element_link(e.mux, e.sink);
  GstPad* video_pad = gst_element_request_pad_simple(e.mux, "video_%u");
  GstPad* queue_src = gst_element_get_static_pad(e.video_queue, "src");
  linked = linked && video_pad != nullptr && gst_pad_link(queue_src, video_pad) == GST_PAD_LINK_OK;
  if (video_pad != nullptr) {
    gst_pad_set_offset(video_pad, static_cast<gint64>(plan->offset));
    gst_object_unref(video_pad);
  }
  gst_pad_add_probe(queue_src, GST_PAD_PROBE_TYPE_BUFFER, cut_video_probe, plan, nullptr);
  gst_object_unref(queue_src);
  g_signal_connect(e.demux, "pad-added", G_CALLBACK(link_demuxed_video), e.parse);
  if (with_audio) {
    g_object_set(e.audio_src, "location", audio.c_str(), nullptr);
    gst_bin_add_many(GST_BIN(e.pipeline), e.audio_src, e.decode, e.convert, e.resample, e.encoder, e.audio_queue,
                     nullptr);
    linked = linked && gst_element_link(e.audio_src, e.decode) &&
             gst_element_link_many(e.convert, e.resample, e.encoder, e.audio_queue, nullptr) &&
             gst_element_link_pads(e.audio_queue, "src", e.mux, "audio_%u");
    g_signal_connect(e.decode, "pad-added", G_CALLBACK(link_decoded_audio), e.convert);
  }
  return linked;
}

}  // namespace

int mux_video_with_audio(const fs::path& video, const fs::path& audio, const fs::path& out, int64_t offset_ms,
                         int64_t* duration_sec_out) {
  if (auto started = ensure_gstreamer(); !started) {
    mux_log()->error("[QuilMux] {}", started.error());
    return 5;
  }
  std::error_code ec;
  if (fs::exists(fs::symlink_status(out, ec))) {
    fs::remove(out, ec);
    if (ec) {
      mux_log()->error("[QuilMux] failed to remove existing output: {}", ec.message());
      return 1;
    }
  }
  const std::optional<MediaProbe> video_probe = probe_media(video);
  if (!video_probe || !video_probe->has_video) {
    mux_log()->error("[QuilMux] no video track in {} (file may be unfinalized — missing moov atom)", video.string());
    return 2;
  }
  MuxTimes times = plan_mux(*video_probe, probe_media(audio), offset_ms, audio);

  const MuxElements elements = make_mux_elements(times.with_audio);
  if (!elements.complete(times.with_audio)) {
    mux_log()->error("[QuilMux] failed to create AVAssetExportSession");
    elements.release_all();
    return 5;
  }
  if (!link_mux_pipeline(elements, video, audio, out, &times.plan, times.with_audio)) {
    mux_log()->error("[QuilMux] failed to add video track to composition");
    gst_object_unref(elements.pipeline);
    return 3;
  }
  const int code = run_to_end(elements.pipeline, kMuxTimeout);
  gst_object_unref(elements.pipeline);
  if (code != 0) return code;
  const double placed = static_cast<double>(times.plan.offset) / GST_SECOND + times.kept_video_sec;
  const double total = std::max(times.audio_sec, placed);
  if (duration_sec_out != nullptr) *duration_sec_out = std::isfinite(total) ? std::llround(total) : 0;
  mux_log()->info("[QuilMux] mux completed (video offset {}ms) → {}", offset_ms, out.string());
  return 0;
}

}  // namespace quil::screen_recorder
