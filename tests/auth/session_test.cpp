#include "auth/session.hpp"

#include <gtest/gtest.h>

namespace quil::auth {
namespace {

constexpr const char* kUser = R"("user":{"id":"u-1","email":"a@example.com"})";

std::string token_body(std::string_view expires_at, std::string_view user = kUser) {
  return fmt::format(R"({{"access_token":"at","refresh_token":"rt","expires_at":{},{}}})", expires_at, user);
}

TEST(TokenAnswer, IsReadStrictly) {
  struct Case {
    const char* label;
    std::string body;
    std::string error;  // "" when the answer is read
  };
  const Case cases[] = {
      {"a plain answer, further keys ignored", token_body("1800000120") + "", ""},
      {"a repeated key", R"({"access_token":"a","access_token":"b","refresh_token":"rt","expires_at":1,)" +
                             std::string(kUser) + "}",
       "duplicate field `access_token` at line 1"},
      {"a repeated key inside the user",
       token_body("1", R"("user":{"id":"u-1","id":"u-2"})"), "duplicate field `id`"},
      {"expires_at as text", token_body(R"("1800000120")"), "invalid type: string \"1800000120\", expected i64"},
      {"expires_at with a fraction", token_body("1800000120.5"), "expected i64"},
      {"expires_at past signed 64 bits", token_body("9223372036854775808"), "invalid value: 9223372036854775808"},
      {"expires_at below signed 64 bits", token_body("-9223372036854775809"), "expected i64"},
      {"expires_at missing", R"({"access_token":"at","refresh_token":"rt",)" + std::string(kUser) + "}",
       "missing field `expires_at`"},
      {"no tokens (a sign-up waiting for its e-mail)", R"({"id":"u-1","email":"a@example.com"})",
       "missing field `access_token`"},
      {"a user without id", token_body("1", R"("user":{"email":"a@example.com"})"), "missing field `id`"},
      {"a user of another shape", token_body("1", R"("user":"u-1")"), "expected struct GoTrueUser"},
      {"not JSON", "<html>", "expected value"},
      {"text after the answer", token_body("1") + " x", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto read = read_token_response(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error();
    } else {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    }
  }
}

TEST(TokenAnswer, BecomesASessionWithoutReadingAClock) {
  const std::pair<const char*, std::string> users[] = {
      {R"("user":{"id":"u-1","email":"a@example.com"})", "a@example.com"},
      {R"("user":{"id":"u-1","email":null})", ""},
      {R"("user":{"id":"u-1"})", ""},
      {R"("user":["u-1","a@example.com"])", "a@example.com"},
  };
  for (const auto& [user, email] : users) {
    SCOPED_TRACE(user);
    auto read = read_token_response(token_body("-5", user));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(to_session(*read), (AuthSession{"at", "rt", "u-1", email, -5}));
  }
}

TEST(SessionJson, IsWrittenCompactInFieldOrderAndReadBackStrictly) {
  AuthSession session{"at", "rt", "u-1", "", 1800000120};
  const std::string text = to_json_text(session);
  EXPECT_EQ(text, R"({"access_token":"at","refresh_token":"rt","user_id":"u-1","email":"","expires_at":1800000120})");
  EXPECT_EQ(read_auth_session(text), session);
  EXPECT_EQ(read_auth_session(R"(["at","rt","u-1","",1800000120])"), session);
  EXPECT_EQ(read_auth_session(R"({"expires_at":1800000120,"extra":1,"email":"","user_id":"u-1","refresh_token":"rt",)"
                              R"("access_token":"at"})"),
            session);
  for (const char* bad : {R"({"access_token":"at","refresh_token":"rt","user_id":"u-1","email":""})",
                          R"({"access_token":"at","refresh_token":"rt","user_id":"u-1","email":"","email":"x",)"
                          R"("expires_at":1})",
                          R"({"access_token":"at","refresh_token":"rt","user_id":7,"email":"","expires_at":1})",
                          R"({"access_token":"at","refresh_token":"rt","user_id":"u","email":"","expires_at":1e3})",
                          R"(["at","rt","u-1",""])", "not json"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_auth_session(bad));
  }
}

}  // namespace
}  // namespace quil::auth
