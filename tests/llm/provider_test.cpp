#include "llm/provider.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"

namespace quil::llm {
namespace {

struct DisplayCase {
  const char* name;
  LlmError error;
  std::string shown;
};

TEST(LlmError, DisplayTexts) {
  std::string japanese;
  for (int i = 0; i < 1000; ++i) japanese += "議";
  std::string first300;
  for (int i = 0; i < 300; ++i) first300 += "議";
  const DisplayCase cases[] = {
      {"auth", LlmError::auth("no key"), "auth error: no key"},
      {"network", LlmError::network("refused"), "network error: refused"},
      {"api cut by characters", LlmError::api(500, japanese), "api error 500: " + first300},
      {"rate limited", LlmError::rate_limited(), "rate limited"},
      {"rate limited with wait", LlmError::rate_limited(30), "rate limited (retry after 30s)"},
      {"timeout", LlmError::timeout(), "request timeout"},
      {"parse", LlmError::parse("bad"), "parse error: bad"},
      {"unknown model", LlmError{LlmError::Kind::UnknownModel, "x"}, "unknown model: x"},
      {"other", LlmError::other("plain"), "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.shown) << c.name;
  EXPECT_EQ(LlmError::api(500, japanese).body, japanese);  // stored whole
}

TEST(LlmError, TransportFailuresConvertByKind) {
  // A refused connection, from the real client.
  int port = 0;
  {
    testing::FakeHttpServer closed;
    port = closed.port();
  }
  auto refused = http::Client().send(http::Request::get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(LlmError::from(refused.error()).kind, LlmError::Kind::NetworkError);

  // A slow answer past the client's time-out.
  testing::FakeHttpServer slow;
  slow.on("GET", "/", testing::FakeResponse{.body = "{}", .delay = std::chrono::milliseconds(1500)});
  auto client = http::Client::build(1);
  ASSERT_TRUE(client);
  auto late = client->send(http::Request::get(slow.url() + "/"));
  ASSERT_FALSE(late);
  LlmError timeout = LlmError::from(late.error());
  EXPECT_EQ(timeout.kind, LlmError::Kind::Timeout);
  EXPECT_EQ(timeout.message(), "request timeout");

  EXPECT_EQ(LlmError::from(http::Error{http::ErrorKind::InvalidRequest, "bad header"}).message(), "bad header");
}

TEST(FallbackDateTitle, LocalDateWithoutZeroPadding) {
  testing::ScopedEnv env;
  env.set("TZ", "Asia/Tokyo");
  tzset();
  // 2025-12-31T15:30:00Z is already 1 January 2026 in Tokyo.
  EXPECT_EQ(fallback_date_title(1767195000), "2026年1月1日の会議");
  EXPECT_EQ(fallback_date_title(1767150000), "2025年12月31日の会議");
  EXPECT_EQ(fallback_date_title(1741305600), "2025年3月7日の会議");
  env.unset("TZ");
  tzset();
}

}  // namespace
}  // namespace quil::llm
