// The insight view: every rule's stored results as one group of display
// lines, newest results first, at most 20 lines a group, structured records
// labelled by the rule's current schema and pointing at the moment in the
// recording where their evidence starts. Reads only.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.hpp"
#include "util/json.hpp"

namespace quil::insights {

inline constexpr size_t kMaxGroupLines = 20;

// One stored result with its rule and meeting, as the view reads it.
struct InsightRow {
  std::string rule_id;
  std::string rule_name;
  std::string items_json;
  std::string records_json;
  std::string action_config;
  std::string meeting_id;
  std::string meeting_title;
  std::optional<std::string> date;
};

// Rows newest first; results of trashed meetings and of rules that no
// longer exist are left out. Error: "prepare failed: <db error>".
std::expected<std::vector<InsightRow>, std::string> read_insight_rows(db::Connection& conn);

// The groups ({"rule_id","rule_name","items","source_meeting_count",
// "field_defs"?}) in the order of each rule's newest result; segment start
// times are read on conn for records that name segments.
OrderedJson group_insight_rows(db::Connection& conn, const std::vector<InsightRow>& rows);

}  // namespace quil::insights
