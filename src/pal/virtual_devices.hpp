// The virtual microphone and speaker that meeting applications choose.
//
// The rings are ours (ipc/ring_buffer.hpp); the devices sit on the audio
// server: a pipe source named quil_virtual_mic plays what the microphone
// ring holds (48 kHz mono float, read as it arrives), and a null sink named
// quil_virtual_speaker, whose monitor this side records, fills the speaker
// ring. Starting loads both into the server, stopping unloads them; nothing
// is left on the server once stop returns or the object is destroyed.
#pragma once

#include <memory>
#include <string>

#include "pal/error.hpp"
#include "pal/services.hpp"

namespace quil::pal {

inline constexpr const char* kVirtualMicSource = "quil_virtual_mic";
inline constexpr const char* kVirtualSpeakerSink = "quil_virtual_speaker";

class VirtualDevices {
 public:
  virtual ~VirtualDevices() = default;
  // Loads the devices and starts moving audio. Blocking. A second start
  // while running does nothing.
  virtual PalResult<void> start() = 0;
  // Unloads them. Blocking; nothing when stopped.
  virtual void stop() = 0;
};

struct VirtualDevicePaths {
  std::string mic_ring;      // read: frames for the virtual microphone
  std::string speaker_ring;  // written: what is played to the virtual speaker
  std::string fifo;          // the pipe the audio server reads, made by the server
};

// The PulseAudio implementation (PipeWire's pulse server included).
std::unique_ptr<VirtualDevices> make_pulse_virtual_devices(VirtualDevicePaths paths,
                                                           std::string application_name = "Quil");

}  // namespace quil::pal
