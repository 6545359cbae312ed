// Where the tests find files of the checkout (golden texts, scripts),
// whatever folder the test program runs from.
#pragma once

#include <filesystem>

namespace quil::testing {

// QUIL_TEST_SOURCE_DIR when the run names it (ctest does), else the source
// folder this build was configured from. Never the working directory.
std::filesystem::path source_tree();

}  // namespace quil::testing
