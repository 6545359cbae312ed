// Automation in the real program: `quil --headless` with loopback stand-ins
// of the speech service and the notes model. Pasted minutes become a ready
// meeting; the rule whose conditions match it posts a signed webhook to a
// loopback receiver, the other rule stays quiet, and the run log says so.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "faults/quil_home.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/headless_app.hpp"

namespace quil::automation {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

// HMAC-SHA256 as the receiving service computes it (OpenSSL's EVP_MAC).
std::string program_receiver_hmac(std::string_view key, std::string_view body) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params);
  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(body.data()), body.size());
  unsigned char out[32];
  size_t size = 0;
  EVP_MAC_final(ctx, out, &size, sizeof out);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  std::string hex;
  for (size_t i = 0; i < size; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

nlohmann::json program_webhook_rule(const std::string& name, const std::string& title_word, const std::string& url,
                                    const std::string& secret) {
  return {{"id", ""},
          {"name", name},
          {"prompt", ""},
          {"meeting_type_filter", ""},
          {"enabled", true},
          {"action_type", "webhook"},
          {"action_config", nlohmann::json{{"url", url}, {"secret", secret}}.dump()},
          {"conditions_json",
           nlohmann::json{{"conditions", {{{"field", "title_contains"}, {"value", title_word}}}}}.dump()},
          {"actions_json", ""}};
}

TEST(AutomationInTheProgram, AMatchingRulePostsASignedWebhookAndTheOtherDoesNotRun) {
  faults::QuilHome home;
  faults::PipelineServices services;
  FakeHttpServer receiver;
  receiver.on("POST", "/matching", FakeResponse{.status = 200, .body = "ok"});
  receiver.on("POST", "/other", FakeResponse{.status = 200, .body = "ok"});

  std::vector<std::string> env = {"HOME=" + home.home().string(), "XDG_DATA_HOME=" + (home.home() / "data").string(),
                                  "QUIL_OUTBOUND_ALLOW_HOSTS=127.0.0.1:" + std::to_string(receiver.port())};
  for (auto& e : services.env()) env.push_back(e);
  auto quil = faults::start_quil(env);
  ASSERT_TRUE(quil.app);

  const std::string secret = "whsec-program-test";
  const std::string matching = faults::call_ok(
      quil, "upsert_automation_rule",
      {{"rule", program_webhook_rule("予算の会議", "予算", receiver.url() + "/matching", secret)}});
  const std::string other = faults::call_ok(
      quil, "upsert_automation_rule",
      {{"rule", program_webhook_rule("採用の会議", "採用面接", receiver.url() + "/other", "other-secret")}});
  ASSERT_FALSE(matching.empty());
  ASSERT_FALSE(other.empty());
  // The secret went to the secret store, not into the stored rule.
  EXPECT_EQ(faults::call_ok(quil, "get_automation_rules", nlohmann::json::object()).dump().find(secret),
            std::string::npos);

  const std::string minutes =
      "2025年5月1日 定例会議\n参加者: 田中、佐藤\n来期の予算について確認した。広告費を一割減らし、"
      "開発費に回す。次回までに田中が見積もりを出す。"
      "佐藤は四半期ごとの支出を表にまとめ、来週の会議で共有する。予算の上限は据え置きとし、"
      "追加の要望は翌月の定例で改めて検討することになった。";
  const std::string meeting_id = faults::call_ok(quil, "import_pasted_text", {{"text", minutes}});
  ASSERT_FALSE(meeting_id.empty());

  ASSERT_TRUE(testing::eventually([&] { return !receiver.requests().empty(); }, 120s)) << quil.app->output();
  auto runs_listed = [&] {
    return faults::call_ok(quil, "list_automation_runs", {{"limit", 50}});
  };
  ASSERT_TRUE(testing::eventually([&] { return !runs_listed().empty(); }, 60s)) << quil.app->output();

  const auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 1u);
  const FakeRequest& post = requests[0];
  EXPECT_EQ(post.path, "/matching");
  EXPECT_EQ(post.header("x-signature").value_or(""), program_receiver_hmac(secret, post.body));
  const auto payload = nlohmann::json::parse(post.body);
  EXPECT_NE(payload.dump().find(meeting_id), std::string::npos) << post.body;

  const auto runs = runs_listed();
  ASSERT_EQ(runs.size(), 1u) << runs.dump();
  EXPECT_EQ(runs[0]["rule_id"], matching);
  EXPECT_EQ(runs[0]["rule_name"], "予算の会議");
  EXPECT_EQ(runs[0]["meeting_id"], meeting_id);
  EXPECT_EQ(runs[0]["status"], "ok");
  EXPECT_EQ(runs.dump().find(other), std::string::npos);
  // The program's own log says which rule ran, and names no other.
  const std::string output = quil.app->output();
  EXPECT_NE(output.find("[automation] rule '予算の会議' action 'webhook' ok for " + meeting_id), std::string::npos) << output;
  EXPECT_EQ(output.find("採用の会議"), std::string::npos) << output;
  EXPECT_EQ(output.find(secret), std::string::npos) << "the secret never reaches the log";
  EXPECT_EQ(output.find("other-secret"), std::string::npos) << "the secret never reaches the log";
}

}  // namespace
}  // namespace quil::automation
