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
#include "meetings/segment_sync_ids.hpp"
#include "nc/voice_isolator.hpp"
#include "security/commands.hpp"
#include "security/encryption.hpp"
#include "security/key_manager.hpp"
#include "security/module.hpp"
#include "security/policy.hpp"
#include "security/sync_key.hpp"
#include "sync/commands.hpp"
#include "sync/schema.hpp"
#include "util/log.hpp"
#include "util/owned_threads.hpp"

namespace quil::sync {
namespace {

using module::StepResult;

// When the sync-id fill-in begins after its step, and its pause between
// two steps, in which the page's writes get the store.
constexpr std::chrono::milliseconds kSyncIdFillDelay{1'000};
constexpr std::chrono::milliseconds kSyncIdFillPause{5};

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

// Segments a store from an older version (or another program) left
// without a sync id get one on a start-up thread of their own, a moment
// after start-up (whose own writes then never queue behind it), in short
// transactions with a pause between them, so the page's commands never wait
// for a fill over a million rows; quitting stops it between two steps, and
// the next start goes on from what is left. A store with nothing to fill
// starts no thread.
StepResult start_segment_sync_id_fill(module::StartupContext& c) {
  {
    auto held = c.db()->lock();
    if (!held) return module::lock_stop("segment sync ids");
    auto wanted = meetings::segment_sync_ids_wanted(**held);
    if (!wanted) {
      util::logger("quil::sync")->warn("segment sync-id fill-in skipped: {}", wanted.error().message());
      return {};
    }
    if (!*wanted) return {};
  }
  return c.start_startup_thread([connect = c.own_connection()](std::stop_token stop) -> std::expected<void, std::string> {
    auto log = util::logger("quil::sync");
    if (!util::sleep_unless_stopped(stop, kSyncIdFillDelay)) return {};  // quitting: the next start fills
    auto conn = connect();
    if (!conn) {
      log->warn("segment sync-id fill-in skipped: {}", conn.error().message());
      return {};
    }
    auto filled = meetings::fill_segment_sync_ids(*conn, [&] {
      return util::sleep_unless_stopped(stop, kSyncIdFillPause);
    });
    if (!filled) {
      log->warn("segment sync-id fill-in stopped: {}", filled.error().message());
    } else if (filled->done && filled->filled > 0) {
      log->info("segment sync-id fill-in done: {} segment(s) given a sync id", filled->filled);
    }
    return {};
  });
}

}  // namespace

module::Module descriptor() {
  return {.name = "sync",
          .tables = {"sync_queue", "device_sync_watermark"},
          .create_tables = create_tables,
          .commands = {register_commands},
          .needs = {"security"},
          .steps = {{"sync scheduler", {"identity"}, start_sync_scheduler},
                    {"segment sync ids", {}, start_segment_sync_id_fill}},
          .settings = {"device_sync_enabled", "sync_e2ee_enabled"},
          .listen = listen};
}

}  // namespace quil::sync
