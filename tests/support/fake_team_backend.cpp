#include "support/fake_team_backend.hpp"

#include <algorithm>
#include <variant>

#include "util/mail_domains.hpp"
#include "util/time.hpp"

namespace quil::testing {
namespace {

constexpr const char* kSharedMeetings = "/rest/v1/shared_meetings";
constexpr const char* kSharedComments = "/rest/v1/shared_comments";
constexpr const char* kWorkspaceSettings = "/rest/v1/workspace_settings";
constexpr const char* kSharedNotes = "/rest/v1/shared_notes";
constexpr const char* kListWorkspaces = "/rest/v1/rpc/list_my_workspaces";
constexpr const char* kCreateWorkspace = "/rest/v1/rpc/create_workspace_with_owner";
constexpr const char* kTeamSearch = "/functions/v1/team-search";
constexpr const char* kWorkspaceAutomations = "/rest/v1/workspace_automations";
constexpr const char* kWorkspaceDomains = "/rest/v1/workspace_domains";
constexpr const char* kAddDomain = "/rest/v1/rpc/add_workspace_domain";
constexpr const char* kJoinByDomain = "/rest/v1/rpc/join_workspace_by_domain";
constexpr const char* kListMembers = "/rest/v1/rpc/list_workspace_members";
constexpr const char* kInvite = "/rest/v1/rpc/invite_to_workspace";
constexpr const char* kListInvites = "/rest/v1/rpc/list_workspace_invites";
constexpr const char* kRevokeInvite = "/rest/v1/rpc/revoke_invite";
constexpr const char* kAcceptInvites = "/rest/v1/rpc/accept_pending_invites";
constexpr const char* kWorkspaceInvites = "/rest/v1/workspace_invites";
constexpr const char* kWorkspaceWatches = "/rest/v1/workspace_watches";
constexpr const char* kGlobalSignals = "/rest/v1/sentinel_signals_global";
// PostgREST's max-rows: no answer holds more rows, whatever limit asks.
constexpr size_t kMaxRows = 1000;
constexpr std::string_view kTablePrefix = "/rest/v1/";

const std::map<std::string, std::vector<std::string>>& table_columns() {
  static const std::map<std::string, std::vector<std::string>> columns = {
      {"shared_meetings",
       {"id", "workspace_id", "owner_user_id", "title", "date", "duration_sec", "notes_json", "transcript_json",
        "participants", "status", "shared_at", "has_video", "video_expires_at", "deleted_at"}},
      {"shared_comments",
       {"id", "shared_meeting_id", "author_user_id", "author_email", "anchor", "body", "created_at", "resolved_at",
        "resolved_by"}},
      {"workspace_settings", {"workspace_id", "retention_days", "deleted_hold_days", "enforce_auto_share", "updated_at"}},
      {"shared_notes", {"token", "meeting_id", "owner_id", "title", "content_md", "expires_at", "revoked", "created_at"}},
      {"workspace_automations",
       {"id", "workspace_id", "name", "prompt", "condition_json", "action_type", "action_config", "scope", "created_by",
        "created_at"}},
      {"workspace_domains", {"id", "workspace_id", "domain", "added_by", "created_at"}},
      {"workspace_invites", {"id", "workspace_id", "email", "role", "status", "created_at", "expires_at", "invited_by"}},
      {"workspace_watches",
       {"id", "workspace_id", "vertical", "topic", "watch_type", "enabled", "mal_id", "created_by", "created_at"}},
      {"sentinel_signals_global",
       {"id", "vertical", "topic", "signal_kind", "title", "body", "url", "language", "origin_user_id", "captured_at",
        "post_created_at", "updated_at"}},
  };
  return columns;
}

FakeResponse team_json(int status, const nlohmann::json& body) {
  return FakeResponse{.status = status, .body = body.dump()};
}

FakeResponse refused() {
  return team_json(403, {{"code", "42501"}, {"message", "new row violates row-level security policy"}});
}

FakeResponse unknown_column(const std::string& table, const std::string& column) {
  return team_json(400, {{"code", "42703"}, {"message", "column " + table + "." + column + " does not exist"}});
}

std::string text_of(const nlohmann::json& row, const char* member) {
  auto it = row.find(member);
  return it != row.end() && it->is_string() ? it->get<std::string>() : "";
}

// A value as an eq. filter compares it: strings as they are, the rest as JSON.
std::string filter_text(const nlohmann::json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t comma = text.find(','); ; comma = text.find(',', start)) {
    out.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// What a query asks of a table's rows.
struct Query {
  std::vector<std::pair<std::string, std::string>> equal;  // column, value
  std::vector<std::pair<std::string, std::string>> greater;  // column, value (gt.)
  std::optional<std::vector<std::string>> select;
  std::optional<std::pair<std::string, bool>> order;  // column, descending
  std::optional<size_t> limit;
  size_t offset = 0;
};

// The query of a request, or the error the server answers.
std::variant<Query, FakeResponse> query_of(const std::string& table, const FakeRequest& request,
                                           const std::vector<std::string>& columns) {
  const auto known = [&](const std::string& c) { return std::find(columns.begin(), columns.end(), c) != columns.end(); };
  Query q;
  for (const auto& [name, value] : request.params) {
    if (name == "on_conflict") continue;
    if (name == "select") {
      q.select = split_commas(value);
      for (const auto& c : *q.select) {
        if (!known(c)) return unknown_column(table, c);
      }
    } else if (name == "order") {
      const auto dot = value.rfind('.');
      const std::string column = value.substr(0, dot);
      if (!known(column)) return unknown_column(table, column);
      q.order = std::pair{column, dot != std::string::npos && value.substr(dot + 1) == "desc"};
    } else if (name == "limit") {
      q.limit = std::stoul(value);
    } else if (name == "offset") {
      q.offset = std::stoul(value);
    } else {
      if (!known(name)) return unknown_column(table, name);
      if (value.starts_with("gt.")) {
        q.greater.emplace_back(name, value.substr(3));
        continue;
      }
      if (!value.starts_with("eq.")) return team_json(400, {{"code", "PGRST100"}, {"message", "only eq. and gt. filters"}});
      q.equal.emplace_back(name, value.substr(3));
    }
  }
  return q;
}

// A number compares as a number with a gt. value, anything else as text.
bool greater_than(const nlohmann::json& value, const std::string& bound) {
  if (value.is_number_integer()) {
    try {
      return value.get<int64_t>() > std::stoll(bound);
    } catch (const std::exception&) {
      return false;
    }
  }
  return filter_text(value) > bound;
}

bool matches(const nlohmann::json& row, const Query& q) {
  return std::all_of(q.equal.begin(), q.equal.end(),
                     [&](const auto& filter) {
                       auto it = row.find(filter.first);
                       return it != row.end() && filter_text(*it) == filter.second;
                     }) &&
         std::all_of(q.greater.begin(), q.greater.end(), [&](const auto& filter) {
           auto it = row.find(filter.first);
           return it != row.end() && greater_than(*it, filter.second);
         });
}

nlohmann::json projected(const nlohmann::json& row, const Query& q) {
  if (!q.select) return row;
  nlohmann::json out = nlohmann::json::object();
  // A column the row was never given stays out, so a test can show the
  // client a reply without it.
  for (const auto& c : *q.select) {
    if (row.contains(c)) out[c] = row[c];
  }
  return out;
}

// Numbers compare as numbers, times as times, everything else as text.
bool sorts_before(const nlohmann::json& a, const nlohmann::json& b, const std::string& column) {
  const auto& na = a.contains(column) ? a.at(column) : nlohmann::json();
  const auto& nb = b.contains(column) ? b.at(column) : nlohmann::json();
  if (na.is_number_integer() && nb.is_number_integer()) return na.get<int64_t>() < nb.get<int64_t>();
  const std::string x = filter_text(a.value(column, nlohmann::json()));
  const std::string y = filter_text(b.value(column, nlohmann::json()));
  auto tx = util::parse_rfc3339(x);
  auto ty = util::parse_rfc3339(y);
  if (tx && ty) return *tx < *ty;
  return x < y;
}

bool wants_rows(const FakeRequest& request) {
  return request.header("Prefer").value_or("").find("return=representation") != std::string::npos;
}

// The answer to a write: the rows when asked for, else nothing.
FakeResponse written(const FakeRequest& request, int status, const nlohmann::json& rows) {
  if (wants_rows(request)) return team_json(status, rows);
  return FakeResponse{.status = status == 200 ? 204 : status, .body = "", .content_type = ""};
}

// A body's keys must name columns, as the real server's schema cache does.
std::optional<FakeResponse> unknown_body_key(const std::string& table, const nlohmann::json& body,
                                             const std::vector<std::string>& columns) {
  for (const auto& [key, value] : body.items()) {
    if (std::find(columns.begin(), columns.end(), key) == columns.end()) {
      return team_json(400, {{"code", "PGRST204"}, {"message", "Could not find the '" + key + "' column of '" + table + "'"}});
    }
  }
  return std::nullopt;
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
      clock_([] { return std::chrono::system_clock::now(); }),
      own_(host == nullptr ? std::make_unique<FakeHttpServer>() : nullptr),
      server_(host != nullptr ? host : own_.get()) {
  for (const std::string path : {kSharedMeetings, kSharedComments, kWorkspaceSettings, kSharedNotes, kListWorkspaces,
                                 kCreateWorkspace, kTeamSearch, kWorkspaceAutomations, kWorkspaceDomains, kAddDomain,
                                 kJoinByDomain, kListMembers, kInvite, kListInvites, kRevokeInvite, kAcceptInvites,
                                 kWorkspaceInvites, kWorkspaceWatches, kGlobalSignals}) {
    for (const std::string method : {"GET", "POST", "PATCH", "DELETE"}) {
      server_->on(method, path, [this, path](const FakeRequest& r) { return handle(path, r); });
    }
  }
}

void FakeTeamBackend::add_token(const std::string& token, const std::string& user_id, const std::string& email) {
  std::lock_guard guard(mutex_);
  tokens_[token] = user_id;
  if (!email.empty()) emails_[user_id] = email;
}

void FakeTeamBackend::add_workspace(const std::string& id, const std::string& name) {
  std::lock_guard guard(mutex_);
  if (!workspaces_.contains(id)) workspace_order_.push_back(id);
  workspaces_[id].name = name;
}

void FakeTeamBackend::add_member(const std::string& workspace_id, const std::string& user_id, const std::string& role) {
  std::lock_guard guard(mutex_);
  auto& members = workspaces_[workspace_id].members;
  for (auto& member : members) {
    if (member.user_id == user_id) {
      member.role = role;
      return;
    }
  }
  members.push_back({user_id, role});
}

void FakeTeamBackend::fail_next(const std::string& path, int n, int status, std::string body) {
  std::lock_guard guard(mutex_);
  failures_[path] = Failure{n, status, std::move(body)};
}

void FakeTeamBackend::set_search_answer(int status, std::string body) {
  std::lock_guard guard(mutex_);
  search_answer_ = {status, std::move(body)};
}

void FakeTeamBackend::set_read_answer(const std::string& table, int status, std::string body) {
  std::lock_guard guard(mutex_);
  read_answers_[table] = {status, std::move(body)};
}

void FakeTeamBackend::set_clock(Clock clock) {
  std::lock_guard guard(mutex_);
  clock_ = std::move(clock);
}

void FakeTeamBackend::drop_enforce_column() {
  std::lock_guard guard(mutex_);
  enforce_column_ = false;
}

void FakeTeamBackend::insert_row(const std::string& table, nlohmann::json row) {
  std::lock_guard guard(mutex_);
  tables_[table].push_back(std::move(row));
}

std::optional<nlohmann::json> FakeTeamBackend::shared_meeting(const std::string& id) const {
  std::lock_guard guard(mutex_);
  auto it = tables_.find("shared_meetings");
  if (it == tables_.end()) return std::nullopt;
  for (const auto& row : it->second) {
    if (text_of(row, "id") == id) return row;
  }
  return std::nullopt;
}

std::vector<nlohmann::json> FakeTeamBackend::shared_meetings() const { return rows("shared_meetings"); }

std::vector<nlohmann::json> FakeTeamBackend::rows(const std::string& table) const {
  std::lock_guard guard(mutex_);
  auto it = tables_.find(table);
  return it == tables_.end() ? std::vector<nlohmann::json>{} : it->second;
}

std::map<std::string, std::string> FakeTeamBackend::workspaces() const {
  std::lock_guard guard(mutex_);
  std::map<std::string, std::string> out;
  for (const auto& [id, workspace] : workspaces_) out[id] = workspace.name;
  return out;
}

std::string FakeTeamBackend::role_of(const std::string& workspace_id, const std::string& user_id) const {
  std::lock_guard guard(mutex_);
  auto it = workspaces_.find(workspace_id);
  if (it == workspaces_.end()) return "";
  for (const auto& member : it->second.members) {
    if (member.user_id == user_id) return member.role;
  }
  return "";
}

void FakeTeamBackend::remove_rows(const std::string& table, const std::string& column, const std::string& value) {
  std::lock_guard guard(mutex_);
  std::erase_if(tables_[table], [&](const nlohmann::json& row) { return text_of(row, column.c_str()) == value; });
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

bool FakeTeamBackend::is_admin(const std::string& workspace_id, const std::string& user) const {
  auto it = workspaces_.find(workspace_id);
  if (it == workspaces_.end()) return false;
  return std::any_of(it->second.members.begin(), it->second.members.end(), [&](const Member& m) {
    return m.user_id == user && (m.role == "owner" || m.role == "admin");
  });
}

const nlohmann::json* FakeTeamBackend::meeting_of(const nlohmann::json& comment) const {
  auto it = tables_.find("shared_meetings");
  if (it == tables_.end()) return nullptr;
  const std::string id = text_of(comment, "shared_meeting_id");
  for (const auto& row : it->second) {
    if (text_of(row, "id") == id) return &row;
  }
  return nullptr;
}

bool FakeTeamBackend::may_read(const std::string& table, const nlohmann::json& row, const std::string& user) const {
  if (table == "shared_meetings" || table == "workspace_settings" || table == "workspace_automations" ||
      table == "workspace_domains") {
    return is_member(text_of(row, "workspace_id"), user);
  }
  if (table == "shared_comments") {
    const auto* meeting = meeting_of(row);
    return meeting != nullptr && is_member(text_of(*meeting, "workspace_id"), user);
  }
  if (table == "workspace_watches") return is_member(text_of(row, "workspace_id"), user);
  if (table == "sentinel_signals_global") return true;  // the crawler's shared table: any signed-in user
  if (table == "workspace_invites") {
    auto email = emails_.find(user);
    return email != emails_.end() && text_of(row, "email") == email->second;
  }
  return text_of(row, "owner_id") == user;  // shared_notes
}

bool FakeTeamBackend::may_update(const std::string& table, const nlohmann::json& row, const std::string& user) const {
  if (table == "shared_meetings") {
    return text_of(row, "owner_user_id") == user || is_admin(text_of(row, "workspace_id"), user);
  }
  if (table == "shared_comments") {
    const auto* meeting = meeting_of(row);
    if (meeting == nullptr) return false;
    return text_of(row, "author_user_id") == user || text_of(*meeting, "owner_user_id") == user ||
           is_admin(text_of(*meeting, "workspace_id"), user);
  }
  if (table == "workspace_settings" || table == "workspace_automations" || table == "workspace_domains") {
    return is_admin(text_of(row, "workspace_id"), user);
  }
  if (table == "workspace_watches") return is_member(text_of(row, "workspace_id"), user);
  if (table == "sentinel_signals_global" || table == "workspace_invites") return false;
  return text_of(row, "owner_id") == user;  // shared_notes
}

bool FakeTeamBackend::may_delete(const std::string& table, const nlohmann::json& row, const std::string& user) const {
  if (table == "workspace_automations" || table == "workspace_domains") return is_admin(text_of(row, "workspace_id"), user);
  if (table == "workspace_watches") return is_member(text_of(row, "workspace_id"), user);
  if (table != "shared_comments") return false;
  const auto* meeting = meeting_of(row);
  return meeting != nullptr &&
         (text_of(row, "author_user_id") == user || is_admin(text_of(*meeting, "workspace_id"), user));
}

std::string FakeTeamBackend::created_now() {
  auto now = clock_();
  if (now <= last_created_) now = last_created_ + std::chrono::microseconds(1);
  last_created_ = now;
  return util::to_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(now));
}

FakeResponse FakeTeamBackend::handle(const std::string& path, const FakeRequest& request) {
  std::lock_guard guard(mutex_);
  ++counts_[path];
  if (request.header("apikey") != anon_key_) return team_json(401, {{"message", "No API key found in request"}});
  const std::string bearer = request.header("Authorization").value_or("");
  auto token = tokens_.find(bearer.starts_with("Bearer ") ? bearer.substr(7) : "");
  if (token == tokens_.end()) return team_json(401, {{"code", "PGRST301"}, {"message", "JWT expired"}});
  if (auto f = failures_.find(path); f != failures_.end() && f->second.left > 0) {
    --f->second.left;
    return FakeResponse{.status = f->second.status, .body = f->second.body};
  }
  const std::string& user = token->second;
  const std::string table = path.substr(kTablePrefix.size());
  if (table_columns().contains(table)) return handle_table(table, user, request);
  if (request.method != "POST") return team_json(405, {{"message", "method not allowed"}});
  if (path == kListWorkspaces) return list_workspaces(user);
  if (path == kCreateWorkspace) return create_workspace(user, request);
  if (path == kAddDomain) return add_domain(user, request);
  if (path == kJoinByDomain) return join_by_domain(user);
  if (path == kListMembers || path == kInvite || path == kListInvites || path == kRevokeInvite || path == kAcceptInvites) {
    return invitation_function(path, user, request);
  }
  return team_search(user, request);
}

FakeResponse FakeTeamBackend::handle_table(const std::string& table, const std::string& user,
                                           const FakeRequest& request) {
  std::vector<std::string> columns = table_columns().at(table);
  if (table == "workspace_settings" && !enforce_column_) std::erase(columns, "enforce_auto_share");
  auto parsed = query_of(table, request, columns);
  if (auto* error = std::get_if<FakeResponse>(&parsed)) return *error;
  const Query& q = std::get<Query>(parsed);
  auto& rows = tables_[table];

  if (request.method == "GET") {
    if (auto answer = read_answers_.find(table); answer != read_answers_.end()) {
      return FakeResponse{.status = answer->second.first, .body = answer->second.second};
    }
    std::vector<const nlohmann::json*> found;
    for (const auto& row : rows) {
      if (matches(row, q) && may_read(table, row, user)) found.push_back(&row);
    }
    if (q.order) {
      const auto& [column, descending] = *q.order;
      std::stable_sort(found.begin(), found.end(), [&, descending = descending](const auto* a, const auto* b) {
        return descending ? sorts_before(*b, *a, column) : sorts_before(*a, *b, column);
      });
    }
    nlohmann::json out = nlohmann::json::array();
    const size_t most = std::min(q.limit.value_or(kMaxRows), kMaxRows);
    for (size_t i = q.offset; i < found.size() && out.size() < most; ++i) {
      out.push_back(projected(*found[i], q));
    }
    return team_json(200, out);
  }
  if (request.method == "POST") {
    if (table == "shared_meetings") return upsert_shared_meeting(user, request);
    if (table == "workspace_settings") return upsert_settings(user, request);
    if (table == "shared_comments") return insert_comment(user, request);
    if (table == "workspace_automations") return insert_automation(user, request);
    if (table == "workspace_domains") return refused();  // only through add_workspace_domain
    if (table == "workspace_watches") return upsert_watch(user, request);
    if (table == "workspace_invites" || table == "sentinel_signals_global") return refused();
    return insert_note(user, request);
  }
  if (q.equal.empty()) return team_json(400, {{"code", "21000"}, {"message", "UPDATE and DELETE require a WHERE clause"}});
  nlohmann::json changed = nlohmann::json::array();
  if (request.method == "PATCH") {
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object()) return team_json(400, {{"message", "body is not an object"}});
    if (auto bad = unknown_body_key(table, body, columns)) return *bad;
    for (auto& row : rows) {
      if (!matches(row, q) || !may_read(table, row, user) || !may_update(table, row, user)) continue;
      for (const auto& [key, value] : body.items()) row[key] = value;
      changed.push_back(projected(row, q));
    }
    return written(request, 200, changed);
  }
  if (request.method == "DELETE") {
    std::erase_if(rows, [&](const nlohmann::json& row) {
      if (!matches(row, q) || !may_read(table, row, user) || !may_delete(table, row, user)) return false;
      changed.push_back(projected(row, q));
      return true;
    });
    return written(request, 200, changed);
  }
  return team_json(405, {{"message", "method not allowed"}});
}

FakeResponse FakeTeamBackend::upsert_shared_meeting(const std::string& user, const FakeRequest& request) {
  if (request.param("on_conflict") != "id") return team_json(400, {{"message", "on_conflict must name the key"}});
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("id")) return team_json(400, {{"message", "body is not a row"}});
  if (auto bad = unknown_body_key("shared_meetings", body, table_columns().at("shared_meetings"))) return *bad;
  const std::string id = text_of(body, "id");
  if (!is_member(text_of(body, "workspace_id"), user) || text_of(body, "owner_user_id") != user) return refused();
  auto& rows = tables_["shared_meetings"];
  auto existing = std::find_if(rows.begin(), rows.end(), [&](const auto& row) { return text_of(row, "id") == id; });
  if (existing != rows.end() && text_of(*existing, "owner_user_id") != user) return refused();
  if (existing == rows.end()) {
    rows.push_back(nlohmann::json::object());
    existing = rows.end() - 1;
  }
  for (auto& [name, value] : body.items()) (*existing)[name] = value;
  return FakeResponse{.status = 201, .body = ""};
}

FakeResponse FakeTeamBackend::upsert_settings(const std::string& user, const FakeRequest& request) {
  if (request.param("on_conflict") != "workspace_id") return team_json(400, {{"message", "on_conflict must name the key"}});
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("workspace_id")) return team_json(400, {{"message", "body is not a row"}});
  std::vector<std::string> columns = table_columns().at("workspace_settings");
  if (!enforce_column_) std::erase(columns, "enforce_auto_share");
  if (auto bad = unknown_body_key("workspace_settings", body, columns)) return *bad;
  const std::string workspace_id = text_of(body, "workspace_id");
  // Both the insert and the update of an upsert must pass the policy.
  if (!is_admin(workspace_id, user)) return refused();
  auto& rows = tables_["workspace_settings"];
  auto existing = std::find_if(rows.begin(), rows.end(),
                               [&](const auto& row) { return text_of(row, "workspace_id") == workspace_id; });
  if (existing == rows.end()) {
    rows.push_back({{"workspace_id", workspace_id}, {"retention_days", nullptr}, {"deleted_hold_days", 30}});
    if (enforce_column_) rows.back()["enforce_auto_share"] = nullptr;
    existing = rows.end() - 1;
  }
  for (auto& [name, value] : body.items()) (*existing)[name] = value;
  return FakeResponse{.status = 201, .body = ""};
}

FakeResponse FakeTeamBackend::insert_comment(const std::string& user, const FakeRequest& request) {
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object()) return team_json(400, {{"message", "body is not a row"}});
  if (auto bad = unknown_body_key("shared_comments", body, table_columns().at("shared_comments"))) return *bad;
  for (const char* required : {"shared_meeting_id", "author_user_id", "author_email", "anchor", "body"}) {
    if (!body.contains(required) || body[required].is_null()) {
      return team_json(400, {{"code", "23502"}, {"message", std::string("null value in column \"") + required + "\""}});
    }
  }
  const auto* meeting = meeting_of(body);
  if (text_of(body, "author_user_id") != user || meeting == nullptr || text_of(*meeting, "status") != "active" ||
      !is_member(text_of(*meeting, "workspace_id"), user)) {
    return refused();
  }
  body["id"] = "cmt-" + std::to_string(++next_id_);
  body["created_at"] = created_now();
  body["resolved_at"] = nullptr;
  body["resolved_by"] = nullptr;
  tables_["shared_comments"].push_back(body);
  return written(request, 201, nlohmann::json::array({body}));
}

FakeResponse FakeTeamBackend::insert_note(const std::string& user, const FakeRequest& request) {
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body["token"].is_string()) return team_json(400, {{"message", "body is not a row"}});
  if (auto bad = unknown_body_key("shared_notes", body, table_columns().at("shared_notes"))) return *bad;
  if (text_of(body, "owner_id") != user) return refused();
  const std::string token = body["token"].get<std::string>();
  auto& rows = tables_["shared_notes"];
  if (std::any_of(rows.begin(), rows.end(), [&](const auto& row) { return text_of(row, "token") == token; })) {
    return team_json(409, {{"code", "23505"}, {"message", "duplicate key value violates unique constraint"}});
  }
  body["created_at"] = created_now();
  rows.push_back(body);
  server_->on("GET", "/s/" + token, [this, token](const FakeRequest&) {
    std::lock_guard guard(mutex_);
    return share_page(token);
  });
  return written(request, 201, nlohmann::json::array({body}));
}

FakeResponse FakeTeamBackend::insert_automation(const std::string& user, const FakeRequest& request) {
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object()) return team_json(400, {{"message", "body is not a row"}});
  if (auto bad = unknown_body_key("workspace_automations", body, table_columns().at("workspace_automations"))) return *bad;
  for (const char* required : {"workspace_id", "name", "prompt", "scope", "created_by"}) {
    if (!body.contains(required) || body[required].is_null()) {
      return team_json(400, {{"code", "23502"}, {"message", std::string("null value in column \"") + required + "\""}});
    }
  }
  if (text_of(body, "created_by") != user || !is_admin(text_of(body, "workspace_id"), user)) return refused();
  body["id"] = "wa-" + std::to_string(++next_id_);
  body["created_at"] = created_now();
  if (!body.contains("condition_json")) body["condition_json"] = nlohmann::json::object();
  if (!body.contains("action_config")) body["action_config"] = nlohmann::json::object();
  if (!body.contains("action_type")) body["action_type"] = "insight";
  tables_["workspace_automations"].push_back(body);
  return written(request, 201, nlohmann::json::array({body}));
}

std::string FakeTeamBackend::domain_of(const std::string& user) const {
  auto it = emails_.find(user);
  if (it == emails_.end()) return "";
  const auto at = it->second.rfind('@');
  return at == std::string::npos ? "" : it->second.substr(at + 1);
}

// The procedure raises its codes as the database does: 400 with P0001 and
// the code as the message.
FakeResponse FakeTeamBackend::add_domain(const std::string& user, const FakeRequest& request) {
  const auto raise = [](const char* code) { return team_json(400, {{"code", "P0001"}, {"message", code}}); };
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body["p_domain"].is_string() || !body["p_workspace_id"].is_string()) {
    return team_json(400, {{"message", "p_domain and p_workspace_id are required"}});
  }
  const std::string domain = body["p_domain"].get<std::string>();
  const std::string workspace_id = body["p_workspace_id"].get<std::string>();
  if (!is_admin(workspace_id, user)) return raise("admin_required");
  const bool plain = !domain.empty() && domain.find('.') != std::string::npos && domain.find('@') == std::string::npos &&
                     domain.find(' ') == std::string::npos && !domain.starts_with('.') && !domain.ends_with('.');
  if (!plain) return raise("invalid_domain");
  if (util::is_personal_mail_domain(domain)) return raise("free_email_domain");
  const auto& members = workspaces_.at(workspace_id).members;
  if (std::none_of(members.begin(), members.end(), [&](const Member& m) { return domain_of(m.user_id) == domain; })) {
    return raise("no_member_with_domain");
  }
  auto& rows = tables_["workspace_domains"];
  if (std::any_of(rows.begin(), rows.end(), [&](const auto& row) {
        return text_of(row, "workspace_id") == workspace_id && text_of(row, "domain") == domain;
      })) {
    return team_json(409, {{"code", "23505"}, {"message", "duplicate key value violates unique constraint"}});
  }
  rows.push_back({{"id", "dom-" + std::to_string(++next_id_)},
                  {"workspace_id", workspace_id},
                  {"domain", domain},
                  {"added_by", user},
                  {"created_at", created_now()}});
  return team_json(200, rows.back()["id"]);
}

FakeResponse FakeTeamBackend::join_by_domain(const std::string& user) {
  const std::string domain = domain_of(user);
  nlohmann::json joined = nlohmann::json::array();
  for (const auto& row : tables_["workspace_domains"]) {
    const std::string workspace_id = text_of(row, "workspace_id");
    if (domain.empty() || text_of(row, "domain") != domain || is_member(workspace_id, user)) continue;
    workspaces_[workspace_id].members.push_back({user, "member"});
    joined.push_back(workspace_id);
  }
  return team_json(200, joined);
}

FakeResponse FakeTeamBackend::upsert_watch(const std::string& user, const FakeRequest& request) {
  if (request.param("on_conflict") != "workspace_id,vertical,topic") {
    return team_json(400, {{"message", "on_conflict must name the key"}});
  }
  if (request.header("Prefer").value_or("").find("resolution=merge-duplicates") == std::string::npos) {
    return team_json(409, {{"code", "23505"}, {"message", "duplicate key value violates unique constraint"}});
  }
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object()) return team_json(400, {{"message", "body is not a row"}});
  if (auto bad = unknown_body_key("workspace_watches", body, table_columns().at("workspace_watches"))) return *bad;
  const std::string workspace_id = text_of(body, "workspace_id");
  if (!is_member(workspace_id, user) || text_of(body, "created_by") != user) return refused();
  auto& rows = tables_["workspace_watches"];
  auto existing = std::find_if(rows.begin(), rows.end(), [&](const auto& row) {
    return text_of(row, "workspace_id") == workspace_id && text_of(row, "vertical") == text_of(body, "vertical") &&
           text_of(row, "topic") == text_of(body, "topic");
  });
  if (existing == rows.end()) {
    rows.push_back({{"id", ++next_id_}, {"enabled", true}, {"mal_id", nullptr}, {"created_at", created_now()}});
    existing = rows.end() - 1;
  }
  for (auto& [name, value] : body.items()) (*existing)[name] = value;
  return FakeResponse{.status = 201, .body = "", .content_type = ""};
}

// The server functions of members and invitations; a caller who may not
// raises as the database does (400 P0001 with the code as the message).
FakeResponse FakeTeamBackend::invitation_function(const std::string& path, const std::string& user,
                                                  const FakeRequest& request) {
  const auto raise = [](const char* code) { return team_json(400, {{"code", "P0001"}, {"message", code}}); };
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object()) return team_json(400, {{"message", "body is not an object"}});
  auto& invites = tables_["workspace_invites"];
  if (path == kListMembers) {
    const std::string workspace_id = text_of(body, "p_workspace_id");
    if (!is_member(workspace_id, user)) return team_json(403, {{"code", "42501"}, {"message", "not a member"}});
    nlohmann::json out = nlohmann::json::array();
    for (const auto& member : workspaces_.at(workspace_id).members) {
      auto email = emails_.find(member.user_id);
      out.push_back({{"user_id", member.user_id}, {"email", email == emails_.end() ? "" : email->second},
                     {"role", member.role}, {"joined_at", "2026-01-05T09:00:00+00:00"}});
    }
    return team_json(200, out);
  }
  if (path == kInvite) {
    const std::string workspace_id = text_of(body, "p_workspace_id");
    if (!is_admin(workspace_id, user)) return raise("admin_required");
    const std::string role = text_of(body, "p_role");
    if (role != "member" && role != "admin" && role != "guest") return raise("invalid_role");
    const std::string id = "inv-" + std::to_string(++next_id_);
    const std::string now = created_now();
    invites.push_back({{"id", id}, {"workspace_id", workspace_id}, {"email", text_of(body, "p_email")}, {"role", role},
                       {"status", "pending"}, {"created_at", now}, {"expires_at", "2099-01-01T00:00:00+00:00"},
                       {"invited_by", user}});
    return team_json(200, id);
  }
  if (path == kListInvites) {
    const std::string workspace_id = text_of(body, "p_workspace_id");
    if (!is_admin(workspace_id, user)) return raise("admin_required");
    nlohmann::json out = nlohmann::json::array();
    for (const auto& row : invites) {
      if (text_of(row, "workspace_id") == workspace_id) out.push_back(row);
    }
    return team_json(200, out);
  }
  if (path == kRevokeInvite) {
    for (auto& row : invites) {
      if (text_of(row, "id") != text_of(body, "p_invite_id")) continue;
      if (!is_admin(text_of(row, "workspace_id"), user)) return raise("admin_required");
      if (text_of(row, "status") == "pending") row["status"] = "revoked";
    }
    return FakeResponse{.status = 204, .body = "", .content_type = ""};
  }
  // accept_pending_invites: every pending invitation to the caller's address.
  auto email = emails_.find(user);
  int64_t joined = 0;
  for (auto& row : invites) {
    if (email == emails_.end() || text_of(row, "email") != email->second || text_of(row, "status") != "pending") continue;
    row["status"] = "accepted";
    auto& members = workspaces_[text_of(row, "workspace_id")].members;
    if (std::none_of(members.begin(), members.end(), [&](const Member& m) { return m.user_id == user; })) {
      members.push_back({user, text_of(row, "role")});
      ++joined;
    }
  }
  return team_json(200, joined);
}

FakeResponse FakeTeamBackend::share_page(const std::string& token) const {
  const auto text = [](int status, std::string body, const char* type = "text/plain") {
    return FakeResponse{.status = status, .body = std::move(body), .content_type = type};
  };
  auto it = tables_.find("shared_notes");
  if (it == tables_.end()) return text(404, "not found");
  for (const auto& row : it->second) {
    if (text_of(row, "token") != token) continue;
    if (row.value("revoked", false)) return text(410, "revoked");
    auto expires = util::parse_rfc3339(text_of(row, "expires_at"));
    if (!expires || clock_() > *expires) return text(410, "expired");
    return text(200, text_of(row, "content_md"), "text/markdown; charset=utf-8");
  }
  return text(404, "not found");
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
  return team_json(200, out);
}

FakeResponse FakeTeamBackend::create_workspace(const std::string& user, const FakeRequest& request) {
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("p_name") || !body["p_name"].is_string()) {
    return team_json(400, {{"message", "p_name is required"}});
  }
  const std::string id = "ws-new-" + std::to_string(++next_workspace_);
  workspace_order_.push_back(id);
  workspaces_[id] = Workspace{body["p_name"].get<std::string>(), {{user, "owner"}}};
  return team_json(200, id);
}

FakeResponse FakeTeamBackend::team_search(const std::string& user, const FakeRequest& request) const {
  if (search_answer_) return FakeResponse{.status = search_answer_->first, .body = search_answer_->second};
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body["query"].is_string() || !body["workspace_id"].is_string()) {
    return team_json(400, {{"message", "query and workspace_id are required"}});
  }
  const std::string workspace_id = body["workspace_id"].get<std::string>();
  if (!is_member(workspace_id, user)) return team_json(403, {{"message", "not a member of this workspace"}});
  const std::string query = body["query"].get<std::string>();
  nlohmann::json hits = nlohmann::json::array();
  auto it = tables_.find("shared_meetings");
  if (it == tables_.end()) return team_json(200, {{"hits", hits}});
  for (const auto& row : it->second) {
    if (text_of(row, "workspace_id") != workspace_id || text_of(row, "status") != "active") continue;
    auto excerpt = excerpt_of(row, query);
    if (!excerpt) continue;
    nlohmann::json hit = {
        {"meeting_id", text_of(row, "id")}, {"title", text_of(row, "title")}, {"excerpt", *excerpt}, {"score", 0.5}};
    if (row.contains("date") && row["date"].is_string()) hit["date"] = row["date"];
    hits.push_back(std::move(hit));
  }
  return team_json(200, {{"hits", hits}});
}

}  // namespace quil::testing
