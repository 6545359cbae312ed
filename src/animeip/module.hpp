// The title tracker as the application assembles it: its two tables, its
// page commands, and the daily title crawl started when local crawling is
// on (a cycle at start-up, then one every 86,400 s).
#pragma once

#include "module/module.hpp"

namespace quil::animeip {

module::Module descriptor();

}  // namespace quil::animeip
