// A table of refusals a module's page commands make and the kind each
// carries, called through an application's dispatcher as a page calls them:
// for the tests of one module's commands, one row a refusal.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/core.hpp"
#include "util/error_kind.hpp"

namespace quil::testing {

struct RefusalCase {
  std::string what;  // the failure, as a failing row names it
  std::string cmd;
  nlohmann::json args;
  ErrorKind kind;
  std::string code = {};  // checked when not empty
};

// Calls each row's command on app (its commands registered, its state
// managed) and expects a refusal with a text, of the row's kind (and code).
void expect_refusal_kinds(shell::App& app, const std::vector<RefusalCase>& cases);
// The same through a test's own call of a command (a table of its own).
using CommandCall = std::function<shell::Reply(std::string_view cmd, const nlohmann::json& args)>;
void expect_refusal_kinds(const CommandCall& call, const std::vector<RefusalCase>& cases);

}  // namespace quil::testing
