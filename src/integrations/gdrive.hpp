// Google Drive (and Sheets, which share its sign-in): the connection record,
// the browser sign-in, the token refresh and the two Drive requests the
// program makes (the folder list and a meeting as a Google document).
//
// The record (GDriveClient) is built afresh by every operation from the
// secret store ("gdrive_access_token", "gdrive_refresh_token") and the
// preference rows ("gdrive_folder_id"); nothing is cached between
// operations. The account counts as connected exactly when a refresh token
// is stored. The access token's expiry is kept in "gdrive_token_expiry"
// (decimal seconds since the Unix epoch), written at every exchange and
// refresh, so a fresh token is used as it is and refreshed only when it
// expires within a minute.
//
// The OAuth client id and secret are those of the Google calendar account
// (secrets "google_calendar_client_id" / "google_calendar_client_secret",
// else GOOGLE_CLIENT_ID / GOOGLE_CLIENT_SECRET).
//
// No function here takes a lock; each may block for its request's time-out
// (30 s). Tokens never reach a log line or an error text. Thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "google/endpoints.hpp"
#include "meetings/meeting_notes.hpp"

namespace quil::security {
class KeyManager;
}

namespace quil::integrations {

inline constexpr std::string_view kGDriveAccessTokenSecret = "gdrive_access_token";
inline constexpr std::string_view kGDriveRefreshTokenSecret = "gdrive_refresh_token";
inline constexpr std::string_view kGDriveFolderIdPreference = "gdrive_folder_id";
inline constexpr std::string_view kGDriveFolderNamePreference = "gdrive_folder_name";
inline constexpr std::string_view kGDriveTokenExpiryPreference = "gdrive_token_expiry";
inline constexpr std::string_view kGDriveCallbackPath = "/oauth/callback";

// Where Drive, Sheets and Google's OAuth live; every base address can be
// pointed at a loopback fake (QUIL_GOOGLE_*_BASE_URL as in google/endpoints,
// and QUIL_GOOGLE_SHEETS_BASE_URL for Sheets).
struct DriveServices {
  google::GoogleEndpoints endpoints;
  std::string sheets = "https://sheets.googleapis.com";
  // Where a document's link points when Drive's answer carries none.
  std::string drive_web = "https://drive.google.com";
  google::UnixClock now = google::unix_now;
  uint64_t timeout_secs = 30;
  // How long a sign-in waits for the browser, and one silent connection.
  int64_t callback_wait_ms = 300'000;
  int64_t callback_idle_ms = 2'000;

  // Error: the override's text ("<VAR> is not a valid URL", ...).
  static std::expected<DriveServices, std::string> from_env();
};

struct GoogleOAuthCredentials {
  std::string client_id;
  std::string client_secret;
};
// Never fails: a value not found is empty.
GoogleOAuthCredentials google_oauth_credentials(const security::KeyManager& keys);

struct DriveFolder {
  std::string id;
  std::string name;
};

struct GDriveClient {
  std::string client_id;
  std::string client_secret;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> folder_id;  // may be present and empty

  // Never fails; what is not found stays absent.
  static GDriveClient from_keychain_or_env(db::Connection& conn, const security::KeyManager& keys);
  bool connected() const { return refresh_token.has_value(); }
};

// The stored expiry: the whole row as an unsigned decimal (an optional "+"),
// else 0.
uint64_t read_token_expiry(db::Connection& conn);
// Stores the expiry; a failure is logged, never fatal (the next use then
// refreshes once more).
void save_token_expiry(db::Connection& conn, uint64_t expiry);

// The consent page: client_id, redirect_uri, response_type=code, scope
// (drive.file and spreadsheets), access_type=offline, prompt=consent,
// code_challenge (S256) and state.
std::string gdrive_auth_url(const DriveServices& services, std::string_view client_id, std::string_view redirect_uri,
                            std::string_view challenge, std::string_view state);

// POST /token with the code (sent form-encoded exactly once) and its PKCE
// verifier; stores the access token and, when the answer carries one, the
// refresh token. The new expiry (now + expires_in). Errors:
// "Token exchange request failed: <transport>", "Token exchange error
// (<status>)[: <Google's error code>]", "Failed to parse token response:
// <reason>", the secret store's.
std::expected<uint64_t, CommandError> store_tokens_from_code(const security::KeyManager& keys,
                                                            const DriveServices& services,
                                                            const GoogleOAuthCredentials& credentials,
                                                            std::string_view code, std::string_view verifier,
                                                            std::string_view redirect_uri);

// Swaps the refresh token for a new access token, stores it and puts it in
// the record; the new expiry. Errors: "No refresh token available", "Token
// refresh request failed: <transport>", "Token refresh error (<status>)[:
// <Google's error code>]", "Failed to parse refresh response: <reason>",
// the secret store's. Whether the access token needs this at all:
// google::token_is_fresh.
std::expected<uint64_t, CommandError> refresh_access_token(GDriveClient& client, const security::KeyManager& keys,
                                                          const DriveServices& services);

// GET /drive/v3/files: the first 50 folders by name, none in the trash.
// Errors: "Google Drive access token not available", "Drive list request
// failed: <transport>", "Drive list error (<status>): <body>", "Failed to
// parse folder list: <reason>".
std::expected<std::vector<DriveFolder>, CommandError> list_folders(const GDriveClient& client,
                                                                  const DriveServices& services);

// The meeting as the document's plain text: "<title> — <date>", then the
// summary, decisions, action items, risks and key numbers under their
// headings, then the transcript.
std::string build_doc_content(std::string_view title, std::string_view date, const meetings::MeetingNotes& notes,
                              std::string_view transcript);

// A boundary for one multipart body: random, and never a line of the body
// (drawn again while the body holds it).
std::string multipart_boundary_for(std::string_view body);

// Uploads the meeting as a Google document into the chosen folder (the
// Drive root without one); the document's link. Errors: "Google Drive
// access token not available", "Drive upload request failed: <transport>",
// "Drive upload error (<status>): <body>", "Failed to parse Drive create
// response: <reason>".
std::expected<std::string, CommandError> upload_meeting_doc(const GDriveClient& client, const DriveServices& services,
                                                           std::string_view title, std::string_view date,
                                                           const meetings::MeetingNotes& notes,
                                                           std::string_view transcript);

// POST /revoke with the token; the answer and any failure are ignored.
void revoke_gdrive_token(const DriveServices& services, std::string_view token);

}  // namespace quil::integrations
