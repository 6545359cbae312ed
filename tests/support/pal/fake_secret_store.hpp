// An in-memory SecretStore for tests: items live in a map, availability
// and failures are switched by the test, and calls are counted so a test can
// tell whether the store was consulted. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "pal/secret_store.hpp"

namespace quil::pal {

class FakeSecretStore : public SecretStore {
 public:
  using Key = std::pair<std::string, std::string>;  // (service, account)

  struct Calls {
    int get = 0;
    int set = 0;
    int remove = 0;
  };

  bool available() override;
  std::expected<std::optional<std::string>, std::string> get(std::string_view service,
                                                             std::string_view account) override;
  std::expected<void, std::string> set(std::string_view service, std::string_view account,
                                       std::string_view value) override;
  std::expected<void, std::string> remove(std::string_view service, std::string_view account) override;

  // While unavailable, available() is false and every operation fails with
  // kSecretStoreUnavailable, as the real back-end does without a service.
  void set_available(bool available);
  // While set, every operation fails with this text (availability unchanged).
  void fail_with(std::optional<std::string> error);

  // Direct access to the items, bypassing counters and failures.
  void put(std::string_view service, std::string_view account, std::string_view value);
  std::optional<std::string> item(std::string_view service, std::string_view account) const;
  std::map<Key, std::string> items() const;
  Calls calls() const;

 private:
  std::expected<void, std::string> check_usable() const;

  mutable std::mutex mutex_;
  std::map<Key, std::string> items_;
  bool available_ = true;
  std::optional<std::string> error_;
  Calls calls_;
};

}  // namespace quil::pal
