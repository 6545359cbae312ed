// A loopback stand-in for Google's consent page, OAuth token endpoint,
// revocation, user info and Calendar v3, on one FakeHttpServer (point all
// three QUIL_GOOGLE_*_BASE_URL hosts at url()). It checks what Google
// checks: the client id and redirect URI of a code, the PKCE verifier
// against the challenge (S256), refresh tokens (revoked ones answer
// invalid_grant), bearer tokens (unknown or expired ones answer 401), and
// calendars of another account (404).
//
// browser() returns an opener that, like a user's browser, loads the
// consent page on a thread of its own and follows its redirect to the
// application's loopback listener.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "google/endpoints.hpp"
#include "support/fake_http_server.hpp"

namespace quil::testing {

class GoogleFake {
 public:
  struct Calendar {
    std::string id;
    std::string summary;
    bool primary = false;
    std::vector<nlohmann::json> events;  // the items Calendar v3 answers
  };

  GoogleFake();
  ~GoogleFake();
  GoogleFake(const GoogleFake&) = delete;
  GoogleFake& operator=(const GoogleFake&) = delete;

  std::string url() const { return server_.url(); }
  FakeHttpServer& server() { return server_; }

  // Services pointed at the fake, with its browser and the given clock.
  google::GoogleServices services(google::UnixClock now = google::unix_now);
  google::BrowserOpener browser();

  void add_account(const std::string& email, const std::string& picture, std::vector<Calendar> calendars);
  void add_event(const std::string& calendar_id, nlohmann::json event);
  // Who signs in at the next consent (default: the login hint, else the first account).
  void sign_in_next_as(const std::string& email);
  // The next consent redirects with error=<error> instead of a code.
  void deny_next_consent(const std::string& error);
  // Token answers of the code exchange leave out refresh_token.
  void omit_refresh_tokens(bool omit);
  // Every API answer waits this long first (the handler holds its thread).
  void set_latency(std::chrono::milliseconds latency);
  void set_expires_in(int64_t seconds);
  // Every access token issued so far now answers 401.
  void expire_access_tokens();
  // The account's refresh tokens now answer invalid_grant.
  void revoke_refresh_tokens(const std::string& email);

  std::vector<std::string> revoked_tokens() const;
  // The most API requests that were being answered at one moment.
  size_t max_in_flight() const;
  // Batch requests are refused (as a service without batches would).
  void refuse_batches(bool refuse);
  // Requests to a path prefix so far.
  size_t count(const std::string& path_prefix) const;
  // The status line the browser got back from the application.
  std::vector<std::string> callback_statuses() const;

  // Drive v3: folders to list (id returned) and the documents uploaded
  // with a multipart/related body, read part by part at the boundary the
  // request's Content-Type names.
  struct DriveDoc {
    std::string id;
    std::string mime_type;
    std::string name;
    std::optional<std::vector<std::string>> parents;  // absent when the metadata has none
    std::string content;                              // the text/plain part
    std::string boundary;
  };
  std::string add_folder(const std::string& name, bool trashed = false);
  std::vector<DriveDoc> drive_docs() const;
  // Sheets v4: spreadsheets created (by title) and rows appended.
  struct SheetAppend {
    std::string target;  // as sent: the encoded path and the query
    nlohmann::json body;
  };
  // Appends reach the fake only for ranges it was told of (Sheets' path
  // holds the range).
  void route_sheet_range(const std::string& sheet_id, const std::string& range);
  std::vector<std::string> spreadsheet_titles() const;
  std::vector<SheetAppend> sheet_appends() const;
  // The next Drive or Sheets request is refused with 401, once.
  void refuse_next_api_token();
  // Refresh-token grants answered so far.
  size_t refresh_count() const;

 private:
  struct Account {
    std::string picture;
    std::vector<Calendar> calendars;
  };
  struct Code {
    std::string email, client_id, redirect_uri, challenge;
  };
  void install();
  FakeResponse consent(const FakeRequest& r);
  FakeResponse token(const FakeRequest& r);
  FakeResponse api(const FakeRequest& r, const std::string& calendar_id);
  FakeResponse batch(const FakeRequest& r);
  // One calendar's events answer for the account (404 when it is not theirs).
  FakeResponse calendar_answer(const std::string& email, const std::string& calendar_id);
  void begin_request();
  void end_request();
  std::optional<std::string> bearer_email(const FakeRequest& r);
  void follow(const std::string& auth_url);
  void route_calendar(const std::string& id);
  // Drive and Sheets: 401 unless the bearer token is live (or when a
  // refusal was asked for).
  std::optional<FakeResponse> drive_token_refused(const FakeRequest& r);
  FakeResponse drive_list(const FakeRequest& r);
  FakeResponse drive_upload(const FakeRequest& r);
  FakeResponse sheets_create(const FakeRequest& r);
  FakeResponse sheets_append(const FakeRequest& r);

  FakeHttpServer server_;
  mutable std::mutex mutex_;
  std::vector<std::string> order_;  // account e-mails in the order added
  std::map<std::string, Account> accounts_;
  std::optional<std::string> next_login_;
  std::optional<std::string> next_denial_;
  bool omit_refresh_ = false;
  bool refuse_batches_ = false;
  std::chrono::milliseconds latency_{0};
  int64_t expires_in_ = 3600;
  std::map<std::string, Code> codes_;
  std::map<std::string, std::string> access_;   // live access token -> e-mail
  std::map<std::string, std::string> refresh_;  // refresh token -> e-mail
  std::set<std::string> refused_refresh_;
  std::vector<std::string> revoked_;
  size_t in_flight_ = 0;
  size_t max_in_flight_ = 0;
  int serial_ = 0;
  std::vector<std::string> callback_statuses_;
  std::vector<std::thread> browsers_;
  struct Folder {
    std::string id, name;
    bool trashed = false;
  };
  std::vector<Folder> folders_;
  std::vector<DriveDoc> docs_;
  std::vector<std::string> spreadsheets_;
  std::vector<SheetAppend> appends_;
  bool refuse_next_api_ = false;
  size_t refreshes_ = 0;
};

}  // namespace quil::testing
