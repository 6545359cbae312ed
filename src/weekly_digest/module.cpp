#include "weekly_digest/module.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <expected>
#include <functional>
#include <optional>

#include <date/tz.h>

#include "auth/backend.hpp"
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
#include "util/private_files.hpp"
#include "util/signal_stack.hpp"
#include "util/thread_name.hpp"
#include "weekly_digest/cycle.hpp"

namespace quil::weekly_digest {
namespace {

using module::StepResult;

StepResult start_weekly_digest(module::StartupContext& c) {
  const date::time_zone* zone = nullptr;
  try {
    zone = date::current_zone();
  } catch (const std::exception& e) {
    util::logger("quil::app")->warn("[weekly_digest] local time zone unknown, using UTC: {}", e.what());
  }
  if (zone == nullptr) zone = date::locate_zone("UTC");
  weekly_digest::DigestServices services{
      .open = c.own_connection(),
      .keys = security::startup_keys(c),
      // The signed-in user's token, refreshed when close to expiry; nothing
      // while nobody is signed in (the e-mail digest then waits).
      .access_token = [&app = c]() -> std::expected<std::optional<std::string>, std::string> {
        auto session = auth::ensure_fresh_session(app.host());
        if (!session) return std::optional<std::string>();
        return std::optional<std::string>(session->access_token);
      },
      .zone = zone};
  const module::DelayedStart after = c.cycles_after();
  after(weekly_digest::kFirstDigestCheck, [after, services] {
    module::repeat_every(after, weekly_digest::kDigestCheckPeriod,
                 [services] { weekly_digest::run_digest_tick(services, std::chrono::system_clock::now()); });
  });
  return {};
}

}  // namespace

module::Module descriptor() {
  return {.name = "weekly_digest",
          .steps = {{"weekly digest", {"capture manager", "field-encryption key"}, start_weekly_digest}},
          .settings = {"weekly_digest_enabled", "weekly_digest_email_enabled", "weekly_digest_email_weekday", "weekly_digest_email_hour"}};
}

}  // namespace quil::weekly_digest
