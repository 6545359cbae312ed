// What the Sentinel's tests share: a store made by the application's own
// set-up in a temporary folder, and signal rows written straight into it.
#pragma once

#include <string>

#include "app/store.hpp"
#include "db/db.hpp"
#include "sentinel/store.hpp"
#include "support/temp_dir.hpp"

namespace quil::sentinel::testing {

struct SentinelStore {
  quil::testing::TempDir dir;
  std::string path;

  SentinelStore() {
    auto conn = app::open_store(dir.path());
    if (!conn) throw std::runtime_error(conn.error().message());
    path = (dir.path() / db::kDbFileName).string();
  }

  // One signal row of a watch, as a crawl would store it.
  void add_signal(std::string_view user, int64_t watch_id, std::string_view topic, std::string_view kind,
                  std::string_view title, std::string_view captured_at, std::optional<std::string> url = std::nullopt) {
    auto writer = SignalBatchWriter::open(path,
                                          {.user_id = std::string(user),
                                           .watch_id = watch_id,
                                           .vertical = "anime-ip",
                                           .topic = std::string(topic),
                                           .captured_at = std::string(captured_at)},
                                          "prepare insert");
    if (!writer) throw std::runtime_error(writer.error().message());
    auto done = writer->write_page({{.signal_kind = std::string(kind), .title = std::string(title), .url = url}},
                                   "insert signal");
    if (!done) throw std::runtime_error(done.error().message());
  }
};

}  // namespace quil::sentinel::testing
