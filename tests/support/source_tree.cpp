#include "support/source_tree.hpp"

#include <cstdlib>

namespace quil::testing {

std::filesystem::path source_tree() {
  const char* named = std::getenv("QUIL_TEST_SOURCE_DIR");
  return std::filesystem::path(named != nullptr && *named != '\0' ? named : QUIL_SOURCE_DIR);
}

}  // namespace quil::testing
