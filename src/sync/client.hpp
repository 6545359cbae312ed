// One device-sync run against the backend's tables: push every pending
// change of the queue (one request per change), mark what the backend took,
// then pull the rows other devices changed, table by table (meetings,
// notes, segments), page after page until caught up, applying each page in
// one transaction and moving the table's watermark with it.
//
// Requests follow the backend's table conventions: apikey and a bearer
// token on every request, inserts as upserts on the record key
// (Prefer: resolution=merge-duplicates), updates and deletes filtered by
// "<key>=eq.<id>", reads filtered by the watermark and ordered by
// (updated_at, key). Every value put into an address is percent-encoded.
//
// Runs never overlap: a second run (sync_now while the timer's runs)
// waits for the first to end.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "recordings/folders.hpp"
#include "security/key_manager.hpp"
#include "sync/apply.hpp"
#include "sync/queue.hpp"
#include "util/json.hpp"

namespace quil::sync {

inline constexpr size_t kPullPageSize = 500;
inline constexpr std::string_view kNotAuthenticated = "not authenticated — call set_token first";

struct SyncReport {
  uint64_t pushed = 0;
  uint64_t pulled = 0;
  uint64_t conflicts = 0;
  uint64_t refused = 0;  // pulled rows refused (logged; not part of the JSON form)
};

// {"pushed", "pulled", "conflicts"} in this order.
OrderedJson to_json(const SyncReport& report);

// Everything one run needs; the cycle fills it afresh for every run.
struct SyncSettings {
  std::string base_url;  // trailing "/" removed by the client
  std::string anon_key;
  std::optional<std::string> access_token;
  std::string user_id;  // pulled rows of anyone else are ignored
  std::optional<std::string> device_id;
  // End-to-end encryption of pushed text: on, off, or unknown (the
  // preference could not be read), in which case nothing is pushed.
  std::optional<bool> e2ee = false;
  // A change reaches the backend stamped with its own device's time, which
  // can be well behind what this device already pulled (a retry after a
  // failure, a computer that was offline): each pull reads again this far
  // behind its watermark, and what it already holds is skipped.
  std::chrono::hours pull_overlap{48};
  // Bounds of one run's pull, per table: pages, and time for all tables.
  size_t max_pull_pages = 1000;
  std::chrono::seconds max_pull_time{600};
};

class SyncClient {
 public:
  SyncClient(SyncSettings settings, security::KeyManager keys, recordings::RecordingFolders folders,
             http::Client client);

  // One run: first the records never queued are queued (while device sync
  // is on), then push and pull. Errors end it: the queue's read error,
  // kNotAuthenticated, "pull open db: <reason>", and a pull that makes no
  // progress: "device sync pull <table>: the backend sent a full page that
  // does not move past <time>".
  std::expected<SyncReport, std::string> sync(const SyncQueue& queue);

  // The steps, for tests: the ids the backend accepted; the rows pulled.
  // An update the backend matched to no row is sent again as the whole
  // record (an upsert); a record no longer here is then a failure.
  std::expected<std::vector<SyncItem>, std::string> push_changes(const SyncQueue& queue,
                                                                 const std::vector<SyncItem>& pending);
  std::expected<uint64_t, std::string> pull_and_apply(const SyncQueue& queue);
  // One page of a table after the watermark. Error: the transport's or
  // "HTTP <status>: <body excerpt>".
  std::expected<std::vector<nlohmann::json>, std::string> fetch_rows(std::string_view table, const Watermark& after);

 private:
  http::Request with_auth(http::Request request) const;
  // Failure: (code label, detail) for the push's failure groups.
  std::optional<std::pair<std::string, std::string>> upsert_whole_record(const SyncQueue& queue, const SyncItem& item);
  std::expected<uint64_t, std::string> pull_table(db::Connection& conn, std::string_view table,
                                                  std::chrono::steady_clock::time_point deadline);
  uint64_t refused_ = 0;
  std::optional<std::string> prepare_body(const SyncItem& item) const;

  SyncSettings settings_;
  security::KeyManager keys_;
  recordings::RecordingFolders folders_;
  http::Client client_;
};

// Body rewriting of the push, as the backend expects it.
// Members named "date" or ending in "_at" holding "" become null; the text
// comes back as compact JSON (unchanged when it is not JSON).
std::string null_empty_timestamps(std::string_view payload);
// For "meetings": sets "user_id" to the signed-in user's id.
std::string stamp_meeting_user_id(std::string_view table, std::string_view payload,
                                  const std::optional<std::string>& user_id);
// The failure label of a refused push: the body's JSON "code" when it is a
// string, else the status number.
std::string error_code_label(int status, std::string_view body);

}  // namespace quil::sync
