// The meeting-notes e-mail: a finished meeting's notes as one inline-styled
// HTML page, handed with its recipients and subject to the backend function
// "send-meeting-notes", which delivers it. The application never speaks to
// a mail server; the call carries the signed-in user's session. The weekly
// digest sends its own mail through the same function (send_via_edge_fn).
//
// Blocking; safe from any thread. The access token never reaches a log.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "meetings/meeting_notes.hpp"

namespace quil::security {
class KeyManager;
}

namespace quil::integrations {

// The backend's answer when it cannot send mail yet (status 501).
inline constexpr std::string_view kEmailNotConfigured = "email_not_configured";
// The session cannot be read: an earlier holder of its lock failed.
inline constexpr std::string_view kAuthStatePoisoned = "AuthState lock poisoned";
// A session is held but its token could not be renewed (the identity
// service refused or could not be reached); the user is still signed in.
inline constexpr std::string_view kSessionRefreshFailed = "session refresh failed";
// A recipient holding CR or LF: nothing is sent.
inline constexpr std::string_view kRecipientLineBreak = "invalid email address: a recipient holds a line break";
// One notes e-mail goes to at most this many of the listed addresses.
inline constexpr size_t kNotesEmailMaxRecipients = 10;

struct NotesEmail {
  std::vector<std::string> to;
  std::string subject;
  std::string html;
  std::optional<std::string> text;
};

// POSTs {"html", "subject"[, "text"], "to"} to <base>/functions/v1/
// send-meeting-notes with the public key (apikey) and the access token
// (Bearer), 30-second time-out. Errors: kRecipientLineBreak (no request),
// the unsafe-base texts of auth::backend_endpoint, kEmailNotConfigured
// (501), "send-meeting-notes error (<status> <reason>): <body>",
// "send-meeting-notes request failed: <http error>". The kind: no mail
// service (501) NotConfigured, no answer Network, any other status by its
// status (error_kind_of_status), a bad recipient InvalidInput, an unsafe
// backend address NotPermitted.
std::expected<void, CommandError> send_via_edge_fn(std::string_view base_url, std::string_view anon_key,
                                                  std::string_view access_token, const NotesEmail& email);

// Whether the backend can send mail: the same request with an empty JSON
// object, 15-second time-out. true on 2xx, false on 501; any other status
// is an error ("configured check failed (<status> <reason>): <first 200
// characters of the body>"), as are "configured check request failed:
// <http error>" and the unsafe-base texts; kinds as send_via_edge_fn's.
std::expected<bool, CommandError> notes_email_configured(std::string_view base_url, std::string_view anon_key,
                                                        std::string_view access_token);

// The notes as the e-mail's HTML document (title, date, summary, decisions,
// action items; every outside text HTML-escaped). Pure.
std::string render_notes_email_html(std::string_view title, std::string_view date, const meetings::MeetingNotes& notes);

// What one automatic e-mail needs from the running application.
struct NotesEmailServices {
  std::function<db::Result<db::Connection>()> open;
  // The signed-in user's access token, refreshed first when it is close to
  // expiry; nullopt when nobody is signed in; an error when the session
  // cannot be had (kAuthStatePoisoned when its lock is broken,
  // kSessionRefreshFailed when its renewal failed).
  std::function<std::expected<std::optional<std::string>, std::string>()> access_token;
  const security::KeyManager* keys = nullptr;  // the backend's address and key
};

// The e-mail of one finished meeting, when switched on, with recipients,
// a title that is not sensitive, notes with a summary and a session. Every
// outcome is logged ("[notes-email] ..."); nothing is stored. The error:
// what failed (each a warning of the log), with its kind: send_via_edge_fn's,
// a session that cannot be had NotPermitted.
std::expected<void, CommandError> run_notes_email_for_meeting(const NotesEmailServices& services,
                                                             std::string_view meeting_id);

}  // namespace quil::integrations
