// The local cache of cloud signals: the rows a workspace's pull brought
// down (sentinel_signals_local_cache) and how far each (workspace, topic)
// has pulled (sentinel_sync_watermark). Both tables are this module's; the
// store's set-up creates them. The pages read a workspace's cloud signals
// only from here, so they show them quickly and offline.
//
// A row is stored once per workspace: a row equal to a stored one in kind,
// title and url is ignored (the first version stays), and a row without a
// url is ignored when the workspace holds that cloud row already, so pulls
// that overlap or read a page again store nothing twice. Rows are written
// one statement each with no enclosing transaction; the watermark only ever
// grows. Nothing prunes either table.
//
// Every operation works on the connection its caller opened (the read opens
// its own); errors are a fixed label and the database's text. Safe from any
// thread with a connection of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "util/json.hpp"

namespace quil::sentinel_cloud {

// One row of the backend's global signal table.
struct GlobalSignal {
  int64_t id = 0;
  std::string vertical;
  std::string topic;
  std::string signal_kind;
  std::string title;
  std::optional<std::string> body;
  std::optional<std::string> url;
  std::optional<std::string> language;
  std::optional<std::string> origin_user_id;
  std::string captured_at;
  std::optional<std::string> post_created_at;
  std::string updated_at;
};

// One cached row as the pages see it.
struct CachedSignal {
  int64_t id = 0;  // the local row id
  std::string topic;
  std::string signal_kind;
  std::string title;
  std::optional<std::string> body;
  std::optional<std::string> url;
  std::optional<std::string> language;
  std::string captured_at;
  std::optional<std::string> post_created_at;
};
// {"id","topic","signal_kind","title","body","url","language","captured_at","post_created_at"}, nulls kept.
OrderedJson to_json(const CachedSignal& signal);

// The unique index that keeps a url-less cloud row from being stored twice
// per workspace; made at start-up, after dropping any such copies an
// earlier build stored. Error: the database's text.
std::expected<void, std::string> ensure_cache_indexes(db::Connection& conn);

// Stores a page; answers how many rows were new. Errors: "prepare cache
// insert: ...", "cache insert: ..." (rows before the failing one stay).
std::expected<uint64_t, std::string> upsert_cache(db::Connection& conn, std::string_view workspace_id,
                                                  std::span<const GlobalSignal> rows, std::string_view pulled_at);

// The largest cloud id pulled for the pair; 0 when never. Error: "get watermark: ...".
std::expected<int64_t, std::string> get_watermark(db::Connection& conn, std::string_view workspace_id,
                                                  std::string_view topic);
// Raises the pair's watermark to value (with updated_at); a value not above
// the stored one changes nothing. Error: "set watermark: ...".
std::expected<void, std::string> set_watermark(db::Connection& conn, std::string_view workspace_id,
                                               std::string_view topic, int64_t value, std::string_view updated_at);

inline constexpr uint32_t kDefaultRecentLimit = 200;
inline constexpr uint32_t kMostRecent = 2000;

// A workspace's cached rows, newest first by post time (capture time when
// the post has none), then newest stored first: limit rows (200 when none,
// at most 2,000). Opens its own connection on db_path. Errors: "open db:
// ...", "prepare cache read: ...", "query cache: ...", "cache row: ...".
std::expected<std::vector<CachedSignal>, std::string> sentinel_cache_recent(const std::string& db_path,
                                                                            std::string_view workspace_id,
                                                                            std::optional<uint32_t> limit);

}  // namespace quil::sentinel_cloud
