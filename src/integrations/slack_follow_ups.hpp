// What a finished meeting sets off here: the Slack post (unless an enabled
// automation rule posts to Slack already) and the notes e-mail. Each runs
// as a task of its own with its own store connection, never holding up the
// pipeline, and only logs.
#pragma once

#include <functional>

#include "db/sqlite.hpp"
#include "meetings/record_events.hpp"
#include "module/module.hpp"

namespace quil::integrations {

// Subscribes the follow-ups to "meeting ready" (the integrations module's
// listen calls it).
void listen_slack_and_mail(meetings::RecordEvents& events);

// The start-up step that hands the listener the running application.
module::StepResult start_slack_and_mail(module::StartupContext& c);

// Whether an enabled automation rule already posts to Slack; the
// automation feature sets it at start-up. Unset: no such rule.
using SlackPostRulesCheck = bool (*)(db::Connection& conn);
void set_slack_post_rules_check(SlackPostRulesCheck check);

}  // namespace quil::integrations
