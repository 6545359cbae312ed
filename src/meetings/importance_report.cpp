#include "meetings/importance_report.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "util/json_fields.hpp"
#include "util/utf8.hpp"
#include "db/db.hpp"
#include "util/white_space.hpp"

namespace quil::meetings {
namespace {

constexpr std::string_view kSelectMonth =
    "SELECT meeting_id, final_score, applied_model, decision_timestamp, user_override "
    "FROM meeting_importance_history WHERE strftime('%Y-%m', decision_timestamp) = ?1 "
    "ORDER BY decision_timestamp ASC";

// A 32-bit integer read; anything else (NULL, real, text, out of range) fails.
std::optional<int32_t> read_int32(const db::Statement& stmt, int column) {
  auto value = stmt.required_int(column);
  if (!value || *value < std::numeric_limits<int32_t>::min() || *value > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(*value);
}

std::optional<MonthlyEntry> row_to_entry(const db::Statement& stmt) {
  auto meeting_id = stmt.required_text(0);
  auto score = stmt.required_double(1);
  auto model = stmt.required_text(2);
  auto stamp = stmt.required_text(3);
  auto override_flag = read_int32(stmt, 4);
  if (!meeting_id || !score || !model || !stamp || !override_flag) return std::nullopt;
  return MonthlyEntry{std::move(*meeting_id), static_cast<float>(*score), std::move(*model), std::move(*stamp),
                      *override_flag != 0};
}

void add_totals(MonthlyReportRow& report) {
  float sum = 0;
  for (const auto& entry : report.entries) {
    sum += entry.final_score;
    if (entry.applied_model == "sonnet") ++report.sonnet_applied_count;
  }
  report.total = static_cast<uint32_t>(report.entries.size());
  report.avg_score = report.total == 0 ? 0.0f : sum / static_cast<float>(report.total);
}

// The double whose shortest decimal form is that of the float, so JSON shows
// what a 32-bit value holds and no widening noise.
OrderedJson float_json(float value) {
  if (!std::isfinite(value)) return OrderedJson(nullptr);
  std::string text = fmt::format("{}", value);
  double widened = value;
  std::from_chars(text.data(), text.data() + text.size(), widened);  // locale-independent, unlike strtod
  return OrderedJson(widened);
}


bool only_date_characters(std::string_view word) {
  return std::all_of(word.begin(), word.end(), [](char c) { return (c >= '0' && c <= '9') || c == '/' || c == '-'; });
}

}  // namespace

OrderedJson to_json(const MonthlyEntry& e) {
  OrderedJson out = OrderedJson::object();
  out["meeting_id"] = e.meeting_id;
  out["final_score"] = float_json(e.final_score);
  QUIL_JSON_ADD_FIELDS(out, e, applied_model, decision_timestamp, user_override);
  return out;
}

OrderedJson to_json(const MonthlyReportRow& r) {
  OrderedJson entries = OrderedJson::array();
  for (const auto& entry : r.entries) entries.push_back(to_json(entry));
  OrderedJson out = QUIL_JSON_FIELDS(r, month, total, sonnet_applied_count);
  out["avg_score"] = float_json(r.avg_score);
  out["entries"] = std::move(entries);
  return out;
}

db::Result<MonthlyReportRow> monthly_report(db::Connection& conn, std::string_view month) {
  auto stmt = conn.prepare(kSelectMonth);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, month);
  MonthlyReportRow report;
  report.month = std::string(month);
  for (;;) {
    auto row = stmt->step();
    // A failed step is reported rather than passed off as a shorter month.
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    if (auto entry = row_to_entry(*stmt)) report.entries.push_back(std::move(*entry));
  }
  add_totals(report);
  return report;
}

std::expected<MonthlyReportRow, std::string> importance_monthly_report(
    const std::expected<std::filesystem::path, std::string>& app_data_dir, std::string_view month) {
  if (!app_data_dir) return std::unexpected("Failed to resolve app data dir: " + app_data_dir.error());
  std::filesystem::path path = *app_data_dir / db::kDbFileName;
  auto conn = db::Connection::open(path.string());
  if (!conn) return std::unexpected("Failed to open DB at " + util::quote_for_display(path.string()) + ": " + conn.error().message());
  auto report = monthly_report(*conn, month);
  if (!report) return std::unexpected("monthly_report failed: " + report.error().message());
  return std::move(*report);
}

std::vector<std::string_view> normalise_title(std::string_view title) {
  std::vector<std::string_view> kept;
  for (std::string_view word : util::split_white_space(title)) {
    if (!only_date_characters(word)) kept.push_back(word);
  }
  return kept;
}

namespace cmd {

CommandResult importance_monthly_report(const std::expected<std::filesystem::path, std::string>& app_data_dir,
                                        std::string_view month) {
  auto report = meetings::importance_monthly_report(app_data_dir, month);
  if (!report) return std::unexpected(report.error());
  return to_json(*report);
}

}  // namespace cmd
}  // namespace quil::meetings
