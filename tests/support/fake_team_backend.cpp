#include "support/fake_team_backend.hpp"

#include <algorithm>

namespace quil::testing {
namespace {

constexpr const char* kSharedMeetings = "/rest/v1/shared_meetings";
constexpr const char* kListWorkspaces = "/rest/v1/rpc/list_my_workspaces";
constexpr const char* kCreateWorkspace = "/rest/v1/rpc/create_workspace_with_owner";
constexpr const char* kTeamSearch = "/functions/v1/team-search";

FakeResponse json_answer(int status, const nlohmann::json& body) {
  return FakeResponse{.status = status, .body = body.dump()};
}

FakeResponse refused() {
  return json_answer(403, {{"code", "42501"}, {"message", "new row violates row-level security policy"}});
}

std::string text_of(const nlohmann::json& row, const char* member) {
  auto it = row.find(member);
  return it != row.end() && it->is_string() ? it->get<std::string>() : "";
}

// The first text of the row that holds the query: a transcript line, a
// notes line, or the title.
std::optional<std::string> excerpt_of(const nlohmann::json& row, const std::string& query) {
  auto holds = [&](const std::string& text) { return text.find(query) != std::string::npos; };
  if (auto segments = row.find("transcript_json"); segments != row.end() && segments->is_array()) {
    for (const auto& segment : *segments) {
      if (holds(text_of(segment, "text"))) return text_of(segment, "text");
    }
  }
  if (auto notes = row.find("notes_json"); notes != row.end() && notes->is_object()) {
    for (const auto& [field, value] : notes->items()) {
      if (!value.is_array()) continue;
      for (const auto& line : value) {
        if (line.is_string() && holds(line.get<std::string>())) return line.get<std::string>();
      }
    }
  }
  if (holds(text_of(row, "title"))) return text_of(row, "title");
  return std::nullopt;
}

}  // namespace

FakeTeamBackend::FakeTeamBackend(FakeHttpServer* host, std::string anon_key)
    : anon_key_(std::move(anon_key)),
      own_(host == nullptr ? std::make_unique<FakeHttpServer>() : nullptr),
      server_(host != nullptr ? host : own_.get()) {
  for (const std::string path : {kSharedMeetings, kListWorkspaces, kCreateWorkspace, kTeamSearch}) {
    for (const std::string method : {"GET", "POST", "PATCH", "DELETE"}) {
      server_->on(method, path, [this, path](const FakeRequest& r) { return handle(path, r); });
    }
  }
}

void FakeTeamBackend::add_token(const std::string& token, const std::string& user_id) {
  std::lock_guard guard(mutex_);
  tokens_[token] = user_id;
}

void FakeTeamBackend::add_workspace(const std::string& id, const std::string& name) {
  std::lock_guard guard(mutex_);
  if (!workspaces_.contains(id)) workspace_order_.push_back(id);
  workspaces_[id].name = name;
}

void FakeTeamBackend::add_member(const std::string& workspace_id, const std::string& user_id, const std::string& role) {
  std::lock_guard guard(mutex_);
  workspaces_[workspace_id].members.push_back({user_id, role});
}

void FakeTeamBackend::fail_next(const std::string& path, int n, int status, std::string body) {
  std::lock_guard guard(mutex_);
  failures_[path] = Failure{n, status, std::move(body)};
}

void FakeTeamBackend::set_search_answer(int status, std::string body) {
  std::lock_guard guard(mutex_);
  search_answer_ = {status, std::move(body)};
}

std::optional<nlohmann::json> FakeTeamBackend::shared_meeting(const std::string& id) const {
  std::lock_guard guard(mutex_);
  auto it = shared_.find(id);
  if (it == shared_.end()) return std::nullopt;
  return it->second;
}

std::vector<nlohmann::json> FakeTeamBackend::shared_meetings() const {
  std::lock_guard guard(mutex_);
  std::vector<nlohmann::json> out;
  for (const auto& id : shared_order_) out.push_back(shared_.at(id));
  return out;
}

std::map<std::string, std::string> FakeTeamBackend::workspaces() const {
  std::lock_guard guard(mutex_);
  std::map<std::string, std::string> out;
  for (const auto& [id, workspace] : workspaces_) out[id] = workspace.name;
  return out;
}

size_t FakeTeamBackend::count(const std::string& path) const {
  std::lock_guard guard(mutex_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

bool FakeTeamBackend::is_member(const std::string& workspace_id, const std::string& user) const {
  auto it = workspaces_.find(workspace_id);
  if (it == workspaces_.end()) return false;
  return std::any_of(it->second.members.begin(), it->second.members.end(),
                     [&](const Member& m) { return m.user_id == user; });
}

FakeResponse FakeTeamBackend::handle(const std::string& path, const FakeRequest& request) {
  std::lock_guard guard(mutex_);
  ++counts_[path];
  if (request.header("apikey") != anon_key_) {
    return json_answer(401, {{"message", "No API key found in request"}});
  }
  const std::string bearer = request.header("Authorization").value_or("");
  auto token = tokens_.find(bearer.starts_with("Bearer ") ? bearer.substr(7) : "");
  if (token == tokens_.end()) return json_answer(401, {{"code", "PGRST301"}, {"message", "JWT expired"}});
  if (auto f = failures_.find(path); f != failures_.end() && f->second.left > 0) {
    --f->second.left;
    return FakeResponse{.status = f->second.status, .body = f->second.body};
  }
  if (request.method != "POST") return json_answer(405, {{"message", "method not allowed"}});
  const std::string& user = token->second;
  if (path == kSharedMeetings) return upsert_shared_meeting(user, request);
  if (path == kListWorkspaces) return list_workspaces(user);
  if (path == kCreateWorkspace) return create_workspace(user, request);
  return team_search(user, request);
}

FakeResponse FakeTeamBackend::upsert_shared_meeting(const std::string& user, const FakeRequest& request) {
  if (request.param("on_conflict") != "id") return json_answer(400, {{"message", "on_conflict must name the key"}});
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("id")) return json_answer(400, {{"message", "body is not a row"}});
  const std::string id = text_of(body, "id");
  if (!is_member(text_of(body, "workspace_id"), user) || text_of(body, "owner_user_id") != user) return refused();
  auto existing = shared_.find(id);
  if (existing != shared_.end() && text_of(existing->second, "owner_user_id") != user) return refused();
  if (existing == shared_.end()) {
    shared_order_.push_back(id);
    shared_[id] = nlohmann::json::object();
  }
  for (auto& [name, value] : body.items()) shared_[id][name] = value;
  return FakeResponse{.status = 201, .body = ""};
}

FakeResponse FakeTeamBackend::list_workspaces(const std::string& user) const {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& id : workspace_order_) {
    const auto& workspace = workspaces_.at(id);
    for (const auto& member : workspace.members) {
      if (member.user_id != user) continue;
      out.push_back(
          {{"id", id}, {"name", workspace.name}, {"role", member.role}, {"joined_at", "2026-01-05T09:00:00+00:00"}});
    }
  }
  return json_answer(200, out);
}

FakeResponse FakeTeamBackend::create_workspace(const std::string& user, const FakeRequest& request) {
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("p_name") || !body["p_name"].is_string()) {
    return json_answer(400, {{"message", "p_name is required"}});
  }
  const std::string id = "ws-new-" + std::to_string(++next_workspace_);
  workspace_order_.push_back(id);
  workspaces_[id] = Workspace{body["p_name"].get<std::string>(), {{user, "owner"}}};
  return json_answer(200, id);
}

FakeResponse FakeTeamBackend::team_search(const std::string& user, const FakeRequest& request) const {
  if (search_answer_) return FakeResponse{.status = search_answer_->first, .body = search_answer_->second};
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body["query"].is_string() || !body["workspace_id"].is_string()) {
    return json_answer(400, {{"message", "query and workspace_id are required"}});
  }
  const std::string workspace_id = body["workspace_id"].get<std::string>();
  if (!is_member(workspace_id, user)) return json_answer(403, {{"message", "not a member of this workspace"}});
  const std::string query = body["query"].get<std::string>();
  nlohmann::json hits = nlohmann::json::array();
  for (const auto& id : shared_order_) {
    const auto& row = shared_.at(id);
    if (text_of(row, "workspace_id") != workspace_id || text_of(row, "status") != "active") continue;
    auto excerpt = excerpt_of(row, query);
    if (!excerpt) continue;
    nlohmann::json hit = {{"meeting_id", id}, {"title", text_of(row, "title")}, {"excerpt", *excerpt}, {"score", 0.5}};
    if (row.contains("date") && row["date"].is_string()) hit["date"] = row["date"];
    hits.push_back(std::move(hit));
  }
  return json_answer(200, {{"hits", hits}});
}

}  // namespace quil::testing
