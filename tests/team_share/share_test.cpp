// Sharing a meeting into a cloud workspace and searching the shared
// meetings, against the loopback team backend; plus the request rules every
// team operation follows.
#include "team_share/share.hpp"

#include <gtest/gtest.h>

#include "support/broken_lock.hpp"
#include "support/log_capture.hpp"
#include "team_fixture.hpp"
#include "team_share/search.hpp"
#include "util/time.hpp"

namespace quil::team_share {
namespace {

using fixture::FakeTeamBackend;
using fixture::json;
using fixture::kToken;
using fixture::kUser;
using namespace fixture::paths;
using quil::testing::MeetingRow;

// ---- the request rules

TEST(TeamUrlencoded, EncodesEveryByteButTheUnreservedOnes) {
  const std::pair<const char*, const char*> cases[] = {
      {"a-b.c_d~e", "a-b.c_d~e"},     {"a b", "a%20b"}, {"&", "%26"}, {"=", "%3D"}, {"+", "%2B"}, {"/", "%2F"},
      {"日本", "%E6%97%A5%E6%9C%AC"}, {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(urlencoded(in), out) << in;
}

TEST(TeamErrBody, KeepsTheStatusAndAtMost300CharactersOfTheBody) {
  std::string japanese;
  for (int i = 0; i < 300; ++i) japanese += "議";
  const struct {
    int status;
    std::string body;
    std::string expected;
  } cases[] = {
      {404, std::string(1000, 'x'), "404 Not Found: " + std::string(300, 'x')},
      {500, japanese, "500 Internal Server Error: " + japanese},
      {500, japanese + "事", "500 Internal Server Error: " + japanese},
      {401, "", "401 Unauthorized: "},
  };
  for (const auto& c : cases) {
    http::Response reply;
    reply.status = c.status;
    reply.body = c.body;
    EXPECT_EQ(err_body(reply), c.expected) << c.status;
  }
}

class TeamCloudTest : public fixture::TeamTest {};

TEST_F(TeamCloudTest, EveryOperationRefusesASignedOutUserBeforeSendingAnything) {
  add_meeting({.id = "m1"});
  sign_out();
  EXPECT_EQ(call("team_share_meeting", {{"meetingId", "m1"}, {"workspaceId", "ws-a"}}).error().text(), "サインインが必要です");
  EXPECT_EQ(call("team_search", {{"workspaceId", "ws-a"}, {"query", "予算"}}).error().text(), "サインインが必要です");
  EXPECT_TRUE(fake_.server().requests().empty());
}

TEST_F(TeamCloudTest, TheContextNamesWhatIsMissingOrUnsafe) {
  const struct {
    const char* base;      // QUIL_SUPABASE_BASE_URL, "" for unset
    const char* expected;  // resolve_ctx's error
  } cases[] = {
      {"", "Supabase が設定されていません"},
      // The bearer token never travels in clear text to another machine.
      {"http://203.0.113.7:8080", "QUIL_SUPABASE_BASE_URL must be an https URL, or an http URL on a loopback address"},
  };
  for (const auto& c : cases) {
    if (*c.base == '\0') {
      env_.unset("QUIL_SUPABASE_BASE_URL");
    } else {
      env_.set("QUIL_SUPABASE_BASE_URL", c.base);
    }
    auto ctx = resolve_ctx(auth(), states().keys);
    ASSERT_FALSE(ctx.has_value()) << c.base;
    EXPECT_EQ(ctx.error().text(), c.expected);
  }
  quil::testing::break_lock(auth().slot);
  EXPECT_EQ(resolve_ctx(auth(), states().keys).error().text(),
            "認証情報のロックに失敗: poisoned lock: another task failed inside");
}

TEST_F(TeamCloudTest, ABaseAddressEndingInSlashesGivesOneSlashBeforeThePath) {
  env_.set("QUIL_SUPABASE_BASE_URL", fake_.url() + "///");
  add_meeting({.id = "m1"});
  ASSERT_TRUE(call("team_share_meeting", {{"meetingId", "m1"}, {"workspaceId", "ws-a"}}).has_value());
  auto sent = requests_to(kSharePath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/rest/v1/shared_meetings?on_conflict=id");
}

TEST_F(TeamCloudTest, RequestsCarryTheKeysAndOnlyTheHeadersTheirKindCallsFor) {
  add_meeting({.id = "m1"});
  ASSERT_TRUE(call("team_share_meeting", {{"meetingId", "m1"}, {"workspaceId", "ws-a"}}).has_value());
  ASSERT_TRUE(call("team_search", {{"workspaceId", "ws-a"}, {"query", "x"}}).has_value());
  auto share = requests_to(kSharePath).at(0);
  auto search = requests_to(kSearchPath).at(0);
  for (const auto& r : {share, search}) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("apikey"), std::string(FakeTeamBackend::kAnonKey));
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  EXPECT_EQ(share.header("Prefer"), "resolution=merge-duplicates,return=minimal");
  EXPECT_EQ(search.header("Prefer"), std::nullopt);

  // Reads and deletes send no body, so no Content-Type.
  auto ctx = resolve_ctx(auth(), states().keys).value();
  ASSERT_TRUE(send(ctx, {.method = "GET", .target = "/rest/v1/shared_meetings?id=eq.m1&select=id"}).has_value());
  ASSERT_TRUE(send(ctx, {.method = "DELETE", .target = "/rest/v1/shared_meetings?id=eq.m1", .prefer = kPreferMinimal})
                  .has_value());
  auto sent = requests_to(kSharePath);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].method, "GET");
  EXPECT_EQ(sent[1].header("Content-Type"), std::nullopt);
  EXPECT_EQ(sent[1].header("Prefer"), std::nullopt);
  EXPECT_EQ(sent[2].method, "DELETE");
  EXPECT_EQ(sent[2].header("Content-Type"), std::nullopt);
  EXPECT_EQ(sent[2].header("Prefer"), "return=minimal");
  EXPECT_EQ(sent[2].header("Authorization"), std::string("Bearer ") + kToken);
}

TEST_F(TeamCloudTest, AnExpiredTokenIsSentAsStoredAndItsRefusalQuotedWithoutTheToken) {
  sign_in("tok-expired-91", kUser);
  add_meeting({.id = "m1"});
  auto reply = call("team_share_meeting", {{"meetingId", "m1"}, {"workspaceId", "ws-a"}});
  EXPECT_EQ(reply.error().text(), R"(共有に失敗しました (401 Unauthorized: {"code":"PGRST301","message":"JWT expired"}))");
  EXPECT_EQ(requests_to(kSharePath).at(0).header("Authorization"), "Bearer tok-expired-91");
}

// ---- sharing a meeting

TEST_F(TeamCloudTest, ASharedMeetingCarriesItsNotesAndTranscriptAsNestedJson) {
  add_meeting({.id = "m1", .title = "予算会議", .date = "2026-12-01T10:00:00+00:00", .duration_sec = 1800});
  exec(
      "UPDATE meetings SET participants = '田中, 佐藤' WHERE id = 'm1';"
      "INSERT INTO notes (id, meeting_id, model, summary, decisions, action_items, suggestions) "
      "VALUES ('n1', 'm1', 'test', '予算は据え置き', '[{\"content\":\"据え置き\"}]', '[]', '[]');"
      "INSERT INTO segments (meeting_id, speaker, start_sec, end_sec, text) VALUES "
      "('m1', '佐藤', 12.5, 15.0, '二つ目です'), ('m1', '田中', 1.0, 4.0, '始めます');");
  const auto before = util::parse_rfc3339(util::now_rfc3339());
  ASSERT_TRUE(call("team_share_meeting", {{"meetingId", "m1"}, {"workspaceId", "ws-a"}}).has_value());

  auto sent = nlohmann::ordered_json::parse(requests_to(kSharePath).at(0).body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : sent.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "workspace_id", "owner_user_id", "title", "date", "duration_sec",
                                            "notes_json", "transcript_json", "participants", "status", "shared_at",
                                            "has_video", "video_expires_at"}));
  EXPECT_EQ(sent["id"], "m1");
  EXPECT_EQ(sent["workspace_id"], "ws-a");
  EXPECT_EQ(sent["owner_user_id"], kUser);
  EXPECT_EQ(sent["title"], "予算会議");
  EXPECT_EQ(sent["date"], "2026-12-01T10:00:00+00:00");
  EXPECT_EQ(sent["duration_sec"], 1800);
  EXPECT_EQ(sent["participants"], "田中, 佐藤");
  EXPECT_EQ(sent["status"], "active");
  EXPECT_EQ(sent["has_video"], false);
  EXPECT_TRUE(sent["video_expires_at"].is_null());
  auto shared_at = util::parse_rfc3339(sent["shared_at"].get<std::string>());
  ASSERT_TRUE(shared_at.has_value()) << sent["shared_at"];
  EXPECT_GE(*shared_at, *before);
  EXPECT_TRUE(sent["shared_at"].get<std::string>().ends_with("+00:00"));
  ASSERT_TRUE(sent["notes_json"].is_object());
  EXPECT_EQ(sent["notes_json"]["summary"], json::array({"予算は据え置き"}));
  EXPECT_EQ(sent["notes_json"]["decisions"], json::array({"据え置き"}));
  ASSERT_TRUE(sent["transcript_json"].is_array());
  ASSERT_EQ(sent["transcript_json"].size(), 2u);
  EXPECT_EQ(sent["transcript_json"][0]["text"], "始めます");
  EXPECT_EQ(sent["transcript_json"][1]["speaker"], "佐藤");
  EXPECT_EQ(fake_.shared_meeting("m1").value()["workspace_id"], "ws-a");

  auto last = on_store([](db::Connection& c) {
    return quil::testing::scalar(c, "SELECT value FROM preferences WHERE key = 'last_shared_workspace_id'");
  });
  EXPECT_EQ(last, R"("ws-a")");
}

TEST_F(TeamCloudTest, AMeetingWithoutNotesOrSegmentsIsSharedWithNullNotesAndAnEmptyTranscript) {
  add_meeting({.id = "m1", .status = "processing"});
  ASSERT_TRUE(call("team_share_meeting", {{"meetingId", "m1"}, {"workspaceId", "ws-a"}}).has_value());
  auto row = fake_.shared_meeting("m1").value();
  EXPECT_TRUE(row["notes_json"].is_null());
  EXPECT_EQ(row["transcript_json"], json::array());
  EXPECT_TRUE(row["title"].is_null());
}

TEST_F(TeamCloudTest, TheVideoStateComesFromTheUploadStatusKeyAndExpiry) {
  const struct {
    const char* status;
    const char* key;      // nullptr: NULL
    const char* expires;  // SQL literal
    bool has_video;
    std::optional<std::string> expiry;
  } cases[] = {
      {"uploaded", "videos/m.mp4", "1800000000", true, "2027-01-15T08:00:00+00:00"},
      {"uploaded", "videos/m.mp4", "'1800000000'", true, "2027-01-15T08:00:00+00:00"},
      {"uploaded", "videos/m.mp4", "NULL", true, std::nullopt},
      {"uploaded", "", "1800000000", false, std::nullopt},
      {"uploaded", nullptr, "1800000000", false, std::nullopt},
      {"local", "videos/m.mp4", "1800000000", false, std::nullopt},
      {"uploaded", "videos/m.mp4", "99999999999999", true, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "v" + std::to_string(++n);
    add_meeting({.id = id});
    exec(
        fmt::format("UPDATE meetings SET video_upload_status = '{}', r2_video_key = {}, video_expires_at = {} "
                    "WHERE id = '{}'",
                    c.status, c.key == nullptr ? "NULL" : fmt::format("'{}'", c.key), c.expires, id));
    auto state = on_store([&](db::Connection& conn) { return meeting_video_state(conn, id); });
    EXPECT_EQ(state.first, c.has_video) << id;
    EXPECT_EQ(state.second, c.expiry) << id;
  }
  // A missing row and a failing statement are no errors: no video.
  auto missing = on_store([](db::Connection& conn) { return meeting_video_state(conn, "nope"); });
  EXPECT_EQ(missing, (std::pair<bool, std::optional<std::string>>{false, std::nullopt}));

  ASSERT_TRUE(call("team_share_meeting", {{"meetingId", "v1"}, {"workspaceId", "ws-a"}}).has_value());
  auto row = fake_.shared_meeting("v1").value();
  EXPECT_EQ(row["has_video"], true);
  EXPECT_EQ(row["video_expires_at"], "2027-01-15T08:00:00+00:00");
}

TEST_F(TeamCloudTest, ATrashedOrUnknownMeetingIsRefusedWithoutARequest) {
  add_meeting({.id = "gone", .deleted_at = "2026-12-01T00:00:00+00:00"});
  EXPECT_EQ(call("team_share_meeting", {{"meetingId", "gone"}, {"workspaceId", "ws-a"}}).error().text(),
            "削除済みの会議は共有できません");
  EXPECT_EQ(call("team_share_meeting", {{"meetingId", "nope"}, {"workspaceId", "ws-a"}}).error().text(),
            "会議が見つかりません: Query returned no rows");
  EXPECT_EQ(fake_.count(kSharePath), 0u);
}

TEST_F(TeamCloudTest, SharingIntoAnotherWorkspaceMovesTheOneRowThere) {
  fake_.add_workspace("ws-b", "開発部");
  fake_.add_member("ws-b", kUser, "owner");
  add_meeting({.id = "m1", .title = "定例"});
  ASSERT_TRUE(call("team_share_meeting", {{"meetingId", "m1"}, {"workspaceId", "ws-a"}}).has_value());
  ASSERT_TRUE(call("team_share_meeting", {{"meetingId", "m1"}, {"workspaceId", "ws-b"}}).has_value());
  ASSERT_EQ(fake_.shared_meetings().size(), 1u);
  EXPECT_EQ(fake_.shared_meeting("m1").value()["workspace_id"], "ws-b");
  auto a = call("team_search", {{"workspaceId", "ws-a"}, {"query", "定例"}});
  EXPECT_EQ(a.value(), OrderedJson::array());
}

TEST_F(TeamCloudTest, ARefusedShareRemembersNothing) {
  add_meeting({.id = "m1"});
  ASSERT_TRUE(call("team_share_meeting", {{"meetingId", "m1"}, {"workspaceId", "ws-a"}}).has_value());
  auto refused = call("team_share_meeting", {{"meetingId", "m1"}, {"workspaceId", "ws-not-mine"}});
  EXPECT_EQ(
      refused.error().text(),
      R"(共有に失敗しました (403 Forbidden: {"code":"42501","message":"new row violates row-level security policy"}))");
  auto last = on_store([](db::Connection& c) { return get_last_shared_workspace_id(c); });
  EXPECT_EQ(last.value(), "ws-a");
}

TEST_F(TeamCloudTest, AShareThatGetsNoReplyNamesTheClientsFailure) {
  std::string closed;
  {
    quil::testing::FakeHttpServer gone;
    closed = gone.url();
  }
  env_.set("QUIL_SUPABASE_BASE_URL", closed);
  add_meeting({.id = "m1"});
  auto reply = call("team_share_meeting", {{"meetingId", "m1"}, {"workspaceId", "ws-a"}});
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().text().starts_with("共有に失敗しました: ")) << reply.error();
  EXPECT_GT(reply.error().text().size(), std::string("共有に失敗しました: ").size());
  EXPECT_EQ(reply.error().text().find(kToken), std::string::npos);
}

TEST_F(TeamCloudTest, TheRememberedWorkspaceIsReadOnlyAsAJsonString) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {nullptr, std::nullopt}, {"ws-a", std::nullopt}, {R"("ws-a")", "ws-a"}, {R"("")", ""}, {"12", std::nullopt}};
  for (const auto& [stored, expected] : cases) {
    exec("DELETE FROM preferences WHERE key = 'last_shared_workspace_id'");
    if (stored != nullptr) {
      on_store([&](db::Connection& c) {
        ASSERT_TRUE(c.execute("INSERT INTO preferences (key, value) VALUES ('last_shared_workspace_id', ?1)", stored));
      });
    }
    auto read = on_store([](db::Connection& c) { return get_last_shared_workspace_id(c); });
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, expected) << (stored == nullptr ? "<no row>" : stored);
  }
}

TEST_F(TeamCloudTest, ABrokenStoreLockFailsTheShareBeforeAnyRequest) {
  add_meeting({.id = "m1"});
  quil::testing::break_lock(db());
  auto reply = team_share_meeting(states(), "m1", "ws-a");
  EXPECT_EQ(reply.error().text(), "DB ロックに失敗: poisoned lock: another task failed inside");
  EXPECT_EQ(fake_.count(kSharePath), 0u);
}

// ---- team search

TEST_F(TeamCloudTest, SearchAnswersTheServersHitsInItsOrderWithoutExtraKeys) {
  add_meeting({.id = "m1", .title = "予算会議", .date = "2026-12-01T10:00:00+00:00"});
  add_meeting({.id = "m2", .title = "予算の続き"});
  add_meeting({.id = "m3", .title = "採用面談"});
  for (const char* id : {"m2", "m1", "m3"}) {
    ASSERT_TRUE(call("team_share_meeting", {{"meetingId", id}, {"workspaceId", "ws-a"}}).has_value());
  }
  auto reply = call("team_search", {{"workspaceId", "ws-a"}, {"query", "予算"}});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->dump(),
            R"([{"meeting_id":"m2","title":"予算の続き","date":null,"excerpt":"予算の続き"},)"
            R"({"meeting_id":"m1","title":"予算会議","date":"2026-12-01T10:00:00+00:00","excerpt":"予算会議"}])");
}

TEST_F(TeamCloudTest, TheQueryAndWorkspaceAreSentExactlyAsGiven) {
  for (const char* query : {"", "  a&b=c 日本 "}) {
    ASSERT_TRUE(call("team_search", {{"workspaceId", "ws-a"}, {"query", query}}).has_value());
    auto body = requests_to(kSearchPath).back().body;
    EXPECT_EQ(body, compact_json(OrderedJson{{"query", query}, {"workspace_id", "ws-a"}}));
  }
}

TEST_F(TeamCloudTest, SearchRepliesAreReadStrictlyPerHit) {
  const struct {
    const char* body;
    const char* expected;  // the hits as the command answers them, or the error
  } cases[] = {
      {"{}", "[]"},
      {R"({"hits":[]})", "[]"},
      {R"({"hits":[{"meeting_id":"a","title":"t","excerpt":"e","date":null,"score":3}]})",
       R"([{"meeting_id":"a","title":"t","date":null,"excerpt":"e"}])"},
      {R"({"hits":[{"meeting_id":"a","title":"t","excerpt":"e"},{"meeting_id":"b","title":"u"}]})",
       "チーム検索の応答解析に失敗しました: missing field `excerpt` in hit 2"},
      {R"({"hits":[{"meeting_id":"a","title":7,"excerpt":"e"}]})",
       "チーム検索の応答解析に失敗しました: invalid type: field `title` in hit 1 expects a string"},
      {R"({"hits":{}})", "チーム検索の応答解析に失敗しました: invalid type: `hits` is not an array"},
  };
  for (const auto& c : cases) {
    fake_.set_search_answer(200, c.body);
    auto reply = call("team_search", {{"workspaceId", "ws-a"}, {"query", "q"}});
    EXPECT_EQ(reply ? reply->dump() : reply.error().text(), c.expected) << c.body;
  }
  fake_.set_search_answer(200, "<html>");
  auto unreadable = call("team_search", {{"workspaceId", "ws-a"}, {"query", "q"}});
  EXPECT_TRUE(unreadable.error().text().starts_with("チーム検索の応答解析に失敗しました: parse error")) << unreadable.error();
}

TEST_F(TeamCloudTest, SearchingAWorkspaceOfOthersQuotesTheRefusal) {
  fake_.add_workspace("ws-x", "他部署");
  auto hits = team_search_hits(auth(), states().keys, "ws-x", "予算");
  EXPECT_EQ(hits.error().text(), R"(チーム検索に失敗しました (403 Forbidden: {"message":"not a member of this workspace"}))");
}

}  // namespace
}  // namespace quil::team_share
