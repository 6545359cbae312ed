#include "benchmark/startup.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "benchmark/csv_import.hpp"
#include "benchmark/store.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace quil::benchmark {

std::optional<std::string> default_csv_path() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !util::is_valid_utf8(home)) return std::nullopt;
  return (std::filesystem::path(home) / "Downloads/quil_benchmark_phase2_all.csv").string();
}

void auto_import_if_needed(const std::string& db_path) {
  auto log = util::logger("quil::benchmark");
  // What an import killed half-way left unseen goes before anything counts.
  if (auto discarded = discard_unfinished_imports(db_path); !discarded) {
    log->warn("benchmark auto_import: {}", discarded.error());
  } else if (*discarded > 0) {
    log->info("benchmark auto_import: removed {} rows of an import that did not finish", *discarded);
  }
  auto count = count_events(db_path);
  if (!count) return log->warn("benchmark auto_import: count_events failed: {}", count.error());
  if (*count > 0) return log->info("benchmark auto_import: skip (already {} rows in benchmark_timeline_events)", *count);
  auto path = default_csv_path();
  if (!path) return log->info("benchmark auto_import: HOME env not set, skip");
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec)) {
    return log->info("benchmark auto_import: CSV not found at {}, skip", util::quote_for_display(*path));
  }
  log->info("benchmark auto_import: importing from {}", util::quote_for_display(*path));
  auto report = import_csv_to_db(*path, db_path);
  if (!report) return log->warn("benchmark auto_import failed: {}", report.error().text());
  log->info("benchmark auto_import: total={} inserted={} skipped={} errors={}", report->total, report->inserted,
            report->skipped, report->errors.size());
  for (size_t i = 0; i < report->errors.size() && i < 5; ++i) log->warn("benchmark auto_import error: {}", report->errors[i]);
}

}  // namespace quil::benchmark
