// Two members of one team, each signed in on a real program (`quil
// --headless` through its bridge), against one loopback backend (sign-in,
// the team tables and the public share site): Ayaka shares a meeting, Kenji
// finds it in the workspace's library and comments on one moment of its
// transcript, Ayaka resolves the thread; a public link to the notes opens
// until Ayaka revokes it, and Kenji can neither withdraw her meeting nor
// revoke her link.
#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/session.hpp"
#include "faults/quil_home.hpp"
#include "http/shared_clients.hpp"
#include "support/fake_team_backend.hpp"
#include "support/gate.hpp"
#include "support/headless_app.hpp"
#include "support/identity_fake.hpp"
#include "support/meeting_rows.hpp"
#include "support/sql.hpp"

namespace quil::team_share {
namespace {

using nlohmann::json;

// A bridge call expected to fail: its error text and kind.
std::pair<std::string, std::string> team_program_refusal(const faults::RunningQuil& quil, const std::string& cmd,
                                                         const json& args) {
  auto answer = quil::testing::invoke_bridge(quil.url, cmd, args);
  if (!answer) return {answer.error(), ""};
  if ((*answer)["ok"] == true) return {"<succeeded>", ""};
  return {(*answer)["error"].get<std::string>(), (*answer).value("kind", "")};
}

int team_program_open_link(const std::string& url, std::string* body = nullptr) {
  http::Request request;
  request.url = url;
  auto reply = http::client(10).send(request);
  if (!reply) return 0;
  if (body != nullptr) *body = reply->body;
  return reply->status;
}

TEST(TeamSharingInTheProgram, AMemberCommentsOnASharedMomentTheSharerResolvesItAndARevokedLinkStopsOpening) {
  quil::testing::IdentityFake identity(auth::system_seconds, 3600);
  quil::testing::FakeTeamBackend team(&identity.server(), std::string(quil::testing::IdentityFake::kAnonKey));
  const std::string ayaka = identity.add_user("ayaka@example.com", "pw-ayaka");
  const std::string kenji = identity.add_user("kenji@example.com", "pw-kenji");
  team.add_workspace("ws-sales", "営業部");
  team.add_member("ws-sales", ayaka, "owner");
  team.add_member("ws-sales", kenji, "member");

  faults::QuilHome home_a;
  faults::QuilHome home_b;
  {
    std::filesystem::create_directories(home_a.data_dir());
    auto conn = quil::testing::open_store(home_a.data_dir());
    quil::testing::insert_meeting_row(conn, {.id = "m-budget", .title = "来期予算の確認",
                                             .date = "2026-04-01T09:30:00+00:00", .duration_sec = 1800});
    quil::testing::exec(conn,
                        "INSERT INTO notes (id, meeting_id, model, summary, decisions, action_items, suggestions, "
                        "raw_json) VALUES ('n1', 'm-budget', 't', '予算は据え置き', '[]', '[]', '[]', "
                        "'{\"summary\":\"予算は据え置き\"}');"
                        "INSERT INTO segments (meeting_id, speaker, start_sec, end_sec, text) VALUES "
                        "('m-budget', '田中', 1.0, 4.0, '始めます'), ('m-budget', '佐藤', 5.0, 9.0, '広告費は一割減らします');");
  }
  auto env_of = [&](const faults::QuilHome& home) {
    return std::vector<std::string>{"HOME=" + home.home().string(),
                                    "XDG_DATA_HOME=" + (home.home() / "data").string(),
                                    "QUIL_SUPABASE_BASE_URL=" + identity.url(),
                                    "SUPABASE_ANON_KEY=" + std::string(quil::testing::IdentityFake::kAnonKey),
                                    "QUIL_SHARE_BASE_URL=" + identity.url()};
  };
  faults::RunningQuil a = faults::start_quil(env_of(home_a));
  faults::RunningQuil b = faults::start_quil(env_of(home_b));
  ASSERT_TRUE(a.app && b.app);
  for (auto [quil, email, password] : {std::tuple{&a, "ayaka@example.com", "pw-ayaka"},
                                       std::tuple{&b, "kenji@example.com", "pw-kenji"}}) {
    const json session = faults::call_ok(*quil, "sign_in", {{"email", email}, {"password", password}});
    ASSERT_TRUE(session.is_object()) << quil->app->output();
    faults::call_ok(*quil, "set_session", {{"session", session}});
    team.add_token(session["access_token"], session["user_id"]);
  }

  // Ayaka shares; Kenji finds the meeting in the library and opens it.
  faults::call_ok(a, "team_share_meeting", {{"meetingId", "m-budget"}, {"workspaceId", "ws-sales"}});
  const json library = faults::call_ok(b, "team_list_shared", {{"workspaceId", "ws-sales"}});
  ASSERT_EQ(library.size(), 1u) << library.dump();
  EXPECT_EQ(library[0]["id"], "m-budget");
  EXPECT_EQ(library[0]["owner_user_id"], ayaka);
  const json opened = faults::call_ok(b, "team_get_shared", {{"id", "m-budget"}});
  ASSERT_EQ(opened["transcript"].size(), 2u) << opened.dump();
  const std::string moment = opened["transcript"][1]["text"];
  EXPECT_EQ(moment, "広告費は一割減らします");

  // Kenji comments on that moment; his address comes from his own session.
  const json comment = faults::call_ok(b, "team_comment_add",
                                       {{"sharedMeetingId", "m-budget"},
                                        {"anchor", {{"kind", "segment"}, {"segment_idx", 1}, {"quote", moment}}},
                                        {"body", "  広告費の内訳を確認させてください  "}});
  ASSERT_TRUE(comment.is_object());
  EXPECT_EQ(comment["author_user_id"], kenji);
  EXPECT_EQ(comment["author_email"], "kenji@example.com");
  EXPECT_EQ(comment["body"], "広告費の内訳を確認させてください");

  // Ayaka sees the thread and resolves it; Kenji sees it resolved.
  const json thread = faults::call_ok(a, "team_comment_list", {{"sharedMeetingId", "m-budget"}});
  ASSERT_EQ(thread.size(), 1u) << thread.dump();
  EXPECT_EQ(thread[0]["anchor"]["segment_idx"], 1);
  EXPECT_TRUE(thread[0]["resolved_at"].is_null());
  EXPECT_EQ(faults::call_ok(a, "team_comment_resolve", {{"commentId", thread[0]["id"]}, {"resolved", true}}), nullptr);
  const json resolved = faults::call_ok(b, "team_comment_list", {{"sharedMeetingId", "m-budget"}});
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_TRUE(resolved[0]["resolved_at"].is_string()) << resolved.dump();
  EXPECT_EQ(team.rows("shared_comments").at(0)["resolved_by"], ayaka);

  // Kenji cannot withdraw Ayaka's meeting.
  const auto [unshare_error, unshare_kind] = team_program_refusal(b, "team_unshare_meeting", {{"meetingId", "m-budget"}});
  EXPECT_EQ(unshare_error, "共有解除に失敗しました（対象が見つからないか、変更する権限がありません）");
  EXPECT_EQ(unshare_kind, "not_found");
  EXPECT_EQ(team.shared_meeting("m-budget").value()["status"], "active");

  // A public link opens until Ayaka revokes it; Kenji's revoke is refused.
  const json url = faults::call_ok(a, "share_link_publish", {{"meetingId", "m-budget"}});
  ASSERT_TRUE(url.is_string());
  ASSERT_TRUE(url.get<std::string>().starts_with(identity.url() + "/s/")) << url;
  std::string page;
  EXPECT_EQ(team_program_open_link(url.get<std::string>(), &page), 200);
  EXPECT_NE(page.find("予算は据え置き"), std::string::npos) << page;
  EXPECT_EQ(page.find("広告費は一割減らします"), std::string::npos) << "the link holds the notes, not the transcript";
  const json links = faults::call_ok(a, "share_link_list", {{"meetingId", "m-budget"}});
  ASSERT_EQ(links.size(), 1u);
  const std::string token = links[0]["token"];
  EXPECT_EQ(team_program_refusal(b, "share_link_revoke", {{"token", token}}).first,
            "リンクの取り消しに失敗しました（対象が見つからないか、変更する権限がありません）");
  EXPECT_EQ(team_program_open_link(url.get<std::string>()), 200);
  EXPECT_EQ(faults::call_ok(a, "share_link_revoke", {{"token", token}}), nullptr);
  EXPECT_EQ(team_program_open_link(url.get<std::string>()), 410);
  EXPECT_EQ(faults::call_ok(a, "share_link_list", {{"meetingId", "m-budget"}}), json::array());
  EXPECT_EQ(a.app->output().find(token), std::string::npos) << "the link's token never reaches the log";

  EXPECT_EQ(a.app->stop(SIGTERM), 0) << a.app->output();
  EXPECT_EQ(b.app->stop(SIGTERM), 0) << b.app->output();
}

// The same program against a backend that holds each request of a command
// until the test lets it go: while it holds one, the commands that read a
// key or the team's library still answer, so a slow backend stalls only the
// command that waits on it.
using quil::testing::FakeRequest;
using quil::testing::FakeResponse;

// What happened, in the order it happened, from every thread.
class TeamProgramEventOrder {
 public:
  void add(std::string event) {
    std::scoped_lock lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() const {
    std::scoped_lock lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST(NetworkCommandsInTheProgram, KeysAndTheTeamLibraryAnswerWhileTheBackendHoldsARequest) {
  quil::testing::IdentityFake identity(auth::system_seconds, 3600);
  quil::testing::FakeTeamBackend team(&identity.server(), std::string(quil::testing::IdentityFake::kAnonKey));
  const std::string user = identity.add_user("ayaka@example.com", "pw-ayaka");
  team.add_workspace("ws-sales", "営業部");
  team.add_member("ws-sales", user, "owner");

  faults::QuilHome home;
  {
    std::filesystem::create_directories(home.data_dir());
    auto conn = quil::testing::open_store(home.data_dir());
    quil::testing::insert_meeting_row(conn, {.id = "m-budget", .title = "来期予算の確認",
                                             .date = "2026-04-01T09:30:00+00:00", .duration_sec = 1800});
    quil::testing::exec(conn,
                        "INSERT INTO notes (id, meeting_id, model, summary, decisions, action_items, suggestions, "
                        "raw_json) VALUES ('n1', 'm-budget', 't', '予算は据え置き', '[]', '[]', '[]', "
                        "'{\"summary\":\"予算は据え置き\"}');"
                        "INSERT INTO automation_rules (id, name, prompt, enabled, action_type, action_config) VALUES "
                        "('r-share', 'チームへ共有', '', 1, 'share_to_workspace', '{\"workspace_id\":\"ws-sales\"}');");
  }
  faults::RunningQuil quil = faults::start_quil({"HOME=" + home.home().string(),
                                                 "XDG_DATA_HOME=" + (home.home() / "data").string(),
                                                 "QUIL_SUPABASE_BASE_URL=" + identity.url(),
                                                 "SUPABASE_ANON_KEY=" + std::string(quil::testing::IdentityFake::kAnonKey),
                                                 "QUIL_SHARE_BASE_URL=" + identity.url()});
  ASSERT_TRUE(quil.app);
  const json session = faults::call_ok(quil, "sign_in", {{"email", "ayaka@example.com"}, {"password", "pw-ayaka"}});
  ASSERT_TRUE(session.is_object()) << quil.app->output();
  faults::call_ok(quil, "set_session", {{"session", session}});
  team.add_token(session["access_token"], session["user_id"]);

  struct Case {
    const char* what;
    const char* method;  // the request the backend holds
    const char* path;
    const char* cmd;
    json args;
    FakeResponse answer;
  };
  const Case cases[] = {
      {"publishing a link", "POST", "/rest/v1/shared_notes", "share_link_publish", {{"meetingId", "m-budget"}},
       FakeResponse{.status = 201}},
      {"listing the links", "GET", "/rest/v1/shared_notes", "share_link_list", {{"meetingId", "m-budget"}},
       FakeResponse{.body = "[]"}},
      {"revoking a link", "PATCH", "/rest/v1/shared_notes", "share_link_revoke", {{"token", "t-1"}},
       FakeResponse{.body = R"([{"token":"t-1"}])"}},
      {"a rule's share to the workspace", "POST", "/rest/v1/shared_meetings", "run_automation_retroactive",
       {{"ruleId", "r-share"}, {"meetingIds", json::array({"m-budget"})}}, FakeResponse{.status = 201}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TeamProgramEventOrder order;
    quil::testing::Gate backend;
    identity.server().on(c.method, c.path, [&](const FakeRequest&) {
      order.add("the backend holds the request");
      backend.pass();
      order.add("the backend answers");
      return c.answer;
    });
    std::string outcome;
    std::thread call([&] {
      auto answer = quil::testing::invoke_bridge(quil.url, c.cmd, c.args);
      outcome = !answer ? answer.error() : (*answer)["ok"] == true ? "ok" : answer->dump();
    });
    ASSERT_TRUE(backend.await_arrivals(1)) << quil.app->output();
    for (const auto& [cmd, args] : {std::pair<const char*, json>{"get_api_key_status", {{"name", "openai_api_key"}}},
                                    std::pair<const char*, json>{"team_list_shared", {{"workspaceId", "ws-sales"}}}}) {
      auto answer = quil::testing::invoke_bridge(quil.url, cmd, args);
      order.add(std::string(cmd) + (answer && (*answer)["ok"] == true ? " answered" : " failed"));
    }
    backend.open();
    call.join();
    // A run over past meetings answers as it starts and posts afterwards:
    // wait for the held request to be answered (a guard, not a budget).
    for (int i = 0; i < 6000 && order.events().size() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(order.events(), (std::vector<std::string>{"the backend holds the request", "get_api_key_status answered",
                                                        "team_list_shared answered", "the backend answers"}));
    EXPECT_EQ(outcome, "ok");
  }
  EXPECT_EQ(quil.app->stop(SIGTERM), 0) << quil.app->output();
}

}  // namespace
}  // namespace quil::team_share
