#include "sync/commands.hpp"

#include "auth/backend.hpp"
#include "command/command.hpp"
#include "db/change_journal.hpp"
#include "db/db.hpp"
#include "db/preference_rows.hpp"
#include "http/shared_clients.hpp"
#include "recordings/folders.hpp"
#include "sync/crypto.hpp"
#include "util/log.hpp"
#include "util/thread_name.hpp"
#include "util/time.hpp"

namespace quil::sync {
namespace {

// The preference sync_e2ee_enabled: false when never set; nothing when it
// cannot be read or holds something other than a boolean.
std::optional<bool> read_e2ee(db::Connection& conn) {
  auto row = db::read_row(conn, "sync_e2ee_enabled");
  if (!row) return std::nullopt;
  if (!*row) return false;
  if (**row == "true") return true;
  if (**row == "false") return false;
  return std::nullopt;
}

std::expected<http::Client, std::string> sync_http_client() {
  auto client = http::Client::build(60);
  if (!client) return std::unexpected(client.error().message());
  return std::move(*client);
}

}  // namespace

std::expected<SyncReport, std::string> run_sync_cycle(const SyncRuntime& runtime) {
  auto session = runtime.fresh_session();
  if (!session) return SyncReport{};
  return run_sync_cycle(runtime, *session);
}

std::expected<SyncReport, std::string> run_sync_cycle(const SyncRuntime& runtime, const SignedInSession& signed_in) {
  const SignedInSession* session = &signed_in;
  SyncQueue queue(runtime.data_dir, runtime.attach_key);
  SyncSettings settings;
  settings.base_url = auth::resolve_supabase_url(runtime.keys);
  settings.anon_key = auth::resolve_supabase_anon(runtime.keys);
  settings.access_token = session->access_token;
  settings.user_id = session->user_id;
  settings.device_id = runtime.device_id;
  settings.pull_overlap = runtime.pull_overlap;
  settings.max_pull_pages = runtime.max_pull_pages;
  if (auto checked = auth::backend_endpoint(settings.base_url, "/rest/v1"); !checked) {
    return std::unexpected(checked.error());
  }
  if (auto conn = queue.open()) {
    settings.e2ee = read_e2ee(*conn);
  } else {
    util::logger("quil::sync")->warn("sync: failed to open db for e2ee preference read: {}; nothing is pushed this run", conn.error());
    settings.e2ee = std::nullopt;
  }
  auto client = sync_http_client();
  if (!client) return std::unexpected(client.error());
  SyncClient sync_client(std::move(settings), runtime.keys, recordings::RecordingFolders(runtime.data_dir),
                         std::move(*client));
  auto report = sync_client.sync(queue);
  if (report) runtime.note_synced(util::now_rfc3339());
  return report;
}

std::optional<std::string> SyncRuntime::last_synced_at() const {
  std::lock_guard guard(last_->mutex);
  return last_->when;
}

void SyncRuntime::note_synced(std::string when) const {
  std::lock_guard guard(last_->mutex);
  last_->when = std::move(when);
}

SyncScheduler::SyncScheduler(std::shared_ptr<const SyncRuntime> runtime, std::chrono::seconds period)
    : runtime_(std::move(runtime)), period_(period), thread_([this](std::stop_token stop) { loop(stop); }) {}

SyncScheduler::~SyncScheduler() {
  thread_.request_stop();
  wake_.notify_all();
}

void SyncScheduler::loop(std::stop_token stop) {
  util::name_this_thread(util::ThreadName("quil-sync"));
  std::unique_lock lock(mutex_);
  auto next = std::chrono::steady_clock::now() + period_;
  bool said_signed_out = false;
  while (!stop.stop_requested()) {
    if (!wake_.wait_until(lock, stop, next, [] { return false; }) && stop.stop_requested()) return;
    if (stop.stop_requested()) return;
    next += period_;
    if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now();
    lock.unlock();
    bool enabled = false;
    if (auto conn = SyncQueue(runtime_->data_dir, runtime_->attach_key).open()) enabled = db::journal_enabled(*conn);
    std::optional<SignedInSession> session;
    if (enabled) session = runtime_->fresh_session();
    if (enabled && !session && !said_signed_out) {
      util::logger("quil::sync")->info("device sync: nobody is signed in; the scheduled sync waits for a sign-in");
    }
    if (enabled) said_signed_out = !session;
    if (session) {
      auto report = run_sync_cycle(*runtime_, *session);
      if (report) {
        util::logger("quil::sync")->info("device sync: pushed {} / pulled {} / conflicts {}", report->pushed, report->pulled,
                         report->conflicts);
      } else {
        util::logger("quil::sync")->warn("device sync cycle failed: {}", report.error());
      }
    }
    lock.lock();
  }
}

void register_commands(CommandTable& table) {
  table.when_done("sync_now", kStore, [](CallContext& c) -> CommandResult {
    auto report = run_sync_cycle(c.state<SyncRuntime>("clientState"));
    if (!report) return std::unexpected(report.error());
    return to_json(*report);
  });
  table.at_once("get_sync_status", kNothing, [](CallContext& c) -> CommandResult {
    const auto& runtime = c.state<SyncRuntime>("queueState");
    auto count = SyncQueue(runtime.data_dir, runtime.attach_key).pending_count();
    if (!count) return std::unexpected(count.error());
    OrderedJson out = OrderedJson::object();
    out["pending"] = *count;
    out["status"] = *count != 0 ? "pending" : "synced";
    const auto last = runtime.last_synced_at();
    out["last_synced_at"] = last ? OrderedJson(*last) : OrderedJson(nullptr);
    return out;
  });
  table.at_once("get_pending_sync_count", kNothing, [](CallContext& c) -> CommandResult {
    const auto& runtime = c.state<SyncRuntime>("queueState");
    auto count = SyncQueue(runtime.data_dir, runtime.attach_key).pending_count();
    if (!count) return std::unexpected(count.error());
    return OrderedJson(*count);
  });
  table.at_once("export_sync_key", kSecrets, [](CallContext& c) -> CommandResult {
    auto key = export_sync_key(c.state<SyncRuntime>("keys").keys);
    if (!key) return std::unexpected(key.error());
    return OrderedJson(std::move(*key));
  });
  table.at_once("import_sync_key", kSecrets, [](CallContext& c) -> CommandResult {
    auto done = import_sync_key(c.state<SyncRuntime>("keys").keys, c.arg<std::string>("keyB64"));
    if (!done) return std::unexpected(done.error());
    return OrderedJson(nullptr);
  });
}

}  // namespace quil::sync
