// The connected Google accounts and their OAuth tokens.
//
// One GoogleCalendarClient holds every connected account, the
// application's OAuth client credentials, the chosen calendar ids and the
// addresses that need the user's consent again. The accounts live in the
// secret store as one JSON array ("google_calendar_accounts") and the
// re-consent list beside it ("google_calendar_reauth_needed"); tokens are
// never written anywhere else, nor to a log line or an error text.
//
// Several clients exist at once (the shared one in GoogleCalendarState,
// copies taken for a network wait, short-lived ones of the pipeline and
// detection). Saves never overwrite each other's accounts: a save takes one
// process-wide lock, re-reads the stored list and writes only what this
// client changed (accounts it added, refreshed or removed) over it. A stored
// record that cannot be read is kept in the list as it was, reported in the
// log, and never dropped by a save.
//
// A client is a plain value used by one thread at a time; copies are deep.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/provider.hpp"
#include "google/endpoints.hpp"
#include "google/token_client.hpp"
#include "security/key_manager.hpp"
#include "util/json.hpp"

namespace quil::google {

// Secret-store names.
inline constexpr std::string_view kClientIdKey = "google_calendar_client_id";
inline constexpr std::string_view kClientSecretKey = "google_calendar_client_secret";
inline constexpr std::string_view kAccountsKey = "google_calendar_accounts";
inline constexpr std::string_view kReauthKey = "google_calendar_reauth_needed";
// The older single-account layout, migrated on load and deleted on disconnect.
inline constexpr std::string_view kLegacyAccessTokenKey = "google_calendar_access_token";
inline constexpr std::string_view kLegacyRefreshTokenKey = "google_calendar_refresh_token";
inline constexpr std::string_view kLegacyEmailKey = "google_calendar_email";
inline constexpr std::string_view kLegacyExpiryKey = "google_calendar_token_expiry";

inline constexpr std::string_view kNotConnectedText = "未接続です。先にGoogleカレンダーと連携してください。";

struct CalendarAccount {
  std::string email;  // the identity, compared exactly
  std::string access_token;
  std::string refresh_token;
  std::string client_id;     // empty: the client's configured id
  int64_t token_expiry = 0;  // Unix seconds
  // The last failed refresh: a short text (never Google's answer body), its
  // kind, and whether Google revoked the grant (the account then needs the
  // user's consent again).
  std::optional<std::string> error;
  ErrorKind error_kind = ErrorKind::Other;
  bool grant_revoked = false;
  bool gmail_enabled = false;
  std::optional<std::string> picture_url;
};

// {"email","error","gmail_enabled","picture_url"}: never a token.
struct GoogleAccountInfo {
  std::string email;
  std::optional<std::string> error;
  bool gmail_enabled = false;
  std::optional<std::string> picture_url;
};

struct GoogleCalendarStatus {
  bool connected = false;
  std::optional<std::string> email;
  std::vector<GoogleAccountInfo> accounts;
  std::vector<std::string> needs_reauth;
};
OrderedJson to_json(const GoogleCalendarStatus& status);

class GoogleCalendarClient : public calendar::CalendarProvider {
 public:
  // Loads credentials (secret store, then GOOGLE_CLIENT_ID /
  // GOOGLE_CLIENT_SECRET), the accounts (migrating the older single-account
  // keys when the list is empty), drops accounts whose refresh Google refused
  // for good into the re-consent list, and loads that list. Never fails.
  static GoogleCalendarClient load(security::KeyManager keys, GoogleServices services = {});

  // A client over the process's secret store and services as start-up set
  // them (set_process_defaults); one without any account before that.
  static GoogleCalendarClient create();
  static void set_process_defaults(security::KeyManager keys, GoogleServices services);

  const std::vector<CalendarAccount>& accounts() const { return accounts_; }
  bool has_accounts() const { return !accounts_.empty(); }
  // The OAuth client as last read (load, reload_credentials).
  const std::string& client_id() const { return client_id_; }
  const std::string& client_secret() const { return client_secret_; }
  const GoogleServices& services() const { return services_; }
  // Reads the OAuth client id and secret again: the secret store (what
  // 設定 > Google saved), then GOOGLE_CLIENT_ID / GOOGLE_CLIENT_SECRET. A
  // client without a secret store keeps what it has.
  void reload_credentials();
  // The secret store the client saves to; null for a client made before start-up set one.
  const security::KeyManager* keys() const { return keys_ ? &*keys_ : nullptr; }

  void set_selected_ids(std::vector<std::string> ids) { selected_ids_ = std::move(ids); }
  const std::vector<std::string>& selected_ids() const { return selected_ids_; }
  const std::vector<std::string>& reauth_needed() const { return reauth_needed_; }

  // A working access token of accounts()[index]: the stored one while more
  // than 60 s remain, else a refreshed one (recorded in the account and
  // saved). Errors (recorded in the account's error too, with their kind):
  //   "トークンリフレッシュ失敗: <transport>",
  //   "トークンリフレッシュエラー (<status> <reason>)[: <Google's error code>]",
  //   "トークンレスポンスのパース失敗: <reason>".
  std::expected<std::string, std::string> valid_token_for(size_t index);

  // Adds the account, or replaces the one with the same e-mail in place;
  // saves; takes its address off the re-consent list.
  void upsert_account(CalendarAccount account);
  // Removes the account with this e-mail (if any) and saves.
  void remove_account(std::string_view email);
  // Drops accounts whose grant Google revoked (the last refresh answered
  // invalid_grant) and remembers their addresses for re-consent.
  void prune_revoked_accounts();
  // Switches the account's mail-draft flag off and saves.
  GoogleCalendarStatus disable_gmail(std::string_view email);
  GoogleCalendarStatus status() const;

  // The calendar provider (events.cpp). Each works on a copy of this client
  // and reads today's events (local day) of every account; failing
  // accounts, calendars and events are logged and skipped. Errors:
  // "not connected: Google Calendar is not connected",
  // "unknown error: ambiguous local time", and for get_event_context
  // "unknown error: event <id> not found".
  calendar::CalendarResult<std::vector<calendar::CalendarEvent>> list_events_today() const override;
  calendar::CalendarResult<std::optional<calendar::CalendarEvent>> find_active_event(
      std::chrono::system_clock::time_point now) const override;
  calendar::CalendarResult<calendar::EventContext> get_event_context(std::string_view event_id) const override;

  // Brings what a copy of this client did into this one: refreshed tokens,
  // expiries and errors (by e-mail; accounts gone from here stay gone),
  // accounts the copy removed, re-consent additions, and its selection.
  // Account changes made here meanwhile are kept.
  void absorb(const GoogleCalendarClient& copy);

 private:
  void save_accounts();
  void save_reauth_needed();
  // upsert: a new connection (its tokens replace any stored ones); else an
  // update of the stored connection (refresh, error, mail flag).
  void mark_changed(const std::string& email, bool upsert = false);

  std::optional<security::KeyManager> keys_;
  GoogleServices services_;
  std::vector<CalendarAccount> accounts_;
  std::string client_id_;
  std::string client_secret_;
  std::vector<std::string> selected_ids_;
  std::vector<std::string> reauth_needed_;
  // Stored records that could not be read, kept as they were (compact JSON).
  std::vector<std::string> unreadable_;
  // What this client changed, so saves and absorb carry only that over.
  std::map<std::string, bool> unsaved_;  // changed since the last save -> was an upsert
  std::set<std::string> changed_;        // changed since load (for absorb)
  // Removed since load -> the refresh token they had, so a removal never
  // takes away the same address linked again by another client.
  std::map<std::string, std::string> removed_;
  std::set<std::string> reauth_added_;
  std::set<std::string> reauth_removed_;
};

}  // namespace quil::google
