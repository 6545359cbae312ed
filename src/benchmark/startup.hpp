// The benchmark's start-up import: once per launch, on a thread of its
// own, the default CSV file is imported while the timeline is still empty.
// It reports only to the log.
#pragma once

#include <optional>
#include <string>

namespace quil::benchmark {

// $HOME/Downloads/quil_benchmark_phase2_all.csv; nothing without HOME.
std::optional<std::string> default_csv_path();

// Removes the rows of an import the program was killed in, counts the
// timeline, and imports the default file only when it holds no row
// and the file exists. Every outcome is one or more log lines.
void auto_import_if_needed(const std::string& db_path);

}  // namespace quil::benchmark
