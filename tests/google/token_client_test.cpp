// The token endpoint's client against a loopback fake: what each kind of
// failure becomes, and that an answer's body never reaches an error text.
#include "google/token_client.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_http_server.hpp"
#include "support/net.hpp"

namespace quil::google {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;

constexpr TokenTexts kTexts{"no answer", "refused", "unreadable"};
constexpr OAuthApp kApp{"client-1", "secret-1"};

TEST(TokenClient, EachFailureKeepsItsFaultKindAndAShortText) {
  struct Case {
    const char* label;
    FakeResponse answer;
    TokenFault fault;
    ErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"revoked grant",
       {.status = 400, .body = R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})"},
       TokenFault::GrantRevoked, ErrorKind::KeyRefused, "refused (400 Bad Request): invalid_grant"},
      {"wrong client", {.status = 401, .body = R"({"error":"invalid_client","error_description":"Unauthorized"})"},
       TokenFault::Refused, ErrorKind::KeyRefused, "refused (401 Unauthorized): invalid_client"},
      // invalid_grant only counts as Google's code, not as words of the description.
      {"grant named in the description only",
       {.status = 400, .body = R"({"error":"invalid_request","error_description":"not an invalid_grant"})"},
       TokenFault::Refused, ErrorKind::ServiceFailed, "refused (400 Bad Request): invalid_request"},
      {"an error that is no plain code", {.status = 400, .body = R"({"error":"echo 1//refresh-abc <b>"})"},
       TokenFault::Refused, ErrorKind::ServiceFailed, "refused (400 Bad Request)"},
      {"Google's own failure", {.status = 503, .body = "<html>1//refresh-abc</html>", .content_type = "text/html"},
       TokenFault::Refused, ErrorKind::ServiceDown, "refused (503 Service Unavailable)"},
      {"a success that is no token", {.status = 200, .body = R"({"access_token":"ya29.x","token_type":"Bearer"})"},
       TokenFault::Malformed, ErrorKind::ServiceFailed, "unreadable: missing field `expires_in`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeHttpServer fake;
    fake.on("POST", "/token", c.answer);
    auto token = TokenClient(fake.url(), 5).refresh(kApp, "1//refresh-abc", kTexts);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().fault, c.fault);
    EXPECT_EQ(token.error().kind, c.kind);
    EXPECT_EQ(token.error().text, c.text);
  }
}

TEST(TokenClient, NoAnswerIsANetworkFailure) {
  const std::string base = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  auto token = TokenClient(base, 5).refresh(kApp, "1//refresh-abc", kTexts);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().fault, TokenFault::NoAnswer);
  EXPECT_EQ(token.error().kind, ErrorKind::Network);
  EXPECT_TRUE(token.error().text.starts_with("no answer: ")) << token.error().text;
}

TEST(TokenClient, RequestsCarryTheGrantTheCodeAndTheVerifierOnce) {
  FakeHttpServer fake;
  fake.on("POST", "/token",
          FakeResponse{.body = R"({"access_token":"ya29.new","expires_in":3599,"token_type":"Bearer"})"});
  fake.on("POST", "/revoke", FakeResponse{.body = "{}"});
  TokenClient client(fake.url(), 5);
  auto refreshed = client.refresh(kApp, "1//refresh-abc", kTexts);
  ASSERT_TRUE(refreshed) << refreshed.error().text;
  EXPECT_EQ(refreshed->access_token, "ya29.new");
  EXPECT_EQ(refreshed->expires_in, 3599u);
  EXPECT_FALSE(refreshed->refresh_token);
  ASSERT_TRUE(client.exchange_code(kApp, "4/0A b", "verifier-1", "http://127.0.0.1:9/cb", kTexts));
  ASSERT_TRUE(client.exchange_code(kApp, "4/0C", "", "http://127.0.0.1:9/cb", kTexts));
  client.revoke("1//refresh-abc");

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].body, "refresh_token=1%2F%2Frefresh-abc&client_id=client-1&client_secret=secret-1"
                              "&grant_type=refresh_token");
  EXPECT_EQ(requests[1].body, "code=4%2F0A%20b&client_id=client-1&client_secret=secret-1"
                              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcb&grant_type=authorization_code"
                              "&code_verifier=verifier-1");
  EXPECT_EQ(requests[2].param("code_verifier"), std::nullopt);
  EXPECT_EQ(requests[3].path, "/revoke");
  EXPECT_EQ(requests[3].param("token"), "1//refresh-abc");
}

TEST(TokenClient, ATokenIsFreshWhileMoreThanAMinuteRemains) {
  const std::pair<int64_t, bool> cases[] = {{1061, true}, {1060, false}, {1000, false}, {0, false}};
  for (auto [expiry, fresh] : cases) EXPECT_EQ(token_is_fresh(expiry, 1000), fresh) << expiry;
}

}  // namespace
}  // namespace quil::google
