// How a failure's kind is decided where a service fails: by the answer's
// status, or by there being no answer at all; and the names the pages map.
#include <gtest/gtest.h>

#include <expected>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "http/client.hpp"
#include "http/shared_clients.hpp"
#include "support/net.hpp"
#include "util/error_kind.hpp"

namespace quil {
namespace {

TEST(ErrorKinds, AServiceStatusGivesTheKindThePageSaysItBy) {
  const std::vector<std::pair<int, std::string>> cases = {
      {401, "key_refused"},      {403, "key_refused"},  {402, "payment_required"}, {429, "rate_limited"},
      {500, "service_down"},     {502, "service_down"}, {503, "service_down"},     {599, "service_down"},
      {400, "service_failed"},   {404, "service_failed"}, {409, "service_failed"}, {418, "service_failed"},
      {600, "service_failed"},   {302, "service_failed"},
  };
  for (const auto& [status, name] : cases) {
    EXPECT_EQ(error_kind_name(error_kind_of_status(status)), name) << status;
    EXPECT_EQ(error_kind_name(http::status_kind(status)), name) << status;
  }
}

TEST(ErrorKinds, AStoredNameReadsBackAsItsKind) {
  for (int k = 0; k <= static_cast<int>(ErrorKind::UnknownCommand); ++k) {
    const auto kind = static_cast<ErrorKind>(k);
    EXPECT_EQ(error_kind_from_name(error_kind_name(kind)), kind) << error_kind_name(kind);
  }
  for (std::string_view name : {"", "Network", "key refused", "network "}) {
    EXPECT_EQ(error_kind_from_name(name), std::nullopt) << name;
  }
}

TEST(ErrorKinds, NoAnswerIsANetworkFailureAndAStoppedRequestIsNone) {
  const std::vector<std::pair<http::ErrorKind, std::string>> cases = {
      {http::ErrorKind::Transport, "network"},
      {http::ErrorKind::Timeout, "network"},
      {http::ErrorKind::Cancelled, "other"},
      {http::ErrorKind::InvalidRequest, "other"},
  };
  for (const auto& [kind, name] : cases) {
    EXPECT_EQ(error_kind_name(http::error_kind(http::Error{kind, "detail"})), name) << name;
  }
}

// A command's error is read as text only on purpose: nothing turns it into
// a plain string unseen, which would leave its kind behind.
static_assert(!std::is_convertible_v<CommandError, std::string>);
static_assert(!std::is_convertible_v<CommandError, std::string_view>);
static_assert(!std::is_constructible_v<std::string, CommandError>);
static_assert(std::is_convertible_v<std::string, CommandError>, "a handler may still answer a bare text");

TEST(CommandErrors, ContextAddedOrTextRetoldKeepsTheKind) {
  const CommandError refused{ErrorKind::KeyRefused, "api error 401: sk-secret-key"};
  EXPECT_EQ(refused.prefixed("Token refresh failed: "),
            CommandError(ErrorKind::KeyRefused, "Token refresh failed: api error 401: sk-secret-key"));
  EXPECT_EQ(refused.with_text("api error 401: ***"), CommandError(ErrorKind::KeyRefused, "api error 401: ***"));
  const std::expected<int, CommandError> carried = std::unexpected(refused);
  EXPECT_EQ(carried.error().kind, ErrorKind::KeyRefused);
  EXPECT_EQ(CommandError(std::string("plain")).kind, ErrorKind::Other);
  EXPECT_NE(refused, CommandError(refused.text())) << "equal in kind and text, not in text alone";
  std::ostringstream printed;
  printed << refused.with_text("refused");
  EXPECT_EQ(printed.str(), "refused [key_refused]");
}

// A real request to a port nothing listens on fails as a network failure.
TEST(ErrorKinds, AConnectionRefusedIsANetworkFailure) {
  http::Client client = http::client(5);
  auto reply = client.send(http::Request::get("http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/"));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(error_kind_name(http::error_kind(reply.error())), "network") << reply.error().message();
}

}  // namespace
}  // namespace quil
