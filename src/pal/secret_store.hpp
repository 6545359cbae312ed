// The system secret store: small text secrets kept by the desktop on the
// user's behalf, each found by a service name and an account name.
//
// On Linux this is the desktop's Secret Service (GNOME Keyring, KWallet),
// reached through libsecret. Machines without one (CI, headless servers)
// have no system secret store: available() answers false there and every
// operation fails at once, so callers fall back to their own storage.
//
// Implementations are thread-safe. No operation ever logs a secret value.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quil::pal {

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // True when the store can be used now. Cheap after the first call; a store
  // that stopped answering reports false from then on.
  virtual bool available() = 0;

  // The secret of (service, account), nullopt when there is no such item.
  virtual std::expected<std::optional<std::string>, std::string> get(std::string_view service,
                                                                     std::string_view account) = 0;

  // Adds the item or replaces its secret. The value never appears in a
  // process argument list or a log line.
  virtual std::expected<void, std::string> set(std::string_view service, std::string_view account,
                                               std::string_view value) = 0;

  // Removes the item; removing an item that does not exist succeeds.
  virtual std::expected<void, std::string> remove(std::string_view service, std::string_view account) = 0;
};

// How long the libsecret back-end waits before giving up. The Secret Service
// may show an unlock prompt on a real desktop, so operations get long enough
// for a person to answer it; the probe never prompts and stays short.
struct LibsecretOptions {
  std::chrono::milliseconds probe_timeout{2000};
  std::chrono::milliseconds operation_timeout{25000};
};

// Error text of every operation while no Secret Service can be reached.
inline constexpr std::string_view kSecretStoreUnavailable = "Secret Service unavailable";

// A libsecret back-end with items of our own schema ("com.quil.desktop.Secret"
// with the string attributes "service" and "account"). The session bus is
// found from DBUS_SESSION_BUS_ADDRESS or $XDG_RUNTIME_DIR/bus only; a bus is
// never launched. available() probes once, on first use, whether the bus
// answers and org.freedesktop.secrets is running or can be started; a call
// that runs out of time marks the back-end unavailable for good, so a hung
// service costs at most one timeout per process.
std::shared_ptr<SecretStore> make_libsecret_secret_store(LibsecretOptions options = {});

// The process-wide libsecret back-end (created on first use, never destroyed).
std::shared_ptr<SecretStore> libsecret_secret_store();

}  // namespace quil::pal
