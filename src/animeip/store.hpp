// The title tracker's store: the tables ip_timeline_events and
// sns_buzz_metrics (created by every operation when missing), what the
// commands record and list, and two derivations from the Sentinel's
// signals: daily mention counts per source, and timeline events found by
// keywords in signal titles.
//
// Each operation opens its own connection on the database file (5,000 ms
// busy wait) and answers an error text naming the operation and the step
// ("record_buzz: upsert failed: ..."). No state between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "animeip/types.hpp"
#include "db/sqlite.hpp"

namespace quil::animeip {

db::Result<void> ensure_tables(db::Connection& conn);

std::expected<void, std::string> record_buzz(const std::string& db_path, std::string_view user_id,
                                             const BuzzMetric& metric);
std::expected<int64_t, std::string> record_event(const std::string& db_path, std::string_view user_id,
                                                 const TimelineEvent& event);
// Dates between from and to, both inclusive, compared as text; oldest first.
// The user sees their own rows and the local ones (a buzz row of the user
// wins over the local row of the same source and day), under the title's
// id and under the slug a benchmark title's rows were once stored under;
// rows come back named by the id asked for.
std::expected<std::vector<BuzzMetric>, std::string> fetch_buzz_range(const std::string& db_path,
                                                                      std::string_view user_id, std::string_view ip_id,
                                                                      std::string_view from, std::string_view to);
std::expected<std::vector<TimelineEvent>, std::string> fetch_events_range(const std::string& db_path,
                                                                          std::string_view user_id,
                                                                          std::string_view ip_id, std::string_view from,
                                                                          std::string_view to);
// The topic's signals of the last days counted per (source, UTC day), the
// two YouTube kinds folded into "youtube"; the title's youtube_channel and
// youtube_video rows removed first. The rows written.
std::expected<uint32_t, std::string> aggregate_sentinel_to_buzz(const std::string& db_path, std::string_view user_id,
                                                                std::string_view ip_id, std::string_view topic,
                                                                uint32_t days);
// Events from the newest 200 signal titles of the last days, at most one
// per (type, day); the events added.
std::expected<uint32_t, std::string> extract_timeline_events_from_sentinel(const std::string& db_path,
                                                                           std::string_view user_id,
                                                                           std::string_view ip_id,
                                                                           std::string_view topic, uint32_t days);
// The event type a title's keywords give, if any.
std::optional<EventType> event_type_of_title(std::string_view title);

}  // namespace quil::animeip
