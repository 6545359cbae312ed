// Device sync for the pages and in the background: one run every 300
// seconds while device sync is on, sync_now on demand (also while it is
// off), the number of changes waiting, and pairing by exporting and
// importing the sync key.
//
// A run needs a signed-in session: SyncRuntime::fresh_session answers the
// access token and user id (refreshed when close to expiry), or nothing
// when nobody is signed in, and then the run does nothing. The backend's
// address and public key are read from the secret store at every run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "security/key_manager.hpp"
#include "sync/client.hpp"
#include "sync/queue.hpp"

namespace quil {
class CommandTable;
}

namespace quil::sync {

struct SignedInSession {
  std::string access_token;
  std::string user_id;
};

// What runs need besides the call's own states; registered at start-up.
struct SyncRuntime {
  explicit SyncRuntime(security::KeyManager keys) : keys(std::move(keys)) {}
  std::filesystem::path data_dir;
  std::optional<std::string> device_id;
  security::KeyManager keys;
  AttachKey attach_key;  // the field key for the run's own connections
  std::function<std::optional<SignedInSession>()> fresh_session = [] { return std::optional<SignedInSession>(); };
  // How far each pull reads behind its watermark, and the pages one table
  // may take in one run (SyncSettings).
  std::chrono::hours pull_overlap{48};
  size_t max_pull_pages = 1000;

  // When a run last ended well (RFC 3339 UTC), for the settings page;
  // nothing before the first since start.
  std::optional<std::string> last_synced_at() const;
  void note_synced(std::string when) const;

 private:
  struct LastSync {
    std::mutex mutex;
    std::optional<std::string> when;
  };
  std::shared_ptr<LastSync> last_ = std::make_shared<LastSync>();
};

// One run with the stored settings: the all-zero report when nobody is
// signed in. The end-to-end preference is read on a connection of the run's
// own; an unreadable preference sends nothing this run.
std::expected<SyncReport, std::string> run_sync_cycle(const SyncRuntime& runtime);

// The same for a session already obtained.
std::expected<SyncReport, std::string> run_sync_cycle(const SyncRuntime& runtime, const SignedInSession& session);

// The background timer: a cycle every period while device sync is on (the
// first one period after start). While nobody is signed in it waits, and
// says so once, not at every beat. Stops, without waiting for the period,
// when destroyed.
class SyncScheduler {
 public:
  SyncScheduler(std::shared_ptr<const SyncRuntime> runtime, std::chrono::seconds period = std::chrono::seconds(300));
  ~SyncScheduler();
  SyncScheduler(const SyncScheduler&) = delete;
  SyncScheduler& operator=(const SyncScheduler&) = delete;

 private:
  void loop(std::stop_token stop);
  std::shared_ptr<const SyncRuntime> runtime_;
  std::chrono::seconds period_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

// sync_now, get_sync_status ({"pending", "status", "last_synced_at"}),
// get_pending_sync_count, export_sync_key, import_sync_key. They find
// SyncRuntime on the handle.
void register_commands(CommandTable& table);

}  // namespace quil::sync
