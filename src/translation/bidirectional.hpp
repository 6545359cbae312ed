// BidirectionalSession: one running two-way translation. It owns two
// translation sessions and routes each one's translated speech:
//
//   speaker   the user's voice -> counterpart_lang; its speech, 24 kHz, is
//             resampled to 48 kHz and written in 480-sample frames into
//             the virtual-microphone ring through the lease
//   listener  the counterpart's voice -> user_lang; its speech, 24 kHz,
//             is played on the user's output device, resampled to the rate
//             the device plays at (the playback does not resample, so 24 kHz
//             samples handed to a 48 kHz device would sound twice as fast)
//
// The session captures nothing itself: user_mic_input and
// system_audio_input are the two sessions' audio inputs, which the
// manager connects to the capture sources. The recognised and translated
// text of each direction goes to the live-text sink as it arrives, so the
// pages can show both sides of the call; error events are read and
// discarded. Each route runs on a thread of its own ("quil-rt-speaker",
// "quil-rt-listen") and waits for its next event or the stop request
// together, so stop never waits on a silent call.
//
// start and stop block their caller; one owner at a time.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "audio/virtual_mic.hpp"
#include "pal/services.hpp"
#include "translation/ipc_writer.hpp"
#include "translation/resample.hpp"
#include "translation/session.hpp"
#include "util/error_kind.hpp"

namespace quil::translation {


struct BidirectionalConfig {
  std::string user_lang;
  std::string counterpart_lang;
};

struct BidirectionalSummary {
  std::string speaker;   // the speaker session's id
  std::string listener;  // the listener session's id
};

struct BidirectionalError {
  // Connect: a direction's session could not reach the service (refused,
  // an upgrade answered with an HTTP error, no answer within the connect
  // time-out); root.text is why.
  enum class Kind { Session, Rollback, Connect };
  Kind kind = Kind::Session;
  SessionError root;
  std::string context;  // Rollback; Connect: "speaker" or "listener"
  // Connect: what kind of failure the last attempt was (a refused key, a
  // rate limit, no answer); Other when the client did not say.
  ErrorKind cause = ErrorKind::Other;
  // "session error: {}", "rollback after partial start: {} (root cause:
  // session error: {})", or for Connect, said to the user as it is:
  // "翻訳サービスに接続できませんでした（あなたの声|相手の声の翻訳）: {}".
  std::string message() const;
};

// One piece of text as the service sends it: a delta that continues the
// direction's recognised speech (Source) or its translation (Target).
struct LiveText {
  enum class Direction { Speaker, Listener };
  enum class Kind { Source, Target };
  Direction direction = Direction::Speaker;
  Kind kind = Kind::Source;
  std::string delta;
};
// Called on a route's thread for each piece, in the order they came; must
// be quick and thread-safe (both routes call it). May be empty.
using LiveTextSink = std::function<void(const LiveText&)>;

// The lease and the playback, each shared by the session and one route.
struct LeaseSlot {
  std::mutex mutex;
  std::unique_ptr<IpcLease> lease;
};
struct PlaybackSlot {
  std::mutex mutex;
  std::unique_ptr<pal::AudioPlayback> playback;
  uint32_t rate = kServiceRate;  // what the playback plays at; chunks are written at it
};

class BidirectionalSession {
 public:
  // Takes over the lease and the started playback, also on failure (the
  // playback is stopped and the lease released then). Returns once both
  // directions are connected to the service, which they do side by side;
  // when either cannot connect, both are stopped and nothing stays running.
  static std::expected<std::unique_ptr<BidirectionalSession>, BidirectionalError> start(
      BidirectionalConfig config, const std::string& api_key, const std::string& safety_identifier,
      std::unique_ptr<IpcLease> lease, std::unique_ptr<pal::AudioPlayback> playback, uint32_t playback_rate,
      audio::VirtualMicState& mic_state, const OpenAiRealtimeOptions& options = {}, LiveTextSink text = {});

  util::Sender<AudioChunk> user_mic_input() const { return speaker_->audio_tx(); }
  util::Sender<AudioChunk> system_audio_input() const { return listener_->audio_tx(); }
  const std::string& id() const { return id_; }

  // Ends both routes, stops both sessions and the playback, and releases
  // the lease (which restarts the virtual-microphone daemon when it ran).
  static BidirectionalSummary stop(std::unique_ptr<BidirectionalSession> session, audio::VirtualMicState& mic_state);

  ~BidirectionalSession();

 private:
  BidirectionalSession() = default;
  BidirectionalConfig config_;
  std::string id_;
  std::optional<TranslationSession> speaker_;
  std::optional<TranslationSession> listener_;
  std::shared_ptr<LeaseSlot> lease_;
  std::shared_ptr<PlaybackSlot> playback_;
  std::shared_ptr<CancelFlag> stop_requested_ = std::make_shared<CancelFlag>();
  std::thread speaker_task_;
  std::thread listener_task_;
};

// The routes' bodies, for the session and its tests: each ends when its
// events end or stop is requested.
void run_speaker_routing(util::Receiver<TranslationEvent> events, CancelFlag& stop, LeaseSlot& lease,
                         const LiveTextSink& text = {});
void run_listener_routing(util::Receiver<TranslationEvent> events, CancelFlag& stop, PlaybackSlot& playback,
                          const LiveTextSink& text = {});

}  // namespace quil::translation
