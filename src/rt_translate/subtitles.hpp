// Speak-and-translate subtitles: the default microphone streams to the
// Soniox realtime service in one-way translation mode (source -> target),
// and the pages get the recognised text ("rt-translate://source", every
// result) and the finished translations ("rt-translate://target", final
// translated results). Nothing is played or stored. At most one session;
// it holds the live-microphone lock, so voice typing and subtitles exclude
// each other.
//
// start answers only once the service accepted the connection: a service
// that cannot be reached, or does not answer within the connect time-out,
// fails the start (the lock is released, nothing stays registered) and the
// pages also get "rt-translate://error" with the start's error text. A start
// asked for while another is still connecting answers "rt-translate is
// already running" at once instead of waiting for it. A connection that ends later, not by stop, removes
// the session, releases the lock and emits "rt-translate://error" with a
// text. Capture: the device's rate and channels, mono, gain x4, resampled
// to 16 kHz, sent as 16-bit chunks without waiting (a full channel drops
// the chunk).
//
// The copy of what was sent ("rt-translate-sent.wav", 16 kHz mono) is
// written at stop only when QUIL_RT_TRANSLATE_DUMP=1, into the private
// folder <XDG_RUNTIME_DIR or the temporary folder>/quil-<uid> (0700) as a
// 0600 file, keeping the first 120 s.
//
// Thread-safe: start and stop are serialised by the state's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "asr/soniox.hpp"
#include "command/events.hpp"
#include "pal/audio_system.hpp"
#include "util/error_kind.hpp"
#include "security/key_manager.hpp"

namespace quil::rt_translate {

struct SubtitleServices {
  std::shared_ptr<pal::AudioSystem> audio;
  asr::SonioxOptions soniox;
  std::optional<std::string> dump_folder;  // set: the debug copy goes there (tests)
  // How long start waits for the service to take the session.
  std::chrono::milliseconds connect_timeout{10'000};
};

class RtTranslateState {
 public:
  explicit RtTranslateState(SubtitleServices services);
  ~RtTranslateState();
  // Errors: "rt-translate is already running", the mic lock's text,
  // "SONIOX_API_KEY not set", "rt-translate: failed to start streaming: {}",
  // "rt-translate: failed to connect: the service could not be reached",
  // "rt-translate: failed to connect: no answer within <n> ms".
  std::expected<void, CommandError> start(const std::string& source, const std::string& target,
                                         const security::KeyManager& keys, EventSink& events);
  // Always succeeds; without a session it only logs a warning.
  void stop();
  bool running() const;
  // The languages of the running session, for a page opened mid-session.
  struct Languages {
    std::string source, target;
  };
  std::optional<Languages> languages() const;

  struct Session;

 private:
  SubtitleServices services_;
  std::mutex operation_;
  std::atomic<bool> starting_{false};  // a start is under way
  std::shared_ptr<std::mutex> slot_mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::shared_ptr<Session>> slot_ = std::make_shared<std::shared_ptr<Session>>();
};

// The folder for the debug copy: <XDG_RUNTIME_DIR or temp>/quil-<uid>,
// created 0700; an error when it exists as something else or is not ours.
std::expected<std::string, std::string> private_dump_folder();

}  // namespace quil::rt_translate
