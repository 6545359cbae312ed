// The capture manager: the life of one meeting recording. It hands out the
// meeting id, starts the microphone thread and the system-audio thread
// that fill the recording's two tracks (spooled to disk as they arrive,
// audio/track.hpp), keeps the capture state the pages read, answers the
// auto-stop watchdog's silence and four-hour questions, and turns a stopped
// recording into its files (audio/recording_files.hpp).
//
// One per process (CaptureManagerState), so at most one recording runs.
// Every method is called with the manager's lock held; the capture threads
// never take it. Lock order: the capture manager before the database.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "audio/clock.hpp"
#include "audio/convert.hpp"
#include "audio/system_capture.hpp"
#include "audio/track.hpp"
#include "audio/vad_orchestrator.hpp"
#include "pal/audio_system.hpp"
#include "util/guarded.hpp"

namespace quil::audio {

// No recording runs longer: the watchdog stops it without a countdown.
inline constexpr uint64_t kRecordingHardLimitSec = 14'400;

// Why a recording does not start: without a microphone it would run its
// timer over nothing and end as an empty meeting.
inline constexpr const char* kNoAudioServerError =
    "マイクを使えないため録音を開始できません。音声サーバー (PulseAudio または PipeWire) に接続できませんでした。";
inline constexpr const char* kNoMicrophoneError =
    "マイクが見つからないため録音を開始できません。マイクを接続してから、もう一度お試しください。";

struct CaptureState {
  enum class Kind { Idle, Recording, Processing, Done };
  Kind kind = Kind::Idle;
  std::string start_time_iso;             // Recording
  std::optional<std::string> target_app;  // Recording
  uint64_t duration_sec = 0;              // Done
  // {"state":"Idle"}, {"state":"Recording","start_time_iso":...,"target_app":...|null},
  // {"state":"Processing"}, {"state":"Done","duration_sec":N}.
  nlohmann::ordered_json to_json() const;
};

struct CaptureResult {
  std::string meeting_id;
  uint64_t duration_sec = 0;
  std::string audio_path;
  // {"meeting_id":...,"duration_sec":...,"audio_path":...}
  nlohmann::ordered_json to_json() const;
};

// The shared objects of the running recording.
struct RecordingHandle {
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<Track> mic;
  std::thread mic_thread;
  std::shared_ptr<Track> system;
  std::thread system_thread;
  std::shared_ptr<std::atomic<uint64_t>> head_trim;
  std::shared_ptr<std::atomic<bool>> mic_lost;
};

// What the manager captures with; production: the PulseAudio system, the
// shared system-audio capturer, the real clock.
struct CaptureServices {
  pal::AudioSystem& audio;
  SystemAudioCapturer& system_audio;
  CaptureClock& clock = real_clock();
  std::function<std::shared_ptr<NoiseProcessor>()> nc_factory = create_nc_processor;
};

class CaptureManager {
 public:
  // The recordings folder is made 0700 when missing; the tracks' spools
  // (<id>.mic.spool, <id>.system.spool) and the files go there.
  CaptureManager(std::filesystem::path recordings_dir, CaptureServices services);
  ~CaptureManager();
  CaptureManager(const CaptureManager&) = delete;
  CaptureManager& operator=(const CaptureManager&) = delete;

  // A plain recording; the new meeting id, or "A recording is already in
  // progress", kNoAudioServerError, kNoMicrophoneError, "Failed to spawn
  // capture thread: {}", "Failed to spawn system audio thread: {}". The
  // computer's own sound is captured only with system_audio; without it
  // the system track stays empty.
  std::expected<std::string, std::string> start_recording(std::optional<std::string> target_app,
                                                          bool system_audio = true);
  // A recording armed on voice activity (arms the orchestrator). Errors as
  // above with "Failed to spawn armed capture thread: {}" and
  // "orchestrator lock error: {}".
  std::expected<std::string, std::string> start_armed_recording(std::optional<std::string> target_app,
                                                                std::shared_ptr<VadOrchestratorState> orchestrator,
                                                                bool system_audio = true);
  // Ends the capture and writes the recording's files. Errors: "No
  // recording in progress", "Missing meeting_id", or the WAV writer's text;
  // after a failed write the state stays Processing and the spools stay on
  // disk with every sample. Blocks while the threads end and the files are
  // written.
  std::expected<CaptureResult, std::string> stop_recording();
  // Back to Idle, forgetting the recording.
  void reset();

  // Called by the watchdog every interval seconds: true when the recording
  // should stop (four hours reached, or 180 s of silent polls).
  bool poll_silence_autostop(uint64_t interval_sec);
  // Whether the last window seconds of both tracks are quiet (microphone
  // mean absolute level at most 349, system below 350); nullopt when not
  // recording or the microphone was lost.
  std::optional<bool> recent_audio_is_silent(uint64_t window_sec);

  // Whole seconds since the running recording started; nullopt when none runs.
  std::optional<uint64_t> recorded_seconds() const;
  // The same in milliseconds (the screen video is placed on the audio by it).
  std::optional<uint64_t> recorded_milliseconds() const;

  const CaptureState& state() const { return state_; }
  const std::optional<std::string>& meeting_id() const { return meeting_id_; }
  bool mic_lost() const;
  uint64_t silent_seconds() const { return silent_seconds_; }
  void reset_silent_seconds() { silent_seconds_ = 0; }
  const std::filesystem::path& recordings_dir() const { return recordings_dir_; }

 private:
  struct Start;
  std::expected<std::string, std::string> begin(std::optional<std::string> target_app,
                                                std::shared_ptr<VadOrchestratorState> orchestrator, bool system_audio);

  std::filesystem::path recordings_dir_;
  CaptureServices services_;
  CaptureState state_;
  std::optional<std::string> meeting_id_;
  std::optional<CaptureClock::time_point> started_at_;
  uint64_t silent_seconds_ = 0;
  std::unique_ptr<RecordingHandle> handle_;
  std::vector<std::unique_ptr<RecordingHandle>> unsaved_;  // recordings whose save failed
};

using CaptureManagerState = util::Guarded<CaptureManager>;

}  // namespace quil::audio
