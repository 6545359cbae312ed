#include "insights/results.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "insights/generation.hpp"
#include "insights/rules.hpp"
#include "meetings/feature_rows.hpp"
#include "meetings/segments.hpp"
#include "util/white_space.hpp"
#include "util/json.hpp"

namespace quil::insights {
namespace {

struct InsightGroupBuild {
  std::string rule_id;
  std::string rule_name;
  OrderedJson items = OrderedJson::array();
  std::set<std::string> meeting_ids;
  std::vector<InsightFieldDef> field_defs;
};

std::optional<std::vector<InsightRecord>> insight_row_records(const InsightRow& row) {
  if (util::trim_white_space(row.records_json).empty()) return std::nullopt;
  auto records = read_records(row.records_json);
  if (!records) return std::nullopt;
  return std::move(*records);
}

OrderedJson insight_base_line(std::string text, const InsightRow& row) {
  return OrderedJson{{"text", std::move(text)},
                     {"meeting_id", row.meeting_id},
                     {"meeting_title", row.meeting_title},
                     {"date", or_null(row.date)}};
}

std::string insight_record_text(const InsightRecord& record, const std::vector<InsightFieldDef>& schema) {
  std::vector<std::string> parts;
  if (schema.empty()) {
    for (const auto& [key, value] : record.fields) parts.push_back(value);
  } else {
    for (const InsightFieldDef& field : schema) {
      auto found = record.fields.find(field.key);
      if (found != record.fields.end()) parts.push_back(field.label + ": " + found->second);
    }
  }
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) text += (i ? " \u30FB " : "") + parts[i];
  return text;
}

using InsightSeekTable = std::map<std::pair<std::string, int64_t>, double>;

InsightSeekTable build_insight_seek_table(db::Connection& conn, const std::vector<InsightRow>& rows) {
  std::set<std::string> wanted;
  for (const InsightRow& row : rows) {
    auto records = insight_row_records(row);
    if (!records) continue;
    for (const InsightRecord& record : *records) {
      if (!record.source_segment_ids.empty()) wanted.insert(row.meeting_id);
    }
  }
  InsightSeekTable table;
  for (const std::string& meeting_id : wanted) {
    auto segments = meetings::get_meeting_segments(conn, meeting_id);
    if (!segments) continue;
    for (const auto& segment : *segments) table[{meeting_id, segment.id}] = segment.start_sec;
  }
  return table;
}

void add_insight_lines(InsightGroupBuild& group, const InsightRow& row, const InsightSeekTable& seek) {
  auto records = insight_row_records(row);
  if (records && !records->empty()) {
    for (const InsightRecord& record : *records) {
      if (group.items.size() >= kMaxGroupLines) return;
      OrderedJson line = insight_base_line(insight_record_text(record, group.field_defs), row);
      OrderedJson fields = OrderedJson::object();
      for (const auto& [key, value] : record.fields) fields[key] = value;
      line["fields"] = std::move(fields);
      for (int64_t id : record.source_segment_ids) {
        auto found = seek.find({row.meeting_id, id});
        if (found == seek.end()) continue;
        line["source_seek_sec"] = found->second;
        break;
      }
      group.items.push_back(std::move(line));
    }
    return;
  }
  auto items = util::parse_json_or_discarded(row.items_json);
  if (!items.is_array()) return;
  for (const auto& item : items) {
    if (!item.is_string()) return;
  }
  for (const auto& item : items) {
    if (group.items.size() >= kMaxGroupLines) return;
    group.items.push_back(insight_base_line(item.get<std::string>(), row));
  }
}

}  // namespace

std::expected<std::vector<InsightRow>, std::string> read_insight_rows(db::Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT ir.automation_rule_id, r.name, ir.items_json, ir.records_json, r.action_config, ir.meeting_id "
      "FROM insight_results ir JOIN automation_rule_labels r ON r.id = ir.automation_rule_id ORDER BY ir.generated_at DESC");
  if (!stmt) return std::unexpected("prepare failed: " + stmt.error().message());
  std::vector<InsightRow> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more || !*more) break;
    db::RowReader r(*stmt);
    InsightRow row{.rule_id = r.text(0), .rule_name = r.text(1), .items_json = r.text(2)};
    row.meeting_id = r.text(5);
    if (r.failed()) continue;
    auto records = stmt->required_text(3);
    row.records_json = records ? std::move(*records) : std::string();
    auto config = stmt->required_text(4);
    row.action_config = config ? std::move(*config) : std::string("{}");
    rows.push_back(std::move(row));
  }
  // The meetings' side in one read: results of trashed meetings are left
  // out; those whose meeting is gone stay, untitled.
  std::vector<std::string> ids;
  for (const InsightRow& row : rows) ids.push_back(row.meeting_id);
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  auto headings = meetings::read_meeting_headings(conn, ids);
  if (!headings) return std::unexpected("prepare failed: " + headings.error().message());
  std::erase_if(rows, [&](InsightRow& row) {
    auto found = headings->find(row.meeting_id);
    if (found == headings->end()) return false;
    if (found->second.in_trash) return true;
    row.meeting_title = found->second.title;
    row.date = found->second.date;
    return false;
  });
  return rows;
}

OrderedJson group_insight_rows(db::Connection& conn, const std::vector<InsightRow>& rows) {
  const InsightSeekTable seek = build_insight_seek_table(conn, rows);
  std::unordered_map<std::string, InsightGroupBuild> groups;
  std::vector<std::string> order;
  for (const InsightRow& row : rows) {
    auto [at, fresh] = groups.try_emplace(row.rule_id);
    InsightGroupBuild& group = at->second;
    if (fresh) {
      group.rule_id = row.rule_id;
      group.rule_name = row.rule_name;
      group.field_defs = parse_insight_fields(row.action_config);
      order.push_back(row.rule_id);
    }
    if (!row.meeting_id.empty()) group.meeting_ids.insert(row.meeting_id);
    add_insight_lines(group, row, seek);
  }
  OrderedJson out = OrderedJson::array();
  for (const std::string& rule_id : order) {
    InsightGroupBuild& group = groups.at(rule_id);
    OrderedJson json{{"rule_id", group.rule_id},
                     {"rule_name", group.rule_name},
                     {"items", std::move(group.items)},
                     {"source_meeting_count", group.meeting_ids.size()}};
    if (!group.field_defs.empty()) {
      OrderedJson defs = OrderedJson::array();
      for (const InsightFieldDef& field : group.field_defs) defs.push_back(to_json(field));
      json["field_defs"] = std::move(defs);
    }
    out.push_back(std::move(json));
  }
  return out;
}

}  // namespace quil::insights
