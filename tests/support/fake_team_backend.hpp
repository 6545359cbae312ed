// A loopback stand-in for the backend's team side, shaped as its REST layer
// (PostgREST) answers: cloud workspaces with their members
// (list_my_workspaces, create_workspace_with_owner), the tables
// shared_meetings, shared_comments, workspace_settings and shared_notes,
// the server function team-search, and the public share site's pages
// (GET /s/<token>), all on one server.
//
// Every request must carry the public key (else 401) and a bearer token the
// fake knows (else 401 {"code":"PGRST301","message":"JWT expired"}); the
// token names the user, and row security acts on that user as the real
// backend's policies would:
//   shared_meetings  read: members of the row's workspace; write (upsert):
//                    a member, as owner_user_id, over no other owner's row;
//                    update (unshare): the row's owner or the workspace's
//                    owner or admin
//   shared_comments  read: members of the meeting's workspace; insert: such
//                    a member, as author_user_id, on an active meeting;
//                    update (resolve): the author, the meeting's owner or
//                    the workspace's owner or admin; delete: the author or
//                    the workspace's owner or admin
//   workspace_settings  read: members; upsert: the workspace's owner or admin
//   shared_notes     everything: the row's owner_id only
//   workspace_automations  read: members; insert: the workspace's owner or
//                    admin, as created_by; delete: the owner or an admin
//   workspace_domains  read: members; delete: the owner or an admin; rows
//                    are added only by the procedure below
// The procedure add_workspace_domain {p_domain, p_workspace_id} refuses, as
// the database raises it (400 {"code":"P0001","message":<code>}), a caller
// who is not the workspace's owner or admin (admin_required), a domain that
// is not a plain host name (invalid_domain), a free-mail domain
// (free_email_domain), and a domain no member's address is at
// (no_member_with_domain); it answers the new row's id. join_workspace_by_domain
// makes the caller a member of every workspace registered for the domain of
// their address, and answers those workspaces' ids.
// The Sentinel's cloud side: list_workspace_members {p_workspace_id}
// (members only, else 403); invite_to_workspace {p_email, p_role,
// p_workspace_id} (the owner or an admin, else 400 P0001 admin_required;
// roles member, admin, guest) answering the invitation's id;
// list_workspace_invites and revoke_invite {p_invite_id} (owner or admin;
// revoke answers 204); accept_pending_invites makes the caller a member of
// every workspace a pending invitation to their address leads to and
// answers how many. workspace_invites read: the invitations to the
// caller's own address. workspace_watches read, switched and deleted by
// members; written only as an upsert on (workspace_id, vertical, topic)
// with Prefer resolution=merge-duplicates, by a member as created_by; the
// backend gives id (an integer) and enabled true. sentinel_signals_global
// is read by anyone signed in, with eq. and gt. filters (numbers compare
// as numbers); rows come from insert_row.
// No read answers more than 1,000 rows (PostgREST's max-rows), whatever
// limit asks.
// A read leaves out the rows the user may not see; an update or delete of
// rows the user may not change matches nothing and still answers 2xx (200
// [] with Prefer: return=representation, else 204), as row security does;
// an insert or upsert the policy refuses answers 403 {"code":"42501"}.
// Queries take column=eq.<value> (and gt.<value>) filters (values decoded as a real server
// does), select= (an unknown column: 400 {"code":"42703"}; a column a row was never
// given is left out of it), order=, limit=
// and offset=. The backend fills in id and created_at (the fake's clock, one
// microsecond apart at least) of comments and links and the
// deleted_hold_days default 30 of a new settings row.
//
// The share site answers a link's content_md (200, text/markdown) while it
// is neither revoked (410 "revoked") nor past its expires_at by the fake's
// clock (410 "expired"); an unknown token 404.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http_server.hpp"

namespace quil::testing {

class FakeTeamBackend {
 public:
  static constexpr std::string_view kAnonKey = "team-anon-key";
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // On a server of its own, or beside another fake's routes on host (the
  // identity fake's, so one address serves sign-in and the team tables),
  // accepting anon_key as the public key.
  explicit FakeTeamBackend(FakeHttpServer* host = nullptr, std::string anon_key = std::string(kAnonKey));

  std::string url() const { return server_->url(); }
  FakeHttpServer& server() { return *server_; }

  // A bearer token that signs in as user_id, whose address is email.
  void add_token(const std::string& token, const std::string& user_id, const std::string& email = "");
  // A workspace, and a member of it with a role ("owner", "admin", "member");
  // adding a member again changes their role.
  void add_workspace(const std::string& id, const std::string& name);
  void add_member(const std::string& workspace_id, const std::string& user_id, const std::string& role);
  // The next n requests to path answer status with body.
  void fail_next(const std::string& path, int n, int status, std::string body);
  // Every later team-search answers this, as it is.
  void set_search_answer(int status, std::string body);
  // Every later read of this table answers this, as it is.
  void set_read_answer(const std::string& table, int status, std::string body);
  // The fake's "now" (created_at, and the share site's expiry check).
  void set_clock(Clock clock);
  // An older backend: workspace_settings has no enforce_auto_share column.
  void drop_enforce_column();
  // A row put straight into a table (a colleague's earlier work).
  void insert_row(const std::string& table, nlohmann::json row);

  // The shared row of a meeting id, as stored.
  std::optional<nlohmann::json> shared_meeting(const std::string& id) const;
  std::vector<nlohmann::json> shared_meetings() const;
  // The rows of a table as stored, in insertion order.
  std::vector<nlohmann::json> rows(const std::string& table) const;
  // Workspaces by id: their names.
  std::map<std::string, std::string> workspaces() const;
  // The role of user in a workspace; "" for none.
  std::string role_of(const std::string& workspace_id, const std::string& user_id) const;
  // A row of a table taken out, as a colleague's withdrawal would.
  void remove_rows(const std::string& table, const std::string& column, const std::string& value);
  // Requests seen for a path.
  size_t count(const std::string& path) const;

 private:
  struct Member {
    std::string user_id;
    std::string role;
  };
  struct Workspace {
    std::string name;
    std::vector<Member> members;
  };
  struct Failure {
    int left = 0;
    int status = 500;
    std::string body;
  };

  FakeResponse handle(const std::string& path, const FakeRequest& request);
  FakeResponse handle_table(const std::string& table, const std::string& user, const FakeRequest& request);
  FakeResponse upsert_shared_meeting(const std::string& user, const FakeRequest& request);
  FakeResponse upsert_settings(const std::string& user, const FakeRequest& request);
  FakeResponse insert_comment(const std::string& user, const FakeRequest& request);
  FakeResponse insert_note(const std::string& user, const FakeRequest& request);
  FakeResponse insert_automation(const std::string& user, const FakeRequest& request);
  FakeResponse add_domain(const std::string& user, const FakeRequest& request);
  FakeResponse join_by_domain(const std::string& user);
  FakeResponse upsert_watch(const std::string& user, const FakeRequest& request);
  FakeResponse invitation_function(const std::string& path, const std::string& user, const FakeRequest& request);
  std::string domain_of(const std::string& user) const;
  FakeResponse list_workspaces(const std::string& user) const;
  FakeResponse create_workspace(const std::string& user, const FakeRequest& request);
  FakeResponse team_search(const std::string& user, const FakeRequest& request) const;
  FakeResponse share_page(const std::string& token) const;
  bool is_member(const std::string& workspace_id, const std::string& user) const;
  bool is_admin(const std::string& workspace_id, const std::string& user) const;
  bool may_read(const std::string& table, const nlohmann::json& row, const std::string& user) const;
  bool may_update(const std::string& table, const nlohmann::json& row, const std::string& user) const;
  bool may_delete(const std::string& table, const nlohmann::json& row, const std::string& user) const;
  const nlohmann::json* meeting_of(const nlohmann::json& comment) const;
  std::string created_now();

  mutable std::mutex mutex_;
  std::string anon_key_;
  std::map<std::string, std::string> tokens_;
  std::map<std::string, std::string> emails_;  // user id -> address
  std::vector<std::string> workspace_order_;
  std::map<std::string, Workspace> workspaces_;
  std::map<std::string, std::vector<nlohmann::json>> tables_;
  std::map<std::string, size_t> counts_;
  std::map<std::string, Failure> failures_;
  std::optional<std::pair<int, std::string>> search_answer_;
  std::map<std::string, std::pair<int, std::string>> read_answers_;
  Clock clock_;
  std::chrono::system_clock::time_point last_created_{};
  bool enforce_column_ = true;
  int next_workspace_ = 0;
  int next_id_ = 0;
  // Last, so its handler threads stop before the rows they use go.
  std::unique_ptr<FakeHttpServer> own_;
  FakeHttpServer* server_;
};

}  // namespace quil::testing
