// Company e-mail domains of a cloud workspace against the loopback team
// backend: what a typed domain becomes, which refusal says what, and a
// colleague of a registered domain joined to the workspace after signing in.
#include <gtest/gtest.h>

#include "auth/workspace_join.hpp"
#include "support/log_capture.hpp"
#include "team_domains/commands.hpp"
#include "team_domains/domains.hpp"
#include "team_share/team_fixture.hpp"

namespace quil::team_domains {
namespace {

using nlohmann::json;

constexpr const char* kRegisterPath = "/rest/v1/rpc/add_workspace_domain";
constexpr const char* kDomainsPath = "/rest/v1/workspace_domains";

TEST(CompanyDomains, ATypedDomainIsTrimmedFreedOfLeadingAtSignsAndLowerCasedByTheFullUnicodeMapping) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  @@Sales.Example.CO.JP  ", "sales.example.co.jp"},
      {"@ Example.COM\t", "example.com"},
      {"\u3000\u00a0example.jp\u2003", "example.jp"},  // ideographic, no-break and em spaces
      {"ÜBER.DE", "über.de"},
      {"İSTANBUL.TR", "i\u0307stanbul.tr"},  // full mapping: İ is i and a combining dot
      {"STRAẞE.DE", "straße.de"},
      {"Kenji@Example.com", "kenji@example.com"},  // an at-sign after the first character stays
      {"@", ""},
      {"   ", ""},
      {"\u00a0@@\u2003", ""},
  };
  for (const auto& [typed, normalised] : cases) EXPECT_EQ(normalize_domain(typed), normalised) << typed;
}

TEST(CompanyDomains, TheFirstKnownCodeInARefusalDecidesItsMessage) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(400 Bad Request: {"code":"P0001","message":"free_email_domain"})", std::string(kFreeMailDomain)},
      {R"(400 Bad Request: {"message":"no_member_with_domain"})", std::string(kNoMemberWithDomain)},
      {R"(403 Forbidden: {"message":"admin_required"})", std::string(kAdminRequired)},
      {R"(400 Bad Request: {"message":"invalid_domain"})", std::string(kInvalidDomain)},
      {R"(400 Bad Request: invalid_domain, admin_required)", std::string(kAdminRequired)},
      {R"(400 Bad Request: no_member_with_domain free_email_domain)", std::string(kFreeMailDomain)},
      {R"(500 Internal Server Error: {"message":"boom"})",
       R"(ドメインの追加に失敗しました (500 Internal Server Error: {"message":"boom"}))"},
  };
  for (const auto& [body, message] : cases) EXPECT_EQ(add_domain_refusal(body), message) << body;
}

class CompanyDomainsTest : public team_share::fixture::TeamTest {
 protected:
  void SetUp() override {
    TeamTest::SetUp();
    register_commands(app_.commands());
    fake_.add_token(team_share::fixture::kToken, team_share::fixture::kUser, "ayaka@example.co.jp");
    fake_.add_member("ws-a", team_share::fixture::kUser, "admin");
  }
  std::string domains_refusal(std::string_view cmd, json args) {
    auto reply = call(cmd, std::move(args));
    if (reply) return "<succeeded: " + reply->dump() + ">";
    return reply.error().text();
  }
};

TEST_F(CompanyDomainsTest, AnAdminRegistersListsAndDeletesACompanyDomain) {
  quil::testing::LogCapture log("quil::team_domains");
  EXPECT_EQ(call("team_add_domain", {{"workspaceId", "ws-a"}, {"domain", "  @Example.CO.JP "}}).value(), nullptr);
  const auto sent = requests_to(kRegisterPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"p_domain":"example.co.jp","p_workspace_id":"ws-a"})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("apikey"), std::string(quil::testing::FakeTeamBackend::kAnonKey));
  EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + team_share::fixture::kToken);
  EXPECT_TRUE(log.contains("Workspace domain added: example.co.jp (workspace ws-a)")) << log.text();

  const auto listed = call("team_list_domains", {{"workspaceId", "ws-a"}}).value();
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  std::vector<std::string> keys;
  for (const auto& [key, value] : listed[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "workspace_id", "domain", "added_by", "created_at"}));
  EXPECT_EQ(listed[0]["domain"], "example.co.jp");
  EXPECT_EQ(listed[0]["added_by"], team_share::fixture::kUser);
  const auto list_request = requests_to(kDomainsPath).back();
  EXPECT_EQ(list_request.target,
            "/rest/v1/workspace_domains?workspace_id=eq.ws-a&select=id,workspace_id,domain,added_by,created_at"
            "&order=created_at.asc");

  EXPECT_EQ(call("team_remove_domain", {{"domainId", listed[0]["id"]}}).value(), nullptr);
  EXPECT_EQ(requests_to(kDomainsPath).back().header("Prefer"), "return=minimal");
  EXPECT_EQ(call("team_list_domains", {{"workspaceId", "ws-a"}}).value(), json::array());
  // An id that matches nothing deletes nothing and still succeeds.
  EXPECT_EQ(call("team_remove_domain", {{"domainId", "dom-none"}}).value(), nullptr);
}

TEST_F(CompanyDomainsTest, EachRefusalSaysWhyAndAMalformedDomainIsNeverSent) {
  // Refused by the backend: a free-mail domain, a domain of no member, and
  // a caller who is only a member.
  EXPECT_EQ(domains_refusal("team_add_domain", {{"workspaceId", "ws-a"}, {"domain", "GMAIL.com"}}), kFreeMailDomain);
  EXPECT_EQ(domains_refusal("team_add_domain", {{"workspaceId", "ws-a"}, {"domain", "other.co.jp"}}),
            kNoMemberWithDomain);
  fake_.add_member("ws-a", team_share::fixture::kUser, "member");
  EXPECT_EQ(domains_refusal("team_add_domain", {{"workspaceId", "ws-a"}, {"domain", "example.co.jp"}}), kAdminRequired);
  EXPECT_EQ(requests_to(kRegisterPath).size(), 3u);
  EXPECT_TRUE(fake_.rows("workspace_domains").empty());

  // Refused here: nothing left, or no full stop; nothing is sent.
  for (const char* typed : {"@", "  ", "localhost", "@@intranet"}) {
    EXPECT_EQ(domains_refusal("team_add_domain", {{"workspaceId", "ws-a"}, {"domain", typed}}), kInvalidDomain) << typed;
  }
  EXPECT_EQ(requests_to(kRegisterPath).size(), 3u);

  // A refusal without a known code shows its status and body.
  fake_.fail_next(kRegisterPath, 1, 500, R"({"message":"down"})");
  EXPECT_EQ(domains_refusal("team_add_domain", {{"workspaceId", "ws-a"}, {"domain", "example.co.jp"}}),
            R"(ドメインの追加に失敗しました (500 Internal Server Error: {"message":"down"}))");

  // Signed out: the context's text before the domain is looked at.
  sign_out();
  const size_t before = fake_.server().requests().size();
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, json>>{
           {"team_add_domain", {{"workspaceId", "ws-a"}, {"domain", "@"}}},
           {"team_list_domains", {{"workspaceId", "ws-a"}}},
           {"team_remove_domain", {{"domainId", "dom-1"}}}}) {
    EXPECT_EQ(domains_refusal(cmd, args), team_share::kSignInRequired) << cmd;
  }
  EXPECT_EQ(fake_.server().requests().size(), before);
}

TEST_F(CompanyDomainsTest, AListIsReadWholeOrNotAtAll) {
  fake_.set_read_answer("workspace_domains", 200,
                        R"([{"id":"d1","workspace_id":"ws-a","domain":"example.co.jp","created_at":"2026-01-01T00:00:00Z","extra":1},)"
                        R"({"id":"d2","workspace_id":"ws-a","domain":"example.jp","added_by":null,"created_at":"2026-01-02T00:00:00Z"}])");
  const auto listed = call("team_list_domains", {{"workspaceId", "ws-a"}}).value();
  EXPECT_EQ(listed.dump(),
            R"([{"id":"d1","workspace_id":"ws-a","domain":"example.co.jp","added_by":null,"created_at":"2026-01-01T00:00:00Z"},)"
            R"({"id":"d2","workspace_id":"ws-a","domain":"example.jp","added_by":null,"created_at":"2026-01-02T00:00:00Z"}])");

  fake_.set_read_answer("workspace_domains", 200, R"([{"id":"d1","workspace_id":"ws-a","domain":"example.co.jp"}])");
  EXPECT_TRUE(domains_refusal("team_list_domains", {{"workspaceId", "ws-a"}}).starts_with("レスポンスのパースに失敗しました: "));
  fake_.set_read_answer("workspace_domains", 503, R"({"message":"maintenance"})");
  EXPECT_EQ(domains_refusal("team_list_domains", {{"workspaceId", "ws-a"}}),
            R"(ドメイン一覧の取得に失敗しました (503 Service Unavailable: {"message":"maintenance"}))");
}

TEST_F(CompanyDomainsTest, AColleagueOfARegisteredDomainJoinsTheWorkspaceAfterSigningIn) {
  fake_.add_member("ws-a", "u-kenji-old", "member");
  fake_.add_token("tok-kenji-old", "u-kenji-old", "kenji-old@example.co.jp");
  ASSERT_TRUE(call("team_add_domain", {{"workspaceId", "ws-a"}, {"domain", "example.co.jp"}}).has_value());

  fake_.add_token("tok-mika", "u-mika", "mika@example.co.jp");
  fake_.add_token("tok-taro", "u-taro", "taro@gmail.com");
  EXPECT_EQ(fake_.role_of("ws-a", "u-mika"), "");
  quil::testing::LogCapture log("quil::auth");
  auth::join_workspace_by_domain_best_effort(fake_.url() + "//", quil::testing::FakeTeamBackend::kAnonKey, "tok-mika");
  auth::join_workspace_by_domain_best_effort(fake_.url(), quil::testing::FakeTeamBackend::kAnonKey, "tok-taro");
  EXPECT_EQ(fake_.role_of("ws-a", "u-mika"), "member");
  EXPECT_EQ(fake_.role_of("ws-a", "u-taro"), "");
  EXPECT_TRUE(log.contains("[team-domains] join_workspace_by_domain best-effort call succeeded")) << log.text();
  EXPECT_FALSE(log.contains("tok-mika"));
}

}  // namespace
}  // namespace quil::team_domains
