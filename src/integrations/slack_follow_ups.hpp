// What a finished meeting sets off here: the Slack post (unless an enabled
// rule takes it over, module::FollowUpCall::taken_over) and the notes
// e-mail, the follow-up targets "slack_message" (after the Notion page) and
// "notes_email" (after the automation rules), meetings/follow_ups.hpp. Each
// runs with its own store connection, never holding up the pipeline, and
// only logs (a failure is also kept with the meeting).
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "module/module.hpp"

namespace quil::integrations {

inline constexpr std::string_view kSlackMessageTarget = "slack_message";
inline constexpr std::string_view kNotesEmailTarget = "notes_email";

// The two targets, for the integrations module's descriptor.
std::vector<module::FollowUpTarget> slack_and_mail_targets();

// The start-up step that hands the listener the running application.
module::StepResult start_slack_and_mail(module::StartupContext& c);

// What that step does, over its parts: the application (its secret store
// and session, kept as managed state, the follow-ups' own state too) and a
// store opener for the follow-ups' own connections. Without it the
// targets of host's application do nothing.
void install_slack_and_mail(CommandHost& host, std::function<db::Result<db::Connection>()> open);

}  // namespace quil::integrations
