// The process's shared HTTP clients: one per time-out value, so every caller
// with the same time-out shares one pool of kept-alive connections.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <unordered_map>

#include "http/client.hpp"
#include "util/guarded.hpp"

namespace quil::http {

using ClientBuilder = std::function<std::expected<Client, Error>(uint64_t timeout_secs)>;

// A map from time-out (whole seconds) to client. Entries are only added,
// never replaced or removed. Thread-safe: one mutex, held for the look-up
// and, on a miss, the build, so concurrent first calls for one time-out
// build one client.
class ClientCache {
 public:
  explicit ClientCache(ClientBuilder build = Client::build);

  // The cached client for this time-out, built and stored on the first call.
  // A failed build answers a default client without time-out for this call
  // and stores nothing, so the next call builds again. When an
  // earlier holder of the cache's lock failed (an exception left the build),
  // the cache is broken: every call builds and returns a fresh client
  // without storing it.
  Client client(uint64_t timeout_secs);

 private:
  std::expected<Client, Error> fresh(uint64_t timeout_secs) const;

  ClientBuilder build_;
  util::Guarded<std::unordered_map<uint64_t, Client>> clients_;
};

// The process-wide cache's client for this time-out. Never fails; after the
// first call for a time-out it costs one lock, one look-up and one copy.
Client client(uint64_t timeout_secs);

}  // namespace quil::http

// The well-known name of the shared accessor: http_client::client(30).
namespace quil::http_client {
using quil::http::client;
}
