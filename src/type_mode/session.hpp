// The voice-typing session: a hotkey or a page starts it, the default
// microphone streams to the realtime recogniser while the user speaks
// (running text as "type-mode://partial"), and the stop turns what was said
// into the final text, pastes it into the application that was in front and
// keeps it in the dictation history. Cancel ends a session without text; a
// forced reset frees a session that seems stuck.
//
// One TypeMode per process, in the slot of VoiceTypingSession (managed
// state), made at the first start and reused by every session. The slot's
// session lock is held for the whole of a start (a start waits at most 5 s
// for it), a stop, a cancel and a forced reset; it is free while a session
// runs. A session holds the live-microphone lock (asr/mic_lock.hpp) from its
// start until it ends, so a dictation and the subtitle translation never
// stream the microphone at once.
//
// Per streaming session there run a capture thread, a forwarding thread
// (new audio to the recogniser every 100 ms) and a transcript thread (the
// recogniser's results into the accumulator), plus the recogniser client's
// own two tasks. When the recogniser's connection ends while the user still
// speaks, the session ends itself: the microphone is released and the pages
// get "type-mode://error" with kStreamDropped. Without a key or a
// connection the session records for one batch request at the stop.
//
// Every operation here blocks its caller (run them on the task runtime);
// all are thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "asr/mic_lock.hpp"
#include "asr/scribe_stream.hpp"
#include "db/db.hpp"
#include "type_mode/front_app_record.hpp"
#include "type_mode/mic_capture.hpp"
#include "type_mode/settings.hpp"
#include "type_mode/transcript.hpp"
#include "util/guarded.hpp"
#include "voice_dictionary/voice_formatter.hpp"

namespace quil {
class EventSink;
}
namespace quil::pal {
class AudioSystem;
class ActiveWindow;
}  // namespace quil::pal

namespace quil::type_mode {

inline constexpr std::string_view kTypeModeNotInitialized = "type mode not initialized";
inline constexpr std::string_view kTypeModeNotActive = "type mode is not active";
inline constexpr std::string_view kTypeModeAlreadyActive = "type mode is already active";
inline constexpr std::string_view kTypeModeLockTimeout =
    "Type Mode の前回セッションが解放されていません。アプリを再起動してください。";
inline constexpr std::string_view kOnDeviceUnavailable = "On-device ASR is not available in this build";
// What the pages show when the recogniser's connection ends mid-dictation.
inline constexpr std::string_view kStreamDropped =
    "音声認識サービスとの接続が切れました。マイクを解放しました。もう一度お試しください。";

// A start without an ElevenLabs key and without another way to transcribe.
inline constexpr std::string_view kNoRecogniserKey = "no ElevenLabs API key configured";

// What the user reads when a dictation cannot start or heard nothing: the
// bar ("type-mode://error") and a desktop notification under this title.
inline constexpr std::string_view kNoticeTitle = "Quil 音声入力";
inline constexpr std::string_view kNoticeNoKey =
    "ElevenLabs の API キーが設定されていないため、音声入力を開始できません。設定画面でキーを登録してください。";
inline constexpr std::string_view kNoticeOffline =
    "インターネットに接続できないため、音声入力を開始できません。この版には端末内の音声認識がありません。ネットワーク接続を確認してください。";
inline constexpr std::string_view kNoticeOnDevice =
    "この版には端末内の音声認識がありません。設定で音声認識を「自動」か「クラウド」にしてください。";
inline constexpr std::string_view kNoticeMicBusy =
    "マイクはリアルタイム翻訳など別のセッションが使用中です。終了してからもう一度お試しください。";
inline constexpr std::string_view kNoticeAlreadyActive = "音声入力はすでに動作中です。";
inline constexpr std::string_view kNoticeNotReady = "音声入力を準備できませんでした。アプリを再起動してください。";
inline constexpr std::string_view kNoticeServiceFailed =
    "音声認識サービスに接続できなかったため、文字にできませんでした。ネットワーク接続と API キーを確認してください。";
inline constexpr std::string_view kNoticeNoAudio =
    "マイクから音声が届かなかったため、文字にできませんでした。マイクの接続と権限を確認してください。";
inline constexpr std::string_view kNoticeMicFailed =
    "マイクを開けませんでした。マイクの接続と権限を確認してください。";

// The user's words for a start's failure text: the recogniser mode decides
// what an unavailable on-device engine means (自動 without a network, or
// the on-device mode itself). Unknown texts are shown after a Japanese lead.
std::string start_failure_message(std::string_view failure, AsrMode mode);

inline constexpr std::string_view kPartialEvent = "type-mode://partial";
inline constexpr std::string_view kAudioLevelEvent = "type-mode://audio-level";
inline constexpr std::string_view kProcessingEvent = "type-mode://processing";
inline constexpr std::string_view kPastedEvent = "type-mode://pasted";
inline constexpr std::string_view kErrorEvent = "type-mode://error";
inline constexpr std::string_view kSavedEvent = "dictation://saved";
inline constexpr std::string_view kRefinedEvent = "voice-typing://refined";
// The window the pasted text is announced to.
inline constexpr std::string_view kFloatingBar = "floating-bar";

// The engine a session resolves to (AsrMode of settings.hpp): OnDevice is
// refused, everything else is the cloud recogniser.
using Engine = AsrMode;

// Waits of a session. The defaults are the product's; tests shorten them.
struct SessionTimings {
  std::chrono::milliseconds lock_wait{5000};       // a start's wait for the session lock
  std::chrono::milliseconds forward_every{100};    // audio to the recogniser
  std::chrono::milliseconds finalize_poll{100};    // the stop's look at the accumulator
  std::chrono::milliseconds finalize_quiet{500};   // no result for this long: the recogniser is done
  std::chrono::milliseconds finalize_max{3000};    // the stop never waits longer
  std::chrono::milliseconds batch_pause{100};      // before the batch request reads the samples
  std::chrono::milliseconds settle_speed{100};     // after re-activating the target (speed mode)
  std::chrono::milliseconds settle_other{200};     // (balance and quality)
  std::chrono::milliseconds settle_retry{120};     // after the second activation
  std::chrono::milliseconds mute_delay{600};       // the system sound is muted this long after the start
  std::chrono::milliseconds capture_poll{10};      // the capture thread's look at the running flag
};

// A text or why not; the session's outside steps answer this.
using TextResult = std::expected<std::string, std::string>;

// What a session drives. Anything left empty is simply not done (no events,
// no muting, no history), except where said.
struct SessionServices {
  pal::AudioSystem* audio = nullptr;  // the microphone; none: capture fails and is logged
  // The ElevenLabs key (secret store, then ELEVENLABS_API_KEY); none: batch
  // session without a transcript.
  std::function<std::optional<std::string>()> elevenlabs_key;
  // The Soniox key of a dictation (secret store, then SONIOX_API_KEY).
  // Empty: SONIOX_API_KEY alone.
  std::function<std::optional<std::string>()> soniox_key;
  asr::ScribeStreamOptions stream;  // where the realtime recogniser is
  // The batch request of a session without a stream (16 kHz samples, "ja").
  // Empty: asr::ScribeClient with the key above.
  std::function<TextResult(std::span<const int16_t>)> batch_transcribe;
  // Pastes at the cursor of the application in front (hotkeys::Paster).
  std::function<std::expected<void, std::string>(std::string_view)> paste;
  // Quality-mode polish and balance refinement (polish.hpp's llm_format_text).
  std::function<TextResult(std::string_view)> polish;
  // Voice-ask: (selected text or none, spoken instruction) to the answer.
  std::function<TextResult(const std::optional<std::string>&, std::string_view)> ask_transform;
  pal::ActiveWindow* window = nullptr;  // the application in front
  FrontAppRecord* front = nullptr;      // where the start records it
  EventSink* events = nullptr;
  // Sends an event to one window only (the floating bar); empty: to all.
  std::function<void(std::string_view label, const std::string& event, const nlohmann::json& payload)> emit_to;
  db::DbState* db = nullptr;  // dictionary and history
  VoiceTypingSettings* settings = nullptr;  // none: the process's
  // Muting while the user speaks; mute gets the session's running flag.
  std::function<void(const std::atomic<bool>& still_running)> mute;
  std::function<void()> unmute;
  // The start and stop cues; they return at once. Empty: silent.
  // A desktop notification (title, body); must not wait. Empty: none.
  std::function<void(std::string_view title, std::string_view body)> notify;
  std::function<void()> start_sound;
  std::function<void()> stop_sound;
  // Background work that outlives the stop (balance refinement). Empty:
  // a detached thread.
  std::function<void(std::function<void()>)> spawn;
  // The engine of "auto" and the others (settings' resolve_asr_engine).
  // Empty: the settings' resolver with the default probe.
  std::function<Engine()> resolve_engine;
  SessionTimings timings;
};

// One dictation's outcome.
struct StopResult {
  std::string text;       // the final text; empty when nothing was recognised
  double duration_sec = 0;
  // Why nothing was recognised, in the user's words (no audio, the
  // recogniser unreachable); empty when the text is what was said.
  std::string problem;
};

// The voice-typing session object. The fields a session's threads share
// live in Shared, held by reference counting.
class TypeMode {
 public:
  struct Shared;

  // `TypeMode::new` of the product: the session object for a credential
  // (the Soniox key, kept for later engines; unused by the cloud path).
  // Cannot fail.
  static std::unique_ptr<TypeMode> make_new(std::string credential, SessionServices services);
  ~TypeMode();
  TypeMode(const TypeMode&) = delete;
  TypeMode& operator=(const TypeMode&) = delete;

  // The per-session start; the caller holds the session lock.
  std::expected<void, std::string> start();
  // The stop: recognised text, final text by polish mode (or the voice-ask
  // answer when ask is set), paste. The caller holds the session lock.
  // ask: the voice-ask selection slot (taken when something was said);
  // null for dictation.
  std::expected<StopResult, std::string> stop(const voice_dictionary::VoiceFormatter& formatter,
                                              util::Guarded<std::optional<std::string>>* ask);
  // Ends the session without text; the caller holds the session lock.
  std::expected<void, std::string> cancel();
  // Clears the running flag and drops the live-microphone lock whatever
  // the state; the caller holds the session lock.
  void force_reset();

  bool active() const;
  const std::string& soniox_api_key() const { return soniox_api_key_; }
  // Whether this session streams (a recogniser connection was opened).
  bool streaming() const;
  std::optional<Engine> engine() const;
  std::string live_text() const;
  size_t sample_count() const;

 private:
  TypeMode(std::string credential, SessionServices services);
  void join_threads();
  void end_session(bool unmute);

  std::string soniox_api_key_;
  std::shared_ptr<Shared> shared_;
};

// The managed state: the session slot and its lock, the services sessions
// use, and the selection a voice-ask captured.
class VoiceTypingSession {
 public:
  explicit VoiceTypingSession(SessionServices services);
  ~VoiceTypingSession();

  // type_mode_start: makes the object at first use, takes the session lock
  // (at most SessionTimings::lock_wait: kTypeModeLockTimeout), starts.
  // A failure is logged with the start's own text (kTypeModeAlreadyActive,
  // asr::kMicLockBusy, kOnDeviceUnavailable, kNoRecogniserKey) and answered
  // in the user's words (start_failure_message), which also go to the pages
  // as "type-mode://error" and out as a desktop notification.
  std::expected<void, std::string> type_mode_start();
  // type_mode_stop: "type-mode://processing", the stop under the session
  // lock, "type-mode://pasted" to the floating bar, then the history row
  // and "dictation://saved" for a non-empty text. Answers the final text.
  std::expected<std::string, std::string> type_mode_stop();
  std::expected<void, std::string> type_mode_cancel();
  void type_mode_force_reset();

  // voice_ask_start: captures the selection of the application in front
  // (select is the capture: the text, none, or why not), then starts as
  // type_mode_start does. A started voice-ask counts as active for
  // is_voice_ask_active until a stop, cancel or reset of the session.
  using SelectionCapture = std::function<std::expected<std::optional<std::string>, std::string>()>;
  std::expected<void, std::string> voice_ask_start(const SelectionCapture& select);
  // voice_ask_stop: the stop with the ask flag; no history row. Answers the
  // pasted text.
  std::expected<std::string, std::string> voice_ask_stop();

  // The selection the last voice-ask start captured (taken by its stop).
  std::optional<std::string> ask_selection();
  // Whether a dictation runs; none while a start, stop or cancel holds the
  // session lock (the answer would be stale at once).
  std::optional<bool> try_active();
  // For tests: the session object, once made.
  TypeMode* session() { return session_.get(); }

 private:
  std::expected<void, std::string> start_session();
  void tell_user(std::string_view message);
  std::expected<voice_dictionary::VoiceFormatter, std::string> load_formatter();
  std::expected<StopResult, std::string> stop_and_announce(util::Guarded<std::optional<std::string>>* ask_selected);
  void emit(std::string_view event, const nlohmann::json& payload);
  VoiceTypingSettings& settings();

  SessionServices services_;
  std::timed_mutex lock_;  // the session lock
  std::unique_ptr<TypeMode> session_;
  util::Guarded<std::optional<std::string>> ask_selected_;  // ASK_SELECTED_TEXT
};

}  // namespace quil::type_mode
