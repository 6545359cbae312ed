// The process logger. Every module logs through logger("quil::<module>");
// all of them share one set of sinks, so a sink added here sees every line.
// Lines are English and never carry a secret, token or transcript body.
//
// Callers log outside values (meeting ids, titles, paths) as they are: the
// console and the file escape each message once (util::escape_for_log), so
// no value can forge a line there.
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
  std::filesystem::path dir;          // made 0700 (created when missing); empty: no file
  std::string file_name = "quil.log";  // made 0600 (created when missing)
  LogConsole console = LogConsole::Stdout;
  size_t max_file_bytes = kLogFileMaxBytes;  // where the file rotates
};

// Replaces the default sink (standard error) with the console and the
// rotating file. Call once at start-up; later calls replace the sinks again.
// The file is never opened through a symbolic link, nor when it is not a
// regular file. Returns false (and keeps logging to the console) when the
// file cannot be opened.
bool init_logging(const LogOptions& options);

// The logger named by a module path ("quil::db"). Thread-safe; cheap after
// the first call for a name.
std::shared_ptr<spdlog::logger> logger(std::string_view module);

// Adds or removes a sink shared by every logger (tests capture lines this
// way; the shell forwards lines to the pages).
void add_log_sink(const spdlog::sink_ptr& sink);
void remove_log_sink(const spdlog::sink_ptr& sink);

}  // namespace quil::util
