#include "db/preference_accessors.hpp"

#include <nlohmann/json.hpp>

#include "db/preference_rows.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace quil::db {
namespace {

using Json = nlohmann::json;

// The stored text of key, nullopt without a row; "<accessor> failed: ..." otherwise.
PrefResult<std::optional<std::string>> read_pref_text(db::Connection& conn, std::string_view accessor,
                                                      std::string_view key) {
  auto text = read_row(conn, key);
  if (!text) return std::unexpected(fmt::format("{} failed: {}", accessor, text.error().message()));
  return std::move(*text);
}

}  // namespace

PrefResult<bool> read_bool_pref(db::Connection& conn, std::string_view accessor, std::string_view key, bool fallback) {
  auto text = read_pref_text(conn, accessor, key);
  if (!text) return std::unexpected(text.error());
  if (!*text) return fallback;
  auto value = util::parse_json(**text);
  return value && value->is_boolean() ? value->get<bool>() : fallback;
}

PrefResult<std::optional<int64_t>> read_int_pref(db::Connection& conn, std::string_view accessor,
                                                 std::string_view key) {
  auto text = read_pref_text(conn, accessor, key);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<int64_t>();
  return as_int64(util::parse_json(**text).value_or(Json()));
}

PrefResult<std::vector<std::string>> read_list_pref(db::Connection& conn, std::string_view accessor,
                                                    std::string_view key) {
  auto text = read_pref_text(conn, accessor, key);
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
PrefResult<std::string> read_string_pref(db::Connection& conn, std::string_view accessor, std::string_view key,
                                         std::string_view fallback) {
  auto text = read_pref_text(conn, accessor, key);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::string(fallback);
  Json value = util::parse_json(**text).value_or(Json());
  return value.is_string() ? value.get<std::string>() : std::move(**text);
}

PrefResult<void> write_pref(db::Connection& conn, std::string_view accessor, std::string_view key,
                            std::string_view encoded) {
  if (auto done = upsert_row(conn, key, encoded); !done) {
    return std::unexpected(fmt::format("{} failed: {}", accessor, done.error().message()));
  }
  return {};
}

std::string bool_json(bool value) { return value ? "true" : "false"; }
std::string int_json(int64_t value) { return std::to_string(value); }
std::string text_json(std::string_view text) { return compact_json(Json(std::string(text))); }
std::string list_json(const std::vector<std::string>& list) { return compact_json(Json(list)); }

bool get_device_sync_enabled(db::Connection& conn) {
  return device_sync_enabled_flag(conn);
}

bool get_sync_e2ee_enabled(db::Connection& conn) {
  return sync_e2ee_enabled_flag(conn);
}

}  // namespace quil::db
