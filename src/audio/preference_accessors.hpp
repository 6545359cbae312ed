// Typed reads and writes of the preference keys this module owns, each with
// its own default (db/preference_accessors.hpp: how their rows read, and
// the "<accessor> failed: <db error>" of a store failure).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/preference_accessors.hpp"

namespace quil::audio {

using db::PrefResult;

// Start the virtual microphone automatically. Default false.
PrefResult<bool> get_virtual_mic_auto_enabled(db::Connection& conn);
PrefResult<void> set_virtual_mic_auto_enabled(db::Connection& conn, bool enabled);

// Seconds of silence before an automatic stop; -1 turns it off. Default 60.
PrefResult<int64_t> get_auto_record_silence_timeout_sec(db::Connection& conn);
// Only -1, 30, 60, 120 and 300: otherwise
// "invalid silence_timeout_sec value: <n>. Allowed: -1, 30, 60, 120, 300".
PrefResult<void> set_auto_record_silence_timeout_sec(db::Connection& conn, int64_t seconds);
// That refusal's text for a value the setting does not take; nullopt for
// one it takes.
std::optional<std::string> silence_timeout_refusal(int64_t seconds);

}  // namespace quil::audio
