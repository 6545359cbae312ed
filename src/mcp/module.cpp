#include "mcp/module.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <expected>
#include <functional>
#include <optional>

#include "db/db.hpp"
#include "mcp/commands.hpp"
#include "mcp/reader_copies.hpp"
#include "mcp/schema.hpp"
#include "util/log.hpp"

namespace quil::mcp {
namespace {

// quil-mcp's first question reads the copies the application keeps in the
// store (reader_copies.hpp): checked a few seconds after start-up (past
// start-up's own writes), then every 10 seconds, among the application's
// periodic cycles.
constexpr std::chrono::seconds kReaderCopiesFirstCheck{3};
constexpr std::chrono::seconds kReaderCopiesCheckEvery{10};

// The keeper and the connection it writes through, between cycles.
struct ReaderCopiesCycle {
  std::string path;
  std::function<db::Result<db::Connection>()> connect;
  std::optional<db::Connection> own;
  ReaderCopiesKeeper keeper;

  void check() {
    if (!own) {
      auto opened = connect();
      if (!opened) {
        util::logger("quil::mcp")->warn("reader copies not checked: {}", opened.error().message());
        return;
      }
      own.emplace(std::move(*opened));
    }
    // A connection that failed is opened anew at the next check.
    if (keeper.check(path, *own) == ReaderCopiesKeeper::Outcome::Failed) own.reset();
  }
};

module::StepResult keep_reader_copies(module::StartupContext& c) {
  auto cycle = std::make_shared<ReaderCopiesCycle>(
      ReaderCopiesCycle{.path = (c.paths().app_data / db::kDbFileName).string(), .connect = c.own_connection()});
  const module::DelayedStart after = c.cycles_after();
  after(kReaderCopiesFirstCheck,
        [after, cycle] { module::repeat_every(after, kReaderCopiesCheckEvery, [cycle] { cycle->check(); }); });
  return {};
}

}  // namespace

module::Module descriptor() {
  return {.name = "mcp",
          .tables = {"reader_copies", "reader_copies_version"},
          .create_tables = create_tables,
          .commands = {register_commands},
          .steps = {{"reader copies", {"capture manager", "field-encryption key"}, keep_reader_copies, module::Phase::Last}},
          .settings = {"mcp_enabled"}};
}

}  // namespace quil::mcp
