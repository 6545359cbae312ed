// The Linear, HubSpot and Salesforce clients and their settings commands
// against loopback stand-ins of the services: what each request carries,
// how each failure reads, what connecting stores, and how the Salesforce
// token is shared, renewed and kept to its own organisation.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "action_items/tracker.hpp"
#include "http/shared_clients.hpp"
#include "integrations/hubspot.hpp"
#include "integrations/linear.hpp"
#include "integrations/salesforce.hpp"
#include "security/encryption.hpp"
#include "security/key_manager.hpp"
#include "support/app_data.hpp"
#include "support/crm_fakes.hpp"
#include "support/log_capture.hpp"
#include "support/meeting_rows.hpp"
#include "support/net.hpp"
#include "support/pal/fake_secret_store.hpp"
#include "support/scoped_env.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::integrations {
namespace {

using quil::testing::FakeResponse;

std::string crm_test_service(std::string_view name) { return "com.quil.desktop." + std::string(name); }

class CrmClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    for (const char* name : {"LINEAR_API_KEY", "HUBSPOT_TOKEN", "SALESFORCE_INSTANCE_URL", "SALESFORCE_CONSUMER_KEY",
                             "SALESFORCE_CONSUMER_SECRET"}) {
      env_.unset(name);
    }
    env_.set("QUIL_LINEAR_BASE_URL", linear_.url());
    env_.set("QUIL_HUBSPOT_BASE_URL", hubspot_.url());
    env_.set("QUIL_OUTBOUND_ALLOW_HOSTS", salesforce_.host_port() + "," + other_org_.host_port());
    salesforce::clear_cached_token();
  }
  void TearDown() override { salesforce::clear_cached_token(); }
  std::optional<std::string> stored(std::string_view name) {
    return store_->item(crm_test_service(name), "com.quil.desktop");
  }
  salesforce::SalesforceClient sf_client(const quil::testing::SalesforceFake& org) {
    return salesforce::SalesforceClient(org.url(), org.consumer_key(), org.consumer_secret(), http::client(30));
  }

  quil::testing::LinearFake linear_;
  quil::testing::HubSpotFake hubspot_;
  quil::testing::SalesforceFake salesforce_{"orgA"};
  quil::testing::SalesforceFake other_org_{"orgB", "ck-other", "cs-other-secret"};
  quil::testing::TempDir home_;
  quil::testing::ScopedEnv env_;
  std::shared_ptr<pal::FakeSecretStore> store_ = std::make_shared<pal::FakeSecretStore>();
  security::KeyManager keys_{store_, std::make_shared<security::SecretCache>()};
};

// --- Linear ---------------------------------------------------------------

TEST_F(CrmClientsTest, LinearGraphQlErrorsWithStatus200AreFailures) {
  linear_.add_team("team-1", "Engineering", "ENG");
  struct Case {
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"data":{"teams":{"nodes":[]}},"errors":[{"message":"a"},{"message":"b"}]})", "a; b"},
      {R"({"data":null,"errors":[{"extensions":{}}]})", "Linear GraphQL error"},
      {R"({"data":{"viewer":null}})", "Linear viewer response missing data.viewer"},
      {"not json", "Linear response parse failed: "},
  };
  for (const Case& c : cases) {
    linear_.fail_next(FakeResponse{.status = 200, .body = c.body});
    auto teams = linear::cmd::linear_connect(&keys_, linear_.key());
    ASSERT_FALSE(teams.has_value()) << c.body;
    EXPECT_TRUE(teams.error().text().starts_with(c.error)) << teams.error();
  }
  EXPECT_EQ(stored(linear::kLinearKeySecret), std::nullopt) << "a failed connect stores nothing";
  // An empty errors array beside valid data is a success.
  linear_.fail_next(FakeResponse{.body = R"({"data":{"viewer":{"id":"v"}},"errors":[]})"});
  auto teams = linear::cmd::linear_connect(&keys_, "  " + linear_.key() + "  ");
  ASSERT_TRUE(teams.has_value()) << teams.error();
  EXPECT_EQ(teams->dump(), R"([{"id":"team-1","name":"Engineering","key":"ENG"}])");
  EXPECT_EQ(stored(linear::kLinearKeySecret), linear_.key()) << "stored trimmed";
}

// The page says why by kind: each refusal, a missing token and no answer at
// all carry theirs from where HubSpot failed, whatever the text says.
TEST_F(CrmClientsTest, HubSpotFailuresCarryTheKindThePageSaysThemBy) {
  ASSERT_TRUE(keys_.set_key(hubspot::kHubSpotTokenSecret, hubspot_.token()));
  const std::vector<std::pair<int, ErrorKind>> statuses = {
      {401, ErrorKind::KeyRefused},  {403, ErrorKind::KeyRefused},   {402, ErrorKind::PaymentRequired},
      {429, ErrorKind::RateLimited}, {500, ErrorKind::ServiceDown},  {503, ErrorKind::ServiceDown},
      {400, ErrorKind::ServiceFailed}, {418, ErrorKind::ServiceFailed},
  };
  for (const auto& [status, kind] : statuses) {
    hubspot_.fail_next(FakeResponse{.status = status, .body = R"({"message":"Something went wrong"})"});
    auto tested = hubspot::cmd::hubspot_test(&keys_);
    ASSERT_FALSE(tested.has_value()) << status;
    EXPECT_EQ(error_kind_name(tested.error().kind), error_kind_name(kind)) << status << ": " << tested.error().text();
    hubspot_.fail_next(FakeResponse{.status = status});
    auto connected = hubspot::cmd::hubspot_connect(&keys_, hubspot_.token());
    ASSERT_FALSE(connected.has_value()) << status;
    EXPECT_EQ(error_kind_name(connected.error().kind), error_kind_name(kind)) << status;
  }

  auto tokenless = hubspot::HubSpotClient(std::nullopt, hubspot::HubSpotTransport::from_env()).test();
  ASSERT_FALSE(tokenless.has_value());
  EXPECT_EQ(tokenless.error().kind, ErrorKind::NotConfigured);

  env_.set("QUIL_HUBSPOT_BASE_URL", "http://127.0.0.1:" + std::to_string(quil::testing::closed_port()));
  auto unreached = hubspot::cmd::hubspot_test(&keys_);
  ASSERT_FALSE(unreached.has_value());
  EXPECT_EQ(unreached.error().kind, ErrorKind::Network) << unreached.error().text();
}

TEST_F(CrmClientsTest, FailureStatusesOfTheThreeServicesReadAsTheirSentencesWithoutTheSecret) {
  const std::string long_body = std::string(1000, 'x');
  struct Case {
    int status;
    std::string body;
    std::string linear, hubspot, salesforce;
  };
  const std::vector<Case> cases = {
      {401, "", "Linear API キーが無効です (401)。設定で API キーを再登録してください。",
       "HubSpot トークンが無効です (401)。設定でトークンを再登録してください。", ""},
      {403, "", "Linear へのアクセスが拒否されました (403)。API キーの権限を確認してください。",
       "HubSpot へのアクセスが拒否されました (403)。Private App のスコープ (contacts read/write) を確認してください。",
       "Salesforce へのアクセスが拒否されました (403)。Connected App の権限/プロファイルを確認してください。"},
      {429, "", "Linear のレート制限に達しました (429)。しばらく待って再試行してください。",
       "HubSpot のレート制限に達しました (429)。しばらく待って再試行してください。",
       "Salesforce の API リクエスト上限に達しました (429)。しばらく待って再試行してください。"},
      {500, long_body, "Linear API エラー (500): " + std::string(200, 'x'), "HubSpot API エラー (500): " + std::string(200, 'x'),
       "Salesforce API エラー (500): " + std::string(200, 'x')},
  };
  ASSERT_TRUE(keys_.set_key(linear::kLinearKeySecret, linear_.key()));
  ASSERT_TRUE(keys_.set_key(hubspot::kHubSpotTokenSecret, hubspot_.token()));
  for (const Case& c : cases) {
    linear_.fail_next(FakeResponse{.status = c.status, .body = c.body});
    auto l = linear::cmd::linear_test(&keys_);
    ASSERT_FALSE(l.has_value());
    EXPECT_EQ(l.error().text(), c.linear);
    hubspot_.fail_next(FakeResponse{.status = c.status, .body = c.body});
    auto h = hubspot::cmd::hubspot_test(&keys_);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().text(), c.hubspot);
    if (c.salesforce.empty()) continue;  // a 401 is renewed first: see the token tests
    salesforce_.fail_next(FakeResponse{.status = c.status, .body = c.body});
    auto s = sf_client(salesforce_).test();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text(), c.salesforce);
  }
  // A service that echoes the credential back never puts it into an error.
  linear_.fail_next(FakeResponse{.status = 500, .body = "bad key " + linear_.key()});
  hubspot_.fail_next(FakeResponse{.status = 502, .body = "bad token " + hubspot_.token()});
  auto l = linear::cmd::linear_test(&keys_);
  auto h = hubspot::cmd::hubspot_test(&keys_);
  ASSERT_FALSE(l.has_value());
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(l.error().text().find(linear_.key()), std::string::npos) << l.error().text();
  EXPECT_EQ(h.error().text().find(hubspot_.token()), std::string::npos) << h.error().text();
}

// A service that quotes the credential in a 2xx answer, as a GraphQL error
// message or in a body the JSON reader stops in (it quotes what it last
// read), still never puts it into the error text.
TEST_F(CrmClientsTest, CredentialsEchoedInSuccessfulAnswersNeverReachAnError) {
  ASSERT_TRUE(keys_.set_key(linear::kLinearKeySecret, linear_.key()));
  const std::string key = linear_.key();
  for (const std::string& body : {R"({"errors":[{"message":"key )" + key + R"( was revoked"}]})", "\"" + key}) {
    linear_.fail_next(FakeResponse{.status = 200, .body = body});
    auto l = linear::cmd::linear_test(&keys_);
    ASSERT_FALSE(l.has_value()) << body;
    EXPECT_EQ(l.error().text().find(key), std::string::npos) << l.error().text();
  }

  hubspot::HubSpotClient hub(hubspot_.token(), hubspot::HubSpotTransport::from_env());
  hubspot_.fail_next(FakeResponse{.status = 200, .body = "\"" + hubspot_.token()});
  auto searched = hub.search_contact_by_email("a@example.com");
  ASSERT_FALSE(searched.has_value());
  EXPECT_TRUE(searched.error().text().starts_with("HubSpot search response parse failed: ")) << searched.error();
  EXPECT_EQ(searched.error().text().find(hubspot_.token()), std::string::npos) << searched.error().text();

  // An organisation whose tokens are as long as Salesforce's.
  quil::testing::SalesforceFake org("00Dxx0000001gPLEAY!AQ4AQFhbIvLQ");
  env_.set("QUIL_OUTBOUND_ALLOW_HOSTS", org.host_port());
  auto sf = sf_client(org);
  org.fail_next_token(FakeResponse{.status = 200, .body = "\"" + org.consumer_secret()});
  auto token = sf.test();
  ASSERT_FALSE(token.has_value());
  EXPECT_TRUE(token.error().text().starts_with("Salesforce トークン応答の parse に失敗しました: ")) << token.error();
  EXPECT_EQ(token.error().text().find(org.consumer_secret()), std::string::npos) << token.error().text();
  ASSERT_TRUE(sf.test().has_value());
  const std::string bearer = org.bearers().back();
  org.fail_next(FakeResponse{.status = 200, .body = "\"" + bearer});
  auto queried = sf.search_contact_by_email("a@example.com");
  ASSERT_FALSE(queried.has_value());
  EXPECT_TRUE(queried.error().text().starts_with("Salesforce クエリ応答の parse に失敗しました: ")) << queried.error();
  EXPECT_EQ(queried.error().text().find(bearer), std::string::npos) << queried.error().text();
}

TEST_F(CrmClientsTest, LinearConnectChecksTheKeyAndStatusFollowsTheStoredValue) {
  auto blank = linear::cmd::linear_connect(&keys_, "   ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().text(), "API キーを入力してください");
  auto wrong = linear::cmd::linear_connect(&keys_, "lin_wrong");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind, ErrorKind::KeyRefused);
  EXPECT_EQ(linear_.server.requests().size(), 1u) << "only the wrong key's viewer query went out";
  EXPECT_EQ(stored(linear::kLinearKeySecret), std::nullopt);

  // A stored value of spaces decides: not connected, the variable unread.
  env_.set("LINEAR_API_KEY", linear_.key());
  EXPECT_EQ(linear::cmd::linear_status(&keys_)->dump(), R"({"connected":true})");
  ASSERT_TRUE(keys_.set_key(linear::kLinearKeySecret, "   "));
  EXPECT_EQ(linear::cmd::linear_status(&keys_)->dump(), R"({"connected":false})");
  EXPECT_EQ(linear::cmd::linear_disconnect(&keys_)->dump(), "null");
  EXPECT_EQ(linear::cmd::linear_status(&keys_)->dump(), R"({"connected":true})") << "the variable survives";
}

TEST_F(CrmClientsTest, LinearSendsOneTrackedItemToTheChosenTeam) {
  linear_.add_team("team-1", "Engineering", "ENG");
  linear_.add_team("team-2", "Sales", "SAL");
  linear_.add_user({"u-1", "Hanako", "hanako@example.com"});
  quil::testing::AppDataDir data;
  {
    db::Connection conn = quil::testing::open_store(data.path());
    quil::testing::insert_meeting_row(conn, {.id = "m1", .title = "定例"});
    ASSERT_TRUE(action_items::create_action_items_table(conn));
    ASSERT_TRUE(action_items::insert_action_item(conn, "item-1", "m1", "定例", " HANAKO@example.com ", "見積りを出す",
                                                 "2025-03-01", "high", "open", std::nullopt));
    ASSERT_TRUE(action_items::insert_action_item(conn, "item-2", "m1", "定例", "佐藤", "議事録", std::nullopt,
                                                 "medium", "open", std::nullopt));
  }
  ASSERT_TRUE(keys_.set_key(linear::kLinearKeySecret, linear_.key()));
  auto first = linear::cmd::linear_send_action_item(&keys_, data.path(), nullptr, "item-1", "  team-2 ");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ((*first)["identifier"], "ENG-1");
  auto second = linear::cmd::linear_send_action_item(&keys_, data.path(), nullptr, "item-2", std::nullopt);
  ASSERT_TRUE(second.has_value()) << second.error();
  const auto issues = linear_.issues();
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[0].dump(),
            nlohmann::json({{"assigneeId", "u-1"},
                            {"description", "会議「定例」のアクションアイテムから作成されました。\n期限: 2025-03-01\n\n"
                                            "— Quil で作成された会議のアクションアイテムです。"},
                            {"teamId", "team-2"},
                            {"title", "見積りを出す"}})
                .dump());
  EXPECT_EQ(issues[1]["teamId"], "team-1") << "no team given: the first listed";
  EXPECT_FALSE(issues[1].contains("assigneeId"));
  EXPECT_NE(issues[1]["description"].get<std::string>().find("担当（Quil上の記録）: 佐藤"), std::string::npos);

  auto unknown_team = linear::cmd::linear_send_action_item(&keys_, data.path(), nullptr, "item-1", "team-9");
  ASSERT_FALSE(unknown_team.has_value());
  EXPECT_EQ(unknown_team.error().text(), "指定されたチームが見つかりません");
  auto missing = linear::cmd::linear_send_action_item(&keys_, data.path(), nullptr, "nope", std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().text().starts_with("アクションアイテムが見つかりません: ")) << missing.error().text();
  EXPECT_EQ(linear_.issues().size(), 2u);
}

// With encryption on, the tracked item's task and assignee are stored
// sealed; the command reads them with the application's field key.
TEST_F(CrmClientsTest, LinearSendsAnItemOfAnEncryptedStoreInClear) {
  linear_.add_team("team-1", "Engineering", "ENG");
  linear_.add_user({"u-1", "Hanako", "hanako@example.com"});
  quil::testing::AppDataDir data;
  auto key = db::EncryptionKey::generate();
  ASSERT_TRUE(key);
  std::shared_ptr<const db::EncryptionKey> shared;
  {
    db::Connection conn = quil::testing::open_store(data.path());
    quil::testing::insert_meeting_row(conn, {.id = "m1", .title = "定例"});
    ASSERT_TRUE(action_items::create_action_items_table(conn));
    ASSERT_TRUE(security::migrate_encryption_columns(conn));
    shared = security::install_field_key(conn, std::move(*key));
    auto inserted = action_items::insert_action_item(conn, "item-1", "m1", "定例", "hanako@example.com",
                                                     "社外秘の見積もり", std::nullopt, "high", "open", std::nullopt);
    ASSERT_TRUE(inserted) << inserted.error();
    EXPECT_EQ(quil::testing::scalar(conn, "SELECT COUNT(*) FROM action_items_tracker WHERE task LIKE '%見積もり%'"), "0");
  }
  ASSERT_TRUE(keys_.set_key(linear::kLinearKeySecret, linear_.key()));
  security::EncryptionState encryption(security::FieldEncryption{.key = shared});
  auto sent = linear::cmd::linear_send_action_item(&keys_, data.path(), &encryption, "item-1", std::nullopt);
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  const auto issues = linear_.issues();
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0]["title"], "社外秘の見積もり");
  EXPECT_EQ(issues[0]["assigneeId"], "u-1");
}

// --- HubSpot --------------------------------------------------------------

TEST_F(CrmClientsTest, HubSpotSearchesEachAttendeeOnceAndNotesOnlyFoundContacts) {
  hubspot_.add_contact("hanako@example.com", "501");
  hubspot_.add_contact("taro@example.com", "502");
  hubspot::HubSpotClient client(hubspot_.token(), hubspot::HubSpotTransport::from_env());
  auto records = hubspot::log_meeting_to_contacts(
      client, {" Hanako@Example.com ", "nobody@example.com", "佐藤", "taro@example.com"}, "定例", "2025-05-01", "要約");
  const std::vector<hubspot::HubSpotLogOutcome> expected = {
      {"Hanako@Example.com", "501", std::nullopt, true},
      {"nobody@example.com", std::nullopt, std::nullopt, false},
      {"taro@example.com", "502", std::nullopt, true},
  };
  EXPECT_EQ(records, expected);
  EXPECT_EQ(hubspot_.searched(), (std::vector<std::string>{"hanako@example.com", "nobody@example.com", "taro@example.com"}));
  const auto notes = hubspot_.notes();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0]["associations"][0]["to"]["id"], "501");
  EXPECT_EQ(notes[0]["properties"]["hs_note_body"],
            "【Quil 会議メモ】定例\n日付: 2025-05-01\n\n要約\n\n— Quil により自動記録");
  EXPECT_EQ(notes[0]["properties"]["hs_timestamp"], notes[1]["properties"]["hs_timestamp"]);
  EXPECT_EQ(hubspot_.server.requests().size(), 5u) << "three searches, two notes";
}

TEST_F(CrmClientsTest, HubSpotConnectStoresOnlyATokenThatPassedItsTest) {
  auto refused = hubspot::cmd::hubspot_connect(&keys_, "pat-wrong");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "HubSpot トークンが無効です (401)。設定でトークンを再登録してください。");
  EXPECT_EQ(stored(hubspot::kHubSpotTokenSecret), std::nullopt);
  auto blank = hubspot::cmd::hubspot_connect(&keys_, "  ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().text(), "トークンを入力してください");
  EXPECT_EQ(hubspot_.server.requests().size(), 1u);
  ASSERT_TRUE(hubspot::cmd::hubspot_connect(&keys_, " " + hubspot_.token() + " "));
  EXPECT_EQ(stored(hubspot::kHubSpotTokenSecret), hubspot_.token());
  EXPECT_EQ(hubspot_.server.requests().back().header("Authorization"), "Bearer " + hubspot_.token());
  EXPECT_EQ(hubspot::cmd::hubspot_status(&keys_)->dump(), R"({"connected":true})");
  EXPECT_EQ(hubspot::cmd::hubspot_disconnect(&keys_)->dump(), "null");
  EXPECT_EQ(hubspot::cmd::hubspot_status(&keys_)->dump(), R"({"connected":false})");
}

// --- Salesforce -----------------------------------------------------------

TEST_F(CrmClientsTest, SalesforceRenewsARefusedTokenOnceAndReportsASecondRefusal) {
  salesforce_.add_contact("hanako@example.com", "003A");
  auto client = sf_client(salesforce_);
  ASSERT_TRUE(client.test().has_value());
  EXPECT_EQ(salesforce_.token_requests(), 1u);

  // 401, then 200 with a fresh token: the query is sent exactly twice.
  salesforce_.expire_tokens();
  const size_t before = salesforce_.bearers().size();
  auto found = client.search_contact_by_email("hanako@example.com");
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(*found, "003A");
  EXPECT_EQ(salesforce_.bearers().size() - before, 2u);
  EXPECT_EQ(salesforce_.token_requests(), 2u);

  // 401 twice: the second answer is final, and the new token stays cached.
  salesforce_.refuse_all_tokens(true);
  const size_t again = salesforce_.bearers().size();
  auto refused = client.search_contact_by_email("hanako@example.com");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Salesforce のアクセストークンが無効です (401)。設定で接続情報を確認してください。");
  EXPECT_EQ(salesforce_.bearers().size() - again, 2u);
  EXPECT_EQ(salesforce_.token_requests(), 3u);
  salesforce_.refuse_all_tokens(false);
  ASSERT_TRUE(client.test().has_value());
  EXPECT_EQ(salesforce_.token_requests(), 3u) << "the token fetched last was kept";
  EXPECT_EQ(salesforce_.bearers().back(), "orgA-3");
}

// The settings page says why by kind: a data request's status, the token
// endpoint's refusal or outage, and no answer at all each carry theirs from
// where the request failed.
TEST_F(CrmClientsTest, SalesforceFailuresCarryTheKindThePageSaysThemBy) {
  ASSERT_TRUE(keys_.set_key(salesforce::kInstanceUrlSecret, salesforce_.url()));
  ASSERT_TRUE(keys_.set_key(salesforce::kConsumerKeySecret, salesforce_.consumer_key()));
  ASSERT_TRUE(keys_.set_key(salesforce::kConsumerSecretSecret, salesforce_.consumer_secret()));
  struct Case {
    bool token;  // the token endpoint fails, else the data request
    int status;
    std::string body;
    ErrorKind kind;
  };
  const std::string oauth = R"({"error":"invalid_grant","error_description":"expired authorization code"})";
  const std::vector<Case> cases = {
      {false, 403, R"([{"errorCode":"INSUFFICIENT_ACCESS"}])", ErrorKind::KeyRefused},
      {false, 429, R"([{"errorCode":"REQUEST_LIMIT_EXCEEDED"}])", ErrorKind::RateLimited},
      {false, 500, R"([{"errorCode":"UNKNOWN_EXCEPTION"}])", ErrorKind::ServiceDown},
      {false, 503, "<html>Service Unavailable</html>", ErrorKind::ServiceDown},
      {false, 400, R"([{"errorCode":"MALFORMED_QUERY"}])", ErrorKind::ServiceFailed},
      {true, 400, oauth, ErrorKind::KeyRefused},
      {true, 401, R"({"error":"invalid_client","error_description":"invalid client credentials"})",
       ErrorKind::KeyRefused},
      {true, 200, R"({"error":"invalid_grant"})", ErrorKind::KeyRefused},
      {true, 200, R"({"instance_url":"x"})", ErrorKind::ServiceFailed},
      {true, 200, "not json", ErrorKind::ServiceFailed},
      {true, 429, "Too Many Requests", ErrorKind::RateLimited},
      {true, 500, "<html>Internal Server Error</html>", ErrorKind::ServiceDown},
  };
  for (const Case& c : cases) {
    salesforce::clear_cached_token();
    const FakeResponse answer{.status = c.status, .body = c.body};
    c.token ? salesforce_.fail_next_token(answer) : salesforce_.fail_next(answer);
    auto tested = salesforce::cmd::salesforce_test(&keys_);
    ASSERT_FALSE(tested.has_value()) << c.status << " " << c.body;
    EXPECT_EQ(error_kind_name(tested.error().kind), error_kind_name(c.kind))
        << (c.token ? "token " : "data ") << c.status << ": " << tested.error().text();
  }

  // A refused token refused again after its renewal is final.
  salesforce_.refuse_all_tokens(true);
  auto refused = salesforce::cmd::salesforce_test(&keys_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::KeyRefused) << refused.error().text();
  salesforce_.refuse_all_tokens(false);

  // Connecting with a wrong secret is the key's refusal; with nobody
  // listening at the instance, no answer.
  auto wrong = salesforce::cmd::salesforce_connect(&keys_, salesforce_.url(), "ck-wrong", "nope");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind, ErrorKind::KeyRefused) << wrong.error().text();
  const std::string closed = "127.0.0.1:" + std::to_string(quil::testing::closed_port());
  env_.set("QUIL_OUTBOUND_ALLOW_HOSTS", salesforce_.host_port() + "," + closed);
  auto unreached = salesforce::cmd::salesforce_connect(&keys_, "http://" + closed, "k", "s");
  ASSERT_FALSE(unreached.has_value());
  EXPECT_EQ(unreached.error().kind, ErrorKind::Network) << unreached.error().text();
  // A data request with nothing stored is not configured.
  auto none = salesforce::SalesforceClient(std::nullopt, std::nullopt, std::nullopt, http::client(30)).test();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, ErrorKind::NotConfigured);
}

TEST_F(CrmClientsTest, SalesforceConcurrentRefusalsFetchOneNewToken) {
  salesforce_.add_contact("a@example.com", "003A");
  salesforce_.add_contact("b@example.com", "003B");
  ASSERT_TRUE(sf_client(salesforce_).test().has_value());
  salesforce_.expire_tokens();
  salesforce_.gather_rejections(2);  // both hold the refused token at once
  std::optional<std::string> a, b;
  std::thread first([&] { a = sf_client(salesforce_).search_contact_by_email("a@example.com").value_or(std::nullopt); });
  std::thread second([&] { b = sf_client(salesforce_).search_contact_by_email("b@example.com").value_or(std::nullopt); });
  first.join();
  second.join();
  EXPECT_EQ(a, "003A");
  EXPECT_EQ(b, "003B");
  EXPECT_EQ(salesforce_.token_requests(), 2u) << "one at start, one renewal for both";
}

TEST_F(CrmClientsTest, SalesforceQueriesCarryEscapedAddressesAndMalformedOnesAreNotSent) {
  salesforce_.add_contact("o'brien\\x@example.com", "003Q");
  auto client = sf_client(salesforce_);
  auto records = salesforce::log_meeting_to_contacts(
      client, {" o'brien\\x@example.com ", "x' OR Name != '@example.com", "two@@example.com"}, "定例", "", "", {"  ", "決定"},
      {});
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].contact_id, "003Q");
  EXPECT_TRUE(records[0].written);
  EXPECT_EQ(salesforce_.soql(),
            (std::vector<std::string>{R"(SELECT Id FROM Contact WHERE Email = 'o\'brien\\x@example.com' LIMIT 1)"}))
      << "only the plain address reached a query";
  EXPECT_TRUE(records[1].error.has_value());
  EXPECT_TRUE(records[2].error.has_value());
  const auto tasks = salesforce_.tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["Description"], "【Quil 会議メモ】定例\n\n(要約なし)\n\n決定事項:\n- 決定\n\n— Quil により自動記録");
  EXPECT_EQ(tasks[0]["Status"], "Completed");
  EXPECT_FALSE(tasks[0].contains("ActivityDate"));
}

TEST_F(CrmClientsTest, ConnectingToAnotherOrganisationSendsItNoEarlierToken) {
  ASSERT_TRUE(salesforce::cmd::salesforce_connect(&keys_, salesforce_.url() + "///", salesforce_.consumer_key(),
                                                  salesforce_.consumer_secret()));
  EXPECT_EQ(stored(salesforce::kInstanceUrlSecret), salesforce_.url());
  ASSERT_TRUE(salesforce::cmd::salesforce_connect(&keys_, " " + other_org_.url(), other_org_.consumer_key(),
                                                  other_org_.consumer_secret()));
  for (const std::string& bearer : other_org_.bearers()) EXPECT_FALSE(bearer.starts_with("orgA")) << bearer;
  EXPECT_EQ(other_org_.bearers(), (std::vector<std::string>{"orgB-1"}));
  // A client of the first organisation afterwards gets a token of its own.
  ASSERT_TRUE(sf_client(salesforce_).test().has_value());
  ASSERT_TRUE(sf_client(other_org_).test().has_value());
  for (const std::string& bearer : salesforce_.bearers()) EXPECT_TRUE(bearer.starts_with("orgA")) << bearer;
  for (const std::string& bearer : other_org_.bearers()) EXPECT_TRUE(bearer.starts_with("orgB")) << bearer;
}

TEST_F(CrmClientsTest, SalesforceConnectChecksWhatTheUserTyped) {
  struct Case {
    std::string url, key, secret, error;
  };
  const std::string all = "インスタンス URL・Consumer Key・Consumer Secret をすべて入力してください";
  const std::string https = "インスタンス URL は https:// で始めてください";
  const std::vector<Case> cases = {
      {"", "k", "s", all},
      {"https://x.my.salesforce.com", " ", "s", all},
      {"HTTPS://x.my.salesforce.com", "k", "s", https},
      {"http://x.my.salesforce.com", "k", "s", https},
      {"https://", "k", "s", https},
      {"http://127.0.0.1:9", "k", "s", https},  // loopback, but not a receiver the guard lets through
  };
  for (const Case& c : cases) {
    auto answer = salesforce::cmd::salesforce_connect(&keys_, c.url, c.key, c.secret);
    ASSERT_FALSE(answer.has_value()) << c.url;
    EXPECT_EQ(answer.error().text(), c.error) << c.url;
  }
  EXPECT_EQ(salesforce_.server.requests().size(), 0u);
  auto wrong = salesforce::cmd::salesforce_connect(&keys_, salesforce_.url(), "ck-wrong", "nope");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text(), "Salesforce OAuth エラー (invalid_client): invalid client credentials");
  EXPECT_EQ(stored(salesforce::kConsumerKeySecret), std::nullopt);
  EXPECT_EQ(salesforce::cmd::salesforce_status(&keys_)->dump(), R"({"connected":false})");
}

TEST(CrmTexts, AnswersMissingTheirMembersReadAsTheirFailures) {
  auto parsed = [](std::string_view text) { return nlohmann::json::parse(text); };
  struct Case {
    const char* answer;
    const char* error;  // "": a success
  };
  const Case creates[] = {
      {R"({"data":{"issueCreate":{"issue":{"id":"i"}}}})", "Linear issueCreate returned success=false"},
      {R"({"data":{"issueCreate":{"success":"true","issue":{"id":"i"}}}})", "Linear issueCreate returned success=false"},
      {R"({"data":{"issueCreate":{"success":true}}})", "Linear issueCreate response missing issue"},
      {R"({"data":{"issueCreate":null}})", "Linear issueCreate response missing data.issueCreate"},
      {R"({"data":{"issueCreate":{"success":true,"issue":{"id":"i"}}}})", ""},
  };
  for (const Case& c : creates) {
    auto issue = linear::parse_issue_create(parsed(c.answer));
    EXPECT_EQ(issue ? std::string() : issue.error().text(), c.error) << c.answer;
  }
  auto bare = linear::parse_issue_create(parsed(R"({"data":{"issueCreate":{"success":true,"issue":{"id":"i"}}}})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->identifier, "");
  EXPECT_EQ(bare->url, "");
  // Users without an e-mail are never candidates; teams without an id are dropped.
  auto users = linear::parse_users(parsed(
      R"({"data":{"users":{"nodes":[{"id":"u1","email":""},{"id":"u2"},{"id":"","email":"x@y.z"},{"id":"u4","email":"a@b.c"}]}}})"));
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].id, "u4");
  auto teams = linear::parse_teams(parsed(R"({"data":{"teams":{"nodes":[{"name":"x"},{"id":"t2","name":"B"}]}}})"));
  ASSERT_TRUE(teams);
  EXPECT_EQ(*teams, (std::vector<linear::LinearTeam>{{"t2", "B", ""}}));
  EXPECT_EQ(linear::parse_teams(parsed(R"({"data":{"teams":{}}})")).error().text(), "Linear teams response missing data.teams.nodes");

  EXPECT_EQ(hubspot::parse_note_create(parsed(R"({"id":7})")).error(), "HubSpot note create response missing id");
  EXPECT_EQ(hubspot::parse_contact_search(parsed(R"({"results":[{"id":501}]})")), std::nullopt);
  EXPECT_EQ(salesforce::parse_task_create(parsed(R"({"success":true})")).error(),
            "Salesforce Task 作成レスポンスに id がありません");
  EXPECT_EQ(salesforce::parse_task_create(parsed(R"({"id":"00T","success":"true"})")).error(),
            "Salesforce Task 作成レスポンスが success=false を返しました");
  EXPECT_EQ(salesforce::parse_contact_query(parsed(R"({"records":[{"Id":null},{"Id":"003"}]})")), std::nullopt);
}

TEST(CrmTexts, SalesforceQueryTaskBodyAndTokenErrors) {
  EXPECT_EQ(salesforce::build_contact_query(R"( a\'b@x.com )"), R"(SELECT Id FROM Contact WHERE Email = 'a\\\'b@x.com' LIMIT 1)");
  const auto body = salesforce::build_task_create_body("003", std::string(300, 'a'), "d", " 2025-01-02 ");
  EXPECT_EQ(body["Subject"].get<std::string>().size(), 255u);
  EXPECT_EQ(body["ActivityDate"], "2025-01-02");
  EXPECT_EQ(salesforce::oauth_status_error(400, R"({"error":"invalid_grant"})"), "Salesforce OAuth エラー (invalid_grant)");
  EXPECT_EQ(salesforce::oauth_status_error(500, std::string(300, 'e')),
            "Salesforce トークン取得エラー (500): " + std::string(200, 'e'));
  EXPECT_EQ(salesforce::oauth_error_message(nlohmann::json::object()), "Salesforce トークン応答に access_token がありません");
  for (std::string_view good : {"a@b.co", "o'brien@example.com"}) EXPECT_TRUE(salesforce::is_queryable_email(good)) << good;
  for (std::string_view bad : {"@b.co", "a@b", "a b@c.com", "a@@b.com", "a@.com", "a@b.com.", "a@b..com"}) {
    EXPECT_FALSE(salesforce::is_queryable_email(bad)) << bad;
  }
}

}  // namespace
}  // namespace quil::integrations
