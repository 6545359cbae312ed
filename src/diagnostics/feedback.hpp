// User feedback (bug reports, feature requests, other remarks) sent to the
// makers' backend as one anonymous row of its "feedback" table.
#pragma once

#include <string>
#include <string_view>

#include "security/key_manager.hpp"
#include "util/json.hpp"

namespace quil::diagnostics {

// The longest message sent, in bytes; longer ones are cut at a character
// boundary.
inline constexpr size_t kFeedbackMaxBytes = 1000;

// The row sent to the backend. It never names the user.
struct FeedbackPayload {
  std::string type;     // "bug", "feature" or "other"
  std::string message;  // trimmed, at most kFeedbackMaxBytes bytes
  std::string app_version;
  std::string os;

  // {"user_id":null,"type":...,"message":...,"app_version":...,"os":...},
  // keys in this order.
  OrderedJson to_json() const;
};

// The first max_bytes bytes of text, moved back to the nearest UTF-8
// character boundary so no character is split.
std::string_view truncate_utf8_bytes(std::string_view text, size_t max_bytes);

}  // namespace quil::diagnostics

namespace quil::diagnostics::cmd {

// send_feedback {feedbackType, message}, run on the task runtime; holds no
// lock while it sends. The type must be exactly "bug", "feature" or "other"
// ("Invalid feedback type"); the message is trimmed of white space ("Message
// cannot be empty" when nothing is left) and cut to kFeedbackMaxBytes.
// Without a backend address or key it logs a warning and succeeds without
// sending. Otherwise it POSTs the payload to <backend>/rest/v1/feedback with
// the public key as "apikey" (no Authorization) over the shared 30-second
// client. Errors: "Failed to send feedback: <client error>",
// "Feedback submission failed (<code> <reason>)". Result null.
CommandResult send_feedback(security::KeyManagerState& keys, std::string_view feedback_type,
                            std::string_view message);

}  // namespace quil::diagnostics::cmd
