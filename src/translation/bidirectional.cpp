#include "translation/bidirectional.hpp"

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/thread_name.hpp"
#include "util/uuid.hpp"

namespace quil::translation {
namespace {

auto bidi_log() { return util::logger("quil::translation::bidirectional"); }

// The next event, or nullopt when the events ended or stop was requested.
std::optional<TranslationEvent> next_event(util::Receiver<TranslationEvent>& events, CancelFlag& stop,
                                           const std::shared_ptr<Waiter>& waiter) {
  for (;;) {
    waiter->wait([&] { return stop.is_set() || events.ready(); });
    if (stop.is_set()) return std::nullopt;
    if (auto event = events.try_recv()) return event;
    if (events.closed()) return std::nullopt;
  }
}

// Hands a text event to the sink; false for every other event.
bool pass_text(const TranslationEvent& event, LiveText::Direction direction, const LiveTextSink& text) {
  LiveText piece{direction, LiveText::Kind::Source, {}};
  if (auto* source = std::get_if<InputTranscriptDelta>(&event)) {
    piece.delta = source->text;
  } else if (auto* target = std::get_if<OutputTranscriptDelta>(&event)) {
    piece.kind = LiveText::Kind::Target;
    piece.delta = target->text;
  } else {
    return false;
  }
  if (text) text(piece);
  return true;
}

void release_lease(LeaseSlot& slot, audio::VirtualMicState& mic_state, const char* what) {
  std::unique_ptr<IpcLease> lease;
  {
    std::lock_guard lock(slot.mutex);
    lease = std::move(slot.lease);
  }
  if (!lease) return;
  if (auto released = IpcLease::release(std::move(lease), mic_state); !released) {
    bidi_log()->warn("{}: {}", what, released.error().message());
  }
}

void stop_playback(PlaybackSlot& slot, const char* what) {
  std::unique_ptr<pal::AudioPlayback> playback;
  {
    std::lock_guard lock(slot.mutex);
    playback = std::move(slot.playback);
  }
  if (!playback) return;
  if (auto stopped = playback->stop(); !stopped) bidi_log()->warn("{}: {}", what, stopped.error().message());
}

}  // namespace

std::string BidirectionalError::message() const {
  if (kind == Kind::Session) return fmt::format("session error: {}", root.message());
  if (kind == Kind::Connect) {
    return fmt::format("翻訳サービスに接続できませんでした（{}）: {}",
                       context == "speaker" ? "あなたの声の翻訳" : "相手の声の翻訳", root.text);
  }
  return fmt::format("rollback after partial start: {} (root cause: session error: {})", context, root.message());
}

void run_speaker_routing(util::Receiver<TranslationEvent> events, CancelFlag& stop, LeaseSlot& lease,
                         const LiveTextSink& text) {
  auto resampler = make_resampler_24_to_48();
  if (!resampler) {
    bidi_log()->error("speaker routing: failed to build resampler: {}", resampler.error().message());
    return;
  }
  auto waiter = std::make_shared<Waiter>();
  events.on_ready(Waiter::hook(waiter));
  stop.add(waiter);
  const size_t chunk = resampler->chunk();
  std::vector<float> input;
  input.reserve(chunk * 2);
  std::vector<float> output;
  output.reserve(ipc::kRingFrameSamples * 12);
  while (auto event = next_event(events, stop, waiter)) {
    if (pass_text(*event, LiveText::Direction::Speaker, text)) continue;
    auto* audio = std::get_if<OutputAudioDelta>(&*event);
    if (!audio) continue;
    for (int16_t s : samples_from_le_bytes(audio->audio)) input.push_back(from_i16(s));
    size_t taken = 0;
    while (input.size() - taken >= chunk) {
      auto resampled = resampler->process_mono(std::span<const float>(input.data() + taken, chunk));
      taken += chunk;
      if (!resampled) {
        bidi_log()->error("speaker routing: resample failed: {}", resampled.error().message());
        continue;
      }
      output.insert(output.end(), resampled->begin(), resampled->end());
      size_t framed = 0;
      while (output.size() - framed >= ipc::kRingFrameSamples) {
        std::span<const float> frame(output.data() + framed, ipc::kRingFrameSamples);
        framed += ipc::kRingFrameSamples;
        std::lock_guard lock(lease.mutex);
        if (lease.lease && !lease.lease->write_frame(frame)) {
          bidi_log()->trace("speaker routing: IPC buffer full, frame dropped");
        }
      }
      output.erase(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(framed));
    }
    input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(taken));
  }
  bidi_log()->debug("speaker routing task exited");
}

void run_listener_routing(util::Receiver<TranslationEvent> events, CancelFlag& stop, PlaybackSlot& playback,
                          const LiveTextSink& text) {
  auto waiter = std::make_shared<Waiter>();
  events.on_ready(Waiter::hook(waiter));
  stop.add(waiter);
  const uint32_t rate = playback.rate;
  std::optional<SincResampler> resampler;
  if (rate != kServiceRate && rate != 0) {
    auto built = SincResampler::make_sinc_fixed_in(static_cast<double>(rate) / kServiceRate, 2'400);
    if (!built) {
      bidi_log()->error("listener routing: failed to build resampler: {}", built.error().message());
      return;  // never played at the wrong speed
    }
    resampler.emplace(std::move(*built));
  }
  std::vector<float> pending;
  auto play = [&](std::span<const int16_t> samples) {
    std::lock_guard lock(playback.mutex);
    if (!playback.playback) return;
    if (auto written = playback.playback->write_chunk(samples, resampler ? rate : kServiceRate); !written) {
      bidi_log()->warn("listener routing: playback write_chunk failed: {}", written.error().message());
    }
  };
  while (auto event = next_event(events, stop, waiter)) {
    if (pass_text(*event, LiveText::Direction::Listener, text)) continue;
    auto* audio = std::get_if<OutputAudioDelta>(&*event);
    if (!audio) continue;
    const auto samples = samples_from_le_bytes(audio->audio);
    if (!resampler) {
      play(samples);
      continue;
    }
    for (int16_t s : samples) pending.push_back(from_i16(s));
    size_t taken = 0;
    while (pending.size() - taken >= resampler->chunk()) {
      auto resampled = resampler->process_mono(std::span<const float>(pending.data() + taken, resampler->chunk()));
      taken += resampler->chunk();
      if (!resampled) {
        bidi_log()->error("listener routing: resample failed: {}", resampled.error().message());
        continue;
      }
      play(to_i16(*resampled));
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(taken));
  }
  bidi_log()->debug("listener routing task exited");
}

std::expected<std::unique_ptr<BidirectionalSession>, BidirectionalError> BidirectionalSession::start(
    BidirectionalConfig config, const std::string& api_key, const std::string& safety_identifier,
    std::unique_ptr<IpcLease> lease, std::unique_ptr<pal::AudioPlayback> playback, uint32_t playback_rate,
    audio::VirtualMicState& mic_state, const OpenAiRealtimeOptions& options, LiveTextSink text) {
  std::unique_ptr<BidirectionalSession> s(new BidirectionalSession());
  s->id_ = util::new_uuid_v4();
  s->lease_ = std::make_shared<LeaseSlot>();
  s->lease_->lease = std::move(lease);
  s->playback_ = std::make_shared<PlaybackSlot>();
  s->playback_->playback = std::move(playback);
  s->playback_->rate = playback_rate;

  auto speaker = TranslationSession::start({config.counterpart_lang}, api_key, safety_identifier, options);
  if (!speaker) {
    stop_playback(*s->playback_, "bidirectional: rollback failed to stop playback after speaker start error");
    release_lease(*s->lease_, mic_state, "bidirectional: ipc lease release failed");
    return std::unexpected(BidirectionalError{BidirectionalError::Kind::Session, speaker.error(), {}});
  }
  auto listener = TranslationSession::start({config.user_lang}, api_key, safety_identifier, options);
  if (!listener) {
    std::move(*speaker).stop();
    stop_playback(*s->playback_, "bidirectional: rollback failed to stop playback after listener start error");
    release_lease(*s->lease_, mic_state, "bidirectional: ipc lease release failed");
    return std::unexpected(
        BidirectionalError{BidirectionalError::Kind::Rollback, listener.error(), "listener start failed"});
  }
  // A run exists only once both directions reach the service; the first
  // to fail ends both at once (the stop cancels the other's connect).
  for (auto [session, direction] : {std::pair{&*speaker, "speaker"}, std::pair{&*listener, "listener"}}) {
    auto connected = session->wait_connected();
    if (connected) continue;
    bidi_log()->warn("bidirectional: {} session could not connect: {}", direction, connected.error().text());
    std::move(*speaker).stop();
    std::move(*listener).stop();
    stop_playback(*s->playback_, "bidirectional: rollback failed to stop playback after connect error");
    release_lease(*s->lease_, mic_state, "bidirectional: ipc lease release failed");
    return std::unexpected(BidirectionalError{BidirectionalError::Kind::Connect,
                                              SessionError{SessionError::Kind::OpenAi, connected.error().text()},
                                              direction, connected.error().kind});
  }
  auto speaker_events = speaker->take_events();
  auto listener_events = listener->take_events();
  s->speaker_.emplace(std::move(*speaker));
  s->listener_.emplace(std::move(*listener));
  s->config_ = std::move(config);
  s->speaker_task_ = std::thread([events = std::move(*speaker_events), stop = s->stop_requested_,
                                  lease_slot = s->lease_, text]() mutable {
    util::name_this_thread("quil-rt-speaker");
    run_speaker_routing(std::move(events), *stop, *lease_slot, text);
  });
  s->listener_task_ = std::thread([events = std::move(*listener_events), stop = s->stop_requested_,
                                   playback_slot = s->playback_, text = std::move(text)]() mutable {
    util::name_this_thread("quil-rt-listen");
    run_listener_routing(std::move(events), *stop, *playback_slot, text);
  });
  return s;
}

BidirectionalSummary BidirectionalSession::stop(std::unique_ptr<BidirectionalSession> session,
                                                audio::VirtualMicState& mic_state) {
  BidirectionalSession& s = *session;
  s.stop_requested_->set();
  if (s.speaker_task_.joinable()) s.speaker_task_.join();
  if (s.listener_task_.joinable()) s.listener_task_.join();
  BidirectionalSummary summary;
  if (s.speaker_) summary.speaker = std::move(*s.speaker_).stop();
  s.speaker_.reset();
  if (s.listener_) summary.listener = std::move(*s.listener_).stop();
  s.listener_.reset();
  stop_playback(*s.playback_, "bidirectional: playback stop failed");
  release_lease(*s.lease_, mic_state, "bidirectional: ipc lease release failed");
  return summary;
}

BidirectionalSession::~BidirectionalSession() {
  stop_requested_->set();
  if (speaker_task_.joinable()) speaker_task_.join();
  if (listener_task_.joinable()) listener_task_.join();
}

}  // namespace quil::translation
