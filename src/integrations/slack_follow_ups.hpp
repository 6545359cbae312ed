// What a finished meeting sets off here: the Slack post (unless an enabled
// automation rule posts to Slack already) and the notes e-mail, the second
// and the seventh of its follow-up steps (meetings/follow_ups.hpp). Each
// runs with its own store connection, never holding up the pipeline, and
// only logs (a failure is also kept with the meeting).
#pragma once

#include <functional>

#include "db/sqlite.hpp"
#include "module/module.hpp"

namespace quil::integrations {

// Registers the two steps (the integrations module's listen calls it).
void register_slack_and_mail();

// The start-up step that hands the listener the running application.
module::StepResult start_slack_and_mail(module::StartupContext& c);

// What that step does, over its parts: the application (its secret store
// and session, kept as managed state, the follow-ups' own state too) and a
// store opener for the follow-ups' own connections. The steps use the last
// application installed, while it lives.
void install_slack_and_mail(CommandHost& host, std::function<db::Result<db::Connection>()> open);

// Whether an enabled automation rule already posts to Slack; the
// automation feature sets it at start-up. Unset: no such rule.
using SlackPostRulesCheck = bool (*)(db::Connection& conn);
void set_slack_post_rules_check(SlackPostRulesCheck check);

}  // namespace quil::integrations
