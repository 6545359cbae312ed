#include "diagnostics/feedback.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/pal/fake_secret_store.hpp"
#include "support/net.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quil::diagnostics {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;

constexpr const char* kAnonKey = "anon-key-7f3a9c";
constexpr const char* kPath = "/rest/v1/feedback";

using quil::testing::closed_port;

class FeedbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    for (const char* name : {"SUPABASE_URL", "SUPABASE_ANON_KEY", "QUIL_SUPABASE_BASE_URL"}) env_.unset(name);
    fake_.on("POST", kPath, FakeResponse{.status = 201, .body = ""});
    store("supabase_url", fake_.url() + "//");
    store("supabase_anon_key", kAnonKey);
  }
  void TearDown() override { EXPECT_FALSE(logs_.contains(kAnonKey)) << "the public key reached a log line"; }

  void store(std::string_view name, std::string_view value) {
    secret_store_->put("com.quil.desktop." + std::string(name), security::kSecretStoreAccount, value);
  }
  CommandResult send(std::string_view type, std::string_view message) {
    return cmd::send_feedback(state_, type, message);
  }
  nlohmann::ordered_json sent_body(size_t i = 0) const {
    return nlohmann::ordered_json::parse(fake_.requests().at(i).body);
  }

  testing::TempDir home_;
  testing::ScopedEnv env_;
  testing::LogCapture logs_{"quil::diagnostics::feedback"};
  FakeHttpServer fake_;
  std::shared_ptr<pal::FakeSecretStore> secret_store_ = std::make_shared<pal::FakeSecretStore>();
  security::KeyManagerState state_{secret_store_, std::make_shared<security::SecretCache>()};
};

TEST_F(FeedbackTest, PostsTheAnonymousRowWithExactHeadersAndKeyOrder) {
  auto result = send("bug", "  画面が固まる\n");
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->is_null());
  ASSERT_EQ(fake_.requests().size(), 1u);
  const auto request = fake_.requests()[0];
  EXPECT_EQ(request.target, kPath);  // "//" at the end of the address collapses to one "/"
  EXPECT_EQ(request.header("apikey"), kAnonKey);
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Prefer"), "return=minimal");
  EXPECT_EQ(request.header("Authorization"), std::nullopt);
  EXPECT_EQ(request.body, std::string(R"({"user_id":null,"type":"bug","message":"画面が固まる","app_version":")") +
                              QUIL_VERSION + R"(","os":"linux"})");
  EXPECT_TRUE(logs_.has("info Feedback submitted successfully"));
}

TEST_F(FeedbackTest, InvalidInputIsRejectedBeforeAnythingIsSent) {
  struct Case {
    const char* type;
    const char* message;
    const char* error;
  };
  const Case cases[] = {
      {"Bug", "hello", "Invalid feedback type"},
      {"", "hello", "Invalid feedback type"},
      {"feature ", "hello", "Invalid feedback type"},
      {"other", " \n\t\r\n", "Message cannot be empty"},
      {"other", "\u3000\u00a0", "Message cannot be empty"},
      {"bug", "", "Message cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + std::string("/") + c.message);
    auto result = send(c.type, c.message);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.error);
  }
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(FeedbackTest, LongMessagesAreCutAtACharacterBoundary) {
  std::string japanese;
  for (int i = 0; i < 400; ++i) japanese += "あ";  // 1200 bytes
  ASSERT_TRUE(send("feature", japanese));
  std::string sent = sent_body()["message"];
  EXPECT_EQ(sent.size(), 999u);
  EXPECT_EQ(sent, japanese.substr(0, 999));

  ASSERT_TRUE(send("other", std::string(1500, 'x')));
  EXPECT_EQ(sent_body(1)["message"].get<std::string>().size(), 1000u);
}

TEST_F(FeedbackTest, ByteTruncationNeverSplitsACharacter) {
  struct Case {
    std::string_view text;
    size_t max;
    std::string_view expected;
  };
  const Case cases[] = {
      {"abc", 5, "abc"}, {"abc", 2, "ab"}, {"あい", 6, "あい"}, {"あい", 5, "あ"}, {"あい", 3, "あ"}, {"あ", 2, ""},
      {"aé", 2, "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_utf8_bytes(c.text, c.max), c.expected) << c.text << " " << c.max;
}

TEST_F(FeedbackTest, NonSuccessStatusesFailWithCodeAndReason) {
  struct Case {
    int status;
    const char* shown;
  };
  const Case cases[] = {{401, "401 Unauthorized"}, {500, "500 Internal Server Error"}, {302, "302 Found"},
                        {409, "409 Conflict"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fake_.on("POST", kPath, FakeResponse{.status = c.status, .body = R"({"message":"no"})"});
    auto result = send("bug", "broken");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), std::string("Feedback submission failed (") + c.shown + ")");
    EXPECT_TRUE(logs_.has(std::string("error Feedback submission failed with status: ") + c.shown));
  }
}

TEST_F(FeedbackTest, TransportFailureCarriesTheClientError) {
  secret_store_ = std::make_shared<pal::FakeSecretStore>();
  security::KeyManagerState fresh{secret_store_, std::make_shared<security::SecretCache>()};
  store("supabase_url", "http://127.0.0.1:" + std::to_string(closed_port()));
  store("supabase_anon_key", kAnonKey);
  auto result = cmd::send_feedback(fresh, "bug", "broken");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text().starts_with("Failed to send feedback: ")) << result.error();
  EXPECT_GT(result.error().text().size(), std::string("Failed to send feedback: ").size());
}

TEST_F(FeedbackTest, WithoutAKeyNothingIsSentAndTheWarningNamesTypeAndMessage) {
  secret_store_->remove("com.quil.desktop.supabase_anon_key", security::kSecretStoreAccount);
  security::KeyManagerState fresh{secret_store_, std::make_shared<security::SecretCache>()};
  auto result = cmd::send_feedback(fresh, "feature", "  ダークモードが欲しい ");
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->is_null());
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_TRUE(logs_.has("warning Supabase not configured — feedback not sent: [feature] ダークモードが欲しい"));
}

TEST_F(FeedbackTest, TheKeyNeverTravelsInClearTextToARemoteHost) {
  secret_store_ = std::make_shared<pal::FakeSecretStore>();
  security::KeyManagerState fresh{secret_store_, std::make_shared<security::SecretCache>()};
  store("supabase_url", "http://backend.example.com");
  store("supabase_anon_key", kAnonKey);
  auto result = cmd::send_feedback(fresh, "bug", "broken");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "Failed to send feedback: QUIL_SUPABASE_BASE_URL must be an https URL, or an http URL on a loopback address");
}

TEST_F(FeedbackTest, TheBaseAddressOverrideReachesTheFake) {
  FakeHttpServer other;
  other.on("POST", kPath, FakeResponse{.status = 204});
  env_.set("QUIL_SUPABASE_BASE_URL", other.url());
  ASSERT_TRUE(send("other", "hi"));
  EXPECT_EQ(other.requests().size(), 1u);
  EXPECT_TRUE(fake_.requests().empty());
}

}  // namespace
}  // namespace quil::diagnostics
