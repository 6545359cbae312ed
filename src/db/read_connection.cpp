#include "db/read_connection.hpp"

namespace quil::db {

namespace {
constexpr std::string_view kLongReadPragmas = "PRAGMA cache_size=-20000; PRAGMA mmap_size=1073741824;";
}  // namespace

void tune_for_long_reads(Connection& conn) {
  (void)conn.exec_batch(kLongReadPragmas);  // without them the reads are slower, not wrong
}

std::expected<void, std::string> ReadConnection::run(const std::function<void(Connection&)>& work) {
  std::lock_guard lock(mutex_);
  if (!conn_) {
    auto opened = Connection::open(file_.string());
    if (!opened) return std::unexpected(opened.error().message());
    tune_for_long_reads(*opened);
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
