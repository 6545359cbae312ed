#include "animeip/scheduler.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "animeip/store.hpp"
#include "sentinel/store.hpp"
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

std::expected<CrawlSummary, std::string> run_crawl_for_owners(const std::string& db_path, std::string_view extra_user,
                                                              const util::Sleeper& sleep) {
  auto owners = sentinel::watch_owners(db_path);
  if (!owners) return std::unexpected(owners.error().message());
  std::vector<std::string> users{std::string(sentinel::kLocalOwner)};
  for (std::string& o : *owners) {
    if (std::ranges::find(users, o) == users.end()) users.push_back(std::move(o));
  }
  if (std::ranges::find(users, extra_user) == users.end()) users.emplace_back(extra_user);
  CrawlSummary total;
  for (const std::string& user : users) {
    auto summary = run_crawl_cycle(db_path, user, sleep);
    if (!summary) return summary;
    total.buzz_rows += summary->buzz_rows;
    total.events_added += summary->events_added;
  }
  return total;
}

}  // namespace quil::animeip
