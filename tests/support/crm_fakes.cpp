#include "support/crm_fakes.hpp"

#include <chrono>
#include <condition_variable>
#include <fmt/format.h>
#include <utility>

namespace quil::testing {
namespace {

FakeResponse crm_fake_json(const nlohmann::json& body, int status = 200) { return {.status = status, .body = body.dump()}; }

std::optional<nlohmann::json> crm_fake_parse(const std::string& body) {
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// The literal of "... Email = '<literal>' LIMIT 1" with \\ and \' read back.
std::string crm_fake_soql_email(const std::string& soql) {
  const std::string head = "SELECT Id FROM Contact WHERE Email = '";
  if (!soql.starts_with(head)) return "";
  std::string out;
  for (size_t i = head.size(); i < soql.size(); ++i) {
    if (soql[i] == '\\' && i + 1 < soql.size()) {
      out += soql[++i];
    } else if (soql[i] == '\'') {
      return soql.substr(i) == "' LIMIT 1" ? out : "";
    } else {
      out += soql[i];
    }
  }
  return "";
}

}  // namespace

std::optional<FakeResponse> CrmFailures::take() {
  std::lock_guard lock(mutex);
  if (queued.empty()) return std::nullopt;
  FakeResponse answer = queued.front();
  queued.erase(queued.begin());
  return answer;
}

void CrmFailures::add(FakeResponse answer, int times) {
  std::lock_guard lock(mutex);
  for (int i = 0; i < times; ++i) queued.push_back(answer);
}

// ---------------------------------------------------------------------------

struct LinearFake::State {
  mutable std::mutex mutex;
  std::vector<nlohmann::json> teams;
  std::vector<nlohmann::json> users;
  std::vector<nlohmann::json> issues;
  std::map<std::string, size_t> counts;
};

LinearFake::LinearFake(std::string key) : key_(std::move(key)), state_(std::make_shared<State>()) {
  server.on("POST", "/graphql", [state = state_, failures = failures_, key = key_](const FakeRequest& r) {
    if (r.header("Authorization").value_or("") != key) {
      return crm_fake_json({{"errors", {{{"message", "Authentication required, not authenticated"}}}}}, 401);
    }
    if (auto failure = failures->take()) return *failure;
    auto body = crm_fake_parse(r.body);
    if (!body || !body->contains("query") || !(*body)["query"].is_string()) {
      return crm_fake_json({{"errors", {{{"message", "Must provide query string."}}}}}, 400);
    }
    const std::string query = (*body)["query"];
    std::lock_guard lock(state->mutex);
    if (query.find("issueCreate") != std::string::npos) {
      ++state->counts["issueCreate"];
      const nlohmann::json input = body->value("variables", nlohmann::json::object()).value("input", nlohmann::json());
      bool team_known = false;
      for (const auto& t : state->teams) team_known = team_known || (input.is_object() && t["id"] == input.value("teamId", ""));
      if (!team_known || !input.contains("title") || !input.contains("description")) {
        return crm_fake_json({{"data", nullptr},
                              {"errors", {{{"message", "Entity not found: Team"}, {"extensions", {{"code", "INVALID_INPUT"}}}}}}});
      }
      state->issues.push_back(input);
      const std::string identifier = fmt::format("ENG-{}", state->issues.size());
      return crm_fake_json({{"data",
                             {{"issueCreate",
                               {{"success", true},
                                {"issue", {{"id", "issue-" + identifier}, {"identifier", identifier},
                                           {"url", "https://linear.app/test/issue/" + identifier}}}}}}}});
    }
    if (query.find("viewer") != std::string::npos) {
      ++state->counts["viewer"];
      return crm_fake_json({{"data", {{"viewer", {{"id", "viewer-1"}, {"name", "Viewer"}, {"email", "me@example.com"}}}}}});
    }
    if (query.find("teams(") != std::string::npos) {
      ++state->counts["teams"];
      return crm_fake_json({{"data", {{"teams", {{"nodes", state->teams}}}}}});
    }
    if (query.find("users(") != std::string::npos) {
      ++state->counts["users"];
      return crm_fake_json({{"data", {{"users", {{"nodes", state->users}}}}}});
    }
    return crm_fake_json({{"errors", {{{"message", "Cannot query field"}}}}}, 400);
  });
}

void LinearFake::add_team(std::string id, std::string name, std::string key) {
  std::lock_guard lock(state_->mutex);
  state_->teams.push_back({{"id", id}, {"name", name}, {"key", key}});
}

void LinearFake::add_user(User user) {
  std::lock_guard lock(state_->mutex);
  state_->users.push_back({{"id", user.id}, {"name", user.name}, {"email", user.email}});
}

std::vector<nlohmann::json> LinearFake::issues() const {
  std::lock_guard lock(state_->mutex);
  return state_->issues;
}

size_t LinearFake::count_of(const std::string& operation) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->counts.find(operation);
  return it == state_->counts.end() ? 0 : it->second;
}

// ---------------------------------------------------------------------------

struct HubSpotFake::State {
  mutable std::mutex mutex;
  std::map<std::string, std::string> contacts;
  std::vector<nlohmann::json> notes;
  std::vector<std::string> searched;
};

HubSpotFake::HubSpotFake(std::string token) : token_(std::move(token)), state_(std::make_shared<State>()) {
  auto authorised = [token = token_](const FakeRequest& r) { return r.header("Authorization") == "Bearer " + token; };
  const FakeResponse unauthorised = crm_fake_json(
      {{"status", "error"}, {"message", "Authentication credentials not found."}, {"category", "INVALID_AUTHENTICATION"}},
      401);
  server.on("GET", "/crm/v3/objects/contacts", [=, failures = failures_](const FakeRequest& r) {
    if (!authorised(r)) return unauthorised;
    if (auto failure = failures->take()) return *failure;
    return crm_fake_json({{"results", nlohmann::json::array()}});
  });
  server.on("POST", "/crm/v3/objects/contacts/search", [=, state = state_, failures = failures_](const FakeRequest& r) {
    if (!authorised(r)) return unauthorised;
    if (auto failure = failures->take()) return *failure;
    auto body = crm_fake_parse(r.body);
    std::string value;
    try {
      const auto& filter = body.value()["filterGroups"].at(0)["filters"].at(0);
      if (filter["propertyName"] != "email" || filter["operator"] != "EQ") throw std::runtime_error("filter");
      value = filter["value"];
    } catch (const std::exception&) {
      return crm_fake_json({{"status", "error"}, {"category", "VALIDATION_ERROR"}}, 400);
    }
    std::lock_guard lock(state->mutex);
    state->searched.push_back(value);
    auto it = state->contacts.find(value);
    nlohmann::json results = nlohmann::json::array();
    if (it != state->contacts.end()) results.push_back({{"id", it->second}, {"properties", {{"email", value}}}});
    return crm_fake_json({{"total", results.size()}, {"results", results}});
  });
  server.on("POST", "/crm/v3/objects/notes", [=, state = state_, failures = failures_](const FakeRequest& r) {
    if (!authorised(r)) return unauthorised;
    if (auto failure = failures->take()) return *failure;
    auto body = crm_fake_parse(r.body);
    try {
      const auto& assoc = body.value()["associations"].at(0);
      const auto& type = assoc["types"].at(0);
      if (type["associationCategory"] != "HUBSPOT_DEFINED" || type["associationTypeId"] != 202 ||
          !assoc["to"]["id"].is_string() || !(*body)["properties"]["hs_timestamp"].is_number_integer()) {
        throw std::runtime_error("association");
      }
    } catch (const std::exception&) {
      return crm_fake_json({{"status", "error"}, {"category", "VALIDATION_ERROR"}}, 400);
    }
    std::lock_guard lock(state->mutex);
    state->notes.push_back(*body);
    return crm_fake_json({{"id", fmt::format("note-{}", state->notes.size())}}, 201);
  });
}

void HubSpotFake::add_contact(std::string email, std::string id) {
  std::lock_guard lock(state_->mutex);
  state_->contacts[std::move(email)] = std::move(id);
}

std::vector<nlohmann::json> HubSpotFake::notes() const {
  std::lock_guard lock(state_->mutex);
  return state_->notes;
}

std::vector<std::string> HubSpotFake::searched() const {
  std::lock_guard lock(state_->mutex);
  return state_->searched;
}

// ---------------------------------------------------------------------------

struct SalesforceFake::State {
  mutable std::mutex mutex;
  std::condition_variable gathered;
  std::map<std::string, std::string> contacts;
  std::string valid_token;
  size_t issued = 0;
  bool refuse_all = false;
  int gather = 0;
  int rejected = 0;
  std::vector<std::string> soql;
  std::vector<nlohmann::json> tasks;
  std::vector<std::string> bearers;
};

SalesforceFake::SalesforceFake(std::string token_prefix, std::string consumer_key, std::string consumer_secret)
    : prefix_(std::move(token_prefix)),
      key_(std::move(consumer_key)),
      secret_(std::move(consumer_secret)),
      state_(std::make_shared<State>()) {
  server.on("POST", "/services/oauth2/token", [prefix = prefix_, key = key_, secret = secret_, state = state_,
                                                failures = token_failures_](const FakeRequest& r) {
    if (r.header("Content-Type").value_or("").find("application/x-www-form-urlencoded") == std::string::npos ||
        r.param("grant_type") != "client_credentials") {
      return crm_fake_json({{"error", "unsupported_grant_type"}, {"error_description", "grant type not supported"}}, 400);
    }
    if (r.param("client_id") != key || r.param("client_secret") != secret) {
      return crm_fake_json({{"error", "invalid_client"}, {"error_description", "invalid client credentials"}}, 400);
    }
    if (auto failure = failures->take()) return *failure;
    std::lock_guard lock(state->mutex);
    state->valid_token = fmt::format("{}-{}", prefix, ++state->issued);
    return crm_fake_json({{"access_token", state->valid_token},
                          {"token_type", "Bearer"},
                          {"issued_at", "1700000000000"}});
  });
  // A data request: the bearer recorded and checked, then the answer.
  auto data = [state = state_, failures = failures_](const FakeRequest& r,
                                                     const std::function<FakeResponse()>& answer) -> FakeResponse {
    const std::string auth = r.header("Authorization").value_or("");
    const std::string bearer = auth.starts_with("Bearer ") ? auth.substr(7) : "";
    std::unique_lock lock(state->mutex);
    state->bearers.push_back(bearer);
    if (state->refuse_all || bearer.empty() || bearer != state->valid_token) {
      ++state->rejected;
      state->gathered.notify_all();
      state->gathered.wait_for(lock, std::chrono::seconds(5), [&] { return state->rejected >= state->gather; });
      return crm_fake_json({{{"message", "Session expired or invalid"}, {"errorCode", "INVALID_SESSION_ID"}}}, 401);
    }
    lock.unlock();
    if (auto failure = failures->take()) return *failure;
    return answer();
  };
  server.on("GET", "/services/data/v60.0/", [data](const FakeRequest& r) {
    return data(r, [] { return crm_fake_json({{"sobjects", "/services/data/v60.0/sobjects"}}); });
  });
  server.on("GET", "/services/data/v60.0/query/", [data, state = state_](const FakeRequest& r) {
    return data(r, [&] {
      const std::string q = r.param("q").value_or("");
      std::lock_guard lock(state->mutex);
      state->soql.push_back(q);
      nlohmann::json records = nlohmann::json::array();
      if (auto it = state->contacts.find(crm_fake_soql_email(q)); it != state->contacts.end()) {
        records.push_back({{"attributes", {{"type", "Contact"}}}, {"Id", it->second}});
      }
      return crm_fake_json({{"totalSize", records.size()}, {"done", true}, {"records", records}});
    });
  });
  server.on("POST", "/services/data/v60.0/sobjects/Task/", [data, state = state_](const FakeRequest& r) {
    return data(r, [&] {
      auto body = crm_fake_parse(r.body);
      if (!body || !body->contains("WhoId") || !body->contains("Subject")) {
        return crm_fake_json({{{"message", "Required fields are missing"}, {"errorCode", "REQUIRED_FIELD_MISSING"}}}, 400);
      }
      std::lock_guard lock(state->mutex);
      state->tasks.push_back(*body);
      return crm_fake_json({{"id", fmt::format("00T{:012}", state->tasks.size())}, {"success", true}, {"errors", nlohmann::json::array()}},
                           201);
    });
  });
}

void SalesforceFake::add_contact(std::string email, std::string id) {
  std::lock_guard lock(state_->mutex);
  state_->contacts[std::move(email)] = std::move(id);
}

void SalesforceFake::expire_tokens() {
  std::lock_guard lock(state_->mutex);
  state_->valid_token.clear();
}

void SalesforceFake::refuse_all_tokens(bool refuse) {
  std::lock_guard lock(state_->mutex);
  state_->refuse_all = refuse;
}

void SalesforceFake::gather_rejections(int count) {
  std::lock_guard lock(state_->mutex);
  state_->gather = count;
  state_->rejected = 0;
}

size_t SalesforceFake::token_requests() const {
  size_t n = 0;
  for (const auto& r : server.requests()) n += r.path == "/services/oauth2/token" ? 1 : 0;
  return n;
}

std::vector<std::string> SalesforceFake::soql() const {
  std::lock_guard lock(state_->mutex);
  return state_->soql;
}

std::vector<nlohmann::json> SalesforceFake::tasks() const {
  std::lock_guard lock(state_->mutex);
  return state_->tasks;
}

std::vector<std::string> SalesforceFake::bearers() const {
  std::lock_guard lock(state_->mutex);
  return state_->bearers;
}

}  // namespace quil::testing
