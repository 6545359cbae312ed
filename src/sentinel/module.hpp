// The Sentinel as the application assembles it (module/module.hpp): the
// tables sentinel_watches and sentinel_signals, the page commands, and the
// background work started when QUIL_SENTINEL_LOCAL_CRAWL is on (read once
// at start-up): the hourly crawl of user "local" and the subreddit
// bootstrap. QUIL_SENTINEL_CRAWL_PERIOD_MS shortens the hour (tests).
#pragma once

#include "module/module.hpp"

namespace quil::sentinel {

module::Module descriptor();

}  // namespace quil::sentinel
