// The weekly digest's two deliveries, each checked 45 s after start-up and
// then every 6 hours (kFirstDigestCheck, kDigestCheckPeriod):
//   - Slack, Fridays from 17:00 local time, while weekly_digest_enabled;
//   - e-mail to notes_email_recipients, on weekly_digest_email_weekday
//     from weekly_digest_email_hour (Friday 17:00 by default), while
//     weekly_digest_email_enabled and the user is signed in.
// Each is sent once per slot: its last delivery (last_digest_sent_at,
// last_digest_email_sent_at, seconds since 1970) is stored only after it
// succeeded. A cycle opens its own connections (closed before any network
// call) and never takes the DbState lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "db/sqlite.hpp"
#include "security/key_manager.hpp"

namespace date {
class time_zone;
}

namespace quil::weekly_digest {

inline constexpr std::chrono::seconds kFirstDigestCheck{45};
inline constexpr std::chrono::seconds kDigestCheckPeriod{21'600};

// The signed-in user's access token, fresh (refreshed when it is about to
// expire): none when nobody is signed in; an error text when the session
// cannot be read or refreshed.
using FreshAccessToken = std::function<std::expected<std::optional<std::string>, std::string>()>;

struct DigestServices {
  // A fresh connection to the store (with the field key when encryption is on).
  std::function<db::Result<db::Connection>()> open;
  // The Slack webhook and the backend's address and key are looked up here.
  security::KeyManager keys;
  FreshAccessToken access_token;
  const date::time_zone* zone = nullptr;  // the machine's local time zone
};

// Settings, each with its default for a missing or unreadable row. Errors:
// "<reader name> failed: <db error>".
std::expected<bool, std::string> get_weekly_digest_enabled(db::Connection& conn);
std::expected<bool, std::string> get_weekly_digest_email_enabled(db::Connection& conn);
std::expected<int64_t, std::string> get_weekly_digest_email_weekday(db::Connection& conn);  // 0-6, default 4
std::expected<int64_t, std::string> get_weekly_digest_email_hour(db::Connection& conn);     // 0-23, default 17
std::expected<std::optional<int64_t>, std::string> get_last_digest_sent_at(db::Connection& conn);
std::expected<std::optional<int64_t>, std::string> get_last_digest_email_sent_at(db::Connection& conn);
std::expected<void, std::string> set_last_digest_sent_at(db::Connection& conn, int64_t unix_seconds);
std::expected<void, std::string> set_last_digest_email_sent_at(db::Connection& conn, int64_t unix_seconds);

// One Slack cycle at now. Errors: "open db failed: ...", the readers' and
// loaders' texts, the poster's, "open db for state write failed: ...".
std::expected<void, std::string> check_and_send(const DigestServices& services,
                                                std::chrono::system_clock::time_point now);

// One e-mail cycle at now. A failed send is logged here and is no error.
std::expected<void, std::string> check_and_send_email(const DigestServices& services,
                                                      std::chrono::system_clock::time_point now);

// Both cycles, Slack first, each failure logged ("[weekly_digest] Slack
// cycle failed: ...", "[weekly_digest] email cycle failed: ...").
void run_digest_tick(const DigestServices& services, std::chrono::system_clock::time_point now);

}  // namespace quil::weekly_digest
