#include <gtest/gtest.h>

#include <string>

#include "http/client.hpp"
#include "support/fake_http_server.hpp"
#include "support/net.hpp"
#include "util/error_kind.hpp"

namespace quil::http {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;

Client kind_test_client() {
  auto built = Client::build(10);
  EXPECT_TRUE(built.has_value());
  return built ? *built : Client();
}

// What a service's answer means to the user, from the status it really sent
// over loopback.
TEST(HttpErrorKind, FailureStatusesMapToTheirKinds) {
  struct Case {
    int status;
    quil::ErrorKind kind;
    std::string_view name;
  } cases[] = {
      {401, quil::ErrorKind::KeyRefused, "key_refused"},
      {403, quil::ErrorKind::KeyRefused, "key_refused"},
      {402, quil::ErrorKind::PaymentRequired, "payment_required"},
      {429, quil::ErrorKind::RateLimited, "rate_limited"},
      {500, quil::ErrorKind::ServiceDown, "service_down"},
      {503, quil::ErrorKind::ServiceDown, "service_down"},
      {599, quil::ErrorKind::ServiceDown, "service_down"},
      {400, quil::ErrorKind::ServiceFailed, "service_failed"},
      {404, quil::ErrorKind::ServiceFailed, "service_failed"},
  };
  FakeHttpServer fake;
  for (const auto& c : cases) {
    fake.on("GET", "/s" + std::to_string(c.status), FakeResponse{.status = c.status, .body = R"({"error":"x"})"});
  }
  Client client = kind_test_client();
  for (const auto& c : cases) {
    auto res = client.send(Request::get(fake.url() + "/s" + std::to_string(c.status)));
    ASSERT_TRUE(res.has_value()) << c.status << ": " << res.error().message();
    ASSERT_EQ(res->status, c.status);
    EXPECT_EQ(status_kind(res->status), c.kind) << c.status;
    EXPECT_EQ(error_kind_name(status_kind(res->status)), c.name) << c.status;
  }
}

TEST(HttpErrorKind, NoAnswerIsNetworkAndACancelledRequestHasNoKind) {
  Client client = kind_test_client();
  auto refused = client.send(Request::get("http://127.0.0.1:" + std::to_string(quil::testing::closed_port()) + "/x"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(error_kind(refused.error()), quil::ErrorKind::Network) << refused.error().message();

  FakeHttpServer fake;
  fake.on("GET", "/x", FakeResponse{.body = "{}"});
  CancelToken cancel;
  cancel.cancel();
  auto cancelled = client.send(Request::get(fake.url() + "/x"), cancel);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(error_kind(cancelled.error()), quil::ErrorKind::Other);
  EXPECT_EQ(error_kind(Error{.kind = ErrorKind::Timeout, .detail = "t"}), quil::ErrorKind::Network);
}

}  // namespace
}  // namespace quil::http
