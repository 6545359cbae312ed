// What the recording tests start from: the store with its audit table
// (recordings write both) and the microphone the fake audio system offers.
#pragma once

#include <filesystem>
#include <memory>

#include "app/store.hpp"
#include "audit/audit.hpp"
#include "db/db.hpp"
#include "pal/audio_system.hpp"

namespace quil::testing {

// Null when the store cannot be opened.
inline std::unique_ptr<db::DbState> recording_store(const std::filesystem::path& dir) {
  auto conn = app::open_store(dir);
  if (!conn || !audit::create_audit_table(*conn)) return nullptr;
  return std::make_unique<db::DbState>(std::move(*conn));
}

// A 16 kHz mono 16-bit microphone.
inline pal::InputDevice test_microphone() { return {"mic", "Test Mic", {16'000, 1, pal::SampleFormat::I16}}; }

}  // namespace quil::testing
