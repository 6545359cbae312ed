#include "translation/session.hpp"

#include <fmt/format.h>

#include "util/thread_name.hpp"
#include "util/uuid.hpp"

namespace quil::translation {

std::string SessionError::message() const {
  switch (kind) {
    case Kind::OpenAi: return fmt::format("openai error: {}", text);
    case Kind::AudioIo: return fmt::format("audio io error: {}", text);
    case Kind::AlreadyActive: return "session already active";
    case Kind::MissingApiKey: return "api key missing";
  }
  return text;
}

std::expected<TranslationSession, SessionError> TranslationSession::start(SessionConfig config, std::string api_key,
                                                                          std::string safety_identifier,
                                                                          OpenAiRealtimeOptions options) {
  if (api_key.empty()) return std::unexpected(SessionError{SessionError::Kind::MissingApiKey, {}});
  auto [audio_tx, audio_rx] = util::make_channel<AudioChunk>(kSessionChannelCapacity);
  auto [event_tx, event_rx] = util::make_channel<TranslationEvent>(kSessionChannelCapacity);
  auto state = std::make_unique<State>(std::move(audio_tx));
  state->id = util::new_uuid_v4();
  state->config = std::move(config);
  state->cancel = std::make_shared<CancelFlag>();
  state->events.emplace(std::move(event_rx));
  OpenAiRealtimeClient client(state->id, state->config.target_lang, std::move(api_key), std::move(safety_identifier),
                              std::move(options));
  state->client = std::thread([client = std::move(client), audio = std::move(audio_rx), events = std::move(event_tx),
                               cancel = state->cancel, connect = state->connect]() mutable {
    util::name_this_thread("quil-rt-client");
    auto ran = std::move(client).run(std::move(audio), events, cancel,
                                     [connect](const std::expected<void, CommandError>& how) { connect->report(how); });
    if (!ran) (void)events.send(TranslationError{ran.error().text(), ran.error().kind});
    // A client that ended without saying (it always says) still frees a waiter.
    connect->report(std::unexpected(ran ? CommandError("ended before connecting") : ran.error()));
  });
  return TranslationSession(std::move(state));
}

void TranslationSession::State::Connect::report(const std::expected<void, CommandError>& how) {
  {
    std::lock_guard lock(mutex);
    if (result) return;  // the first report stands
    result = how;
  }
  changed.notify_all();
}

std::expected<void, CommandError> TranslationSession::wait_connected() const {
  auto& connect = *state_->connect;
  std::unique_lock lock(connect.mutex);
  connect.changed.wait(lock, [&] { return connect.result.has_value(); });
  return *connect.result;
}

std::optional<util::Receiver<TranslationEvent>> TranslationSession::take_events() {
  auto events = std::move(state_->events);
  state_->events.reset();
  return events;
}

std::string TranslationSession::stop() && {
  auto state = std::move(state_);
  state->cancel->set();
  state->audio_tx.close();
  // The consumer's end goes first when it was never taken, so a client
  // waiting for room on the event channel is released.
  state->events.reset();
  if (state->client.joinable()) state->client.join();
  return state->id;
}

TranslationSession::~TranslationSession() {
  if (state_) std::move(*this).stop();
}

}  // namespace quil::translation
