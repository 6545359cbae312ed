#include "http/shared_clients.hpp"

namespace quil::http {

ClientCache::ClientCache(ClientBuilder build) : build_(std::move(build)) {}

Client ClientCache::fresh(uint64_t timeout_secs) const {
  auto built = build_(timeout_secs);
  return built ? *built : Client();  // the build error is dropped on purpose
}

Client ClientCache::client(uint64_t timeout_secs) {
  auto held = clients_.lock();
  if (!held) return fresh(timeout_secs);  // the failed lock is already released
  auto& clients = **held;
  if (auto found = clients.find(timeout_secs); found != clients.end()) return found->second;
  Client made = fresh(timeout_secs);
  clients.emplace(timeout_secs, made);
  return made;
}

Client client(uint64_t timeout_secs) {
  // Never destroyed: handles and their pools live until the process ends,
  // and no exit-time teardown can race a request still running elsewhere.
  static auto* cache = new ClientCache();
  return cache->client(timeout_secs);
}

}  // namespace quil::http
