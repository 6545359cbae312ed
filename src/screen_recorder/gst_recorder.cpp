#include "screen_recorder/gst_recorder.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>

#include <fmt/format.h>

#include "pal/capture_windows.hpp"
#include "pal/screencast_portal.hpp"
#include "pal/session_bus.hpp"
#include "screen_recorder/capture_target.hpp"
#include "screen_recorder/gst_calls.hpp"
#include "screen_recorder/gst_frame_scaler.hpp"
#include "screen_recorder/gst_media.hpp"
#include "screen_recorder/screen_ocr.hpp"
#include "util/log.hpp"
#include "util/private_files.hpp"
#include "util/thread_name.hpp"

namespace quil::screen_recorder {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

auto recorder_log() { return util::logger("quil::screen_recorder"); }

constexpr int kCaptureWidth = 1280;
constexpr int kCaptureHeight = 720;
constexpr int kFramesPerSecond = 30;
constexpr int kBitRateKbit = 400;
// A first frame later than this after the start call is not believed.
constexpr int64_t kLargestStartDeltaMs = 120'000;
// Text is read from at most one frame every two seconds; screen text is
// kept at most every ten.
constexpr auto kOcrInterval = std::chrono::seconds(2);
constexpr int64_t kScreenTextSpacingMs = 10'000;
constexpr std::string_view kWatchdogReason =
    "0 video frames within 4s of startCapture — screen capture not delivering frames";

fs::path recorder_file(const fs::path& dir, std::string_view id, std::string_view suffix) {
  return dir / (std::string(id) + std::string(suffix));
}

int64_t rounded(double value) { return static_cast<int64_t>(std::llround(value)); }

std::string gst_error_text(GstMessage* message) {
  GError* error = nullptr;
  gst_message_parse_error(message, &error, nullptr);
  std::string text = error != nullptr ? error->message : "unknown";
  if (error != nullptr) g_error_free(error);
  return text;
}

ScreenRect clipped(const ScreenRect& r, const ScreenRect& to) {
  const double left = std::max(r.x, to.x), top = std::max(r.y, to.y);
  const double right = std::min(r.x + r.width, to.x + to.width), bottom = std::min(r.y + r.height, to.y + to.height);
  if (right <= left || bottom <= top) return {};
  return {left, top, right - left, bottom - top};
}

GstElement* make_h264_encoder() {
  if (GstElement* x264 = gst_element_factory_make("x264enc", nullptr)) {
    // The element's own defaults override the preset's: trellis
    // quantisation stays off as the fastest preset has it. One thread
    // keeps up with 30 frames a second at this size; more cost more in
    // hand-overs and per-thread buffers than they spread.
    g_object_set(x264, "bitrate", kBitRateKbit, "key-int-max", 2 * kFramesPerSecond, "trellis", FALSE, "threads",
                 1u, nullptr);
    gst_util_set_object_arg(G_OBJECT(x264), "speed-preset", "ultrafast");
    gst_util_set_object_arg(G_OBJECT(x264), "tune", "zerolatency");
    return x264;
  }
  if (GstElement* openh264 = gst_element_factory_make("openh264enc", nullptr)) {
    g_object_set(openh264, "bitrate", kBitRateKbit * 1000, nullptr);
    return openh264;
  }
  return nullptr;
}

}  // namespace

std::expected<ScreenRect, std::string> capture_area(std::string_view app_class) {
  auto content = pal::list_desktop_content();
  if (!content) return std::unexpected(std::string("no X11 display to film (a session without X11)"));
  std::vector<CaptureWindow> windows;
  std::vector<std::string> applications;
  for (const pal::DesktopWindow& w : content->windows) {
    windows.push_back({.xid = w.xid, .owner = w.wm_class, .on_screen = w.viewable, .title = w.title,
                       .frame = {double(w.x), double(w.y), double(w.width), double(w.height)}});
    if (w.wm_class) applications.push_back(*w.wm_class);
  }
  std::vector<CaptureDisplay> displays;
  for (const pal::DesktopScreen& s : content->screens) {
    displays.push_back({.id = s.id, .frame = {double(s.x), double(s.y), double(s.width), double(s.height)}});
  }
  auto target = choose_capture_target(app_class, windows, applications, displays, content->primary);
  if (!target) return std::unexpected(target.error());
  // Reading past the X screen's edge is refused by the server with an error
  // that ends the process: what is filmed is clipped to the screen. X11
  // cannot hide the other applications of a monitor: a monitor with the
  // application shows the whole monitor. A window is filmed as its place
  // on the screen, whichever monitors it spans.
  const ScreenRect root{0, 0, double(content->root_width), double(content->root_height)};
  const ScreenRect display = clipped(target->display.frame, root);
  if (target->filter != CaptureFilter::WindowAlone) return display;
  const ScreenRect window = clipped(target->window->frame, root);
  if (window.width < 2 || window.height < 2) return display;
  return window;
}

struct ScreenRecorder::Recording {
  std::string meeting_id;
  // On Wayland: the portal's cast being filmed, ended after the pipeline.
  std::unique_ptr<pal::ScreenCast> cast;
  GstElement* pipeline = nullptr;
  GstElement* queue = nullptr;  // after the source: a stream error's EOS goes in here
  fs::path video, offset_file, stats_file;
  int64_t audio_elapsed_ms = 0;
  SteadyClock::time_point start_call;
  SteadyClock::time_point capture_started;
  std::atomic<int64_t> frames{0};
  std::atomic<bool> stop_requested{false};
  // Under the recorder's lock: the set-up has ended, and whether the
  // capture runs.
  bool set_up_done = false;
  bool started = false;
  // Text sampling: frames reach the appsink; one thread reads them.
  GstElement* ocr_sink = nullptr;
  fs::path names_file;
  std::optional<fs::path> screen_text_file;  // none while screen-text capture is off
  std::atomic<bool> sampling{true};
  std::thread sampler;

  // The meeting-audio time of a moment.
  int64_t audio_time_ms(SteadyClock::time_point at) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at - start_call).count() + audio_elapsed_ms;
  }

  void sample_text() {
    util::name_this_thread("quil-screen-ocr");
    std::optional<SteadyClock::time_point> last_sample;
    int64_t last_screen_text = -1;
    while (sampling.load()) {
      // The sink keeps only the newest frame: sleep until the next sample is
      // due instead of taking every frame to drop it.
      if (last_sample && SteadyClock::now() - *last_sample < kOcrInterval) {
        std::this_thread::sleep_for(std::min<SteadyClock::duration>(kOcrInterval - (SteadyClock::now() - *last_sample),
                                                                    std::chrono::milliseconds(200)));
        continue;
      }
      GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(ocr_sink), 200 * GST_MSECOND);
      if (sample == nullptr) continue;
      const auto now = SteadyClock::now();
      last_sample = now;
      const int64_t t_ms = audio_time_ms(now);
      GstVideoFrameLike frame_info = frame_of(sample);
      GstBuffer* buffer = gst_sample_get_buffer(sample);
      GstMapInfo map;
      if (buffer != nullptr && frame_info.width > 0 && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        const BgraFrame frame{map.data, frame_info.width, frame_info.height, frame_info.stride};
        const std::vector<OcrObservation> lines = recognise_text(frame);
        if (screen_text_file && (last_screen_text < 0 || t_ms - last_screen_text >= kScreenTextSpacingMs)) {
          if (auto line = screen_text_line(lines, t_ms)) {
            last_screen_text = t_ms;
            append_sidecar_line(*screen_text_file, *line);
          }
        }
        if (auto line = ocr_names_line(frame, lines, t_ms)) append_sidecar_line(names_file, *line);
        gst_buffer_unmap(buffer, &map);
      }
      gst_sample_unref(sample);
    }
  }

  struct GstVideoFrameLike {
    int width = 0, height = 0, stride = 0;
  };
  static GstVideoFrameLike frame_of(GstSample* sample) {
    GstVideoFrameLike out;
    GstCaps* caps = gst_sample_get_caps(sample);
    if (caps == nullptr) return out;
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    gst_structure_get_int(s, "width", &out.width);
    gst_structure_get_int(s, "height", &out.height);
    out.stride = out.width * 4;  // BGRx rows are packed at 4-byte alignment
    return out;
  }

  void stop_sampling() {
    sampling = false;
    if (sampler.joinable()) sampler.join();
  }

  ~Recording() {
    stop_sampling();
    if (pipeline != nullptr) gst_object_unref(pipeline);
  }

  // The offset sidecar, at the first frame.
  void first_frame() {
    int64_t delta = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start_call).count();
    if (delta < 0 || delta > kLargestStartDeltaMs) {
      recorder_log()->warn("[QuilScreenRecorder] suspicious start delta {}ms — using audio-elapsed only", delta);
      delta = 0;
    }
    const int64_t offset = delta + audio_elapsed_ms;
    if (auto written = util::write_private_file(offset_file, std::to_string(offset)); !written) {
      recorder_log()->warn("[QuilScreenRecorder] offset sidecar write failed: {}", written.error());
      return;
    }
    recorder_log()->info("[QuilScreenRecorder] video starts {}ms after audio (sidecar written)", offset);
  }

  void write_stats(bool finalized, int writer_status, const std::string& reason) {
    const double elapsed =
        std::chrono::duration<double>(SteadyClock::now() - capture_started).count();
    const int64_t received = frames.load();
    const int64_t expected = rounded(elapsed * kFramesPerSecond);
    const nlohmann::json stats = {{"received_frames", received}, {"expected_frames", expected},
                                  {"elapsed_sec", rounded(elapsed)}, {"writer_status", writer_status},
                                  {"finalized", finalized}, {"reason", reason}};
    (void)util::write_private_file(stats_file, stats.dump());
    if (expected >= 5 && received < expected / 2) {
      recorder_log()->warn("[QuilScreenRecorder] frame delivery low: received={} expected≈{} over {}s", received,
                           expected, rounded(elapsed));
    }
  }

  void discard() {
    std::error_code ec;
    fs::remove(video, ec);
    if (ec) recorder_log()->warn("[QuilScreenRecorder] discardUnfinalizedOutput: {}", ec.message());
  }
};

namespace {

GstPadProbeReturn count_frame_probe(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto* recording = static_cast<ScreenRecorder::Recording*>(data);
  if (recording->frames.fetch_add(1) == 0) recording->first_frame();
  return GST_PAD_PROBE_OK;
}

// What is filmed: on Wayland the portal's cast (kept in the recording), on
// X11 the rectangle of the X screen answered here.
std::expected<std::optional<ScreenRect>, std::string> open_capture_source(ScreenRecorder::Recording& recording,
                                                                          const RecordingRequest& request,
                                                                          bool portal,
                                                                          std::chrono::milliseconds start_wait) {
  if (portal) {
    auto bus = pal::session_bus_address();
    if (!bus) return std::unexpected(std::string("no session bus for the screen-casting portal"));
    auto cast = pal::open_screen_cast(
        *bus, request.app_class.empty() ? pal::ScreenCastSource::Monitor : pal::ScreenCastSource::Window, start_wait);
    if (!cast) return std::unexpected(cast.error());
    recording.cast = std::move(*cast);
    return std::nullopt;
  }
  auto chosen = capture_area(request.app_class);
  if (!chosen) return std::unexpected(chosen.error());
  if (chosen->width < 2 || chosen->height < 2) return std::unexpected(std::string(kNoDisplay));
  return *chosen;
}

// The output folder, the recording's file names, and no leftovers of an
// earlier recording of the same meeting.
std::expected<void, std::string> prepare_recording_files(ScreenRecorder::Recording& recording, const fs::path& dir,
                                                         std::string_view meeting_id) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("create " + dir.string() + ": " + ec.message());
  recording.video = recorder_file(dir, meeting_id, ".video-only.mp4");
  if (fs::exists(fs::symlink_status(recording.video, ec)) && !fs::remove(recording.video, ec)) {
    return std::unexpected("remove " + recording.video.string() + ": " + ec.message());
  }
  recording.offset_file = recorder_file(dir, meeting_id, ".video-offset.txt");
  recording.stats_file = recorder_file(dir, meeting_id, ".video-stats.txt");
  for (std::string_view suffix : {".video-offset.txt", ".ocr-names.jsonl", ".screen-text.jsonl", ".video-stats.txt"}) {
    fs::remove(recorder_file(dir, meeting_id, suffix), ec);
  }
  return {};
}

// The capture pipeline's elements: the source and its frame rate, a tee to
// the encoding branch (queue … filesink) and to the text reader's appsink.
struct CaptureElements {
  GstElement* src = nullptr;
  GstElement* rate_caps = nullptr;
  GstElement* tee = nullptr;
  GstElement* ocr_queue = nullptr;
  GstElement* ocr_convert = nullptr;
  GstElement* ocr_caps = nullptr;
  GstElement* ocr_sink = nullptr;
  GstElement* queue = nullptr;
  // A source whose frames are not BGRx or BGRA is converted to them first;
  // otherwise this step passes frames on untouched.
  GstElement* convert = nullptr;
  // Scaling and colour conversion in our own SIMD stage: GStreamer's
  // general converter cost twice the H.264 encoder.
  GstElement* scale = nullptr;
  GstElement* size_caps = nullptr;
  GstElement* encoder = nullptr;
  GstElement* parse = nullptr;
  GstElement* mux = nullptr;
  GstElement* sink = nullptr;

  std::array<GstElement*, 15> all() const {
    return {src, rate_caps, tee, ocr_queue, ocr_convert, ocr_caps, ocr_sink, queue, convert, scale,
            size_caps, encoder, parse, mux, sink};
  }
};

CaptureElements make_capture_elements(bool portal) {
  return CaptureElements{
      .src = gst_element_factory_make(portal ? "pipewiresrc" : "ximagesrc", nullptr),
      .rate_caps = gst_element_factory_make("capsfilter", nullptr),
      .tee = gst_element_factory_make("tee", nullptr),
      .ocr_queue = gst_element_factory_make("queue", nullptr),
      .ocr_convert = gst_element_factory_make("videoconvert", nullptr),
      .ocr_caps = gst_element_factory_make("capsfilter", nullptr),
      .ocr_sink = gst_element_factory_make("appsink", nullptr),
      .queue = gst_element_factory_make("queue", nullptr),
      .convert = gst_element_factory_make("videoconvert", nullptr),
      .scale = make_frame_scaler(),
      .size_caps = gst_element_factory_make("capsfilter", nullptr),
      .encoder = make_h264_encoder(),
      .parse = gst_element_factory_make("h264parse", nullptr),
      .mux = gst_element_factory_make("mp4mux", nullptr),
      .sink = gst_element_factory_make("filesink", nullptr),
  };
}

void configure_capture_source(const CaptureElements& e, const ScreenRecorder::Recording& recording, bool portal,
                              const std::optional<ScreenRect>& area) {
  GstCaps* rate = nullptr;
  if (portal) {
    // PipeWire sends a frame when the picture changes, at most as often
    // as asked.
    g_object_set(e.src, "fd", recording.cast->pipewire_fd(), "path",
                 std::to_string(recording.cast->node_id()).c_str(), nullptr);
    rate = gst_caps_from_string(fmt::format("video/x-raw,framerate=[0/1,{}/1]", kFramesPerSecond).c_str());
  } else {
    g_object_set(e.src, "use-damage", FALSE, "show-pointer", FALSE, nullptr);
    const ScreenRect& a = *area;
    g_object_set(e.src, "startx", static_cast<guint>(a.x), "starty", static_cast<guint>(a.y), "endx",
                 static_cast<guint>(a.x + a.width - 1), "endy", static_cast<guint>(a.y + a.height - 1), nullptr);
    rate = gst_caps_new_simple("video/x-raw", "framerate", GST_TYPE_FRACTION, kFramesPerSecond, 1, nullptr);
  }
  g_object_set(e.rate_caps, "caps", rate, nullptr);
  gst_caps_unref(rate);
}

void configure_encoding_branch(const CaptureElements& e, const fs::path& video) {
  g_object_set(e.queue, "max-size-buffers", 8u, "max-size-bytes", 0u, "max-size-time", guint64{0}, nullptr);
  gst_util_set_object_arg(G_OBJECT(e.queue), "leaky", "downstream");  // a slow encoder drops frames, never stalls capture
  // 4:2:0, as players expect of H.264 (not the 4:4:4 of the screen's RGB),
  // the frame letterboxed into the picture with its shape kept.
  GstCaps* size = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT,
                                      kCaptureWidth, "height", G_TYPE_INT, kCaptureHeight, "pixel-aspect-ratio",
                                      GST_TYPE_FRACTION, 1, 1, nullptr);
  g_object_set(e.size_caps, "caps", size, nullptr);
  gst_caps_unref(size);
  // Fragments every second: a recorder killed mid-way leaves a readable file.
  g_object_set(e.mux, "fragment-duration", 1000u, nullptr);
  g_object_set(e.sink, "location", video.c_str(), nullptr);
}

void configure_text_branch(const CaptureElements& e) {
  // Text is read from the captured frames, in BGRx; a frame the reader is
  // not ready for is dropped, never waited for.
  g_object_set(e.ocr_queue, "max-size-buffers", 1u, "max-size-bytes", 0u, "max-size-time", guint64{0}, nullptr);
  gst_util_set_object_arg(G_OBJECT(e.ocr_queue), "leaky", "downstream");
  GstCaps* bgrx = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRx", nullptr);
  g_object_set(e.ocr_caps, "caps", bgrx, nullptr);
  gst_caps_unref(bgrx);
  // The reader takes a frame every two seconds; the end of the stream must
  // not wait for it to take the last one, or every stop waits up to that long.
  g_object_set(e.ocr_sink, "max-buffers", 1u, "drop", TRUE, "sync", FALSE, "async", FALSE, "wait-on-eos", FALSE,
               nullptr);
}

// The pipeline of a recording, set up and linked (the recording owns it
// from the first step, so a failure here leaves nothing behind).
std::expected<CaptureElements, std::string> build_capture_pipeline(ScreenRecorder::Recording& recording,
                                                                   bool portal,
                                                                   const std::optional<ScreenRect>& area) {
  GstElement* pipeline = gst_pipeline_new("quil-screen");
  const CaptureElements e = make_capture_elements(portal);
  recording.pipeline = pipeline;
  const auto elements = e.all();
  if (!pipeline || std::ranges::find(elements, nullptr) != elements.end()) {
    for (GstElement* element : elements) {
      if (element != nullptr) gst_object_unref(GST_OBJECT(element));
    }
    return std::unexpected(
        std::string(portal ? "a GStreamer element is missing (pipewiresrc, x264enc or openh264enc, mp4mux)"
                           : "a GStreamer element is missing (ximagesrc, x264enc or openh264enc, mp4mux)"));
  }
  configure_capture_source(e, recording, portal, area);
  configure_encoding_branch(e, recording.video);
  configure_text_branch(e);
  gst_bin_add_many(GST_BIN(pipeline), e.src, e.rate_caps, e.tee, e.ocr_queue, e.ocr_convert, e.ocr_caps, e.ocr_sink,
                   e.queue, e.convert, e.scale, e.size_caps, e.encoder, e.parse, e.mux, e.sink, nullptr);
  if (!gst_element_link_many(e.src, e.rate_caps, e.tee, e.queue, e.convert, e.scale, e.size_caps, e.encoder, e.parse,
                             e.mux, e.sink, nullptr) ||
      !gst_element_link_many(e.tee, e.ocr_queue, e.ocr_convert, e.ocr_caps, e.ocr_sink, nullptr)) {
    return std::unexpected(std::string("the capture pipeline could not be linked"));
  }
  return e;
}

// The recording's hold on its pipeline: the text reader's sink and files,
// the queue a stream error's end goes into, and the frame counter.
void attach_to_pipeline(ScreenRecorder::Recording& recording, const CaptureElements& elements, const fs::path& dir,
                        const RecordingRequest& request) {
  recording.ocr_sink = elements.ocr_sink;
  recording.names_file = recorder_file(dir, request.meeting_id, ".ocr-names.jsonl");
  if (request.capture_screen_text) {
    recording.screen_text_file = recorder_file(dir, request.meeting_id, ".screen-text.jsonl");
    recorder_log()->info("[QuilScreenText] shared-screen text capture ON → {}", recording.screen_text_file->string());
  }
  recording.queue = elements.queue;
  GstPad* src_pad = gst_element_get_static_pad(elements.src, "src");
  gst_pad_add_probe(src_pad, GST_PAD_PROBE_TYPE_BUFFER, count_frame_probe, &recording, nullptr);
  gst_object_unref(src_pad);
}

}  // namespace

ScreenRecorder::ScreenRecorder(Limits limits) : limits_(limits) {}

ScreenRecorder::~ScreenRecorder() {
  // A set-up still running after its start gave up ends first (it may yet
  // start a recording, which the stop below then ends).
  if (setup_.joinable()) setup_.join();
  (void)stop_recording();
  if (watcher_.joinable()) watcher_.join();
}

ScreenRecorder& ScreenRecorder::shared() {
  static ScreenRecorder recorder;
  return recorder;
}

bool ScreenRecorder::is_recording() const {
  std::lock_guard lock(mu_);
  return recording_;
}

std::optional<std::string> ScreenRecorder::last_error() const {
  std::lock_guard lock(mu_);
  return last_error_;
}

bool ScreenRecorder::start_recording(const RecordingRequest& request) {
  std::unique_lock lock(mu_);
  if (recording_ || current_) return false;
  // The last recording's set-up and watcher have finished their work; collect them.
  if (setup_.joinable()) setup_.join();
  if (watcher_.joinable()) watcher_.join();
  auto recording = std::make_shared<Recording>();
  current_ = recording;  // keeps a second start out while this one sets up
  last_error_.reset();
  lock.unlock();

  auto fail = [&](std::string why) {
    recorder_log()->error("[QuilScreenRecorder] startRecording failed: {}", why);
    std::lock_guard relock(mu_);
    last_error_ = std::move(why);
    current_.reset();
    return false;
  };

  if (auto started = ensure_gstreamer(); !started) return fail(started.error());
  recording->meeting_id = request.meeting_id;
  recording->audio_elapsed_ms = std::max<int64_t>(request.audio_elapsed_ms, 0);
  recording->start_call = SteadyClock::now();
  // X11: a rectangle of the X screen. Wayland: what the user picks in the
  // desktop portal's dialog (a window of the meeting, when one is asked
  // for), filmed from PipeWire.
  const bool portal = pal::current_screen_route() == pal::ScreenRoute::Portal;
  auto area = open_capture_source(*recording, request, portal, limits_.start_wait);
  if (!area) return fail(area.error());
  const fs::path& dir = request.output_dir;
  if (auto prepared = prepare_recording_files(*recording, dir, request.meeting_id); !prepared) {
    return fail(prepared.error());
  }
  auto elements = build_capture_pipeline(*recording, portal, *area);
  if (!elements) return fail(elements.error());
  attach_to_pipeline(*recording, *elements, dir, request);

  recording->capture_started = SteadyClock::now();
  // The state change runs on a thread of its own: pipewiresrc waits up to
  // 30 s of its own for a PipeWire stream that never comes, and the start
  // answers within its limit whatever the source does. A set-up that ends
  // after the caller gave up still runs (or is torn down) on that thread.
  const SteadyClock::time_point deadline = recording->start_call + limits_.start_wait;
  lock.lock();
  setup_ = std::thread([this, recording] { set_up(recording); });
  if (!changed_.wait_until(lock, deadline, [&] { return recording->set_up_done; })) {
    last_error_ = "Timed out waiting for screen capture setup";
    recorder_log()->error("[QuilScreenRecorder] startRecording failed: {}", *last_error_);
    return false;
  }
  return recording->started;
}

void ScreenRecorder::set_up(std::shared_ptr<Recording> recording) {
  util::name_this_thread("quil-screen-set");
  GstElement* pipeline = recording->pipeline;
  GstStateChangeReturn change = gst_element_set_state(pipeline, GST_STATE_PLAYING);
  if (change == GST_STATE_CHANGE_ASYNC) {
    change = gst_element_get_state(pipeline, nullptr, nullptr,
                                   static_cast<GstClockTime>(limits_.start_wait.count()) * GST_MSECOND);
  }
  if (change == GST_STATE_CHANGE_FAILURE || change == GST_STATE_CHANGE_ASYNC) {
    std::string why = change == GST_STATE_CHANGE_ASYNC ? "Timed out waiting for screen capture setup"
                                                       : "the capture did not start";
    GstBus* bus = gst_element_get_bus(pipeline);
    if (GstMessage* error = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
      why += ": " + gst_error_text(error);
      gst_message_unref(error);
    }
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    recording->discard();
    recorder_log()->error("[QuilScreenRecorder] startRecording failed: {}", why);
    std::lock_guard lock(mu_);
    last_error_ = std::move(why);
    current_.reset();
    recording->set_up_done = true;
    changed_.notify_all();
    return;
  }
  recording->sampler = std::thread([recording = recording.get()] { recording->sample_text(); });
  std::lock_guard lock(mu_);
  recording_ = true;
  did_finalize_ = false;
  watcher_ = std::thread([this, recording] { watch(recording); });
  recording->started = true;
  recording->set_up_done = true;
  changed_.notify_all();
  recorder_log()->info("[QuilScreenRecorder] recording started → {}", recording->video.string());
}

// How a recording's watch stands: whether the end of the stream was asked
// for (and when), whether the stream failed, and once it ends, how.
struct ScreenRecorder::WatchProgress {
  bool eos_sent = false;
  bool stream_error = false;
  SteadyClock::time_point eos_sent_at;
  bool finalized = false;
  std::string reason;
};

bool ScreenRecorder::on_bus_message(Recording& recording, bool eos, const std::string& error, WatchProgress& w) {
  if (eos) {
    w.finalized = true;
    w.reason = w.stream_error ? "finalized-after-stream-error" : "finalized";
    return true;
  }
  {
    std::lock_guard lock(mu_);
    last_error_ = error;
  }
  if (w.stream_error || w.eos_sent) {
    w.reason = std::string(w.stream_error ? "finalize-failed-after-stream-error: " : "finalize-failed: ") + error;
    return true;
  }
  recorder_log()->error("[QuilScreenRecorder] stream stopped with error: {}", error);
  w.stream_error = true;
  if (recording.frames.load() == 0) {
    w.reason = "stream-error-no-session";
    return true;
  }
  // What was filmed so far is still finished into a playable file.
  GstPad* pad = gst_element_get_static_pad(recording.queue, "sink");
  gst_pad_send_event(pad, gst_event_new_eos());
  gst_object_unref(pad);
  w.eos_sent = true;
  w.eos_sent_at = SteadyClock::now();
  return false;
}

bool ScreenRecorder::check_progress(Recording& recording, WatchProgress& w) {
  const auto now = SteadyClock::now();
  if (!w.eos_sent && recording.stop_requested.load()) {
    if (recording.frames.load() == 0) {
      recorder_log()->info("[QuilScreenRecorder] finishCapture: no frame yet — cancelling, not finalizing");
      std::lock_guard lock(mu_);
      w.reason = "finalize-failed: " + last_error_.value_or("unknown");
      return true;
    }
    gst_element_send_event(recording.pipeline, gst_event_new_eos());
    w.eos_sent = true;
    w.eos_sent_at = now;
  }
  if (!w.eos_sent && recording.frames.load() == 0 && now - recording.capture_started >= limits_.first_frame_wait) {
    recorder_log()->warn("[QuilScreenRecorder] abandoning screen capture: {}", kWatchdogReason);
    std::lock_guard lock(mu_);
    last_error_ = std::string(kWatchdogReason);
    w.reason = kWatchdogReason;
    return true;
  }
  if (w.eos_sent && now - w.eos_sent_at >= limits_.stop_wait) {
    std::lock_guard lock(mu_);
    last_error_ = "finishWriting timed out";
    w.reason = "finalize-failed: finishWriting timed out";
    return true;
  }
  return false;
}

void ScreenRecorder::watch(std::shared_ptr<Recording> recording) {
  util::name_this_thread("quil-screen-rec");
  GstBus* bus = gst_element_get_bus(recording->pipeline);
  WatchProgress progress;
  while (true) {
    GstMessage* message = gst_bus_timed_pop_filtered(bus, 100 * GST_MSECOND,
                                                     static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (message != nullptr) {
      const bool eos = GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
      const std::string error = eos ? std::string() : gst_error_text(message);
      gst_message_unref(message);
      if (on_bus_message(*recording, eos, error, progress)) break;
      continue;
    }
    if (check_progress(*recording, progress)) break;
  }
  gst_object_unref(bus);
  recording->stop_sampling();
  gst_element_set_state(recording->pipeline, GST_STATE_NULL);
  finish(*recording, progress.finalized, progress.reason);
}

void ScreenRecorder::finish(Recording& recording, bool finalized, const std::string& reason) {
  // No frame: nothing worth keeping. A file that could not be finished is
  // left as it is; its fragments may still be joined with the audio.
  if (!finalized && recording.frames.load() == 0) recording.discard();
  recording.write_stats(finalized, finalized ? 2 : 3, reason);
  recorder_log()->info("[QuilScreenRecorder] recording stopped (finalized={})", finalized);
  std::lock_guard lock(mu_);
  did_finalize_ = finalized;
  recording_ = false;
  current_.reset();
  changed_.notify_all();
}

int ScreenRecorder::stop_recording() {
  std::unique_lock lock(mu_);
  if (!recording_) return kStopFinalized;
  if (current_) current_->stop_requested = true;
  if (!changed_.wait_for(lock, limits_.stop_wait, [&] { return !recording_; })) {
    recorder_log()->warn("[QuilScreenRecorder] stopRecording: finalize timed out");
    return kStopStillRunning;
  }
  return did_finalize_ ? kStopFinalized : kStopNotFinalized;
}

int32_t scr_check_permission() {
  if (pal::current_screen_route() == pal::ScreenRoute::Portal) {
    auto bus = pal::session_bus_address();
    return bus && pal::screen_cast_available(*bus) ? 1 : 0;
  }
  return pal::list_desktop_content() ? 1 : 0;
}

int32_t scr_start_recording(const char* meeting_id, const char* output_dir, const char* app_class,
                            int64_t audio_elapsed_ms, int32_t screen_text) {
  const RecordingRequest request{.meeting_id = meeting_id, .output_dir = output_dir, .app_class = app_class,
                                 .audio_elapsed_ms = audio_elapsed_ms, .capture_screen_text = screen_text == 1};
  return ScreenRecorder::shared().start_recording(request) ? 1 : 0;
}

int32_t scr_stop_recording() { return ScreenRecorder::shared().stop_recording(); }

int32_t scr_is_recording() { return ScreenRecorder::shared().is_recording() ? 1 : 0; }

int32_t scr_mux_audio(const char* video_path, const char* audio_path, const char* out_path, int64_t offset_ms,
                      int64_t* duration_sec_out) {
  return mux_video_with_audio(video_path, audio_path, out_path, offset_ms, duration_sec_out);
}

}  // namespace quil::screen_recorder
