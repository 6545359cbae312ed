#include "llm/code_fences.hpp"

#include "util/white_space.hpp"

namespace quil::llm {

std::string strip_code_fences(std::string_view reply) {
  std::string_view text = util::trim_white_space(reply);
  if (text.starts_with("```json")) {
    text.remove_prefix(7);
  } else if (text.starts_with("```")) {
    text.remove_prefix(3);
  } else {
    return std::string(text);
  }
  while (text.starts_with('\n')) text.remove_prefix(1);
  while (text.ends_with("```")) text.remove_suffix(3);
  return std::string(util::trim_white_space(text));
}

}  // namespace quil::llm
