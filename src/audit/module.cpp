#include "audit/module.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <expected>
#include <functional>
#include <optional>

#include "audit/audit.hpp"
#include "util/log.hpp"

namespace quil::audit {
namespace {

using module::StepResult;


db::Result<void> create_audit_tables(db::Connection& conn) {
  if (auto done = audit::create_audit_table(conn); !done) {
    return module::tables_failed("failed to create audit_log table", done.error());
  }
  return {};
}

}  // namespace

module::Module descriptor() {
  return {.name = "audit",
          .tables = {"audit_log"},
          .create_tables = create_audit_tables};
}

}  // namespace quil::audit
