// The account's commands against the identity fake.
#include <gtest/gtest.h>

#include "account_fixture.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/meeting_rows.hpp"
#include "support/net.hpp"

namespace quil::auth::fixture {
namespace {

TEST_F(AccountTest, SignUpThenSignInHoldTheNewSessionAndAuditTheSignIn) {
  auto up = call("sign_up", {{"email", "new@example.com"}, {"password", "pw-new"}});
  ASSERT_TRUE(up) << up.error();
  auto created = session_of(up->dump());
  ASSERT_TRUE(created);
  EXPECT_EQ(created->email, "new@example.com");
  EXPECT_EQ(created->expires_at, kStart + 120);
  EXPECT_EQ(slot(), created);

  auto in = call("sign_in", {{"email", "new@example.com"}, {"password", "pw-new"}});
  ASSERT_TRUE(in) << in.error();
  auto session = session_of(in->dump());
  EXPECT_EQ(session->user_id, created->user_id);
  EXPECT_NE(session->access_token, created->access_token);
  EXPECT_EQ(slot(), session);
  EXPECT_EQ(audit_rows(), std::vector<std::string>{"login " + session->user_id + " auth session"});
  // The commands keep the session in memory; the pages persist it.
  EXPECT_EQ(stored_session(), std::nullopt);

  auto again = call("sign_up", {{"email", "new@example.com"}, {"password", "x"}});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().text().starts_with("sign_up failed (422 Unprocessable Entity): ")) << again.error();
}

// After a sign-in the backend is asked, in the background, to add the user
// to their e-mail domain's workspaces; its failure only reaches the log.
TEST_F(AccountTest, ASignInAsksTheBackendToJoinTheDomainsWorkspacesAndIgnoresItsFailure) {
  fake_.add_user("join@example.com", "pw-join");
  for (int status : {200, 500}) {
    quil::testing::LogCapture log("quil::auth");
    fake_.server().on("POST", "/rest/v1/rpc/join_workspace_by_domain",
                      quil::testing::FakeResponse{.status = status, .body = status == 200 ? "null" : "{\"message\":\"down\"}"});
    auto in = call("sign_in", {{"email", "join@example.com"}, {"password", "pw-join"}});
    ASSERT_TRUE(in) << in.error();
    auto session = session_of(in->dump());
    ASSERT_TRUE(session);
    std::optional<quil::testing::FakeRequest> joined;
    ASSERT_TRUE(quil::testing::eventually([&] {
      for (const auto& request : fake_.server().requests()) {
        if (request.path == "/rest/v1/rpc/join_workspace_by_domain" &&
            request.header("Authorization") == "Bearer " + session->access_token) {
          joined = request;
        }
      }
      return joined.has_value();
    }));
    EXPECT_EQ(joined->header("apikey"), std::string(IdentityFake::kAnonKey));
    EXPECT_EQ(joined->body, "{}");
    const std::string line = status == 200 ? "join_workspace_by_domain best-effort call succeeded"
                                            : "join_workspace_by_domain returned non-success: 500";
    EXPECT_TRUE(quil::testing::eventually([&] { return log.contains(line); })) << log.text();
    EXPECT_FALSE(log.contains(session->access_token));
  }
}

TEST_F(AccountTest, AWrongPasswordIsRefusedAndTheHeldSessionStays) {
  auto held = signed_in();
  auto refused = call("sign_in", {{"email", "ayaka@example.com"}, {"password", "wrong-secret"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            R"(sign_in failed (400 Bad Request): {"error":"invalid_grant","error_description":"Invalid login credentials"})");
  EXPECT_EQ(refused.error().text().find("wrong-secret"), std::string::npos);
  EXPECT_EQ(slot(), held);
  EXPECT_EQ(audit_rows().size(), 1u);
}

// The sign-in and sign-up pages say why by kind: the identity service's own
// code for a taken address, a weak password or an unconfirmed address gives
// it, any other 400 is what the person typed, the rest go by status.
TEST_F(AccountTest, RefusalsCarryTheKindOfTheServicesCode) {
  struct Case {
    int status;
    std::string body;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {422, R"({"code":422,"error_code":"user_already_exists","msg":"User already registered"})", ErrorKind::Conflict},
      {400, R"({"code":400,"error_code":"email_exists","msg":"Email address already exists"})", ErrorKind::Conflict},
      {422, R"({"code":422,"error_code":"weak_password","msg":"Password should be at least 6 characters."})",
       ErrorKind::InvalidInput},
      {400, R"({"code":400,"error_code":"email_not_confirmed","msg":"Email not confirmed"})", ErrorKind::NotPermitted},
      {400, R"({"error":"invalid_grant","error_description":"Invalid login credentials"})", ErrorKind::KeyRefused},
      {429, R"({"code":429,"error_code":"over_request_rate_limit","msg":"Too many"})", ErrorKind::RateLimited},
      {503, "upstream unavailable", ErrorKind::ServiceDown},
  };
  for (const Case& c : cases) {
    quil::testing::FakeHttpServer identity;
    identity.on("POST", "/auth/v1/signup", quil::testing::FakeResponse{.status = c.status, .body = c.body});
    auto app = make_app(identity.url());
    auto reply = call_on(*app, "sign_up", {{"email", "a@example.com"}, {"password", "pw"}});
    ASSERT_FALSE(reply) << c.body;
    EXPECT_EQ(error_kind_name(reply.error().kind), error_kind_name(c.kind)) << c.body;
  }
}

TEST_F(AccountTest, AnUnreadableTokenAnswerStoresNothing) {
  quil::testing::FakeHttpServer odd;
  odd.on("POST", "/auth/v1/token",
         quil::testing::FakeResponse{.body = R"({"access_token":"a","refresh_token":"r","expires_at":1,)"
                                             R"("expires_at":2,"user":{"id":"u"}})"});
  auto app = make_app(odd.url());
  auto reply = call_on(*app, "sign_in", {{"email", "a@example.com"}, {"password", "pw"}});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().text().starts_with("failed to parse sign_in response: duplicate field `expires_at`"))
      << reply.error();
  auto held = (*app->try_state<AuthState>()).slot.lock();
  EXPECT_EQ((*held)->session, std::nullopt);
}

TEST_F(AccountTest, APasswordIsResetWithTheMailedCode) {
  fake_.add_user("ayaka@example.com", "old-pw");
  ASSERT_TRUE(call("request_password_reset", {{"email", "ayaka@example.com"}}));
  auto code = fake_.recovery_code("ayaka@example.com");
  ASSERT_TRUE(code);

  auto wrong = call("confirm_password_reset",
                    {{"email", "ayaka@example.com"}, {"token", "000000"}, {"newPassword", "new-pw"}});
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().text().starts_with("コードの確認に失敗しました (403 Forbidden): ")) << wrong.error();
  EXPECT_EQ(fake_.count("/auth/v1/user"), 0u);
  EXPECT_EQ(slot(), std::nullopt);

  auto reset = call("confirm_password_reset",
                    {{"email", "ayaka@example.com"}, {"token", *code}, {"newPassword", "new-pw"}});
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_TRUE(fake_.password_is("ayaka@example.com", "new-pw"));
  EXPECT_EQ(slot(), session_of(reset->dump()));
  EXPECT_TRUE(call("sign_in", {{"email", "ayaka@example.com"}, {"password", "new-pw"}}));
}

TEST_F(AccountTest, SignOutClearsTheSessionAndTheServerRefusesItsTokens) {
  auto session = signed_in();
  ASSERT_TRUE(call("persist_session_durable", {{"session", json::parse(to_json_text(session))}}));
  ASSERT_TRUE(stored_session());

  auto out = call("sign_out");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(slot(), std::nullopt);
  EXPECT_EQ(stored_session(), std::nullopt);
  EXPECT_TRUE(fake_.revoked(session.refresh_token));
  auto stale = copy_client((*app_->try_state<AuthClientState>()))->refresh_session(session.refresh_token);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().text().starts_with("refresh failed (400 Bad Request): ")) << stale.error();
  EXPECT_EQ(audit_rows().back(), "logout " + session.user_id + " auth session");
  // Nothing is left to sign out, and nothing is sent for it.
  auto twice = call("sign_out");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "not signed in");
  EXPECT_EQ(fake_.count("/auth/v1/logout"), 1u);
}

TEST_F(AccountTest, SignOutOfflineStillSignsOut) {
  const AuthSession session{"at-secret", "rt-secret", "u-1", "a@example.com", kStart + 3600};
  auto app = make_app(fmt::format("http://127.0.0.1:{}", quil::testing::closed_port()));
  const json given = json::parse(to_json_text(session));
  ASSERT_TRUE(call_on(*app, "set_session", {{"session", given}}));
  ASSERT_TRUE(call_on(*app, "persist_session_durable", {{"session", given}}));
  quil::testing::LogCapture logs("quil::auth");

  auto out = call_on(*app, "sign_out", json::object());
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(call_on(*app, "get_session", json::object()), OrderedJson(nullptr));
  EXPECT_EQ(call_on(*app, "load_session_durable", json::object()), OrderedJson(nullptr));
  EXPECT_TRUE(logs.contains("the identity service was not told: sign_out request failed: ")) << logs.text();
  EXPECT_FALSE(logs.contains("at-secret") || logs.contains("rt-secret")) << logs.text();
}

TEST_F(AccountTest, ARestartKeepsThePersistedSession) {
  auto session = signed_in();
  ASSERT_TRUE(call("persist_session_durable", {{"session", json::parse(to_json_text(session))}}));
  app_.reset();

  auto restarted = make_app(fake_.url());
  EXPECT_EQ(call_on(*restarted, "get_session", json::object()), OrderedJson(nullptr));
  auto loaded = call_on(*restarted, "load_session_durable", json::object());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(session_of(loaded->dump()), session);
  // Restored near its expiry, the pages set it and refresh it.
  now_ += 90;
  ASSERT_TRUE(call_on(*restarted, "set_session", {{"session", json::parse(loaded->dump())}}));
  auto refreshed = call_on(*restarted, "refresh_session", json::object());
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ(session_of(refreshed->dump())->expires_at, now_ + 120);
  EXPECT_EQ(session_of(*stored_session()), session_of(refreshed->dump()));
}

TEST_F(AccountTest, ACorruptStoredSessionIsRemovedAndReadsAsNone) {
  secret_store_->put("com.quil.desktop.auth_session", security::kSecretStoreAccount, R"({"access_token":"at")");
  quil::testing::LogCapture logs("quil::auth");
  auto loaded = call("load_session_durable");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, OrderedJson(nullptr));
  EXPECT_EQ(stored_session(), std::nullopt);
  EXPECT_TRUE(logs.has("warning load_session_durable: corrupt Keychain entry — clearing")) << logs.text();
}

TEST_F(AccountTest, ASessionArgumentIsReadStrictly) {
  auto refused = call("set_session", {{"session", {{"access_token", "at"}, {"refresh_token", "rt"}, {"user_id", "u"},
                                                  {"email", ""}, {"expires_at", 1.5}}}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("invalid args `session` for command `set_session`: ")) << refused.error();
  EXPECT_EQ(slot(), std::nullopt);
}

TEST_F(AccountTest, InitializeUserKeepsTheFirstAddressAndClaimsUnownedMeetingsWithSyncOn) {
  {
    auto conn = quil::testing::open_store(data_.path());
    quil::testing::exec(conn, "INSERT INTO users (id, email) VALUES ('other', 'o@example.com'), ('local', '');");
    for (const char* id : {"m-null", "m-local", "m-other"}) quil::testing::insert_meeting_row(conn, {.id = id});
    quil::testing::exec(conn, "UPDATE meetings SET user_id = 'local' WHERE id = 'm-local';"
                              "UPDATE meetings SET user_id = 'other' WHERE id = 'm-other';");
  }
  auto owners = [&] {
    auto conn = quil::testing::open_store(data_.path());
    return quil::testing::column(conn, "SELECT id || '=' || coalesce(user_id, '-') FROM meetings ORDER BY id");
  };
  ASSERT_TRUE(call("initialize_user", {{"userId", "u-1"}, {"email", "first@example.com"}}));
  EXPECT_EQ(owners(), (std::vector<std::string>{"m-local=local", "m-null=-", "m-other=other"}));

  env_.set("QUIL_DEVICE_SYNC", "1");
  ASSERT_TRUE(call("initialize_user", {{"userId", "u-1"}, {"email", "second@example.com"}}));
  EXPECT_EQ(owners(), (std::vector<std::string>{"m-local=u-1", "m-null=u-1", "m-other=other"}));
  auto conn = quil::testing::open_store(data_.path());
  EXPECT_EQ(quil::testing::scalar(conn, "SELECT email FROM users WHERE id = 'u-1'"), "first@example.com");
}

}  // namespace
}  // namespace quil::auth::fixture
