#include "sentinel_cloud/crawler.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "http/base_url.hpp"
#include "http/shared_clients.hpp"
#include "util/json_fields.hpp"

namespace quil::sentinel_cloud {
namespace {

constexpr uint64_t kTimeoutSecs = 30;

}  // namespace

std::expected<std::string, CommandError> crawler_base_url() {
  const char* value = std::getenv(std::string(kCrawlerUrlVariable).c_str());
  if (value == nullptr) {
    return std::unexpected(CommandError{ErrorKind::NotConfigured, "cloud crawler not configured (QUIL_CRAWLER_URL)"});
  }
  if (*value == '\0') {
    return std::unexpected(CommandError{ErrorKind::NotConfigured, fmt::format("{} is not a valid URL", kCrawlerUrlVariable)});
  }
  auto base = http::base_url(kCrawlerUrlVariable, "");
  if (!base) return std::unexpected(CommandError{ErrorKind::NotConfigured, std::move(base.error())});
  return std::move(*base);
}

std::string scrape_body(const ScrapeRequest& request) {
  OrderedJson body = OrderedJson::object();
  QUIL_JSON_ADD_PRESENT(body, request, mal_id, max_posts);
  QUIL_JSON_ADD_FIELDS(body, request, topic, watch_type);
  return compact_json(body);
}

std::expected<nlohmann::json, CommandError> cloud_trigger_scrape(const SentinelCloudCtx& ctx,
                                                                 const ScrapeRequest& request) {
  auto base = crawler_base_url();
  if (!base) return std::unexpected(base.error());
  http::Request call = http::Request::post(*base + "/scrape-now");
  call.header("Authorization", "Bearer " + ctx.access_token);
  call.bytes(scrape_body(request), "application/json");
  auto reply = http::client(kTimeoutSecs).send(call);
  if (!reply) {
    return std::unexpected(
        CommandError{http::error_kind(reply.error()), fmt::format("trigger_scrape req: {}", reply.error().message())});
  }
  if (!reply->success()) {
    return std::unexpected(
        CommandError{http::status_kind(reply->status), fmt::format("trigger_scrape {}", err_body(*reply))});
  }
  return decode("trigger_scrape", reply->body);
}

}  // namespace quil::sentinel_cloud
