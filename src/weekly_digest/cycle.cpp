#include "weekly_digest/cycle.hpp"

#include <date/tz.h>

#include "auth/backend.hpp"
#include "db/preference_accessors.hpp"
#include "db/preference_rows.hpp"
#include "integrations/notes_email.hpp"
#include "integrations/preference_accessors.hpp"
#include "integrations/slack.hpp"
#include "util/log.hpp"
#include "weekly_digest/digest.hpp"
#include "util/json.hpp"

namespace quil::weekly_digest {
namespace {

std::shared_ptr<spdlog::logger> digest_log() { return util::logger("quil::weekly_digest"); }

constexpr int64_t kSlackWeekday = 4;
constexpr int64_t kSlackHour = 17;

// The row's JSON value, or nullopt when missing or unreadable.
std::expected<std::optional<nlohmann::json>, std::string> digest_pref(db::Connection& conn, std::string_view reader,
                                                                      std::string_view key) {
  auto row = db::read_row(conn, key);
  if (!row) return std::unexpected(fmt::format("{} failed: {}", reader, row.error().message()));
  if (!*row) return std::optional<nlohmann::json>{};
  nlohmann::json value = util::parse_json_or_discarded(**row);
  if (value.is_discarded()) return std::optional<nlohmann::json>{};
  return std::optional(std::move(value));
}

std::expected<bool, std::string> digest_bool(db::Connection& conn, std::string_view reader, std::string_view key) {
  auto value = digest_pref(conn, reader, key);
  if (!value) return std::unexpected(value.error());
  return *value && (*value)->is_boolean() ? (*value)->get<bool>() : false;
}

std::expected<std::optional<int64_t>, std::string> digest_int(db::Connection& conn, std::string_view reader,
                                                              std::string_view key) {
  auto value = digest_pref(conn, reader, key);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<int64_t>{};
  return db::as_int64(**value);
}

std::expected<void, std::string> digest_set(db::Connection& conn, std::string_view writer, std::string_view key,
                                            int64_t seconds) {
  auto written = db::upsert_row(conn, key, std::to_string(seconds));
  if (!written) return std::unexpected(fmt::format("{} failed: {}", writer, written.error().message()));
  return {};
}

int64_t digest_unix_seconds(std::chrono::system_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

struct WeekDigest {
  date::year_month_day monday, today;
  std::vector<DigestMeeting> meetings;
  std::vector<DigestActionItem> actions;

  std::string range() const {
    return fmt::format("{}/{}〜{}/{}", static_cast<unsigned>(monday.month()), static_cast<unsigned>(monday.day()),
                       static_cast<unsigned>(today.month()), static_cast<unsigned>(today.day()));
  }
};

std::expected<WeekDigest, std::string> load_digest_week(db::Connection& conn, std::chrono::system_clock::time_point now,
                                                 const date::time_zone& zone) {
  WeekDigest week;
  week.today = local_day(now, zone);
  week.monday = monday_of_week(week.today);
  const std::string today_text = date::format("%Y-%m-%d", date::sys_days{week.today});
  auto meetings = load_week_meetings(conn, date::format("%Y-%m-%d", date::sys_days{week.monday}), today_text + "T23:59:59");
  if (!meetings) return std::unexpected(meetings.error());
  auto actions = load_incomplete_actions(conn, today_text);
  if (!actions) return std::unexpected(actions.error());
  week.meetings = std::move(*meetings);
  week.actions = std::move(*actions);
  return week;
}

std::expected<void, std::string> store_digest_sent(const DigestServices& services,
                                            std::expected<void, std::string> (*set)(db::Connection&, int64_t)) {
  auto conn = services.open();
  if (!conn) return std::unexpected("open db for state write failed: " + conn.error().message());
  return set(*conn, digest_unix_seconds(std::chrono::system_clock::now()));
}

}  // namespace

std::expected<bool, std::string> get_weekly_digest_enabled(db::Connection& conn) {
  return digest_bool(conn, "get_weekly_digest_enabled", "weekly_digest_enabled");
}
std::expected<bool, std::string> get_weekly_digest_email_enabled(db::Connection& conn) {
  return digest_bool(conn, "get_weekly_digest_email_enabled", "weekly_digest_email_enabled");
}
std::expected<int64_t, std::string> get_weekly_digest_email_weekday(db::Connection& conn) {
  auto value = digest_int(conn, "get_weekly_digest_email_weekday", "weekly_digest_email_weekday");
  if (!value) return std::unexpected(value.error());
  const int64_t day = value->value_or(4);
  return ((day % 7) + 7) % 7;
}
std::expected<int64_t, std::string> get_weekly_digest_email_hour(db::Connection& conn) {
  auto value = digest_int(conn, "get_weekly_digest_email_hour", "weekly_digest_email_hour");
  if (!value) return std::unexpected(value.error());
  return std::clamp<int64_t>(value->value_or(17), 0, 23);
}
std::expected<std::optional<int64_t>, std::string> get_last_digest_sent_at(db::Connection& conn) {
  return digest_int(conn, "get_last_digest_sent_at", "last_digest_sent_at");
}
std::expected<std::optional<int64_t>, std::string> get_last_digest_email_sent_at(db::Connection& conn) {
  return digest_int(conn, "get_last_digest_email_sent_at", "last_digest_email_sent_at");
}
std::expected<void, std::string> set_last_digest_sent_at(db::Connection& conn, int64_t seconds) {
  return digest_set(conn, "set_last_digest_sent_at", "last_digest_sent_at", seconds);
}
std::expected<void, std::string> set_last_digest_email_sent_at(db::Connection& conn, int64_t seconds) {
  return digest_set(conn, "set_last_digest_email_sent_at", "last_digest_email_sent_at", seconds);
}

std::expected<void, std::string> check_and_send(const DigestServices& services,
                                                std::chrono::system_clock::time_point now) {
  WeekDigest week;
  {
    auto conn = services.open();
    if (!conn) return std::unexpected("open db failed: " + conn.error().message());
    auto enabled = get_weekly_digest_enabled(*conn);
    if (!enabled) return std::unexpected(enabled.error());
    auto last = get_last_digest_sent_at(*conn);
    if (!last) return std::unexpected(last.error());
    if (!should_send_digest_at(*enabled, now, *services.zone, *last, kSlackWeekday, kSlackHour)) return {};
    auto loaded = load_digest_week(*conn, now, *services.zone);
    if (!loaded) return std::unexpected(loaded.error());
    week = std::move(*loaded);
  }
  std::optional<std::string> text = format_digest(week.monday, week.today, week.meetings, week.actions);
  if (!text) {
    digest_log()->info("[weekly_digest] no meetings this week — skipping");
    return {};
  }
  const integrations::SlackClient slack = integrations::SlackClient::from_keychain_or_env(&services.keys);
  if (!slack.has_url()) {
    digest_log()->info("[weekly_digest] Slack not connected — skipping");
    return {};
  }
  if (auto posted = slack.post_text(escape_slack(*text)); !posted) return std::unexpected(posted.error().text());
  if (auto stored = store_digest_sent(services, set_last_digest_sent_at); !stored) return stored;
  digest_log()->info("[weekly_digest] sent for week {}; {} meeting(s), {} action(s)", week.range(),
                     week.meetings.size(), week.actions.size());
  return {};
}

std::expected<void, std::string> check_and_send_email(const DigestServices& services,
                                                      std::chrono::system_clock::time_point now) {
  WeekDigest week;
  std::vector<std::string> recipients;
  {
    auto conn = services.open();
    if (!conn) return std::unexpected("open db failed: " + conn.error().message());
    auto enabled = get_weekly_digest_email_enabled(*conn);
    if (!enabled) return std::unexpected(enabled.error());
    if (!*enabled) return {};
    auto to = integrations::get_notes_email_recipients(*conn);
    if (!to) return std::unexpected(to.error());
    if (to->empty()) {
      digest_log()->info("[weekly_digest] email enabled but no recipients configured — skipping");
      return {};
    }
    recipients = std::move(*to);
    auto weekday = get_weekly_digest_email_weekday(*conn);
    if (!weekday) return std::unexpected(weekday.error());
    auto hour = get_weekly_digest_email_hour(*conn);
    if (!hour) return std::unexpected(hour.error());
    auto last = get_last_digest_email_sent_at(*conn);
    if (!last) return std::unexpected(last.error());
    if (!should_send_digest_at(true, now, *services.zone, *last, *weekday, *hour)) return {};
    auto loaded = load_digest_week(*conn, now, *services.zone);
    if (!loaded) return std::unexpected(loaded.error());
    week = std::move(*loaded);
  }
  std::optional<std::string> text = format_digest(week.monday, week.today, week.meetings, week.actions);
  if (!text) {
    digest_log()->info("[weekly_digest] email: no meetings this week — skipping");
    return {};
  }
  std::optional<std::string> html = render_weekly_digest_html(week.monday, week.today, week.meetings, week.actions);
  std::expected<std::optional<std::string>, std::string> token = std::optional<std::string>{};
  if (services.access_token) token = services.access_token();
  if (!token) {
    digest_log()->warn("[weekly_digest] email: session unavailable, skipping: {}", token.error());
    return {};
  }
  if (!*token) {
    digest_log()->info("[weekly_digest] email: not signed in, skipping");
    return {};
  }
  const integrations::NotesEmail email{.to = recipients,
                         .subject = fmt::format("【Quil】週次まとめ ({})", week.range()),
                         .html = std::move(*html),
                         .text = std::move(*text)};
  auto sent = integrations::send_via_edge_fn(auth::resolve_supabase_url(services.keys), auth::resolve_supabase_anon(services.keys),
                               **token, email);
  if (!sent) {
    if (sent.error().kind == ErrorKind::NotConfigured) {
      digest_log()->info("[weekly_digest] email skipped: RESEND_API_KEY not configured yet");
    } else {
      digest_log()->warn("[weekly_digest] email send failed: {}", sent.error().text());
    }
    return {};
  }
  if (auto stored = store_digest_sent(services, set_last_digest_email_sent_at); !stored) return stored;
  digest_log()->info("[weekly_digest] email sent to {} recipient(s); {} meeting(s), {} action(s)", recipients.size(),
                     week.meetings.size(), week.actions.size());
  return {};
}

void run_digest_tick(const DigestServices& services, std::chrono::system_clock::time_point now) {
  if (auto done = check_and_send(services, now); !done) {
    digest_log()->warn("[weekly_digest] Slack cycle failed: {}", done.error());
  }
  if (auto done = check_and_send_email(services, now); !done) {
    digest_log()->warn("[weekly_digest] email cycle failed: {}", done.error());
  }
}

}  // namespace quil::weekly_digest
