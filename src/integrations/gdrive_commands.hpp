// The Google Drive section of the settings and the meeting document:
//
//   gdrive_connect          -> the consent page's address (also opened in the browser)
//   gdrive_exchange_code    {code} -> null (the code pasted by hand)
//   gdrive_disconnect       -> null
//   gdrive_list_folders     -> [{"id", "name"}] (at most 50, by name)
//   gdrive_save_folder      {folderId, folderName} -> null
//   gdrive_status           -> {"connected", "folder_name", "folder_id"}
//   gdrive_upload_meeting   {meetingId} -> the document's link
//
// and, after every finished meeting, auto_export_to_gdrive on a task of
// its own. No command holds the shared connection's lock across a request
// to Google. Errors: "Lock error: <lock>" (Storage for the store's),
// "GOOGLE_CLIENT_ID not set. Add it to .env or settings." and
// "GOOGLE_CLIENT_SECRET not set." (NotConfigured, codes "no_client_id" and
// "no_client_secret"), "Failed to start the Google Drive sign-in: <why>",
// "No Google Drive sign-in is waiting. Press connect first." (InvalidInput,
// "no_sign_in"), "Failed to clear gdrive prefs: <db>" (Storage), "Google
// Drive is not connected" and "Google Drive is not connected. Please
// configure in Settings." (NotConfigured, "not_connected"), "Failed to save
// <key>: <db>" (the store's kind), "Meeting not found: <db>", "Notes not
// found: <db>", "No AI notes for this meeting", "Segments not found: <db>"
// (Storage), "Failed to parse notes: <reader>", "Token refresh failed:
// <refresh>", and the client's texts (gdrive.hpp).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/db.hpp"
#include "integrations/gdrive.hpp"
#include "util/json.hpp"

namespace quil {
class CommandTable;
}

namespace quil::integrations {

void register_gdrive_commands(CommandTable& table);

// The browser sign-ins of this process. A new one stops the one still
// waiting; each listens on a loopback port of its own (any free one) until
// the browser's callback, five minutes, or the end of the process, and
// frees the port then. The browser sees the success page only after the
// tokens are stored. Thread-safe; the destructor stops and joins them.
class DriveSignIns {
 public:
  // open_browser empty: the consent page is not opened (the page or the
  // user opens the address connect answers). keep_alive: what the sign-ins'
  // save_expiry reaches (the shared store), kept until they are joined.
  explicit DriveSignIns(google::BrowserOpener open_browser = {}, std::shared_ptr<void> keep_alive = {});
  ~DriveSignIns();
  DriveSignIns(const DriveSignIns&) = delete;
  DriveSignIns& operator=(const DriveSignIns&) = delete;

  // Binds the listener, opens the consent page and starts the wait; the
  // consent page's address. save_expiry runs after a successful exchange.
  std::expected<std::string, std::string> begin(const security::KeyManager& keys, const DriveServices& services,
                                                const GoogleOAuthCredentials& credentials,
                                                std::function<void(uint64_t)> save_expiry);

  // The verifier and redirect address of the latest sign-in, which a code
  // pasted by hand is exchanged with.
  struct Pending {
    std::string verifier;
    std::string redirect_uri;
  };
  std::optional<Pending> pending() const;

  // Waits until no sign-in listens any more (tests).
  void join();

 private:
  google::BrowserOpener open_browser_;
  std::shared_ptr<void> keep_alive_;
  mutable std::mutex mutex_;
  std::optional<Pending> pending_;
  std::stop_source current_;
  std::vector<std::jthread> threads_;
};

// The pipeline's export of a finished meeting, on a connection of its own:
// silent when Drive is not connected, otherwise one log line with the
// outcome; nothing is stored but a refreshed token. The error: what failed
// (as logged).
std::expected<void, CommandError> auto_export_to_gdrive(db::Connection conn, std::string_view meeting_id, const security::KeyManager& keys,
                           const DriveServices& services);

namespace cmd {
CommandResult gdrive_connect(db::DbState& state, const security::KeyManager& keys, const DriveServices& services,
                             DriveSignIns& sign_ins);
CommandResult gdrive_exchange_code(db::DbState& state, const security::KeyManager& keys, const DriveServices& services,
                                   const DriveSignIns& sign_ins, std::string_view code);
CommandResult gdrive_disconnect(db::DbState& state, const security::KeyManager& keys, const DriveServices& services);
CommandResult gdrive_list_folders(db::DbState& state, const security::KeyManager& keys, const DriveServices& services);
CommandResult gdrive_save_folder(db::DbState& state, std::string_view folder_id, std::string_view folder_name);
CommandResult gdrive_status(db::DbState& state, const security::KeyManager& keys);
CommandResult gdrive_upload_meeting(db::DbState& state, const security::KeyManager& keys,
                                    const DriveServices& services, std::string_view meeting_id);
}  // namespace cmd

}  // namespace quil::integrations
