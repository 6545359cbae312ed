#include "rt_translate/subtitles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "asr/mic_lock.hpp"
#include "translation/resample.hpp"
#include "util/log.hpp"
#include "util/owned_threads.hpp"
#include "util/thread_name.hpp"

namespace quil::rt_translate {
namespace {

auto rt_log() { return util::logger("quil::rt_translate"); }

constexpr uint32_t kSendRate = 16'000;
constexpr size_t kDumpLimit = 1'920'000;  // 120 s at 16 kHz

bool dump_enabled() {
  const char* value = std::getenv("QUIL_RT_TRANSLATE_DUMP");
  return value != nullptr && std::string_view(value) == "1";
}

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

// A 16 kHz mono 16-bit WAV, created 0600 (an existing file is replaced).
std::expected<void, std::string> write_wav_16khz_mono(const std::string& path, const std::vector<int16_t>& samples) {
  std::string data = "RIFF";
  put_u32(data, static_cast<uint32_t>(36 + 2 * samples.size()));
  data += "WAVEfmt ";
  put_u32(data, 16);
  put_u16(data, 1);
  put_u16(data, 1);
  put_u32(data, kSendRate);
  put_u32(data, kSendRate * 2);
  put_u16(data, 2);
  put_u16(data, 16);
  data += "data";
  put_u32(data, static_cast<uint32_t>(2 * samples.size()));
  for (int16_t s : samples) put_u16(data, static_cast<uint16_t>(s));
  (void)::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("create wav: {}", std::strerror(errno)));
  const ssize_t written = ::write(fd, data.data(), data.size());
  ::close(fd);
  if (written != static_cast<ssize_t>(data.size())) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

}  // namespace

struct RtTranslateState::Session {
  Languages languages;
  std::optional<asr::MicLockGuard> lock;
  std::atomic<bool> running{true};
  std::atomic<bool> stop_requested{false};
  std::atomic<uint64_t> sent{0}, dropped{0};
  std::mutex dump_mutex;
  std::vector<int16_t> dump;
  std::thread capture, forwarder;
  ~Session() {
    for (std::thread* t : {&capture, &forwarder}) {
      if (!t->joinable()) continue;
      if (t->get_id() == std::this_thread::get_id()) {
        // The forwarder letting go of its own session cannot wait for
        // itself: a helper thread joins it once it has returned, so it is
        // still joined before the application ends.
        auto own = std::make_shared<std::thread>(std::move(*t));
        auto started = util::helper_threads().start("quil-rt-join", [own](std::stop_token) { own->join(); });
        if (!started) own->detach();  // the application is ending; the process ends it
      } else {
        t->join();
      }
    }
  }
};

namespace {

// The microphone's samples at its rate -> 16 kHz 16-bit chunks.
struct Converter {
  translation::SincResampler resampler;
  std::vector<float> pending;
};

// The microphone's buffers to the recogniser: mixed to mono, raised,
// resampled to 16 kHz 16-bit chunks (and kept for the debug copy). A buffer
// that arrives while another is converted is dropped.
struct SubtitleMicFeed {
  struct Shared {
    std::mutex mutex;
    Converter converter;
    explicit Shared(Converter c) : converter(std::move(c)) {}
  };
  std::shared_ptr<Shared> shared;
  unsigned channels = 1;
  RtTranslateState::Session* session = nullptr;
  bool keep_dump = false;
  util::Sender<asr::AudioFrame> audio_tx;

  void operator()(std::span<const float> in) {
    RtTranslateState::Session& s = *session;
    if (!s.running.load()) return;
    std::unique_lock lock(shared->mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    std::vector<int16_t> out;
    for (size_t i = 0; i + channels <= in.size(); i += channels) {
      float sum = 0;
      for (unsigned c = 0; c < channels; ++c) sum += in[i + c];
      shared->converter.pending.push_back(std::clamp(sum / channels * 4.0f, -1.0f, 1.0f));
      if (shared->converter.pending.size() < shared->converter.resampler.chunk()) continue;
      auto resampled = shared->converter.resampler.process_mono(shared->converter.pending);
      shared->converter.pending.clear();
      if (resampled) {
        auto part = translation::to_i16(*resampled);
        out.insert(out.end(), part.begin(), part.end());
      }
    }
    if (out.empty()) return;
    if (keep_dump) {
      std::unique_lock dump(s.dump_mutex, std::try_to_lock);
      if (dump.owns_lock() && s.dump.size() < kDumpLimit) s.dump.insert(s.dump.end(), out.begin(), out.end());
    }
    if (audio_tx.try_send(asr::pcm_to_bytes(out)) == util::Sender<asr::AudioFrame>::TrySend::Sent) {
      ++s.sent;
    } else {
      ++s.dropped;
    }
  }
};

std::expected<void, std::string> run_mic_capture(pal::AudioSystem& audio, asr::SonioxSession& stream,
                                                 RtTranslateState::Session& s, bool keep_dump) {
  auto device = audio.default_input();
  if (!device || !*device) return std::unexpected("rt-translate: no audio input device available");
  const pal::InputConfig config = (**device).config;
  rt_log()->info("rt-translate: capturing at {}Hz {}ch {}", config.sample_rate, config.channels,
                 pal::sample_format_name(config.format));
  if (config.sample_rate == 0) return std::unexpected("rt-translate: failed to get default input config: rate 0");
  auto resampler = translation::SincResampler::make_sinc_fixed_in(static_cast<double>(kSendRate) / config.sample_rate,
                                                                   1'024);
  if (!resampler) return std::unexpected(resampler.error().message());
  SubtitleMicFeed deliver{
      .shared = std::make_shared<SubtitleMicFeed::Shared>(Converter{std::move(*resampler), {}}),
      .channels = std::max<unsigned>(config.channels, 1),
      .session = &s,
      .keep_dump = keep_dump,
      .audio_tx = stream.audio,
  };
  pal::InputCallbacks callbacks;
  callbacks.on_f32 = deliver;
  callbacks.on_i16 = [deliver](std::span<const int16_t> in) mutable {
    std::vector<float> floats;
    floats.reserve(in.size());
    for (int16_t v : in) floats.push_back(translation::from_i16(v));
    deliver(floats);
  };
  callbacks.on_error = [](const std::string& e) { rt_log()->error("rt-translate: audio input error: {}", e); };
  auto opened = audio.open_input(**device, callbacks);
  if (!opened) return std::unexpected(fmt::format("rt-translate: failed to build input stream: {}", opened.error().message()));
  if (auto started = (*opened)->start(); !started) {
    return std::unexpected(fmt::format("rt-translate: failed to start audio stream: {}", started.error().message()));
  }
  rt_log()->info("rt-translate: mic capture started ({}Hz → 16kHz)", config.sample_rate);
  while (s.running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  opened->reset();
  rt_log()->info("rt-translate: mic capture stopped");
  return {};
}

}  // namespace

std::expected<std::string, std::string> private_dump_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::filesystem::path base =
      runtime != nullptr && *runtime == '/' ? std::filesystem::path(runtime) : std::filesystem::temp_directory_path();
  const std::filesystem::path folder = base / fmt::format("quil-{}", ::getuid());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("create {}: {}", folder.string(), std::strerror(errno)));
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 0077) != 0) {
    return std::unexpected(fmt::format("refusing {}: not a private folder of this user", folder.string()));
  }
  return folder.string();
}

RtTranslateState::RtTranslateState(SubtitleServices services) : services_(std::move(services)) {}
RtTranslateState::~RtTranslateState() { stop(); }

bool RtTranslateState::running() const {
  std::lock_guard lock(*slot_mutex_);
  return *slot_ != nullptr;
}

std::optional<RtTranslateState::Languages> RtTranslateState::languages() const {
  std::lock_guard lock(*slot_mutex_);
  if (*slot_ == nullptr) return std::nullopt;
  return (*slot_)->languages;
}

namespace {

// Answers once the service took the session: a failure is the start's, and
// the pages hear of it as of a session the service ended.
std::expected<void, CommandError> await_session_taken(const asr::SonioxClient& client, asr::SonioxSession& stream,
                                                      std::chrono::milliseconds timeout, EventSink& events) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!client.connected() && !stream.results.ready() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!client.connected() && !stream.results.ready()) {
    const std::string text = fmt::format("rt-translate: failed to connect: no answer within {} ms", timeout.count());
    events.emit("rt-translate://error", text);
    return std::unexpected(CommandError{ErrorKind::Network, text});
  }
  if (!client.connected() && stream.results.closed()) {
    const std::string text = "rt-translate: failed to connect: the service could not be reached";
    events.emit("rt-translate://error", text);
    return std::unexpected(CommandError{ErrorKind::Network, text});
  }
  return {};
}

// The forwarding thread: the service's results to the pages until a stop.
// When the service goes away without a stop, the session ends here: it
// leaves the slot and lets the microphone go.
void forward_subtitles(util::Receiver<asr::TranscriptResult>& results, const std::weak_ptr<RtTranslateState::Session>& weak,
                       std::shared_ptr<RtTranslateState::Session>& slot, std::mutex& slot_mutex, EventSink& events) {
  util::name_this_thread("quil-rt-sub-fwd");
  for (;;) {
    auto s = weak.lock();
    if (!s || s->stop_requested.load()) return;
    auto result = results.recv_for(std::chrono::milliseconds(20));
    if (result) {
      if (!result->is_translation) {
        events.emit("rt-translate://source", result->text);
      } else if (result->is_final) {
        events.emit("rt-translate://target", result->text);
      }
      continue;
    }
    if (!results.closed()) continue;
    rt_log()->warn("rt-translate: transcript channel closed");
    s->running.store(false);
    {
      std::lock_guard lock(slot_mutex);
      if (slot == s) slot.reset();
    }
    s->lock.reset();
    events.emit("rt-translate://error", "rt-translate: the connection to the service ended");
    return;
  }
}

}  // namespace

std::expected<void, CommandError> RtTranslateState::start(const std::string& source, const std::string& target,
                                                         const security::KeyManager& keys, EventSink& events) {
  // A second start never queues behind one that is still connecting.
  if (starting_.exchange(true)) return std::unexpected(CommandError{ErrorKind::Busy, "rt-translate is already running"});
  struct StartingMark {
    std::atomic<bool>& flag;
    ~StartingMark() { flag.store(false); }
  } starting{starting_};
  std::lock_guard op(operation_);
  if (running()) return std::unexpected(CommandError{ErrorKind::Busy, "rt-translate is already running"});
  auto lock = asr::acquire_mic_streaming_lock();
  // Voice typing holding the microphone is something else holding it, not
  // the subtitles already running.
  if (!lock) return std::unexpected(CommandError{ErrorKind::Conflict, lock.error()});
  auto client = asr::SonioxClient::from_keychain_or_env(keys, services_.soniox);
  if (!client) return std::unexpected(CommandError{ErrorKind::NotConfigured, "SONIOX_API_KEY not set"});
  auto stream = client->start_streaming_for_translation(source, target);
  if (!stream) {
    return std::unexpected(CommandError{ErrorKind::Network, fmt::format("rt-translate: failed to start streaming: {}",
                                                                        stream.error().message())});
  }
  if (auto taken = await_session_taken(*client, *stream, services_.connect_timeout, events); !taken) {
    return std::unexpected(std::move(taken.error()));
  }
  rt_log()->info("rt-translate: session started ({} → {})", source, target);

  auto session = std::make_shared<Session>();
  session->languages = {source, target};
  session->lock.emplace(std::move(*lock));
  const bool keep_dump = dump_enabled() || services_.dump_folder.has_value();
  if (keep_dump) session->dump.reserve(960'000);
  auto shared_stream = std::make_shared<asr::SonioxSession>(std::move(*stream));
  session->capture = std::thread([audio = services_.audio, shared_stream, s = session.get(), keep_dump] {
    util::name_this_thread("quil-rt-sub-mic");
    if (!audio) return;
    if (auto ran = run_mic_capture(*audio, *shared_stream, *s, keep_dump); !ran) {
      rt_log()->error("rt-translate: mic capture error: {}", ran.error());
    }
    shared_stream->audio.close();
  });
  session->forwarder = std::thread([shared_stream, weak = std::weak_ptr<Session>(session), slot = slot_,
                                    slot_mutex = slot_mutex_, &events] {
    forward_subtitles(shared_stream->results, weak, *slot, *slot_mutex, events);
  });
  std::lock_guard held(*slot_mutex_);
  *slot_ = std::move(session);
  return {};
}

void RtTranslateState::stop() {
  std::lock_guard op(operation_);
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(*slot_mutex_);
    session = std::move(*slot_);
    slot_->reset();
  }
  if (!session) {
    rt_log()->warn("rt_translate_stop called but no session is active");
    return;
  }
  session->stop_requested.store(true);
  session->running.store(false);
  if (session->capture.joinable()) session->capture.join();
  if (session->forwarder.joinable()) session->forwarder.join();
  session->lock.reset();
  rt_log()->info("rt-translate: session stopped");
  if (dump_enabled() || services_.dump_folder) {
    auto folder = services_.dump_folder ? std::expected<std::string, std::string>(*services_.dump_folder) : private_dump_folder();
    if (!folder) {
      rt_log()->warn("rt-translate: WAV dump failed: {}", folder.error());
      return;
    }
    std::lock_guard dump(session->dump_mutex);
    const std::string path = *folder + "/rt-translate-sent.wav";
    if (auto written = write_wav_16khz_mono(path, session->dump); !written) {
      rt_log()->warn("rt-translate: WAV dump failed: {}", written.error());
    } else {
      rt_log()->info("rt-translate: dumped {} samples ({:.1f}s) → {}", session->dump.size(),
                     static_cast<double>(session->dump.size()) / kSendRate, path);
    }
  }
}

}  // namespace quil::rt_translate
