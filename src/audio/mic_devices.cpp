#include "audio/mic_devices.hpp"

#include "command/command.hpp"
#include "util/log.hpp"

namespace quil::audio {

namespace {
std::shared_ptr<spdlog::logger> mic_devices_log() { return util::logger("quil::audio"); }
}  // namespace

std::expected<OrderedJson, std::string> list_audio_devices(pal::AudioSystem& audio) {
  // Marked by the server's id: two devices may carry the same name (two
  // null outputs' monitors do).
  std::optional<std::string> default_id;
  if (auto device = audio.default_input(); device && *device) default_id = (*device)->id;
  auto devices = audio.list_inputs();
  if (!devices) return std::unexpected("failed to enumerate input devices: " + devices.error().message());
  OrderedJson input = OrderedJson::array();
  for (const auto& device : *devices) {
    // A monitor is what an output plays, not a microphone.
    if (device.name.empty() || device.config.channels == 0 || device.monitor) continue;
    input.push_back({{"name", device.name}, {"is_default", default_id == device.id}});
  }
  mic_devices_log()->info("list_audio_devices: found {} input device(s)", input.size());
  return OrderedJson{{"input", std::move(input)}};
}

std::string get_mic_status(pal::AudioSystem& audio) {
  auto device = audio.default_input();
  if (!device || !*device || (*device)->config.channels == 0 || (*device)->config.sample_rate == 0) {
    return "disconnected";
  }
  auto muted = audio.default_input_muted();
  return muted && *muted ? "muted" : "connected";
}

void register_mic_device_commands(CommandTable& table) {
  // The audio server may be slow to answer: on the task runtime.
  table.at_once("list_audio_devices", kNothing, [](CallContext& c) -> CommandResult {
    return list_audio_devices(c.state<pal::AudioSystem>("audio"));
  });
  table.at_once("get_mic_status", kNothing, [](CallContext& c) -> CommandResult {
    return OrderedJson(get_mic_status(c.state<pal::AudioSystem>("audio")));
  });
  table.at_once("is_capturing", kNothing, [](CallContext&) -> CommandResult { return OrderedJson(false); });
  for (const char* name : {"start_capture", "stop_capture"}) {
    table.at_once(name, kNothing, [name](CallContext&) -> CommandResult {
      mic_devices_log()->info("{} command called (stub)", name);
      return OrderedJson(nullptr);
    });
  }
}

}  // namespace quil::audio
