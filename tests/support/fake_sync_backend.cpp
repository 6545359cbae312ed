#include "support/fake_sync_backend.hpp"

#include <algorithm>
#include <thread>

namespace quil::testing {
namespace {

std::string key_of(const std::string& table) {
  if (table == "notes") return "meeting_id";
  if (table == "segments") return "sync_id";
  return "id";
}

std::string text_of(const nlohmann::json& row, const std::string& member) {
  auto it = row.find(member);
  if (it == row.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// "op.value" of a filter parameter.
std::pair<std::string, std::string> split_op(const std::string& filter) {
  const size_t dot = filter.find('.');
  if (dot == std::string::npos) return {filter, ""};
  return {filter.substr(0, dot), filter.substr(dot + 1)};
}

// The items of "(a.gt.x,b.gt."y")": column, operator, value (quotes removed).
struct Condition {
  std::string column, op, value;
};
std::vector<Condition> parse_or(const std::string& text) {
  std::vector<Condition> out;
  if (text.size() < 2 || text.front() != '(' || text.back() != ')') return out;
  const std::string inner = text.substr(1, text.size() - 2);
  size_t i = 0;
  while (i < inner.size()) {
    Condition c;
    size_t dot = inner.find('.', i);
    c.column = inner.substr(i, dot - i);
    size_t dot2 = inner.find('.', dot + 1);
    c.op = inner.substr(dot + 1, dot2 - dot - 1);
    i = dot2 + 1;
    if (i < inner.size() && inner[i] == '"') {
      ++i;
      while (i < inner.size() && inner[i] != '"') {
        if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
        c.value += inner[i++];
      }
      ++i;  // closing quote
    } else {
      while (i < inner.size() && inner[i] != ',') c.value += inner[i++];
    }
    if (i < inner.size() && inner[i] == ',') ++i;
    out.push_back(std::move(c));
  }
  return out;
}

// As in SQL, a missing or null value satisfies no comparison.
bool holds(const nlohmann::json& row, const Condition& c) {
  if (auto it = row.find(c.column); it == row.end() || it->is_null()) return false;
  const std::string v = text_of(row, c.column);
  if (c.op == "gt") return v > c.value;
  if (c.op == "gte") return v >= c.value;
  if (c.op == "eq") return v == c.value;
  if (c.op == "neq") return v != c.value;
  return false;
}

FakeResponse json_answer(int status, const nlohmann::json& body) {
  return FakeResponse{.status = status, .body = body.dump()};
}

}  // namespace

FakeSyncBackend::FakeSyncBackend(FakeHttpServer* host)
    : own_(host == nullptr ? std::make_unique<FakeHttpServer>() : nullptr), server_(host != nullptr ? host : own_.get()) {
  for (const std::string table : {"meetings", "notes", "segments"}) {
    for (const std::string method : {"GET", "POST", "PATCH", "DELETE"}) {
      server_->on(method, "/rest/v1/" + table, [this, table](const FakeRequest& r) { return handle(table, r); });
    }
  }
}

void FakeSyncBackend::add_token(const std::string& token, const std::string& user_id) {
  std::lock_guard guard(mutex_);
  tokens_[token] = user_id;
}

void FakeSyncBackend::set_latency(std::chrono::milliseconds latency) {
  std::lock_guard guard(mutex_);
  latency_ = latency;
}

void FakeSyncBackend::fail_writes(const std::string& table, int n, int status, std::string body) {
  std::lock_guard guard(mutex_);
  failures_[table] = Failure{n, status, std::move(body)};
}

std::vector<nlohmann::json> FakeSyncBackend::rows(const std::string& table) const {
  std::lock_guard guard(mutex_);
  std::vector<nlohmann::json> out;
  if (auto it = tables_.find(table); it != tables_.end()) {
    for (const auto& [key, row] : it->second) out.push_back(row);
  }
  return out;
}

void FakeSyncBackend::put_row(const std::string& table, nlohmann::json row) {
  std::lock_guard guard(mutex_);
  const std::string key = text_of(row, key_of(table));
  tables_[table][key] = std::move(row);
}

void FakeSyncBackend::erase_row(const std::string& table, const std::string& key) {
  std::lock_guard guard(mutex_);
  tables_[table].erase(key);
}

size_t FakeSyncBackend::count(const std::string& method, const std::string& table) const {
  std::lock_guard guard(mutex_);
  auto it = counts_.find(method + " " + table);
  return it == counts_.end() ? 0 : it->second;
}

FakeResponse FakeSyncBackend::handle(const std::string& table, const FakeRequest& request) {
  std::chrono::milliseconds latency;
  {
    std::lock_guard guard(mutex_);
    latency = latency_;
  }
  if (latency.count() > 0) std::this_thread::sleep_for(latency);
  std::lock_guard guard(mutex_);
  ++counts_[request.method + " " + table];
  if (!request.header("apikey")) return json_answer(401, {{"message", "No API key found in request"}});
  const std::string bearer = request.header("Authorization").value_or("");
  auto token = tokens_.find(bearer.starts_with("Bearer ") ? bearer.substr(7) : "");
  if (token == tokens_.end()) return json_answer(401, {{"code", "PGRST301"}, {"message", "JWT invalid"}});
  const std::string& user = token->second;
  const std::string key = key_of(table);
  auto& rows = tables_[table];
  // Row-level security as the real tables have it: a meetings row is its
  // user_id's; a notes or segments row is its own user_id's when it has
  // one, else its meeting's owner's.
  auto owner_of = [this, &table](const nlohmann::json& row) {
    if (auto it = row.find("user_id"); it != row.end() && it->is_string()) return it->get<std::string>();
    if (table == "meetings") return std::string();
    auto meetings = tables_.find("meetings");
    if (meetings == tables_.end()) return std::string();
    auto meeting = meetings->second.find(text_of(row, "meeting_id"));
    return meeting == meetings->second.end() ? std::string() : text_of(meeting->second, "user_id");
  };

  if (request.method != "GET") {
    if (auto f = failures_.find(table); f != failures_.end() && f->second.left > 0) {
      --f->second.left;
      return FakeResponse{.status = f->second.status, .body = f->second.body};
    }
  }
  if (request.method == "POST") {
    if (request.param("on_conflict") != key) return json_answer(400, {{"message", "on_conflict must name the key"}});
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object()) return json_answer(400, {{"message", "body is not an object"}});
    const std::string id = text_of(body, key);
    auto existing = rows.find(id);
    // Stored exactly as sent: nothing is stamped on the row.
    nlohmann::json row = existing == rows.end() ? nlohmann::json::object() : existing->second;
    if (existing != rows.end() && owner_of(existing->second) != user) return json_answer(403, {{"code", "42501"}});
    for (auto& [name, value] : body.items()) row[name] = value;
    if (owner_of(row) != user) {
      return json_answer(403, {{"code", "42501"}, {"message", "new row violates row-level security policy"}});
    }
    rows[id] = std::move(row);
    return FakeResponse{.status = 201, .body = ""};
  }

  // Filters of the query: "<column>=<op>.<value>" plus or=(...).
  std::vector<Condition> filters;
  std::vector<Condition> any_of;
  std::string order;
  size_t limit = SIZE_MAX;
  for (const auto& [name, value] : request.params) {
    if (name == "select" || name == "on_conflict") continue;
    if (name == "order") {
      order = value;
    } else if (name == "limit") {
      limit = std::stoul(value);
    } else if (name == "or") {
      any_of = parse_or(value);
      if (any_of.empty()) return json_answer(400, {{"message", "bad or filter"}});
    } else {
      auto [op, v] = split_op(value);
      filters.push_back({name, op, v});
    }
  }
  auto matches = [&](const nlohmann::json& row) {
    if (owner_of(row) != user) return false;
    for (const Condition& c : filters) {
      if (!holds(row, c)) return false;
    }
    if (!any_of.empty()) {
      return std::any_of(any_of.begin(), any_of.end(), [&](const Condition& c) { return holds(row, c); });
    }
    return true;
  };

  if (request.method == "PATCH") {
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object()) return json_answer(400, {{"message", "body is not an object"}});
    // As PostgREST: with return=representation the changed rows come
    // back, an empty array when the filter matched none.
    nlohmann::json changed = nlohmann::json::array();
    for (auto& [id, row] : rows) {
      if (!matches(row)) continue;
      for (auto& [name, value] : body.items()) row[name] = value;
      changed.push_back(row);
    }
    if (request.header("Prefer").value_or("").find("return=representation") != std::string::npos) {
      return json_answer(200, changed);
    }
    return FakeResponse{.status = 204, .body = ""};
  }
  if (request.method == "DELETE") {
    std::erase_if(rows, [&](const auto& entry) { return matches(entry.second); });
    return FakeResponse{.status = 204, .body = ""};
  }
  // GET: the first `limit` matches in (updated_at, key) order, without
  // sorting every match (the catch-up benchmark reads 100,000 rows).
  if (order != "updated_at.asc," + key + ".asc" && !order.empty()) {
    return json_answer(400, {{"message", "unsupported order " + order}});
  }
  using Ranked = std::pair<std::pair<std::string, std::string>, const nlohmann::json*>;
  std::vector<Ranked> found;
  for (const auto& [id, row] : rows) {
    if (matches(row)) found.push_back({{text_of(row, "updated_at"), id}, &row});
  }
  const size_t kept = std::min(limit, found.size());
  std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(kept), found.end(),
                    [](const Ranked& a, const Ranked& b) { return a.first < b.first; });
  nlohmann::json page = nlohmann::json::array();
  for (size_t i = 0; i < kept; ++i) page.push_back(*found[i].second);
  return json_answer(200, page);
}

}  // namespace quil::testing
