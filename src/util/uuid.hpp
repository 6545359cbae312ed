// Random identifiers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quil::util {

// A version 4 UUID in lower-case hyphenated form, from the system's secure
// random source. Thread-safe.
std::string new_uuid_v4();

// Whether text is a UUID in its 36-character hyphenated form (8-4-4-4-12
// hex digits, either case). Ids from the store become file names only when
// this holds, so no stored id can name a file in another folder.
bool is_uuid(std::string_view text);

// length characters, each drawn uniformly from A-Z, a-z and 0-9 with the
// system's secure random source, so no earlier output helps to guess the
// next (prompt fences rely on that). Thread-safe. Throws
// std::runtime_error when the random source fails, as new_uuid_v4 does.
std::string random_alphanumeric(size_t length);

}  // namespace quil::util
