#include "audio/mic_capture.hpp"

#include "audio/mic_stream.hpp"
#include "util/log.hpp"

namespace quil::audio {

std::expected<void, std::string> run_microphone_capture(pal::AudioSystem& audio, CaptureClock& clock,
                                                        const MicCaptureShared& shared) {
  Track& mic = *shared.mic;
  MicStream stream(audio, clock, shared.running, shared.system, kPlainMicTexts,
                   [track = shared.mic](std::span<const int16_t> chunk) { track->push(chunk); }, shared.denoiser);
  if (auto started = stream.start(); !started) return started;
  const auto collect = [&] { mic.collect(); };
  while (shared.running->load()) {
    for (int step = 0; step < 4 && shared.running->load(); ++step) {
      clock.sleep_for(std::chrono::milliseconds(50));
      mic.collect();
    }
    if (!shared.running->load()) break;
    const auto check = stream.check(collect, [&] {
      // Buffers after the outage are placed at their time: the outage is
      // padded once, by the clock, however the source comes back.
      mic.collect();
      (void)mic.take_placement_pad();
      mic.place_next_by_clock();
    });
    if (check.recovered) {
      mic.collect();
      uint64_t pad = mic.take_placement_pad();
      if (!mic.placed_by_clock()) {
        pad = check.gap;
        mic.append_silence(pad);
      }
      util::logger("quil::audio")->info("capture: mic stream recovered (silence pad {} samples)", pad);
    }
    if (check.lost) {
      shared.mic_lost->store(true);
      break;
    }
  }
  stream.stop();
  mic.collect_rest();
  return {};
}

}  // namespace quil::audio
