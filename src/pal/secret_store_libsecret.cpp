// SecretStore over libsecret's synchronous password API, loaded at the
// first use (pal/libsecret_api.hpp).
//
// libsecret talks to the Secret Service over the session bus and its
// synchronous calls wait as long as the service (or an unlock prompt) keeps
// them waiting. Every call here therefore runs under a deadline that cancels
// it, and the bus is looked up without autolaunching a new one.
#include <atomic>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>

#include "pal/libsecret_api.hpp"
#include "pal/secret_store.hpp"
#include "pal/session_bus.hpp"
#include "util/log.hpp"
#include "util/signal_stack.hpp"
#include "util/thread_name.hpp"
#include "util/utf8.hpp"

namespace quil::pal {
namespace {

using libsecret::Error;
using libsecret::Object;

constexpr const char* kSecretsBusName = "org.freedesktop.secrets";

const libsecret::Schema* schema() {
  static const libsecret::Schema kSchema = {
      "com.quil.desktop.Secret",
      libsecret::kSchemaNone,
      {
          {"service", libsecret::kAttributeString},
          {"account", libsecret::kAttributeString},
          {nullptr, libsecret::kAttributeString},
      },
  };
  return &kSchema;
}

// The loaded entry points; only called once load() has succeeded (usable()).
const libsecret::Api& lib() {
  std::string ignored;
  return *libsecret::load(ignored);
}

auto secret_store_libsecret_log() { return util::logger("quil::pal::keychain"); }

// Cancels its GCancellable when the time runs out before it is destroyed.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds timeout)
      : cancellable_(lib().g_cancellable_new()),
        watcher_([this, timeout](std::stop_token stop) { watch(stop, timeout); }) {}
  ~Deadline() {
    watcher_.request_stop();
    watcher_.join();
    lib().g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  Object* cancellable() const { return cancellable_; }
  bool expired() const { return expired_.load(); }

 private:
  void watch(std::stop_token stop, std::chrono::milliseconds timeout) {
    util::install_signal_stack();
    util::name_this_thread("quil-secret-ttl");
    std::unique_lock lock(mutex_);
    if (!wake_.wait_for(lock, stop, timeout, [] { return false; }) && !stop.stop_requested()) {
      expired_.store(true);
      lib().g_cancellable_cancel(cancellable_);
    }
  }

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::atomic<bool> expired_{false};
  Object* cancellable_;
  std::jthread watcher_;  // last: starts once everything above exists
};

// Takes ownership of a GError and answers its message.
std::string take_message(Error* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) lib().g_error_free(error);
  return text;
}

Object* call_bus(Object* conn, const char* method, Object* args, const char* reply_type,
                   const Deadline& deadline, int timeout_ms) {
  Error* error = nullptr;
  Object* reply = lib().g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, args,
                                                reply_type, libsecret::kCallFlagsNone, timeout_ms,
                                                deadline.cancellable(), &error);
  if (reply == nullptr) secret_store_libsecret_log()->debug("keychain: {} failed: {}", method, take_message(error));
  return reply;
}

bool secrets_service_running(Object* conn, const Deadline& deadline, int timeout_ms) {
  Object* reply = call_bus(conn, "NameHasOwner", lib().g_variant_new("(s)", kSecretsBusName), "(b)", deadline,
                             timeout_ms);
  if (reply == nullptr) return false;
  int owned = 0;
  lib().g_variant_get(reply, "(b)", &owned);
  lib().g_variant_unref(reply);
  return owned != 0;
}

bool secrets_service_activatable(Object* conn, const Deadline& deadline, int timeout_ms) {
  Object* reply = call_bus(conn, "ListActivatableNames", nullptr, "(as)", deadline, timeout_ms);
  if (reply == nullptr) return false;
  Object* names = nullptr;
  const char* name = nullptr;
  bool found = false;
  lib().g_variant_get(reply, "(as)", &names);
  while (!found && lib().g_variant_iter_next(names, "&s", &name)) found = std::strcmp(name, kSecretsBusName) == 0;
  lib().g_variant_iter_free(names);
  lib().g_variant_unref(reply);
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
  Error* error = nullptr;
  // Without the message-bus flag GIO leaves the "Hello" to us; its own
  // Hello can be neither cancelled nor shortened.
  Object* conn = lib().g_dbus_connection_new_for_address_sync(
      address->c_str(), libsecret::kConnectionAuthenticationClient, nullptr, deadline.cancellable(), &error);
  if (conn == nullptr) {
    std::string message = take_message(error);
    reason = deadline.expired() ? "session bus did not answer" : "session bus: " + message;
    return false;
  }
  int timeout_ms = static_cast<int>(timeout.count());
  Object* hello = call_bus(conn, "Hello", nullptr, "(s)", deadline, timeout_ms);
  bool greeted = hello != nullptr;
  if (greeted) lib().g_variant_unref(hello);
  bool found = greeted && (secrets_service_running(conn, deadline, timeout_ms) ||
                           secrets_service_activatable(conn, deadline, timeout_ms));
  lib().g_dbus_connection_close_sync(conn, nullptr, nullptr);
  lib().g_object_unref(conn);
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
  Error* error = nullptr;
  Object* bus = lib().g_bus_get_sync(libsecret::kBusTypeSession, deadline.cancellable(), &error);
  if (bus == nullptr) {
    reason = "session bus: " + take_message(error);
    return false;
  }
  lib().g_dbus_connection_set_exit_on_close(bus, 0);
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
    Error* error = nullptr;
    std::string s(service), a(account);
    char* secret = lib().secret_password_lookup_sync(schema(), deadline.cancellable(), &error, "service", s.c_str(),
                                                "account", a.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(failure(error, deadline));
    if (secret == nullptr) return std::optional<std::string>();
    std::string value = util::utf8_sanitize(secret);
    lib().secret_password_free(secret);  // wipes the memory before freeing it
    return std::optional<std::string>(std::move(value));
  }

  std::expected<void, std::string> set(std::string_view service, std::string_view account,
                                       std::string_view value) override {
    std::lock_guard lock(mutex_);
    if (!usable()) return std::unexpected(std::string(kSecretStoreUnavailable));
    Deadline deadline(options_.operation_timeout);
    Error* error = nullptr;
    std::string s(service), a(account), v(value);
    lib().secret_password_store_sync(schema(), libsecret::kDefaultCollection, s.c_str(), v.c_str(), deadline.cancellable(),
                               &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    std::fill(v.begin(), v.end(), '\0');
    if (error != nullptr) return std::unexpected(failure(error, deadline));
    return {};
  }

  std::expected<void, std::string> remove(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    if (!usable()) return std::unexpected(std::string(kSecretStoreUnavailable));
    Deadline deadline(options_.operation_timeout);
    Error* error = nullptr;
    std::string s(service), a(account);
    // FALSE without an error means there was nothing to remove.
    lib().secret_password_clear_sync(schema(), deadline.cancellable(), &error, "service", s.c_str(), "account",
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
    usable_ = libsecret::load(reason) != nullptr && probe_secret_service(options_.probe_timeout, reason) &&
              prepare_shared_bus(options_.probe_timeout, reason);
    if (usable_) {
      secret_store_libsecret_log()->info("keychain: Secret Service available");
    } else {
      secret_store_libsecret_log()->info("keychain: Secret Service unavailable ({})", reason);
    }
    return usable_;
  }

  // The error text of a failed call; a call that ran out of time makes the
  // back-end unavailable for the rest of the process. mutex_ held.
  std::string failure(Error* error, const Deadline& deadline) {
    if (!deadline.expired()) return "Secret Service error: " + take_message(error);
    lib().g_error_free(error);
    usable_ = false;
    secret_store_libsecret_log()->warn("keychain: Secret Service did not answer; not asking it again");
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
