// The real program, stopped and started again: the session the pages
// persisted is still there, and only there (never in quil.db).
#include <gtest/gtest.h>

#include <csignal>

#include "auth/session.hpp"
#include "support/headless_app.hpp"
#include "support/identity_fake.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::auth {
namespace {

using nlohmann::json;
using quil::testing::HeadlessApp;

TEST(ProgramRestart, KeepsThePersistedSession) {
  quil::testing::TempDir home;
  quil::testing::IdentityFake fake(system_seconds);
  fake.add_user("ayaka@example.com", "pw-1");
  // No session bus: the secret store is the private file in HOME.
  const std::vector<std::string> env = {"HOME=" + home.path().string(),
                                        "XDG_DATA_HOME=" + (home.path() / "data").string(),
                                        "QUIL_SUPABASE_BASE_URL=" + fake.url(),
                                        "SUPABASE_ANON_KEY=" + std::string(quil::testing::IdentityFake::kAnonKey)};
  auto run = [&](auto&& body) {
    auto app = HeadlessApp::start(quil::testing::quil_binary(), {"--headless"}, env);
    ASSERT_TRUE(app) << app.error();
    auto url = (*app)->wait_for_url(std::chrono::seconds(60));
    ASSERT_TRUE(url) << (*app)->output();
    body(*url);
    EXPECT_EQ((*app)->stop(SIGTERM), 0) << (*app)->output();
  };
  json session;
  run([&](const std::string& url) {
    auto signed_in = quil::testing::invoke_bridge(url, "sign_in", {{"email", "ayaka@example.com"}, {"password", "pw-1"}});
    ASSERT_TRUE(signed_in && (*signed_in)["ok"] == true) << (signed_in ? signed_in->dump() : signed_in.error());
    session = (*signed_in)["value"];
    auto persisted = quil::testing::invoke_bridge(url, "persist_session_durable", {{"session", session}});
    ASSERT_TRUE(persisted && (*persisted)["ok"] == true);
  });
  run([&](const std::string& url) {
    EXPECT_EQ((*quil::testing::invoke_bridge(url, "get_session", json::object()))["value"], nullptr);
    auto loaded = quil::testing::invoke_bridge(url, "load_session_durable", json::object());
    ASSERT_TRUE(loaded);
    EXPECT_EQ((*loaded)["value"], session);
  });
  auto db = quil::testing::open_store(home.path() / "data" / "com.quil.desktop");
  EXPECT_EQ(quil::testing::dump(db).find(session["refresh_token"].get<std::string>()), std::string::npos);
}

}  // namespace
}  // namespace quil::auth
