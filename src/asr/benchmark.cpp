#include "asr/benchmark.hpp"

#include <unistd.h>

#include "util/json_fields.hpp"
#include "util/log.hpp"

namespace quil::asr {

std::string_view json_name(AsrMode mode) { return mode == AsrMode::Cloud ? "Cloud" : "OnDevice"; }

std::string_view display_text(AsrMode mode) {
  return mode == AsrMode::Cloud ? "Cloud (Deepgram)" : "On-Device (Kotoba-Whisper)";
}

OrderedJson to_json(const DeviceCapability& c) {
  OrderedJson out = QUIL_JSON_FIELDS(c, is_apple_silicon, ram_bytes, model_available, bench_ms);
  out["recommended_mode"] = json_name(c.recommended_mode);
  return out;
}

std::optional<uint64_t> physical_memory_bytes() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

DeviceCapability auto_benchmark(const std::function<std::optional<uint64_t>()>& read_memory) {
  DeviceCapability out;
  out.ram_bytes = read_memory();
  util::logger("quil::asr::benchmark")
      ->info("ASR benchmark: apple_silicon={}, ram={}, model={}, recommend={}", out.is_apple_silicon,
             out.ram_bytes ? std::to_string(*out.ram_bytes) : "none", out.model_available,
             display_text(out.recommended_mode));
  return out;
}

}  // namespace quil::asr
