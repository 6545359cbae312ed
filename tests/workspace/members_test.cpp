// Local workspaces, their members and roles: who may manage a workspace
// (only a membership row saying exactly "owner" or "admin"), a workspace and
// its owner made together or not at all, the owner always the signed-in
// caller, and the member commands' checks in their order.
#include <gtest/gtest.h>

#include "support/broken_lock.hpp"
#include "util/uuid.hpp"
#include "workspace/manager.hpp"
#include "workspace/members.hpp"
#include "workspace/permissions.hpp"
#include "workspace_fixture.hpp"

namespace quil::workspace {
namespace {

using fixture::json;
using fixture::kAyaka;

class MembersTest : public fixture::WorkspaceTest {};

TEST_F(MembersTest, OnlyAStoredOwnerOrAdminManagesAndRoleTextsMatchExactly) {
  const std::string ws = ayakas_workspace();
  struct Case {
    const char* user;
    std::optional<const char*> stored;  // nullopt: no membership row
    bool manages;
  };
  const Case cases[] = {
      {"u-owner2", "owner", true}, {"u-admin", "admin", true},    {"u-member", "member", false},
      {"u-guest", "guest", false}, {"u-nobody", std::nullopt, false}, {"u-capital", "Admin", false},
      {"u-spaced", " admin", false}, {"u-upper", "OWNER", false},
  };
  for (const Case& c : cases) {
    if (c.stored) add_member(ws, c.user, *c.stored);
    const bool manages = on_store([&](db::Connection& conn) { return permissions::can_manage_workspace(conn, c.user, ws); });
    EXPECT_EQ(manages, c.manages) << c.user;
    // The page command agrees: a rename goes through or is refused.
    sign_in_as(c.user);
    auto renamed = call("update_workspace", {{"id", ws}, {"name", std::string("名前-") + c.user}});
    EXPECT_EQ(renamed.has_value(), c.manages) << c.user << ": " << (renamed ? "" : renamed.error());
    if (!c.manages) {
      EXPECT_EQ(renamed.error().text(), "この操作には管理者またはオーナーの権限が必要です");
      EXPECT_EQ(renamed.error().kind, ErrorKind::NotPermitted);
    }
  }
  // The four texts parse; anything else, the empty text included, does not.
  for (const char* text : {"owner", "admin", "member", "guest"}) {
    auto role = parse_role(text);
    ASSERT_TRUE(role) << text;
    EXPECT_EQ(role_text(*role), text);
  }
  for (const char* text : {"Admin", "admin ", "", "OWNER", "管理者"}) {
    EXPECT_EQ(parse_role(text).error().text(), std::string("Unknown role: ") + text);
  }
  // A workspace id nobody manages, and no workspace at all.
  EXPECT_EQ(refusal("update_workspace", {{"id", "no-such"}, {"name", "x"}}),
            "この操作には管理者またはオーナーの権限が必要です");
}

TEST_F(MembersTest, TheCreatorOwnsTheNewWorkspaceAndAnOwnerArgumentIsNotListenedTo) {
  sign_in_as(kAyaka);
  auto first = call("create_workspace", {{"name", "営業部"}, {"ownerId", "u-mallory"}});
  auto second = call("create_workspace", {{"name", "営業部"}});
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  const std::string id = first->get<std::string>();
  EXPECT_TRUE(util::is_uuid(id)) << id;
  const auto workspace = call("get_workspace", {{"id", id}}).value();
  EXPECT_EQ(workspace["name"], "営業部");
  EXPECT_EQ(workspace["owner_id"], kAyaka);
  EXPECT_EQ(workspace["created_at"].get<std::string>().size(), 19u) << workspace.dump();
  std::vector<std::string> keys;
  for (const auto& [key, value] : workspace.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "owner_id", "created_at"}));
  EXPECT_EQ(scalar("SELECT group_concat(user_id || ':' || role) FROM workspace_members WHERE workspace_id = '" + id + "'"),
            "u-ayaka:owner");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_members WHERE user_id = 'u-mallory'"), "0");

  // Hers, with her role, oldest first; someone else sees none.
  const auto mine = call("list_workspaces").value();
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0]["role"], "owner");
  sign_in_as("u-stranger");
  EXPECT_EQ(call("list_workspaces").value(), json::array());

  sign_out();
  const std::string before = dump();
  auto refused = call("create_workspace", {{"name", "x"}});
  EXPECT_EQ(refused.error().text(), "サインインしてから操作してください");
  EXPECT_EQ(refused.error().kind, ErrorKind::NotPermitted);
  EXPECT_EQ(refusal("list_workspaces", json::object()), "サインインしてから操作してください");
  EXPECT_EQ(dump(), before);
  // Reading needs a signed-in member.
  EXPECT_EQ(refusal("get_workspace", {{"id", id}}), "サインインしてから操作してください");
}

TEST_F(MembersTest, AWorkspaceWhoseOwnerCannotBeAddedIsNotKept) {
  exec("CREATE TEMP TRIGGER refuse_members BEFORE INSERT ON workspace_members BEGIN "
       "SELECT RAISE(ABORT, 'members are refused'); END;");
  EXPECT_EQ(refusal("create_workspace", {{"name", "営業部"}}), "Failed to add owner as member: members are refused");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspaces"), "0") << "no workspace without its owner";
  exec("DROP TRIGGER temp.refuse_members");
  EXPECT_TRUE(call("create_workspace", {{"name", "営業部"}}).has_value());
}

TEST_F(MembersTest, ReadingAndRenamingAnswerTheirOwnTexts) {
  const std::string ws = ayakas_workspace();
  EXPECT_EQ(refusal("get_workspace", {{"id", "no-such"}}), "このワークスペースのメンバーだけが閲覧できます");
  exec("INSERT INTO workspaces (id, name, owner_id) VALUES ('w-null', 'x', NULL)");
  add_member("w-null", kAyaka, "member");
  EXPECT_TRUE(refusal("get_workspace", {{"id", "w-null"}}).starts_with("Workspace not found: "));
  // The same name and an empty one are renames like any other.
  EXPECT_EQ(call("update_workspace", {{"id", ws}, {"name", "営業部"}}).value(), nullptr);
  EXPECT_EQ(call("update_workspace", {{"id", ws}, {"name", ""}}).value(), nullptr);
  EXPECT_EQ(call("get_workspace", {{"id", ws}}).value()["name"], "");
  // An admin row for a workspace that has no row (a store written without
  // its foreign keys).
  exec("PRAGMA foreign_keys = OFF");
  add_member("w-gone", kAyaka, "admin");
  exec("PRAGMA foreign_keys = ON");
  EXPECT_EQ(refusal("update_workspace", {{"id", "w-gone"}, {"name", "x"}}), "No workspace found with id w-gone");
  EXPECT_EQ(refusal("get_workspace", {{"id", "w-gone"}}), "Workspace not found: Query returned no rows");
  sign_out();
  EXPECT_EQ(refusal("update_workspace", {{"id", ws}, {"name", "x"}}), "サインインしてから操作してください");
  sign_in_as(kAyaka);
  quil::testing::break_lock(db());
  EXPECT_EQ(refusal("update_workspace", {{"id", ws}, {"name", "x"}}),
            "Lock error: poisoned lock: another task failed inside");
}

TEST_F(MembersTest, MembersAreListedOldestFirstWithTheirAddressesWhenKnown) {
  const std::string ws = ayakas_workspace();
  exec("UPDATE workspace_members SET joined_at = '2026-01-01 08:00:00' WHERE user_id = 'u-ayaka'");
  exec("INSERT INTO users (id, email, full_name) VALUES ('u-ayaka', 'ayaka@example.com', '佐藤 彩香')");
  add_member(ws, "u-kenji", "member", "2026-02-01 08:00:00");
  add_member(ws, "u-mika", "guest", "2026-01-15 08:00:00");
  const auto members = call("cmd_list_members", {{"workspaceId", ws}}).value();
  EXPECT_EQ(members.dump(),
            R"([{"user_id":"u-ayaka","email":"ayaka@example.com","full_name":"佐藤 彩香","role":"owner","joined_at":"2026-01-01 08:00:00"},)"
            R"({"user_id":"u-mika","email":"","full_name":null,"role":"guest","joined_at":"2026-01-15 08:00:00"},)"
            R"({"user_id":"u-kenji","email":"","full_name":null,"role":"member","joined_at":"2026-02-01 08:00:00"}])");
  // Any member may list, a guest too.
  sign_in_as("u-mika");
  EXPECT_EQ(call("cmd_list_members", {{"workspaceId", ws}}).value().size(), 3u);
  sign_in_as(kAyaka);
  // A stored role outside the four fails the whole list.
  add_member(ws, "u-odd", "Admin");
  EXPECT_EQ(refusal("cmd_list_members", {{"workspaceId", ws}}), "Unknown role: Admin");
}

// The local reads answer members only: someone signed in who has no
// membership row learns nothing of the workspace, not even whether it
// exists.
TEST_F(MembersTest, TheReadsAnswerOnlyASignedInMember) {
  const std::string ws = ayakas_workspace();
  exec("INSERT INTO workspace_ip_allowlist (id, workspace_id, cidr, label, created_at) "
       "VALUES ('e-1', '" + ws + "', '203.0.113.0/24', '本社', '2026-01-05 09:00:00')");
  add_member(ws, "u-guest", "guest");
  const json reads[] = {
      {{"cmd", "get_workspace"}, {"args", {{"id", ws}}}},
      {{"cmd", "cmd_list_members"}, {"args", {{"workspaceId", ws}}}},
      {{"cmd", "cmd_list_workspace_ip_allowlist"}, {"args", {{"workspaceId", ws}}}},
  };
  struct Case {
    std::optional<std::string> user;  // nullopt: nobody signed in
    std::string refusal;              // empty: answered
  } cases[] = {
      {std::nullopt, "サインインしてから操作してください"},
      {"u-stranger", "このワークスペースのメンバーだけが閲覧できます"},
      {"u-guest", ""},
      {kAyaka, ""},
  };
  for (const Case& c : cases) {
    if (c.user) {
      sign_in_as(*c.user);
    } else {
      sign_out();
    }
    for (const json& read : reads) {
      const std::string cmd = read["cmd"];
      SCOPED_TRACE(cmd + " as " + c.user.value_or("nobody"));
      auto reply = call(cmd, read["args"]);
      if (c.refusal.empty()) {
        ASSERT_TRUE(reply.has_value()) << reply.error();
        EXPECT_FALSE(reply->empty());
      } else {
        ASSERT_FALSE(reply.has_value()) << reply->dump();
        EXPECT_EQ(reply.error().text(), c.refusal);
        EXPECT_EQ(reply.error().kind, ErrorKind::NotPermitted);
      }
    }
  }
  sign_in_as("u-stranger");
  EXPECT_EQ(refusal("get_workspace", {{"id", "no-such"}}), "このワークスペースのメンバーだけが閲覧できます");
}

TEST_F(MembersTest, TheManagingCommandsCheckSignInThenRoleThenTheRoleText) {
  const std::string ws = ayakas_workspace();
  add_member(ws, "u-kenji", "member");
  const std::string before = dump();
  sign_out();
  for (const auto& [cmd, args] : std::vector<std::pair<const char*, json>>{
           {"cmd_update_role", {{"workspaceId", ws}, {"userId", "u-kenji"}, {"role", "admin"}}},
           {"cmd_remove_member", {{"workspaceId", ws}, {"userId", "u-kenji"}}},
           {"cmd_invite_member", {{"workspaceId", ws}, {"email", "x@example.com"}, {"role", "member"}}}}) {
    EXPECT_EQ(refusal(cmd, args), "サインインしてから操作してください") << cmd;
  }
  // A plain member hears about permission even for a role that does not exist.
  sign_in_as("u-kenji");
  EXPECT_EQ(refusal("cmd_update_role", {{"workspaceId", ws}, {"userId", "u-kenji"}, {"role", "boss"}}),
            "この操作には管理者またはオーナーの権限が必要です");
  EXPECT_EQ(refusal("cmd_invite_member", {{"workspaceId", ws}, {"email", "x@example.com"}, {"role", "member"}}),
            "この操作には管理者またはオーナーの権限が必要です");
  EXPECT_EQ(dump(), before);
  sign_in_as(kAyaka);
  auto bad = call("cmd_update_role", {{"workspaceId", ws}, {"userId", "u-kenji"}, {"role", "Admin"}});
  EXPECT_EQ(bad.error().text(), "Unknown role: Admin");
  EXPECT_EQ(bad.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(dump(), before);
}

TEST_F(MembersTest, OnlyAnOwnerMakesOwnersAndNoOwnerIsReroledOrRemoved) {
  const std::string ws = ayakas_workspace();
  add_member(ws, "u-admin", "admin");
  add_member(ws, "u-kenji", "member");
  add_member(ws, "u-mika", "member");

  // An admin cannot make an owner, neither by a role change nor by an invitation.
  sign_in_as("u-admin");
  const std::string before = dump();
  auto promoted = call("cmd_update_role", {{"workspaceId", ws}, {"userId", "u-kenji"}, {"role", "owner"}});
  EXPECT_EQ(promoted.error().text(), "オーナー権限を与えられるのはオーナーだけです");
  EXPECT_EQ(promoted.error().kind, ErrorKind::NotPermitted);
  EXPECT_EQ(refusal("cmd_invite_member", {{"workspaceId", ws}, {"email", "boss@example.com"}, {"role", "owner"}}),
            "オーナー権限を与えられるのはオーナーだけです");
  EXPECT_EQ(refusal("cmd_update_role", {{"workspaceId", ws}, {"userId", "u-admin"}, {"role", "owner"}}),
            "オーナー権限を与えられるのはオーナーだけです");
  EXPECT_EQ(dump(), before);
  // Other roles an admin may give, to the same role as well, and remove members.
  EXPECT_EQ(call("cmd_update_role", {{"workspaceId", ws}, {"userId", "u-kenji"}, {"role", "guest"}}).value(), nullptr);
  EXPECT_EQ(call("cmd_update_role", {{"workspaceId", ws}, {"userId", "u-kenji"}, {"role", "guest"}}).value(), nullptr);
  EXPECT_EQ(call("cmd_remove_member", {{"workspaceId", ws}, {"userId", "u-mika"}}).value(), nullptr);
  // The owner is protected from admins.
  EXPECT_EQ(refusal("cmd_update_role", {{"workspaceId", ws}, {"userId", kAyaka}, {"role", "member"}}),
            "Cannot change workspace owner's role");
  EXPECT_EQ(refusal("cmd_remove_member", {{"workspaceId", ws}, {"userId", kAyaka}}), "Cannot remove workspace owner");

  // The owner makes an owner, who is protected from then on, also from her.
  sign_in_as(kAyaka);
  EXPECT_EQ(call("cmd_update_role", {{"workspaceId", ws}, {"userId", "u-kenji"}, {"role", "owner"}}).value(), nullptr);
  EXPECT_EQ(refusal("cmd_update_role", {{"workspaceId", ws}, {"userId", "u-kenji"}, {"role", "member"}}),
            "Cannot change workspace owner's role");
  EXPECT_EQ(refusal("cmd_remove_member", {{"workspaceId", ws}, {"userId", "u-kenji"}}), "Cannot remove workspace owner");
  EXPECT_EQ(refusal("cmd_update_role", {{"workspaceId", ws}, {"userId", kAyaka}, {"role", "admin"}}),
            "Cannot change workspace owner's role");
  // Somebody without a row.
  auto missing = call("cmd_remove_member", {{"workspaceId", ws}, {"userId", "u-nobody"}});
  EXPECT_EQ(missing.error().text(), "Member not found: Query returned no rows");
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(refusal("cmd_update_role", {{"workspaceId", ws}, {"userId", "u-nobody"}, {"role", "member"}}),
            "Member not found: Query returned no rows");

  // Invitations: each one a pending row of its own, an owner's included.
  auto first = call("cmd_invite_member", {{"workspaceId", ws}, {"email", "new@example.com"}, {"role", "member"}});
  auto second = call("cmd_invite_member", {{"workspaceId", ws}, {"email", "new@example.com"}, {"role", "owner"}});
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(util::is_uuid(first->get<std::string>()));
  EXPECT_EQ(scalar("SELECT group_concat(role || ':' || status, ',') FROM (SELECT role, status FROM workspace_invites "
                   "WHERE email = 'new@example.com' ORDER BY role DESC)"),
            "owner:pending,member:pending");

  // An admin who demotes herself can no longer manage.
  sign_in_as("u-admin");
  EXPECT_EQ(call("cmd_update_role", {{"workspaceId", ws}, {"userId", "u-admin"}, {"role", "member"}}).value(), nullptr);
  EXPECT_EQ(refusal("cmd_remove_member", {{"workspaceId", ws}, {"userId", "u-kenji"}}),
            "この操作には管理者またはオーナーの権限が必要です");
}

}  // namespace
}  // namespace quil::workspace
