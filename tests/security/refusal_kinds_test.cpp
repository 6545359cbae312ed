// The security commands' refusals reach the page with their kind, through
// the application's dispatcher: a new field key while the key is there is
// not permitted (it would leave every encrypted value unreadable).
#include <gtest/gtest.h>

#include "pal/platform.hpp"
#include "security/commands.hpp"
#include "security/encryption.hpp"
#include "support/pal/fakes.hpp"
#include "support/refusal_kinds.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::security {
namespace {

TEST(SecurityRefusalKinds, ANewKeyWhileTheKeyIsThereIsNotPermitted) {
  quil::testing::TempDir dir;
  shell::App app;
  app.manage_new<db::DbState>(quil::testing::open_store(dir.path()));
  app.manage_new<EncryptionState>();  // encryption off: no key is missing
  app.manage(std::make_shared<pal::Platform>(pal::fake_platform()));
  register_commands(app.commands());
  quil::testing::expect_refusal_kinds(
      app, {{"no key is missing", "start_new_encryption_key", nlohmann::json::object(), ErrorKind::NotPermitted}});
}

}  // namespace
}  // namespace quil::security
