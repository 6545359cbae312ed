// The fresh-session call: when it refreshes, that concurrent callers share
// one refresh, and that a sign-out is never undone by a refresh in flight.
#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "account_fixture.hpp"
#include "support/gate.hpp"
#include "support/log_capture.hpp"

namespace quil::auth::fixture {
namespace {

class FreshSessionTest : public AccountTest {
 protected:
  // Events the pages would receive.
  std::vector<std::string> refreshed_events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }
  void SetUp() override {
    AccountTest::SetUp();
    app_->listen(std::string(kSessionRefreshedEvent), [this](const json& payload) {
      std::lock_guard lock(events_mutex_);
      events_.push_back(payload.dump());
    });
  }

  std::mutex events_mutex_;
  std::vector<std::string> events_;
};

TEST_F(FreshSessionTest, RefreshesWhenSixtySecondsOrLessRemain) {
  struct Case {
    int64_t left;  // seconds between the clock and expires_at
    bool refreshes;
  };
  for (const Case c : {Case{61, false}, Case{60, true}, Case{0, true}, Case{-3600, true}}) {
    SCOPED_TRACE(c.left);
    auto session = signed_in(fmt::format("u{}@example.com", c.left));
    now_ = session.expires_at - c.left;
    const size_t before = fake_.count("/auth/v1/token", "refresh_token");
    auto fresh = ensure_fresh_session(*app_);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fake_.count("/auth/v1/token", "refresh_token") - before, c.refreshes ? 1u : 0u);
    if (c.refreshes) {
      EXPECT_NE(fresh->access_token, session.access_token);
      EXPECT_EQ(fresh->expires_at, now_ + 120);
      EXPECT_EQ(slot(), fresh);
      EXPECT_EQ(session_of(stored_session().value_or("")), fresh);
      EXPECT_EQ(refreshed_events().back(), json::parse(to_json_text(*fresh)).dump());
    } else {
      EXPECT_EQ(fresh, session);
    }
  }
}

TEST_F(FreshSessionTest, AHundredConcurrentCallersMakeOneRefreshRequest) {
  auto session = signed_in();
  now_ = session.expires_at;
  quil::testing::Gate release;
  fake_.on_refresh([&] { release.pass(); });

  constexpr int kCallers = 100;
  std::latch started(kCallers);
  std::vector<std::optional<AuthSession>> answers(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      started.count_down();
      answers[i] = ensure_fresh_session(*app_);
    });
  }
  started.wait();
  ASSERT_TRUE(release.await_arrivals(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the others reach the refresh lock
  release.open();
  for (auto& t : callers) t.join();

  EXPECT_EQ(fake_.count("/auth/v1/token", "refresh_token"), 1u);
  ASSERT_TRUE(answers[0]);
  EXPECT_NE(answers[0]->access_token, session.access_token);
  for (const auto& answer : answers) EXPECT_EQ(answer, answers[0]);
  EXPECT_EQ(refreshed_events().size(), 1u);
}

TEST_F(FreshSessionTest, ARefreshThatEndsAfterSignOutLeavesTheUserSignedOut) {
  auto session = signed_in();
  now_ = session.expires_at - 30;
  quil::testing::Gate release;
  fake_.on_refresh([&] { release.pass(); });
  std::optional<AuthSession> late;
  std::thread refresher([&] { late = ensure_fresh_session(*app_); });
  ASSERT_TRUE(release.await_arrivals(1));

  auto out = call("sign_out");
  ASSERT_TRUE(out) << out.error();
  release.open();
  refresher.join();

  EXPECT_EQ(late, std::nullopt);
  EXPECT_EQ(slot(), std::nullopt);
  EXPECT_EQ(stored_session(), std::nullopt);
  EXPECT_TRUE(refreshed_events().empty());
}

TEST_F(FreshSessionTest, ARefusedRefreshChangesNothingAndIsLoggedWithItsStatus) {
  auto session = signed_in();
  ASSERT_TRUE(call("persist_session_durable", {{"session", json::parse(to_json_text(session))}}));
  ASSERT_TRUE(fake_.server().requests().size() > 0);
  // The refresh token was used elsewhere already, so the service refuses it.
  AuthClientState elsewhere(fake_.url(), std::string(IdentityFake::kAnonKey));
  ASSERT_TRUE(copy_client(elsewhere)->refresh_session(session.refresh_token));
  now_ = session.expires_at;
  quil::testing::LogCapture logs("quil::auth");

  EXPECT_EQ(ensure_fresh_session(*app_), std::nullopt);
  auto refused = call("refresh_session");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "session refresh failed");
  EXPECT_EQ(slot(), session);
  EXPECT_EQ(session_of(*stored_session()), session);
  EXPECT_TRUE(logs.contains("warning ensure_fresh_session: refresh failed: refresh failed (400 Bad Request): "
                            R"({"error":"invalid_grant")"))
      << logs.text();
  EXPECT_FALSE(logs.contains(session.refresh_token)) << logs.text();
}

TEST_F(FreshSessionTest, RefreshSessionWithNobodySignedInSendsNothing) {
  auto refused = call("refresh_session");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "no session to refresh");
  EXPECT_EQ(fake_.server().requests().size(), 0u);
}

}  // namespace
}  // namespace quil::auth::fixture
