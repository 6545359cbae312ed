// Every outside client says what kind of failure it met, whatever words its
// error carries: a refused key, a demand for payment, a rate limit, the
// service's own failure, no answer at all (nothing listening, or a reply
// lost after the request went out), and a key that was never given. The
// pages and the follow-up list choose their Japanese sentence by that kind.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "http/shared_clients.hpp"
#include "integrations/gdrive.hpp"
#include "integrations/gmail.hpp"
#include "integrations/google_sheets.hpp"
#include "integrations/linear.hpp"
#include "integrations/notes_email.hpp"
#include "integrations/notion.hpp"
#include "llm/gpt_notes.hpp"
#include "llm/sonnet.hpp"
#include "support/fake_http_server.hpp"
#include "support/net.hpp"
#include "support/raw_http_server.hpp"
#include "util/error_kind.hpp"

namespace quil {
namespace {

constexpr uint64_t kTimeoutSecs = 10;

// One client's request to a base address, answering the error's kind, or
// nothing when the call succeeded.
using Call = std::function<std::optional<ErrorKind>(const std::string& base)>;

template <class Result>
std::optional<ErrorKind> kind_of(const Result& result) {
  if (result) return std::nullopt;
  return result.error().kind;
}

integrations::NotionTransport notion_at(const std::string& base) {
  return integrations::NotionTransport{
      .base_url = base, .base_error = std::nullopt, .http = http::client(kTimeoutSecs), .sleep = [](auto) {}};
}

integrations::DriveServices google_at(const std::string& base) {
  integrations::DriveServices services;
  services.endpoints.api = base;
  services.endpoints.oauth = base;
  services.sheets = base;
  services.timeout_secs = kTimeoutSecs;
  return services;
}

struct Client {
  const char* name;
  const char* method;
  const char* path;
  Call call;
};

std::vector<Client> clients() {
  return {
      {"Notion", "GET", "/users/me",
       [](const std::string& base) {
         return kind_of(integrations::NotionClient::from_token("secret_notion", notion_at(base)).test_connection());
       }},
      {"Linear", "POST", "/graphql",
       [](const std::string& base) {
         integrations::linear::LinearClient client(
             "lin_api_key", integrations::linear::LinearTransport{base, std::nullopt, http::client(kTimeoutSecs)});
         return kind_of(client.viewer());
       }},
      {"Google Sheets", "POST", "/v4/spreadsheets",
       [](const std::string& base) {
         return kind_of(integrations::create_spreadsheet(google_at(base), "ya29.token", "議事録"));
       }},
      {"Google Drive", "GET", "/drive/v3/files",
       [](const std::string& base) {
         integrations::GDriveClient drive;
         drive.access_token = "ya29.token";
         return kind_of(integrations::list_folders(drive, google_at(base)));
       }},
      {"Gmail", "POST", "/gmail/v1/users/me/drafts",
       [](const std::string& base) {
         return kind_of(integrations::GmailClient(base).create_draft("ya29.token", {"a@example.com"}, "件名", "本文"));
       }},
      {"notes e-mail", "POST", "/functions/v1/send-meeting-notes",
       [](const std::string& base) {
         const integrations::NotesEmail mail{.to = {"a@example.com"}, .subject = "議事録", .html = "<p>x</p>"};
         return kind_of(integrations::send_via_edge_fn(base, "anon", "access", mail));
       }},
      {"Anthropic", "POST", "/v1/messages",
       [](const std::string& base) {
         llm::SonnetClient sonnet(llm::AnthropicDirect{"sk-ant"}, "m", base, http::client(kTimeoutSecs),
                                  http::client(kTimeoutSecs));
         return kind_of(sonnet.complete_json("system", "user"));
       }},
      {"OpenAI", "POST", "/v1/chat/completions",
       [](const std::string& base) {
         return kind_of(llm::GptNotesClient("sk-openai", "m", "low", base, http::client(kTimeoutSecs)).chat("s", "u"));
       }},
  };
}

TEST(ClientFailureKinds, EveryClientTellsARefusalByItsStatus) {
  struct Case {
    int status;
    ErrorKind kind;
  };
  const Case cases[] = {
      {401, ErrorKind::KeyRefused},    {403, ErrorKind::KeyRefused},  {402, ErrorKind::PaymentRequired},
      {429, ErrorKind::RateLimited},   {500, ErrorKind::ServiceDown}, {503, ErrorKind::ServiceDown},
      {400, ErrorKind::ServiceFailed}, {404, ErrorKind::ServiceFailed},
  };
  for (const Client& client : clients()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(client.name) + " answering " + std::to_string(c.status));
      testing::FakeHttpServer fake;
      // The body names another failure: only the status may decide.
      fake.on(client.method, client.path,
              testing::FakeResponse{.status = c.status,
                                    .body = R"json({"error":{"message":"network timeout: unauthorized (429)"}})json"});
      EXPECT_EQ(client.call(fake.url()), c.kind);
    }
  }
}

TEST(ClientFailureKinds, NoAnswerIsANetworkFailureWhetherNothingListensOrTheReplyIsLost) {
  for (const Client& client : clients()) {
    SCOPED_TRACE(client.name);
    EXPECT_EQ(client.call("http://127.0.0.1:" + std::to_string(testing::closed_port())), ErrorKind::Network)
        << "nothing listening";
    // The request is read whole, then the connection is reset unanswered.
    testing::RawHttpServer lost("", /*reset_after_reply=*/true);
    EXPECT_EQ(client.call(lost.url()), ErrorKind::Network) << "reply lost";
  }
}

TEST(ClientFailureKinds, AMissingKeyIsNotConfiguredAndSendsNothing) {
  testing::FakeHttpServer fake;
  const std::string base = fake.url();
  integrations::NotionClient notion;
  notion.transport = notion_at(base);
  integrations::linear::LinearClient linear(std::nullopt,
                                            integrations::linear::LinearTransport{base, std::nullopt, http::client(kTimeoutSecs)});
  const struct {
    const char* name;
    std::optional<ErrorKind> kind;
  } cases[] = {
      {"Notion without a token", kind_of(notion.test_connection())},
      {"Notion without a database",
       kind_of(integrations::NotionClient::from_token("secret_notion", notion_at(base)).post_action_items("会議", {}))},
      {"Linear without a key", kind_of(linear.viewer())},
      {"Google Drive without a token", kind_of(integrations::list_folders(integrations::GDriveClient{}, google_at(base)))},
  };
  for (const auto& c : cases) EXPECT_EQ(c.kind, ErrorKind::NotConfigured) << c.name;
  EXPECT_TRUE(fake.requests().empty());
}

// The mail function answers 501 while no mail service stands behind it:
// that is a setting still to be made, not a failure of the service.
TEST(ClientFailureKinds, AMailFunctionWithoutMailServiceIsNotConfigured) {
  testing::FakeHttpServer fake;
  fake.on("POST", "/functions/v1/send-meeting-notes", testing::FakeResponse{.status = 501, .body = "{}"});
  const integrations::NotesEmail mail{.to = {"a@example.com"}, .subject = "議事録", .html = "<p>x</p>"};
  auto sent = integrations::send_via_edge_fn(fake.url(), "anon", "access", mail);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, ErrorKind::NotConfigured);
  EXPECT_EQ(sent.error().text(), integrations::kEmailNotConfigured);
}

}  // namespace
}  // namespace quil
