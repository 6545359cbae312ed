// The "slack_post" action through the integrations' Slack client, as the
// work tool the automation module declares; its rules take the default
// Slack post of a finished meeting over.
#pragma once

#include "automation/tools.hpp"
#include "security/key_manager.hpp"

namespace quil::automation {

inline constexpr std::string_view kSlackPostSensitive =
    "meeting title matches the sensitive-title pattern; not posted to Slack";

// "slack_post": connected while a webhook is found (the host's secret
// store, which may be null, else SLACK_WEBHOOK_URL); the run posts the
// meeting message of the bundle's header and notes, the rule's "prefix"
// (when set) on its own line above the summary, unless the title matches
// the user's sensitive pattern (read on a connection from the host's
// opener, when it has one): then kSlackPostSensitive. An enabled
// "slack_post" rule takes the "slack_message" follow-up over.
module::WorkTool slack_post_tool();

}  // namespace quil::automation
