// The benchmark timeline from a spreadsheet's CSV export: UTF-8,
// comma-separated, RFC 4180 quotes (a quoted field may hold commas, line
// breaks and doubled quotes), a leading byte-order mark ignored, blank lines
// passed over, a header naming the 14 columns in any order (extra columns
// ignored). Every record must have as many fields as the header. Accepted
// records become events stored with duplicate detection, all or none of them;
// a rejected record is one error line, never the end of the import.
//
// Only a regular file within kMaxCsvBytes is read: a directory, a device
// (/dev/zero), a named pipe or a socket is refused without blocking, and so
// is a larger file, or one that grows past the cap while it is read. The
// error lines name a record's row and column, never the text of its
// fields, so no field of the file reaches the page or the log through them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "benchmark/store.hpp"
#include "benchmark/types.hpp"
#include "util/error_kind.hpp"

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

// 32 MiB: a file of exactly this size is read.
inline constexpr uint64_t kMaxCsvBytes = 32ull << 20;

// Reads the file record by record. Record n after the header is row n + 1
// in the error lines, which the page shows as they are, so they are
// Japanese and never repeat a field of the file: "{} 行目: CSV として読み取れ
// ません: {}" (the reader's own description), "{} 行目: source_url が空です",
// "{} 行目: ip_id が正しくありません（使える値: [...]）", "{} 行目: layer が正し
// くありません（action・reaction・metric のいずれか）", "{} 行目: metric_value
// が数値ではありません". Errors: "CSV ファイルを開けませんでした: {}", "CSV
// ファイルを読み取れませんでした: {}"; of kind InvalidInput, "通常のファイルでは
// ないため読み込めません（フォルダ・デバイス・名前付きパイプは取り込めません）"
// and "ファイルサイズが上限（32MB）を超えています ({:.1f}MB)".
std::expected<ParsedCsv, CommandError> parse_csv(const std::string& path);

// parse_csv, then import_events of the accepted events (none accepted: the
// store is not opened): short transactions that other store commands get
// in between, and the file's rows visible all at once at the end. The
// store's error text when the import fails, with nothing of the file
// stored or visible.
std::expected<ImportReport, CommandError> import_csv_to_db(const std::string& csv_path, const std::string& db_path,
                                                           const ImportOptions& options = {});

// The figure of metric_value: the standard decimal text (sign, digits with
// an optional fraction, optional exponent) or the infinity and not-a-number
// words in any letter case; nothing for anything else (thousands
// separators, units, percent signs). Overflow reads as infinity.
std::optional<double> parse_metric_value(std::string_view trimmed);

}  // namespace quil::benchmark
