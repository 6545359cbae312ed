#include "db/read_connection.hpp"

namespace quil::db {

std::expected<void, std::string> ReadConnection::run(const std::function<void(Connection&)>& work) {
  std::lock_guard lock(mutex_);
  if (!conn_) {
    auto opened = Connection::open(file_.string());
    if (!opened) return std::unexpected(opened.error().message());
    // The shared connection's page cache size: these reads go over the
    // same pages.
    (void)opened->exec_batch("PRAGMA cache_size=-20000;");
    conn_.emplace(std::move(*opened));
  }
  std::shared_ptr<const EncryptionKey> key;
  if (key_) {
    auto now = key_();
    if (!now) return std::unexpected(now.error());
    key = std::move(*now);
  }
  conn_->set_field_key(std::move(key));
  work(*conn_);
  return {};
}

}  // namespace quil::db
