// The "slack_post" action through the integrations' Slack client, and the
// start-up wiring that keeps the default Slack post of a ready meeting from
// posting what a rule posts already.
#pragma once

#include "automation/tools.hpp"
#include "security/key_manager.hpp"

namespace quil::automation {

inline constexpr std::string_view kSlackPostSensitive =
    "meeting title matches the sensitive-title pattern; not posted to Slack";

// Registers "slack_post": connected while a webhook is found (the secret
// store through keys, which may be null, else SLACK_WEBHOOK_URL); the run
// posts the meeting message of the bundle's header and notes, the rule's
// "prefix" (when set) on its own line above the summary, unless the title
// matches the user's sensitive pattern (read on a connection from open):
// then kSlackPostSensitive. Also sets the Slack follow-up's rule check to
// "an enabled rule posts to Slack".
void connect_slack(util::Guarded<security::KeyManager>* keys, StoreOpener open);

}  // namespace quil::automation
