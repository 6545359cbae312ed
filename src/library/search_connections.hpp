// The connection transcript searches run on, beside the shared one.
//
// A search over a large library reads for a long time; on the shared
// connection every store command waited behind it. Searches hold this one
// instead, opened on the same file on first use (no schema work: start-up
// brought the file up to date on the shared connection) and kept open, so
// its text filter and copy of the index's lengths stay warm between
// searches. Before each search it takes the application's current field
// key, so encrypted segments read as on the shared connection.
//
// Thread-safety: one search at a time holds the connection.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "db/sqlite.hpp"
#include "security/encryption.hpp"

namespace quil::library {

class SearchConnections {
 public:
  // `file`: the store's file, as the shared connection opened it.
  explicit SearchConnections(std::filesystem::path file) : file_(std::move(file)) {}

  // Runs `work` on the search connection with the field key `keys` holds
  // now (none when `keys` is null or empty). Error: the file's open error
  // or the key state's lock error.
  std::expected<void, std::string> run(security::EncryptionState* keys,
                                       const std::function<void(db::Connection&)>& work);

  // Takes over the text filter and the index lengths read on `built_on`,
  // another connection to the same file, so the first search does not read
  // them again. Error: the open error.
  std::expected<void, std::string> take_over(db::Connection& built_on);

 private:
  std::expected<void, std::string> open_locked();

  std::filesystem::path file_;
  std::mutex mutex_;
  std::optional<db::Connection> conn_;
};

}  // namespace quil::library
