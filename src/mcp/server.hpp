// The MCP server's protocol loop: newline-delimited JSON-RPC 2.0 over
// standard input and output, one request per line, one reply per line,
// strictly one after another on one thread (the store's warm-up reads on a
// thread of its own only while no request is being answered).
//
// Replies are compact JSON with every object's keys in ascending byte order
// (so {"id":..,"jsonrpc":"2.0","result":..}), non-ASCII characters written
// as they are. The server keeps no session and caches no answer: every
// method works without a prior initialize, and the user's opt-in is read
// anew at every request, so switching it takes effect at the next one. What
// it keeps between requests is the store's read-only connection (store.hpp).
//
// Methods: initialize (answered even without an id), notifications/initialized
// (never answered), ping (an empty result), tools/list and tools/call
// (tools.hpp; a notification of either gets no reply and touches nothing).
// tools/list answers the disabled notice and no tools while the opt-in is
// off or the store file is missing, and kStoreErrorPrefix with the reason
// and no tools when the file is there but cannot be opened or read.
// Errors: -32700 "parse error: <where and why>" for a line that is not
// exactly one JSON value (arrays and objects nest at most 127 deep); -32602
// "missing method" for a request without a string method; -32602 "Unknown
// tool: <name>" for a tools/call of a name outside the catalogue, whether
// or not the store is there and switched on (tools.hpp); -32601 "Method
// not found" for any other method. A message without an id (a notification)
// gets no error reply, except for a parse error, which has no id to look at.
// A line longer than 16 MiB is not parsed: it is read to its end without
// being kept and answered with -32600 and kLineTooLongMessage, id null.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp/store.hpp"

namespace quil::mcp {

inline constexpr std::string_view kProtocolVersion = "2024-11-05";
inline constexpr std::string_view kServerName = "quil-mcp";

// The longest request line read (16 MiB): far above any real tool call,
// while parsing one stays within a few hundred megabytes at worst.
inline constexpr size_t kMaxLineBytes = size_t{16} << 20;
inline constexpr std::string_view kLineTooLongMessage = "request too large: a line may hold at most 16777216 bytes";
// A line buffer grown past this (1 MiB) is given back once its line is done.
inline constexpr size_t kKeptLineBytes = size_t{1} << 20;

// {"id":<id>,"jsonrpc":"2.0","result":<result>}, compact.
std::string ok_response(const nlohmann::json& id, const nlohmann::json& result);

// {"error":{"code":<code>,"message":<message>},"id":<id>,"jsonrpc":"2.0"}, compact.
std::string err_response(const nlohmann::json& id, int64_t code, std::string_view message);

// The reply to one input line (its line ending removed), or nothing when the
// message gets none. With warm_up, initialize asks it to start once its
// reply is written (StoreWarmUp::ask_to_start), and a request that
// reads the store pauses it for its time and lets it go on afterwards.
std::optional<std::string> handle_line(Store& store, std::string_view line, StoreWarmUp* warm_up = nullptr);

// Reads lines from in until it ends, or until a line is not valid UTF-8 (no
// reply to it), answering each with handle_line; a line that is empty or
// only Unicode white space is skipped; one "\r" before the "\n" is dropped.
// Each reply is written with a single "\n" and flushed before the next line
// is read; a failing output loses the reply and the loop goes on. The store
// is readied (StoreWarmUp) between requests, from the moment the reply to
// initialize is written.
void serve(Store& store, std::istream& in, std::ostream& out);

}  // namespace quil::mcp
