// Google Sheets over the Drive sign-in (gdrive.hpp), which grants the
// spreadsheets scope too:
//
//   cmd_create_meeting_spreadsheet  {title} -> the new spreadsheet's id
//   cmd_append_meeting_rows         {sheetId, range, values} -> null
//
// Both refresh the access token first when it expires within a minute and,
// when Google refuses the token (a failure of kind KeyRefused: 401 or 403),
// refresh once more and repeat the call once. The shared connection's lock is held only while the
// record is built. Errors: "Lock error: <lock>", "Google Drive is not
// connected. Please connect in Settings.", "Token refresh failed:
// <refresh>", "Token refresh after 401 failed: <refresh>", "Google Drive
// access token not available", and the texts of the two requests below,
// each with its kind: not connected NotConfigured, no answer Network, a
// failure status by its status (error_kind_of_status).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "integrations/gdrive.hpp"
#include "util/json.hpp"

namespace quil {
class CommandTable;
}

namespace quil::integrations {

void register_sheets_commands(CommandTable& table);

using SheetRows = std::vector<std::vector<std::string>>;

// One URL path segment: every byte but A-Z a-z 0-9 - . _ ~ as %XX.
std::string url_path_encode(std::string_view text);

// POST /v4/spreadsheets; the id. Errors: "Sheets create request failed:
// <transport>", "Sheets create error (<status>): <body>", "Failed to parse
// Sheets create response: <reason>".
std::expected<std::string, CommandError> create_spreadsheet(const DriveServices& services, std::string_view access_token,
                                                           std::string_view title);

// POST /v4/spreadsheets/<id>/values/<range>:append?valueInputOption=USER_ENTERED.
// Errors: "append_rows: sheet_id is empty", "append_rows: range is empty"
// (nothing sent), "Sheets append request failed: <transport>", "Sheets
// append error (<status>): <body>".
std::expected<void, CommandError> append_rows(const DriveServices& services, std::string_view access_token,
                                             std::string_view sheet_id, std::string_view range, const SheetRows& rows);

namespace cmd {
CommandResult cmd_create_meeting_spreadsheet(db::DbState& state, const security::KeyManager& keys,
                                             const DriveServices& services, std::string_view title);
CommandResult cmd_append_meeting_rows(db::DbState& state, const security::KeyManager& keys,
                                      const DriveServices& services, std::string_view sheet_id, std::string_view range,
                                      const SheetRows& values);
}  // namespace cmd

}  // namespace quil::integrations
