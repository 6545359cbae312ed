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
  const auto tell_recovery = [](uint64_t pad) {
    util::logger("quil::audio")->info("capture: mic stream recovered (silence pad {} samples)", pad);
  };
  // A recovery on a track placed by the clock is told once the buffers
  // after the outage have their place, with the silence placed before them.
  bool recovery_untold = false;
  const auto collect = [&] {
    mic.collect();
    if (!recovery_untold || mic.placement_pending()) return;
    recovery_untold = false;
    tell_recovery(mic.take_placement_pad());
  };
  while (shared.running->load()) {
    for (int step = 0; step < 4 && shared.running->load(); ++step) {
      clock.sleep_for(std::chrono::milliseconds(50));
      collect();
    }
    if (!shared.running->load()) break;
    const auto check = stream.check(collect, [&] {
      // Buffers after the outage are placed at their time: the outage is
      // padded once, by the clock, however the source comes back.
      collect();
      (void)mic.take_placement_pad();
      mic.place_next_by_clock();
    });
    if (check.recovered) {
      if (mic.placed_by_clock()) {
        recovery_untold = true;
        collect();
      } else {
        mic.collect();
        mic.append_silence(check.gap);
        tell_recovery(check.gap);
      }
    }
    if (check.lost) {
      shared.mic_lost->store(true);
      break;
    }
  }
  stream.stop();
  mic.collect_rest();
  collect();
  return {};
}

}  // namespace quil::audio
