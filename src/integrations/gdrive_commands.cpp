#include "integrations/gdrive_commands.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <utility>

#include "command/command.hpp"
#include "db/preference_rows.hpp"
#include "google/token_client.hpp"
#include "http/oauth_loopback.hpp"
#include "integrations/notion_commands.hpp"
#include "meetings/meetings.hpp"
#include "meetings/notes_rows.hpp"
#include "security/key_manager.hpp"
#include "util/log.hpp"
#include "util/thread_name.hpp"
#include "util/white_space.hpp"

namespace quil::integrations {
namespace {

auto gdrive_cmd_log() { return util::logger("quil::integrations::gdrive"); }

constexpr std::string_view kGDriveUntitled = "無題の会議";

constexpr std::string_view kGDriveSuccessPage =
    "<!DOCTYPE html><html lang=\"ja\"><head><meta charset=\"utf-8\"><title>Quil</title></head><body>"
    "<h2>✅ Quil が Google Drive に接続されました。このウィンドウを閉じてください。</h2></body></html>";
constexpr std::string_view kGDriveExchangeFailedPage =
    "Google から接続の許可を受け取れませんでした。Quil の設定から、もう一度接続してください。";

std::string gdrive_unquote_text(std::string_view value) {
  const size_t first = value.find_first_not_of('"');
  if (first == std::string_view::npos) return "";
  return std::string(value.substr(first, value.find_last_not_of('"') - first + 1));
}

// What a Drive operation on a stored meeting needs, read under the lock.
struct GDriveMeetingInputs {
  std::string title;
  std::string date;
  meetings::MeetingNotes notes;
  std::string transcript;
};

std::expected<GDriveMeetingInputs, CommandError> gdrive_read_meeting(db::Connection& conn, std::string_view meeting_id) {
  auto meeting = meetings::get_meeting(conn, meeting_id);
  if (!meeting) return std::unexpected(CommandError{ErrorKind::NotFound, "Meeting not found: " + meeting.error().message()});
  auto notes = meetings::load_notes(conn, meeting_id);
  if (!notes) return std::unexpected(notes_error_in_own_words(notes.error()));
  std::string segments_error;
  std::string transcript = transcript_text(conn, meeting_id, &segments_error);
  if (!segments_error.empty()) return std::unexpected(CommandError{ErrorKind::Storage, "Segments not found: " + segments_error});
  return GDriveMeetingInputs{.title = meeting->title.value_or(std::string(kGDriveUntitled)),
                             .date = meeting->date.value_or(local_today()),
                             .notes = std::move(*notes),
                             .transcript = std::move(transcript)};
}

std::expected<void, std::string> gdrive_clear_rows(db::Connection& conn) {
  auto tx = db::Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error().message());
  for (std::string_view key : {kGDriveFolderIdPreference, kGDriveFolderNamePreference, kGDriveTokenExpiryPreference}) {
    if (auto gone = db::delete_row(conn, key); !gone) return std::unexpected(gone.error().message());
  }
  if (auto done = tx->commit(); !done) return std::unexpected(done.error().message());
  return {};
}

void gdrive_save_expiry_locked(db::DbState& state, uint64_t expiry) {
  auto held = state.lock();
  if (!held) return gdrive_cmd_log()->warn("[GDrive] Token expiry not saved: {}", held.error().message());
  save_token_expiry(**held, expiry);
}

// The sign-in's wait on its own thread: the exchange runs while the
// browser waits, so the browser is told the outcome.
void gdrive_wait_for_browser(http::OAuthLoopback listener, std::stop_token stop, const security::KeyManager& keys,
                             const DriveServices& services, const GoogleOAuthCredentials& credentials,
                             const std::string& verifier, const std::function<void(uint64_t)>& save_expiry) {
  const std::string redirect_uri = listener.redirect_uri();
  http::OAuthWaitOptions wait;
  wait.total = std::chrono::milliseconds(services.callback_wait_ms);
  wait.idle = std::chrono::milliseconds(services.callback_idle_ms);
  wait.success_html = std::string(kGDriveSuccessPage);
  wait.failure_heading = "Google Drive に接続できませんでした";
  wait.complete = [&](const http::OAuthCallback& callback) -> std::expected<void, std::string> {
    auto expiry = store_tokens_from_code(keys, services, credentials, callback.code(), verifier, redirect_uri);
    if (!expiry) {
      gdrive_cmd_log()->warn("[GDrive] OAuth callback server error: {}", expiry.error().text());
      return std::unexpected(std::string(kGDriveExchangeFailedPage));
    }
    if (save_expiry) save_expiry(*expiry);
    return {};
  };
  auto callback = std::move(listener).wait(wait, stop);
  if (callback) return;
  using Kind = http::OAuthWaitError::Kind;
  switch (callback.error().kind) {
    case Kind::Cancelled: return gdrive_cmd_log()->info("[GDrive] Sign-in wait ended");
    case Kind::Denied:
      return gdrive_cmd_log()->warn("[GDrive] OAuth callback server error: consent refused: {}", callback.error().detail);
    case Kind::TimedOut:
    case Kind::Failed:
      return gdrive_cmd_log()->warn("[GDrive] OAuth callback server error: {}", callback.error().detail);
  }
}

}  // namespace

DriveSignIns::DriveSignIns(google::BrowserOpener open_browser, std::shared_ptr<void> keep_alive)
    : open_browser_(std::move(open_browser)), keep_alive_(std::move(keep_alive)) {}

DriveSignIns::~DriveSignIns() {
  {
    std::lock_guard lock(mutex_);
    current_.request_stop();
  }
  join();
}

void DriveSignIns::join() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

std::optional<DriveSignIns::Pending> DriveSignIns::pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

std::expected<std::string, std::string> DriveSignIns::begin(const security::KeyManager& keys,
                                                            const DriveServices& services,
                                                            const GoogleOAuthCredentials& credentials,
                                                            std::function<void(uint64_t)> save_expiry) {
  const http::Pkce pkce = http::make_pkce();
  const std::string state = http::random_state();
  auto listener = http::OAuthLoopback::bind(0, std::string(kGDriveCallbackPath), state);
  if (!listener) return std::unexpected("Failed to start the Google Drive sign-in: " + listener.error());
  const std::string redirect_uri = listener->redirect_uri();
  const std::string url = gdrive_auth_url(services, credentials.client_id, redirect_uri, pkce.challenge, state);
  gdrive_cmd_log()->info("[GDrive] OAuth callback server listening on {}", redirect_uri);
  {
    std::lock_guard lock(mutex_);
    // One sign-in at a time: the one still waiting gives up its port.
    current_.request_stop();
    current_ = std::stop_source();
    pending_ = Pending{pkce.verifier, redirect_uri};
    std::erase_if(threads_, [](std::jthread& t) { return !t.joinable(); });
    threads_.emplace_back([listener = std::move(*listener), stop = current_.get_token(), keys, services, credentials,
                           verifier = pkce.verifier, save_expiry = std::move(save_expiry)]() mutable {
      util::name_this_thread("quil-gdrive-in");
      gdrive_wait_for_browser(std::move(listener), stop, keys, services, credentials, verifier, save_expiry);
    });
  }
  if (open_browser_) {
    if (auto opened = open_browser_(url); !opened) {
      // The page still has the address and the code can be pasted by hand.
      gdrive_cmd_log()->warn("[GDrive] Browser not opened: {}", opened.error());
    }
  }
  return url;
}

std::expected<void, CommandError> auto_export_to_gdrive(db::Connection conn, std::string_view meeting_id,
                                                       const security::KeyManager& keys, const DriveServices& services) {
  auto log = gdrive_cmd_log();
  GDriveClient client = GDriveClient::from_keychain_or_env(conn, keys);
  if (!client.connected()) return {};
  if (!google::token_is_fresh(static_cast<int64_t>(read_token_expiry(conn)), services.now())) {
    auto expiry = refresh_access_token(client, keys, services);
    if (!expiry) {
      log->warn("[GDrive] Token refresh failed: {}", expiry.error().text());
      return std::unexpected(expiry.error().prefixed("Token refresh failed: "));
    }
    save_token_expiry(conn, *expiry);
  }
  auto inputs = gdrive_read_meeting(conn, meeting_id);
  if (!inputs) {
    if (inputs.error().kind == ErrorKind::NotFound) {
      log->warn("[GDrive] Failed to load meeting {}: {}", meeting_id,
                inputs.error().text().substr(std::string_view("Meeting not found: ").size()));
    } else {
      log->warn("[GDrive] Upload failed for {}: {}", meeting_id, inputs.error().text());
    }
    return std::unexpected(inputs.error());
  }
  conn.close();
  auto link = upload_meeting_doc(client, services, inputs->title, inputs->date, inputs->notes, inputs->transcript);
  if (!link) {
    log->warn("[GDrive] Upload failed for {}: {}", meeting_id, link.error().text());
    return std::unexpected(link.error());
  }
  log->info("[GDrive] Uploaded meeting {} → {}", meeting_id, *link);
  return {};
}

namespace cmd {

CommandResult gdrive_connect(db::DbState& state, const security::KeyManager& keys, const DriveServices& services,
                             DriveSignIns& sign_ins) {
  GoogleOAuthCredentials credentials;
  {
    auto held = state.lock();
    if (!held) return std::unexpected(db::lock_error(held.error()));
    credentials = google_oauth_credentials(keys);
  }
  if (credentials.client_id.empty()) {
    return std::unexpected(
        CommandError{ErrorKind::NotConfigured, "GOOGLE_CLIENT_ID not set. Add it to .env or settings.", "no_client_id"});
  }
  if (credentials.client_secret.empty()) {
    return std::unexpected(CommandError{ErrorKind::NotConfigured, "GOOGLE_CLIENT_SECRET not set.", "no_client_secret"});
  }
  auto url = sign_ins.begin(keys, services, credentials,
                            [&state](uint64_t expiry) { gdrive_save_expiry_locked(state, expiry); });
  if (!url) return std::unexpected(url.error());
  return OrderedJson(*url);
}

CommandResult gdrive_exchange_code(db::DbState& state, const security::KeyManager& keys, const DriveServices& services,
                                   const DriveSignIns& sign_ins, std::string_view code) {
  GoogleOAuthCredentials credentials;
  {
    auto held = state.lock();
    if (!held) return std::unexpected(db::lock_error(held.error()));
    credentials = google_oauth_credentials(keys);
  }
  // The code belongs to the consent the latest sign-in opened: its
  // verifier and redirect address go with it.
  auto pending = sign_ins.pending();
  if (!pending) {
    return std::unexpected(
        CommandError{ErrorKind::InvalidInput, "No Google Drive sign-in is waiting. Press connect first.", "no_sign_in"});
  }
  // Copied from the address bar, the code reads "4%2F..."; it is decoded
  // once, as the listener decodes it, so the form sends it encoded once.
  const std::string pasted = http::query_decode(util::trim_white_space(code));
  auto expiry = store_tokens_from_code(keys, services, credentials, pasted, pending->verifier, pending->redirect_uri);
  if (!expiry) return std::unexpected(expiry.error());
  gdrive_save_expiry_locked(state, *expiry);
  return OrderedJson(nullptr);
}

CommandResult gdrive_disconnect(db::DbState& state, const security::KeyManager& keys, const DriveServices& services) {
  if (auto token = keys.get_key(kGDriveAccessTokenSecret); token && *token) revoke_gdrive_token(services, **token);
  (void)keys.delete_key(kGDriveAccessTokenSecret);
  (void)keys.delete_key(kGDriveRefreshTokenSecret);
  {
    auto held = state.lock();
    if (!held) return std::unexpected(db::lock_error(held.error()));
    if (auto cleared = gdrive_clear_rows(**held); !cleared) {
      return std::unexpected(CommandError{ErrorKind::Storage, "Failed to clear gdrive prefs: " + cleared.error()});
    }
  }
  gdrive_cmd_log()->info("[GDrive] Disconnected");
  return OrderedJson(nullptr);
}

CommandResult gdrive_list_folders(db::DbState& state, const security::KeyManager& keys, const DriveServices& services) {
  GDriveClient client;
  uint64_t expiry = 0;
  {
    auto held = state.lock();
    if (!held) return std::unexpected(db::lock_error(held.error()));
    client = GDriveClient::from_keychain_or_env(**held, keys);
    expiry = read_token_expiry(**held);
  }
  if (!client.connected()) {
    return std::unexpected(CommandError{ErrorKind::NotConfigured, "Google Drive is not connected", "not_connected"});
  }
  // The settings page lists the folders long after the sign-in too: an
  // expired token is renewed first, as for an upload.
  if (!google::token_is_fresh(static_cast<int64_t>(expiry), services.now())) {
    auto renewed = refresh_access_token(client, keys, services);
    if (!renewed) return std::unexpected(renewed.error().prefixed("Token refresh failed: "));
    gdrive_save_expiry_locked(state, *renewed);
  }
  auto folders = list_folders(client, services);
  if (!folders) return std::unexpected(folders.error());
  OrderedJson out = OrderedJson::array();
  for (const auto& f : *folders) out.push_back({{"id", f.id}, {"name", f.name}});
  return out;
}

CommandResult gdrive_save_folder(db::DbState& state, std::string_view folder_id, std::string_view folder_name) {
  auto held = state.lock();
  if (!held) return std::unexpected(db::lock_error(held.error()));
  const std::string id(util::trim_white_space(folder_id));
  const std::string name(util::trim_white_space(folder_name));
  for (auto [key, value] : {std::pair<std::string_view, std::string_view>{kGDriveFolderIdPreference, id},
                            {kGDriveFolderNamePreference, name}}) {
    if (auto saved = db::upsert_row(**held, key, value); !saved) {
      return std::unexpected(command_error(saved.error()).prefixed(fmt::format("Failed to save {}: ", key)));
    }
  }
  gdrive_cmd_log()->info("[GDrive] Folder saved: {}", folder_name);
  return OrderedJson(nullptr);
}

CommandResult gdrive_status(db::DbState& state, const security::KeyManager& keys) {
  auto held = state.lock();
  if (!held) return std::unexpected(db::lock_error(held.error()));
  const GDriveClient client = GDriveClient::from_keychain_or_env(**held, keys);
  std::optional<std::string> name;
  if (auto row = db::read_text_row(**held, kGDriveFolderNamePreference); row && *row && **row) {
    name = gdrive_unquote_text(***row);
  }
  return OrderedJson{{"connected", client.connected()},
                     {"folder_name", or_null(name)},
                     {"folder_id", or_null(client.folder_id)}};
}

CommandResult gdrive_upload_meeting(db::DbState& state, const security::KeyManager& keys,
                                    const DriveServices& services, std::string_view meeting_id) {
  GDriveClient client;
  GDriveMeetingInputs inputs;
  uint64_t expiry = 0;
  {
    auto held = state.lock();
    if (!held) return std::unexpected(db::lock_error(held.error()));
    client = GDriveClient::from_keychain_or_env(**held, keys);
    if (!client.connected()) {
      return std::unexpected(CommandError{ErrorKind::NotConfigured,
                                          "Google Drive is not connected. Please configure in Settings.", "not_connected"});
    }
    auto read = gdrive_read_meeting(**held, meeting_id);
    if (!read) return std::unexpected(read.error());
    inputs = std::move(*read);
    expiry = read_token_expiry(**held);
  }
  if (!google::token_is_fresh(static_cast<int64_t>(expiry), services.now())) {
    auto renewed = refresh_access_token(client, keys, services);
    if (!renewed) return std::unexpected(renewed.error().prefixed("Token refresh failed: "));
    gdrive_save_expiry_locked(state, *renewed);
  }
  auto link = upload_meeting_doc(client, services, inputs.title, inputs.date, inputs.notes, inputs.transcript);
  if (!link) return std::unexpected(link.error());
  return OrderedJson(*link);
}

}  // namespace cmd

namespace {

// The key manager of the running application: reading a key does not need
// the managed manager's lock, so only a broken one fails.
std::expected<security::KeyManager, std::string> gdrive_keys(CallContext& c) {
  auto held = c.state<security::KeyManagerState>("keychain").lock();
  if (!held) return std::unexpected("Lock error: " + held.error().message());
  return **held;
}

std::expected<DriveServices, std::string> gdrive_services() { return DriveServices::from_env(); }

// Runs body with the keys and services, or answers why they are missing.
template <class F>
CommandResult gdrive_with(CallContext& c, F&& body) {
  auto keys = gdrive_keys(c);
  if (!keys) return std::unexpected(keys.error());
  auto services = gdrive_services();
  if (!services) return std::unexpected(services.error());
  return body(*keys, *services);
}

}  // namespace

void register_gdrive_commands(CommandTable& table) {
  // Connecting answers at once; the browser's wait runs on the sign-in's
  // own thread. The rest wait on Google or the store.
  table.when_done("gdrive_connect", kStore | kSecrets, [](CallContext& c) {
    return gdrive_with(c, [&](const security::KeyManager& keys, const DriveServices& services) {
      return cmd::gdrive_connect(c.state<db::DbState>(), keys, services, c.state<DriveSignIns>("sign_ins"));
    });
  });
  table.when_done("gdrive_exchange_code", kStore | kSecrets, [](CallContext& c) {
    const std::string code = c.arg<std::string>("code");
    return gdrive_with(c, [&](const security::KeyManager& keys, const DriveServices& services) {
      return cmd::gdrive_exchange_code(c.state<db::DbState>(), keys, services, c.state<DriveSignIns>("sign_ins"), code);
    });
  });
  table.when_done("gdrive_disconnect", kStore | kSecrets, [](CallContext& c) {
    return gdrive_with(c, [&](const security::KeyManager& keys, const DriveServices& services) {
      return cmd::gdrive_disconnect(c.state<db::DbState>(), keys, services);
    });
  });
  table.when_done("gdrive_list_folders", kStore | kSecrets, [](CallContext& c) {
    return gdrive_with(c, [&](const security::KeyManager& keys, const DriveServices& services) {
      return cmd::gdrive_list_folders(c.state<db::DbState>(), keys, services);
    });
  });
  table.at_once("gdrive_save_folder", kStore, [](CallContext& c) {
    return cmd::gdrive_save_folder(c.state<db::DbState>(), c.arg<std::string>("folderId"),
                                   c.arg<std::string>("folderName"));
  });
  table.at_once("gdrive_status", kStore | kSecrets, [](CallContext& c) -> CommandResult {
    auto keys = gdrive_keys(c);
    if (!keys) return std::unexpected(keys.error());
    return cmd::gdrive_status(c.state<db::DbState>(), *keys);
  });
  table.when_done("gdrive_upload_meeting", kStore | kSecrets, [](CallContext& c) {
    const std::string meeting_id = c.arg<std::string>("meetingId");
    return gdrive_with(c, [&](const security::KeyManager& keys, const DriveServices& services) {
      return cmd::gdrive_upload_meeting(c.state<db::DbState>(), keys, services, meeting_id);
    });
  });
}

}  // namespace quil::integrations
