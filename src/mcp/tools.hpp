// The MCP server's tool layer: the catalogue of the nine read-only tools a
// client sees in tools/list, the handler of tools/call, and the two shapes
// of a tool result.
//
// Every JSON value here is a nlohmann::json, whose objects keep their keys
// in ascending byte order; that is the order the server writes them in.
// A tool's failure is a successful reply whose result is marked isError;
// a call of a name outside the catalogue is the one tools/call answered
// with a JSON-RPC error (unknown_tool_error).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp/store.hpp"

namespace quil::mcp {

// The answer to every request while the user has not switched the server on
// in the application (and while the store file is missing, for tools/list).
inline constexpr std::string_view kDisabledNotice =
    "MCP 連携が無効です。Quil アプリの 設定 > 連携 で「MCP 連携」を有効化してください。";

// Leads the text of a store that cannot be opened or read.
inline const std::string kStoreErrorPrefix = "quil.db に接続できません: ";

// The nine tools in catalogue order, each {"description", "inputSchema",
// "name"}; built anew on each call, always the same.
nlohmann::json tool_definitions();

// The message of the JSON-RPC error (invalid params, -32602) that a
// tools/call whose params name no tool of the catalogue gets, before the
// store is opened: "Unknown tool: <name>" (nothing after the blank when
// params holds no string name); nothing when the name is a tool's.
std::optional<std::string> unknown_tool_error(const nlohmann::json& params);

// Runs one tools/call: opens the store, checks the opt-in, reads the tool
// name (params.name) and its arguments (params.arguments; anything but an
// object reads as an empty one), runs the tool and wraps its outcome. The
// checks come in this order: store ("quil.db に接続できません: " + the open
// error), opt-in (kDisabledNotice), tool name ("unknown tool: <name>"),
// required meeting_id ("meeting_id is required"); the server refuses an
// unknown name before it calls this (unknown_tool_error). String arguments count
// only when they are JSON strings, integer arguments only when they are
// JSON integers within signed 64 bits; anything else reads as absent. The
// connection is closed before the result is returned. Never fails.
nlohmann::json handle_tools_call(Store& store, const nlohmann::json& params);

// The same call on a connection the caller holds (the opt-in is read from
// it), which is left open. Thread-safety: as the connection's.
nlohmann::json call_tool(db::Connection& conn, const nlohmann::json& params);

// {"content": [{"text": <value as indented JSON>, "type": "text"}]}
nlohmann::json text_result(const nlohmann::json& value);

// {"content": [{"text": <message>, "type": "text"}], "isError": true}
nlohmann::json error_result(std::string_view message);

// JSON text with two-blank indentation, keys in byte order, non-ASCII as
// is; invalid UTF-8 from the store becomes U+FFFD.
std::string pretty_json(const nlohmann::json& value);

}  // namespace quil::mcp
