// The plain clean-up of a model reply that is asked to be JSON: the code
// fence a model likes to wrap it in comes off, and nothing else changes.
// The analysis packs and the post-meeting agent share this one operation;
// the notes readers use the lenient extract_json (llm/notes_prompt.hpp),
// which also cuts the text down to its outermost braces. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace quil::llm {

// reply trimmed of Unicode white space; when it then begins with "```json"
// (lower case) or "```", that mark comes off with the line feeds directly
// after it (a carriage return or another word on the opening line stays),
// then every trailing "```", and the rest is trimmed again. A reply that
// does not begin with a fence is only trimmed, so a lone closing fence
// stays, and a fence that does not end the text stays where it is.
std::string strip_code_fences(std::string_view reply);

}  // namespace quil::llm
