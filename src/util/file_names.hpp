// File names the program writes from outside text (a meeting title from a
// calendar, a crawled page's title, a name a page hands over). Such text
// may carry characters that hide what a name is: a bidirectional override
// shows "\u202etxt.exe" as "exe.txt", a line break splits a listing. Every
// place that builds a file name from such text passes it through here.
#pragma once

#include <string>
#include <string_view>

namespace quil::util {

// Whether code point c may not stand in a file name: C0 controls, DEL, C1
// controls, the marks U+200E, U+200F and U+061C, the embeddings and
// overrides U+202A-U+202E and the isolates U+2066-U+2069.
bool is_hidden_file_name_char(char32_t c);

// name with each such character replaced by "_", and bytes that are not
// UTF-8 by U+FFFD; everything else (Japanese, blanks, dots) unchanged.
std::string safe_file_name(std::string_view name);

}  // namespace quil::util
