#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "app/store.hpp"
#include "db/db.hpp"
#include "calendar/preference_accessors.hpp"
#include "db/preference_accessors.hpp"
#include "google/commands.hpp"
#include "google/oauth.hpp"
#include "google/service.hpp"
#include "support/pal/fake_secret_store.hpp"
#include "support/refusal_kinds.hpp"
#include "support/eventually.hpp"
#include "support/google_fake.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"

namespace quil::google {
namespace {

using nlohmann::json;
using testing::GoogleFake;

constexpr const char* kAlice = "alice@example.com";
constexpr const char* kBob = "bob@example.org";
constexpr const char* kTeam = "team@group.calendar.google.com";

json timed(const std::string& id, const std::string& start, const std::string& end, json extra = json::object()) {
  json e{{"id", id}, {"summary", id}, {"start", {{"dateTime", start}}}, {"end", {{"dateTime", end}}}};
  e.update(extra);
  return e;
}

// A user's machine: a secret store, a store file, and Google on loopback.
class GoogleAccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    env_.unset("GOOGLE_CLIENT_ID");
    env_.unset("GOOGLE_CLIENT_SECRET");
    ASSERT_TRUE(keys().set_key(kClientIdKey, "client-123.apps.googleusercontent.com"));
    ASSERT_TRUE(keys().set_key(kClientSecretKey, "client-secret"));
    auto conn = app::open_store(data_.path());
    ASSERT_TRUE(conn) << conn.error().message();
    db_ = std::make_unique<db::DbState>(std::move(*conn));
    fake_.add_account(kAlice, "https://photos.example/alice.png",
                      {{kAlice, "Alice", true, {}}, {kTeam, "Team", false, {}}});
    fake_.add_account(kBob, "", {{kBob, "Bob", true, {}}});
  }

  security::KeyManager keys() const { return security::KeyManager(store_, cache_); }
  GoogleServices services() {
    auto s = fake_.services([this] { return now_.load(); });
    s.callback_wait_ms = 5'000;
    return s;
  }
  GoogleCalendarClient load() { return GoogleCalendarClient::load(keys(), services()); }

  std::string stored_accounts() const { return keys().get_key(kAccountsKey).value().value_or(""); }

  std::expected<GoogleCalendarStatus, CommandError> connect_as(GoogleCalendarState& state, const char* email) {
    fake_.sign_in_next_as(email);
    return connect(state, *db_, std::nullopt);
  }

  std::string store_file_bytes() const {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(data_.path())) {
      std::ifstream in(entry.path(), std::ios::binary);
      all += std::string((std::istreambuf_iterator<char>(in)), {});
    }
    return all;
  }

  testing::TempDir home_;
  testing::TempDir data_;
  testing::ScopedEnv env_;
  std::shared_ptr<pal::FakeSecretStore> store_ = std::make_shared<pal::FakeSecretStore>();
  std::shared_ptr<security::SecretCache> cache_ = std::make_shared<security::SecretCache>();
  std::unique_ptr<db::DbState> db_;
  std::atomic<int64_t> now_{1'800'000'000};
  GoogleFake fake_;
};

TEST_F(GoogleAccountsTest, TwoAccountsConnectListSelectReadAndOneDisconnects) {
  testing::LogCapture logs("quil::google");
  // Offsets other than Z: 09:00+09:00 is 00:00Z, before Bob's 08:30Z, though its text sorts after.
  fake_.add_event(kAlice, timed("standup", "2026-05-01T09:00:00+09:00", "2026-05-01T09:30:00+09:00",
                                {{"hangoutLink", "https://meet.google.com/abc-defg-hij"},
                                 {"attendees", json::array({{{"email", "Alice@Example.com"}, {"self", true}},
                                                            {{"email", "carol@example.net"},
                                                             {"displayName", "Carol"}}})},
                                 {"organizer", {{"email", "Alice@Example.com"}}}}));
  // An all-day day starts at local midnight, before 2026-05-01T00:00Z in every time zone.
  fake_.add_event(kAlice, {{"id", "offsite"}, {"summary", "Offsite"}, {"start", {{"date", "2026-04-30"}}},
                           {"end", {{"date", "2026-05-01"}}}});
  fake_.add_event(kAlice, timed("wfh", "2026-05-01T00:00:00Z", "2026-05-01T09:00:00Z", {{"eventType", "workingLocation"}}));
  fake_.add_event(kTeam, timed("review", "2026-05-01T03:00:00Z", "2026-05-01T04:00:00Z",
                               {{"conferenceData", {{"entryPoints", json::array({{{"entryPointType", "phone"}, {"uri", "tel:+1"}},
                                                                                 {{"entryPointType", "video"}, {"uri", "https://zoom.us/j/1"}}})}}}}));
  fake_.add_event(kBob, timed("sync", "2026-05-01T08:30:00Z", "2026-05-01T09:00:00Z",
                              {{"description", "Agenda\r\n  Join: https://teams.microsoft.com/l/meetup-join/xyz).\nBye"}}));
  fake_.add_event(kBob, timed("standup", "2026-05-01T00:00:00Z", "2026-05-01T00:30:00Z"));  // the same id: once

  GoogleCalendarState state(load());
  ASSERT_TRUE(db_->with([](db::Connection& c) { return calendar::set_calendar_default_behavior(c, "ask"); }).value());
  auto first = connect_as(state, kAlice);
  ASSERT_TRUE(first) << first.error();
  auto second = connect_as(state, kBob);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(to_json(*second).dump(),
            OrderedJson::parse(R"({"connected":true,"email":"alice@example.com","accounts":[
              {"email":"alice@example.com","error":null,"gmail_enabled":false,"picture_url":"https://photos.example/alice.png"},
              {"email":"bob@example.org","error":null,"gmail_enabled":false,"picture_url":null}],"needs_reauth":[]})")
                .dump());
  // The browser reads the callback's answer on a thread of its own, maybe a
  // moment after the connect went on with the code.
  EXPECT_TRUE(testing::eventually([&] { return fake_.callback_statuses().size() == 2; }));
  EXPECT_EQ(fake_.callback_statuses(), (std::vector<std::string>{"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"}));
  EXPECT_EQ(db_->with([](db::Connection& c) { return calendar::get_calendar_default_behavior(c); }).value(), "always");
  // Tokens live in the secret store only: never in the store file or the log.
  EXPECT_NE(stored_accounts().find("1//refresh-"), std::string::npos);
  EXPECT_EQ(store_file_bytes().find("ya29."), std::string::npos);
  EXPECT_EQ(store_file_bytes().find("1//refresh-"), std::string::npos);

  auto calendars = list_google_calendars(state);
  ASSERT_TRUE(calendars) << calendars.error();
  std::vector<std::string> listed;
  for (const auto& c : *calendars) listed.push_back(c.id + " " + c.account + (c.primary ? " primary" : ""));
  EXPECT_EQ(listed, (std::vector<std::string>{"alice@example.com alice@example.com primary",
                                              "team@group.calendar.google.com alice@example.com",
                                              "bob@example.org bob@example.org primary"}));

  // The same selection goes to both accounts; the other's calendars answer 404 and are skipped.
  ASSERT_TRUE(db_->with([](db::Connection& c) {
                   return calendar::set_calendar_selected_ids(c, {kAlice, kTeam, kBob});
                 }).value());
  auto events = upcoming_events(state, *db_, 72);
  ASSERT_TRUE(events) << events.error();
  std::vector<std::string> order;
  for (const auto& e : *events) order.push_back(e.id + " " + e.start_time + " " + e.meeting_url.value_or("-"));
  EXPECT_EQ(order, (std::vector<std::string>{
                       "offsite 2026-04-30 -",
                       "standup 2026-05-01T09:00:00+09:00 https://meet.google.com/abc-defg-hij",
                       "review 2026-05-01T03:00:00Z https://zoom.us/j/1",
                       "sync 2026-05-01T08:30:00Z https://teams.microsoft.com/l/meetup-join/xyz"}));
  const auto& standup = events->at(1);
  EXPECT_EQ(standup.attendees, (std::vector<std::string>{"Alice@Example.com", "carol@example.net"}));
  EXPECT_EQ(standup.self_email, "alice@example.com");
  EXPECT_EQ(standup.attendee_names, (std::map<std::string, std::string>{{"carol@example.net", "Carol"}}));
  EXPECT_TRUE(logs.contains("calendar bob@example.org fetch failed (skipped): Google Calendar API エラー (404 Not Found)"));
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find("ya29."), std::string::npos) << line;
    EXPECT_EQ(line.find("1//refresh-"), std::string::npos) << line;
  }

  const std::string alice_refresh = state.lock().value()->accounts().at(0).refresh_token;
  auto after = disconnect(state, *db_, kAlice);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->accounts.size(), 1u);
  EXPECT_EQ(after->email, kBob);
  EXPECT_EQ(fake_.revoked_tokens(), std::vector<std::string>{alice_refresh});
  EXPECT_NE(stored_accounts().find(kBob), std::string::npos);
  EXPECT_EQ(stored_accounts().find(kAlice), std::string::npos);
  EXPECT_EQ(db_->with([](db::Connection& c) { return calendar::get_calendar_selected_ids(c); }).value().value(),
            std::vector<std::string>{kBob});
}

// The OAuth client typed in 設定 after start-up signs in at once: the
// shared client read none when it was made.
TEST_F(GoogleAccountsTest, AnOAuthClientSavedAfterStartUpSignsInWithoutARestart) {
  auto k = keys();
  ASSERT_TRUE(k.delete_key(kClientIdKey));
  ASSERT_TRUE(k.delete_key(kClientSecretKey));
  GoogleCalendarState state(load());
  auto refused = connect_as(state, kAlice);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "GOOGLE_CLIENT_ID が設定されていません。Google Cloud ConsoleでOAuth認証情報を作成してください。");
  EXPECT_EQ(fake_.count("/o/oauth2/v2/auth"), 0u);

  ASSERT_TRUE(k.set_key(kClientIdKey, "typed-later.apps.googleusercontent.com"));
  ASSERT_TRUE(k.set_key(kClientSecretKey, "typed-later-secret"));
  auto linked = connect_as(state, kAlice);
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_TRUE(linked->connected);
  EXPECT_EQ(fake_.count("/o/oauth2/v2/auth"), 1u);
  EXPECT_EQ((*state.lock())->client_id(), "typed-later.apps.googleusercontent.com");
  EXPECT_EQ((*state.lock())->client_secret(), "typed-later-secret");
}

// The page commands' refusals before any account is linked, through the
// application's dispatcher: each with its kind beside its Japanese text.
TEST_F(GoogleAccountsTest, TheCommandsRefusalsWithoutAnAccountCarryTheirKind) {
  ASSERT_TRUE(keys().delete_key(kClientIdKey));
  shell::App app;
  app.manage_new<GoogleCalendarState>(load());
  app.manage_new<db::DbState>(quil::testing::open_store(data_.path()));
  register_commands(app.commands());
  quil::testing::expect_refusal_kinds(
      app, {
               {"no OAuth client to sign in with", "google_calendar_connect", json::object(), ErrorKind::NotConfigured},
               {"calendars of no account", "list_google_calendars", json::object(), ErrorKind::NotConfigured},
               {"events of no account", "google_calendar_events", {{"hours", 24}}, ErrorKind::NotConfigured},
               {"mail drafts, off in this version", "google_calendar_enable_gmail", {{"email", kAlice}},
                ErrorKind::NotPermitted},
           });
  EXPECT_EQ(fake_.count("/o/oauth2/v2/auth"), 0u);
}

TEST_F(GoogleAccountsTest, FailedConnectionsStoreNothing) {
  struct Case {
    const char* name;
    std::function<void(GoogleFake&, security::KeyManager&)> arrange;
    std::string error;
    ErrorKind kind;
    size_t browser_opened;
  };
  const Case cases[] = {
      {"consent denied", [](GoogleFake& f, auto&) { f.deny_next_consent("access_denied"); },
       "OAuth認証に失敗しました: access_denied", ErrorKind::NotPermitted, 1},
      {"no refresh token", [](GoogleFake& f, auto&) { f.omit_refresh_tokens(true); },
       "リフレッシュトークンが返されませんでした。Google の同意画面で再承認が必要です。", ErrorKind::Other, 1},
      {"no client id", [](GoogleFake&, security::KeyManager& k) { (void)k.delete_key(kClientIdKey); },
       "GOOGLE_CLIENT_ID が設定されていません。Google Cloud ConsoleでOAuth認証情報を作成してください。",
       ErrorKind::NotConfigured, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GoogleFake fake;
    fake.add_account(kAlice, "", {{kAlice, "Alice", true, {}}});
    auto k = keys();
    ASSERT_TRUE(k.set_key(kClientIdKey, "client-123"));
    c.arrange(fake, k);
    auto s = fake.services();
    s.callback_wait_ms = 5'000;
    GoogleCalendarState state(GoogleCalendarClient::load(k, s));
    auto result = connect(state, *db_, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.error);
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(fake.count("/o/oauth2/v2/auth"), c.browser_opened);
    EXPECT_EQ(stored_accounts(), "");
    EXPECT_FALSE(status(state)->connected);
  }
}

TEST_F(GoogleAccountsTest, QuittingEndsAConnectStillWaitingForTheBrowser) {
  auto s = services();
  s.open_browser = [](const std::string&) -> std::expected<void, std::string> { return {}; };  // the user never answers
  GoogleCalendarState state(GoogleCalendarClient::load(keys(), s));
  std::stop_source quit;
  auto pending = std::async(std::launch::async, [&] { return connect(state, *db_, std::nullopt, quit.get_token()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  quit.request_stop();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto result = pending.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "OAuth認証がキャンセルされました");
  EXPECT_EQ(stored_accounts(), "");
}

TEST_F(GoogleAccountsTest, ConsentPageGetsStateChallengeAndRedirectToTheLoopbackListener) {
  std::string url = build_auth_url(GoogleEndpoints{"https://a.test", "", ""}, "id 1", "CHAL", "http://127.0.0.1:5/oauth/callback",
                                   "ST", std::string("me@x.y"));
  EXPECT_EQ(url,
            "https://a.test/o/oauth2/v2/auth?client_id=id%201&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Foauth%2Fcallback"
            "&response_type=code&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcalendar.readonly%20email%20profile%20"
            "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcontacts.readonly%20https%3A%2F%2Fwww.googleapis.com%2Fauth%2F"
            "directory.readonly&code_challenge=CHAL&code_challenge_method=S256&access_type=offline&prompt=consent"
            "&include_granted_scopes=true&state=ST&login_hint=me%40x.y");
  EXPECT_EQ(build_auth_url(GoogleEndpoints{}, "i", "c", "r", "s", std::string()).find("login_hint"), std::string::npos);
}

// When a token is refreshed, and what a refused refresh leads to.
TEST_F(GoogleAccountsTest, TokensAreRefreshedSixtySecondsAheadAndRefusedOnesAskForConsentAgain) {
  GoogleCalendarState state(load());
  ASSERT_TRUE(connect_as(state, kAlice));
  auto client = state.lock().value().get();
  const int64_t expiry = client.accounts()[0].token_expiry;
  const std::string first_token = client.accounts()[0].access_token;

  struct Step {
    int64_t seconds_before_expiry;
    bool refreshed;
  };
  for (auto [before, refreshed] : {Step{61, false}, Step{60, true}}) {
    SCOPED_TRACE(before);
    GoogleCalendarClient copy = client;
    now_ = expiry - before;
    size_t token_requests = fake_.count("/token");
    auto token = copy.valid_token_for(0);
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(fake_.count("/token") - token_requests, refreshed ? 1u : 0u);
    EXPECT_EQ(*token == first_token, !refreshed);
  }

  fake_.revoke_refresh_tokens(kAlice);
  now_ = expiry;
  auto events = upcoming_events(state, *db_, 24);  // refresh refused: the account is skipped, then dropped
  ASSERT_TRUE(events);
  EXPECT_TRUE(events->empty());
  auto after = status(state);
  EXPECT_FALSE(after->connected);
  EXPECT_EQ(after->needs_reauth, std::vector<std::string>{kAlice});
  EXPECT_EQ(load().reauth_needed(), std::vector<std::string>{kAlice});
  EXPECT_FALSE(load().has_accounts());
  // Linking it again clears the mark.
  ASSERT_TRUE(connect_as(state, kAlice));
  EXPECT_TRUE(status(state)->needs_reauth.empty());
  EXPECT_TRUE(load().reauth_needed().empty());
}

// A refused refresh keeps its kind and a short text, never Google's answer,
// and the revoked grant is known by that kind on the next load.
TEST_F(GoogleAccountsTest, ARefusedRefreshStoresItsKindAndNoAnswerBody) {
  GoogleCalendarState state(load());
  ASSERT_TRUE(connect_as(state, kAlice));
  GoogleCalendarClient client = state.lock().value().get();
  fake_.revoke_refresh_tokens(kAlice);
  now_ = client.accounts()[0].token_expiry;
  auto token = client.valid_token_for(0);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), "トークンリフレッシュエラー (400 Bad Request): invalid_grant");
  EXPECT_EQ(client.accounts()[0].error, token.error());
  EXPECT_EQ(client.accounts()[0].error_kind, ErrorKind::KeyRefused);
  EXPECT_TRUE(client.accounts()[0].grant_revoked);
  EXPECT_EQ(stored_accounts().find("expired or revoked"), std::string::npos) << stored_accounts();
  EXPECT_NE(stored_accounts().find(R"("error_kind":"key_refused","grant_revoked":true)"), std::string::npos)
      << stored_accounts();
  EXPECT_FALSE(load().has_accounts());
  EXPECT_EQ(load().reauth_needed(), std::vector<std::string>{kAlice});
}

// Records stored before the kind was kept beside the text: Google's answer
// in the text is all that tells a revoked grant from another failure.
TEST_F(GoogleAccountsTest, OlderRecordsOfARevokedGrantAreStillDropped) {
  auto record = [](const char* email, const char* error) {
    return compact_json(OrderedJson{{"email", email}, {"access_token", "a"}, {"refresh_token", "r"},
                                    {"token_expiry", 1}, {"error", error}});
  };
  ASSERT_TRUE(keys().set_key(
      kAccountsKey, "[" + record("revoked@example.com", R"(トークンリフレッシュエラー: {"error":"invalid_grant"})") +
                        "," + record("offline@example.com", "トークンリフレッシュ失敗: Couldn't connect to server") +
                        "]"));
  auto client = load();
  ASSERT_EQ(client.accounts().size(), 1u);
  EXPECT_EQ(client.accounts()[0].email, "offline@example.com");
  EXPECT_FALSE(client.accounts()[0].grant_revoked);
  EXPECT_EQ(client.reauth_needed(), std::vector<std::string>{"revoked@example.com"});
}

TEST_F(GoogleAccountsTest, AttendeePhotosAndNamesComeFromContactsAndReachTheContactTable) {
  fake_.add_event(kAlice, timed("e", "2026-05-01T09:00:00Z", "2026-05-01T10:00:00Z",
                                {{"attendees", json::array({{{"email", "Carol@Example.net"}, {"displayName", "Carol"}},
                                                            {{"email", "dave@example.net"}}})}}));
  auto s = services();
  std::vector<std::string> asked_with;
  s.contacts = [&](const std::vector<std::string>& tokens) {
    asked_with = tokens;
    return ContactsMap{{"carol@example.net", {"Carol Contact", "https://p.test/carol.png"}},
                       {"dave@example.net", {"Dave", std::nullopt}}};
  };
  GoogleCalendarState state(GoogleCalendarClient::load(keys(), s));
  ASSERT_TRUE(connect_as(state, kAlice));
  auto events = upcoming_events(state, *db_, 24);
  ASSERT_TRUE(events && events->size() == 1);
  EXPECT_EQ(asked_with.size(), 1u);
  EXPECT_EQ(events->at(0).attendee_photos, (std::map<std::string, std::string>{{"carol@example.net", "https://p.test/carol.png"}}));
  // The event's own name wins over the contacts'.
  EXPECT_EQ(events->at(0).attendee_names,
            (std::map<std::string, std::string>{{"carol@example.net", "Carol"}, {"dave@example.net", "Dave"}}));
  auto rows = db_->with([](db::Connection& c) {
    return testing::column(c, "SELECT email || '|' || photo_url || '|' || COALESCE(display_name, '') FROM contact_photos ORDER BY email");
  });
  EXPECT_EQ(rows.value(), (std::vector<std::string>{"carol@example.net|https://p.test/carol.png|Carol", "dave@example.net||Dave"}));
}

TEST_F(GoogleAccountsTest, ExpiredTokenAnswers401AndTheCalendarIsSkipped) {
  testing::LogCapture logs("quil::google");
  fake_.add_event(kAlice, timed("a", "2026-05-01T09:00:00Z", "2026-05-01T10:00:00Z"));
  GoogleCalendarState state(load());
  ASSERT_TRUE(connect_as(state, kAlice));
  fake_.expire_access_tokens();  // Google forgot the token before its stated expiry
  auto events = upcoming_events(state, *db_, 24);
  ASSERT_TRUE(events);
  EXPECT_TRUE(events->empty());
  EXPECT_TRUE(logs.contains("calendar primary fetch failed (skipped): Google Calendar API エラー (401 Unauthorized)"));
}

TEST_F(GoogleAccountsTest, UnreadableRecordIsKeptAndNeverEmptiesTheList) {
  testing::LogCapture logs("quil::google");
  const std::string bad = R"({"email":"old@example.com","access_token":"x"})";
  ASSERT_TRUE(keys().set_key(kAccountsKey, "[" + bad +
                                               R"(,{"email":"ok@example.com","access_token":"a","refresh_token":"r",)"
                                               R"("token_expiry":1,"unknown":5}])"));
  auto client = load();
  ASSERT_EQ(client.accounts().size(), 1u);
  EXPECT_EQ(client.accounts()[0].email, "ok@example.com");
  EXPECT_TRUE(logs.contains("google_calendar: account record 0 unreadable (kept as stored): missing field `refresh_token`"));
  client.disable_gmail("ok@example.com");  // any save
  EXPECT_NE(stored_accounts().find(bad), std::string::npos) << stored_accounts();
  EXPECT_NE(stored_accounts().find("ok@example.com"), std::string::npos);
}

TEST_F(GoogleAccountsTest, TwoClientsSavingNeverLoseEachOthersAccounts) {
  GoogleCalendarState state(load());
  ASSERT_TRUE(connect_as(state, kAlice));
  GoogleCalendarClient pipeline_client = load();  // a short-lived client, made before Bob is linked
  ASSERT_TRUE(connect_as(state, kBob));
  now_ = now_.load() + 7200;  // Alice's token is due: the short-lived client refreshes and saves
  ASSERT_TRUE(pipeline_client.valid_token_for(0));
  auto stored = load();
  ASSERT_EQ(stored.accounts().size(), 2u) << stored_accounts();
  EXPECT_EQ(stored.accounts()[0].access_token, pipeline_client.accounts()[0].access_token);
  EXPECT_EQ(stored.accounts()[1].email, kBob);
}

TEST_F(GoogleAccountsTest, OlderSingleAccountKeysAreMigrated) {
  auto k = keys();
  ASSERT_TRUE(k.set_key(kLegacyAccessTokenKey, "old-access"));
  ASSERT_TRUE(k.set_key(kLegacyRefreshTokenKey, "old-refresh"));
  ASSERT_TRUE(k.set_key(kLegacyEmailKey, "legacy@example.com"));
  ASSERT_TRUE(k.set_key(kLegacyExpiryKey, "not a number"));
  auto client = load();
  ASSERT_EQ(client.accounts().size(), 1u);
  EXPECT_EQ(client.accounts()[0].email, "legacy@example.com");
  EXPECT_EQ(client.accounts()[0].token_expiry, 0);
  EXPECT_EQ(client.accounts()[0].client_id, "client-123.apps.googleusercontent.com");
  EXPECT_EQ(load().accounts().size(), 1u);
}

TEST_F(GoogleAccountsTest, ReadsAcrossAccountsRunAtMostEightRequestsAtOnceOneBatchPerAccount) {
  // 12 accounts x 3 calendars: one batch request per account, 12 in all.
  std::vector<std::string> ids = {"c0@group.calendar.google.com", "c1@group.calendar.google.com",
                                  "c2@group.calendar.google.com"};
  GoogleCalendarState state(load());
  for (int a = 0; a < 12; ++a) {
    std::string email = fmt::format("user{}@example.com", a);
    std::vector<GoogleFake::Calendar> calendars;
    for (size_t c = 0; c < ids.size(); ++c) {
      calendars.push_back({ids[c], "c", c == 0,
                           {timed(fmt::format("a{}c{}", a, c), fmt::format("2026-05-01T0{}:00:00Z", c),
                                  fmt::format("2026-05-01T0{}:30:00Z", c))}});
    }
    fake_.add_account(email, "", calendars);
    ASSERT_TRUE(connect_as(state, email.c_str()));
  }
  ASSERT_TRUE(db_->with([&](db::Connection& c) { return calendar::set_calendar_selected_ids(c, ids); }).value());
  fake_.set_latency(std::chrono::milliseconds(80));
  auto events = upcoming_events(state, *db_, 24);
  ASSERT_TRUE(events);
  EXPECT_EQ(events->size(), 36u);
  EXPECT_EQ(fake_.count("/batch/calendar/v3"), 12u);
  EXPECT_EQ(fake_.count("/calendar/v3/calendars/"), 0u);
  EXPECT_LE(fake_.max_in_flight(), 8u);
  EXPECT_GE(fake_.max_in_flight(), 4u);  // and they do run side by side

  // A service without batches is asked calendar by calendar instead.
  fake_.set_latency(std::chrono::milliseconds(0));
  fake_.refuse_batches(true);
  events = upcoming_events(state, *db_, 24);
  ASSERT_TRUE(events);
  EXPECT_EQ(events->size(), 36u);
  EXPECT_EQ(fake_.count("/calendar/v3/calendars/"), 36u);
}

TEST_F(GoogleAccountsTest, TodaysEventsReachDetectionAndThePipelineThroughTheProvider) {
  auto at = [](int64_t minutes) {
    return util::to_rfc3339_seconds(std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now() + std::chrono::minutes(minutes)));
  };
  fake_.add_event(kAlice, timed("running", at(-30), at(30),
                                {{"attendees", json::array({{{"email", "carol@example.net"}, {"displayName", "Carol"}}})},
                                 {"description", std::string(600, 'x')}}));
  fake_.add_event(kAlice, {{"id", "allday"}, {"summary", "Holiday"}, {"start", {{"date", "2026-05-01"}}},
                           {"end", {{"date", "2026-05-02"}}}});
  GoogleCalendarState state(load());
  ASSERT_TRUE(connect_as(state, kAlice));

  GoogleCalendarClient::set_process_defaults(keys(), services());
  auto client = GoogleCalendarClient::create();  // as the pipeline and detection build theirs
  ASSERT_TRUE(client.has_accounts());
  auto today = client.list_events_today();
  ASSERT_TRUE(today) << today.error().message();
  ASSERT_EQ(today->size(), 1u);  // the all-day event cannot be placed in time
  EXPECT_EQ(today->at(0).attendees.at(0).display_name, "Carol");
  auto active = client.find_active_event(std::chrono::system_clock::now());
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->id, "running");
  auto context = client.get_event_context("running");
  ASSERT_TRUE(context);
  EXPECT_EQ(context->agenda_summary, std::string(500, 'x'));
  EXPECT_EQ(client.get_event_context("nope").error().message(), "unknown error: event nope not found");

  GoogleCalendarClient::set_process_defaults(keys(), GoogleServices{});
  EXPECT_EQ(GoogleCalendarClient().list_events_today().error().message(),
            "not connected: Google Calendar is not connected");
}

}  // namespace
}  // namespace quil::google
