#include "security/module.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <expected>
#include <functional>
#include <optional>

#include "db/db.hpp"
#include "db/preference_accessors.hpp"
#include "preferences/preferences.hpp"
#include "security/commands.hpp"
#include "security/encryption.hpp"
#include "security/key_manager.hpp"
#include "security/policy.hpp"
#include "security/sync_key.hpp"
#include "util/log.hpp"
#include "util/private_files.hpp"
#include "util/signal_stack.hpp"
#include "util/thread_name.hpp"

namespace quil::security {
namespace {

using module::StepResult;

StepResult migrate_encryption_columns(module::StartupContext& c) {
  return module::with_store(c, "failed to lock DB for encryption migration", [](db::Connection& conn) -> StepResult {
    if (auto done = security::migrate_encryption_columns(conn); !done) {
      return module::fatal_stop("failed to migrate encryption columns", done.error());
    }
    return {};
  });
}
// How the field key reaches the store: read from the system secret store
// when encryption is on, put onto the shared connection (so its reads
// decrypt and its writes encrypt) and published as EncryptionState; or,
// when it cannot be loaded, the state says the key is missing and the
// store refuses protected writes.
StepResult load_field_encryption_key(module::StartupContext& c) {
  return module::with_store(c, "failed to lock DB for encryption init", [&c](db::Connection& conn) -> StepResult {
    c.manage_new<security::EncryptionState>(security::load_field_encryption(conn, c.platform()->secret_store));
    return {};
  });
}
// A pass that turning encryption on left unfinished (killed, failed) runs
// to its end in the background, reporting progress to the pages.
StepResult finish_field_encryption(module::StartupContext& c) {
  auto* state = c.try_state<security::EncryptionState>();
  auto held = state->lock();
  if (!held) return module::lock_stop("failed to lock encryption state");
  if ((*held)->key == nullptr || !(*held)->pending) return {};
  c.spawn([state, db = c.db(), progress = security::progress_events(c.events())] {
    (void)security::finish_encryption(*state, *db, progress);  // logged and reported there; retried at the next start
  });
  return {};
}
StepResult init_device_id(module::StartupContext& c) {
  auto held = c.try_state<security::KeyManagerState>()->lock();
  std::expected<std::string, std::string> id = std::unexpected(std::string());
  if (held) id = (*held)->get_or_create_device_id();
  if (!id) {
    util::logger("quil::app")->warn("device sync: device_id init failed");
    return {};
  }
  // The shared connection stamps its writes with it; a broken store lock
  // leaves them unstamped, as a failed id does.
  db::Connection::set_process_device_id(*id);
  if (auto conn = c.db()->lock()) (*conn)->set_device_id(std::move(*id));
  return {};
}

db::Result<void> create_security_tables(db::Connection& conn) {
  if (auto done = security::create_security_policies_table(conn); !done) {
    return module::tables_failed("failed to create security_policies table", done.error());
  }
  return {};
}

// The sync key's presence decides device sync's end-to-end default.
StepResult seed_security_tables(db::Connection& conn, module::StartupContext& c) {
  preferences::bootstrap_sync_e2ee_default(conn, security::sync_key_exists(security::startup_keys(c)));
  return {};
}

}  // namespace

KeyManager startup_keys(module::StartupContext& c) {
  return KeyManager(c.platform()->secret_store, *c.handoff().find<std::shared_ptr<SecretCache>>());
}

module::Module descriptor() {
  return {.name = "security",
          .tables = {"security_policies"},
          .create_tables = create_security_tables,
          .seed_tables = seed_security_tables,
          .commands = {register_commands},
          .steps = {{"encryption columns", {"DbState"}, migrate_encryption_columns},
                    {"field-encryption key", {"encryption columns"}, load_field_encryption_key},
                    {"unfinished field encryption", {"field-encryption key"}, finish_field_encryption},
                    {"device id", {"secret store", "DbState"}, init_device_id}}};
}

}  // namespace quil::security
