// Google sign-in through the identity fake, with a stand-in browser that
// goes through the consent and back to the loopback listener.
#include "auth/google_sign_in.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "account_fixture.hpp"
#include "http/client.hpp"
#include "http/oauth_loopback.hpp"
#include "support/pal/fakes.hpp"
#include "pal/platform.hpp"
#include "support/net.hpp"

namespace quil::auth::fixture {
namespace {

// A browser: on open_link it runs the test's visit with the address on a
// thread of its own, as the real one runs beside the program.
class StandInBrowser : public pal::Launcher {
 public:
  std::function<void(const std::string&)> visit;

  ~StandInBrowser() override { finish(); }
  std::expected<void, std::string> open_link(const std::string& uri) override {
    std::lock_guard lock(mutex_);
    if (visit) visits_.emplace_back(visit, uri);
    return {};
  }
  std::expected<void, std::string> open_keyboard_settings() override { return {}; }
  std::expected<void, std::string> open_sound_settings() override { return {}; }
  // Waits until every visit has ended.
  void finish() {
    std::lock_guard lock(mutex_);
    for (auto& t : visits_) t.join();
    visits_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> visits_;
};

// GET of a loopback address: its status, 0 when nothing answered.
int get_status(const std::string& url) {
  auto response = http::Client().send(http::Request::get(url));
  return response ? response->status : 0;
}

// The address with one query parameter's value replaced.
std::string with_param(std::string url, std::string_view name, std::string_view value) {
  const std::string key = std::string(name) + "=";
  auto at = url.find(key);
  auto end = url.find('&', at);
  return url.replace(at, end == std::string::npos ? std::string::npos : end - at, key + std::string(value));
}

class GoogleSignInTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    auto platform = std::make_shared<pal::Platform>(pal::fake_platform());
    platform->launcher = browser_;
    app_->manage(platform);
    settings_ = &app_->manage_new<GoogleSignInSettings>(GoogleSignInSettings{.port = port_, .wait = std::chrono::seconds(20)});
  }

  shell::Reply sign_in() {
    auto reply = call("sign_in_with_google");
    browser_->finish();
    return reply;
  }

  std::shared_ptr<StandInBrowser> browser_ = std::make_shared<StandInBrowser>();
  GoogleSignInSettings* settings_ = nullptr;
  const uint16_t port_ = static_cast<uint16_t>(quil::testing::closed_port());
  std::vector<int> statuses_;  // what the browser's requests were answered
};

TEST_F(GoogleSignInTest, TheConsentedCodeIsExchangedWithItsVerifierAndStrangersAreTurnedAway) {
  fake_.set_google_user("g@example.com");
  browser_->visit = [&](const std::string& authorize) {
    auto back = fake_.google_consent(authorize);
    ASSERT_TRUE(back) << authorize;
    // Another program guessing the callback with a state of its own, then the real one.
    statuses_.push_back(get_status(with_param(*back, "state", "guessed")));
    statuses_.push_back(get_status(*back));
  };
  auto reply = sign_in();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(statuses_, (std::vector<int>{400, 200}));
  auto session = session_of(reply->dump());
  ASSERT_TRUE(session);
  EXPECT_EQ(session->email, "g@example.com");
  EXPECT_EQ(slot(), session);
  EXPECT_EQ(fake_.count("/auth/v1/token", "pkce"), 1u);
}

TEST_F(GoogleSignInTest, ACodeIssuedForAnotherChallengeIsRefusedAndNothingIsStored) {
  browser_->visit = [&](const std::string& authorize) {
    // The code is bound to a challenge that is not ours.
    auto back = fake_.google_consent(with_param(authorize, "code_challenge", http::make_pkce().challenge));
    ASSERT_TRUE(back);
    statuses_.push_back(get_status(*back));
  };
  auto reply = sign_in();
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().text().starts_with("Supabase PKCE token exchange failed (400 Bad Request): ")) << reply.error();
  EXPECT_EQ(slot(), std::nullopt);
}

TEST_F(GoogleSignInTest, ARefusedConsentOrNoAnswerEndsTheWaitAndFreesThePort) {
  browser_->visit = [&](const std::string& authorize) {
    auto back = fake_.google_consent(authorize);
    ASSERT_TRUE(back);
    statuses_.push_back(get_status(back->substr(0, back->find("&code=")) + "&error=access_denied"));
  };
  auto denied = sign_in();
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().text(), "Google sign-in failed: access_denied");

  browser_->visit = nullptr;  // the user never comes back
  settings_->wait = std::chrono::milliseconds(300);
  auto unanswered = sign_in();
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().text(), "Supabase OAuth timed out (5 minutes)");
  EXPECT_TRUE(http::OAuthLoopback::bind(port_, "/auth/callback", "s")) << "the port is free again";
  EXPECT_EQ(slot(), std::nullopt);
}

TEST_F(GoogleSignInTest, WithoutABackendAddressNoBrowserIsOpened) {
  auto app = make_app("");
  bool opened = false;
  browser_->visit = [&](const std::string&) { opened = true; };
  auto platform = std::make_shared<pal::Platform>(pal::fake_platform());
  platform->launcher = browser_;
  app->manage(platform);
  auto reply = call_on(*app, "sign_in_with_google", json::object());
  browser_->finish();
  ASSERT_FALSE(reply);
  EXPECT_FALSE(opened);
}

}  // namespace
}  // namespace quil::auth::fixture
