#include "audio/playback.hpp"

#include <limits>

#include <atomic>
#include <cmath>
#include <future>
#include <stdexcept>
#include <system_error>
#include <variant>
#include <vector>

#include "audio/decoder.hpp"
#include "audio/rate_converter.hpp"
#include "command/command.hpp"
#include "pal/audio_output.hpp"
#include "pal/audio_system.hpp"
#include "util/channel.hpp"
#include "util/log.hpp"
#include "util/spsc_ring.hpp"
#include "util/thread_name.hpp"

namespace quil::audio {

// The messages to the playback thread.
struct AudioCmd {
  struct Play {
    std::string path;
    float speed;
  };
  struct Toggle {
    std::promise<bool> reply;  // true: playing afterwards
  };
  struct Seek {
    std::promise<std::expected<void, std::string>> reply;
    std::string path;
    double position;  // seconds from the start of the file
    float speed;
    bool playing;
  };
  struct SetSpeed {
    float speed;
  };
  struct Stop {};
  std::variant<Play, Toggle, Seek, SetSpeed, Stop> body;
};

namespace {

std::shared_ptr<spdlog::logger> playback_log() { return util::logger("quil::audio::playback"); }

constexpr double kPlaybackQueueSeconds = 0.3;
constexpr auto kPlaybackFeedInterval = std::chrono::milliseconds(20);
constexpr size_t kPlaybackDecodeFrames = 1024;
// Beyond this the resampler's filters grow without bound.
constexpr float kPlaybackMaxSpeed = 16.0f;

// What the device's callback shares with the playback thread.
struct SinkShared {
  explicit SinkShared(size_t capacity) : queue(capacity) {}
  util::SpscRing<float> queue;  // device-rate mono samples; the thread pushes, the callback pops
  std::atomic<bool> paused{false};
};

// The device's callback: pops a sample a frame; silence while paused or
// when the queue runs dry. No lock, no allocation.
template <class Sample>
void play_from_queue(SinkShared& sink, std::span<Sample> block, uint16_t channels) {
  if (sink.paused.load(std::memory_order_acquire)) return;
  float mono[256];
  const size_t frames = block.size() / channels;
  for (size_t done = 0; done < frames;) {
    const size_t want = std::min<size_t>(std::size(mono), frames - done);
    const size_t got = sink.queue.pop(std::span(mono, want));
    pal::spread_mono(std::span<const float>(mono, got), block.subspan(done * channels, got * channels), channels);
    done += got;
    if (got < want) return;
  }
}

// One playback: the output stream and what feeds it. Owned by the thread.
class ActiveOutput {
 public:
  ActiveOutput(std::shared_ptr<SinkShared> sink, std::unique_ptr<AudioDecoder> decoder, uint32_t device_rate)
      : sink_(std::move(sink)), decoder_(std::move(decoder)), device_rate_(device_rate), block_(kPlaybackDecodeFrames) {}

  SinkShared& sink() { return *sink_; }
  void attach(std::unique_ptr<pal::OutputStream> stream) { stream_ = std::move(stream); }
  pal::OutputStream& stream() { return *stream_; }

  // Takes a new factor for what is decoded from now on. A factor that is
  // not a positive number up to kPlaybackMaxSpeed, or that the resampler
  // refuses, keeps the previous one (1.0 at first).
  void set_speed(float speed) {
    if (!(speed > 0.0f && speed <= kPlaybackMaxSpeed)) {
      playback_log()->warn("playback: speed {} ignored, keeping {}", speed, speed_);
      if (!converter_) make_converter(1.0f);
      return;
    }
    if (!make_converter(speed) && !converter_) make_converter(1.0f);
  }

  // Whether more audio is to come from the file.
  bool feeding() const { return !ended_ || pending_at_ < pending_.size(); }

  // Decodes and converts until the queue is full or the file ends.
  void top_up() {
    while (feeding()) {
      if (pending_at_ < pending_.size()) {
        pending_at_ += sink_->queue.push(std::span<const float>(pending_).subspan(pending_at_));
        if (pending_at_ < pending_.size()) return;  // full
      }
      pending_.clear();
      pending_at_ = 0;
      if (ended_) return;
      auto got = decoder_->read_mono(block_);
      if (!got) playback_log()->error("playback decode failed: {}", got.error());
      if (!got || *got == 0) {
        converter_->flush(pending_);
        ended_ = true;
        continue;
      }
      converter_->process(std::span<const float>(block_).first(*got), pending_);
    }
  }

 private:
  bool make_converter(float speed) {
    // The factor scales the file's rate, so tempo and pitch change together.
    const double in_rate = std::trunc(static_cast<double>(decoder_->sample_rate()) * speed);
    auto converter = RateConverter::create(in_rate, device_rate_);
    if (!converter) {
      playback_log()->warn("playback: speed {} ignored: {}", speed, converter.error());
      return false;
    }
    converter_ = std::move(*converter);
    speed_ = speed;
    return true;
  }

  std::shared_ptr<SinkShared> sink_;
  std::unique_ptr<AudioDecoder> decoder_;
  std::unique_ptr<RateConverter> converter_;
  uint32_t device_rate_;
  float speed_ = 1.0f;
  std::vector<float> block_;
  std::vector<float> pending_;  // converted, not yet queued
  size_t pending_at_ = 0;
  bool ended_ = false;
  std::unique_ptr<pal::OutputStream> stream_;  // declared last: stops before the rest goes
};

struct PlaybackContext {
  pal::AudioSystem& audio;
  const recordings::RecordingFolders& folders;
};

// One playback of the file at path from start_secs (zero, negative and NaN
// mean the start), playing or paused. Errors: "Audio output: {e}",
// "Cannot open file: {e}", "Decode error: {e}".
std::expected<std::unique_ptr<ActiveOutput>, std::string> open_and_play(const PlaybackContext& context,
                                                                        const std::string& path, float speed,
                                                                        double start_secs, bool paused) {
  std::shared_ptr<SinkShared> sink;
  auto opened = pal::open_default_output(context.audio, [&sink](const pal::OutputDevice& device) {
    const auto capacity = static_cast<size_t>(device.config.sample_rate * kPlaybackQueueSeconds) + 1;
    sink = std::make_shared<SinkShared>(capacity);
    const uint16_t channels = std::max<uint16_t>(device.config.channels, 1);
    pal::OutputCallbacks callbacks;
    callbacks.on_f32 = [sink, channels](std::span<float> block) { play_from_queue(*sink, block, channels); };
    callbacks.on_i16 = [sink, channels](std::span<int16_t> block) { play_from_queue(*sink, block, channels); };
    callbacks.on_error = [](const std::string& text) { playback_log()->error("playback output error: {}", text); };
    return callbacks;
  });
  if (!opened) return std::unexpected(fmt::format("Audio output: {}", opened.error().message()));

  auto fd = recordings::open_for_reading(context.folders, path);
  if (!fd) return std::unexpected(fmt::format("Cannot open file: {}", fd.error().text()));
  auto decoder = AudioDecoder::open(*fd);
  if (!decoder) return std::unexpected(fmt::format("Decode error: {}", decoder.error()));
  if (start_secs > 0) {
    const double frames = std::floor(start_secs * (*decoder)->sample_rate());
    const auto frame = frames >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(frames);
    if (auto skipped = (*decoder)->skip_to(frame); !skipped) {
      return std::unexpected(fmt::format("Decode error: {}", skipped.error()));
    }
  }
  auto active = std::make_unique<ActiveOutput>(sink, std::move(*decoder), opened->device.config.sample_rate);
  active->set_speed(speed);
  active->sink().paused.store(paused);
  active->top_up();  // the device starts on a full queue
  active->attach(std::move(opened->stream));
  if (auto started = active->stream().start(); !started) {
    return std::unexpected(fmt::format("Audio output: {}", started.error().message()));
  }
  return active;
}

void handle_playback_message(const PlaybackContext& context, AudioCmd& message, std::unique_ptr<ActiveOutput>& active) {
  std::visit(
      [&](auto& cmd) {
        using T = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<T, AudioCmd::Play>) {
          active.reset();
          auto opened = open_and_play(context, cmd.path, cmd.speed, 0.0, false);
          if (opened) {
            active = std::move(*opened);
          } else {
            playback_log()->error("playback start failed: {}", opened.error());
          }
        } else if constexpr (std::is_same_v<T, AudioCmd::Toggle>) {
          bool playing = false;
          if (active) {
            playing = active->sink().paused.load();
            active->sink().paused.store(!playing);
          }
          cmd.reply.set_value(playing);
        } else if constexpr (std::is_same_v<T, AudioCmd::Seek>) {
          active.reset();
          auto opened = open_and_play(context, cmd.path, cmd.speed, cmd.position, !cmd.playing);
          if (opened) {
            active = std::move(*opened);
            cmd.reply.set_value({});
          } else {
            playback_log()->error("playback seek failed: {}", opened.error());
            cmd.reply.set_value(std::unexpected(opened.error()));
          }
        } else if constexpr (std::is_same_v<T, AudioCmd::SetSpeed>) {
          if (active) active->set_speed(cmd.speed);
        } else {
          active.reset();
        }
      },
      message.body);
}

// The playback thread: one message at a time, in arrival order; between
// messages it keeps the device's queue filled.
void run_playback_thread(const PlaybackContext& context, util::Receiver<AudioCmd>& channel) {
  util::name_this_thread("quil-playback");
  std::unique_ptr<ActiveOutput> active;
  for (;;) {
    std::optional<AudioCmd> message;
    if (active && active->feeding()) {
      message = channel.recv_for(kPlaybackFeedInterval);
      if (!message && channel.closed()) break;
    } else {
      message = channel.recv();
      if (!message) break;
    }
    if (message) handle_playback_message(context, *message, active);
    if (active) active->top_up();
  }
  playback_log()->info("playback audio thread exiting");
}

std::string playback_lock_text(const util::LockError& error) { return "Lock: " + error.message(); }
std::string playback_send_text() { return fmt::format("Send: {}", util::kChannelClosedText); }

std::expected<double, CommandError> wav_length(const recordings::RecordingFolders& folders, const std::string& path) {
  auto fd = recordings::open_for_reading(folders, path);
  if (!fd) return std::unexpected(fd.error().prefixed("Cannot open WAV: "));
  auto header = read_wav_header(*fd);
  if (!header) return std::unexpected(CommandError("Cannot open WAV: " + header.error()));
  if (header->sample_rate == 0) return std::unexpected(CommandError("Invalid WAV: sample_rate is 0"));
  return static_cast<double>(header->frames) / header->sample_rate;
}

// Waits for a reply; the error text when none came.
template <class T>
std::expected<T, std::string> wait_for_reply(std::future<T>& future, std::chrono::milliseconds wait) {
  if (future.wait_for(wait) != std::future_status::ready) return std::unexpected(util::kChannelTimeoutText);
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::unexpected(util::kChannelDisconnectedText);
  }
}

}  // namespace

double folded_position(const PositionTracker& tracker, CaptureClock::time_point now) {
  const double elapsed = tracker.started_at ? std::chrono::duration<double>(now - *tracker.started_at).count() : 0.0;
  const double raw = tracker.base_secs + static_cast<double>(tracker.speed) * elapsed;
  double current = std::fmin(raw, tracker.duration_secs);  // a NaN on one side gives the other
  return current > 0 ? current : 0.0;
}

PlaybackManagerState::PlaybackManagerState(pal::AudioSystem& audio, recordings::RecordingFolders folders, CaptureClock& clock,
                                           PlaybackOptions options)
    : folders_(std::move(folders)),
      clock_(clock),
      options_(options),
      sender_(nullptr) {
  // Commands are never held back: the channel is as good as unbounded.
  auto [sender, receiver] = util::make_channel<AudioCmd>(std::numeric_limits<size_t>::max());
  *sender_.lock().value() = std::move(sender);
  try {
    thread_ = std::thread([&audio, this, receiver = std::move(receiver)]() mutable {
      run_playback_thread(PlaybackContext{audio, folders_}, receiver);
    });
  } catch (const std::system_error&) {
    throw std::runtime_error("failed to spawn playback thread");
  }
}

PlaybackManagerState::~PlaybackManagerState() {
  if (auto sender = sender_.lock()) (*sender)->close();
  if (thread_.joinable()) thread_.join();
}

struct PlaybackManagerState::Held {
  util::Guarded<Sender>::Lock sender;
  util::Guarded<PositionTracker>::Lock tracker;
};

std::expected<PlaybackManagerState::Held, std::string> PlaybackManagerState::lock_both() {
  auto sender = sender_.lock();
  if (!sender) return std::unexpected(playback_lock_text(sender.error()));
  auto tracker = tracker_.lock();
  if (!tracker) return std::unexpected(playback_lock_text(tracker.error()));
  return Held{std::move(*sender), std::move(*tracker)};
}

std::expected<void, std::string> PlaybackManagerState::playback_start(const std::string& path) {
  auto length = wav_length(folders_, path);
  if (!length) return std::unexpected(length.error().text());
  auto held = lock_both();
  if (!held) return std::unexpected(held.error());
  auto& [sender, tracker] = *held;
  if (tracker->speed < 0.1f) tracker->speed = 0.1f;
  if (!sender->send(AudioCmd{AudioCmd::Play{path, tracker->speed}})) return std::unexpected(playback_send_text());
  tracker->path = path;
  tracker->duration_secs = *length;
  tracker->base_secs = 0.0;
  tracker->started_at = clock_.now();
  playback_log()->info("playback_start: duration={:.1f}s", *length);
  return {};
}

std::expected<void, std::string> PlaybackManagerState::playback_stop() {
  auto held = lock_both();
  if (!held) return std::unexpected(held.error());
  auto& [sender, tracker] = *held;
  if (!sender->send(AudioCmd{AudioCmd::Stop{}})) return std::unexpected(playback_send_text());
  tracker->path.reset();
  tracker->base_secs = 0.0;
  tracker->started_at.reset();
  return {};
}

std::expected<bool, std::string> PlaybackManagerState::playback_toggle() {
  auto held = lock_both();
  if (!held) return std::unexpected(held.error());
  auto& [sender, tracker] = *held;
  std::promise<bool> reply;
  auto future = reply.get_future();
  if (!sender->send(AudioCmd{AudioCmd::Toggle{std::move(reply)}})) return std::unexpected(playback_send_text());
  auto playing = wait_for_reply(future, options_.toggle_wait);
  if (!playing) return std::unexpected("Recv: " + playing.error());
  PositionTracker& t = *tracker;
  const auto now = clock_.now();
  if (*playing) {
    t.started_at = now;
  } else {
    t.base_secs = folded_position(t, now);
    t.started_at.reset();
  }
  return *playing;
}

std::expected<double, std::string> PlaybackManagerState::playback_seek(double offset_sec) {
  auto held = lock_both();
  if (!held) return std::unexpected(held.error());
  auto& [sender, tracker] = *held;
  PositionTracker& t = *tracker;
  if (!t.path) return std::unexpected("No active playback");
  const bool playing = t.started_at.has_value();
  double target = std::max(folded_position(t, clock_.now()) + offset_sec, 0.0);
  target = std::min(target, t.duration_secs);
  std::promise<std::expected<void, std::string>> reply;
  auto future = reply.get_future();
  if (!sender->send(AudioCmd{AudioCmd::Seek{std::move(reply), *t.path, target, t.speed, playing}})) {
    return std::unexpected(playback_send_text());
  }
  auto done = wait_for_reply(future, options_.seek_wait);
  if (!done) return std::unexpected("Seek timed out: " + done.error());
  if (!*done) return std::unexpected("Seek failed: " + done->error());
  t.base_secs = target;
  if (playing) {
    t.started_at = clock_.now();
  } else {
    t.started_at.reset();
  }
  return target;
}

std::expected<void, std::string> PlaybackManagerState::playback_set_speed(float speed) {
  auto held = lock_both();
  if (!held) return std::unexpected(held.error());
  auto& [sender, tracker] = *held;
  PositionTracker& t = *tracker;
  const auto now = clock_.now();
  t.base_secs = folded_position(t, now);
  if (t.started_at) t.started_at = now;
  t.speed = speed;
  if (!sender->send(AudioCmd{AudioCmd::SetSpeed{speed}})) return std::unexpected(playback_send_text());
  return {};
}

std::expected<double, std::string> PlaybackManagerState::playback_position() {
  auto tracker = tracker_.lock();
  if (!tracker) return std::unexpected(playback_lock_text(tracker.error()));
  return folded_position(**tracker, clock_.now());
}

std::expected<PositionTracker, std::string> PlaybackManagerState::tracker() {
  auto tracker = tracker_.lock();
  if (!tracker) return std::unexpected(playback_lock_text(tracker.error()));
  return **tracker;
}

std::expected<double, CommandError> playback_duration(const recordings::RecordingFolders& folders, const std::string& path) {
  return wav_length(folders, path);
}

namespace {

template <class T, class E>
CommandResult playback_answer(const std::expected<T, E>& result) {
  if (!result) return std::unexpected(result.error());
  if constexpr (std::is_void_v<T>) {
    return OrderedJson(nullptr);
  } else {
    return OrderedJson(*result);
  }
}

}  // namespace

void register_playback_commands(CommandTable& table) {
  // Answered at once and in call order among file work: a toggle or seek
  // holds its caller up to 2 s while the playback thread answers.
  table.at_once("playback_start", kFiles, [](CallContext& c) -> CommandResult {
    return playback_answer(c.state<PlaybackManagerState>().playback_start(c.arg<std::string>("path")));
  });
  table.at_once("playback_stop", kFiles,
                [](CallContext& c) -> CommandResult { return playback_answer(c.state<PlaybackManagerState>().playback_stop()); });
  table.at_once("playback_toggle", kFiles,
                [](CallContext& c) -> CommandResult { return playback_answer(c.state<PlaybackManagerState>().playback_toggle()); });
  table.at_once("playback_seek", kFiles, [](CallContext& c) -> CommandResult {
    return playback_answer(c.state<PlaybackManagerState>().playback_seek(c.arg<double>("offsetSec")));
  });
  table.at_once("playback_set_speed", kFiles, [](CallContext& c) -> CommandResult {
    return playback_answer(c.state<PlaybackManagerState>().playback_set_speed(static_cast<float>(c.arg<double>("speed"))));
  });
  table.at_once("playback_position", kFiles, [](CallContext& c) -> CommandResult {
    return playback_answer(c.state<PlaybackManagerState>().playback_position());
  });
  table.at_once("playback_duration", kFiles, [](CallContext& c) -> CommandResult {
    return playback_answer(playback_duration(recordings::RecordingFolders(c.paths().app_data), c.arg<std::string>("path")));
  });
}

}  // namespace quil::audio
