#include "crash_reporting/reporter.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace quil::crash_reporting {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;

constexpr const char* kPublicKey = "pubkey5e2";

struct DsnCase {
  const char* text;
  const char* envelope_url;  // nullptr: invalid
};

TEST(CrashReportingDsn, ParsesValidDestinationsAndRefusesTheRest) {
  const DsnCase cases[] = {
      {"https://k1@o1.ingest.example.com/42", "https://o1.ingest.example.com/api/42/envelope/"},
      {"https://k1:legacy@reports.example.com:8443/sentry/7/", "https://reports.example.com:8443/sentry/api/7/envelope/"},
      {"http://k1@127.0.0.1:9000/3", "http://127.0.0.1:9000/api/3/envelope/"},
      {"", nullptr},
      {"not a destination", nullptr},
      {"https://o1.example.com/42", nullptr},         // no public key
      {"https://k1@o1.example.com/", nullptr},        // no project
      {"https://k1@o1.example.com/abc", nullptr},     // project is not a number
      {"ftp://k1@o1.example.com/42", nullptr},        // not http(s)
      {"http://k1@reports.example.com/42", nullptr},  // clear text to a remote host
      {"https://k1@o1.example.com/4\xff", nullptr},   // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto dsn = parse_dsn(c.text);
    if (c.envelope_url == nullptr) {
      ASSERT_FALSE(dsn);
      EXPECT_EQ(dsn.error().find("k1"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(dsn) << dsn.error();
    EXPECT_EQ(dsn->envelope_url(), c.envelope_url);
    EXPECT_EQ(dsn->public_key, "k1");
  }
}

TEST(CrashReportingOptions, ReleaseEnvironmentRatesAndFilter) {
  testing::ScopedEnv env;
  env.unset(std::string(kDsnVariable));
  auto options = options_from_environment();
  EXPECT_EQ(options.release, std::string("app@") + QUIL_VERSION);
  EXPECT_EQ(&release_name(), &release_name());
  EXPECT_EQ(options.environment, "production");
  EXPECT_EQ(options.sample_rate, 1.0);
  EXPECT_EQ(options.traces_sample_rate, 0.1);
  EXPECT_FALSE(options.dsn);
  ASSERT_TRUE(options.before_send);
}

Event personal_event() {
  Event event;
  event.message = "something failed";
  event.breadcrumbs = {{"2025-01-01T00:00:00+00:00", "ui", "clicked record"}, {"", "http", "GET /x"}};
  event.extra = {{"meeting_title", "Board review"}, {"path", "/home/u/a.wav"}};
  event.user = User{.id = "u-1", .username = "hanako", .email = "hanako@example.com", .ip_address = "10.0.0.8"};
  event.user->other = {{"segment", "pro"}};
  return event;
}

TEST(CrashReportingFilter, StripsPersonalDataAndKeepsTheEvent) {
  struct Case {
    const char* label;
    Event event;
    std::optional<OrderedJson> user;
  };
  Event bare;
  bare.message = "plain";
  Event email_only;
  email_only.user = User{.email = "a@example.com"};
  Event other_fields;
  other_fields.user = User{.id = "u-2"};
  other_fields.user->other = {{"email", "b@example.com"}, {"ip_address", "1.2.3.4"}, {"plan", "free"}};
  const Case cases[] = {
      {"everything personal", personal_event(),
       OrderedJson{{"id", "u-1"}, {"username", "hanako"}, {"segment", "pro"}}},
      {"no user, nothing to strip", bare, std::nullopt},
      {"a user with only an email stays, empty", email_only, OrderedJson::object()},
      {"loose email and ip fields go too", other_fields, OrderedJson{{"id", "u-2"}, {"plan", "free"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Event filtered = before_send(c.event);
    EXPECT_EQ(filtered.message, c.event.message);
    auto json = filtered.to_json();
    EXPECT_FALSE(json.contains("breadcrumbs"));
    EXPECT_FALSE(json.contains("extra"));
    EXPECT_EQ(json.contains("user"), c.user.has_value());
    if (c.user) {
      EXPECT_EQ(json["user"], *c.user);
    }
  }
}

TEST(CrashReportingInit, WithoutAUsableDestinationNothingIsSentOrLogged) {
  FakeHttpServer fake;
  fake.on("POST", "/api/42/envelope/", FakeResponse{});
  testing::LogCapture logs{"quil::crash_reporting"};
  const std::optional<std::string> values[] = {
      std::nullopt, "", "garbage", "http://" + std::string(kPublicKey) + "@reports.example.com/42",
      fake.url() + "/42"};  // the last lacks its key
  for (const auto& value : values) {
    SCOPED_TRACE(value.value_or("<unset>"));
    testing::ScopedEnv env;
    if (value) {
      env.set(std::string(kDsnVariable), *value);
    } else {
      env.unset(std::string(kDsnVariable));
    }
    Guard guard = init();
    EXPECT_FALSE(guard.enabled());
    EXPECT_FALSE(capture_event(personal_event()));
    EXPECT_FALSE(report_crash("std::runtime_error", "boom"));
  }
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(logs.text(), "");
}

std::vector<std::string> lines_of(const std::string& body) {
  std::vector<std::string> out;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class CrashReportingDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.on("POST", "/api/42/envelope/", FakeResponse{.body = R"({"id":"x"})"});
    env_.set(std::string(kDsnVariable), "http://" + std::string(kPublicKey) + "@" + fake_.url().substr(7) + "/42");
  }
  // The event item of the one envelope received, after checking its framing.
  OrderedJson received_event() {
    auto requests = fake_.requests();
    EXPECT_EQ(requests.size(), 1u);
    if (requests.empty()) return {};
    const auto request = requests[0];
    EXPECT_EQ(request.header("Content-Type"), "application/x-sentry-envelope");
    auto auth = request.header("X-Sentry-Auth").value_or("");
    EXPECT_TRUE(auth.starts_with("Sentry sentry_version=7, ")) << auth;
    EXPECT_NE(auth.find("sentry_key=" + std::string(kPublicKey)), std::string::npos) << auth;
    auto lines = lines_of(request.body);
    EXPECT_EQ(lines.size(), 3u);
    if (lines.size() != 3) return {};
    auto header = OrderedJson::parse(lines[0]);
    auto item = OrderedJson::parse(lines[1]);
    auto event = OrderedJson::parse(lines[2]);
    EXPECT_EQ(item["type"], "event");
    EXPECT_EQ(item["length"], lines[2].size());
    EXPECT_EQ(header["event_id"], event["event_id"]);
    EXPECT_EQ(event["event_id"].get<std::string>().size(), 32u);
    EXPECT_EQ(event["release"], release_name());
    EXPECT_EQ(event["environment"], "production");
    return event;
  }

  FakeHttpServer fake_;
  testing::ScopedEnv env_;
};

TEST_F(CrashReportingDelivery, ReleasingTheGuardDeliversQueuedEventsFiltered) {
  testing::LogCapture logs{"quil::crash_reporting"};
  {
    Guard guard = init();
    ASSERT_TRUE(guard.enabled());
    EXPECT_TRUE(capture_event(personal_event()));
  }
  auto event = received_event();
  EXPECT_EQ(event["message"]["formatted"], "something failed");
  EXPECT_FALSE(event.contains("breadcrumbs"));
  EXPECT_FALSE(event.contains("extra"));
  EXPECT_EQ(event["user"], (OrderedJson{{"id", "u-1"}, {"username", "hanako"}, {"segment", "pro"}}));
  EXPECT_FALSE(logs.contains(kPublicKey));
  // Once the guard is gone nothing is bound.
  EXPECT_FALSE(capture_event(personal_event()));
}

TEST_F(CrashReportingDelivery, CrashReportsAreSentAtOnceAsFatal) {
  Guard guard = init();
  ASSERT_TRUE(report_crash("std::runtime_error", "boom"));
  auto event = received_event();
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["exception"]["values"][0]["type"], "std::runtime_error");
  EXPECT_EQ(event["exception"]["values"][0]["value"], "boom");
}

TEST_F(CrashReportingDelivery, RefusedEventsAreLoggedWithoutTheirContent) {
  fake_.on("POST", "/api/42/envelope/", FakeResponse{.status = 429});
  testing::LogCapture logs{"quil::crash_reporting"};
  Guard guard = init();
  EXPECT_FALSE(report_crash("std::runtime_error", "secret-ish detail"));
  EXPECT_TRUE(logs.has("warning crash report refused: 429"));
  EXPECT_FALSE(logs.contains("secret-ish detail"));
  EXPECT_FALSE(logs.contains(kPublicKey));
}

}  // namespace
}  // namespace quil::crash_reporting
