// What the team tables' readers and writers share beyond the request rules
// of cloud.hpp: reading integers of backend rows strictly, paging a list
// that can grow, and telling a write the backend's row security swallowed
// from one that changed a row.
//
// Row security hides what the caller may not see or change: a read leaves
// such rows out and an update or delete of one matches nothing and still
// answers 2xx. So every update and delete here asks for the changed rows
// back (Prefer: return=representation, select=<key>) and reports an empty
// answer as kNoRowChanged, never as success.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"
#include "util/error_kind.hpp"
#include "util/json_reader.hpp"

namespace quil::team_share {

// A whole JSON integer of the signed 64-bit range. A fraction is "invalid
// type: floating point `12.5`, expected i64"; a value above the range
// "invalid value: integer `<n>`, expected i64"; another kind "invalid type:
// <found>, expected i64".
util::JsonRead<int64_t> read_i64(util::JsonReader& in);
// The same, null reading as none.
util::JsonRead<std::optional<int64_t>> read_optional_i64(util::JsonReader& in);

// One page of a list: at most `limit` rows after skipping `offset`.
struct Page {
  int64_t limit = 50;
  int64_t offset = 0;
};
inline constexpr int64_t kDefaultPageSize = 50;
inline constexpr int64_t kMaxPageSize = 200;

// The page of the optional "limit" and "offset" arguments: kDefaultPageSize
// and 0 when absent; a limit above kMaxPageSize is cut to it. Errors
// (InvalidInput): "limit は 1 以上で指定してください", "offset は 0 以上で指定してください".
std::expected<Page, CommandError> page_of(std::optional<int64_t> limit, std::optional<int64_t> offset);

// "&limit=<n>&offset=<m>", to end a read's query.
std::string page_query(const Page& page);

// The text of a write that changed no row: the row does not exist, or the
// backend's row security does not let the caller change it.
inline constexpr std::string_view kNoRowChanged = "対象が見つからないか、変更する権限がありません";

// "<phrase>（kNoRowChanged）", of kind NotFound.
CommandError no_row_changed(std::string_view phrase);

// Whether a 2xx reply to a write with return=representation names at least
// one row. Error: the parser's text, when the body is not a JSON array.
std::expected<bool, std::string> reply_changed_rows(const http::Response& reply);

}  // namespace quil::team_share
