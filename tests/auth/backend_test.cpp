#include "auth/backend.hpp"

#include <gtest/gtest.h>

#include "http/shared_clients.hpp"
#include "support/fake_http_server.hpp"
#include "support/pal/fake_secret_store.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quil::auth {
namespace {

class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    for (const char* name : {"SUPABASE_URL", "SUPABASE_ANON_KEY", "QUIL_SUPABASE_BASE_URL"}) env_.unset(name);
  }
  security::KeyManager manager() const { return security::KeyManager(secret_store_, cache_); }
  void store(std::string_view name, std::string_view value) {
    secret_store_->put("com.quil.desktop." + std::string(name), security::kSecretStoreAccount, value);
  }

  testing::TempDir home_;
  testing::ScopedEnv env_;
  std::shared_ptr<pal::FakeSecretStore> secret_store_ = std::make_shared<pal::FakeSecretStore>();
  std::shared_ptr<security::SecretCache> cache_ = std::make_shared<security::SecretCache>();
};

struct LookupCase {
  const char* label;
  std::optional<std::string> stored;
  std::optional<std::string> override_url;
  std::string expected_url;
  std::string expected_key;
};

TEST_F(BackendTest, StoredValuesWinOverTheBuiltInDefaults) {
  const LookupCase cases[] = {
      {"nothing stored: defaults", {}, {}, std::string(kDefaultSupabaseUrl), std::string(kDefaultSupabaseAnonKey)},
      {"stored values kept exactly, trailing slash too", "https://b.example.com/", {}, "https://b.example.com/",
       "https://b.example.com/"},
      {"blank stored values read as absent", " \t ", {}, std::string(kDefaultSupabaseUrl),
       std::string(kDefaultSupabaseAnonKey)},
      {"the address override wins for the address only", "https://stored.example.com", "http://127.0.0.1:9",
       "http://127.0.0.1:9", "https://stored.example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    cache_ = std::make_shared<security::SecretCache>();
    secret_store_ = std::make_shared<pal::FakeSecretStore>();
    if (c.stored) {
      store(kSupabaseUrlName, *c.stored);
      store(kSupabaseAnonKeyName, *c.stored);
    }
    if (c.override_url) {
      env_.set("QUIL_SUPABASE_BASE_URL", *c.override_url);
    } else {
      env_.unset("QUIL_SUPABASE_BASE_URL");
    }
    EXPECT_EQ(resolve_supabase_url(manager()), c.expected_url);
    EXPECT_EQ(resolve_supabase_anon(manager()), c.expected_key);
  }
}

TEST_F(BackendTest, EnvironmentVariablesOfTheSecretStoreAreRead) {
  env_.set("SUPABASE_URL", "https://env.example.com");
  env_.set("SUPABASE_ANON_KEY", "env-key");
  EXPECT_EQ(resolve_supabase_url(manager()), "https://env.example.com");
  EXPECT_EQ(resolve_supabase_anon(manager()), "env-key");
}

TEST_F(BackendTest, UnreadableSecretStoreFallsBackToDefaults) {
  store(kSupabaseAnonKeyName, "stored-key");
  secret_store_->fail_with("store broken");
  EXPECT_EQ(resolve_supabase_anon(manager()), kDefaultSupabaseAnonKey);
}

TEST_F(BackendTest, EndpointsJoinOneSlashAndRefuseClearTextToRemoteHosts) {
  struct Case {
    const char* base;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"https://b.example.com//", "https://b.example.com/rest/v1/feedback"},
      {"https://b.example.com", "https://b.example.com/rest/v1/feedback"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/rest/v1/feedback"},
      {"http://b.example.com", std::nullopt},
      {"not an address", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto got = backend_endpoint(c.base, "/rest/v1/feedback");
    if (c.expected) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().starts_with("QUIL_SUPABASE_BASE_URL ")) << got.error();
      EXPECT_EQ(got.error().find(c.base), std::string::npos);
    }
  }
}

// Every request is signed in one place: the public key always, the user's
// token only when the operation has one.
TEST_F(BackendTest, RequestsCarryTheKeyAndOnlyAGivenTokenToTheCheckedAddress) {
  testing::FakeHttpServer fake;
  fake.on("PATCH", "/rest/v1/shared_meetings", testing::FakeResponse{.status = 204});
  fake.on("POST", "/rest/v1/feedback", testing::FakeResponse{.status = 201});
  auto as_user = BackendClient::checked(fake.url() + "/", "anon-1", "token-1");
  ASSERT_TRUE(as_user) << as_user.error();
  EXPECT_EQ(as_user->base_url(), fake.url());
  auto reply = as_user->send({.method = "PATCH", .target = "/rest/v1/shared_meetings?id=eq.m%201",
                              .json_body = R"({"has_video":true})", .prefer = "return=minimal"});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 204);
  auto anonymous = BackendClient::checked(fake.url(), "anon-1");
  ASSERT_TRUE(anonymous);
  ASSERT_TRUE(http::client(5).send(anonymous->request("POST", "/rest/v1/feedback")));

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/rest/v1/shared_meetings?id=eq.m%201");
  EXPECT_EQ(requests[0].header("apikey"), "anon-1");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer token-1");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Prefer"), "return=minimal");
  EXPECT_EQ(requests[0].body, R"({"has_video":true})");
  EXPECT_EQ(requests[1].header("apikey"), "anon-1");
  EXPECT_EQ(requests[1].header("Authorization"), std::nullopt);
  EXPECT_EQ(requests[1].header("Prefer"), std::nullopt);

  auto clear_text = BackendClient::checked("http://b.example.com", "anon-1", "token-1");
  ASSERT_FALSE(clear_text);
  EXPECT_EQ(clear_text.error(), "QUIL_SUPABASE_BASE_URL must be an https URL, or an http URL on a loopback address");
}

}  // namespace
}  // namespace quil::auth
