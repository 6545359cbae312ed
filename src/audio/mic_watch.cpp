#include "audio/mic_watch.hpp"

#include <atomic>

#include "audio/mic_devices.hpp"
#include "command/events.hpp"
#include "util/log.hpp"
#include "util/work_lane.hpp"

namespace quil::audio {

namespace {

std::shared_ptr<spdlog::logger> mic_watch_log() { return util::logger("quil::audio"); }

bool mic_watch_device_listed(pal::AudioSystem& audio, const std::string& id) {
  auto devices = audio.list_inputs();
  // A server that cannot list its devices has lost them all.
  if (!devices) return false;
  for (const auto& device : *devices) {
    if (device.id == id) return true;
  }
  return false;
}

}  // namespace

MicSnapshot read_mic_snapshot(pal::AudioSystem& audio) {
  MicSnapshot snapshot{get_mic_status(audio), {}, {}};
  if (snapshot.status == "disconnected") return snapshot;
  if (auto device = audio.default_input(); device && *device) {
    snapshot.id = (*device)->id;
    snapshot.name = (*device)->name.empty() ? (*device)->id : (*device)->name;
  }
  return snapshot;
}

struct MicWatch::Inner {
  Inner(pal::AudioSystem& a, EventSink& e) : audio(a), events(e) {}

  // On the lane: reads the microphone and tells the pages what changed.
  void refresh() {
    queued.store(false);
    MicSnapshot now = read_mic_snapshot(audio);
    if (now == shown) return;
    nlohmann::json removed = nullptr;
    if (!shown.id.empty() && now.id != shown.id && !mic_watch_device_listed(audio, shown.id)) removed = shown.name;
    mic_watch_log()->info("microphone changed: {} -> {} ({})", shown.id.empty() ? "none" : shown.id,
                          now.id.empty() ? "none" : now.id, now.status);
    shown = now;
    events.emit("audio://mic-changed", {{"status", now.status}, {"name", now.name}, {"removed", removed}});
  }

  pal::AudioSystem& audio;
  EventSink& events;
  MicSnapshot shown;  // only the lane touches it once started
  std::atomic<bool> queued{false};
  util::WorkLane lane{"quil-mic-watch", 1};
  std::unique_ptr<pal::DeviceWatch> watch;
};

MicWatch::MicWatch(pal::AudioSystem& audio, EventSink& events) : inner_(std::make_unique<Inner>(audio, events)) {}

MicWatch::~MicWatch() {
  // No event may reach the lane once it is gone.
  inner_->watch.reset();
  inner_->lane.close();
}

pal::PalResult<void> MicWatch::start() {
  inner_->shown = read_mic_snapshot(inner_->audio);
  auto watch = inner_->audio.watch_devices([inner = inner_.get()](const pal::DeviceEvent& event) {
    if (event.kind == pal::DeviceEventKind::OutputAdded || event.kind == pal::DeviceEventKind::OutputRemoved) return;
    // One read queued at a time: it runs after the events before it.
    if (!inner->queued.exchange(true)) inner->lane.post([inner] { inner->refresh(); });
  });
  if (!watch) {
    mic_watch_log()->warn("microphone changes are not followed: {}", watch.error().message());
    return std::unexpected(watch.error());
  }
  inner_->watch = std::move(*watch);
  return {};
}

}  // namespace quil::audio
