// A loopback stand-in for the backend's tables as device sync uses them:
// meetings, notes and segments rows stored exactly as sent and visible to
// their owner (the bearer token names the user; a meetings row's owner is
// its user_id, a notes or segments row's its own user_id or else its
// meeting's), upserts with merge-duplicates, PATCH (answering the changed
// rows with return=representation, [] when none matched) and DELETE by
// "<key>=eq.<value>", and reads filtered by updated_at=gte., an
// or=(...gt...) keyset list, device_id=neq., ordered and limited. Query
// values are decoded as a real server does ('+' is a space), so a client
// that leaves them unencoded is caught.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http_server.hpp"

namespace quil::testing {

class FakeSyncBackend {
 public:
  // On a server of its own, or beside another fake's routes on host (the
  // identity service's, as the real backend serves both from one address).
  explicit FakeSyncBackend(FakeHttpServer* host = nullptr);

  std::string url() const { return server_->url(); }
  FakeHttpServer& server() { return *server_; }

  // A bearer token that signs in as user_id.
  void add_token(const std::string& token, const std::string& user_id);
  // Every table request waits this long first.
  void set_latency(std::chrono::milliseconds latency);
  // The next n writes of a table answer status with body.
  void fail_writes(const std::string& table, int n, int status, std::string body);

  // The stored rows of a table, every user's, ordered by key.
  std::vector<nlohmann::json> rows(const std::string& table) const;
  // Puts a row as it is (user_id included), as another device would have.
  void put_row(const std::string& table, nlohmann::json row);
  // Forgets a row, as a backend that lost it.
  void erase_row(const std::string& table, const std::string& key);
  // Requests of a method to a table so far.
  size_t count(const std::string& method, const std::string& table) const;

 private:
  FakeResponse handle(const std::string& table, const FakeRequest& request);

  mutable std::mutex mutex_;
  std::map<std::string, std::string> tokens_;
  std::map<std::string, std::map<std::string, nlohmann::json>> tables_;  // table -> key -> row
  std::map<std::string, size_t> counts_;
  struct Failure {
    int left = 0;
    int status = 500;
    std::string body;
  };
  std::map<std::string, Failure> failures_;
  std::chrono::milliseconds latency_{0};
  // Last, so its handler threads stop before the rows they use go.
  std::unique_ptr<FakeHttpServer> own_;
  FakeHttpServer* server_;
};

}  // namespace quil::testing
