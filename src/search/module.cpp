#include "search/module.hpp"

#include "search/schema.hpp"

namespace quil::search {

module::Module descriptor() {
  return {.name = "search", .tables = {"segments_fts", "segments_text_lengths"}, .create_tables = create_tables};
}

}  // namespace quil::search
