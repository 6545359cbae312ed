// A workspace's permitted address ranges: what a typed range is stored as
// (the canonical text the uniqueness rule compares), which texts are
// refused and with which error, and who may add, list and remove entries.
#include <gtest/gtest.h>

#include "util/uuid.hpp"
#include "workspace/ip_allowlist.hpp"
#include "workspace_fixture.hpp"

namespace quil::workspace {
namespace {

using fixture::json;
using fixture::kAyaka;

struct CidrCase {
  const char* typed;
  const char* stored;  // or the error text
};

TEST(IpRanges, ATypedRangeIsStoredInOneCanonicalTextOrRefusedWithItsError) {
  const CidrCase cases[] = {
      // IPv4: a bare address is a /32; bits after the prefix stay as typed.
      {"  192.168.1.10  ", "192.168.1.10/32"},
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"10.1.2.3/8", "10.1.2.3/8"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"192.168.1.0/32", "192.168.1.0/32"},
      // IPv6: lower case, no leading zeros, the longest zero run (the first
      // of two equal ones) as "::", one zero group written out.
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1/128"},
      {"2001:DB8::/32", "2001:db8::/32"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1/128"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1/128"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1/128"},
      {"2001:db8::ab/64", "2001:db8::ab/64"},
      {"::", "::/128"},
      {"::1", "::1/128"},
      {"::FFFF:192.0.2.1", "::ffff:192.0.2.1/128"},
      {"fe80::1/10", "fe80::1/10"},
      // Refused.
      {"", "CIDR is required"},
      {" \t\u3000", "CIDR is required"},
      {"10.0.0.0/33", "invalid CIDR: invalid IP address syntax"},
      {"2001:db8::/129", "invalid CIDR: invalid IP address syntax"},
      {"/24", "invalid CIDR: invalid IP address syntax"},
      {"10.0.0.0/", "invalid CIDR: invalid IP address syntax"},
      {"10.0.0.0/+8", "invalid CIDR: invalid IP address syntax"},
      {"10.0.0.0/8/8", "invalid CIDR: invalid IP address syntax"},
      {"10.0.0.0 /8", "invalid CIDR: invalid IP address syntax"},
      {"fe80::1%eth0/64", "invalid CIDR: invalid IP address syntax"},
      {"fe80::1%eth0", "invalid IP: invalid IP address syntax"},
      {"10.0.0", "invalid IP: invalid IP address syntax"},
      {"010.0.0.1", "invalid IP: invalid IP address syntax"},
      {"256.1.1.1", "invalid IP: invalid IP address syntax"},
      {"10.0.0.1 10.0.0.2", "invalid IP: invalid IP address syntax"},
      {"example.com", "invalid IP: invalid IP address syntax"},
  };
  for (const CidrCase& c : cases) {
    auto parsed = ip_allowlist::parse_cidr(c.typed);
    const std::string got = parsed ? ip_allowlist::canonical_text(*parsed) : std::string(parsed.error().text());
    EXPECT_EQ(got, c.stored) << "typed: [" << c.typed << "]";
    if (!parsed) {
      EXPECT_EQ(parsed.error().kind, ErrorKind::InvalidInput) << c.typed;
    }
  }
}

class IpAllowlistTest : public fixture::WorkspaceTest {};

TEST_F(IpAllowlistTest, AnOwnerAddsRangesThatAreListedOldestFirstAndOneRangeIsOneEntry) {
  const std::string ws = ayakas_workspace();
  const auto added = call("cmd_add_workspace_ip_allowlist", {{"workspaceId", ws}, {"cidr", " 203.0.113.7 "}, {"label", "本社"}}).value();
  std::vector<std::string> keys;
  for (const auto& [key, value] : added.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "workspace_id", "cidr", "label", "created_at"}));
  EXPECT_TRUE(util::is_uuid(added["id"].get<std::string>()));
  EXPECT_EQ(added["cidr"], "203.0.113.7/32");
  EXPECT_EQ(added["label"], "本社");
  EXPECT_EQ(added["workspace_id"], ws);
  exec("UPDATE workspace_ip_allowlist SET created_at = '2026-01-01 00:00:00'");

  // The same address with its full prefix is the same entry.
  auto again = call("cmd_add_workspace_ip_allowlist", {{"workspaceId", ws}, {"cidr", "203.0.113.7/32"}});
  EXPECT_TRUE(again.error().text().starts_with("Failed to insert allowlist entry: UNIQUE constraint failed")) << again.error();
  EXPECT_EQ(again.error().kind, ErrorKind::Conflict);
  // Other host bits are another entry; an empty label is a label, a missing or null one none.
  const auto other = call("cmd_add_workspace_ip_allowlist", {{"workspaceId", ws}, {"cidr", "203.0.113.9/24"}, {"label", ""}}).value();
  EXPECT_EQ(other["label"], "");
  const auto v6 = call("cmd_add_workspace_ip_allowlist", {{"workspaceId", ws}, {"cidr", "2001:DB8:0:0::/48"}, {"label", nullptr}}).value();
  EXPECT_TRUE(v6["label"].is_null());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_ip_allowlist WHERE label IS NULL"), "1");
  // The same range in another workspace is fine.
  const std::string second = ayakas_workspace("開発部");
  EXPECT_TRUE(call("cmd_add_workspace_ip_allowlist", {{"workspaceId", second}, {"cidr", "203.0.113.7"}}).has_value());

  add_member(ws, "u-kenji", "member");
  sign_in_as("u-kenji");  // any member may list
  const auto listed = call("cmd_list_workspace_ip_allowlist", {{"workspaceId", ws}}).value();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["cidr"], "203.0.113.7/32");
  EXPECT_EQ(refusal("cmd_list_workspace_ip_allowlist", {{"workspaceId", "no-such"}}),
            "このワークスペースのメンバーだけが閲覧できます");
}

TEST_F(IpAllowlistTest, OnlyAnOwnerOrAdminChangesTheListAndTheRoleIsCheckedBeforeTheRange) {
  const std::string ws = ayakas_workspace();
  const std::string entry = call("cmd_add_workspace_ip_allowlist", {{"workspaceId", ws}, {"cidr", "10.0.0.0/8"}}).value()["id"];
  add_member(ws, "u-admin", "admin");
  add_member(ws, "u-kenji", "member");
  const std::string before = dump();
  sign_in_as("u-kenji");
  EXPECT_EQ(refusal("cmd_add_workspace_ip_allowlist", {{"workspaceId", ws}, {"cidr", "not a range"}}),
            "この操作には管理者またはオーナーの権限が必要です");
  EXPECT_EQ(refusal("cmd_remove_workspace_ip_allowlist", {{"entryId", entry}}),
            "この操作には管理者またはオーナーの権限が必要です");
  sign_out();
  EXPECT_EQ(refusal("cmd_add_workspace_ip_allowlist", {{"workspaceId", ws}, {"cidr", "10.0.0.0/8"}}),
            "サインインしてから操作してください");
  EXPECT_EQ(refusal("cmd_remove_workspace_ip_allowlist", {{"entryId", entry}}), "サインインしてから操作してください");
  EXPECT_EQ(dump(), before);

  sign_in_as("u-admin");
  EXPECT_EQ(refusal("cmd_add_workspace_ip_allowlist", {{"workspaceId", ws}, {"cidr", "fe80::1%eth0"}}),
            "invalid IP: invalid IP address syntax");
  EXPECT_EQ(call("cmd_remove_workspace_ip_allowlist", {{"entryId", entry}}).value(), nullptr);
  auto twice = call("cmd_remove_workspace_ip_allowlist", {{"entryId", entry}});
  EXPECT_EQ(twice.error().text(), "Allowlist entry not found: Query returned no rows");
  EXPECT_EQ(twice.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_ip_allowlist"), "0");
}

}  // namespace
}  // namespace quil::workspace
