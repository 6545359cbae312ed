// Who may do what with a workspace's shared meetings, comments, settings and
// a meeting's public links, as the backend's row security decides on the
// bearer token: every operation by the row's owner, a workspace admin, a
// plain member, a user outside the workspace and a signed-out user. A
// write the backend swallowed is never reported as done.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>

#include "team_fixture.hpp"

namespace quil::team_share {
namespace {

using fixture::json;

using CallFn = std::function<shell::Reply(std::string_view cmd, json args)>;

enum class Actor { Owner, Admin, Member, Stranger, SignedOut };

// What a call came to: "ok"; "none" (nothing visible, or no row changed);
// "refused" (the backend's 403); "signin" (refused before any request).
std::string outcome_of(const shell::Reply& reply) {
  if (reply.has_value()) return "ok";
  if (reply.error().text() == "サインインが必要です") return "signin";
  if (reply.error().text().find("403 Forbidden") != std::string::npos) return "refused";
  if (reply.error().text().find("対象が見つからないか、変更する権限がありません") != std::string::npos ||
      reply.error().text().starts_with("この会議は共有されていません")) {
    return "none";
  }
  return "unexpected: " + reply.error().text();
}
// A list: "ok" when it holds the row, "none" when it is empty.
std::string listed(const shell::Reply& reply) {
  if (reply.has_value()) return reply->empty() ? "none" : "ok";
  return outcome_of(reply);
}

class TeamPermissionsTest : public fixture::TeamTest {
 protected:
  void SetUp() override {
    TeamTest::SetUp();
    for (const char* user : {"u-owner", "u-admin", "u-member", "u-stranger"}) fake_.add_token(std::string("tok-") + user, user);
    fake_.add_workspace("ws-p", "開発部");
    fake_.add_member("ws-p", "u-owner", "member");
    fake_.add_member("ws-p", "u-admin", "admin");
    fake_.add_member("ws-p", "u-member", "member");
    fake_.add_workspace("ws-x", "他社");
    fake_.add_member("ws-x", "u-stranger", "owner");
  }

  // What the owner made before each case: a shared meeting, a comment on it,
  // a settings row and a public link, each with ids of the case.
  void seed(const std::string& tag) {
    fake_.insert_row("shared_meetings", {{"id", "sm-" + tag}, {"workspace_id", "ws-p"}, {"owner_user_id", "u-owner"},
                                         {"title", "設計レビュー"}, {"status", "active"},
                                         {"shared_at", "2026-03-01T09:00:00+00:00"}});
    fake_.insert_row("shared_comments", {{"id", "c-" + tag}, {"shared_meeting_id", "sm-" + tag},
                                         {"author_user_id", "u-owner"}, {"author_email", "owner@example.com"},
                                         {"anchor", {{"kind", "segment"}, {"segment_idx", 0}, {"quote", "q"}}},
                                         {"body", "b"}, {"created_at", "2026-03-01T09:05:00+00:00"},
                                         {"resolved_at", nullptr}});
    fake_.insert_row("shared_notes", {{"token", "tok-link-" + tag}, {"meeting_id", "m-" + tag}, {"owner_id", "u-owner"},
                                      {"title", nullptr}, {"content_md", "# x"},
                                      {"expires_at", "2099-01-01T00:00:00+00:00"}, {"revoked", false},
                                      {"created_at", "2026-03-01T09:00:00+00:00"}});
  }

  void act_as(Actor actor) {
    switch (actor) {
      case Actor::Owner: return sign_in("tok-u-owner", "u-owner", "owner@example.com");
      case Actor::Admin: return sign_in("tok-u-admin", "u-admin", "admin@example.com");
      case Actor::Member: return sign_in("tok-u-member", "u-member", "member@example.com");
      case Actor::Stranger: return sign_in("tok-u-stranger", "u-stranger", "stranger@example.com");
      case Actor::SignedOut: return sign_out();
    }
  }
};

TEST_F(TeamPermissionsTest, EachOperationIsAllowedToWhomTheBackendAllowsIt) {
  struct Operation {
    const char* name;
    // owner, admin, member, another user, signed out
    std::array<const char*, 5> expected;
    std::function<std::string(const CallFn& call, const std::string& tag)> run;
  };
  const std::vector<Operation> operations = {
      {"list shared meetings", {"ok", "ok", "ok", "none", "signin"},
       [](const CallFn& call, const std::string&) { return listed(call("team_list_shared", {{"workspaceId", "ws-p"}})); }},
      {"open a shared meeting", {"ok", "ok", "ok", "none", "signin"},
       [](const CallFn& call, const std::string& tag) { return outcome_of(call("team_get_shared", {{"id", "sm-" + tag}})); }},
      {"list comments", {"ok", "ok", "ok", "none", "signin"},
       [](const CallFn& call, const std::string& tag) {
         return listed(call("team_comment_list", {{"sharedMeetingId", "sm-" + tag}}));
       }},
      {"add a comment", {"ok", "ok", "ok", "refused", "signin"},
       [](const CallFn& call, const std::string& tag) {
         return outcome_of(call("team_comment_add", {{"sharedMeetingId", "sm-" + tag},
                                                       {"anchor", {{"kind", "segment"}, {"segment_idx", 1}, {"quote", "q"}}},
                                                       {"body", "見ました"}}));
       }},
      {"resolve the owner's comment", {"ok", "ok", "none", "none", "signin"},
       [](const CallFn& call, const std::string& tag) {
         return outcome_of(call("team_comment_resolve", {{"commentId", "c-" + tag}, {"resolved", true}}));
       }},
      {"delete the owner's comment", {"ok", "ok", "none", "none", "signin"},
       [](const CallFn& call, const std::string& tag) { return outcome_of(call("team_comment_delete", {{"commentId", "c-" + tag}})); }},
      {"change the retention", {"refused", "ok", "refused", "refused", "signin"},
       [](const CallFn& call, const std::string&) {
         return outcome_of(call("team_update_settings", {{"workspaceId", "ws-p"}, {"retentionDays", 30}}));
       }},
      {"list the owner's public links", {"ok", "none", "none", "none", "signin"},
       [](const CallFn& call, const std::string& tag) { return listed(call("share_link_list", {{"meetingId", "m-" + tag}})); }},
      {"revoke the owner's public link", {"ok", "none", "none", "none", "signin"},
       [](const CallFn& call, const std::string& tag) { return outcome_of(call("share_link_revoke", {{"token", "tok-link-" + tag}})); }},
      {"unshare the owner's meeting", {"ok", "ok", "none", "none", "signin"},
       [](const CallFn& call, const std::string& tag) { return outcome_of(call("team_unshare_meeting", {{"meetingId", "sm-" + tag}})); }},
  };
  const std::array<std::pair<Actor, const char*>, 5> actors = {{{Actor::Owner, "owner"},
                                                                {Actor::Admin, "admin"},
                                                                {Actor::Member, "member"},
                                                                {Actor::Stranger, "another user"},
                                                                {Actor::SignedOut, "signed out"}}};
  const CallFn call_fn = [this](std::string_view cmd, json args) { return call(cmd, std::move(args)); };
  int n = 0;
  for (const auto& op : operations) {
    for (size_t a = 0; a < actors.size(); ++a) {
      const std::string tag = std::to_string(++n);
      seed(tag);
      act_as(actors[a].first);
      const size_t before = fake_.server().requests().size();
      EXPECT_EQ(op.run(call_fn, tag), op.expected[a]) << op.name << " by " << actors[a].second;
      if (actors[a].first == Actor::SignedOut) {
        EXPECT_EQ(fake_.server().requests().size(), before) << op.name << ": nothing is sent signed out";
      }
    }
  }
  // Only the allowed writes changed a row: a refused or swallowed one left
  // the owner's rows as they were.
  auto count = [&](const std::string& table, auto pred) {
    auto rows = fake_.rows(table);
    return std::count_if(rows.begin(), rows.end(), pred);
  };
  EXPECT_EQ(count("shared_notes", [](const json& r) { return r["revoked"] == true; }), 1);
  EXPECT_EQ(count("shared_meetings", [](const json& r) { return r["status"] == "deleted"; }), 2);
  EXPECT_EQ(count("shared_comments", [](const json& r) { return !r["resolved_at"].is_null(); }), 2);
  EXPECT_EQ(count("workspace_settings", [](const json& r) { return r["retention_days"] == 30; }), 1);
}

}  // namespace
}  // namespace quil::team_share
