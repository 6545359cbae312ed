// The benchmark's page commands: list_benchmark_events,
// benchmark_event_count, import_benchmark_csv, list_unvalidated_events,
// record_event_validation, delete_unverifiable_events, save_export_text
// and save_export_binary. Those over the timeline take the store's file
// path from llm::AppRuntime, which every start makes, so they need no
// language-model key.
// Also the analysis commands: extract_benchmark_patterns,
// generate_summaries_rule, generate_summaries_llm and analyze_benchmark
// (the last two answer when their model calls are done).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "benchmark/types.hpp"
#include "command/command.hpp"
#include "pal/chosen_paths.hpp"

namespace quil::benchmark {

// Also refresh_event_metrics {ipId?} (a report of the events updated,
// skipped and failed), crawl_historical_sns (the back-fill of past posts
// into the Sentinel's signals, on the background lane) and
// list_benchmark_sns_signals {limit?, topics?}.
//
// crawl_historical_sns answers {started: true} at once and runs one crawl
// at a time: while one runs, another call is refused (Busy, kCrawlBusy).
// It tells the pages where it is before every source step: {title, titles,
// ip_id, source, inserted}; and once, at the end, {report} (the
// HistoricalCrawlReport) or {error} (its text).
inline constexpr std::string_view kCrawlProgressEvent = "benchmark://crawl-progress";
inline constexpr std::string_view kCrawlDoneEvent = "benchmark://crawl-done";
inline constexpr std::string_view kCrawlBusy = "過去の SNS の取り込みはすでに実行中です。終わるまでお待ちください";
// list_benchmark_sns_signals without a limit.
inline constexpr uint32_t kSnsSignalsDefault = 20000;

void register_commands(CommandTable& table);

namespace cmd {

// The import command's body: csv_path, which must be an absolute path the
// program's open dialog returned (chosen), else the default file in
// Downloads. Errors: "このファイルは読み込めません: ファイル選択ダイアログで
// 選んだファイルだけを取り込めます" (NotPermitted), "import_benchmark_csv: HOME
// env not set", "CSV not found: \"<path>\"" (NotFound), and those of
// import_csv_to_db (a file that is not a regular one, or too large).
std::expected<ImportReport, CommandError> import_benchmark_csv(const std::string& db_path,
                                                               const std::optional<std::string>& csv_path,
                                                               const pal::ChosenPaths& chosen);

}  // namespace cmd

}  // namespace quil::benchmark
