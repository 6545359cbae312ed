// Drafting a follow-up e-mail to a meeting's participants from its notes:
// the fixed instructions and request text for a language model, reading
// the model's JSON answer into a draft, a fixed template that needs no
// model, and the order the models are asked in (the template last). Sends
// and stores nothing; followup_commands.hpp saves what comes out.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "integrations/notion_drafts.hpp"
#include "meetings/meeting_notes.hpp"
#include "util/error_kind.hpp"

namespace quil::security {
class KeyManager;
}

namespace quil::workflow {

using integrations::FollowupEmailDraft;

// The system prompt, the same for every model (28 lines, 1,650 bytes).
extern const std::string_view kFollowupSystemPrompt;
// The variable that picks the order: "sonnet" (any case) asks Anthropic's
// model alone; anything else, or unset, asks Gemini first.
inline constexpr std::string_view kFollowupLlmVariable = "QUIL_FOLLOWUP_LLM";
inline constexpr uint32_t kFollowupGeminiMaxTokens = 2048;
inline constexpr size_t kFollowupGeminiBodyChars = 600;

// The request text: title and date lines, the summary, then the decisions,
// action items and open questions that exist, and the closing request. The
// notes' texts go in as stored.
std::string build_followup_email_user_prompt(const meetings::MeetingNotes& notes, std::string_view title,
                                             std::string_view date);

// A model's answer as a draft: subject and body strings, trimmed and not
// empty; to: the array's strings, trimmed, without empty entries and
// citation tags ("[1]", "[source: …]", …), empty when to is no array.
// Errors: "LLM output missing 'subject' field", "LLM output missing 'body'
// field", "LLM produced empty subject or body (subject=<quoted>,
// body_len=<bytes>)".
std::expected<FollowupEmailDraft, std::string> parse_followup_draft_json(const nlohmann::json& value);

// The draft without a model: "[Follow-up] <title> (<date>)", the names
// (else "参加者の皆様"), a greeting, every decision and action item, a
// closing line.
FollowupEmailDraft build_template_draft(const meetings::MeetingNotes& notes, std::string_view title,
                                        std::string_view date, const std::vector<std::string>& names);

// The models to ask; an empty function is a model that is not configured.
struct FollowupModels {
  // Gemini's text for (system, user, maximum output tokens).
  std::function<std::expected<std::string, std::string>(std::string_view, std::string_view, uint32_t)> gemini;
  // One JSON value from Anthropic's model for (system, user); its error
  // keeps the service's kind.
  std::function<std::expected<nlohmann::json, CommandError>(std::string_view, std::string_view)> sonnet;
};
// The models as configured now (secret store, then environment; keys may
// be null).
FollowupModels followup_models(const security::KeyManager* keys);

// The draft from the first model that gives a readable one, in the order
// kFollowupLlmVariable picks, else the template; never fails. A Gemini
// body is cut to 600 characters. Each failure is logged ("followup: ...").
// Blocking.
FollowupEmailDraft generate_followup_draft(const meetings::MeetingNotes& notes, std::string_view title,
                                           std::string_view date, const std::vector<std::string>& names,
                                           const FollowupModels& models);

}  // namespace quil::workflow
