// The Google account as the application shares it: one client behind a
// lock (GoogleCalendarState), and the operations the pages, the tray and
// detection call on it.
//
// No lock is held across a network request or the browser wait: an
// operation copies the client under the lock, works on the copy, and brings
// only its outcome back (GoogleCalendarClient::absorb) or applies its one
// account change to the client held at that moment. The store's lock and
// this one are never held together. Lock failures answer "Lock error: ..."
// (this state) and "DB lock error: ..." (the store, Storage); without a
// linked account kNotConnectedText is NotConfigured. Safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "google/accounts.hpp"
#include "google/events.hpp"
#include "util/guarded.hpp"

namespace quil::google {

// Emitted (payload null) after google_calendar_connect or
// google_calendar_disconnect changed the linked accounts, so what shows
// their events (the tray) fetches again at once.
inline constexpr const char* kAccountsChangedEvent = "google-calendar://accounts-changed";

using GoogleCalendarState = util::Guarded<GoogleCalendarClient>;

std::expected<GoogleCalendarStatus, CommandError> status(GoogleCalendarState& state);
std::expected<GoogleCalendarStatus, CommandError> disable_gmail(GoogleCalendarState& state, std::string_view email);

// Links an account through the browser (run_connect_flow), stores it
// (keeping the mail-draft flag of an account linked before under the same
// address), and moves the calendar behaviour from "ask" to "always".
std::expected<GoogleCalendarStatus, CommandError> connect(GoogleCalendarState& state, db::DbState& db,
                                                         const std::optional<std::string>& login_hint,
                                                         std::stop_token stop = {});

// Ends every browser wait of a connect now and any started later (the
// application is quitting); those connects fail with the cancelled text.
void cancel_pending_connects();
// What the page command's connects stop on.
std::stop_token pending_connects_token();

// Revokes the account's refresh token, removes it, deletes the older
// single-account keys and drops the account's calendars (and its address)
// from the calendar selection. Only the two lock errors fail it.
std::expected<GoogleCalendarStatus, CommandError> disconnect(GoogleCalendarState& state, db::DbState& db,
                                                            const std::string& email);

// Every account's calendars; kNotConnectedText without an account.
std::expected<std::vector<GoogleCalendarEntry>, CommandError> list_google_calendars(GoogleCalendarState& state);

// The upcoming events of every account over the stored calendar selection,
// `hours` ahead, with attendees' photos and names written to contact_photos.
// This is what the pages, the tray and anything else showing upcoming
// meetings call. kNotConnectedText without an account.
std::expected<std::vector<GoogleCalendarEvent>, CommandError> upcoming_events(GoogleCalendarState& state,
                                                                             db::DbState& db, uint32_t hours);

}  // namespace quil::google
