#include "auth/backend.hpp"

#include <cstdlib>

#include "util/white_space.hpp"

namespace quil::auth {
namespace {

std::string stored_or_default(const security::KeyManager& keys, std::string_view name,
                              std::string_view fallback) {
  auto stored = keys.get_key(name);
  if (stored && *stored && !util::trim_white_space(**stored).empty()) return **stored;
  return std::string(fallback);
}

}  // namespace

std::string resolve_supabase_url(const security::KeyManager& keys) {
  const char* override_url = std::getenv(std::string(kSupabaseBaseUrlVariable).c_str());
  if (override_url != nullptr && *override_url != '\0') return override_url;
  return stored_or_default(keys, kSupabaseUrlName, kDefaultSupabaseUrl);
}

std::string resolve_supabase_anon(const security::KeyManager& keys) {
  return stored_or_default(keys, kSupabaseAnonKeyName, kDefaultSupabaseAnonKey);
}

}  // namespace quil::auth
