#include "google/accounts.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "http/base_url.hpp"
#include "http/shared_clients.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/json_reader.hpp"
#include "util/log.hpp"

namespace quil::google {
namespace {

auto accounts_log() { return util::logger("quil::google"); }

// Saves of every client in the process take turns, so a re-read and the
// write after it are never interleaved with another client's.
std::mutex& save_mutex() {
  static std::mutex mutex;
  return mutex;
}

struct ProcessDefaults {
  std::mutex mutex;
  std::optional<security::KeyManager> keys;
  GoogleServices services;
};
ProcessDefaults& process_defaults() {
  static ProcessDefaults defaults;
  return defaults;
}

std::optional<std::string> stored(const security::KeyManager& keys, std::string_view name) {
  auto value = keys.get_key(name);
  if (!value) return std::nullopt;
  return *value;
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

OrderedJson account_json(const CalendarAccount& a) {
  OrderedJson j = QUIL_JSON_FIELDS(a, email, access_token, refresh_token, client_id, token_expiry, error, gmail_enabled,
                                   picture_url);
  if (a.error) {
    j["error_kind"] = error_kind_name(a.error_kind);
    j["grant_revoked"] = a.grant_revoked;
  }
  return j;
}

std::expected<CalendarAccount, std::string> account_from_json(const nlohmann::json& j) {
  if (!j.is_object()) return std::unexpected("not an object");
  CalendarAccount a;
  auto text = [&](const char* key, std::string& out, bool required) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end()) return required ? std::optional<std::string>(fmt::format("missing field `{}`", key)) : std::nullopt;
    if (!it->is_string()) return fmt::format("`{}` is not a string", key);
    out = it->get<std::string>();
    return std::nullopt;
  };
  auto optional_text = [&](const char* key, std::optional<std::string>& out) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return fmt::format("`{}` is not a string", key);
    out = it->get<std::string>();
    return std::nullopt;
  };
  for (auto problem : {text("email", a.email, true), text("access_token", a.access_token, true),
                       text("refresh_token", a.refresh_token, true), text("client_id", a.client_id, false),
                       optional_text("error", a.error), optional_text("picture_url", a.picture_url)}) {
    if (problem) return std::unexpected(*problem);
  }
  auto expiry = j.find("token_expiry");
  if (expiry == j.end()) return std::unexpected("missing field `token_expiry`");
  if (!expiry->is_number_integer()) return std::unexpected("`token_expiry` is not an integer");
  a.token_expiry = expiry->get<int64_t>();
  if (auto gmail = j.find("gmail_enabled"); gmail != j.end()) {
    if (!gmail->is_boolean()) return std::unexpected("`gmail_enabled` is not a boolean");
    a.gmail_enabled = gmail->get<bool>();
  }
  if (auto kind = j.find("error_kind"); kind != j.end() && kind->is_string()) {
    a.error_kind = error_kind_from_name(kind->get<std::string>()).value_or(ErrorKind::Other);
  }
  if (auto revoked = j.find("grant_revoked"); revoked != j.end()) {
    if (!revoked->is_boolean()) return std::unexpected("`grant_revoked` is not a boolean");
    a.grant_revoked = revoked->get<bool>();
  } else if (a.error) {
    // Records written before the fault was kept beside the text hold
    // Google's whole answer there; its error code is the only trace of a
    // revoked grant.
    a.grant_revoked = a.error->find("invalid_grant") != std::string::npos;
    if (a.grant_revoked) a.error_kind = ErrorKind::KeyRefused;
  }
  return a;
}

// One element of the stored list: an account, or the record kept as written.
struct StoredRecord {
  std::optional<CalendarAccount> account;
  std::string raw;
};

// The stored list, read record by record. A value that is not a JSON array
// at all is reported and kept under a key of its own before anything can
// replace it.
std::vector<StoredRecord> read_stored_accounts(const security::KeyManager& keys) {
  std::vector<StoredRecord> records;
  auto text = stored(keys, kAccountsKey);
  if (!text) return records;
  // Each element's own text is kept, so an unreadable one is written back
  // exactly as it was.
  std::vector<std::string> elements;
  auto listed = util::read_whole(*text, [&](util::JsonReader& in) -> util::JsonRead<bool> {
    if (auto opened = in.begin_array(); !opened) return std::unexpected(opened.error());
    for (;;) {
      auto more = in.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto element = in.skip_value();
      if (!element) return std::unexpected(element.error());
      elements.emplace_back(*element);
    }
    if (auto closed = in.end_array(); !closed) return std::unexpected(closed.error());
    return true;
  });
  if (!listed) {
    accounts_log()->warn("google_calendar: stored account list unreadable ({}); kept as "
                         "google_calendar_accounts_unreadable", listed.error().message());
    (void)keys.set_key("google_calendar_accounts_unreadable", *text);
    return records;
  }
  for (size_t index = 0; index < elements.size(); ++index) {
    auto parsed = util::parse_json_or_discarded(elements[index]);
    auto account = parsed.is_discarded() ? std::unexpected(std::string("invalid JSON")) : account_from_json(parsed);
    if (account) {
      records.push_back({std::move(*account), {}});
    } else {
      accounts_log()->warn("google_calendar: account record {} unreadable (kept as stored): {}", index, account.error());
      records.push_back({std::nullopt, elements[index]});
    }
  }
  return records;
}

std::vector<std::string> read_stored_reauth(const security::KeyManager& keys) {
  std::vector<std::string> out;
  auto text = stored(keys, kReauthKey);
  if (!text) return out;
  auto parsed = util::parse_json_or_discarded(*text);
  if (parsed.is_discarded() || !parsed.is_array()) return out;
  for (const auto& e : parsed) {
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::string serialize(const std::vector<StoredRecord>& records) {
  std::string out = "[";
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ',';
    out += records[i].account ? compact_json(account_json(*records[i].account)) : records[i].raw;
  }
  return out + "]";
}

void write_records(const security::KeyManager& keys, const std::vector<StoredRecord>& records) {
  if (auto written = keys.set_key(kAccountsKey, serialize(records)); !written) {
    accounts_log()->warn("google_calendar: save accounts failed: {}", written.error());
  }
}

bool is_revoked(const CalendarAccount& a) { return a.error && a.grant_revoked; }

constexpr TokenTexts kRefreshTexts{"トークンリフレッシュ失敗", "トークンリフレッシュエラー", "トークンレスポンスのパース失敗"};

}  // namespace

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::expected<GoogleEndpoints, std::string> GoogleEndpoints::from_env() {
  GoogleEndpoints defaults;
  GoogleEndpoints out;
  auto auth = http::base_url("QUIL_GOOGLE_AUTH_BASE_URL", defaults.auth);
  if (!auth) return std::unexpected(auth.error());
  auto oauth = http::base_url("QUIL_GOOGLE_OAUTH_BASE_URL", defaults.oauth);
  if (!oauth) return std::unexpected(oauth.error());
  auto api = http::base_url("QUIL_GOOGLE_API_BASE_URL", defaults.api);
  if (!api) return std::unexpected(api.error());
  out.auth = std::move(*auth);
  out.oauth = std::move(*oauth);
  out.api = std::move(*api);
  return out;
}

OrderedJson to_json(const GoogleCalendarStatus& status) {
  OrderedJson j = QUIL_JSON_FIELDS(status, connected, email);
  j["accounts"] = OrderedJson::array();
  for (const auto& a : status.accounts) {
    OrderedJson info = QUIL_JSON_FIELDS(a, email, error, gmail_enabled, picture_url);
    j["accounts"].push_back(std::move(info));
  }
  j["needs_reauth"] = status.needs_reauth;
  return j;
}

void GoogleCalendarClient::set_process_defaults(security::KeyManager keys, GoogleServices services) {
  auto& d = process_defaults();
  std::lock_guard lock(d.mutex);
  d.keys = std::move(keys);
  d.services = std::move(services);
}

GoogleCalendarClient GoogleCalendarClient::create() {
  auto& d = process_defaults();
  std::optional<security::KeyManager> keys;
  GoogleServices services;
  {
    std::lock_guard lock(d.mutex);
    keys = d.keys;
    services = d.services;
  }
  if (!keys) return GoogleCalendarClient();
  return load(std::move(*keys), std::move(services));
}

void GoogleCalendarClient::reload_credentials() {
  if (!keys_) return;
  const auto& k = *keys_;
  client_id_ = stored(k, kClientIdKey).or_else([] { return env_text("GOOGLE_CLIENT_ID"); }).value_or("");
  client_secret_ = stored(k, kClientSecretKey).or_else([] { return env_text("GOOGLE_CLIENT_SECRET"); }).value_or("");
}

GoogleCalendarClient GoogleCalendarClient::load(security::KeyManager keys, GoogleServices services) {
  GoogleCalendarClient c;
  c.keys_ = std::move(keys);
  c.services_ = std::move(services);
  const auto& k = *c.keys_;
  c.reload_credentials();

  std::lock_guard lock(save_mutex());
  auto records = read_stored_accounts(k);
  for (auto& r : records) {
    if (r.account) {
      c.accounts_.push_back(std::move(*r.account));
    } else {
      c.unreadable_.push_back(std::move(r.raw));
    }
  }

  if (records.empty()) {
    auto access = stored(k, kLegacyAccessTokenKey);
    auto refresh = stored(k, kLegacyRefreshTokenKey);
    if (access && refresh) {
      CalendarAccount a;
      a.email = stored(k, kLegacyEmailKey).value_or("");
      a.access_token = *access;
      a.refresh_token = *refresh;
      a.client_id = c.client_id_;
      int64_t expiry = 0;
      if (auto text = stored(k, kLegacyExpiryKey)) {
        auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), expiry);
        if (ec != std::errc() || end != text->data() + text->size()) expiry = 0;
      }
      a.token_expiry = expiry;
      c.accounts_.push_back(a);
      write_records(k, {StoredRecord{a, {}}});
      accounts_log()->info("google_calendar: migrated legacy single account → multi-account");
    }
  }

  std::vector<std::string> pruned;
  std::erase_if(c.accounts_, [&](const CalendarAccount& a) {
    if (!is_revoked(a)) return false;
    pruned.push_back(a.email);
    return true;
  });
  if (!pruned.empty()) {
    std::vector<StoredRecord> kept;
    for (auto& r : read_stored_accounts(k)) {
      if (r.account && is_revoked(*r.account)) continue;
      kept.push_back(std::move(r));
    }
    write_records(k, kept);
    accounts_log()->info("google_calendar: pruned {} permanently-revoked account(s) on load", pruned.size());
  }

  c.reauth_needed_ = read_stored_reauth(k);
  bool appended = false;
  for (const auto& email : pruned) {
    if (std::ranges::find(c.reauth_needed_, email) == c.reauth_needed_.end()) {
      c.reauth_needed_.push_back(email);
      appended = true;
    }
  }
  if (appended) (void)k.set_key(kReauthKey, compact_json(nlohmann::json(c.reauth_needed_)));
  return c;
}

void GoogleCalendarClient::mark_changed(const std::string& email, bool upsert) {
  bool& was_upsert = unsaved_[email];
  was_upsert = was_upsert || upsert;
  changed_.insert(email);
  removed_.erase(email);
}

std::expected<std::string, std::string> GoogleCalendarClient::valid_token_for(size_t index) {
  if (index >= accounts_.size()) return std::unexpected("no such account");
  CalendarAccount& account = accounts_[index];
  if (token_is_fresh(account.token_expiry, services_.now())) return account.access_token;
  reload_credentials();  // a secret typed in 設定 since start-up serves the refresh
  const std::string& id = account.client_id.empty() ? client_id_ : account.client_id;
  auto token = TokenClient(services_.endpoints.oauth, services_.request_timeout)
                   .refresh({id, client_secret_}, account.refresh_token, kRefreshTexts);
  CalendarAccount& a = accounts_[index];
  mark_changed(a.email);
  if (!token) {
    a.error = token.error().text;
    a.error_kind = token.error().kind;
    a.grant_revoked = token.error().fault == TokenFault::GrantRevoked;
    save_accounts();
    return std::unexpected(token.error().text);
  }
  a.access_token = token->access_token;
  a.token_expiry = services_.now() + static_cast<int64_t>(token->expires_in);
  a.error.reset();
  a.error_kind = ErrorKind::Other;
  a.grant_revoked = false;
  save_accounts();
  return a.access_token;
}

void GoogleCalendarClient::upsert_account(CalendarAccount account) {
  std::string email = account.email;
  auto it = std::ranges::find(accounts_, email, &CalendarAccount::email);
  if (it != accounts_.end()) {
    *it = std::move(account);
  } else {
    accounts_.push_back(std::move(account));
  }
  mark_changed(email, true);
  save_accounts();
  if (auto r = std::ranges::find(reauth_needed_, email); r != reauth_needed_.end()) {
    reauth_needed_.erase(r);
    reauth_removed_.insert(email);
    reauth_added_.erase(email);
    save_reauth_needed();
  }
}

void GoogleCalendarClient::remove_account(std::string_view email) {
  auto it = std::ranges::find(accounts_, email, &CalendarAccount::email);
  if (it == accounts_.end()) return;
  std::string key(email);
  removed_[key] = it->refresh_token;
  accounts_.erase(it);
  unsaved_.erase(key);
  changed_.erase(key);
  save_accounts();
}

void GoogleCalendarClient::prune_revoked_accounts() {
  std::vector<std::string> revoked;
  for (const auto& a : accounts_) {
    if (!is_revoked(a)) continue;
    revoked.push_back(a.email);
    unsaved_.erase(a.email);
    removed_[a.email] = a.refresh_token;
  }
  if (revoked.empty()) return;
  std::erase_if(accounts_, is_revoked);
  save_accounts();
  bool appended = false;
  for (const auto& email : revoked) {
    accounts_log()->info("google_calendar: dropping permanently-revoked account {} (invalid_grant)", email);
    if (std::ranges::find(reauth_needed_, email) == reauth_needed_.end()) {
      reauth_needed_.push_back(email);
      reauth_added_.insert(email);
      reauth_removed_.erase(email);
      appended = true;
    }
  }
  if (appended) save_reauth_needed();
}

GoogleCalendarStatus GoogleCalendarClient::disable_gmail(std::string_view email) {
  auto it = std::ranges::find(accounts_, email, &CalendarAccount::email);
  if (it != accounts_.end()) {
    it->gmail_enabled = false;
    mark_changed(it->email);
  }
  save_accounts();
  accounts_log()->info("gmail: gmail_enabled=false for {}", email);
  return status();
}

GoogleCalendarStatus GoogleCalendarClient::status() const {
  GoogleCalendarStatus s;
  s.connected = !accounts_.empty();
  if (!accounts_.empty()) s.email = accounts_.front().email;
  for (const auto& a : accounts_) s.accounts.push_back({a.email, a.error, a.gmail_enabled, a.picture_url});
  s.needs_reauth = reauth_needed_;
  return s;
}

void GoogleCalendarClient::save_accounts() {
  if (!keys_) return;
  std::lock_guard lock(save_mutex());
  // Re-read, then lay this client's changes over what is stored now: an
  // account another client added or refreshed meanwhile is kept as it is.
  std::vector<StoredRecord> merged;
  std::set<std::string> placed;
  for (auto& r : read_stored_accounts(*keys_)) {
    if (!r.account) {
      merged.push_back(std::move(r));
      continue;
    }
    const std::string email = r.account->email;
    if (placed.contains(email)) continue;
    if (auto gone = removed_.find(email); gone != removed_.end() && gone->second == r.account->refresh_token) continue;
    if (auto change = unsaved_.find(email); change != unsaved_.end()) {
      auto mine = std::ranges::find(accounts_, email, &CalendarAccount::email);
      // A refresh of an older connection never overwrites a newer one.
      bool same_connection = mine != accounts_.end() && mine->refresh_token == r.account->refresh_token;
      if (mine != accounts_.end() && (change->second || same_connection)) r.account = *mine;
    }
    placed.insert(email);
    merged.push_back(std::move(r));
  }
  for (const auto& a : accounts_) {
    auto change = unsaved_.find(a.email);
    // Only a new connection is added back: an update to an account another
    // client removed meanwhile stays removed.
    if (change != unsaved_.end() && change->second && !placed.contains(a.email)) {
      placed.insert(a.email);
      merged.push_back({a, {}});
    }
  }
  write_records(*keys_, merged);
  unsaved_.clear();
  accounts_.clear();
  unreadable_.clear();
  for (auto& r : merged) {
    if (r.account) {
      accounts_.push_back(std::move(*r.account));
    } else {
      unreadable_.push_back(std::move(r.raw));
    }
  }
}

void GoogleCalendarClient::save_reauth_needed() {
  if (!keys_) return;
  std::lock_guard lock(save_mutex());
  std::vector<std::string> merged;
  for (auto& email : read_stored_reauth(*keys_)) {
    if (reauth_removed_.contains(email) || std::ranges::find(merged, email) != merged.end()) continue;
    merged.push_back(std::move(email));
  }
  for (const auto& email : reauth_needed_) {
    if (reauth_added_.contains(email) && std::ranges::find(merged, email) == merged.end()) merged.push_back(email);
  }
  if (auto written = keys_->set_key(kReauthKey, compact_json(nlohmann::json(merged))); !written) {
    accounts_log()->warn("google_calendar: save reauth_needed failed: {}", written.error());
  }
  reauth_needed_ = std::move(merged);
}

void GoogleCalendarClient::absorb(const GoogleCalendarClient& copy) {
  for (const auto& email : copy.changed_) {
    auto theirs = std::ranges::find(copy.accounts_, email, &CalendarAccount::email);
    auto mine = std::ranges::find(accounts_, email, &CalendarAccount::email);
    // Only the same connection's outcome: an account linked again meanwhile
    // (a new refresh token) keeps its own tokens.
    if (theirs == copy.accounts_.end() || mine == accounts_.end() || mine->refresh_token != theirs->refresh_token) {
      continue;
    }
    mine->access_token = theirs->access_token;
    mine->token_expiry = theirs->token_expiry;
    mine->error = theirs->error;
    mine->error_kind = theirs->error_kind;
    mine->grant_revoked = theirs->grant_revoked;
  }
  for (const auto& [email, token] : copy.removed_) {
    // A copy removes accounts only as revoked; one linked again here stays.
    auto mine = std::ranges::find(accounts_, email, &CalendarAccount::email);
    if (mine != accounts_.end() && mine->refresh_token == token) accounts_.erase(mine);
  }
  for (const auto& email : copy.reauth_added_) {
    bool linked = std::ranges::find(accounts_, email, &CalendarAccount::email) != accounts_.end();
    if (!linked && std::ranges::find(reauth_needed_, email) == reauth_needed_.end()) reauth_needed_.push_back(email);
  }
  selected_ids_ = copy.selected_ids_;
}

}  // namespace quil::google
