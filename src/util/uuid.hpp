// Random identifiers.
#pragma once

#include <string>

namespace quil::util {

// A version 4 UUID in lower-case hyphenated form, from the system's secure
// random source. Thread-safe.
std::string new_uuid_v4();

}  // namespace quil::util
