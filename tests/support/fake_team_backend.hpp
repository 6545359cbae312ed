// A loopback stand-in for the backend's team side: cloud workspaces with
// their members (list_my_workspaces, create_workspace_with_owner), the
// shared_meetings table (upserts on id) and the server function
// team-search, each scoped by the user the bearer token names.
//
// Like the real backend it refuses: a request without the public key (401),
// a token it does not know (401 {"code":"PGRST301","message":"JWT
// expired"}), a shared row written into a workspace the user is not a
// member of, or over another owner's row (403, code 42501), and a search of
// such a workspace (403). Query values are decoded as a real server does.
//
// team-search answers {"hits":[...]} of the active shared meetings of the
// workspace whose title, notes or transcript contain the query (every one
// for an empty query), in sharing order, each hit with meeting_id, title,
// date, excerpt and a "score" the client must ignore; a test may replace
// the answer with a raw one.
#pragma once

#include <cstddef>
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

  // On a server of its own, or beside another fake's routes on host (the
  // identity fake's, say, with that fake's public key as anon_key).
  explicit FakeTeamBackend(FakeHttpServer* host = nullptr, std::string anon_key = std::string(kAnonKey));

  std::string url() const { return server_->url(); }
  FakeHttpServer& server() { return *server_; }

  // A bearer token that signs in as user_id.
  void add_token(const std::string& token, const std::string& user_id);
  // A workspace, and a member of it with a role ("owner", "member", ...).
  void add_workspace(const std::string& id, const std::string& name);
  void add_member(const std::string& workspace_id, const std::string& user_id, const std::string& role);
  // The next n requests to path answer status with body.
  void fail_next(const std::string& path, int n, int status, std::string body);
  // Every later team-search answers this, as it is.
  void set_search_answer(int status, std::string body);

  // The shared row of a meeting id, as stored.
  std::optional<nlohmann::json> shared_meeting(const std::string& id) const;
  std::vector<nlohmann::json> shared_meetings() const;
  // Workspaces by id: their names.
  std::map<std::string, std::string> workspaces() const;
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
  FakeResponse upsert_shared_meeting(const std::string& user, const FakeRequest& request);
  FakeResponse list_workspaces(const std::string& user) const;
  FakeResponse create_workspace(const std::string& user, const FakeRequest& request);
  FakeResponse team_search(const std::string& user, const FakeRequest& request) const;
  bool is_member(const std::string& workspace_id, const std::string& user) const;

  std::string anon_key_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> tokens_;
  std::vector<std::string> workspace_order_;
  std::map<std::string, Workspace> workspaces_;
  std::vector<std::string> shared_order_;
  std::map<std::string, nlohmann::json> shared_;
  std::map<std::string, size_t> counts_;
  std::map<std::string, Failure> failures_;
  std::optional<std::pair<int, std::string>> search_answer_;
  int next_workspace_ = 0;
  // Last, so its handler threads stop before the rows they use go.
  std::unique_ptr<FakeHttpServer> own_;
  FakeHttpServer* server_;
};

}  // namespace quil::testing
