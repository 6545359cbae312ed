// The Sentinel's page commands. Each acts for the signed-in user (the
// session's user id; "local" while nobody is signed in), whatever user the
// page names; the page's userId is still read as the contract asks. A
// signed-in user also sees, switches, crawls and counts the local watches
// and signals (those made before sign-in); new watches are their own.
//
//   sentinel_add_watch {userId, vertical, topic}            -> Watch
//   sentinel_bulk_add_watches {userId, vertical, topics}     -> [Watch] (the first 20 topics; failures logged)
//   sentinel_list_watches {userId}                           -> [Watch], newest first
//   sentinel_toggle_watch {watchId, enabled}                 -> null (another user's watch: not permitted)
//   sentinel_remove_watch {watchId}                          -> null (the same)
//   sentinel_recent_signals {userId, limit?}                 -> [Signal] (50 by default)
//   sentinel_classified_signals {userId, lookbackHours?}     -> {critical, normal, archive}
//                                                              (the newest max(50, 20 x hours) signals, 480 by default)
//   sentinel_bootstrap_benchmark_watches {userId}            -> [Watch] of the six benchmark titles
//   sentinel_run_now {userId}                                -> rows added (a crawl run on the background lane
//                                                              over the user's and the local watches)
#pragma once

#include <functional>
#include <string>

#include "sentinel/crawl.hpp"

namespace quil {
class CommandTable;
class CallContext;
}

namespace quil::sentinel {

// Managed state: what the crawls talk to, and where a crawl asked for by a
// page runs (the application's background lane).
struct SentinelRuntime {
  CrawlSources sources;
  std::function<void(std::function<void()>)> spawn;
};

// The user the Sentinel acts for in this call.
std::string acting_user(const CallContext& c);

void register_commands(CommandTable& table);

}  // namespace quil::sentinel
