// A connection of its own to the store's file, beside the shared one, for
// long reads (transcript searches, the dashboard's report): on the shared
// connection every store command would wait behind them.
//
// Opened on first use (no schema work: start-up brought the file up to date
// on the shared connection) and kept open, so what it caches stays warm
// between reads. Before each read it takes the application's field key of
// that moment from `KeySource`, so protected columns read as on the shared
// connection (encryption may have been turned on since the last read).
//
// Thread-safety: one read at a time holds the connection.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "db/sqlite.hpp"

namespace quil::db {

// What a long-read connection is opened with: the shared connection's page
// cache size (these reads go over the same pages), and the file read
// through a memory map, so a page that is not cached costs a page fault
// instead of a system call and a copy. A search of a common word reads
// several hundred index pages it never read before; the map takes a tenth
// off such a search. The map is a window, not memory held: the kernel
// keeps the file's pages as it would for reads.
void tune_for_long_reads(Connection& conn);

class ReadConnection {
 public:
  // The field key now (null: none). Error: why it cannot be known (a
  // broken lock), answered by run as it is.
  using KeySource = std::function<std::expected<std::shared_ptr<const EncryptionKey>, std::string>()>;

  // `file`: the store's file, as the shared connection opened it; no
  // `key`: the connection reads without a field key.
  explicit ReadConnection(std::filesystem::path file, KeySource key = {})
      : file_(std::move(file)), key_(std::move(key)) {}

  // Runs `work` on the connection with the current field key. Error: the
  // file's open error or the key source's.
  std::expected<void, std::string> run(const std::function<void(Connection&)>& work);

  // What `work` answers on the connection (a std::expected with a string
  // error); run's own error as that answer's error.
  template <class Work>
  auto answer(Work&& work) -> decltype(work(std::declval<Connection&>())) {
    std::optional<decltype(work(std::declval<Connection&>()))> result;
    if (auto ran = run([&](Connection& conn) { result.emplace(work(conn)); }); !ran) return std::unexpected(ran.error());
    return std::move(*result);
  }

 private:
  std::filesystem::path file_;
  KeySource key_;
  std::mutex mutex_;
  std::optional<Connection> conn_;
};

}  // namespace quil::db
