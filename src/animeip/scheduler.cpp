#include "animeip/scheduler.hpp"

#include <fmt/format.h>

#include "animeip/store.hpp"
#include "sentinel/titles.hpp"

namespace quil::animeip {

std::expected<CrawlSummary, std::string> run_crawl_cycle(const std::string& db_path, std::string_view user_id,
                                                         const util::Sleeper& sleep) {
  CrawlSummary summary;
  for (const sentinel::TrackedTitle& t : sentinel::kTrackedTitles) {
    auto buzz = aggregate_sentinel_to_buzz(db_path, user_id, t.ip_id, t.display_title, 90);
    if (!buzz) return std::unexpected(fmt::format("{} buzz: {}", t.ip_id, buzz.error()));
    summary.buzz_rows += *buzz;
    auto events = extract_timeline_events_from_sentinel(db_path, user_id, t.ip_id, t.display_title, 30);
    if (!events) return std::unexpected(fmt::format("{} events: {}", t.ip_id, events.error()));
    summary.events_added += *events;
    sleep(std::chrono::milliseconds(250));
  }
  return summary;
}

}  // namespace quil::animeip
