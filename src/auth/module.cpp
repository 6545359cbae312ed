#include "auth/module.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <expected>
#include <functional>
#include <optional>

#include "auth/backend.hpp"
#include "auth/commands.hpp"
#include "auth/fresh_session.hpp"
#include "auth/session.hpp"
#include "auth/supabase.hpp"
#include "security/commands.hpp"
#include "security/encryption.hpp"
#include "security/key_manager.hpp"
#include "security/module.hpp"
#include "security/policy.hpp"
#include "security/sync_key.hpp"
#include "util/log.hpp"

namespace quil::auth {
namespace {

using module::StepResult;

// The identity client from the backend's address and key as they are now,
// and an empty session slot: the pages restore a stored session themselves.
StepResult register_identity(module::StartupContext& c) {
  security::KeyManager keys = security::startup_keys(c);
  c.manage_new<auth::AuthClientState>(auth::resolve_supabase_url(keys), auth::resolve_supabase_anon(keys));
  c.manage_new<auth::AuthState>();
  return {};
}

}  // namespace

module::Module descriptor() {
  return {.name = "auth",
          .commands = {register_commands},
          .steps = {{"identity", {"secret store"}, register_identity}}};
}

}  // namespace quil::auth
