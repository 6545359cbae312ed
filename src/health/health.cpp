#include "health/health.hpp"

#include <sys/statvfs.h>

#include <cstdlib>
#include <system_error>

#include "util/json_fields.hpp"
#include "util/utf8.hpp"

namespace quil::health {
namespace {

namespace fs = std::filesystem;

bool db_answers(db::Connection& conn) {
  auto stmt = conn.prepare("SELECT 1");
  if (!stmt) return false;
  auto row = stmt->step();
  return row && *row;
}

// Set, UTF-8 and not empty: an empty value names no folder.
bool env_has_value(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0' && util::is_valid_utf8(value);
}

bool api_keys_configured(const security::KeyManager* secrets) {
  return security::service_key(secrets, kAnthropicKeyName).has_value() ||
         security::service_key(secrets, kOpenAiKeyName).has_value();
}

// The per-user model folder: $HOME (else $USERPROFILE, else the current
// folder) joined with .quil/models.
fs::path model_dir() {
  for (const char* variable : {"HOME", "USERPROFILE"}) {
    if (env_has_value(variable)) return fs::path(std::getenv(variable)) / ".quil" / "models";
  }
  return fs::path(".") / ".quil" / "models";
}

bool model_installed() {
  std::error_code ec;
  return fs::exists(model_dir() / kSpeechModelFile, ec) && !ec;
}

bool root_has_room() {
  struct statvfs stats {};
  if (::statvfs("/", &stats) != 0) return true;
  return enough_free_space(stats.f_bavail, stats.f_frsize);
}

std::optional<std::string> newest_sync(db::Connection& conn) {
  auto stmt = conn.prepare("SELECT synced_at FROM sync_log ORDER BY synced_at DESC LIMIT 1");
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto text = stmt->required_text(0);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

OrderedJson to_json(const HealthStatus& status) {
  return QUIL_JSON_FIELDS(status, db_ok, api_keys_configured, model_available, disk_space_ok, last_sync);
}

bool enough_free_space(uint64_t available_blocks, uint64_t fragment_size) {
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(available_blocks, fragment_size, &bytes)) return true;
  return bytes >= kMinFreeBytes;
}

HealthStatus check_health(db::Connection& conn, const security::KeyManager* secrets) {
  return HealthStatus{
      .db_ok = db_answers(conn),
      .api_keys_configured = api_keys_configured(secrets),
      .model_available = model_installed(),
      .disk_space_ok = root_has_room(),
      .last_sync = newest_sync(conn),
  };
}

std::expected<HealthStatus, CommandError> health_check(db::DbState& state, const security::KeyManager* secrets) {
  auto held = state.lock();
  if (!held) return std::unexpected(db::lock_error(held.error()));
  return check_health(**held, secrets);
}

namespace cmd {

CommandResult health_check(db::DbState& state, security::KeyManagerState& keys) {
  std::optional<security::KeyManager> secrets;
  if (auto held = keys.lock()) secrets = **held;
  auto status = health::health_check(state, secrets ? &*secrets : nullptr);
  if (!status) return std::unexpected(std::move(status.error()));
  return to_json(*status);
}

}  // namespace cmd
}  // namespace quil::health
