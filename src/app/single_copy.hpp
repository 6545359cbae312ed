// One copy of the program per store, and per desktop session.
//
// A running copy holds an exclusive flock on "quil.lock" in its data folder
// for the whole life of the process (the kernel lets go when the process
// ends, however it ends). A second desktop start that finds the lock held
// asks the running copy, over the session bus, to show its main window and
// ends; a second start that cannot take the lock never opens the store.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quil::app {

inline constexpr std::string_view kStoreLockFileName = "quil.lock";

struct StoreLockError {
  bool held = false;    // another process holds the lock
  std::string message;  // why the lock could not be taken, for the user
};

// The held lock; released when destroyed (or when the process ends).
class StoreLock {
 public:
  StoreLock() = default;
  explicit StoreLock(int fd) : fd_(fd) {}
  StoreLock(StoreLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  StoreLock& operator=(StoreLock&& other) noexcept;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock();

 private:
  int fd_ = -1;
};

// Creates app_data (0700) when missing and takes the lock on its lock file
// (0600, never inherited by child processes) without waiting. Errors: held
// when another copy has it, else the system's reason.
std::expected<StoreLock, StoreLockError> take_store_lock(const std::filesystem::path& app_data);

// The line a second start prints when it does not open the store.
std::string already_running_message(const std::filesystem::path& app_data);

// Asks the copy registered as com.quil.desktop on the session bus to show
// and raise its main window (org.freedesktop.Application.Activate), waiting
// up to name_wait for a copy still starting to appear on the bus. Never
// launches a bus. Errors: no session bus, no copy answering, or the call's
// failure, as text.
std::expected<void, std::string> ask_running_copy_to_show(std::chrono::milliseconds name_wait);

}  // namespace quil::app
