// The automatic share of a finished meeting, the personal workspace and the
// back-fill of past meetings, against the loopback team backend.
#include "team_share/auto_share.hpp"

#include <gtest/gtest.h>

#include "app/store.hpp"
#include "support/follow_up_lane.hpp"
#include "support/log_capture.hpp"
#include "team_fixture.hpp"
#include "meetings/meetings.hpp"
#include "meetings/record_events.hpp"
#include "team_share/auto_share_listener.hpp"
#include "team_share/share.hpp"

namespace quil::team_share {
namespace {

using fixture::FakeTeamBackend;
using fixture::json;
using fixture::kToken;
using fixture::kUser;
using namespace fixture::paths;
using quil::testing::LogCapture;
using quil::testing::MeetingRow;

class AutoShareTest : public fixture::TeamTest {
 protected:
  void set_pref(const std::string& key, const std::string& value) {
    on_store([&](db::Connection& c) {
      ASSERT_TRUE(c.execute("INSERT OR REPLACE INTO preferences (key, value) VALUES (?1, ?2)", key, value));
    });
  }
  std::string pref(const std::string& key) {
    return on_store([&](db::Connection& c) {
      auto values = quil::testing::column(c, "SELECT value FROM preferences WHERE key = '" + key + "'");
      return values.empty() ? std::string("<none>") : values[0];
    });
  }
  std::expected<void, CommandError> run_auto_share(const std::string& meeting_id) {
    return run_auto_team_share_for_meeting(app_, data_.path(), meeting_id);
  }
};

// ---- automatic sharing

// Whatever makes a meeting of this device ready starts its share, as the
// application wires it; a meeting in the trash, one that failed and one
// another device made ready are not shared from here.
TEST_F(AutoShareTest, AMeetingThatBecomesReadyHereIsSharedUnlessTrashedOrSynced) {
  struct Case {
    const char* what;
    quil::testing::MeetingRow row;
    std::function<void(db::Connection&, const std::string&)> make_ready;
    bool shared;
  };
  const auto status_ready = [](db::Connection& c, const std::string& id) {
    ASSERT_TRUE(meetings::update_meeting_status(c, id, "ready", std::nullopt, std::nullopt));
  };
  const Case cases[] = {
      {"ready after notes failed, transcript kept", {.id = "fresh", .status = "processing"}, status_ready, true},
      {"in the trash", {.id = "trashed", .status = "processing", .deleted_at = "2025-01-01T00:00:00+00:00"},
       status_ready, false},
      {"failed", {.id = "failed", .status = "processing"},
       [](db::Connection& c, const std::string& id) {
         ASSERT_TRUE(meetings::update_meeting_status(c, id, "error", std::nullopt, std::nullopt));
       },
       false},
      {"made ready by another device", {.id = "pulled", .status = "ready"},
       [](db::Connection& c, const std::string& id) {
         meetings::announce_synced(c, meetings::RecordChange::MeetingReady, id);
       },
       false},
  };
  std::vector<std::string> started;
  quil::testing::TestFollowUpLane lane([this] { return app::open_store(data_.path()); });
  lane.host().states().manage(std::make_shared<AutoShareStart>(
      AutoShareStart{[&](const std::string& id) -> std::expected<void, CommandError> {
        started.push_back(id);
        return {};
      }}));
  for (const Case& c : cases) {
    add_meeting(c.row);
    started.clear();
    on_store([&](db::Connection& conn) { c.make_ready(conn, c.row.id); });
    // The application runs the share as a task of its own, once the store
    // is free again.
    for (const std::string& id : started) run_auto_share(id);
    EXPECT_EQ(fake_.shared_meeting(c.row.id).has_value(), c.shared) << c.what;
  }
}

TEST_F(AutoShareTest, AUsersOnlyWorkspaceReceivesTheMeetingWhenNothingIsSet) {
  LogCapture log("quil::team_share");
  add_meeting({.id = "m1", .title = "定例"});
  run_auto_share("m1");
  EXPECT_EQ(fake_.shared_meeting("m1").value()["workspace_id"], "ws-a");
  EXPECT_TRUE(log.has("info [auto-team-share] shared m1 to workspace ws-a")) << log.text();
  EXPECT_EQ(pref("last_shared_workspace_id"), R"("ws-a")");
  EXPECT_FALSE(log.contains(kToken));
}

// A share the backend would not take says what kind of failure it met,
// which the meeting's follow-up list keeps and says in Japanese.
TEST_F(AutoShareTest, AShareTheBackendRefusedSaysItsKind) {
  add_meeting({.id = "m1", .title = "定例"});
  const struct {
    int status;
    ErrorKind kind;
  } cases[] = {{401, ErrorKind::KeyRefused}, {503, ErrorKind::ServiceDown}, {429, ErrorKind::RateLimited}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fake_.fail_next(kSharePath, 1, c.status, R"({"message":"no"})");
    auto shared = run_auto_share("m1");
    ASSERT_FALSE(shared.has_value());
    EXPECT_EQ(shared.error().kind, c.kind) << shared.error();
  }
  sign_out();
  set_pref("last_shared_workspace_id", R"("ws-a")");
  auto signed_out = run_auto_share("m1");
  ASSERT_FALSE(signed_out.has_value());
  EXPECT_EQ(signed_out.error().kind, ErrorKind::NotPermitted) << signed_out.error();
}

TEST_F(AutoShareTest, SeveralWorkspacesAndNoRememberedOneShareNothing) {
  fake_.add_workspace("ws-b", "開発部");
  fake_.add_member("ws-b", kUser, "owner");
  LogCapture log("quil::team_share");
  add_meeting({.id = "m1"});
  run_auto_share("m1");
  EXPECT_EQ(fake_.count(kSharePath), 0u);
  EXPECT_TRUE(log.has("info [auto-team-share] no resolvable workspace for m1, skipping (not an error)")) << log.text();
}

TEST_F(AutoShareTest, TheRememberedWorkspaceWinsAndAnEmptyOneCountsAsNone) {
  fake_.add_workspace("ws-b", "開発部");
  fake_.add_member("ws-b", kUser, "owner");
  add_meeting({.id = "m1"});
  add_meeting({.id = "m2"});
  set_pref("last_shared_workspace_id", R"("ws-b")");
  run_auto_share("m1");
  EXPECT_EQ(fake_.shared_meeting("m1").value()["workspace_id"], "ws-b");
  EXPECT_EQ(fake_.count(kListPath), 0u);

  set_pref("last_shared_workspace_id", R"("")");
  run_auto_share("m2");  // two workspaces listed: nothing shared
  EXPECT_EQ(fake_.count(kListPath), 1u);
  EXPECT_FALSE(fake_.shared_meeting("m2").has_value());
}

TEST_F(AutoShareTest, TheSwitchOffStopsEverythingAndFailuresOnlyReachTheLog) {
  add_meeting({.id = "m1"});
  set_pref("auto_team_share_enabled", "false");
  run_auto_share("m1");
  EXPECT_TRUE(fake_.server().requests().empty());

  set_pref("auto_team_share_enabled", "true");
  LogCapture log("quil::team_share");
  run_auto_share("gone");
  EXPECT_TRUE(log.has("warning [auto-team-share] share failed for gone: 会議が見つかりません: Query returned no rows"))
      << log.text();
  sign_out();
  run_auto_share("m1");  // the listing is refused: no workspace
  EXPECT_TRUE(log.has("info [auto-team-share] no resolvable workspace for m1, skipping (not an error)")) << log.text();
}

TEST_F(AutoShareTest, AStoreThatCannotBeOpenedIsLoggedAndNothingIsSent) {
  LogCapture log("quil::team_share");
  const auto missing = data_.path() / "no" / "such" / "folder";
  run_auto_team_share_for_meeting(app_, missing, "m1");
  EXPECT_TRUE(log.contains("warning [auto-team-share] DB init failed for m1: ")) << log.text();
  EXPECT_TRUE(fake_.server().requests().empty());
}

// ---- the personal workspace

TEST_F(AutoShareTest, APersonalWorkspaceIsCreatedUnlessTheUserOwnsOne) {
  fake_.add_workspace("ws-p", "マイワークスペース");
  fake_.add_member("ws-p", kUser, "member");  // someone else's personal workspace
  auto first = call("ensure_personal_workspace");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, "ws-new-1");
  EXPECT_EQ(fake_.workspaces().at("ws-new-1"), "マイワークスペース");
  EXPECT_EQ(pref("personal_workspace_id"), R"("ws-new-1")");
  EXPECT_EQ(pref("last_shared_workspace_id"), R"("ws-new-1")");

  const size_t requests = fake_.server().requests().size();
  EXPECT_EQ(call("ensure_personal_workspace").value(), "ws-new-1");
  EXPECT_EQ(fake_.server().requests().size(), requests);
}

TEST_F(AutoShareTest, AnOwnedPersonalWorkspaceIsFoundNotCreated) {
  fake_.add_workspace("ws-p", "マイワークスペース");
  fake_.add_member("ws-p", kUser, "owner");
  EXPECT_EQ(call("ensure_personal_workspace").value(), "ws-p");
  EXPECT_EQ(fake_.count(kCreatePath), 0u);
}

TEST_F(AutoShareTest, ThePersonalWorkspaceQuotesTheListingsRefusal) {
  sign_out();
  EXPECT_EQ(call("ensure_personal_workspace").error().text(), "not authenticated — sign in first");
  sign_in(kToken, kUser);
  fake_.fail_next(kListPath, 1, 500, "boom");
  EXPECT_EQ(call("ensure_personal_workspace").error().text(), "list_workspaces 500 Internal Server Error: boom");
}

// ---- the back-fill

class BackfillTest : public AutoShareTest {
 protected:
  // n ready meetings, newest first as m1, m2, ...
  void add_ready_meetings(int n) {
    on_store([&](db::Connection& c) {
      quil::testing::exec(c, "BEGIN");
      for (int i = 1; i <= n; ++i) {
        quil::testing::insert_meeting_row(
            c, MeetingRow{.id = "m" + std::to_string(i),
                          .created_at = fmt::format("2026-01-01 00:{:02}:{:02}", (1000 - i) / 60, (1000 - i) % 60)});
      }
      quil::testing::exec(c, "COMMIT");
    });
  }
  BackfillReport backfill() {
    auto report = team_share_backfill_all(states(), "ws-a", [this](std::chrono::milliseconds d) { paused_ += d; });
    EXPECT_TRUE(report.has_value()) << report.error();
    return report.value_or(BackfillReport{});
  }
  std::vector<std::string> shared_ids_since(size_t from) {
    std::vector<std::string> ids;
    auto sent = requests_to(kSharePath);
    for (size_t i = from; i < sent.size(); ++i) ids.push_back(json::parse(sent[i].body)["id"]);
    return ids;
  }
  static std::vector<std::string> ids(int first, int last) {
    std::vector<std::string> out;
    for (int i = first; i <= last; ++i) out.push_back("m" + std::to_string(i));
    return out;
  }
  std::chrono::milliseconds paused_{0};
};

TEST_F(BackfillTest, ThreeCallsShare120MeetingsNewestFirstAndTheFourthDoesNothing) {
  add_ready_meetings(120);
  const struct {
    int first, last;
    uint64_t shared;
    const char* offset;
    const char* done;
  } calls[] = {{1, 50, 50, "50", "<none>"}, {51, 100, 50, "100", "<none>"}, {101, 120, 20, "0", "true"}};
  for (const auto& c : calls) {
    const size_t before = requests_to(kSharePath).size();
    auto report = backfill();
    EXPECT_EQ(report.total, 120u);
    EXPECT_EQ(report.shared, c.shared);
    EXPECT_EQ(report.failed, 0u);
    EXPECT_EQ(shared_ids_since(before), ids(c.first, c.last));
    EXPECT_EQ(pref("team_share_backfill_offset_v1"), c.offset);
    EXPECT_EQ(pref("team_share_backfill_had_failure_v1"), "false");
    EXPECT_EQ(pref("team_share_backfill_done_v1"), c.done);
  }
  EXPECT_EQ(paused_, std::chrono::milliseconds(150 * (49 + 49 + 19)));
  const size_t before = fake_.server().requests().size();
  auto fourth = call("team_share_backfill_all", {{"workspaceId", "ws-other"}});
  EXPECT_EQ(fourth.value().dump(), R"({"total":0,"shared":0,"failed":0})");
  EXPECT_EQ(fake_.server().requests().size(), before);
}

TEST_F(BackfillTest, AFailureAnywhereInThePassStartsItAgainFromTheNewest) {
  add_ready_meetings(120);
  backfill();
  fake_.fail_next(kSharePath, 1, 503, "busy");
  LogCapture log("quil::team_share");
  auto second = backfill();
  EXPECT_EQ(second.shared, 49u);
  EXPECT_EQ(second.failed, 1u);
  EXPECT_TRUE(log.has("warning [team-share-backfill] m51: 共有に失敗しました (503 Service Unavailable: busy)"))
      << log.text();
  EXPECT_TRUE(log.has("warning [team-share-backfill] run complete: 1/50 failed in this batch")) << log.text();
  EXPECT_TRUE(log.has("info [team-share-backfill] 100/120 processed")) << log.text();
  EXPECT_EQ(pref("team_share_backfill_offset_v1"), "100");
  EXPECT_EQ(pref("team_share_backfill_had_failure_v1"), "true");

  backfill();
  EXPECT_EQ(pref("team_share_backfill_offset_v1"), "0");
  EXPECT_EQ(pref("team_share_backfill_had_failure_v1"), "false");
  EXPECT_EQ(pref("team_share_backfill_done_v1"), "<none>");

  const size_t before = requests_to(kSharePath).size();
  backfill();
  EXPECT_EQ(shared_ids_since(before), ids(1, 50));
}

TEST_F(BackfillTest, AnOffsetBeyondTheListEndsThePassWithAnEmptyBatch) {
  add_ready_meetings(3);
  set_pref("team_share_backfill_offset_v1", "80");
  auto report = backfill();
  EXPECT_EQ(report.total, 3u);
  EXPECT_EQ(report.shared + report.failed, 0u);
  EXPECT_EQ(fake_.count(kSharePath), 0u);
  EXPECT_EQ(pref("team_share_backfill_done_v1"), "true");
}

TEST_F(BackfillTest, OnlyReadyMeetingsOutsideTheTrashAreBackfilled) {
  add_meeting({.id = "ready"});
  add_meeting({.id = "busy", .status = "processing"});
  add_meeting({.id = "broken", .status = "error"});
  add_meeting({.id = "trashed", .deleted_at = "2026-12-01T00:00:00+00:00"});
  auto report = backfill();
  EXPECT_EQ(report.total, 1u);
  EXPECT_EQ(shared_ids_since(0), std::vector<std::string>{"ready"});
}

TEST_F(BackfillTest, StoredStateIsReadLeniently) {
  const struct {
    const char* offset;
    uint64_t expected;
  } cases[] = {{"50", 50}, {"-3", 0}, {"\"50\"", 0}, {"1.5", 0}, {"abc", 0}};
  for (const auto& c : cases) {
    set_pref("team_share_backfill_offset_v1", c.offset);
    EXPECT_EQ(on_store([](db::Connection& conn) { return get_backfill_offset(conn); }), c.expected) << c.offset;
  }
  set_pref("team_share_backfill_done_v1", "yes");
  EXPECT_EQ(on_store([](db::Connection& conn) { return get_backfill_done(conn); }).value(), false);
  set_pref("personal_workspace_id", "ws-bare");
  EXPECT_EQ(on_store([](db::Connection& conn) { return get_personal_workspace_id(conn); }).value(), std::nullopt);
}

}  // namespace
}  // namespace quil::team_share
