// The process logger. Every module logs through logger("quil::<module>");
// all of them share one set of sinks, so a sink added here sees every line.
// Lines are English and never carry a secret, token or transcript body.
#pragma once

#include <spdlog/logger.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace quil::util {

enum class LogConsole { Stdout, Stderr, None };

// The file sink rotates at this size, keeping one older file.
inline constexpr size_t kLogFileMaxBytes = 50'000'000;

struct LogOptions {
  std::filesystem::path dir;          // created 0700 when missing; empty: no file
  std::string file_name = "quil.log";  // created 0600
  LogConsole console = LogConsole::Stdout;
};

// Replaces the default sink (standard error) with the console and the
// rotating file. Call once at start-up; later calls replace the sinks again.
// Returns false (and keeps logging to the console) when the file cannot be opened.
bool init_logging(const LogOptions& options);

// The logger named by a module path ("quil::db"). Thread-safe; cheap after
// the first call for a name.
std::shared_ptr<spdlog::logger> logger(std::string_view module);

// Adds or removes a sink shared by every logger (tests capture lines this
// way; the shell forwards lines to the pages).
void add_log_sink(const spdlog::sink_ptr& sink);
void remove_log_sink(const spdlog::sink_ptr& sink);

}  // namespace quil::util
