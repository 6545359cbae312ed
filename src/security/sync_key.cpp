#include "security/sync_key.hpp"

#include "util/white_space.hpp"

namespace quil::security {

bool sync_key_exists(const security::KeyManager& keys) {
  auto value = keys.get_key("quil_sync_key");
  return value && *value && !util::trim_white_space(**value).empty();
}

}  // namespace quil::security
