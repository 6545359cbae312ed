// The pull of cloud signals: the new rows of the backend's shared signal
// table (sentinel_signals_global) for a workspace's topics, brought into
// the local cache (cache.hpp) a page at a time.
//
// Per (workspace, topic) the cache keeps the largest cloud id pulled; a
// page asks for rows above it: GET /rest/v1/sentinel_signals_global with
// topic=eq.<topic>, id=gt.<watermark>, order=id.asc, limit=1000, through
// the shared 60-second client. Each page is stored, then the watermark is
// raised to the largest id the page held; a page of 1,000 rows asks for the
// next. One bad row never stops a topic for good: a row that does not read
// as a signal is logged ("cloud_sync: topic '<t>' skipped row <id>: <why>")
// and passed over, and the watermark moves past it. A killed pull leaves the
// rows stored before the kill and the old watermark; the next pull reads
// that page again and stores nothing twice.
//
// A topic's failure is logged ("cloud_sync: topic '<t>' failed: <why>") and
// the next topic goes on; its texts: "open db: ...", "get watermark: ...",
// "cloud pull req: ...", "cloud pull HTTP <status line>: <first 300
// characters of the body>", "cloud pull parse: ...", and the cache's.
// Topics and pages run one after another on the caller's thread; two pulls
// may overlap safely.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sentinel_cloud/cache.hpp"
#include "sentinel_cloud/context.hpp"

namespace quil::sentinel_cloud {

inline constexpr size_t kPageRows = 1000;

// One page as the backend answered it.
struct SignalPage {
  std::vector<GlobalSignal> rows;  // the rows that read as signals
  size_t received = 0;             // every row of the answer, bad ones too
  std::optional<int64_t> max_id;   // the largest id of any row of the answer
};

// Reads a page's body: a JSON array of signal rows. A row that does not
// read is left out with a warning naming topic; the whole body fails only
// when it is no array of objects or no row gives a usable id.
std::expected<SignalPage, std::string> read_signal_page(std::string_view body, std::string_view topic);

class CloudSignalsClient {
 public:
  // base_url loses its trailing "/"; the 60-second shared client.
  CloudSignalsClient(std::string base_url, std::string anon_key, std::string access_token);
  std::expected<SignalPage, std::string> pull_topic_page(std::string_view topic, int64_t last_id) const;

 private:
  SentinelCloudCtx ctx_;
};

// Pulls the topics in order (duplicates too) into workspace_id's cache;
// answers the rows newly stored by the topics that finished. Never fails.
uint64_t sync_workspace_topics(const CloudSignalsClient& client, const std::string& db_path,
                               std::string_view workspace_id, const std::vector<std::string>& topics);

// The command's answer.
struct CloudSyncReport {
  std::string workspace_id;
  uint64_t topics = 0;
  uint64_t pulled = 0;
};
OrderedJson to_json(const CloudSyncReport& report);

inline constexpr std::string_view kAnonKeyMissingForPull =
    "SUPABASE_ANON_KEY not configured — cannot authenticate cloud read";

}  // namespace quil::sentinel_cloud
