// Loopback stand-ins for the three CRM and issue-tracker services the
// integrations talk to, each on its own FakeHttpServer and shaped like the
// public API: what they check is what the real service refuses.
//
// LinearFake (GraphQL at url() + "/graphql"): the key as the bare
// Authorization header (401 otherwise); viewer, teams, active users and
// issueCreate. An issueCreate for an unknown team answers 200 with a
// GraphQL "errors" array, as Linear does.
//
// HubSpotFake (CRM v3): bearer token (401 otherwise); GET contacts, POST
// contacts/search (email EQ filter, limit 1), POST notes (the note must be
// associated with a contact by HUBSPOT_DEFINED type 202, else 400).
//
// SalesforceFake (an organisation's instance): POST /services/oauth2/token
// with the client-credentials grant issues "<prefix>-<n>" tokens; data
// requests with any other bearer than the newest token answer 401
// INVALID_SESSION_ID. The SOQL query's e-mail literal is read back with
// SOQL's escapes.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http_server.hpp"

namespace quil::testing {

// The next `times` requests answer `answer` instead (after the credential
// check), e.g. a 429 or a 500 with a long body.
struct CrmFailures {
  std::mutex mutex;
  std::vector<FakeResponse> queued;
  std::optional<FakeResponse> take();
  void add(FakeResponse answer, int times);
};

class LinearFake {
 public:
  struct User {
    std::string id, name, email;
  };
  explicit LinearFake(std::string key = "lin_api_test_key");
  std::string url() const { return server.url(); }
  const std::string& key() const { return key_; }
  void add_team(std::string id, std::string name, std::string key);
  void add_user(User user);
  void fail_next(FakeResponse answer, int times = 1) { failures_->add(std::move(answer), times); }
  // The "input" of every issueCreate that made an issue, in order.
  std::vector<nlohmann::json> issues() const;
  size_t count_of(const std::string& operation) const;  // "viewer", "teams", "users", "issueCreate"

  FakeHttpServer server;

 private:
  struct State;
  std::string key_;
  std::shared_ptr<State> state_;
  std::shared_ptr<CrmFailures> failures_ = std::make_shared<CrmFailures>();
};

class HubSpotFake {
 public:
  explicit HubSpotFake(std::string token = "pat-na1-test-token");
  std::string url() const { return server.url(); }
  const std::string& token() const { return token_; }
  void add_contact(std::string email, std::string id);
  void fail_next(FakeResponse answer, int times = 1) { failures_->add(std::move(answer), times); }
  std::vector<nlohmann::json> notes() const;      // bodies of the notes made
  std::vector<std::string> searched() const;      // the filter values searched, in order

  FakeHttpServer server;

 private:
  struct State;
  std::string token_;
  std::shared_ptr<State> state_;
  std::shared_ptr<CrmFailures> failures_ = std::make_shared<CrmFailures>();
};

class SalesforceFake {
 public:
  SalesforceFake(std::string token_prefix = "sf", std::string consumer_key = "ck-test",
                 std::string consumer_secret = "cs-test-secret");
  std::string url() const { return server.url(); }
  std::string host_port() const { return "127.0.0.1:" + std::to_string(server.port()); }
  const std::string& consumer_key() const { return key_; }
  const std::string& consumer_secret() const { return secret_; }
  void add_contact(std::string email, std::string id);
  // Every token issued so far stops being accepted.
  void expire_tokens();
  // Every new token is refused too (the organisation revokes them at once).
  void refuse_all_tokens(bool refuse);
  // Rejections (401) wait until this many have arrived (at most 5 s), so
  // concurrent callers all hold a refused token at the same time.
  void gather_rejections(int count);
  void fail_next(FakeResponse answer, int times = 1) { failures_->add(std::move(answer), times); }
  // The same for the token endpoint, after its credential check.
  void fail_next_token(FakeResponse answer, int times = 1) { token_failures_->add(std::move(answer), times); }
  size_t token_requests() const;
  std::vector<std::string> soql() const;          // the q of every query, in order
  std::vector<nlohmann::json> tasks() const;      // bodies of the Tasks made
  // Every bearer token sent to a data path, in arrival order.
  std::vector<std::string> bearers() const;

  FakeHttpServer server;

 private:
  struct State;
  std::string prefix_, key_, secret_;
  std::shared_ptr<State> state_;
  std::shared_ptr<CrmFailures> failures_ = std::make_shared<CrmFailures>();
  std::shared_ptr<CrmFailures> token_failures_ = std::make_shared<CrmFailures>();
};

}  // namespace quil::testing
