// Deletion of a meeting's uploaded video through the video signing service,
// which owns the cloud object store. Best effort: nothing here fails its
// caller; the one thing logged is an unexpected answer.
//
// Request: DELETE <base>/object with "Authorization: Bearer <token>" and the
// JSON body {"meeting_id": <id>}, through the shared 15-second HTTP client.
// 2xx and 404 (already gone) count as done.
//
// Calls block until the answer arrives; callers run them on the task
// runtime, never on the main thread. Safe from any thread.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quil::screen_recorder {

// The deployment's signing service, used when QUIL_VIDEO_WORKER_URL is unset.
inline constexpr std::string_view kDefaultWorkerUrl = "https://video-worker.quil.app";

// The signing service's base address: QUIL_VIDEO_WORKER_URL when set and
// not empty, otherwise kDefaultWorkerUrl, through http::base_url (https, or
// http on a loopback address only, so the session token never travels in
// clear text; its error names the variable, never the value).
std::expected<std::string, std::string> worker_url();

// The signed-in session's access token; nullopt while nobody is signed in.
using AccessTokenSource = std::function<std::optional<std::string>()>;

// Where and as whom the deletions are sent.
struct VideoCloud {
  // Until the account session exists nobody is signed in, so nothing is sent.
  AccessTokenSource access_token = [] { return std::optional<std::string>(); };
  // The signing service's base address; empty: worker_url() at each request.
  std::string base_url;
};

// Asks the signing service to delete the meeting's uploaded video. Without
// a token, and on a transport error, nothing happens. A status other than
// 2xx or 404 is logged as a warning "delete R2 object (<id>): HTTP <status>";
// a refused base address is logged as a warning too. Changes no local row.
void delete_r2_object_best_effort(const VideoCloud& cloud, std::string_view meeting_id);

// delete_r2_object_best_effort for each id, one after the other, in order.
void delete_r2_objects_best_effort(const VideoCloud& cloud, std::span<const std::string> meeting_ids);

}  // namespace quil::screen_recorder
