#include "translation/manager.hpp"

#include <openssl/sha.h>

#include <fmt/format.h>

#include "pal/audio_output.hpp"
#include "pal/platform.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace quil::translation {
namespace {

auto mgr_log() { return util::logger("quil::translation::manager"); }

// The key under the feature's own name, else the OpenAI key the rest of
// the application uses.
std::expected<std::optional<std::string>, std::string> find_key(security::KeyManagerState& keys) {
  auto held = keys.lock();
  if (!held) return std::unexpected(held.error().message());
  for (const char* name : {"openai", "openai_api_key"}) {
    auto key = (*held)->get_key(name);
    if (!key) return std::unexpected(key.error());
    if (*key) return key;
  }
  return std::optional<std::string>{};
}

LiveTextSink text_to_pages(EventSink* events) {
  if (!events) return {};
  return [events](const LiveText& piece) {
    const char* direction = piece.direction == LiveText::Direction::Speaker ? "speaker" : "listener";
    events->emit(piece.kind == LiveText::Kind::Source ? kSourceTextEvent : kTargetTextEvent,
                 nlohmann::json{{"direction", direction}, {"text", piece.delta}});
  };
}

}  // namespace

std::expected<ListenerSource, std::string> parse_listener_source(const nlohmann::json& value) {
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    name = value.begin().key();
  } else {
    return std::unexpected("unknown variant, expected `system` or `quil_speaker`");
  }
  if (name == "system") return ListenerSource::System;
  if (name == "quil_speaker") return ListenerSource::QuilSpeaker;
  return std::unexpected(fmt::format("unknown variant `{}`, expected `system` or `quil_speaker`", name));
}

std::string hash_user_id(std::string_view user_id) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(user_id.data()), user_id.size(), digest);
  return util::hex_encode(std::span<const uint8_t>(digest));
}

BidirectionalManager::BidirectionalManager(ManagerServices services) : services_(std::move(services)) {
  if (!services_.playback && services_.audio) {
    services_.playback = [audio = services_.audio](uint32_t rate) -> std::unique_ptr<pal::AudioPlayback> {
      return std::make_unique<pal::DeviceAudioPlayback>(*audio, rate);
    };
  }
  if (!services_.output_rate) {
    services_.output_rate = [audio = services_.audio]() -> uint32_t {
      if (!audio) return kServiceRate;
      auto device = audio->default_output();
      if (!device || !*device || (**device).config.sample_rate == 0) return kServiceRate;
      return (**device).config.sample_rate;
    };
  }
  if (!services_.system_audio) {
    services_.system_audio = [audio = services_.audio]() -> std::unique_ptr<pal::SystemAudioCapture> {
      return std::make_unique<pal::LinuxSystemAudio>(audio);
    };
  }
  if (!services_.lease.ring_path) services_.lease = default_ipc_lease_services();
}

BidirectionalManager::~BidirectionalManager() {
  if (session_ && mic_state_) (void)stop(*mic_state_);
}

namespace {

// The device's playback at the rate it plays, started. The translated voice
// is resampled to that rate, so it keeps its own speed and pitch. The
// lease is given back when there is no playback.
struct StartedPlayback {
  std::unique_ptr<pal::AudioPlayback> playback;
  uint32_t rate = 0;
};

std::expected<StartedPlayback, CommandError> start_device_playback(const ManagerServices& services,
                                                                   std::unique_ptr<IpcLease>& lease,
                                                                   audio::VirtualMicState& mic) {
  const uint32_t playback_rate = services.output_rate();
  auto playback = services.playback ? services.playback(playback_rate) : nullptr;
  if (!playback) {
    (void)IpcLease::release(std::move(lease), mic);
    return std::unexpected("audio playback error: Not supported on this platform");
  }
  if (auto started = playback->start(); !started) {
    if (auto released = IpcLease::release(std::move(lease), mic); !released) {
      mgr_log()->warn("translation_start: lease release failed: {}", released.error().message());
    }
    return std::unexpected(fmt::format("audio playback error: {}", started.error().message()));
  }
  return StartedPlayback{std::move(playback), playback_rate};
}

// A session that could not start, with its kind. A service that answered
// the socket with a refusal (a key it does not take, a rate limit) keeps
// that kind; no answer at all is the network, which the pages also hear of.
CommandError session_start_failure(const BidirectionalError& error, EventSink* events) {
  const std::string text = error.message();
  const bool unreached = error.kind == BidirectionalError::Kind::Connect;
  const ErrorKind kind = !unreached                          ? ErrorKind::Other
                         : error.cause != ErrorKind::Other ? error.cause
                                                           : ErrorKind::Network;
  if (unreached && events) events->emit(kErrorEvent, nlohmann::json{{"message", text}, {"kind", error_kind_name(kind)}});
  return CommandError{kind, text};
}

// What feeds the listener's session: the Quil speaker's ring or the
// system's own sound.
struct ListenerFeed {
  std::unique_ptr<SystemAudioPump> pump;
  std::unique_ptr<QuilSpeakerReader> reader;
};

std::expected<ListenerFeed, std::string> start_listener_feed(const ManagerServices& services, ListenerSource source,
                                                             util::Sender<AudioChunk> input) {
  ListenerFeed feed;
  if (source == ListenerSource::QuilSpeaker) {
    feed.reader = std::make_unique<QuilSpeakerReader>();
    if (auto started = feed.reader->start(std::move(input), services.speaker_ring_path); !started) {
      return std::unexpected(fmt::format("quilspeaker reader error: {}", started.error()));
    }
  } else {
    feed.pump = std::make_unique<SystemAudioPump>(services.system_audio());
    if (auto started = feed.pump->start(std::move(input)); !started) {
      return std::unexpected(fmt::format("system audio pump error: {}", started.error()));
    }
  }
  return feed;
}

}  // namespace

std::expected<std::string, CommandError> BidirectionalManager::start(const StartRequest& request,
                                                                     security::KeyManagerState& keys,
                                                                     audio::VirtualMicState& mic, EventSink* events) {
  {
    // A second start never queues behind one that is still connecting.
    std::lock_guard lock(id_mutex_);
    if (starting_ || active_id_) return std::unexpected(CommandError{ErrorKind::Busy, "session already active"});
    starting_ = true;
  }
  struct StartingMark {
    BidirectionalManager& self;
    ~StartingMark() {
      std::lock_guard lock(self.id_mutex_);
      self.starting_ = false;
    }
  } starting{*this};
  std::lock_guard op(operation_);
  if (session_) return std::unexpected(CommandError{ErrorKind::Busy, "session already active"});
  auto key = find_key(keys);
  if (!key) return std::unexpected(fmt::format("keychain error: {}", key.error()));
  if (!*key) {
    return std::unexpected(CommandError{ErrorKind::NotConfigured, "openai api key missing — set via keychain command"});
  }
  const std::string safety = hash_user_id(request.user_id);

  auto lease = IpcLease::acquire(mic, services_.lease);
  if (!lease) return std::unexpected(lease.error().message());
  auto playback = start_device_playback(services_, *lease, mic);
  if (!playback) return std::unexpected(std::move(playback.error()));
  auto session = BidirectionalSession::start({request.user_lang, request.counterpart_lang}, **key, safety,
                                             std::move(*lease), std::move(playback->playback), playback->rate, mic,
                                             services_.realtime, text_to_pages(events));
  if (!session) return std::unexpected(session_start_failure(session.error(), events));

  auto mic_capture = std::make_unique<MicCapture>(*services_.audio);
  if (auto started = mic_capture->start((*session)->user_mic_input()); !started) {
    BidirectionalSession::stop(std::move(*session), mic);
    return std::unexpected(fmt::format("mic capture error: {}", started.error()));
  }
  auto feed = start_listener_feed(services_, request.source, (*session)->system_audio_input());
  if (!feed) {
    BidirectionalSession::stop(std::move(*session), mic);
    mic_capture->stop();
    return std::unexpected(std::move(feed.error()));
  }
  const std::string id = (*session)->id();
  session_ = std::move(*session);
  mic_capture_ = std::move(mic_capture);
  system_pump_ = std::move(feed->pump);
  speaker_reader_ = std::move(feed->reader);
  mic_state_ = &mic;
  {
    std::lock_guard lock(id_mutex_);
    active_id_ = id;
  }
  mgr_log()->info("translation: two-way run {} started", id);
  return id;
}

TranslationStatus BidirectionalManager::status() const {
  std::lock_guard lock(id_mutex_);
  return {active_id_.has_value(), active_id_};
}

std::expected<BidirectionalSummary, CommandError> BidirectionalManager::stop(audio::VirtualMicState& mic) {
  std::lock_guard op(operation_);
  if (mic_capture_) mic_capture_->stop();
  mic_capture_.reset();
  if (system_pump_) {
    if (auto stopped = system_pump_->stop(); !stopped) {
      mgr_log()->warn("translation_stop: system_pump stop failed: {}", stopped.error());
    }
  }
  system_pump_.reset();
  if (speaker_reader_) speaker_reader_->stop();
  speaker_reader_.reset();
  if (!session_) return std::unexpected(CommandError{ErrorKind::NotFound, "no active session"});
  auto summary = BidirectionalSession::stop(std::move(session_), mic);
  {
    std::lock_guard lock(id_mutex_);
    active_id_.reset();
  }
  mic_state_ = nullptr;
  return summary;
}

}  // namespace quil::translation
