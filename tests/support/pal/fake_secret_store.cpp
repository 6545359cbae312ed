#include "support/pal/fake_secret_store.hpp"

namespace quil::pal {
namespace {

FakeSecretStore::Key key_of(std::string_view service, std::string_view account) {
  return {std::string(service), std::string(account)};
}

}  // namespace

bool FakeSecretStore::available() {
  std::lock_guard lock(mutex_);
  return available_;
}

std::expected<void, std::string> FakeSecretStore::check_usable() const {
  if (!available_) return std::unexpected(std::string(kSecretStoreUnavailable));
  if (error_) return std::unexpected(*error_);
  return {};
}

std::expected<std::optional<std::string>, std::string> FakeSecretStore::get(std::string_view service,
                                                                         std::string_view account) {
  std::lock_guard lock(mutex_);
  ++calls_.get;
  if (auto usable = check_usable(); !usable) return std::unexpected(usable.error());
  auto it = items_.find(key_of(service, account));
  if (it == items_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

std::expected<void, std::string> FakeSecretStore::set(std::string_view service, std::string_view account,
                                                   std::string_view value) {
  std::lock_guard lock(mutex_);
  ++calls_.set;
  if (auto usable = check_usable(); !usable) return usable;
  items_[key_of(service, account)] = std::string(value);
  return {};
}

std::expected<void, std::string> FakeSecretStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  ++calls_.remove;
  if (auto usable = check_usable(); !usable) return usable;
  items_.erase(key_of(service, account));
  return {};
}

void FakeSecretStore::set_available(bool available) {
  std::lock_guard lock(mutex_);
  available_ = available;
}

void FakeSecretStore::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

void FakeSecretStore::put(std::string_view service, std::string_view account, std::string_view value) {
  std::lock_guard lock(mutex_);
  items_[key_of(service, account)] = std::string(value);
}

std::optional<std::string> FakeSecretStore::item(std::string_view service, std::string_view account) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(key_of(service, account));
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::map<FakeSecretStore::Key, std::string> FakeSecretStore::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

FakeSecretStore::Calls FakeSecretStore::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace quil::pal
