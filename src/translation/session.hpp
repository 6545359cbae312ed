// TranslationSession: one direction of a translated conversation. Audio in
// one language goes in through audio_tx (16-bit mono 24 kHz chunks; the
// channel holds 64), and the client's TranslationEvents come out of events
// (64 held). The client runs on a thread of its own ("quil-rt-client"),
// stopped through the shared cancel flag.
//
// start returns as soon as the client's thread runs (it does not wait for
// the connection); wait_connected then waits until the client is connected
// and configured, or has given up (within its connect time-out). A client that gives up (no connection after three
// attempts) delivers its error twice, as the client's event and as the
// forwarded result of its run, and then the event channel ends. stop sets
// the flag, lets go of audio_tx and joins the thread; since every wait of
// the client wakes on the flag, it returns promptly even while the service
// is silent. The consumer must keep taking events until the channel ends.
//
// start and stop run on the caller's thread; a session is owned by one
// caller at a time.
#pragma once

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "translation/cancel.hpp"
#include "translation/openai_rt.hpp"
#include "util/channel.hpp"

namespace quil::translation {

inline constexpr size_t kSessionChannelCapacity = 64;

struct SessionConfig {
  std::string target_lang;  // the service's language code
};

struct SessionError {
  enum class Kind { OpenAi, AudioIo, AlreadyActive, MissingApiKey };
  Kind kind = Kind::MissingApiKey;
  std::string text;
  // "openai error: {}", "audio io error: {}", "session already active",
  // "api key missing".
  std::string message() const;
};

class TranslationSession {
 public:
  // Errors: MissingApiKey for an empty key (nothing is started).
  static std::expected<TranslationSession, SessionError> start(SessionConfig config, std::string api_key,
                                                               std::string safety_identifier,
                                                               OpenAiRealtimeOptions options = {});

  // Waits for the client's thread; returns the id.
  std::string stop() &&;

  const std::string& id() const { return state_->id; }
  const SessionConfig& config() const { return state_->config; }
  // A copy of the sending end of the audio channel.
  util::Sender<AudioChunk> audio_tx() const { return state_->audio_tx; }
  // The event channel's receiving end; nullopt once taken.
  std::optional<util::Receiver<TranslationEvent>> take_events();
  // Waits until connecting has ended: success once the service took the
  // session, else why not ("WebSocket connection failed after <n>
  // attempts: <last>", "session.update send: <>", "cancelled while
  // connecting"). Any thread; may be called again and answers the same.
  // The error keeps the client's kind (a refused key, no answer).
  std::expected<void, CommandError> wait_connected() const;

  ~TranslationSession();  // as stop when not stopped
  TranslationSession(TranslationSession&&) noexcept = default;
  TranslationSession& operator=(TranslationSession&&) noexcept = default;

 private:
  struct State {
    std::string id;
    SessionConfig config;
    std::shared_ptr<CancelFlag> cancel;
    util::Sender<AudioChunk> audio_tx;
    std::optional<util::Receiver<TranslationEvent>> events;
    std::thread client;
    struct Connect {
      std::mutex mutex;
      std::condition_variable changed;
      std::optional<std::expected<void, CommandError>> result;
      void report(const std::expected<void, CommandError>& how);
    };
    std::shared_ptr<Connect> connect = std::make_shared<Connect>();
    State(util::Sender<AudioChunk> tx) : audio_tx(std::move(tx)) {}
  };
  explicit TranslationSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
  std::unique_ptr<State> state_;
};

}  // namespace quil::translation
