#include "audio/capture_manager.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <system_error>

#include "audio/armed_capture.hpp"
#include "audio/mic_capture.hpp"
#include "audio/recording_files.hpp"
#include "util/log.hpp"
#include "util/private_files.hpp"
#include "util/thread_name.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace quil::audio {
namespace {

auto capture_manager_log() { return util::logger("quil::audio"); }

constexpr uint64_t kSilenceStop = 180;

// Ends the handle's threads (when running) and waits for them.
void end_threads(RecordingHandle& handle) {
  handle.running->store(false);
  if (handle.mic_thread.joinable()) handle.mic_thread.join();
  if (handle.system_thread.joinable()) handle.system_thread.join();
}

// Whole-number mean of the absolute sample values; -32768 counts 32768.
uint64_t mean_abs(const std::vector<int16_t>& samples) {
  uint64_t sum = 0;
  for (int16_t s : samples) sum += static_cast<uint64_t>(std::abs(int32_t{s}));
  return sum / samples.size();
}

}  // namespace

nlohmann::ordered_json CaptureState::to_json() const {
  nlohmann::ordered_json out;
  switch (kind) {
    case Kind::Idle: out["state"] = "Idle"; break;
    case Kind::Recording:
      out["state"] = "Recording";
      out["start_time_iso"] = start_time_iso;
      out["target_app"] = target_app ? nlohmann::ordered_json(*target_app) : nlohmann::ordered_json(nullptr);
      break;
    case Kind::Processing: out["state"] = "Processing"; break;
    case Kind::Done:
      out["state"] = "Done";
      out["duration_sec"] = duration_sec;
      break;
  }
  return out;
}

nlohmann::ordered_json CaptureResult::to_json() const {
  nlohmann::ordered_json out;
  out["meeting_id"] = meeting_id;
  out["duration_sec"] = duration_sec;
  out["audio_path"] = audio_path;
  return out;
}

CaptureManager::CaptureManager(std::filesystem::path recordings_dir, CaptureServices services)
    : recordings_dir_(std::move(recordings_dir)), services_(std::move(services)) {}

CaptureManager::~CaptureManager() {
  if (handle_) end_threads(*handle_);
}

bool CaptureManager::mic_lost() const { return handle_ && handle_->mic_lost->load(); }

std::expected<std::string, std::string> CaptureManager::start_recording(std::optional<std::string> target_app,
                                                                        bool system_audio) {
  return begin(std::move(target_app), nullptr, system_audio);
}

std::expected<std::string, std::string> CaptureManager::start_armed_recording(
    std::optional<std::string> target_app, std::shared_ptr<VadOrchestratorState> orchestrator, bool system_audio) {
  return begin(std::move(target_app), std::move(orchestrator), system_audio);
}

namespace {

// A recording's tracks, counting from origin (see begin), and its flags.
std::unique_ptr<RecordingHandle> new_recording_handle(const std::filesystem::path& dir, const std::string& id,
                                                      bool armed, std::chrono::steady_clock::time_point origin) {
  auto handle = std::make_unique<RecordingHandle>();
  handle->running = std::make_shared<std::atomic<bool>>(true);
  handle->mic = std::make_shared<Track>(dir / (id + ".mic.spool"), "microphone",
                                        armed ? std::nullopt : std::optional(origin));
  handle->system = std::make_shared<Track>(dir / (id + ".system.spool"), "system", origin);
  handle->head_trim = std::make_shared<std::atomic<uint64_t>>(0);
  handle->mic_lost = std::make_shared<std::atomic<bool>>(false);
  return handle;
}

// The microphone's thread: with an orchestrator it waits for speech, else
// it records from the start. Throws std::system_error when no thread can
// be made.
void start_mic_thread(RecordingHandle& handle, CaptureServices& services,
                      const std::shared_ptr<VadOrchestratorState>& orchestrator,
                      const std::filesystem::path& head_trim_file, std::chrono::steady_clock::time_point origin) {
  pal::AudioSystem& audio = services.audio;
  CaptureClock& clock = services.clock;
  if (orchestrator != nullptr) {
    ArmedCaptureShared shared{handle.running,   handle.mic,      handle.system,  handle.head_trim,
                              handle.mic_lost,  orchestrator,    head_trim_file, origin};
    handle.mic_thread = std::thread([&audio, &clock, shared] {
      util::name_this_thread("quil-mic-armed");
      if (auto ended = run_armed_microphone_capture(audio, clock, shared); !ended) {
        capture_manager_log()->error("armed microphone capture thread error: {}", ended.error());
      }
    });
    return;
  }
  MicCaptureShared shared{handle.running, handle.mic, handle.system, handle.mic_lost, services.nc_factory()};
  handle.mic_thread = std::thread([&audio, &clock, shared] {
    util::name_this_thread("quil-mic");
    if (auto ended = run_microphone_capture(audio, clock, shared); !ended) {
      capture_manager_log()->error("microphone capture thread error: {}", ended.error());
    }
  });
}

// The thread of the computer's own sound. Throws std::system_error when no
// thread can be made.
void start_system_audio_thread(RecordingHandle& handle, CaptureServices& services, bool armed) {
  handle.system_thread = std::thread([&capturer = services.system_audio, &clock = services.clock,
                                      running = handle.running, system = handle.system, armed] {
    util::name_this_thread(armed ? util::ThreadName("quil-sys-armed") : util::ThreadName("quil-sys-audio"));
    if (auto ended = run_system_audio_thread(capturer, clock, running, *system); !ended) {
      capture_manager_log()->warn("system audio capture failed (mic-only mode): {}", ended.error());
    }
  });
}

}  // namespace

std::expected<std::string, std::string> CaptureManager::begin(std::optional<std::string> target_app,
                                                              std::shared_ptr<VadOrchestratorState> orchestrator,
                                                              bool system_audio) {
  if (state_.kind == CaptureState::Kind::Recording) return std::unexpected("A recording is already in progress");
  if (auto mic = services_.audio.default_input(); !mic || !*mic) {
    capture_manager_log()->warn("capture: not starting, no microphone ({})",
                                mic ? std::string("no input device") : mic.error().message());
    return std::unexpected(mic ? kNoMicrophoneError : kNoAudioServerError);
  }
  const bool armed = orchestrator != nullptr;
  std::string id = util::new_uuid_v4();
  std::string start_time = util::now_rfc3339();
  if (auto made = util::ensure_private_folder(recordings_dir_); !made) {
    capture_manager_log()->error("capture: recordings folder unavailable ({}); the recording stays in memory", made.error());
  }
  // Both tracks count from this instant (an armed microphone track starts
  // at its onset instead; its alignment is the head trim).
  const auto origin = std::chrono::steady_clock::now();
  auto handle = new_recording_handle(recordings_dir_, id, armed, origin);
  const auto abandon = [&](std::string error) {
    end_threads(*handle);
    handle->mic->remove_spool();
    handle->system->remove_spool();
    return std::unexpected(std::move(error));
  };

  try {
    start_mic_thread(*handle, services_, orchestrator, head_trim_path(recordings_dir_, id), origin);
  } catch (const std::system_error& e) {
    return abandon(fmt::format("Failed to spawn {}capture thread: {}", armed ? "armed " : "", e.what()));
  }
  if (system_audio) {
    try {
      start_system_audio_thread(*handle, services_, armed);
    } catch (const std::system_error& e) {
      return abandon(fmt::format("Failed to spawn system audio thread: {}", e.what()));
    }
  } else {
    capture_manager_log()->info("capture: the computer's own sound is not recorded (switched off)");
  }
  if (armed) {
    auto locked = orchestrator->lock();
    if (!locked) return abandon("orchestrator lock error: " + locked.error().message());
    (*locked)->arm();
  }

  if (handle_) end_threads(*handle_);
  handle_ = std::move(handle);
  state_ = CaptureState{CaptureState::Kind::Recording, std::move(start_time), std::move(target_app), 0};
  started_at_ = services_.clock.now();
  meeting_id_ = id;
  silent_seconds_ = 0;
  capture_manager_log()->info("{} recording started: meeting_id={}", armed ? "armed" : "capture", id);
  return id;
}

std::expected<CaptureResult, std::string> CaptureManager::stop_recording() {
  if (state_.kind != CaptureState::Kind::Recording) return std::unexpected("No recording in progress");
  state_ = CaptureState{CaptureState::Kind::Processing};
  const uint64_t elapsed =
      started_at_ ? static_cast<uint64_t>(
                        std::chrono::duration_cast<std::chrono::seconds>(services_.clock.now() - *started_at_).count())
                  : 0;
  if (!meeting_id_) return std::unexpected("Missing meeting_id");
  const std::string id = std::move(*meeting_id_);
  meeting_id_.reset();
  std::unique_ptr<RecordingHandle> handle = std::move(handle_);

  std::expected<SavedRecording, std::string> saved;
  if (handle) {
    end_threads(*handle);
    for (Track* track : {handle->mic.get(), handle->system.get()}) {
      if (auto finished = track->finish(); !finished) capture_manager_log()->error("capture: {}", finished.error());
    }
    saved = save_recording(recordings_dir_, id, *handle->mic, *handle->system, handle->head_trim->load());
  } else {
    const SpanSource nothing({});
    saved = save_recording(recordings_dir_, id, nothing, nothing, 0);
  }
  if (!saved) {
    if (handle) {
      capture_manager_log()->error("capture: recording {} was not saved; its spools stay in {}", id, recordings_dir_.string());
      unsaved_.push_back(std::move(handle));  // keeps samples that only memory holds
    }
    return std::unexpected(saved.error());
  }
  if (handle) {
    handle->mic->remove_spool();
    handle->system->remove_spool();
    std::error_code ignored;
    std::filesystem::remove(head_trim_path(recordings_dir_, id), ignored);
  }
  const uint64_t duration = saved->samples > 0 ? saved->samples / kTrackRate : elapsed;
  CaptureResult result{id, duration, saved->wav.string()};
  capture_manager_log()->info("capture recording stopped: meeting_id={}, duration={}s, samples={}, path={}", id, duration,
              saved->samples, result.audio_path);
  state_ = CaptureState{CaptureState::Kind::Done, {}, std::nullopt, duration};
  started_at_.reset();
  return result;
}

void CaptureManager::reset() {
  state_ = CaptureState{};
  started_at_.reset();
  meeting_id_.reset();
  silent_seconds_ = 0;
  if (handle_) end_threads(*handle_);
  handle_.reset();
}

std::optional<bool> CaptureManager::recent_audio_is_silent(uint64_t window_sec) {
  if (state_.kind != CaptureState::Kind::Recording || !handle_ || handle_->mic_lost->load()) return std::nullopt;
  const uint64_t n = window_sec > std::numeric_limits<uint64_t>::max() / kTrackRate ? std::numeric_limits<uint64_t>::max()
                                                                                    : window_sec * kTrackRate;
  const auto mic = handle_->mic->tail(n);
  if (!mic.empty() && mean_abs(mic) > 349) return false;
  const auto system = handle_->system->tail(n);
  if (system.empty()) return true;
  return mean_abs(system) < 350;
}

std::optional<uint64_t> CaptureManager::recorded_seconds() const {
  if (state_.kind != CaptureState::Kind::Recording || !started_at_) return std::nullopt;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(services_.clock.now() - *started_at_).count();
  return seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
}

std::optional<uint64_t> CaptureManager::recorded_milliseconds() const {
  if (state_.kind != CaptureState::Kind::Recording || !started_at_) return std::nullopt;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(services_.clock.now() - *started_at_).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

bool CaptureManager::poll_silence_autostop(uint64_t interval_sec) {
  const auto silent = recent_audio_is_silent(interval_sec);
  if (state_.kind != CaptureState::Kind::Recording) return false;
  if (recorded_seconds().value_or(0) >= kRecordingHardLimitSec) {
    capture_manager_log()->warn("recording reached 4-hour limit — auto-stopping");
    return true;
  }
  if (silent == true) {
    silent_seconds_ += interval_sec;
    return silent_seconds_ >= kSilenceStop;
  }
  silent_seconds_ = 0;
  return false;
}

}  // namespace quil::audio
