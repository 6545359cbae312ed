#include "team_share/rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "util/json.hpp"

namespace quil::team_share {

util::JsonRead<int64_t> read_i64(util::JsonReader& in) {
  return util::read_integer_within(in, "i64", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}

util::JsonRead<std::optional<int64_t>> read_optional_i64(util::JsonReader& in) {
  auto null = in.take_null();
  if (!null) return std::unexpected(null.error());
  if (*null) return std::optional<int64_t>();
  auto value = read_i64(in);
  if (!value) return std::unexpected(value.error());
  return std::optional<int64_t>(*value);
}

std::expected<Page, CommandError> page_of(std::optional<int64_t> limit, std::optional<int64_t> offset) {
  Page page{.limit = limit.value_or(kDefaultPageSize), .offset = offset.value_or(0)};
  if (page.limit < 1) return std::unexpected(CommandError{ErrorKind::InvalidInput, "limit は 1 以上で指定してください"});
  if (page.offset < 0) return std::unexpected(CommandError{ErrorKind::InvalidInput, "offset は 0 以上で指定してください"});
  page.limit = std::min(page.limit, kMaxPageSize);
  return page;
}

std::string page_query(const Page& page) { return fmt::format("&limit={}&offset={}", page.limit, page.offset); }

CommandError no_row_changed(std::string_view phrase) {
  return CommandError{ErrorKind::NotFound, fmt::format("{}（{}）", phrase, kNoRowChanged)};
}

std::expected<bool, std::string> reply_changed_rows(const http::Response& reply) {
  auto rows = util::parse_json(reply.body);
  if (!rows) return std::unexpected(rows.error());
  if (!rows->is_array()) return std::unexpected(std::string("invalid type: the reply is not an array"));
  return !rows->empty();
}

}  // namespace quil::team_share
