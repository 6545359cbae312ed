// The few calls of libsecret (and of GLib/GIO beneath it) that the secret
// store makes, declared here from their published C interfaces and looked up
// in the system's libsecret-1.so.0 the first time a secret is needed.
//
// Loading libsecret pulls in GIO and about a dozen further libraries; a
// program that never touches a secret (quil-mcp on an unencrypted store,
// `--version`) should not pay that at every start. The types are the C
// layouts the libraries publish (GError, SecretSchema) or opaque pointers.
#pragma once

#include <cstdint>
#include <string>

namespace quil::pal::libsecret {

// GError: a failure's domain, code and message (owned by the error).
struct Error {
  uint32_t domain;
  int code;
  char* message;
};

// SecretSchema and its attributes; only string attributes are used.
inline constexpr int kAttributeString = 0;  // SECRET_SCHEMA_ATTRIBUTE_STRING
inline constexpr int kSchemaNone = 0;       // SECRET_SCHEMA_NONE
struct SchemaAttribute {
  const char* name;
  int type;
};
struct Schema {
  const char* name;
  int flags;
  SchemaAttribute attributes[32];
  int reserved;
  void* reserved1;
  void* reserved2;
  void* reserved3;
  void* reserved4;
  void* reserved5;
  void* reserved6;
  void* reserved7;
};

inline constexpr const char* kDefaultCollection = "default";  // SECRET_COLLECTION_DEFAULT
inline constexpr int kBusTypeSession = 2;                     // G_BUS_TYPE_SESSION
inline constexpr int kConnectionAuthenticationClient = 1;     // G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
inline constexpr int kCallFlagsNone = 0;                      // G_DBUS_CALL_FLAGS_NONE

// GCancellable*, GDBusConnection*, GVariant*, GVariantIter*: opaque here.
using Object = void;

// The entry points, each named as in its library. A GVariantType* is the
// type string itself, so reply types are passed as plain strings.
struct Api {
  Object* (*g_cancellable_new)();
  void (*g_cancellable_cancel)(Object* cancellable);
  void (*g_object_unref)(Object* object);
  void (*g_error_free)(Error* error);
  Object* (*g_dbus_connection_call_sync)(Object* connection, const char* bus_name, const char* object_path,
                                         const char* interface_name, const char* method_name, Object* parameters,
                                         const char* reply_type, int flags, int timeout_msec, Object* cancellable,
                                         Error** error);
  Object* (*g_variant_new)(const char* format, ...);
  void (*g_variant_get)(Object* value, const char* format, ...);
  void (*g_variant_unref)(Object* value);
  int (*g_variant_iter_next)(Object* iter, const char* format, ...);
  void (*g_variant_iter_free)(Object* iter);
  Object* (*g_dbus_connection_new_for_address_sync)(const char* address, int flags, Object* observer,
                                                    Object* cancellable, Error** error);
  int (*g_dbus_connection_close_sync)(Object* connection, Object* cancellable, Error** error);
  Object* (*g_bus_get_sync)(int bus_type, Object* cancellable, Error** error);
  void (*g_dbus_connection_set_exit_on_close)(Object* connection, int exit_on_close);
  char* (*secret_password_lookup_sync)(const Schema* schema, Object* cancellable, Error** error, ...);
  int (*secret_password_store_sync)(const Schema* schema, const char* collection, const char* label,
                                    const char* password, Object* cancellable, Error** error, ...);
  int (*secret_password_clear_sync)(const Schema* schema, Object* cancellable, Error** error, ...);
  void (*secret_password_free)(char* password);
};

// The entry points, loaded once for the process (thread-safe); nullptr when
// libsecret-1.so.0 or one of them is missing, with the reason in why.
const Api* load(std::string& why);

}  // namespace quil::pal::libsecret
