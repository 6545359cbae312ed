// What a finished meeting sets off here: the Slack post (unless an enabled
// automation rule posts to Slack already) and the notes e-mail. Each runs
// as a task of its own with its own store connection, never holding up the
// pipeline, and only logs.
//
// They follow a meeting's becoming ready only when it became ready with
// notes generated here since it was last ready: a re-run whose notes failed
// (or whose transcription failed and kept the earlier notes) makes the
// meeting ready again with notes that were shared already, and a meeting
// another device made ready was shared from there.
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

// What that step does, over its parts: the application (its secret store
// and session, kept as managed state, the follow-ups' own state too), a
// store opener for the follow-ups' own connections and the spawner of
// their tasks. The listener uses the last application installed, while it
// lives.
void install_slack_and_mail(CommandHost& host, std::function<db::Result<db::Connection>()> open,
                            std::function<void(std::function<void()>)> spawn);

// Whether an enabled automation rule already posts to Slack; the
// automation feature sets it at start-up. Unset: no such rule.
using SlackPostRulesCheck = bool (*)(db::Connection& conn);
void set_slack_post_rules_check(SlackPostRulesCheck check);

}  // namespace quil::integrations
