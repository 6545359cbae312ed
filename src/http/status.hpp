// HTTP status codes as text, for error messages.
#pragma once

#include <string>
#include <string_view>

namespace quil::http {

// The standard English reason phrase of a status code ("Not Found", "Too
// Many Requests"); "" for a code without one.
std::string_view reason_phrase(int status);

// The code, a blank and its reason phrase ("429 Too Many Requests"); a code
// without a phrase is followed by "<unknown status code>".
std::string status_text(int status);

}  // namespace quil::http
