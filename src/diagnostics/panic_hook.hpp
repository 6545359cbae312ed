// The process's fatal-error hook.
//
// Every fatal failure (an exception nobody catches, std::terminate, or one of
// the fatal signals SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL) is recorded
// before the process ends:
//   1. an entry appended to $HOME/.quil/crash.log (folder 0700, file 0600;
//      nothing written without HOME):
//        "[<UTC RFC 3339 time>] PANIC at <location>\n  <message>\n\n"
//      The location is the best we know: the exception's type name, or the
//      signal's name ("SIGSEGV"). The message is the exception's text, a
//      description of the signal, or "unknown panic payload" when the failure
//      carries no text;
//   2. the line "PANIC at <location>: <message>" at error level (for
//      signals written straight to standard error, since the logger is not
//      safe inside a signal handler);
//   3. for exceptions, a crash report when crash reporting is on;
//   4. the Japanese restart alert through zenity, started without a shell,
//      waiting until the user closes it; skipped when neither DISPLAY nor
//      WAYLAND_DISPLAY is set or zenity is not on PATH;
//   5. then the handler that was installed before runs (for signals: the
//      previous action, normally the default one that ends the process).
// Every step's failure is ignored; the hook always reaches step 5. The
// signal path uses only async-signal-safe calls, with the crash-log path and
// the zenity program found when the hook is installed.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>

namespace quil::diagnostics {

inline constexpr std::string_view kCrashAlertTitle = "Quil - エラー";
inline constexpr std::string_view kCrashAlertText =
    "Quilで予期しないエラーが発生しました。\nアプリを再起動してください。\n\n詳細はクラッシュログをご確認ください。";
inline constexpr std::string_view kUnknownPanicPayload = "unknown panic payload";

// Installs the hook for std::terminate and the fatal signals, keeping the
// handlers it replaces. Call once, first thing in main, on the main thread
// (that thread also gets its alternate signal stack; every other thread
// the application starts takes one with util::install_signal_stack, so a
// stack overflow anywhere is recorded too). Not thread-safe against
// concurrent installs.
void install_panic_handler();

// $HOME/.quil/crash.log; nullopt without HOME.
std::optional<std::filesystem::path> crash_log_path();

// For a task runtime that catches an exception escaping a task: records it
// like a fatal one (crash-log entry, log line, crash report, restart alert,
// blocking until the alert is closed) and returns, so the application keeps
// running. Safe from any thread; never throws.
void report_caught_panic(std::exception_ptr error) noexcept;

}  // namespace quil::diagnostics
