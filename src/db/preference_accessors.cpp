#include "db/preference_accessors.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "db/preference_rows.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace quil::db {
namespace {

using Json = nlohmann::json;

constexpr std::array<int64_t, 5> kSilenceTimeoutAllowed = {-1, 30, 60, 120, 300};

// The stored text of key, nullopt without a row; "<accessor> failed: ..." otherwise.
PrefResult<std::optional<std::string>> read_text_row(db::Connection& conn, std::string_view accessor,
                                                     std::string_view key) {
  auto text = read_row(conn, key);
  if (!text) return std::unexpected(fmt::format("{} failed: {}", accessor, text.error().message()));
  return std::move(*text);
}

PrefResult<bool> read_bool(db::Connection& conn, std::string_view accessor, std::string_view key, bool fallback) {
  auto text = read_text_row(conn, accessor, key);
  if (!text) return std::unexpected(text.error());
  if (!*text) return fallback;
  auto value = util::parse_json(**text);
  return value && value->is_boolean() ? value->get<bool>() : fallback;
}

PrefResult<std::optional<int64_t>> read_int(db::Connection& conn, std::string_view accessor, std::string_view key) {
  auto text = read_text_row(conn, accessor, key);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<int64_t>();
  return as_int64(util::parse_json(**text).value_or(Json()));
}

PrefResult<std::vector<std::string>> read_list(db::Connection& conn, std::string_view accessor,
                                               std::string_view key) {
  auto text = read_text_row(conn, accessor, key);
  if (!text) return std::unexpected(text.error());
  std::vector<std::string> list;
  if (!*text) return list;
  Json value = util::parse_json(**text).value_or(Json());
  if (!value.is_array()) return list;
  for (const Json& item : value) {
    if (!item.is_string()) return std::vector<std::string>();
    list.push_back(item.get<std::string>());
  }
  return list;
}

// A row written without quotation marks still reads as its text.
PrefResult<std::string> read_string(db::Connection& conn, std::string_view accessor, std::string_view key,
                                    std::string_view fallback) {
  auto text = read_text_row(conn, accessor, key);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::string(fallback);
  Json value = util::parse_json(**text).value_or(Json());
  return value.is_string() ? value.get<std::string>() : std::move(**text);
}

PrefResult<void> write(db::Connection& conn, std::string_view accessor, std::string_view key,
                       std::string_view encoded) {
  if (auto done = upsert_row(conn, key, encoded); !done) {
    return std::unexpected(fmt::format("{} failed: {}", accessor, done.error().message()));
  }
  return {};
}

std::string encode(bool value) { return value ? "true" : "false"; }
std::string encode(int64_t value) { return std::to_string(value); }
std::string encode(std::string_view text) { return compact_json(Json(std::string(text))); }
std::string encode(const std::vector<std::string>& list) { return compact_json(Json(list)); }


}  // namespace

bool plausible_email(std::string_view raw) {
  // A line break (or any other control character) would let an address
  // start a header of its own in the mail the backend builds.
  for (unsigned char c : raw) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  std::string_view address = util::trim_ascii(raw);
  size_t at = address.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view domain = address.substr(at + 1);
  return domain.find('.') != std::string_view::npos && !domain.starts_with('.') && !address.ends_with('.');
}

bool get_device_sync_enabled(db::Connection& conn) {
  return device_sync_enabled_flag(conn);
}

bool get_sync_e2ee_enabled(db::Connection& conn) {
  return sync_e2ee_enabled_flag(conn);
}

PrefResult<bool> get_notes_email_enabled(db::Connection& conn) {
  return read_bool(conn, "get_notes_email_enabled", "notes_email_enabled", false);
}

PrefResult<void> set_notes_email_enabled(db::Connection& conn, bool enabled) {
  return write(conn, "set_notes_email_enabled", "notes_email_enabled", encode(enabled));
}

PrefResult<bool> get_calendar_rag_enabled(db::Connection& conn) {
  return read_bool(conn, "get_calendar_rag_enabled", "calendar_rag_enabled", true);
}

PrefResult<std::vector<std::string>> get_calendar_selected_ids(db::Connection& conn) {
  return read_list(conn, "get_calendar_selected_ids", "calendar_selected_ids");
}

PrefResult<void> set_calendar_selected_ids(db::Connection& conn, const std::vector<std::string>& ids) {
  return write(conn, "set_calendar_selected_ids", "calendar_selected_ids", encode(ids));
}

PrefResult<void> set_floating_bar_position(db::Connection& conn, std::string_view position_json) {
  if (auto parsed = util::parse_json(position_json); !parsed) {
    return std::unexpected("invalid floating_bar_position json: " + parsed.error());
  }
  return write(conn, "set_floating_bar_position", "floating_bar_position", encode(position_json));
}

PrefResult<std::vector<std::string>> get_notes_email_recipients(db::Connection& conn) {
  return read_list(conn, "get_notes_email_recipients", "notes_email_recipients");
}

PrefResult<void> set_notes_email_recipients(db::Connection& conn, const std::vector<std::string>& recipients) {
  for (const std::string& address : recipients) {
    if (!plausible_email(address)) return std::unexpected("invalid email address: " + address);
  }
  return write(conn, "set_notes_email_recipients", "notes_email_recipients", encode(recipients));
}

PrefResult<bool> get_notify_action_item_due(db::Connection& conn) {
  return read_bool(conn, "get_notify_action_item_due", "notify_action_item_due", true);
}

PrefResult<bool> get_auto_team_share_enabled(db::Connection& conn) {
  return read_bool(conn, "get_auto_team_share_enabled", "auto_team_share_enabled", true);
}

PrefResult<std::vector<std::string>> get_meeting_detect_excluded(db::Connection& conn) {
  return read_list(conn, "get_meeting_detect_excluded", "meeting_detect_excluded");
}

PrefResult<void> set_meeting_detect_excluded(db::Connection& conn, const std::vector<std::string>& apps) {
  return write(conn, "set_meeting_detect_excluded", "meeting_detect_excluded", encode(apps));
}

PrefResult<std::string> get_calendar_sensitive_regex(db::Connection& conn) {
  return read_string(conn, "get_calendar_sensitive_regex", "calendar_sensitive_regex", "");
}

PrefResult<void> set_calendar_sensitive_regex(db::Connection& conn, std::string_view pattern) {
  return write(conn, "set_calendar_sensitive_regex", "calendar_sensitive_regex", encode(pattern));
}

PrefResult<std::optional<int64_t>> get_overdue_last_notified_at(db::Connection& conn) {
  return read_int(conn, "get_overdue_last_notified_at", "overdue_last_notified_at");
}

PrefResult<void> set_overdue_last_notified_at(db::Connection& conn, int64_t unix_seconds) {
  return write(conn, "set_overdue_last_notified_at", "overdue_last_notified_at", encode(unix_seconds));
}

PrefResult<bool> get_calendar_enabled(db::Connection& conn) {
  return read_bool(conn, "get_calendar_enabled", "calendar_enabled", false);
}

PrefResult<void> set_calendar_enabled(db::Connection& conn, bool enabled) {
  return write(conn, "set_calendar_enabled", "calendar_enabled", encode(enabled));
}

PrefResult<bool> get_virtual_mic_auto_enabled(db::Connection& conn) {
  return read_bool(conn, "get_virtual_mic_auto_enabled", "virtual_mic_auto_enabled", false);
}

PrefResult<void> set_virtual_mic_auto_enabled(db::Connection& conn, bool enabled) {
  return write(conn, "set_virtual_mic_auto_enabled", "virtual_mic_auto_enabled", encode(enabled));
}

PrefResult<std::string> get_calendar_default_behavior(db::Connection& conn) {
  return read_string(conn, "get_calendar_default_behavior", "calendar_default_behavior", "ask");
}

PrefResult<void> set_calendar_default_behavior(db::Connection& conn, std::string_view behavior) {
  return write(conn, "set_calendar_default_behavior", "calendar_default_behavior", encode(behavior));
}

PrefResult<bool> get_notion_auto_post_action_items(db::Connection& conn) {
  return read_bool(conn, "get_notion_auto_post_action_items", "notion_auto_post_action_items", false);
}

PrefResult<void> set_notion_auto_post_action_items(db::Connection& conn, bool enabled) {
  return write(conn, "set_notion_auto_post_action_items", "notion_auto_post_action_items", encode(enabled));
}

PrefResult<int64_t> get_auto_record_silence_timeout_sec(db::Connection& conn) {
  auto seconds = read_int(conn, "get_auto_record_silence_timeout_sec", "auto_record_silence_timeout_sec");
  if (!seconds) return std::unexpected(seconds.error());
  return seconds->value_or(60);
}

PrefResult<void> set_auto_record_silence_timeout_sec(db::Connection& conn, int64_t seconds) {
  if (std::find(kSilenceTimeoutAllowed.begin(), kSilenceTimeoutAllowed.end(), seconds) ==
      kSilenceTimeoutAllowed.end()) {
    return std::unexpected(
        fmt::format("invalid silence_timeout_sec value: {}. Allowed: -1, 30, 60, 120, 300", seconds));
  }
  return write(conn, "set_auto_record_silence_timeout_sec", "auto_record_silence_timeout_sec", encode(seconds));
}

}  // namespace quil::db
