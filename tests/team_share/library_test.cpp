// The shared library against the loopback team backend: the list of a
// workspace's shared meetings a page at a time, one meeting opened with its
// notes and transcript, and the withdrawal that keeps the row.
#include "team_share/library.hpp"

#include <gtest/gtest.h>

#include "team_fixture.hpp"
#include "util/time.hpp"

namespace quil::team_share {
namespace {

using fixture::json;
using fixture::kUser;
using namespace fixture::paths;

class SharedLibraryTest : public fixture::TeamTest {
 protected:
  // A row as another member's client wrote it.
  void put_shared(const std::string& id, const std::string& shared_at, json extra = json::object()) {
    json row = {{"id", id},
                {"workspace_id", "ws-a"},
                {"owner_user_id", kUser},
                {"title", "会議 " + id},
                {"date", "2026-03-02"},
                {"duration_sec", 1200},
                {"participants", "田中"},
                {"status", "active"},
                {"shared_at", shared_at},
                {"notes_json", nullptr},
                {"transcript_json", json::array()}};
    for (auto& [key, value] : extra.items()) row[key] = value;
    fake_.insert_row("shared_meetings", row);
  }
  json list(json args = {{"workspaceId", "ws-a"}}) { return call("team_list_shared", std::move(args)).value(); }
  static std::vector<std::string> ids_of(const json& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row["id"]);
    return out;
  }
};

TEST_F(SharedLibraryTest, TheListShowsActiveMeetingsNewestFirstAsSummariesAPageAtATime) {
  put_shared("m-old", "2026-03-01T09:00:00+00:00");
  put_shared("m-new", "2026-03-03T09:00:00+00:00");
  put_shared("m-mid", "2026-03-02T09:00:00+00:00");
  put_shared("m-gone", "2026-03-04T09:00:00+00:00", {{"status", "deleted"}});
  put_shared("m-elsewhere", "2026-03-05T09:00:00+00:00", {{"workspace_id", "ws-b"}});

  const json rows = list();
  EXPECT_EQ(ids_of(rows), (std::vector<std::string>{"m-new", "m-mid", "m-old"}));
  std::vector<std::string> keys;
  const auto first = call("team_list_shared", {{"workspaceId", "ws-a"}}).value().at(0);
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "workspace_id", "owner_user_id", "title", "date", "duration_sec",
                                            "participants", "shared_at"}));
  const std::string target = requests_to(kSharePath).at(0).target;
  EXPECT_EQ(target,
            "/rest/v1/shared_meetings?workspace_id=eq.ws-a&status=eq.active&select=id,workspace_id,owner_user_id,"
            "title,date,duration_sec,participants,shared_at&order=shared_at.desc&limit=50&offset=0");

  EXPECT_EQ(ids_of(list({{"workspaceId", "ws-a"}, {"limit", 2}})), (std::vector<std::string>{"m-new", "m-mid"}));
  EXPECT_EQ(ids_of(list({{"workspaceId", "ws-a"}, {"limit", 2}, {"offset", 2}})), (std::vector<std::string>{"m-old"}));
  EXPECT_EQ(list({{"workspaceId", "ws-a"}, {"offset", 3}}), json::array());
  EXPECT_EQ(list({{"workspaceId", "ws-a"}, {"limit", 5000}}).size(), 3u);
  EXPECT_TRUE(requests_to(kSharePath).back().target.ends_with("&limit=200&offset=0"));
  EXPECT_EQ(call("team_list_shared", {{"workspaceId", "ws-a"}, {"limit", 0}}).error().text(), "limit は 1 以上で指定してください");
  EXPECT_EQ(call("team_list_shared", {{"workspaceId", "ws-a"}, {"offset", -1}}).error().text(), "offset は 0 以上で指定してください");
}

TEST_F(SharedLibraryTest, AnEmptyWorkspaceListsEmptyAndIdsStayOneFilterValue) {
  EXPECT_EQ(list(), json::array());
  ASSERT_TRUE(call("team_list_shared", {{"workspaceId", "営業 &x=1"}}).has_value());
  ASSERT_TRUE(call("team_list_shared", {{"workspaceId", ""}}).has_value());
  ASSERT_TRUE(call("team_get_shared", {{"id", "a&b=c"}}).error().text().starts_with("この会議は共有されていません"));
  auto sent = requests_to(kSharePath);
  EXPECT_TRUE(sent[1].target.starts_with("/rest/v1/shared_meetings?workspace_id=eq.%E5%96%B6%E6%A5%AD%20%26x%3D1&"));
  EXPECT_TRUE(sent[2].target.starts_with("/rest/v1/shared_meetings?workspace_id=eq.&status=eq.active"));
  EXPECT_EQ(sent[3].target,
            "/rest/v1/shared_meetings?id=eq.a%26b%3Dc&status=eq.active&select=id,workspace_id,owner_user_id,title,"
            "date,duration_sec,participants,shared_at,notes_json,transcript_json&limit=1");
}

TEST_F(SharedLibraryTest, MissingOrNullOptionalColumnsListAsNullAndABadRowFailsTheWholeList) {
  put_shared("m1", "2026-03-01T09:00:00+00:00", {{"title", nullptr}, {"duration_sec", nullptr}});
  fake_.insert_row("shared_meetings", {{"id", "m2"}, {"workspace_id", "ws-a"}, {"owner_user_id", "u-x"},
                                       {"status", "active"}, {"shared_at", "2026-03-02T09:00:00+00:00"}});
  const json rows = list();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (json{{"id", "m2"}, {"workspace_id", "ws-a"}, {"owner_user_id", "u-x"}, {"title", nullptr},
                           {"date", nullptr}, {"duration_sec", nullptr}, {"participants", nullptr},
                           {"shared_at", "2026-03-02T09:00:00+00:00"}}));
  EXPECT_TRUE(rows[1]["title"].is_null());
  EXPECT_TRUE(rows[1]["duration_sec"].is_null());
  EXPECT_EQ(rows[1]["date"], "2026-03-02");
  const struct {
    const char* body;
    const char* says;  // part of the reader's text
  } cases[] = {
      {R"([{"id":"m","workspace_id":"w","owner_user_id":"u"}])", "missing field `shared_at`"},
      {R"([{"id":"m","workspace_id":"w","owner_user_id":"u","shared_at":null}])", "invalid type: null"},
      {R"([{"id":"m","workspace_id":"w","owner_user_id":"u","shared_at":"t","duration_sec":12.5}])",
       "floating point `12.5`"},
      {R"([{"id":"m","workspace_id":"w","owner_user_id":"u","shared_at":"t","date":20260301}])", "integer `20260301`"},
      {R"([{"id":"m","id":"n","workspace_id":"w","owner_user_id":"u","shared_at":"t"}])", "duplicate field `id`"},
      {R"({"id":"m"})", "invalid type: map"},
  };
  for (const auto& c : cases) {
    fake_.set_read_answer("shared_meetings", 200, c.body);
    auto reply = call("team_list_shared", {{"workspaceId", "ws-a"}});
    ASSERT_FALSE(reply.has_value()) << c.body;
    EXPECT_TRUE(reply.error().text().starts_with("レスポンスのパースに失敗しました: ")) << reply.error();
    EXPECT_NE(reply.error().text().find(c.says), std::string::npos) << reply.error().text();
  }
}

TEST_F(SharedLibraryTest, OpeningAMeetingGivesItsNotesAndTranscriptInTheirShapes) {
  put_shared("m1", "2026-03-01T09:00:00+00:00",
             {{"notes_json",
               {{"summary", {"要約"}}, {"decisions", {"決定"}}, {"action_items", json::array()},
                {"suggestions", json::array()}, {"open_topics", json::array()}, {"extra", 1}}},
              {"transcript_json",
               {{{"id", 1}, {"speaker", "田中"}, {"start_sec", 1.5}, {"text", "始めます"}, {"confidence", 0.9}}}}});
  const auto opened = call("team_get_shared", {{"id", "m1"}}).value();
  std::vector<std::string> keys;
  for (const auto& [key, value] : opened.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "workspace_id", "owner_user_id", "title", "date", "duration_sec",
                                            "participants", "shared_at", "notes", "transcript"}));
  EXPECT_EQ(opened["notes"]["summary"], json::array({"要約"}));
  EXPECT_EQ(opened["notes"]["topics"], json::array());
  EXPECT_FALSE(opened["notes"].contains("extra"));
  ASSERT_EQ(opened["transcript"].size(), 1u);
  EXPECT_EQ(opened["transcript"][0]["text"], "始めます");
  EXPECT_FALSE(opened["transcript"][0].contains("confidence"));
  EXPECT_FALSE(opened["transcript"][0].contains("words"));

  put_shared("m-plain", "2026-03-01T09:00:00+00:00");
  fake_.insert_row("shared_meetings", {{"id", "m-bare"}, {"workspace_id", "ws-a"}, {"owner_user_id", kUser},
                                       {"status", "active"}, {"shared_at", "2026-03-01T09:00:00+00:00"}});
  const json plain = call("team_get_shared", {{"id", "m-plain"}}).value();
  EXPECT_TRUE(plain["notes"].is_null());
  EXPECT_EQ(call("team_get_shared", {{"id", "m-bare"}}).value()["transcript"], json::array());

  put_shared("m-null-transcript", "2026-03-01T09:00:00+00:00", {{"transcript_json", nullptr}});
  put_shared("m-short-notes", "2026-03-01T09:00:00+00:00",
             {{"notes_json", {{"summary", json::array()}, {"decisions", json::array()}, {"action_items", json::array()},
                              {"suggestions", json::array()}}}});
  for (const char* id : {"m-null-transcript", "m-short-notes"}) {
    EXPECT_TRUE(call("team_get_shared", {{"id", id}}).error().text().starts_with("レスポンスのパースに失敗しました: ")) << id;
  }
}

TEST_F(SharedLibraryTest, UnsharingKeepsTheRowWithdrawnAndAnUnknownIdIsNotReportedAsDone) {
  add_meeting({.id = "m1", .title = "週次"});
  ASSERT_TRUE(call("team_share_meeting", {{"meetingId", "m1"}, {"workspaceId", "ws-a"}}).has_value());
  ASSERT_EQ(list().size(), 1u);

  ASSERT_EQ(call("team_unshare_meeting", {{"meetingId", "m1"}}).value(), nullptr);
  auto patch = requests_to(kSharePath).back();
  EXPECT_EQ(patch.method, "PATCH");
  EXPECT_EQ(patch.target, "/rest/v1/shared_meetings?id=eq.m1&select=id");
  EXPECT_EQ(patch.header("Prefer"), "return=representation");
  EXPECT_EQ(patch.header("Content-Type"), "application/json");
  auto body = nlohmann::ordered_json::parse(patch.body);
  EXPECT_EQ(body.size(), 2u);
  EXPECT_EQ(body.begin().key(), "deleted_at");
  EXPECT_EQ(body["status"], "deleted");
  EXPECT_TRUE(util::parse_rfc3339(body["deleted_at"].get<std::string>()).has_value());
  auto row = fake_.shared_meeting("m1").value();
  EXPECT_EQ(row["status"], "deleted");
  EXPECT_EQ(list(), json::array());
  EXPECT_EQ(call("team_get_shared", {{"id", "m1"}}).error().text(),
            "この会議は共有されていません（共有解除された可能性があります）");

  // Withdrawn again: the row still matches and gets a later stamp.
  EXPECT_TRUE(call("team_unshare_meeting", {{"meetingId", "m1"}}).has_value());
  // Sharing it again brings the same row back, its deleted_at kept.
  ASSERT_TRUE(call("team_share_meeting", {{"meetingId", "m1"}, {"workspaceId", "ws-a"}}).has_value());
  EXPECT_EQ(ids_of(list()), (std::vector<std::string>{"m1"}));
  EXPECT_TRUE(fake_.shared_meeting("m1").value()["deleted_at"].is_string());

  auto unknown = call("team_unshare_meeting", {{"meetingId", "never-shared"}});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text(), "共有解除に失敗しました（対象が見つからないか、変更する権限がありません）");
  EXPECT_EQ(unknown.error().kind, ErrorKind::NotFound);
}

TEST_F(SharedLibraryTest, FailuresNameTheOperation) {
  fake_.fail_next(kSharePath, 3, 500, "boom");
  EXPECT_EQ(call("team_list_shared", {{"workspaceId", "ws-a"}}).error().text(),
            "チーム共有一覧の取得に失敗しました (500 Internal Server Error: boom)");
  EXPECT_EQ(call("team_get_shared", {{"id", "m1"}}).error().text(), "共有会議の取得に失敗しました (500 Internal Server Error: boom)");
  EXPECT_EQ(call("team_unshare_meeting", {{"meetingId", "m1"}}).error().text(),
            "共有解除に失敗しました (500 Internal Server Error: boom)");
  env_.set("QUIL_SUPABASE_BASE_URL", "http://127.0.0.1:1");
  auto unreachable = call("team_list_shared", {{"workspaceId", "ws-a"}});
  EXPECT_TRUE(unreachable.error().text().starts_with("チーム共有一覧の取得に失敗しました: ")) << unreachable.error();
  EXPECT_EQ(unreachable.error().kind, ErrorKind::Network);
  EXPECT_TRUE(call("team_unshare_meeting", {{"meetingId", "m1"}}).error().text().starts_with("共有解除に失敗しました: "));
}

}  // namespace
}  // namespace quil::team_share
