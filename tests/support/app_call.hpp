// A page command sent to an application as a page sends it, its answer
// awaited: for the tests of one module's commands.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "shell/core.hpp"

namespace quil::testing {

// Dispatches cmd with args and waits until app is idle: its reply, or
// "<no reply>" when the command never answered.
inline shell::Reply call_and_wait(shell::App& app, std::string_view cmd, nlohmann::json args = nlohmann::json::object()) {
  std::mutex mutex;
  std::optional<shell::Reply> reply;
  EXPECT_TRUE(app.dispatch(cmd, std::move(args), [&](shell::Reply r) {
    std::lock_guard lock(mutex);
    reply = std::move(r);
  }));
  app.wait_idle();
  std::lock_guard lock(mutex);
  if (!reply) return std::unexpected(CommandError("<no reply>"));
  return *reply;
}

}  // namespace quil::testing
