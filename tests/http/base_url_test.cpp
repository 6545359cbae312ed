#include "http/base_url.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

namespace quil::http {
namespace {

constexpr const char* kVar = "QUIL_TESTSERVICE_BASE_URL";
constexpr const char* kDefault = "https://api.example.com/v1/";

struct Case {
  std::optional<std::string> env;  // nullopt: unset
  std::string expected;            // the address, or "" for the rejection
};

class EnvVar {
 public:
  explicit EnvVar(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(kVar, value->c_str(), 1);
    } else {
      ::unsetenv(kVar);
    }
  }
  ~EnvVar() { ::unsetenv(kVar); }
};

TEST(BaseUrl, EnvironmentOverrideAndLoopbackRule) {
  std::vector<Case> cases = {
      {std::nullopt, "https://api.example.com/v1"},
      {"", "https://api.example.com/v1"},
      {"https://proxy.example.org", "https://proxy.example.org"},
      {"HTTPS://Proxy.Example.org/base//", "HTTPS://Proxy.Example.org/base"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://127.44.0.9:1", "http://127.44.0.9:1"},
      {"http://localhost:3000/v1", "http://localhost:3000/v1"},
      {"http://LOCALHOST", "http://LOCALHOST"},
      {"http://[::1]:9000/api/", "http://[::1]:9000/api"},
      {"http://example.com", ""},
      {"http://10.0.0.5:8080", ""},
      {"http://0.0.0.0:8080", ""},
      {"http://128.0.0.1", ""},
      {"http://[::2]", ""},
      {"http://127.0.0.1.nip.io", ""},
      {"http://localhost.example.com", ""},
      {"http://127.0.0.1@evil.example.com/", ""},  // user info, not the host
      {"ftp://127.0.0.1/", ""},
      {"file:///etc/passwd", ""},
      {"not a url", ""},
  };
  for (const auto& c : cases) {
    EnvVar env(c.env);
    auto got = base_url(kVar, kDefault);
    std::string label = c.env.value_or("<unset>");
    if (c.expected.empty()) {
      ASSERT_FALSE(got.has_value()) << label;
      EXPECT_NE(got.error().find(kVar), std::string::npos) << label;
      if (c.env && !c.env->empty()) {
        EXPECT_EQ(got.error().find(*c.env), std::string::npos) << label;
      }
    } else {
      ASSERT_TRUE(got.has_value()) << label << ": " << got.error();
      EXPECT_EQ(*got, c.expected) << label;
    }
  }
}

TEST(BaseUrl, RejectionTextsNameTheVariable) {
  EnvVar plain(std::string("http://example.com"));
  EXPECT_EQ(base_url(kVar, kDefault).error(),
            "QUIL_TESTSERVICE_BASE_URL must be an https URL, or an http URL on a loopback address");
  EnvVar broken(std::string("::::"));
  EXPECT_EQ(base_url(kVar, kDefault).error(), "QUIL_TESTSERVICE_BASE_URL is not a valid URL");
}

TEST(BaseUrl, PlainHttpDefaultIsRejectedToo) {
  EnvVar unset(std::nullopt);
  EXPECT_FALSE(base_url(kVar, "http://api.example.com").has_value());
  EXPECT_EQ(*base_url(kVar, "http://127.0.0.1:5000/"), "http://127.0.0.1:5000");
}

TEST(BaseUrl, WebSocketAddressesFollowTheSameLoopbackRule) {
  std::vector<Case> cases = {
      {std::nullopt, "wss://stt.example.com"},
      {"wss://eu.example.com/", "wss://eu.example.com"},
      {"ws://127.0.0.1:9001", "ws://127.0.0.1:9001"},
      {"ws://[::1]:9001/", "ws://[::1]:9001"},
      {"ws://example.com", ""},
      {"ws://127.0.0.1@evil.example.com", ""},
      {"https://example.com", ""},
      {"http://127.0.0.1:9001", ""},
  };
  for (const auto& c : cases) {
    EnvVar env(c.env);
    auto got = ws_base_url(kVar, "wss://stt.example.com");
    std::string label = c.env.value_or("<unset>");
    if (c.expected.empty()) {
      ASSERT_FALSE(got.has_value()) << label;
      EXPECT_EQ(got.error(), "QUIL_TESTSERVICE_BASE_URL must be a wss URL, or a ws URL on a loopback address") << label;
    } else {
      ASSERT_TRUE(got.has_value()) << label << ": " << got.error();
      EXPECT_EQ(*got, c.expected) << label;
    }
  }
}

}  // namespace
}  // namespace quil::http
