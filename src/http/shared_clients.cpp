#include "http/shared_clients.hpp"

namespace quil::http {

ClientCache::ClientCache(ClientBuilder build) : build_(std::move(build)) {}

std::expected<Client, Error> ClientCache::fresh(uint64_t timeout_secs) const { return build_(timeout_secs); }

Client ClientCache::client(uint64_t timeout_secs) {
  auto held = clients_.lock();
  if (!held) return fresh(timeout_secs).value_or(Client());  // the failed lock is already released
  auto& clients = **held;
  if (auto found = clients.find(timeout_secs); found != clients.end()) return found->second;
  auto made = fresh(timeout_secs);
  // A client without the asked time-out is handed out for this call only,
  // so a later call can still get the real one.
  if (!made) return Client();
  clients.emplace(timeout_secs, *made);
  return *made;
}

Client client(uint64_t timeout_secs) {
  // Never destroyed: handles and their pools live until the process ends,
  // and no exit-time teardown can race a request still running elsewhere.
  static auto* cache = new ClientCache();
  return cache->client(timeout_secs);
}

}  // namespace quil::http
