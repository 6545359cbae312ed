// The health check: a one-call summary of whether the application can work
// (the store answers, a language-model API key is configured, the on-device
// speech model is installed, the root volume has room, when device sync
// last ran). Every probe runs anew on each call; nothing is cached, and a
// failing probe is folded into its answer, never logged.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "security/key_manager.hpp"
#include "util/json.hpp"

namespace quil::health {

// The speech model's file name inside the per-user model folder
// ($HOME/.quil/models).
inline constexpr std::string_view kSpeechModelFile = "ggml-kotoba-whisper-v2.0-large.bin";

// The least free space, in bytes, the root volume must offer (500 MiB).
inline constexpr uint64_t kMinFreeBytes = 524'288'000;

// Secrets whose presence counts as a configured language-model API key.
inline constexpr std::string_view kAnthropicKeyName = "anthropic_api_key";
inline constexpr std::string_view kOpenAiKeyName = "openai_api_key";

// The command's result; the JSON keys follow the field order.
struct HealthStatus {
  bool db_ok = false;                    // "SELECT 1" returned a row
  bool api_keys_configured = false;      // a non-empty Anthropic or OpenAI key is available
  bool model_available = false;          // something exists at the model file's path
  bool disk_space_ok = true;             // the root volume has kMinFreeBytes for the user
  std::optional<std::string> last_sync;  // newest sync_log.synced_at text; null without one

  bool operator==(const HealthStatus&) const = default;
};

// {"db_ok", "api_keys_configured", "model_available", "disk_space_ok",
//  "last_sync"} in this order; last_sync is null when absent.
OrderedJson to_json(const HealthStatus& status);

// True when blocks available to unprivileged users times the fragment size
// reach kMinFreeBytes (a product beyond 64 bits counts as enough).
bool enough_free_space(uint64_t available_blocks, uint64_t fragment_size);

// Runs the five probes on the connection the caller holds; never fails.
// api_keys_configured asks secrets (file, system store, then the
// ANTHROPIC_API_KEY / OPENAI_API_KEY environment variables, as get_key
// does) for anthropic_api_key and openai_api_key; without a manager only
// those two variables are looked at. An empty value never counts. When the
// volume statistics cannot be read, disk_space_ok is true.
HealthStatus check_health(db::Connection& conn, const security::KeyManager* secrets);

// check_health on the shared connection, holding its lock for every probe.
// A broken lock answers "Lock error: <lock's text>".
std::expected<HealthStatus, CommandError> health_check(db::DbState& state, const security::KeyManager* secrets);

}  // namespace quil::health

// Page command; safe to call from any thread.
namespace quil::health::cmd {

// health_check: no arguments. Answers the HealthStatus JSON form, or the
// broken store lock's "Lock error: ..." text. A broken KeyManagerState lock is
// no error: the keys are then looked for in the environment only. The
// keys lock is released before the store is locked.
CommandResult health_check(db::DbState& state, security::KeyManagerState& keys);

}  // namespace quil::health::cmd
