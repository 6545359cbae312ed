// The start and stop sounds of a dictation: two short notes of our own,
// generated here (no sound files), rising for the start and falling for the
// stop, played on the default output device through the audio layer.
//
// play_start_sound and play_stop_sound return at once: the sound plays on
// the player's own thread ("quil-sounds"), one after the other, each
// through a playback stream opened for it and closed when it has played.
// A sound that cannot be played (no audio server, no output device) is
// skipped without an error; a sound asked for while four wait is dropped.
// Every member is thread-safe; the AudioSystem must outlive the player.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "pal/audio_system.hpp"

namespace quil::type_mode {

enum class Cue { Start, Stop };

// The cue's mono samples at rate Hz: two notes of 70 ms (660 Hz and
// 990 Hz; the start plays them rising, the stop falling) with 10 ms fades
// and a 10 ms pause between, at a quarter of full scale.
std::vector<float> cue_samples(Cue cue, uint32_t rate);

class SoundPlayer {
 public:
  explicit SoundPlayer(pal::AudioSystem& audio);
  // Waits for the sound playing now; the queued ones are dropped.
  ~SoundPlayer();
  SoundPlayer(const SoundPlayer&) = delete;
  SoundPlayer& operator=(const SoundPlayer&) = delete;

  void play(Cue cue);

  struct Queue;

 private:
  pal::AudioSystem& audio_;
  std::unique_ptr<Queue> queue_;
  std::thread thread_;
};

// The session's cues.
void play_start_sound(SoundPlayer& player);
void play_stop_sound(SoundPlayer& player);

}  // namespace quil::type_mode
