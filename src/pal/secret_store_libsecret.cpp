// SecretStore over libsecret's synchronous password API.
//
// libsecret talks to the Secret Service over the session bus and its
// synchronous calls wait as long as the service (or an unlock prompt) keeps
// them waiting. Every call here therefore runs under a deadline that cancels
// it, and the bus is looked up without autolaunching a new one.
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>

#include "pal/secret_store.hpp"
#include "pal/session_bus.hpp"
#include "util/log.hpp"
#include "util/signal_stack.hpp"
#include "util/utf8.hpp"

namespace quil::pal {
namespace {

constexpr const char* kSecretsBusName = "org.freedesktop.secrets";

const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "com.quil.desktop.Secret",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &kSchema;
}

auto log() { return util::logger("quil::pal::keychain"); }

// Cancels its GCancellable when the time runs out before it is destroyed.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds timeout)
      : cancellable_(g_cancellable_new()),
        watcher_([this, timeout](std::stop_token stop) { watch(stop, timeout); }) {}
  ~Deadline() {
    watcher_.request_stop();
    watcher_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  bool expired() const { return expired_.load(); }

 private:
  void watch(std::stop_token stop, std::chrono::milliseconds timeout) {
    util::install_signal_stack();
    std::unique_lock lock(mutex_);
    if (!wake_.wait_for(lock, stop, timeout, [] { return false; }) && !stop.stop_requested()) {
      expired_.store(true);
      g_cancellable_cancel(cancellable_);
    }
  }

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::atomic<bool> expired_{false};
  GCancellable* cancellable_;
  std::jthread watcher_;  // last: starts once everything above exists
};

// Takes ownership of a GError and answers its message.
std::string take_message(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

GVariant* call_bus(GDBusConnection* conn, const char* method, GVariant* args, const char* reply_type,
                   const Deadline& deadline, int timeout_ms) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, args,
                                                G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, timeout_ms,
                                                deadline.cancellable(), &error);
  if (reply == nullptr) log()->debug("keychain: {} failed: {}", method, take_message(error));
  return reply;
}

bool secrets_service_running(GDBusConnection* conn, const Deadline& deadline, int timeout_ms) {
  GVariant* reply = call_bus(conn, "NameHasOwner", g_variant_new("(s)", kSecretsBusName), "(b)", deadline,
                             timeout_ms);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

bool secrets_service_activatable(GDBusConnection* conn, const Deadline& deadline, int timeout_ms) {
  GVariant* reply = call_bus(conn, "ListActivatableNames", nullptr, "(as)", deadline, timeout_ms);
  if (reply == nullptr) return false;
  GVariantIter* names = nullptr;
  const gchar* name = nullptr;
  bool found = false;
  g_variant_get(reply, "(as)", &names);
  while (!found && g_variant_iter_next(names, "&s", &name)) found = g_strcmp0(name, kSecretsBusName) == 0;
  g_variant_iter_free(names);
  g_variant_unref(reply);
  return found;
}

// Whether a Secret Service answers on the session bus, through a private
// connection so that a failing bus leaves no shared state behind.
bool probe_secret_service(std::chrono::milliseconds timeout, std::string& reason) {
  auto address = session_bus_address();
  if (!address) {
    reason = "no session bus";
    return false;
  }
  Deadline deadline(timeout);
  GError* error = nullptr;
  // Without the message-bus flag GIO leaves the "Hello" to us; its own
  // Hello can be neither cancelled nor shortened.
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address->c_str(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, deadline.cancellable(), &error);
  if (conn == nullptr) {
    std::string message = take_message(error);
    reason = deadline.expired() ? "session bus did not answer" : "session bus: " + message;
    return false;
  }
  int timeout_ms = static_cast<int>(timeout.count());
  GVariant* hello = call_bus(conn, "Hello", nullptr, "(s)", deadline, timeout_ms);
  bool greeted = hello != nullptr;
  if (greeted) g_variant_unref(hello);
  bool found = greeted && (secrets_service_running(conn, deadline, timeout_ms) ||
                           secrets_service_activatable(conn, deadline, timeout_ms));
  g_dbus_connection_close_sync(conn, nullptr, nullptr);
  g_object_unref(conn);
  if (!found) {
    reason = !greeted || deadline.expired() ? "session bus did not answer" : "org.freedesktop.secrets not provided";
  }
  return found;
}

// libsecret uses the process's shared session-bus connection. GIO would end
// the process when that connection closes; a lost Secret Service must only
// make secrets unavailable, so the connection is made here first and told
// not to.
bool prepare_shared_bus(std::chrono::milliseconds timeout, std::string& reason) {
  Deadline deadline(timeout);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.cancellable(), &error);
  if (bus == nullptr) {
    reason = "session bus: " + take_message(error);
    return false;
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return true;  // the reference is kept for the life of the process
}

class LibsecretSecretStore final : public SecretStore {
 public:
  explicit LibsecretSecretStore(LibsecretOptions options) : options_(options) {}

  bool available() override {
    std::lock_guard lock(mutex_);
    return usable();
  }

  std::expected<std::optional<std::string>, std::string> get(std::string_view service,
                                                             std::string_view account) override {
    std::lock_guard lock(mutex_);
    if (!usable()) return std::unexpected(std::string(kSecretStoreUnavailable));
    Deadline deadline(options_.operation_timeout);
    GError* error = nullptr;
    std::string s(service), a(account);
    gchar* secret = secret_password_lookup_sync(schema(), deadline.cancellable(), &error, "service", s.c_str(),
                                                "account", a.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(failure(error, deadline));
    if (secret == nullptr) return std::optional<std::string>();
    std::string value = util::utf8_sanitize(secret);
    secret_password_free(secret);  // wipes the memory before freeing it
    return std::optional<std::string>(std::move(value));
  }

  std::expected<void, std::string> set(std::string_view service, std::string_view account,
                                       std::string_view value) override {
    std::lock_guard lock(mutex_);
    if (!usable()) return std::unexpected(std::string(kSecretStoreUnavailable));
    Deadline deadline(options_.operation_timeout);
    GError* error = nullptr;
    std::string s(service), a(account), v(value);
    secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, s.c_str(), v.c_str(), deadline.cancellable(),
                               &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    std::fill(v.begin(), v.end(), '\0');
    if (error != nullptr) return std::unexpected(failure(error, deadline));
    return {};
  }

  std::expected<void, std::string> remove(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    if (!usable()) return std::unexpected(std::string(kSecretStoreUnavailable));
    Deadline deadline(options_.operation_timeout);
    GError* error = nullptr;
    std::string s(service), a(account);
    // FALSE without an error means there was nothing to remove.
    secret_password_clear_sync(schema(), deadline.cancellable(), &error, "service", s.c_str(), "account",
                               a.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(failure(error, deadline));
    return {};
  }

 private:
  // Probes once; mutex_ held.
  bool usable() {
    if (probed_) return usable_;
    probed_ = true;
    std::string reason;
    usable_ = probe_secret_service(options_.probe_timeout, reason) &&
              prepare_shared_bus(options_.probe_timeout, reason);
    if (usable_) {
      log()->info("keychain: Secret Service available");
    } else {
      log()->info("keychain: Secret Service unavailable ({})", reason);
    }
    return usable_;
  }

  // The error text of a failed call; a call that ran out of time makes the
  // back-end unavailable for the rest of the process. mutex_ held.
  std::string failure(GError* error, const Deadline& deadline) {
    if (!deadline.expired()) return "Secret Service error: " + take_message(error);
    g_clear_error(&error);
    usable_ = false;
    log()->warn("keychain: Secret Service did not answer; not asking it again");
    return fmt::format("Secret Service did not answer within {} ms", options_.operation_timeout.count());
  }

  LibsecretOptions options_;
  std::mutex mutex_;
  bool probed_ = false;
  bool usable_ = false;
};

}  // namespace

std::shared_ptr<SecretStore> make_libsecret_secret_store(LibsecretOptions options) {
  return std::make_shared<LibsecretSecretStore>(options);
}

std::shared_ptr<SecretStore> libsecret_secret_store() {
  static auto* shared = new std::shared_ptr<SecretStore>(make_libsecret_secret_store());
  return *shared;
}

}  // namespace quil::pal
