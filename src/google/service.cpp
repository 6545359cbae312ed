#include "google/service.hpp"

#include "calendar/preference_accessors.hpp"
#include "db/preference_accessors.hpp"
#include "google/oauth.hpp"
#include "meetings/contact_photos.hpp"
#include "util/log.hpp"

namespace quil::google {
namespace {

auto service_log() { return util::logger("quil::google"); }

std::string lock_text(const util::LockError& e) { return "Lock error: " + e.message(); }
CommandError db_lock_text(const util::LockError& e) { return CommandError{ErrorKind::Storage, "DB lock error: " + e.message()}; }

CommandError not_connected() { return CommandError{ErrorKind::NotConfigured, std::string(kNotConnectedText)}; }

std::expected<GoogleCalendarClient, std::string> copy_of(GoogleCalendarState& state) {
  auto held = state.lock();
  if (!held) return std::unexpected(lock_text(held.error()));
  return **held;
}

std::stop_source& quit_source() {
  static std::stop_source source;
  return source;
}

}  // namespace

void cancel_pending_connects() { quit_source().request_stop(); }
std::stop_token pending_connects_token() { return quit_source().get_token(); }

std::expected<GoogleCalendarStatus, CommandError> status(GoogleCalendarState& state) {
  auto held = state.lock();
  if (!held) return std::unexpected(lock_text(held.error()));
  return (*held)->status();
}

std::expected<GoogleCalendarStatus, CommandError> disable_gmail(GoogleCalendarState& state, std::string_view email) {
  auto held = state.lock();
  if (!held) return std::unexpected(lock_text(held.error()));
  return (*held)->disable_gmail(email);
}

std::expected<GoogleCalendarStatus, CommandError> connect(GoogleCalendarState& state, db::DbState& db,
                                                         const std::optional<std::string>& login_hint,
                                                         std::stop_token stop) {
  auto copy = copy_of(state);
  if (!copy) return std::unexpected(copy.error());
  // The client saved in 設定 since start-up signs in, without a restart.
  copy->reload_credentials();
  auto account = run_connect_flow(*copy, login_hint, stop);
  if (!account) return std::unexpected(account.error());

  GoogleCalendarStatus result;
  {
    auto held = state.lock();
    if (!held) return std::unexpected(lock_text(held.error()));
    GoogleCalendarClient& shared = **held;
    shared.reload_credentials();
    auto known = std::ranges::find(shared.accounts(), account->email, &CalendarAccount::email);
    account->gmail_enabled = known != shared.accounts().end() && known->gmail_enabled;
    const std::string email = account->email;
    shared.upsert_account(std::move(*account));
    service_log()->info("Google Calendar account connected: {}", email);
    result = shared.status();
  }

  auto conn = db.lock();
  if (!conn) return std::unexpected(db_lock_text(conn.error()));
  auto behavior = calendar::get_calendar_default_behavior(**conn);
  if (behavior && *behavior == "ask") {
    (void)calendar::set_calendar_default_behavior(**conn, "always");
    service_log()->info("calendar: bumped default behavior ask → always on first connect");
  }
  return result;
}

std::expected<GoogleCalendarStatus, CommandError> disconnect(GoogleCalendarState& state, db::DbState& db,
                                                            const std::string& email) {
  auto copy = copy_of(state);
  if (!copy) return std::unexpected(copy.error());
  std::vector<std::string> removed_ids{email};
  auto index = std::ranges::find(copy->accounts(), email, &CalendarAccount::email) - copy->accounts().begin();
  if (static_cast<size_t>(index) < copy->accounts().size()) {
    const std::string refresh_token = copy->accounts()[index].refresh_token;
    if (auto token = copy->valid_token_for(index)) {
      if (auto calendars = fetch_calendar_list(copy->services(), *token)) {
        for (const auto& c : *calendars) {
          if (std::ranges::find(removed_ids, c.id) == removed_ids.end()) removed_ids.push_back(c.id);
        }
      }
    }
    revoke_token(copy->services(), refresh_token);
    auto held = state.lock();
    if (!held) return std::unexpected(lock_text(held.error()));
    (*held)->remove_account(email);
    service_log()->info("Google Calendar account disconnected: {}", email);
  }
  if (const auto* keys = copy->keys()) {
    for (auto key : {kLegacyAccessTokenKey, kLegacyRefreshTokenKey, kLegacyEmailKey, kLegacyExpiryKey}) {
      (void)keys->delete_key(key);
    }
  }
  GoogleCalendarStatus result;
  {
    auto held = state.lock();
    if (!held) return std::unexpected(lock_text(held.error()));
    result = (*held)->status();
  }
  {
    auto conn = db.lock();
    if (!conn) return std::unexpected(db_lock_text(conn.error()));
    auto selected = calendar::get_calendar_selected_ids(**conn);
    if (selected && !selected->empty()) {
      std::vector<std::string> kept;
      for (const auto& id : *selected) {
        if (std::ranges::find(removed_ids, id) == removed_ids.end()) kept.push_back(id);
      }
      if (kept.size() != selected->size()) {
        service_log()->info("calendar_selected_ids: pruned {} orphaned id(s) for {}", selected->size() - kept.size(),
                            email);
        (void)calendar::set_calendar_selected_ids(**conn, kept);
      }
    }
  }
  service_log()->info("Google Calendar disconnected: {}", email);
  return result;
}

std::expected<std::vector<GoogleCalendarEntry>, CommandError> list_google_calendars(GoogleCalendarState& state) {
  auto copy = copy_of(state);
  if (!copy) return std::unexpected(copy.error());
  if (!copy->has_accounts()) return std::unexpected(not_connected());
  auto entries = list_calendars(*copy);
  auto held = state.lock();
  if (!held) return std::unexpected(lock_text(held.error()));
  auto selection = (*held)->selected_ids();
  (*held)->absorb(*copy);
  (*held)->set_selected_ids(std::move(selection));  // this command sets no selection
  return entries;
}

std::expected<std::vector<GoogleCalendarEvent>, CommandError> upcoming_events(GoogleCalendarState& state,
                                                                             db::DbState& db, uint32_t hours) {
  std::vector<std::string> selected;
  {
    auto conn = db.lock();
    if (!conn) return std::unexpected(db_lock_text(conn.error()));
    selected = calendar::get_calendar_selected_ids(**conn).value_or(std::vector<std::string>{});
  }
  auto copy = copy_of(state);
  if (!copy) return std::unexpected(copy.error());
  if (!copy->has_accounts()) return std::unexpected(not_connected());
  copy->set_selected_ids(std::move(selected));
  auto events = get_upcoming_events(*copy, hours);
  {
    auto held = state.lock();
    if (!held) return std::unexpected(lock_text(held.error()));
    (*held)->absorb(*copy);
  }
  if (auto conn = db.lock()) {
    for (const auto& e : events) {
      std::set<std::string> addresses;
      for (const auto& [address, _] : e.attendee_photos) addresses.insert(address);
      for (const auto& [address, _] : e.attendee_names) addresses.insert(address);
      for (const auto& address : addresses) {
        auto photo = e.attendee_photos.find(address);
        auto name = e.attendee_names.find(address);
        (void)meetings::upsert_contact_photo(
            **conn, address,
            photo == e.attendee_photos.end() ? std::nullopt : std::optional<std::string_view>(photo->second),
            name == e.attendee_names.end() ? std::nullopt : std::optional<std::string_view>(name->second));
      }
    }
  }
  return events;
}

}  // namespace quil::google
