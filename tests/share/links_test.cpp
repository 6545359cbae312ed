// Public links to a meeting's notes against the loopback team backend and
// its share site: publishing (the notes-only Markdown under a fresh 128-bit
// token, 30 days), listing, revoking, and what the share site then serves.
#include "share/links.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "http/shared_clients.hpp"

#include "support/log_capture.hpp"
#include "team_share/team_fixture.hpp"
#include "util/time.hpp"

namespace quil::share {
namespace {

using team_share::fixture::json;
using team_share::fixture::kUser;
using namespace team_share::fixture::paths;

// The token of a public address under base, when it is 32 lower-case hex digits.
std::optional<std::string> link_token(const std::string& url, const std::string& base) {
  if (!url.starts_with(base + "/s/")) return std::nullopt;
  std::string token = url.substr(base.size() + 3);
  if (token.size() != 32) return std::nullopt;
  for (char ch : token) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return std::nullopt;
  }
  return token;
}

class ShareLinksTest : public team_share::fixture::TeamTest {
 protected:
  void SetUp() override {
    TeamTest::SetUp();
    env_.set("QUIL_SHARE_BASE_URL", fake_.url());
    add_meeting({.id = "m1", .title = "来期予算の確認", .date = "2026-04-01T09:30:00+00:00", .duration_sec = 1800});
    exec("INSERT INTO notes (id, meeting_id, model, summary, raw_json) VALUES ('n1', 'm1', 't', '', "
         "'{\"summary\":\"予算は据え置き\",\"decisions\":[{\"content\":\"広告費を一割減らす\"}]}');"
         "INSERT INTO segments (meeting_id, speaker, start_sec, end_sec, text) VALUES "
         "('m1', '田中', 1.0, 4.0, '内緒の発言です');");
  }
  std::string publish(const std::string& meeting = "m1") {
    auto url = call("share_link_publish", {{"meetingId", meeting}});
    EXPECT_TRUE(url.has_value()) << url.error();
    return url ? url->get<std::string>() : "";
  }
  // What the share site answers for a public address: status and body.
  std::pair<int, std::string> open_link(const std::string& url) {
    http::Request request;
    request.url = url;
    auto reply = http::client(5).send(request);
    if (!reply) return {0, reply.error().message()};
    return {reply->status, reply->body};
  }
};

TEST_F(ShareLinksTest, APublishedLinkHoldsTheNotesWithoutTheTranscriptUnderA128BitToken) {
  const auto published_at = std::chrono::system_clock::now();
  const std::string url = publish();
  const auto token = link_token(url, fake_.url()).value_or("");
  ASSERT_FALSE(token.empty()) << url;

  const auto post = requests_to(kNotesPath).at(0);
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/rest/v1/shared_notes");
  EXPECT_EQ(post.header("Prefer"), "return=minimal");
  const auto row = nlohmann::ordered_json::parse(post.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : row.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"token", "meeting_id", "owner_id", "title", "content_md", "expires_at",
                                            "revoked"}));
  EXPECT_EQ(row["token"], token);
  EXPECT_EQ(row["owner_id"], kUser);
  EXPECT_EQ(row["title"], "来期予算の確認");
  EXPECT_EQ(row["revoked"], false);
  const std::string markdown = row["content_md"];
  EXPECT_TRUE(markdown.starts_with("# 来期予算の確認\n")) << markdown;
  EXPECT_NE(markdown.find("予算は据え置き"), std::string::npos);
  EXPECT_NE(markdown.find("広告費を一割減らす"), std::string::npos);
  EXPECT_EQ(markdown.find("文字起こし"), std::string::npos);
  EXPECT_EQ(markdown.find("内緒の発言です"), std::string::npos);
  auto expires = util::parse_rfc3339(row["expires_at"].get<std::string>());
  ASSERT_TRUE(expires.has_value());
  EXPECT_TRUE(row["expires_at"].get<std::string>().ends_with("+00:00"));
  const auto lifetime = std::chrono::duration_cast<std::chrono::seconds>(*expires - published_at);
  EXPECT_GE(lifetime.count(), 2'592'000);
  EXPECT_LT(lifetime.count(), 2'592'000 + 60);

  EXPECT_EQ(open_link(url), (std::pair<int, std::string>{200, markdown}));
}

TEST_F(ShareLinksTest, EveryPublicationDrawsANewTokenAndTheListShowsTheNewestFirst) {
  std::set<std::string> tokens;
  for (int i = 0; i < 20; ++i) tokens.insert(publish().substr(fake_.url().size() + 3));
  EXPECT_EQ(tokens.size(), 20u);

  const json links = call("share_link_list", {{"meetingId", "m1"}, {"limit", 3}}).value();
  ASSERT_EQ(links.size(), 3u);
  const auto stored = fake_.rows("shared_notes");
  EXPECT_EQ(links[0]["token"], stored.back()["token"]);
  std::vector<std::string> keys;
  const auto newest = call("share_link_list", {{"meetingId", "m1"}}).value().at(0);
  for (const auto& [key, value] : newest.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"token", "url", "title", "created_at", "expires_at", "revoked"}));
  EXPECT_EQ(links[0]["url"], fake_.url() + "/s/" + links[0]["token"].get<std::string>());
  EXPECT_EQ(requests_to(kNotesPath).back().target,
            "/rest/v1/shared_notes?meeting_id=eq.m1&revoked=eq.false&select=token,title,created_at,expires_at,"
            "revoked&order=created_at.desc&limit=50&offset=0");
  EXPECT_EQ(call("share_link_list", {{"meetingId", "m1"}, {"offset", 20}}).value(), json::array());
}

TEST_F(ShareLinksTest, TheAddressFollowsTheShareBaseAtTheTimeOfTheList) {
  add_meeting({.id = "m-untitled"});
  exec("INSERT INTO notes (id, meeting_id, model, summary, raw_json) VALUES ('n2', 'm-untitled', 't', '', "
       "'{\"summary\":\"s\"}')");
  env_.set("QUIL_SHARE_BASE_URL", "https://share.example.com///");
  const std::string url = publish("m-untitled");
  EXPECT_TRUE(link_token(url, "https://share.example.com").has_value()) << url;
  EXPECT_TRUE(fake_.rows("shared_notes").back()["title"].is_null());
  env_.set("QUIL_SHARE_BASE_URL", "");
  const json links = call("share_link_list", {{"meetingId", "m-untitled"}}).value();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_TRUE(links[0]["title"].is_null());
  EXPECT_EQ(links[0]["url"], "/s/" + links[0]["token"].get<std::string>());
  env_.unset("QUIL_SHARE_BASE_URL");
  EXPECT_EQ(call("share_link_list", {{"meetingId", "m-untitled"}}).value()[0]["url"],
            "https://quil.app/s/" + links[0]["token"].get<std::string>());
}

TEST_F(ShareLinksTest, AnExpiredLinkStopsResolvingButIsStillListed) {
  auto now = std::chrono::system_clock::now();
  std::atomic<int64_t> skew_secs{0};
  fake_.set_clock([&] { return std::chrono::system_clock::now() + std::chrono::seconds(skew_secs.load()); });
  const std::string url = publish();
  EXPECT_EQ(open_link(url).first, 200);
  skew_secs = 30 * 24 * 3600 - 120;
  EXPECT_EQ(open_link(url).first, 200) << "still inside its 30 days";
  skew_secs = 30 * 24 * 3600 + 120;
  EXPECT_EQ(open_link(url), (std::pair<int, std::string>{410, "expired"}));
  const json links = call("share_link_list", {{"meetingId", "m1"}}).value();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_LT(*util::parse_rfc3339(links[0]["expires_at"].get<std::string>()),
            util::SystemTime(now + std::chrono::seconds(skew_secs.load())));
}

TEST_F(ShareLinksTest, RevokingEndsTheLinkAndAnotherUsersRevokeIsRefused) {
  const std::string url = publish();
  const std::string token = url.substr(url.rfind('/') + 1);

  sign_in_as("u-kenji");
  EXPECT_EQ(call("share_link_list", {{"meetingId", "m1"}}).value(), json::array()) << "another user sees no link";
  auto refused = call("share_link_revoke", {{"token", token}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "リンクの取り消しに失敗しました（対象が見つからないか、変更する権限がありません）");
  EXPECT_EQ(refused.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(open_link(url).first, 200);

  sign_in(team_share::fixture::kToken, kUser);
  quil::testing::LogCapture log;
  ASSERT_EQ(call("share_link_revoke", {{"token", token}}).value(), nullptr);
  const auto patch = requests_to(kNotesPath).back();
  EXPECT_EQ(patch.method, "PATCH");
  EXPECT_EQ(patch.target, "/rest/v1/shared_notes?token=eq." + token + "&select=token");
  EXPECT_EQ(patch.body, R"({"revoked":true})");
  EXPECT_EQ(patch.header("Prefer"), "return=representation");
  EXPECT_EQ(open_link(url), (std::pair<int, std::string>{410, "revoked"}));
  EXPECT_EQ(call("share_link_list", {{"meetingId", "m1"}}).value(), json::array());
  EXPECT_EQ(log.text().find(token), std::string::npos) << "the token opens the notes: never logged";
  EXPECT_TRUE(call("share_link_revoke", {{"token", "Q&A=1#2"}}).error().text().ends_with("変更する権限がありません）"));
  EXPECT_EQ(requests_to(kNotesPath).back().target, "/rest/v1/shared_notes?token=eq.Q%26A%3D1%232&select=token");
}

TEST_F(ShareLinksTest, WhatCannotBePublishedIsSaidBeforeAnythingIsSent) {
  add_meeting({.id = "m-no-notes"});
  add_meeting({.id = "m-null-notes"});
  add_meeting({.id = "m-bad-notes"});
  exec("INSERT INTO notes (id, meeting_id, model, summary, raw_json) VALUES "
       "('n3', 'm-null-notes', 't', '', NULL), ('n4', 'm-bad-notes', 't', '', 'not json')");
  const struct {
    const char* meeting;
    const char* error;  // a prefix of it
  } cases[] = {
      {"m-unknown", "会議が見つかりません: Query returned no rows"},
      {"m-no-notes", "議事録の読み込みに失敗しました: Query returned no rows"},
      {"m-null-notes", "この会議にはまだ議事録がありません"},
      {"m-bad-notes", "議事録のパースに失敗しました: "},
  };
  for (const auto& c : cases) {
    auto reply = call("share_link_publish", {{"meetingId", c.meeting}});
    ASSERT_FALSE(reply.has_value()) << c.meeting;
    EXPECT_TRUE(reply.error().text().starts_with(c.error)) << reply.error();
  }
  env_.unset("QUIL_SUPABASE_BASE_URL");
  EXPECT_EQ(call("share_link_publish", {{"meetingId", "m1"}}).error().text(), "Supabase が設定されていません (SUPABASE_URL)");
  EXPECT_EQ(call("share_link_list", {{"meetingId", "m1"}}).error().text(), "Supabase が設定されていません");
  env_.set("QUIL_SUPABASE_BASE_URL", "http://203.0.113.7");
  EXPECT_EQ(call("share_link_publish", {{"meetingId", "m1"}}).error().text(),
            "QUIL_SUPABASE_BASE_URL must be an https URL, or an http URL on a loopback address");
  sign_out();
  EXPECT_EQ(call("share_link_publish", {{"meetingId", "m-unknown"}}).error().text(), "サインインが必要です");
  EXPECT_EQ(call("share_link_revoke", {{"token", "t"}}).error().text(), "サインインが必要です");
  EXPECT_TRUE(fake_.server().requests().empty());
}

TEST_F(ShareLinksTest, RefusalsQuoteTheStatusAndTheWholeBody) {
  const std::string body = R"({"code":"42501","message":")" + std::string(400, 'x') + R"("})";
  fake_.fail_next(kNotesPath, 3, 403, body);
  EXPECT_EQ(call("share_link_publish", {{"meetingId", "m1"}}).error().text(), "共有リンクの発行に失敗しました (403 Forbidden): " + body);
  EXPECT_EQ(call("share_link_list", {{"meetingId", "m1"}}).error().text(), "共有リンク一覧の取得に失敗しました (403 Forbidden): " + body);
  EXPECT_EQ(call("share_link_revoke", {{"token", "t"}}).error().text(), "リンクの取り消しに失敗しました (403 Forbidden): " + body);
  fake_.set_read_answer("shared_notes", 200, R"([{"token":"t","created_at":"c","revoked":null}])");
  EXPECT_TRUE(call("share_link_list", {{"meetingId", "m1"}}).error().text().starts_with("レスポンスのパースに失敗しました: "));
  fake_.set_read_answer("shared_notes", 200, R"([{"token":"t","revoked":false}])");
  EXPECT_TRUE(call("share_link_list", {{"meetingId", "m1"}}).error().text().find("missing field `created_at`") != std::string::npos);
}

}  // namespace
}  // namespace quil::share
