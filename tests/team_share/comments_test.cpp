// Comments on a shared meeting against the loopback team backend: what a
// comment may hold, how its anchor is read, the list, resolving and
// reopening, and deleting, with the backend's row security on who may.
#include "team_share/comments.hpp"

#include <gtest/gtest.h>

#include "team_fixture.hpp"
#include "util/time.hpp"

namespace quil::team_share {
namespace {

using fixture::json;
using fixture::kUser;
using namespace fixture::paths;

const json kSegmentAnchor = {{"kind", "segment"}, {"segment_idx", 2}, {"quote", "予算は据え置きです"}};

class CommentsTest : public fixture::TeamTest {
 protected:
  void SetUp() override {
    TeamTest::SetUp();
    fake_.add_member("ws-a", "u-kenji", "member");
    fake_.insert_row("shared_meetings", {{"id", "sm-1"}, {"workspace_id", "ws-a"}, {"owner_user_id", "u-kenji"},
                                         {"status", "active"}, {"shared_at", "2026-03-01T09:00:00+00:00"}});
  }
  shell::Reply add(const std::string& body, json anchor = kSegmentAnchor) {
    return call("team_comment_add", {{"sharedMeetingId", "sm-1"}, {"anchor", std::move(anchor)}, {"body", body}});
  }
  json comments() { return call("team_comment_list", {{"sharedMeetingId", "sm-1"}}).value(); }
};

std::string repeated(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST_F(CommentsTest, ABodyIsTrimmedAndMayHoldAtMost4000Characters) {
  const struct {
    std::string body;
    std::optional<std::string> stored;  // nullopt: refused with error
    std::string error;
  } cases[] = {
      {"  \t予算の件、 確認します\n\u3000", "予算の件、 確認します", ""},
      {std::string(4000, 'a'), std::string(4000, 'a'), ""},
      {" " + std::string(4000, 'b') + "\n", std::string(4000, 'b'), ""},
      {repeated("議", 4000), repeated("議", 4000), ""},
      {std::string(4001, 'a'), std::nullopt, "コメントは4000文字以内で入力してください"},
      {repeated("議", 4001), std::nullopt, "コメントは4000文字以内で入力してください"},
      {"", std::nullopt, "コメント本文を入力してください"},
      {" \t\r\n\u3000 ", std::nullopt, "コメント本文を入力してください"},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    auto reply = add(c.body);
    if (c.stored) {
      ASSERT_TRUE(reply.has_value()) << reply.error();
      ++sent;
      EXPECT_EQ((*reply)["body"], *c.stored);
      EXPECT_EQ(fake_.rows("shared_comments").back()["body"], *c.stored);
    } else {
      ASSERT_FALSE(reply.has_value()) << c.body.size();
      EXPECT_EQ(reply.error().text(), c.error);
      EXPECT_EQ(reply.error().kind, ErrorKind::InvalidInput);
    }
    EXPECT_EQ(requests_to(kCommentsPath).size(), sent) << "a refused body sends nothing";
  }
}

TEST_F(CommentsTest, TheAuthorComesFromTheSessionAndTheStoredCommentComesBack) {
  auto reply = call("team_comment_add", {{"sharedMeetingId", "sm-1"},
                                         {"anchor", kSegmentAnchor},
                                         {"body", "確認します"},
                                         {"authorUserId", "u-kenji"},
                                         {"authorEmail", "kenji@example.com"}});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  const auto post = requests_to(kCommentsPath).at(0);
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/rest/v1/shared_comments");
  EXPECT_EQ(post.header("Prefer"), "return=representation");
  const auto sent = nlohmann::ordered_json::parse(post.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : sent.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"shared_meeting_id", "author_user_id", "author_email", "anchor", "body"}));
  EXPECT_EQ(sent["author_user_id"], kUser);
  EXPECT_EQ(sent["author_email"], "ayaka@example.com");
  EXPECT_EQ(sent["anchor"].dump(), R"({"kind":"segment","segment_idx":2,"quote":"予算は据え置きです"})");

  std::vector<std::string> answered;
  for (const auto& [key, value] : reply->items()) answered.push_back(key);
  EXPECT_EQ(answered, (std::vector<std::string>{"id", "shared_meeting_id", "author_user_id", "author_email", "anchor",
                                                "body", "created_at", "resolved_at"}));
  EXPECT_EQ((*reply)["id"], fake_.rows("shared_comments").at(0)["id"]);
  EXPECT_TRUE((*reply)["resolved_at"].is_null());
}

TEST_F(CommentsTest, AnAnchorIsReadAsAnObjectOrItsFiveValues) {
  const struct {
    json anchor;
    std::optional<std::string> sent;  // the anchor as sent; nullopt: refused by the command layer
    std::string says = "";
  } cases[] = {
      {{{"kind", "note"}, {"path", "summary"}, {"paragraph_idx", 0}, {"quote", "要約"}, {"color", "red"}},
       R"({"kind":"note","path":"summary","paragraph_idx":0,"quote":"要約"})"},
      {{{"kind", "note"}, {"path", nullptr}, {"paragraph_idx", -3}, {"quote", "x"}},
       R"({"kind":"note","paragraph_idx":-3,"quote":"x"})"},
      {json::array({"segment", nullptr, nullptr, 7, "発言"}), R"({"kind":"segment","segment_idx":7,"quote":"発言"})"},
      {{{"kind", "note"}, {"path", "summary"}}, std::nullopt, "missing field `quote`"},
      {{{"quote", "x"}}, std::nullopt, "missing field `kind`"},
      {{{"kind", nullptr}, {"quote", "x"}}, std::nullopt, "invalid type: null"},
      {{{"kind", "segment"}, {"segment_idx", 1.5}, {"quote", "x"}}, std::nullopt, "floating point"},
      {{{"kind", "segment"}, {"segment_idx", 9223372036854775808ull}, {"quote", "x"}}, std::nullopt, "invalid value"},
      {json::array({"segment", nullptr, nullptr, 7}), std::nullopt, "invalid length 4"},
      {json::array({"segment", nullptr, nullptr, 7, "x", "y"}), std::nullopt, "invalid length 6"},
      {"segment:7", std::nullopt, "invalid type"},
  };
  for (const auto& c : cases) {
    const size_t before = requests_to(kCommentsPath).size();
    auto reply = add("見ました", c.anchor);
    if (c.sent) {
      ASSERT_TRUE(reply.has_value()) << c.anchor.dump() << " " << reply.error();
      EXPECT_EQ(json::parse(requests_to(kCommentsPath).back().body)["anchor"].dump(), json::parse(*c.sent).dump());
      EXPECT_EQ((*reply)["anchor"].dump(), nlohmann::ordered_json::parse(*c.sent).dump());
    } else {
      ASSERT_FALSE(reply.has_value()) << c.anchor.dump();
      EXPECT_TRUE(reply.error().text().starts_with("invalid args `anchor` for command `team_comment_add`: ")) << reply.error();
      EXPECT_NE(reply.error().text().find(c.says), std::string::npos) << reply.error().text();
      EXPECT_EQ(requests_to(kCommentsPath).size(), before);
    }
  }
}

TEST_F(CommentsTest, TheListIsOldestFirstWithResolvedOnesAndComesAPageAtATime) {
  EXPECT_EQ(comments(), json::array());
  for (const char* body : {"一つ目", "二つ目", "三つ目"}) ASSERT_TRUE(add(body).has_value());
  const std::string second = fake_.rows("shared_comments").at(1)["id"];
  ASSERT_TRUE(call("team_comment_resolve", {{"commentId", second}, {"resolved", true}}).has_value());

  const json all = comments();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["body"], "一つ目");
  EXPECT_EQ(all[2]["body"], "三つ目");
  EXPECT_TRUE(all[0]["resolved_at"].is_null());
  EXPECT_TRUE(all[1]["resolved_at"].is_string());
  EXPECT_EQ(requests_to(kCommentsPath).back().target,
            "/rest/v1/shared_comments?shared_meeting_id=eq.sm-1&select=id,shared_meeting_id,author_user_id,"
            "author_email,anchor,body,created_at,resolved_at&order=created_at.asc&limit=50&offset=0");
  const json page = call("team_comment_list", {{"sharedMeetingId", "sm-1"}, {"limit", 2}, {"offset", 1}}).value();
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0]["body"], "二つ目");

  // A row without resolved_at reads as unresolved; one without quote fails the list.
  fake_.set_read_answer("shared_comments", 200,
                        R"([{"id":"c","shared_meeting_id":"sm-1","author_user_id":"u","author_email":"e",)"
                        R"("anchor":{"kind":"segment","quote":"q"},"body":"b","created_at":"t"}])");
  EXPECT_TRUE(comments()[0]["resolved_at"].is_null());
  fake_.set_read_answer("shared_comments", 200,
                        R"([{"id":"c","shared_meeting_id":"sm-1","author_user_id":"u","author_email":null,)"
                        R"("anchor":{"kind":"segment","quote":"q"},"body":"b","created_at":"t"}])");
  EXPECT_TRUE(call("team_comment_list", {{"sharedMeetingId", "sm-1"}}).error().text().starts_with("レスポンスのパースに失敗しました: "));
}

TEST_F(CommentsTest, ResolvingStampsTheSessionUserAndReopeningClearsBoth) {
  ASSERT_TRUE(add("確認").has_value());
  const std::string id = fake_.rows("shared_comments").at(0)["id"];
  ASSERT_EQ(call("team_comment_resolve", {{"commentId", id}, {"resolved", true}}).value(), nullptr);
  auto patch = requests_to(kCommentsPath).back();
  EXPECT_EQ(patch.method, "PATCH");
  EXPECT_EQ(patch.target, "/rest/v1/shared_comments?id=eq." + id + "&select=id");
  EXPECT_EQ(patch.header("Prefer"), "return=representation");
  auto body = nlohmann::ordered_json::parse(patch.body);
  EXPECT_EQ(body.begin().key(), "resolved_at");
  EXPECT_EQ(body["resolved_by"], kUser);
  EXPECT_TRUE(util::parse_rfc3339(body["resolved_at"].get<std::string>()).has_value());
  EXPECT_EQ(fake_.rows("shared_comments")[0]["resolved_by"], kUser);

  ASSERT_EQ(call("team_comment_resolve", {{"commentId", id}, {"resolved", false}}).value(), nullptr);
  EXPECT_EQ(requests_to(kCommentsPath).back().body, R"({"resolved_at":null,"resolved_by":null})");
  EXPECT_TRUE(fake_.rows("shared_comments")[0]["resolved_at"].is_null());
}

TEST_F(CommentsTest, AnotherMembersCommentCannotBeResolvedOrDeletedAndSaysSo) {
  sign_in_as("u-kenji");  // the meeting's sharer
  fake_.add_member("ws-a", "u-mika", "member");
  ASSERT_TRUE(add("共有者のコメント").has_value());
  sign_in_as("u-mika");
  ASSERT_TRUE(add("美香のコメント").has_value());
  const std::string kenjis = fake_.rows("shared_comments").at(0)["id"];
  const std::string mikas = fake_.rows("shared_comments").at(1)["id"];

  sign_in(fixture::kToken, kUser);  // a plain member
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, json>>{
           {"team_comment_resolve", {{"commentId", kenjis}, {"resolved", true}}},
           {"team_comment_delete", {{"commentId", kenjis}}},
           {"team_comment_delete", {{"commentId", "cmt-unknown"}}}}) {
    auto reply = call(cmd, args);
    ASSERT_FALSE(reply.has_value()) << cmd;
    const std::string phrase = cmd == "team_comment_delete" ? "コメントの削除に失敗しました" : "コメントの更新に失敗しました";
    EXPECT_EQ(reply.error().text(), phrase + "（対象が見つからないか、変更する権限がありません）");
    EXPECT_EQ(reply.error().kind, ErrorKind::NotFound);
  }
  EXPECT_EQ(fake_.rows("shared_comments").size(), 2u);
  EXPECT_TRUE(fake_.rows("shared_comments")[0]["resolved_at"].is_null());

  // The meeting's sharer resolves a thread of others; only the author deletes.
  sign_in_as("u-kenji");
  EXPECT_TRUE(call("team_comment_resolve", {{"commentId", mikas}, {"resolved", true}}).has_value());
  EXPECT_FALSE(call("team_comment_delete", {{"commentId", mikas}}).has_value());
  sign_in_as("u-mika");
  EXPECT_TRUE(call("team_comment_delete", {{"commentId", mikas}}).has_value());
  auto del = requests_to(kCommentsPath).back();
  EXPECT_EQ(del.method, "DELETE");
  EXPECT_EQ(del.header("Content-Type"), std::nullopt);
  EXPECT_EQ(del.header("Prefer"), "return=representation");
  EXPECT_EQ(fake_.rows("shared_comments").size(), 1u);
}

TEST_F(CommentsTest, RefusalsAndEmptyAnswersAreWordedPerOperation) {
  // Outside the workspace the backend refuses the insert.
  sign_in_as("u-stranger");
  EXPECT_EQ(add("x").error().text(),
            R"(コメントの投稿に失敗しました (403 Forbidden: {"code":"42501","message":"new row violates row-level security policy"}))");
  EXPECT_EQ(comments(), json::array()) << "nothing of the workspace is visible";
  sign_in(fixture::kToken, kUser);
  fake_.fail_next(kCommentsPath, 1, 201, "[]");
  EXPECT_EQ(add("x").error().text(), "コメントの投稿に失敗しました（レスポンスが空です）");
  fake_.fail_next(kCommentsPath, 1, 201, "{}");
  EXPECT_TRUE(add("x").error().text().starts_with("レスポンスのパースに失敗しました: "));
  fake_.fail_next(kCommentsPath, 2, 502, "gateway");
  EXPECT_EQ(call("team_comment_list", {{"sharedMeetingId", "sm-1"}}).error().text(),
            "コメント一覧の取得に失敗しました (502 Bad Gateway: gateway)");
  EXPECT_EQ(call("team_comment_delete", {{"commentId", "c"}}).error().text(),
            "コメントの削除に失敗しました (502 Bad Gateway: gateway)");
  sign_out();
  EXPECT_EQ(add("").error().text(), "サインインが必要です") << "the session is checked before the body";
}

}  // namespace
}  // namespace quil::team_share
