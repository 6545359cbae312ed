// The native screen recorder: films the meeting window (or a display) at
// 1280×720 (on X11 read from the X screen; on a Wayland session the window
// or monitor the user picks in the desktop portal's dialog, over PipeWire), at most 30 frames per second, without cursor or sound, into an
// H.264 MP4 named <meeting id>.video-only.mp4 in the output folder, beside
// two sidecars: <id>.video-offset.txt (how many ms after the start of the
// meeting audio the first frame was taken: the audio's elapsed time at the
// start call plus the delay to the first frame) and <id>.video-stats.txt
// (one compact JSON object: received_frames, expected_frames, elapsed_sec,
// writer_status, finalized, reason). The MP4 is written in fragments, so a
// recorder killed mid-way leaves a file the next start can still join with
// the audio.
//
// One recording at a time, process-wide (shared()). The GStreamer pipeline
// runs on its own threads; per recording, one named thread ("quil-screen-set")
// starts it and one ("quil-screen-rec") watches it, finalises the file and
// wakes a waiting stop. Start blocks at most 10 s (a set-up that completes
// later still records; one that fails later is torn down), stop at most
// 60 s; neither is ever called on the UI thread.
// A failed pipeline ends the recording as not finalized, never in a hang.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "screen_recorder/capture_target.hpp"

namespace quil::screen_recorder {

// What a recording for app_class (a window class; empty: a whole monitor)
// films at this moment, in X screen coordinates: the chosen window's place
// clipped to the screen, else the chosen monitor (capture_target.hpp).
// Errors: no X11 display, kNoDisplay. Blocking; thread-safe.
std::expected<ScreenRect, std::string> capture_area(std::string_view app_class);

struct RecordingRequest {
  std::string meeting_id;
  std::filesystem::path output_dir;
  std::string app_class;        // the window class to film; empty: a whole display
  int64_t audio_elapsed_ms = 0;  // below 1 counts as 0
  bool capture_screen_text = false;
};

// Codes of stop_recording.
inline constexpr int kStopFinalized = 0;     // finalized, or nothing to stop
inline constexpr int kStopNotFinalized = 1;
inline constexpr int kStopStillRunning = 2;  // still finalizing after the wait

class ScreenRecorder {
 public:
  struct Limits {
    std::chrono::milliseconds start_wait{10'000};
    std::chrono::milliseconds stop_wait{60'000};
    std::chrono::milliseconds first_frame_wait{4'000};  // then the recording is abandoned
  };

  explicit ScreenRecorder(Limits limits);
  ScreenRecorder() : ScreenRecorder(Limits{}) {}
  ~ScreenRecorder();
  ScreenRecorder(const ScreenRecorder&) = delete;
  ScreenRecorder& operator=(const ScreenRecorder&) = delete;

  // The process's recorder, made at first use.
  static ScreenRecorder& shared();

  // False at once while a recording runs or finalizes; otherwise sets up
  // the capture (stale files of the meeting removed first) and answers
  // whether it runs. The reason of a refusal is in last_error().
  bool start_recording(const RecordingRequest& request);
  // kStopFinalized when the file was finalized or nothing records;
  // kStopNotFinalized when it could not be; kStopStillRunning after the
  // wait. A finalization already in flight (stream error, abandonment) is
  // waited for and its own outcome reported.
  int stop_recording();
  // True from a successful start until the file is finalized or discarded.
  bool is_recording() const;
  std::optional<std::string> last_error() const;

  // One recording's pipeline and files (gst_recorder.cpp only).
  struct Recording;

 private:
  struct WatchProgress;
  void set_up(std::shared_ptr<Recording> recording);
  void watch(std::shared_ptr<Recording> recording);
  // The watch's steps; true when the watch ends: a message from the bus
  // (the end of the stream, or an error's text), then the stop asked for
  // and the time limits.
  bool on_bus_message(Recording& recording, bool eos, const std::string& error, WatchProgress& progress);
  bool check_progress(Recording& recording, WatchProgress& progress);
  void finish(Recording& recording, bool finalized, const std::string& reason);

  Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool recording_ = false;
  bool did_finalize_ = false;
  std::optional<std::string> last_error_;
  std::shared_ptr<Recording> current_;
  std::thread setup_;
  std::thread watcher_;
};

// The recorder's plain-C-types face, as the rest of the application calls
// it. Text arguments are NUL-terminated UTF-8.
// 1 when the screen can be read here (an X11 display answers), else 0.
int32_t scr_check_permission();
// 1 when the capture started; screen text is captured only when screen_text is exactly 1.
int32_t scr_start_recording(const char* meeting_id, const char* output_dir, const char* app_class,
                            int64_t audio_elapsed_ms, int32_t screen_text);
int32_t scr_stop_recording();
int32_t scr_is_recording();
// mux_video_with_audio (gst_media.hpp); duration_sec_out may be null.
int32_t scr_mux_audio(const char* video_path, const char* audio_path, const char* out_path, int64_t offset_ms,
                      int64_t* duration_sec_out);

}  // namespace quil::screen_recorder
