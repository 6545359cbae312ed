// The title tracker's page commands (all for the signed-in user, "local"
// while nobody is signed in, except the crawl, which is always "local"):
//   animeip_crawl_now {}                                      -> {buzz_rows, events_added}
//   aggregate_buzz_from_sentinel {userId, ipId, topic, days?} -> rows written (7 days by default)
//   record_buzz_metric {userId, metric}                       -> null
//   list_buzz_metrics {userId, ipId, fromDate, toDate}        -> [BuzzMetric]
//   add_timeline_event {userId, event}                        -> the new event's id
//   list_timeline_events {userId, ipId, fromDate, toDate}     -> [TimelineEvent]
#pragma once

namespace quil {
class CommandTable;
}

namespace quil::animeip {

void register_commands(CommandTable& table);

}  // namespace quil::animeip
