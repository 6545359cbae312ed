#include "audio/preference_accessors.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace quil::audio {

namespace {

constexpr std::array<int64_t, 5> kSilenceTimeoutAllowed = {-1, 30, 60, 120, 300};

}  // namespace

PrefResult<bool> get_virtual_mic_auto_enabled(db::Connection& conn) {
  return db::read_bool_pref(conn, "get_virtual_mic_auto_enabled", "virtual_mic_auto_enabled", false);
}

PrefResult<void> set_virtual_mic_auto_enabled(db::Connection& conn, bool enabled) {
  return db::write_pref(conn, "set_virtual_mic_auto_enabled", "virtual_mic_auto_enabled", db::bool_json(enabled));
}

PrefResult<int64_t> get_auto_record_silence_timeout_sec(db::Connection& conn) {
  auto seconds = db::read_int_pref(conn, "get_auto_record_silence_timeout_sec", "auto_record_silence_timeout_sec");
  if (!seconds) return std::unexpected(seconds.error());
  return seconds->value_or(60);
}

std::optional<std::string> silence_timeout_refusal(int64_t seconds) {
  if (std::find(kSilenceTimeoutAllowed.begin(), kSilenceTimeoutAllowed.end(), seconds) !=
      kSilenceTimeoutAllowed.end()) {
    return std::nullopt;
  }
  return fmt::format("invalid silence_timeout_sec value: {}. Allowed: -1, 30, 60, 120, 300", seconds);
}

PrefResult<void> set_auto_record_silence_timeout_sec(db::Connection& conn, int64_t seconds) {
  if (auto refused = silence_timeout_refusal(seconds)) return std::unexpected(std::move(*refused));
  return db::write_pref(conn, "set_auto_record_silence_timeout_sec", "auto_record_silence_timeout_sec",
                        db::int_json(seconds));
}

}  // namespace quil::audio
