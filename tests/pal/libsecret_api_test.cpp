// The secret store declares the libsecret and GIO calls it makes instead of
// including their headers; here those declarations are held against the
// headers, so a drifted layout or constant fails the build, not a user's
// secret.
#include "pal/libsecret_api.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstddef>
#include <filesystem>

namespace quil::pal::libsecret {
namespace {

static_assert(sizeof(Error) == sizeof(GError));
static_assert(offsetof(Error, domain) == offsetof(GError, domain));
static_assert(offsetof(Error, code) == offsetof(GError, code));
static_assert(offsetof(Error, message) == offsetof(GError, message));

static_assert(sizeof(SchemaAttribute) == sizeof(SecretSchemaAttribute));
static_assert(offsetof(SchemaAttribute, type) == offsetof(SecretSchemaAttribute, type));
static_assert(sizeof(Schema) == sizeof(SecretSchema));
static_assert(offsetof(Schema, flags) == offsetof(SecretSchema, flags));
static_assert(offsetof(Schema, attributes) == offsetof(SecretSchema, attributes));
static_assert(offsetof(Schema, reserved) == offsetof(SecretSchema, reserved));
static_assert(offsetof(Schema, reserved7) == offsetof(SecretSchema, reserved7));

static_assert(kAttributeString == SECRET_SCHEMA_ATTRIBUTE_STRING);
static_assert(kSchemaNone == SECRET_SCHEMA_NONE);
static_assert(std::string_view(kDefaultCollection) == SECRET_COLLECTION_DEFAULT);
static_assert(kBusTypeSession == G_BUS_TYPE_SESSION);
static_assert(kConnectionAuthenticationClient == G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT);
static_assert(kCallFlagsNone == G_DBUS_CALL_FLAGS_NONE);

// Where the library is installed every entry point must be found: the bus
// tests would otherwise pass on a store that is unavailable for that reason.
TEST(LibsecretApi, LoadsEveryEntryPointWhereTheLibraryIsInstalled) {
  const bool installed = std::filesystem::exists("/usr/lib/x86_64-linux-gnu/libsecret-1.so.0") ||
                         std::filesystem::exists("/usr/lib64/libsecret-1.so.0") ||
                         std::filesystem::exists("/usr/lib/libsecret-1.so.0");
  if (!installed) GTEST_SKIP() << "libsecret-1.so.0 is not installed";
  std::string why;
  const Api* api = load(why);
  ASSERT_NE(api, nullptr) << why;
  EXPECT_EQ(load(why), api);  // once per process
}

}  // namespace
}  // namespace quil::pal::libsecret
