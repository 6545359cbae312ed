#include "diagnostics/feedback.hpp"

#include <algorithm>
#include <array>

#include "auth/backend.hpp"
#include "http/shared_clients.hpp"
#include "http/status.hpp"
#include "util/json_fields.hpp"
#include "util/log.hpp"
#include "util/white_space.hpp"

namespace quil::diagnostics {
namespace {

constexpr std::array<std::string_view, 3> kFeedbackTypes = {"bug", "feature", "other"};
constexpr uint64_t kFeedbackTimeoutSecs = 30;
// The desktop platform this build runs on, as the backend's rows name it.
constexpr std::string_view kOsName = "linux";

auto feedback_log() { return util::logger("quil::diagnostics::feedback"); }

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The key manager for this call; a broken lock reads as a fresh manager on
// the desktop's secret store, with nothing cached.
security::KeyManager borrow(security::KeyManagerState& keys) {
  auto held = keys.lock();
  if (!held) return security::KeyManager(pal::libsecret_secret_store(), std::make_shared<security::SecretCache>());
  return **held;
}

// Sent with the public key alone: feedback needs no signed-in user.
CommandResult post_feedback(const auth::BackendClient& backend, const FeedbackPayload& payload) {
  auto request = backend.request("POST", "/rest/v1/feedback");
  request.json(payload.to_json()).header("Prefer", "return=minimal");
  auto response = http_client::client(kFeedbackTimeoutSecs).send(request);
  if (!response) return std::unexpected("Failed to send feedback: " + response.error().message());
  if (response->success()) {
    feedback_log()->info("Feedback submitted successfully");
    return OrderedJson(nullptr);
  }
  std::string status = http::status_text(response->status);
  feedback_log()->error("Feedback submission failed with status: {}", status);
  return std::unexpected("Feedback submission failed (" + status + ")");
}

}  // namespace

OrderedJson FeedbackPayload::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["user_id"] = nullptr;
  QUIL_JSON_ADD_FIELDS(out, *this, type, message, app_version, os);
  return out;
}

std::string_view truncate_utf8_bytes(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t end = max_bytes;
  while (end > 0 && is_continuation_byte(text[end])) --end;
  return text.substr(0, end);
}

}  // namespace quil::diagnostics

namespace quil::diagnostics::cmd {

CommandResult send_feedback(security::KeyManagerState& keys, std::string_view feedback_type,
                            std::string_view message) {
  if (std::find(kFeedbackTypes.begin(), kFeedbackTypes.end(), feedback_type) == kFeedbackTypes.end()) {
    return std::unexpected("Invalid feedback type");
  }
  std::string_view trimmed = util::trim_white_space(message);
  if (trimmed.empty()) return std::unexpected("Message cannot be empty");
  FeedbackPayload payload{.type = std::string(feedback_type),
                          .message = std::string(truncate_utf8_bytes(trimmed, kFeedbackMaxBytes)),
                          .app_version = QUIL_VERSION,
                          .os = std::string(kOsName)};

  auto manager = borrow(keys);
  std::string base = auth::resolve_supabase_url(manager);
  std::string anon_key = auth::resolve_supabase_anon(manager);
  if (base.empty() || anon_key.empty()) {
    feedback_log()->warn("Supabase not configured — feedback not sent: [{}] {}", payload.type, payload.message);
    return OrderedJson(nullptr);
  }
  auto backend = auth::BackendClient::checked(base, anon_key);
  if (!backend) return std::unexpected("Failed to send feedback: " + backend.error());
  return post_feedback(*backend, payload);
}

}  // namespace quil::diagnostics::cmd
