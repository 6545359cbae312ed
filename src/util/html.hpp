// Text put into an HTML page or an HTML mail: the five characters that can
// change what the markup means become entities.
#pragma once

#include <string>
#include <string_view>

namespace quil::util {

// "&", "<", ">", '"' and "'" as "&amp;", "&lt;", "&gt;", "&quot;", "&#39;".
void append_html_escaped(std::string& out, char c);
std::string html_escape(std::string_view text);

}  // namespace quil::util
