// The two-way translation front door: at most one run at a time. Start
// gathers what a run needs (the OpenAI key, the safety identifier, the
// virtual-microphone lease, a started playback at the output device's rate), starts the
// BidirectionalSession and then its sources: the microphone for the user's
// voice, and the system's audio or the virtual-speaker ring for the
// counterpart's. Stop ends the sources first (no audio enters sessions
// being closed), then the session.
//
// While a run is active, the text of both directions goes to the pages as
// it arrives: "translation://source" for recognised speech and
// "translation://target" for its translation, each with the payload
// {"direction": "speaker" (the user's voice) or "listener" (the
// counterpart's), "text": the piece, to be appended to what came before}.
// None arrives after stop has returned.
//
// A start answers once both directions are connected to the service, or
// fails within the connect time-out (OpenAiRealtimeOptions): a refused
// connection, an upgrade the service answers with an HTTP error or a host
// that never answers fails the start with the Japanese text of the
// session's connect error, with the kind of the last attempt's failure
// (an upgrade refused for the key: key_refused; no answer: network), which
// also goes to the pages as "translation://error" (payload: {"message":
// that text, "kind": the kind's name}).
//
// Start and stop run one at a time (the operation lock); a start asked for
// while another is still connecting answers "session already active" at
// once instead of waiting for it. Status reads the run's id under a short
// lock of its own, so it never waits behind a start or stop. A failed start
// leaves nothing behind: the lease is released (the virtual-microphone
// daemon runs again if it ran), the playback and whatever started are
// stopped. Errors are English display texts
// ("session already active", "no active session", "openai api key missing
// — set via keychain command", "keychain error: {}", "audio playback error:
// {}", "mic capture error: {}", "system audio pump error: {}",
// "quilspeaker reader error: {}", the lease's and the session's texts).
// Thread-safe.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "audio/virtual_mic.hpp"
#include "command/events.hpp"
#include "pal/audio_system.hpp"
#include "pal/services.hpp"
#include "security/key_manager.hpp"
#include "translation/audio_sources.hpp"
#include "translation/bidirectional.hpp"
#include "util/error_kind.hpp"

namespace quil::translation {

inline constexpr const char* kSourceTextEvent = "translation://source";
inline constexpr const char* kTargetTextEvent = "translation://target";
inline constexpr const char* kErrorEvent = "translation://error";

// Where the counterpart's voice comes from: "system" or "quil_speaker"
// (as a string, or an object with that one key and a null value).
enum class ListenerSource { System, QuilSpeaker };
std::expected<ListenerSource, std::string> parse_listener_source(const nlohmann::json& value);

// SHA-256 of the id's bytes as 64 lower-case hexadecimal digits.
std::string hash_user_id(std::string_view user_id);

struct ManagerServices {
  std::shared_ptr<pal::AudioSystem> audio;  // microphone and playback
  // A new playback (not started) for a rate, the rate the output device
  // plays at (24 kHz when unknown), and a new system-audio capture;
  // defaults over `audio`.
  std::function<std::unique_ptr<pal::AudioPlayback>(uint32_t rate)> playback;
  std::function<uint32_t()> output_rate;
  std::function<std::unique_ptr<pal::SystemAudioCapture>()> system_audio;
  IpcLeaseServices lease;
  std::optional<std::string> speaker_ring_path;  // default: the runtime folder's
  OpenAiRealtimeOptions realtime;
};

struct StartRequest {
  std::string user_id;
  std::string user_lang;
  std::string counterpart_lang;
  ListenerSource source = ListenerSource::System;
  std::optional<std::string> target_app;  // accepted; the whole system audio is captured
};

struct TranslationStatus {
  bool active = false;
  std::optional<std::string> session_id;
};

class BidirectionalManager {
 public:
  explicit BidirectionalManager(ManagerServices services);
  ~BidirectionalManager();

  // The run's id. The run's text goes to `events` (which must outlive the
  // run) when given.
  std::expected<std::string, CommandError> start(const StartRequest& request, security::KeyManagerState& keys,
                                                audio::VirtualMicState& mic, EventSink* events = nullptr);
  TranslationStatus status() const;
  std::expected<BidirectionalSummary, CommandError> stop(audio::VirtualMicState& mic);

 private:
  ManagerServices services_;
  std::mutex operation_;
  mutable std::mutex id_mutex_;
  std::optional<std::string> active_id_;
  bool starting_ = false;  // under id_mutex_: a start is under way
  std::unique_ptr<BidirectionalSession> session_;
  std::unique_ptr<MicCapture> mic_capture_;
  std::unique_ptr<SystemAudioPump> system_pump_;
  std::unique_ptr<QuilSpeakerReader> speaker_reader_;
  audio::VirtualMicState* mic_state_ = nullptr;  // of the running session, for the destructor
};

// The managed state.
struct BidirectionalManagerState {
  explicit BidirectionalManagerState(ManagerServices services) : manager(std::move(services)) {}
  BidirectionalManager manager;
};

}  // namespace quil::translation
