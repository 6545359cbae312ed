#include "screen_recorder/cloud_delete.hpp"

#include "http/base_url.hpp"
#include "http/shared_clients.hpp"
#include "util/log.hpp"

namespace quil::screen_recorder {
namespace {

constexpr uint64_t kRequestTimeoutSecs = 15;

auto cloud_delete_log() { return util::logger("quil::screen_recorder"); }

std::expected<std::string, std::string> base_of(const VideoCloud& cloud) {
  if (!cloud.base_url.empty()) return cloud.base_url;
  return worker_url();
}

}  // namespace

std::expected<std::string, std::string> worker_url() {
  return http::base_url("QUIL_VIDEO_WORKER_URL", kDefaultWorkerUrl);
}

void delete_r2_object_best_effort(const VideoCloud& cloud, std::string_view meeting_id) {
  std::optional<std::string> token = cloud.access_token ? cloud.access_token() : std::nullopt;
  if (!token) return;
  auto base = base_of(cloud);
  if (!base) {
    cloud_delete_log()->warn("delete R2 object ({}): {}", meeting_id, base.error());
    return;
  }
  auto request = http::Request::del(*base + "/object");
  request.header("Authorization", "Bearer " + *token).json(nlohmann::json{{"meeting_id", std::string(meeting_id)}});
  auto response = http::client(kRequestTimeoutSecs).send(request);
  if (!response) return;  // best effort: a transport failure is not the caller's concern
  if (!response->success() && response->status != 404) {
    cloud_delete_log()->warn("delete R2 object ({}): HTTP {}", meeting_id, response->status);
  }
}

void delete_r2_objects_best_effort(const VideoCloud& cloud, std::span<const std::string> meeting_ids) {
  for (const std::string& id : meeting_ids) delete_r2_object_best_effort(cloud, id);
}

}  // namespace quil::screen_recorder
