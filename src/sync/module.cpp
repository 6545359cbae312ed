#include "sync/module.hpp"

#include "sync/queue.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <expected>
#include <functional>
#include <optional>

#include "auth/backend.hpp"
#include "auth/fresh_session.hpp"
#include "auth/session.hpp"
#include "auth/supabase.hpp"
#include "db/db.hpp"
#include "db/preference_accessors.hpp"
#include "nc/voice_isolator.hpp"
#include "security/commands.hpp"
#include "security/encryption.hpp"
#include "security/key_manager.hpp"
#include "security/module.hpp"
#include "security/policy.hpp"
#include "security/sync_key.hpp"
#include "sync/commands.hpp"
#include "util/log.hpp"

namespace quil::sync {
namespace {

using module::StepResult;

// Device sync: the runtime the sync commands use, and the timer that runs
// a cycle every 300 seconds while device sync is on. A run does nothing
// while nobody is signed in (no fresh session).
StepResult start_sync_scheduler(module::StartupContext& c) {
  auto runtime = std::make_shared<sync::SyncRuntime>(security::startup_keys(c));
  runtime->data_dir = c.paths().app_data;
  if (auto conn = c.db()->lock(); conn && !(*conn)->device_id().empty()) runtime->device_id = (*conn)->device_id();
  runtime->attach_key = [state = c.try_state<security::EncryptionState>()](db::Connection& conn) {
    return security::attach_field_key(*state, conn);
  };
  runtime->fresh_session = [&app = c]() -> std::optional<sync::SignedInSession> {
    auto session = auth::ensure_fresh_session(app.host());
    if (!session) return std::nullopt;
    return sync::SignedInSession{session->access_token, session->user_id};
  };
  c.manage(runtime);
  c.manage_new<sync::SyncScheduler>(runtime);
  return {};
}

}  // namespace

module::Module descriptor() {
  return {.name = "sync",
          .tables = {"sync_queue", "device_sync_watermark"},
          .commands = {register_commands},
          .steps = {{"sync scheduler", 240, start_sync_scheduler}},
          .settings = {"device_sync_enabled", "sync_e2ee_enabled"},
          .listen = listen};
}

}  // namespace quil::sync
