#include "support/refusal_kinds.hpp"

#include <gtest/gtest.h>

#include "support/app_call.hpp"

namespace quil::testing {

void expect_refusal_kinds(shell::App& app, const std::vector<RefusalCase>& cases) {
  expect_refusal_kinds([&app](std::string_view cmd, const nlohmann::json& args) { return call_and_wait(app, cmd, args); },
                       cases);
}

void expect_refusal_kinds(const CommandCall& call, const std::vector<RefusalCase>& cases) {
  for (const RefusalCase& c : cases) {
    auto reply = call(c.cmd, c.args);
    if (reply) {
      ADD_FAILURE() << c.what << ": " << c.cmd << " answered " << reply->dump();
      continue;
    }
    EXPECT_EQ(reply.error().kind, c.kind) << c.what << ": " << reply.error();
    EXPECT_FALSE(reply.error().text().empty()) << c.what;
    if (!c.code.empty()) {
      EXPECT_EQ(reply.error().code, c.code) << c.what << ": " << reply.error();
    }
  }
}

}  // namespace quil::testing
