#include "library/search_connections.hpp"

#include "meetings/search_filter.hpp"
#include "meetings/search_rank.hpp"

namespace quil::library {

std::expected<void, std::string> SearchConnections::open_locked() {
  if (conn_) return {};
  auto opened = db::Connection::open(file_.string());
  if (!opened) return std::unexpected(opened.error().message());
  // The shared connection's page cache size: searches read the same pages.
  (void)opened->exec_batch("PRAGMA cache_size=-20000;");
  conn_.emplace(std::move(*opened));
  return {};
}

std::expected<void, std::string> SearchConnections::run(security::EncryptionState* keys,
                                                        const std::function<void(db::Connection&)>& work) {
  std::lock_guard lock(mutex_);
  if (auto opened = open_locked(); !opened) return opened;
  // The key of this moment: encryption may have been turned on since the
  // last search.
  std::shared_ptr<const db::EncryptionKey> key;
  if (keys != nullptr) {
    auto held = keys->lock();
    if (!held) return std::unexpected(held.error().message());
    key = (*held)->key;
  }
  conn_->set_field_key(std::move(key));
  work(*conn_);
  return {};
}

std::expected<void, std::string> SearchConnections::take_over(db::Connection& built_on) {
  std::lock_guard lock(mutex_);
  if (auto opened = open_locked(); !opened) return opened;
  meetings::SegmentTextFilter::of(*conn_).adopt(std::move(meetings::SegmentTextFilter::of(built_on)));
  (void)meetings::adopt_segment_lengths(*conn_, built_on);
  return {};
}

}  // namespace quil::library
