// The cloud crawler's "scrape now": one topic handed to the hosted crawler
// for an immediate scrape on behalf of the signed-in user.
//
// The crawler's base address is QUIL_CRAWLER_URL, read at every call (a
// change applies to the next trigger), trailing "/" removed. It gets the
// user's bearer token, so it must be https, or http on a loopback address;
// a variable that is set but empty or not such an address is an error and
// nothing is sent. No address is built in: without the variable the
// trigger answers that the crawler is not configured.
//
// POST <base>/scrape-now with "Authorization: Bearer <token>" and a compact
// body, keys in ascending byte order: mal_id and max_posts only when given,
// topic and watch_type always; no apikey. The crawler's JSON answer comes
// back unchanged. Errors: the context's texts, "trigger_scrape req: ...",
// "trigger_scrape <err_body>", "trigger_scrape parse: ..." (an empty body
// too). Thread-safe; blocks for up to the 30-second time-out.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sentinel_cloud/context.hpp"

namespace quil::sentinel_cloud {

inline constexpr std::string_view kCrawlerUrlVariable = "QUIL_CRAWLER_URL";

struct ScrapeRequest {
  std::string topic;
  std::string watch_type;
  std::optional<int64_t> mal_id;
  std::optional<uint32_t> max_posts;
};

// The crawler's base address from QUIL_CRAWLER_URL, checked as above.
std::expected<std::string, CommandError> crawler_base_url();

// The request's body, as sent.
std::string scrape_body(const ScrapeRequest& request);

std::expected<nlohmann::json, CommandError> cloud_trigger_scrape(const SentinelCloudCtx& ctx,
                                                                 const ScrapeRequest& request);

}  // namespace quil::sentinel_cloud
