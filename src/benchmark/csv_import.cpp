#include "benchmark/csv_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "benchmark/store.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quil::benchmark {
namespace {

// One record as the reader found it: its fields, or why it cannot be read.
struct CsvRecord {
  std::vector<std::string> fields;
  std::string fault;  // empty when the record reads
};

// Reads RFC 4180 records from a file descriptor through a buffer, so a
// large file is never held whole. Line ends are LF, CRLF or a lone CR
// outside quotes; a line with nothing on it is no record. Quotes that open
// inside an unquoted field, and text after a closing quote, are kept as
// written, as spreadsheets export them.
class CsvRecordReader {
 public:
  // Reads at most max_bytes; a file longer than that is a read error.
  CsvRecordReader(int fd, uint64_t max_bytes) : fd_(fd), left_(max_bytes) {}

  // False at the end of the file.
  bool next(CsvRecord& record) {
    record.fields.clear();
    record.fault.clear();
    if (at_start_) {
      at_start_ = false;
      if (peek() == 0xEF && peek_at(1) == 0xBB && peek_at(2) == 0xBF) pos_ += 3;
    }
    for (;;) {
      // Blank lines are passed over.
      int c = peek();
      if (c == '\r' || c == '\n') {
        take_line_end();
        continue;
      }
      if (c < 0) return false;
      break;
    }
    std::string field;
    bool started = false;  // a quote opens a quoted field only at its start
    for (;;) {
      int c = peek();
      if (c == '"' && !started) {
        ++pos_;
        started = true;
        if (!read_quoted(field)) {
          record.fields.push_back(std::move(field));
          record.fault = "引用符で始まった値がファイルの終わりまで閉じられていません";
          return true;
        }
        continue;
      }
      if (c < 0 || c == '\r' || c == '\n') {
        record.fields.push_back(std::move(field));
        if (c >= 0) take_line_end();
        return true;
      }
      if (c == ',') {
        ++pos_;
        record.fields.push_back(std::move(field));
        field.clear();
        started = false;
        continue;
      }
      started = true;
      take_plain(field);
    }
  }

  // The system's error when reading failed; empty otherwise.
  const std::string& read_error() const { return read_error_; }
  // Whether the file held more than the reader may read.
  bool too_large() const { return too_large_; }

 private:
  // After the opening quote: up to the closing one, "" as one quote.
  bool read_quoted(std::string& field) {
    for (;;) {
      if (pos_ >= buffer_.size() && !fill()) return false;
      // The run up to the next quote goes in at once.
      const size_t quote = buffer_.find('"', pos_);
      const size_t end = quote == std::string::npos ? buffer_.size() : quote;
      field.append(buffer_, pos_, end - pos_);
      pos_ = end;
      if (quote == std::string::npos) continue;
      ++pos_;
      if (peek() != '"') return true;
      ++pos_;
      field.push_back('"');
    }
  }

  // Unquoted text up to the next comma or line end, or the end of what the
  // buffer holds, in one piece.
  void take_plain(std::string& field) {
    size_t end = pos_;
    while (end < buffer_.size() && buffer_[end] != ',' && buffer_[end] != '\r' && buffer_[end] != '\n') ++end;
    field.append(buffer_, pos_, end - pos_);
    pos_ = end;
  }

  void take_line_end() {
    if (peek() == '\r') {
      ++pos_;
      if (peek() == '\n') ++pos_;
      return;
    }
    if (peek() == '\n') ++pos_;
  }

  int peek() { return peek_at(0); }
  int peek_at(size_t ahead) {
    while (pos_ + ahead >= buffer_.size()) {
      if (!fill()) return -1;
    }
    return static_cast<unsigned char>(buffer_[pos_ + ahead]);
  }

  bool fill() {
    if (eof_) return false;
    buffer_.erase(0, pos_);
    pos_ = 0;
    std::array<char, 1 << 16> chunk{};
    for (;;) {
      const ssize_t n = ::read(fd_, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) read_error_ = std::strerror(errno);
      if (n <= 0) {
        eof_ = true;
        return false;
      }
      if (static_cast<uint64_t>(n) > left_) {
        too_large_ = true;
        eof_ = true;
        return false;
      }
      left_ -= static_cast<uint64_t>(n);
      buffer_.append(chunk.data(), static_cast<size_t>(n));
      return true;
    }
  }

  int fd_;
  uint64_t left_;
  std::string buffer_;
  size_t pos_ = 0;
  bool eof_ = false;
  bool at_start_ = true;
  bool too_large_ = false;
  std::string read_error_;
};

constexpr std::array<std::string_view, 14> kColumns = {
    "date",     "ip_id",      "event_type",  "layer",        "title",         "description",  "country",
    "language", "source_url", "is_official", "metric_type",  "metric_value",  "metric_change", "related_action_id"};

// Where each of the 14 columns sits in a record, or why the header cannot
// serve (a column missing or named twice).
struct ColumnMap {
  std::array<size_t, 14> index{};
  std::string fault;
};

ColumnMap map_columns(const std::vector<std::string>& header) {
  ColumnMap map;
  for (size_t c = 0; c < kColumns.size(); ++c) {
    size_t found = header.size();
    for (size_t i = 0; i < header.size(); ++i) {
      if (header[i] != kColumns[c]) continue;
      if (found != header.size()) {
        map.fault = fmt::format("列 `{}` が 2 回あります", kColumns[c]);
        return map;
      }
      found = i;
    }
    if (found == header.size()) {
      map.fault = fmt::format("列 `{}` がありません", kColumns[c]);
      return map;
    }
    map.index[c] = found;
  }
  return map;
}

// The record as a CsvRow, or the reader's description of why not.
std::expected<CsvRow, std::string> decode_row(CsvRecord& record, size_t header_fields, const ColumnMap& map) {
  if (!record.fault.empty()) return std::unexpected(record.fault);
  if (record.fields.size() != header_fields) {
    return std::unexpected(
        fmt::format("値が {} 個あります（見出し行は {} 列です）", record.fields.size(), header_fields));
  }
  for (size_t i = 0; i < record.fields.size(); ++i) {
    if (!util::is_valid_utf8(record.fields[i])) return std::unexpected(fmt::format("{} 列目の文字が UTF-8 ではありません", i + 1));
  }
  if (!map.fault.empty()) return std::unexpected(map.fault);
  auto take = [&](size_t column) { return std::move(record.fields[map.index[column]]); };
  CsvRow row;
  row.date = take(0);
  row.ip_id = take(1);
  row.event_type = take(2);
  row.layer = take(3);
  row.title = take(4);
  row.description = take(5);
  row.country = take(6);
  row.language = take(7);
  row.source_url = take(8);
  row.is_official = take(9);
  row.metric_type = take(10);
  row.metric_value = take(11);
  row.metric_change = take(12);
  row.related_action_id = take(13);
  return row;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::string> present_text(std::string&& value) {
  if (util::trim_white_space(value).empty()) return std::nullopt;
  return std::move(value);
}

// The checks of one decoded record in their order; the event, or the
// rejection's text.
std::expected<BenchmarkEvent, std::string> event_of(CsvRow&& row, size_t row_number) {
  if (util::trim_white_space(row.source_url).empty()) return std::unexpected(fmt::format("{} 行目: source_url が空です", row_number));
  if (std::find(BENCHMARK_IP_IDS.begin(), BENCHMARK_IP_IDS.end(), row.ip_id) == BENCHMARK_IP_IDS.end()) {
    return std::unexpected(
        fmt::format("{} 行目: ip_id が正しくありません（使える値: {}）", row_number, benchmark_ids_debug()));
  }
  auto layer = parse_layer(row.layer);
  if (!layer) {
    return std::unexpected(
        fmt::format("{} 行目: layer が正しくありません（action・reaction・metric のいずれか）", row_number));
  }
  std::optional<double> metric_value;
  if (std::string_view value = util::trim_white_space(row.metric_value); !value.empty()) {
    metric_value = parse_metric_value(value);
    if (!metric_value) return std::unexpected(fmt::format("{} 行目: metric_value が数値ではありません", row_number));
  }
  const std::string_view official = util::trim_white_space(row.is_official);
  BenchmarkEvent e;
  e.event_date = std::move(row.date);
  e.ip_id = std::move(row.ip_id);
  e.event_type = std::move(row.event_type);
  e.layer = *layer;
  e.title = std::move(row.title);
  e.description = std::move(row.description);
  e.country = std::move(row.country);
  e.language = std::move(row.language);
  e.source_url = std::move(row.source_url);
  e.is_official = official == "1" || official == "true" || official == "True" || official == "TRUE";
  e.metric_type = present_text(std::move(row.metric_type));
  e.metric_value = metric_value;
  e.metric_change = present_text(std::move(row.metric_change));
  e.related_action_id = std::move(row.related_action_id);
  return e;
}

std::string csv_too_large_text(double bytes) {
  return fmt::format("ファイルサイズが上限（32MB）を超えています ({:.1f}MB)", bytes / (1 << 20));
}

// Why the reader stopped short of the end of the file, if it did.
std::optional<CommandError> csv_read_failure(const CsvRecordReader& reader) {
  if (reader.too_large()) return CommandError{ErrorKind::InvalidInput, csv_too_large_text(static_cast<double>(kMaxCsvBytes))};
  if (!reader.read_error().empty()) return CommandError("CSV ファイルを読み取れませんでした: " + reader.read_error());
  return std::nullopt;
}

// The file opened for reading, if it is a regular file within the cap.
// Opened without blocking, so a named pipe or a device cannot hold the
// thread, and checked on the opened descriptor, so what is read is what
// was checked.
std::expected<int, CommandError> open_csv_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(fmt::format("CSV ファイルを開けませんでした: {}", std::strerror(errno)));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected(CommandError{
        ErrorKind::InvalidInput, "通常のファイルではないため読み込めません（フォルダ・デバイス・名前付きパイプは取り込めません）"});
  }
  if (static_cast<uint64_t>(info.st_size) > kMaxCsvBytes) {
    ::close(fd);
    return std::unexpected(CommandError{ErrorKind::InvalidInput, csv_too_large_text(static_cast<double>(info.st_size))});
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

std::optional<double> parse_metric_value(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (equals_ignoring_ascii_case(body, "inf") || equals_ignoring_ascii_case(body, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_ascii_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // digits [. digits] [e [sign] digits], at least one digit before the exponent.
  size_t i = 0;
  size_t mantissa_digits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++mantissa_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exponent_digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range of a double: too large reads as infinity, too small as zero.
    const auto e = body.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
    return sign * (tiny ? 0.0 : std::numeric_limits<double>::infinity());
  }
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return sign * value;
}

std::expected<ParsedCsv, CommandError> parse_csv(const std::string& path) {
  auto opened = open_csv_file(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int fd = *opened;
  CsvRecordReader reader(fd, kMaxCsvBytes);
  ParsedCsv out;
  CsvRecord record;
  if (!reader.next(record)) {
    ::close(fd);
    if (auto failed = csv_read_failure(reader)) return std::unexpected(std::move(*failed));
    return out;
  }
  const size_t header_fields = record.fields.size();
  const ColumnMap map = map_columns(record.fields);
  for (size_t index = 0; reader.next(record); ++index) {
    const size_t row_number = index + 2;
    ++out.report.total;
    auto row = decode_row(record, header_fields, map);
    if (!row) {
      out.report.errors.push_back(fmt::format("{} 行目: CSV として読み取れません: {}", row_number, row.error()));
      continue;
    }
    auto event = event_of(std::move(*row), row_number);
    if (!event) {
      out.report.errors.push_back(std::move(event.error()));
      continue;
    }
    out.events.push_back(std::move(*event));
  }
  ::close(fd);
  if (auto failed = csv_read_failure(reader)) return std::unexpected(std::move(*failed));
  return out;
}

std::expected<ImportReport, CommandError> import_csv_to_db(const std::string& csv_path, const std::string& db_path,
                                                           const ImportOptions& options) {
  auto parsed = parse_csv(csv_path);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->events.empty()) return std::move(parsed->report);
  auto counts = import_events(db_path, parsed->events, options);
  if (!counts) return std::unexpected(counts.error());
  parsed->report.inserted = counts->inserted;
  parsed->report.skipped = counts->skipped;
  return std::move(parsed->report);
}

}  // namespace quil::benchmark
