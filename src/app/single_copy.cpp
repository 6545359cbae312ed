#include "app/single_copy.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gio/gio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "pal/session_bus.hpp"

namespace quil::app {

namespace {

constexpr const char* kSingleCopyBusName = "com.quil.desktop";
constexpr const char* kSingleCopyObjectPath = "/com/quil/desktop";
// The running copy answers only once its own start-up is done.
constexpr int kSingleCopyCallTimeoutMs = 60'000;
constexpr auto kSingleCopyNamePoll = std::chrono::milliseconds(100);

std::string single_copy_errno_text(int err) { return std::generic_category().message(err); }

}  // namespace

StoreLock& StoreLock::operator=(StoreLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

StoreLock::~StoreLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<StoreLock, StoreLockError> take_store_lock(const std::filesystem::path& app_data) {
  std::error_code ec;
  std::filesystem::create_directories(app_data, ec);
  if (ec) {
    return std::unexpected(StoreLockError{
        false, fmt::format("cannot create the data folder {}: {}", app_data.string(), ec.message())});
  }
  const auto path = app_data / kStoreLockFileName;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    int err = errno;
    return std::unexpected(
        StoreLockError{false, fmt::format("cannot open {}: {}", path.string(), single_copy_errno_text(err))});
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::unexpected(StoreLockError{true, already_running_message(app_data)});
    return std::unexpected(
        StoreLockError{false, fmt::format("cannot lock {}: {}", path.string(), single_copy_errno_text(err))});
  }
  return StoreLock(fd);
}

std::string already_running_message(const std::filesystem::path& app_data) {
  return fmt::format("Quil is already running on this data folder ({}); not opening the store", app_data.string());
}

std::expected<void, std::string> ask_running_copy_to_show(std::chrono::milliseconds name_wait) {
  auto address = pal::session_bus_address();
  if (!address) return std::unexpected(std::string("no session bus"));
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    std::string why = fmt::format("no session bus ({})", error != nullptr ? error->message : "unknown error");
    g_clear_error(&error);
    return std::unexpected(why);
  }
  // The launcher's start-up id lets the window manager give the raised
  // window the focus.
  const char* startup_id = std::getenv("DESKTOP_STARTUP_ID");
  const auto deadline = std::chrono::steady_clock::now() + name_wait;
  std::expected<void, std::string> outcome;
  for (;;) {
    GVariantBuilder platform_data;
    g_variant_builder_init(&platform_data, G_VARIANT_TYPE_VARDICT);
    if (startup_id != nullptr && *startup_id != '\0') {
      g_variant_builder_add(&platform_data, "{sv}", "desktop-startup-id", g_variant_new_string(startup_id));
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kSingleCopyBusName, kSingleCopyObjectPath, "org.freedesktop.Application", "Activate",
        g_variant_new("(a{sv})", &platform_data), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        kSingleCopyCallTimeoutMs, nullptr, &error);
    if (reply != nullptr) {
      g_variant_unref(reply);
      break;
    }
    // A copy still starting holds the lock before it takes its bus name.
    bool no_owner = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                    g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    if (no_owner && std::chrono::steady_clock::now() < deadline) {
      g_clear_error(&error);
      std::this_thread::sleep_for(kSingleCopyNamePoll);
      continue;
    }
    outcome = std::unexpected(no_owner ? std::string("no running copy answers on the session bus")
                                       : fmt::format("the running copy did not answer: {}", error->message));
    g_clear_error(&error);
    break;
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return outcome;
}

}  // namespace quil::app
