// On-device recognition is not built into this program: its commands give
// fixed answers, and the device benchmark reports the machine's memory and
// always recommends the cloud services.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "util/json.hpp"

namespace quil::asr {

enum class AsrMode { Cloud, OnDevice };

// "Cloud" / "OnDevice".
std::string_view json_name(AsrMode mode);
// "Cloud (Deepgram)" / "On-Device (Kotoba-Whisper)".
std::string_view display_text(AsrMode mode);

struct DeviceCapability {
  bool is_apple_silicon = false;
  std::optional<uint64_t> ram_bytes;
  bool model_available = false;
  std::optional<double> bench_ms;
  AsrMode recommended_mode = AsrMode::Cloud;
};

// {"is_apple_silicon", "ram_bytes", "model_available", "bench_ms", "recommended_mode"}.
OrderedJson to_json(const DeviceCapability& capability);

// The machine's physical memory in bytes; none when it cannot be read.
std::optional<uint64_t> physical_memory_bytes();

// Fills the record from the memory reading (the rest is fixed) and logs it.
// Never fails.
DeviceCapability auto_benchmark(const std::function<std::optional<uint64_t>()>& read_memory = physical_memory_bytes);

inline constexpr std::string_view kOnDeviceUnavailable = "Whisper feature not enabled in this build";

}  // namespace quil::asr
