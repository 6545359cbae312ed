#include "type_mode/session.hpp"

#include <algorithm>

#include "asr/scribe.hpp"
#include "command/events.hpp"
#include "http/base_url.hpp"
#include "http/shared_clients.hpp"
#include "pal/active_window.hpp"
#include "security/key_manager.hpp"
#include "type_mode/correction_learning.hpp"
#include "type_mode/dictation_history.hpp"
#include "util/owned_threads.hpp"
#include "util/log.hpp"
#include "util/thread_name.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"
#include "type_mode/polish.hpp"
#include "voice_dictionary/dictionary_entries.hpp"

namespace quil::type_mode {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

auto session_log() { return util::logger("quil::type_mode"); }

long long ms_since(Clock::time_point from) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - from).count();
}

void join(std::thread& t) {
  if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

}  // namespace

std::string start_failure_message(std::string_view failure, AsrMode mode) {
  if (failure == kOnDeviceUnavailable) {
    return std::string(mode == AsrMode::Ondevice ? kNoticeOnDevice : kNoticeOffline);
  }
  if (failure == kNoRecogniserKey) return std::string(kNoticeNoKey);
  if (failure == asr::kMicLockBusy) return std::string(kNoticeMicBusy);
  if (failure == kTypeModeAlreadyActive) return std::string(kNoticeAlreadyActive);
  if (failure == kTypeModeNotInitialized) return std::string(kNoticeNotReady);
  if (failure == kTypeModeLockTimeout) return std::string(kTypeModeLockTimeout);
  return "音声入力を開始できませんでした（" + std::string(failure) + "）";
}

// What the session's threads share with the session object.
struct TypeMode::Shared {
  explicit Shared(SessionServices s)
      : services(std::move(s)), settings(services.settings ? *services.settings : voice_typing_settings()) {}

  SessionServices services;
  VoiceTypingSettings& settings;

  std::atomic<bool> active{false};

  std::mutex tx_mutex;
  std::optional<util::Sender<asr::AudioChunk>> scribe_audio_tx;

  // The accumulator and what the stop waits on.
  std::mutex acc_mutex;
  std::condition_variable acc_changed;
  TranscriptAccumulator accumulator;
  bool receiver_done = true;

  std::mutex started_mutex;
  std::optional<Clock::time_point> started_at;

  VoiceBatch batch;  // `samples`: 16 kHz mono of the whole session

  mutable std::mutex engine_mutex;
  std::optional<Engine> engine;

  std::mutex mic_mutex;
  std::optional<asr::MicLockGuard> mic_lock;

  // The delayed mute and its undoing: exactly one of "muted, then restored"
  // and "never muted" happens, whichever way the session ends.
  std::mutex mute_mutex;
  std::condition_variable mute_wake;
  bool mute_applied = false;
  bool mute_called_off = false;

  // Capture end and the release of the transcript thread.
  std::mutex flow_mutex;
  std::condition_variable flow_changed;
  bool capture_done = true;
  std::atomic<bool> release_receiver{false};

  std::mutex threads_mutex;
  std::thread capture, forwarder, receiver, aux;

  void emit(std::string_view event, const nlohmann::json& payload) {
    if (services.events != nullptr) services.events->emit(std::string(event), payload);
  }

  // The bar shows it while it is up; the notification reaches the user
  // when it is not (a hotkey's failed start never shows it).
  void tell_user(std::string_view message) {
    emit(kErrorEvent, std::string(message));
    if (services.notify) services.notify(kNoticeTitle, message);
  }

  // The capture failed this session: the user has been told already.
  std::atomic<bool> capture_failed{false};

  void call_off_mute_and_restore() {
    bool restore = false;
    {
      std::lock_guard lock(mute_mutex);
      mute_called_off = true;
      restore = std::exchange(mute_applied, false);
    }
    mute_wake.notify_all();
    if (restore && services.unmute) services.unmute();
  }

  void drop_mic_lock() {
    std::lock_guard lock(mic_mutex);
    mic_lock.reset();
  }

  // The start's side work: the application in front, then (unless the
  // session is over by then) the delayed mute.
  void run_aux() {
    util::name_this_thread("quil-tm-start");
    if (services.front != nullptr && services.window != nullptr) detect_frontmost_app(*services.front, *services.window);
    std::unique_lock lock(mute_mutex);
    mute_wake.wait_for(lock, services.timings.mute_delay, [&] { return mute_called_off; });
    if (mute_called_off || !services.mute) return;
    services.mute(active);  // under the lock: a stop restores only a mute that happened
    mute_applied = true;
  }

  void run_capture() {
    util::name_this_thread("quil-tm-capture");
    std::optional<std::string> failure;
    if (services.audio == nullptr) {
      failure = "no audio input device available";
    } else {
      LevelSink level = [this](float value) { emit(kAudioLevelEvent, value); };
      auto captured = run_mic_capture_ondevice(*services.audio, batch, active, level, settings,
                                               MicCaptureOptions{.poll = services.timings.capture_poll});
      if (!captured) failure = captured.error();
    }
    if (failure) {
      session_log()->error("scribe mic capture error: {}", *failure);
      // A session that hears nothing must not look like one that listens.
      capture_failed.store(true);
      if (active.load()) tell_user(kNoticeMicFailed);
    }
    {
      std::lock_guard lock(flow_mutex);
      capture_done = true;
    }
    flow_changed.notify_all();
  }

  // New samples since `sent` as one chunk; false when the recogniser's
  // side is gone.
  bool forward_new(util::Sender<asr::AudioChunk>& tx, size_t& sent) {
    std::vector<int16_t> chunk;
    {
      std::lock_guard lock(batch.mutex);
      if (batch.samples.size() > sent) {
        chunk.assign(batch.samples.begin() + static_cast<std::ptrdiff_t>(sent), batch.samples.end());
        sent = batch.samples.size();
      }
    }
    return chunk.empty() || tx.send(std::move(chunk));
  }

  void run_forwarder(util::Sender<asr::AudioChunk> tx) {
    util::name_this_thread("quil-tm-forward");
    size_t sent = 0;
    while (active.load()) {
      {
        std::unique_lock lock(flow_mutex);
        flow_changed.wait_for(lock, services.timings.forward_every, [&] { return !active.load(); });
      }
      if (!forward_new(tx, sent)) {
        session_log()->warn("scribe-stream: ws sender closed");
        (void)tx.send(std::nullopt);
        return;
      }
    }
    // The end of speech: what the capture still delivered (its converter's
    // tail included), then the end marker that asks for the last commit.
    {
      std::unique_lock lock(flow_mutex);
      flow_changed.wait(lock, [&] { return capture_done || release_receiver.load(); });
    }
    if (forward_new(tx, sent)) (void)tx.send(std::nullopt);
  }

  void run_receiver(util::Receiver<asr::StreamTranscript> rx) {
    util::name_this_thread("quil-tm-text");
    bool closed = false;
    for (;;) {
      auto item = rx.recv_for(milliseconds(50));
      if (!item) {
        if (rx.closed()) {
          closed = true;
          break;
        }
        if (release_receiver.load()) break;
        continue;
      }
      // Results that arrive after the end of speech (the answer to the
      // commit) still belong to this dictation; only the live view stops.
      std::string display;
      {
        std::lock_guard lock(acc_mutex);
        accumulator.update(item->text, item->is_final);
        display = accumulator.live();
      }
      acc_changed.notify_all();
      if (active.load()) emit(kPartialEvent, display);
      session_log()->debug("scribe-stream transcript (final={}): {} chars", item->is_final,
                           util::utf8_length(display));
    }
    {
      std::lock_guard lock(acc_mutex);
      receiver_done = true;
    }
    acc_changed.notify_all();
    session_log()->info("scribe-stream transcript receiver ended");
    if (closed && !release_receiver.load() && active.exchange(false)) {
      // The connection ended while the user was still speaking: end the
      // session here, so the microphone is not held by a dead dictation.
      session_log()->error("scribe-stream: connection ended during dictation; session ended, microphone released");
      flow_changed.notify_all();
      drop_mic_lock();
      call_off_mute_and_restore();
      settings.voice_ask_active.store(false);
      tell_user(kStreamDropped);
    }
  }
};

std::unique_ptr<TypeMode> TypeMode::make_new(std::string credential, SessionServices services) {
  return std::unique_ptr<TypeMode>(new TypeMode(std::move(credential), std::move(services)));
}

TypeMode::TypeMode(std::string credential, SessionServices services)
    : soniox_api_key_(std::move(credential)), shared_(std::make_shared<Shared>(std::move(services))) {}

TypeMode::~TypeMode() {
  shared_->active.store(false);
  shared_->release_receiver.store(true);
  shared_->flow_changed.notify_all();
  shared_->call_off_mute_and_restore();
  join_threads();
}

void TypeMode::join_threads() {
  std::lock_guard lock(shared_->threads_mutex);
  join(shared_->capture);
  join(shared_->forwarder);
  join(shared_->receiver);
  join(shared_->aux);
}

bool TypeMode::active() const { return shared_->active.load(); }

bool TypeMode::streaming() const {
  std::lock_guard lock(shared_->tx_mutex);
  return shared_->scribe_audio_tx.has_value();
}

std::optional<Engine> TypeMode::engine() const {
  std::lock_guard lock(shared_->engine_mutex);
  return shared_->engine;
}

std::string TypeMode::live_text() const {
  std::lock_guard lock(shared_->acc_mutex);
  return shared_->accumulator.live();
}

size_t TypeMode::sample_count() const {
  std::lock_guard lock(shared_->batch.mutex);
  return shared_->batch.samples.size();
}

namespace {

// A new session's state: the microphone it holds, an empty transcript, its
// start time and engine, no mute yet, and the side work (front application,
// delayed mute) under way. Answers the engine it resolved.
Engine begin_session_state(TypeMode::Shared& s, asr::MicLockGuard mic) {
  {
    std::lock_guard lock(s.mic_mutex);
    s.mic_lock = std::move(mic);
  }
  {
    std::lock_guard lock(s.acc_mutex);
    s.accumulator.reset();
    s.receiver_done = true;
  }
  {
    std::lock_guard lock(s.started_mutex);
    s.started_at = Clock::now();
  }
  const Engine engine = s.services.resolve_engine ? s.services.resolve_engine() : s.settings.resolve_asr_engine();
  {
    std::lock_guard lock(s.engine_mutex);
    s.engine = engine;
  }
  session_log()->info("type mode starting with engine: {}", name_of(engine));
  {
    std::lock_guard lock(s.mute_mutex);
    s.mute_applied = false;
    s.mute_called_off = false;
  }
  {
    std::lock_guard lock(s.flow_mutex);
    s.capture_done = false;
  }
  s.release_receiver.store(false);
  s.active.store(true);
  std::lock_guard lock(s.threads_mutex);
  s.aux = std::thread([&s] { s.run_aux(); });
  return engine;
}

// The realtime stream of a key, or none when there is no key or no
// connection (the session then records for one batch request).
std::optional<asr::ScribeStreamSession> open_scribe_stream(TypeMode::Shared& s, std::optional<std::string> key) {
  if (!key || key->empty()) return std::nullopt;
  asr::ScribeStreamClient client(std::move(*key), s.services.stream);
  auto opened = client.start_streaming("ja");
  if (!opened) {
    session_log()->debug("scribe-stream: no connection ({})", opened.error());
    return std::nullopt;
  }
  return std::move(*opened);
}

// The capture thread, and with a stream its forwarding and transcript
// threads.
void launch_session_threads(TypeMode::Shared& s, std::optional<asr::ScribeStreamSession> stream) {
  std::lock_guard lock(s.threads_mutex);
  if (stream) {
    session_log()->info("type mode started (cloud/Scribe v2 streaming, ~150ms)");
    {
      std::lock_guard acc(s.acc_mutex);
      s.receiver_done = false;
    }
    {
      std::lock_guard tx(s.tx_mutex);
      s.scribe_audio_tx = stream->audio;
    }
    s.forwarder = std::thread([&s, tx = std::move(stream->audio)]() mutable { s.run_forwarder(std::move(tx)); });
    s.receiver =
        std::thread([&s, rx = std::move(stream->transcripts)]() mutable { s.run_receiver(std::move(rx)); });
  } else {
    session_log()->info("type mode started (cloud/Scribe v2 batch fallback, 3-5s)");
  }
  s.capture = std::thread([&s] { s.run_capture(); });
}

}  // namespace

std::expected<void, std::string> TypeMode::start() {
  Shared& s = *shared_;
  if (s.active.load()) return std::unexpected(std::string(kTypeModeAlreadyActive));
  // Threads of the previous session (one that ended itself, or was reset)
  // are finished or finish now that nothing runs; one that ended itself
  // has let the microphone go by then.
  s.release_receiver.store(true);
  s.flow_changed.notify_all();
  join_threads();
  // The cue comes before the microphone is asked for: a start refused
  // because translation holds it has still been heard.
  if (s.services.start_sound) s.services.start_sound();
  auto guard = asr::acquire_mic_streaming_lock();
  if (!guard) return std::unexpected(guard.error());
  const Engine engine = begin_session_state(s, std::move(*guard));

  // A start that cannot record leaves everything as it was: the microphone
  // free and the system sound as before.
  auto refuse = [&](std::string_view failure) -> std::expected<void, std::string> {
    s.active.store(false);
    s.drop_mic_lock();
    s.call_off_mute_and_restore();
    {
      std::lock_guard lock(s.flow_mutex);
      s.capture_done = true;
    }
    join_threads();
    return std::unexpected(std::string(failure));
  };
  if (engine == AsrMode::Ondevice) return refuse(kOnDeviceUnavailable);

  // The cloud recogniser: a realtime stream when there is a key and a
  // connection, else one batch request at the stop.
  {
    std::lock_guard lock(s.batch.mutex);
    s.batch.samples.clear();
  }
  {
    std::lock_guard lock(s.tx_mutex);
    s.scribe_audio_tx.reset();
  }
  auto key = s.services.elevenlabs_key ? s.services.elevenlabs_key() : std::nullopt;
  // Without a key neither the stream nor the batch request can hear the
  // user: recording anyway would end in silence at the stop.
  if ((!key || key->empty()) && !s.services.batch_transcribe) return refuse(kNoRecogniserKey);
  s.capture_failed.store(false);
  launch_session_threads(s, open_scribe_stream(s, std::move(key)));
  return {};
}

void TypeMode::end_session(bool unmute) {
  Shared& s = *shared_;
  s.flow_changed.notify_all();
  s.drop_mic_lock();
  if (unmute) {
    s.call_off_mute_and_restore();
  } else {
    {
      std::lock_guard lock(s.mute_mutex);
      s.mute_called_off = true;
    }
    s.mute_wake.notify_all();
  }
}

namespace {

// What a stop heard, or why nothing (in the user's words).
struct HeardSpeech {
  std::string transcript;
  std::string problem;
};

// The recogniser is done when its connection has ended (every result
// applied), or when it has said nothing for the quiet time.
std::string await_stream_transcript(TypeMode::Shared& s) {
  const SessionTimings& t = s.services.timings;
  const auto waited_from = Clock::now();
  std::string transcript;
  {
    std::unique_lock lock(s.acc_mutex);
    for (;;) {
      if (s.receiver_done) break;
      if (Clock::now() - s.accumulator.last_update() >= t.finalize_quiet) break;
      if (Clock::now() - waited_from >= t.finalize_max) {
        session_log()->warn("scribe-stream: max wait reached");
        break;
      }
      s.acc_changed.wait_for(lock, t.finalize_poll);
    }
    transcript = s.accumulator.live();
  }
  session_log()->info("scribe-stream: finalize wait took {}ms", ms_since(waited_from));
  session_log()->info("type-mode: scribe streaming got {} chars", util::utf8_length(transcript));
  return transcript;
}

TextResult scribe_batch_request(const std::string& key, const std::vector<int16_t>& samples) {
  asr::ScribeClient client(key, http::client(asr::kScribeTimeoutSecs),
                           http::base_url(asr::kElevenLabsBaseUrlVariable, asr::kElevenLabsDefaultBaseUrl));
  auto reply = client.transcribe_pcm_i16(samples, 16000, std::nullopt, std::string("ja"));
  if (!reply) return std::unexpected(reply.error().message());
  session_log()->info("type-mode: scribe batch got {} chars (lang={})", util::utf8_length(reply->text),
                      reply->language_code.value_or("-"));
  return std::move(reply->text);
}

// A session without a stream: the whole recording in one request.
HeardSpeech transcribe_batch(TypeMode::Shared& s) {
  std::this_thread::sleep_for(s.services.timings.batch_pause);
  std::vector<int16_t> samples;
  {
    std::lock_guard lock(s.batch.mutex);
    samples = s.batch.samples;
  }
  if (samples.empty()) {
    session_log()->warn("type-mode: scribe buffer empty, no audio captured");
    return {.transcript = {}, .problem = s.capture_failed.load() ? std::string() : std::string(kNoticeNoAudio)};
  }
  session_log()->info("type-mode: scribe transcribing {} samples ({:.1f}s) [batch]", samples.size(),
                      static_cast<double>(samples.size()) / 16000.0);
  auto key = s.services.elevenlabs_key ? s.services.elevenlabs_key() : std::nullopt;
  if (!s.services.batch_transcribe && (!key || key->empty())) {
    session_log()->error("type-mode: ELEVENLABS_API_KEY not configured");
    return {.transcript = {}, .problem = std::string(kNoticeNoKey)};
  }
  TextResult text = s.services.batch_transcribe ? s.services.batch_transcribe(samples)
                                                : scribe_batch_request(*key, samples);
  if (!text) {
    session_log()->error("type-mode: scribe error: {}", text.error());
    return {.transcript = {}, .problem = std::string(kNoticeServiceFailed)};
  }
  return {.transcript = std::move(*text), .problem = {}};
}

// The voice-ask answer for the selection it captured; the spoken
// instruction itself when the model fails or seems to make things up.
std::string ask_answer_text(TypeMode::Shared& s, const std::string& transcript,
                            util::Guarded<std::optional<std::string>>& ask) {
  std::optional<std::string> selection;
  if (auto held = ask.lock()) selection = std::exchange(**held, std::nullopt);
  TextResult answer = s.services.ask_transform ? s.services.ask_transform(selection, transcript)
                                               : TextResult(std::unexpected(std::string("voice-ask is not available")));
  if (!answer) {
    session_log()->warn("voice-ask: llm transform failed ({}), falling back to raw instruction", answer.error());
    return transcript;
  }
  if (looks_like_hallucination(*answer)) {
    session_log()->warn("voice-ask: hallucination-like reply, falling back to raw instruction");
    return transcript;
  }
  return std::move(*answer);
}

// Balance: the local format now, the model's refinement later.
std::string balance_text(TypeMode::Shared& s, const std::string& transcript,
                         const voice_dictionary::VoiceFormatter& formatter) {
  session_log()->info("type-mode [balance]: local format + async LLM for {} chars", util::utf8_length(transcript));
  std::string final_text = formatter.format(transcript);
  if (!s.settings.polish_enabled.load()) {
    session_log()->info("type-mode [balance]: LLM polish disabled, operating as speed mode");
  } else if (!final_text.empty() && s.services.polish) {
    auto work = [refine = RefinementServices{s.services.polish, s.services.db, s.services.events},
                 local = final_text] { run_balance_refinement(refine, local); };
    if (s.services.spawn) {
      s.services.spawn(std::move(work));
    } else {
      (void)util::helper_threads().start("quil-tm-refine", [work = std::move(work)](std::stop_token) { work(); });
    }
  }
  return final_text;
}

// Quality: the model's polish, learning the corrections it made; the local
// format when it gives nothing.
std::string quality_text(TypeMode::Shared& s, const std::string& transcript,
                         const voice_dictionary::VoiceFormatter& formatter) {
  session_log()->info("type-mode [quality]: formatting {} chars via LLM", util::utf8_length(transcript));
  TextResult polished = s.services.polish ? s.services.polish(transcript)
                                          : TextResult(std::unexpected(std::string("polish is not available")));
  if (!polished) {
    session_log()->warn("LLM format failed ({}), falling back to local", polished.error());
    return formatter.format(transcript);
  }
  if (polished->empty()) {
    // A skipped polish (a short dictation) or a model that gave no text:
    // the dictation is still the user's, formatted locally.
    session_log()->info("type-mode [quality]: no polished text, using the local format");
    return formatter.format(transcript);
  }
  if (*polished != transcript) {
    auto pairs = voice_dictionary::extract_dictionary_suggestions(transcript, *polished);
    if (!pairs.empty() && s.services.db != nullptr) learn_corrections_quality(*s.services.db, pairs);
  }
  return std::move(*polished);
}

// The text to paste: the voice-ask answer, or the dictation by polish mode.
std::string final_text_of(TypeMode::Shared& s, const std::string& transcript,
                          const voice_dictionary::VoiceFormatter& formatter,
                          util::Guarded<std::optional<std::string>>* ask) {
  // Nothing was said: nothing to format, ask or paste.
  if (transcript.empty()) return {};
  if (ask != nullptr) return ask_answer_text(s, transcript, *ask);
  const PolishMode mode = s.settings.polish_mode();
  if (mode == PolishMode::Speed) {
    session_log()->info("type-mode [speed]: formatting {} chars locally", util::utf8_length(transcript));
    return formatter.format(transcript);
  }
  if (mode == PolishMode::Balance) return balance_text(s, transcript, formatter);
  if (!s.settings.polish_enabled.load()) return transcript;
  return quality_text(s, transcript, formatter);
}

double seconds_since_start(TypeMode::Shared& s) {
  std::lock_guard lock(s.started_mutex);
  return s.started_at ? std::chrono::duration<double>(Clock::now() - *s.started_at).count() : 0.0;
}

// Our own window took the front: hand it back to the application the user
// dictated into. One already in front needs no hand-back and no wait for it.
void hand_front_back(TypeMode::Shared& s) {
  if (s.services.window == nullptr) return;
  const SessionTimings& t = s.services.timings;
  const std::string front(util::trim_white_space(s.services.window->name()));
  const bool front_is_target = !front.empty() && util::ascii_lower(front) != "quil";
  if (front_is_target) return;
  const std::string target = s.services.front != nullptr ? s.services.front->get() : std::string();
  if (target.empty() || util::ascii_lower(target) == "quil") return;
  session_log()->info("type-mode: re-activating '{}' before paste", target);
  s.services.window->activate(target);
  std::this_thread::sleep_for(s.settings.polish_mode() == PolishMode::Speed ? t.settle_speed : t.settle_other);
  const std::string now(util::trim_white_space(s.services.window->name()));
  if (util::ascii_lower(now) != util::ascii_lower(target)) {
    session_log()->warn("type-mode: expected '{}' frontmost but got '{}', retrying activation", target, now);
    s.services.window->activate(target);
    std::this_thread::sleep_for(t.settle_retry);
  }
}

}  // namespace

std::expected<StopResult, std::string> TypeMode::stop(const voice_dictionary::VoiceFormatter& formatter,
                                                      util::Guarded<std::optional<std::string>>* ask) {
  Shared& s = *shared_;
  if (!s.active.exchange(false)) return std::unexpected(std::string(kTypeModeNotActive));
  end_session(true);
  if (s.services.stop_sound) s.services.stop_sound();

  // Capture ends within its poll; the forwarder then sends the rest and the
  // end marker.
  {
    std::lock_guard lock(s.threads_mutex);
    join(s.capture);
    join(s.aux);
  }
  std::optional<util::Sender<asr::AudioChunk>> tx;
  {
    std::lock_guard lock(s.tx_mutex);
    tx = std::exchange(s.scribe_audio_tx, std::nullopt);
  }
  HeardSpeech heard;
  if (tx) {
    tx.reset();
    heard.transcript = await_stream_transcript(s);
  } else {
    heard = transcribe_batch(s);
  }
  s.release_receiver.store(true);
  s.flow_changed.notify_all();
  join_threads();

  std::string final_text = final_text_of(s, heard.transcript, formatter, ask);
  const double duration = seconds_since_start(s);
  session_log()->info("type mode stopped, final text: {} chars, duration: {:.1f}s", util::utf8_length(final_text),
                      duration);
  if (!final_text.empty()) s.settings.set_last_transcript(final_text);
  hand_front_back(s);

  if (!final_text.empty()) {
    if (!s.services.paste) return std::unexpected(std::string("pasting is not available"));
    if (auto pasted = s.services.paste(final_text); !pasted) return std::unexpected(pasted.error());
  }
  return StopResult{std::move(final_text), duration,
                    heard.transcript.empty() ? std::move(heard.problem) : std::string()};
}

std::expected<void, std::string> TypeMode::cancel() {
  Shared& s = *shared_;
  if (!s.active.exchange(false)) return std::unexpected(std::string(kTypeModeNotActive));
  end_session(true);
  s.release_receiver.store(true);
  {
    std::lock_guard lock(s.tx_mutex);
    s.scribe_audio_tx.reset();
  }
  join_threads();
  {
    std::lock_guard lock(s.acc_mutex);
    s.accumulator.reset();
  }
  {
    std::lock_guard lock(s.batch.mutex);
    s.batch.samples.clear();
  }
  {
    std::lock_guard lock(s.engine_mutex);
    s.engine.reset();
  }
  session_log()->info("type mode cancelled (no paste)");
  return {};
}

void TypeMode::force_reset() {
  Shared& s = *shared_;
  s.active.exchange(false);
  s.release_receiver.store(true);
  s.flow_changed.notify_all();
  s.drop_mic_lock();
  {
    std::lock_guard lock(s.mute_mutex);
    s.mute_called_off = true;
  }
  s.mute_wake.notify_all();
  session_log()->info("type_mode_force_reset: cleared is_active + dropped mic lock");
}

// ---- the slot

VoiceTypingSession::VoiceTypingSession(SessionServices services) : services_(std::move(services)) {}

VoiceTypingSession::~VoiceTypingSession() = default;

VoiceTypingSettings& VoiceTypingSession::settings() {
  return services_.settings ? *services_.settings : voice_typing_settings();
}

void VoiceTypingSession::emit(std::string_view event, const nlohmann::json& payload) {
  if (services_.events != nullptr) services_.events->emit(std::string(event), payload);
}

void VoiceTypingSession::tell_user(std::string_view message) {
  emit(kErrorEvent, std::string(message));
  if (services_.notify) services_.notify(kNoticeTitle, message);
}

std::expected<void, std::string> VoiceTypingSession::type_mode_start() {
  auto started = start_session();
  if (started) return started;
  const AsrMode mode = settings().get_asr_mode() == name_of(AsrMode::Ondevice) ? AsrMode::Ondevice : AsrMode::Auto;
  std::string message = start_failure_message(started.error(), mode);
  tell_user(message);
  return std::unexpected(std::move(message));
}

std::expected<void, std::string> VoiceTypingSession::start_session() {
  session_log()->info("type_mode_start: entry");
  if (!lock_.try_lock_for(services_.timings.lock_wait)) {
    session_log()->error("type_mode_start: TYPE_MODE lock timeout — previous session likely stuck");
    return std::unexpected(std::string(kTypeModeLockTimeout));
  }
  std::unique_lock lock(lock_, std::adopt_lock);
  if (!session_) {
    auto key = services_.soniox_key ? services_.soniox_key() : security::service_key(nullptr, "soniox_api_key");
    session_ = TypeMode::make_new(key.value_or(""), services_);
  }
  session_log()->info("type_mode_start: TYPE_MODE lock acquired");
  auto started = session_->start();
  if (started) {
    session_log()->info("type_mode_start: tm.start returned Ok");
  } else {
    session_log()->warn("type_mode_start: tm.start returned Err: {}", started.error());
  }
  return started;
}

std::expected<voice_dictionary::VoiceFormatter, std::string> VoiceTypingSession::load_formatter() {
  if (services_.db == nullptr) return voice_dictionary::VoiceFormatter();
  auto held = services_.db->lock();
  if (!held) return std::unexpected(held.error().message());
  return voice_dictionary::VoiceFormatter::load_dictionary(**held);
}

// Both stops: "type-mode://processing", the stop under the session lock
// (with the ask selection for a voice-ask), "type-mode://pasted" to the
// floating bar. The lock is released before the caller goes on.
std::expected<StopResult, std::string> VoiceTypingSession::stop_and_announce(
    util::Guarded<std::optional<std::string>>* ask_selected) {
  emit(kProcessingEvent, true);
  std::lock_guard lock(lock_);
  if (!session_) return std::unexpected(std::string(kTypeModeNotInitialized));
  auto formatter = load_formatter();
  if (!formatter) return std::unexpected(formatter.error());
  settings().voice_ask_active.store(false);
  auto stopped = session_->stop(*formatter, ask_selected);
  if (!stopped) return stopped;
  if (services_.emit_to) {
    services_.emit_to(kFloatingBar, std::string(kPastedEvent), stopped->text);
  } else {
    emit(kPastedEvent, stopped->text);
  }
  if (!stopped->problem.empty()) tell_user(stopped->problem);
  return stopped;
}

std::expected<std::string, std::string> VoiceTypingSession::type_mode_stop() {
  auto stopped = stop_and_announce(nullptr);
  if (!stopped) return std::unexpected(stopped.error());
  if (!stopped->text.empty() && services_.db != nullptr) {
    const char* mode = settings().hands_free() ? "hands_free" : "type";
    if (auto held = services_.db->lock()) {
      if (auto saved = save_dictation_to_db(**held, stopped->text, stopped->duration_sec, mode); saved) {
        emit(kSavedEvent, nullptr);
      } else {
        session_log()->warn("{}", saved.error());
      }
    }
  }
  return std::move(stopped->text);
}

std::expected<void, std::string> VoiceTypingSession::type_mode_cancel() {
  std::lock_guard lock(lock_);
  if (!session_) return std::unexpected(std::string(kTypeModeNotInitialized));
  settings().voice_ask_active.store(false);
  return session_->cancel();
}

void VoiceTypingSession::type_mode_force_reset() {
  session_log()->warn("type_mode_force_reset: forcing Type Mode state reset");
  std::lock_guard lock(lock_);
  settings().voice_ask_active.store(false);
  // Only the lock this session holds is freed: clearing the flag under a
  // running subtitle translation would let a dictation share its microphone.
  if (session_) session_->force_reset();
}

std::expected<void, std::string> VoiceTypingSession::voice_ask_start(const SelectionCapture& select) {
  std::optional<std::string> selection;
  if (select) {
    auto captured = select();
    if (!captured) {
      session_log()->warn("voice-ask: selection capture failed: {}", captured.error());
    } else {
      selection = std::move(*captured);
    }
  }
  session_log()->info("voice-ask: starting (selection: {})",
                      selection ? fmt::format("{} chars", util::utf8_length(*selection)) : std::string("none"));
  if (auto held = ask_selected_.lock()) **held = std::move(selection);
  auto started = type_mode_start();
  // is_voice_ask_active counts a voice-ask started without its hotkey too.
  if (started) settings().voice_ask_active.store(true);
  return started;
}

std::expected<std::string, std::string> VoiceTypingSession::voice_ask_stop() {
  auto stopped = stop_and_announce(&ask_selected_);
  if (!stopped) return std::unexpected(stopped.error());
  return std::move(stopped->text);
}

std::optional<std::string> VoiceTypingSession::ask_selection() {
  auto held = ask_selected_.lock();
  if (!held) return std::nullopt;
  return **held;
}

std::optional<bool> VoiceTypingSession::try_active() {
  std::unique_lock lock(lock_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return session_ != nullptr && session_->active();
}

}  // namespace quil::type_mode
