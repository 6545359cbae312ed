// The microphones the pages show, read from the audio system:
//   list_audio_devices -> {"input":[{"name":...,"is_default":...},...]}, in
//                         the server's order, the default input marked; a
//                         device without a name is left out; "failed to
//                         enumerate input devices: {}"
//   get_mic_status     -> "connected", "muted" (the default input muted or
//                         at zero volume) or "disconnected" (no usable
//                         default input); never fails
//   is_capturing -> false; start_capture, stop_capture -> null: kept for
//                   pages that still call them, they touch no recording
#pragma once

#include <expected>
#include <string>

#include "pal/audio_system.hpp"
#include "util/json.hpp"

namespace quil {
class CommandTable;
}

namespace quil::audio {

std::expected<OrderedJson, std::string> list_audio_devices(pal::AudioSystem& audio);
std::string get_mic_status(pal::AudioSystem& audio);

// The commands above; they read the managed pal::AudioSystem.
void register_mic_device_commands(CommandTable& table);

}  // namespace quil::audio
