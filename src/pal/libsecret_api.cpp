#include "pal/libsecret_api.hpp"

#include <dlfcn.h>

#include <optional>
#include <type_traits>

namespace quil::pal::libsecret {
namespace {

constexpr const char* kLibrary = "libsecret-1.so.0";

// Looks each entry up through libsecret's handle, which also reaches the
// GLib and GIO it depends on. The handle is never closed.
std::optional<Api> resolve(std::string& why) {
  void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* error = ::dlerror();
    why = std::string("cannot load ") + kLibrary + ": " + (error != nullptr ? error : "unknown error");
    return std::nullopt;
  }
  Api api{};
  bool complete = true;
  auto bind = [&](auto& entry, const char* name) {
    void* symbol = ::dlsym(lib, name);
    if (symbol == nullptr && complete) {
      why = std::string(kLibrary) + " lacks " + name;
      complete = false;
    }
    entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(symbol);
  };
#define QUIL_BIND(name) bind(api.name, #name)
  QUIL_BIND(g_cancellable_new);
  QUIL_BIND(g_cancellable_cancel);
  QUIL_BIND(g_object_unref);
  QUIL_BIND(g_error_free);
  QUIL_BIND(g_dbus_connection_call_sync);
  QUIL_BIND(g_variant_new);
  QUIL_BIND(g_variant_get);
  QUIL_BIND(g_variant_unref);
  QUIL_BIND(g_variant_iter_next);
  QUIL_BIND(g_variant_iter_free);
  QUIL_BIND(g_dbus_connection_new_for_address_sync);
  QUIL_BIND(g_dbus_connection_close_sync);
  QUIL_BIND(g_bus_get_sync);
  QUIL_BIND(g_dbus_connection_set_exit_on_close);
  QUIL_BIND(secret_password_lookup_sync);
  QUIL_BIND(secret_password_store_sync);
  QUIL_BIND(secret_password_clear_sync);
  QUIL_BIND(secret_password_free);
#undef QUIL_BIND
  if (!complete) return std::nullopt;
  return api;
}

}  // namespace

const Api* load(std::string& why) {
  static std::string failure;
  static const std::optional<Api> api = resolve(failure);
  if (!api) why = failure;
  return api ? &*api : nullptr;
}

}  // namespace quil::pal::libsecret
