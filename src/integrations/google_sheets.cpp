#include "integrations/google_sheets.hpp"

#include <fmt/format.h>
#include <functional>
#include <utility>
#include <nlohmann/json.hpp>

#include "command/command.hpp"
#include "google/token_client.hpp"
#include "http/base_url.hpp"
#include "http/shared_clients.hpp"
#include "http/status.hpp"
#include "security/key_manager.hpp"
#include "util/json.hpp"
#include "util/percent_encoding.hpp"

namespace quil::integrations {
namespace {

CommandError sheets_status_error(std::string_view prefix, const http::Response& reply) {
  return CommandError{http::status_kind(reply.status),
                      fmt::format("{} ({}): {}", prefix, http::status_text(reply.status), reply.body)};
}

http::Request sheets_post(std::string url, std::string_view access_token, std::string body) {
  auto request = http::Request::post(std::move(url));
  request.header("Authorization", fmt::format("Bearer {}", access_token));
  request.bytes(std::move(body), "application/json; charset=UTF-8");
  return request;
}

// The record and its stored expiry, under the lock.
std::expected<std::pair<GDriveClient, uint64_t>, CommandError> pull_gdrive_client(db::DbState& state,
                                                                                 const security::KeyManager& keys) {
  auto held = state.lock();
  if (!held) return std::unexpected(CommandError{ErrorKind::Storage, "Lock error: " + held.error().message()});
  GDriveClient client = GDriveClient::from_keychain_or_env(**held, keys);
  if (!client.connected()) return std::unexpected(CommandError{ErrorKind::NotConfigured, "Google Drive is not connected. Please connect in Settings."});
  return std::pair{std::move(client), read_token_expiry(**held)};
}

void sheets_save_expiry(db::DbState& state, uint64_t expiry) {
  if (auto held = state.lock()) save_token_expiry(**held, expiry);
}

// Freshness, the call, and on a refused token one refresh and one repeat.
template <class T>
std::expected<T, CommandError> sheets_with_token(db::DbState& state, const security::KeyManager& keys,
                                                const DriveServices& services,
                                                const std::function<std::expected<T, CommandError>(const std::string&)>& call) {
  auto pulled = pull_gdrive_client(state, keys);
  if (!pulled) return std::unexpected(pulled.error());
  auto& [client, expiry] = *pulled;
  if (!google::token_is_fresh(static_cast<int64_t>(expiry), services.now())) {
    auto renewed = refresh_access_token(client, keys, services);
    if (!renewed) return std::unexpected(renewed.error().prefixed("Token refresh failed: "));
    sheets_save_expiry(state, *renewed);
  }
  if (!client.access_token) return std::unexpected(CommandError{ErrorKind::NotConfigured, "Google Drive access token not available"});
  auto first = call(*client.access_token);
  // Only a refused token is worth a refresh; any other failure stands.
  if (first || first.error().kind != ErrorKind::KeyRefused) return first;
  auto renewed = refresh_access_token(client, keys, services);
  if (!renewed) return std::unexpected(renewed.error().prefixed("Token refresh after 401 failed: "));
  sheets_save_expiry(state, *renewed);
  if (!client.access_token) return std::unexpected(CommandError{ErrorKind::NotConfigured, "Google Drive access token not available"});
  return call(*client.access_token);
}

}  // namespace

std::string url_path_encode(std::string_view text) { return util::percent_encode(text); }

std::expected<std::string, CommandError> create_spreadsheet(const DriveServices& services, std::string_view access_token,
                                                           std::string_view title) {
  const nlohmann::json body{{"properties", {{"title", std::string(title)}}}};
  auto reply = http::client(services.timeout_secs)
                   .send(sheets_post(services.sheets + "/v4/spreadsheets", access_token,
                                     body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  if (!reply) {
    return std::unexpected(CommandError{http::error_kind(reply.error()), "Sheets create request failed: " + reply.error().message()});
  }
  if (!reply->success()) return std::unexpected(sheets_status_error("Sheets create error", *reply));
  auto parsed = util::parse_json(reply->body);
  if (!parsed) return std::unexpected(CommandError{ErrorKind::ServiceFailed, "Failed to parse Sheets create response: " + parsed.error()});
  const nlohmann::json& j = *parsed;
  if (!j.is_object()) return std::unexpected(CommandError{ErrorKind::ServiceFailed, "Failed to parse Sheets create response: not a JSON object"});
  auto id = j.find("spreadsheetId");
  if (id == j.end() || !id->is_string()) {
    return std::unexpected(CommandError{ErrorKind::ServiceFailed, "Failed to parse Sheets create response: missing field `spreadsheetId`"});
  }
  return id->get<std::string>();
}

std::expected<void, CommandError> append_rows(const DriveServices& services, std::string_view access_token,
                                             std::string_view sheet_id, std::string_view range, const SheetRows& rows) {
  if (sheet_id.empty()) return std::unexpected(CommandError{ErrorKind::InvalidInput, "append_rows: sheet_id is empty"});
  if (range.empty()) return std::unexpected(CommandError{ErrorKind::InvalidInput, "append_rows: range is empty"});
  OrderedJson body{{"majorDimension", "ROWS"}, {"range", std::string(range)}, {"values", rows}};
  // RAW: the cells are the caller's texts, often from outside (titles,
  // transcripts); Sheets must store "=1+1" as those four characters, never
  // evaluate it as a formula the way USER_ENTERED would.
  const std::string url = fmt::format("{}/v4/spreadsheets/{}/values/{}:append?valueInputOption=RAW",
                                      services.sheets, url_path_encode(sheet_id), url_path_encode(range));
  auto reply = http::client(services.timeout_secs)
                   .send(sheets_post(url, access_token, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  if (!reply) {
    return std::unexpected(CommandError{http::error_kind(reply.error()), "Sheets append request failed: " + reply.error().message()});
  }
  if (!reply->success()) return std::unexpected(sheets_status_error("Sheets append error", *reply));
  return {};
}

namespace cmd {

CommandResult cmd_create_meeting_spreadsheet(db::DbState& state, const security::KeyManager& keys,
                                             const DriveServices& services, std::string_view title) {
  const std::string t(title);
  auto id = sheets_with_token<std::string>(
      state, keys, services, [&](const std::string& token) { return create_spreadsheet(services, token, t); });
  if (!id) return std::unexpected(id.error());
  return OrderedJson(*id);
}

CommandResult cmd_append_meeting_rows(db::DbState& state, const security::KeyManager& keys,
                                      const DriveServices& services, std::string_view sheet_id, std::string_view range,
                                      const SheetRows& values) {
  const std::string id(sheet_id);
  const std::string r(range);
  const SheetRows rows = values;  // the repeat sends the same rows
  auto done = sheets_with_token<bool>(state, keys, services, [&](const std::string& token) -> std::expected<bool, CommandError> {
    auto appended = append_rows(services, token, id, r, rows);
    if (!appended) return std::unexpected(appended.error());
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return OrderedJson(nullptr);
}

}  // namespace cmd

void register_sheets_commands(CommandTable& table) {
  static const auto run = [](CallContext& c, const auto& body) -> CommandResult {
    auto held = c.state<security::KeyManagerState>("keychain").lock();
    if (!held) return std::unexpected("Lock error: " + held.error().message());
    const security::KeyManager keys = **held;
    auto services = DriveServices::from_env();
    if (!services) return std::unexpected(services.error());
    return body(keys, *services);
  };
  table.when_done("cmd_create_meeting_spreadsheet", kStore | kSecrets, [](CallContext& c) {
    const std::string title = c.arg<std::string>("title");
    return run(c, [&](const security::KeyManager& keys, const DriveServices& services) {
      return cmd::cmd_create_meeting_spreadsheet(c.state<db::DbState>(), keys, services, title);
    });
  });
  table.when_done("cmd_append_meeting_rows", kStore | kSecrets, [](CallContext& c) {
    const std::string sheet_id = c.arg<std::string>("sheetId");
    const std::string range = c.arg<std::string>("range");
    const SheetRows values = c.arg<SheetRows>("values");
    return run(c, [&](const security::KeyManager& keys, const DriveServices& services) {
      return cmd::cmd_append_meeting_rows(c.state<db::DbState>(), keys, services, sheet_id, range, values);
    });
  });
}

}  // namespace quil::integrations
