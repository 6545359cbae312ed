// The transcript search's module as the application assembles it
// (module/module.hpp): its tables, the transcript index segments_fts (with
// its triggers on segments and the index of each line's last two
// characters) and the stored ranking lengths segments_text_lengths. The
// search commands and the start-up steps that prepare and merge the index
// are the library's.
#pragma once

#include "module/module.hpp"

namespace quil::search {

module::Module descriptor();

}  // namespace quil::search
