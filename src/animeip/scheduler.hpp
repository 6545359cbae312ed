// The title crawl: for each tracked title (the portfolio's, then the
// benchmark's), its buzz recounted over 90 days and new timeline events
// derived from 30 days of Sentinel signals; once at start-up and then
// daily while local crawling is on. No network work.
#pragma once

#include <string>
#include <string_view>

#include "animeip/types.hpp"
#include "util/retry.hpp"

namespace quil::animeip {

// The cycle for one user; the first failing title ends it: "{slug} buzz:
// {}" or "{slug} events: {}". 250 ms pass after each title.
std::expected<CrawlSummary, std::string> run_crawl_cycle(const std::string& db_path, std::string_view user_id,
                                                         const util::Sleeper& sleep = util::sleep_for_real);
// The cycle for "local", then for each other owner of Sentinel watches
// (the users who signed in and added some), and for extra_user when it is
// neither; summed. The first failure ends it.
std::expected<CrawlSummary, std::string> run_crawl_for_owners(const std::string& db_path,
                                                              std::string_view extra_user = "local",
                                                              const util::Sleeper& sleep = util::sleep_for_real);

}  // namespace quil::animeip
