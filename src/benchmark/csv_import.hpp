// The benchmark timeline from a spreadsheet's CSV export: UTF-8,
// comma-separated, RFC 4180 quotes (a quoted field may hold commas, line
// breaks and doubled quotes), a leading byte-order mark ignored, blank lines
// passed over, a header naming the 14 columns in any order (extra columns
// ignored). Every record must have as many fields as the header. Accepted
// records become events stored in one transaction with duplicate detection;
// a rejected record is one error line, never the end of the import.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "benchmark/types.hpp"

namespace quil::benchmark {

// One record, by column name; every column is text.
struct CsvRow {
  std::string date;
  std::string ip_id;
  std::string event_type;
  std::string layer;
  std::string title;
  std::string description;
  std::string country;
  std::string language;
  std::string source_url;
  std::string is_official;
  std::string metric_type;
  std::string metric_value;
  std::string metric_change;
  std::string related_action_id;
};

struct ParsedCsv {
  std::vector<BenchmarkEvent> events;
  ImportReport report;  // total and errors; inserted and skipped 0
};

// Reads the file record by record. Record n after the header is row n + 1
// in the error lines, which the page shows as they are, so they are
// Japanese: "{} 行目: CSV として読み取れません: {}" (the reader's own
// description), "{} 行目: source_url が空です", "{} 行目: ip_id '{}' が正しく
// ありません（使える値: [...]）", "{} 行目: layer '{}' が正しくありません
// （action・reaction・metric のいずれか）", "{} 行目: metric_value '{}' が数値
// ではありません". The one error: "CSV ファイルを開けませんでした: {}" (or
// "CSV ファイルを読み取れませんでした: {}").
std::expected<ParsedCsv, std::string> parse_csv(const std::string& path);

// parse_csv, then one bulk insert of the accepted events (none accepted:
// the store is not opened). The store's error text when the insert fails,
// with nothing of the file stored.
std::expected<ImportReport, std::string> import_csv_to_db(const std::string& csv_path, const std::string& db_path);

// The figure of metric_value: the standard decimal text (sign, digits with
// an optional fraction, optional exponent) or the infinity and not-a-number
// words in any letter case; nothing for anything else (thousands
// separators, units, percent signs). Overflow reads as infinity.
std::optional<double> parse_metric_value(std::string_view trimmed);

}  // namespace quil::benchmark
