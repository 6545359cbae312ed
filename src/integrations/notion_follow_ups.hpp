// What a finished meeting sets off in Notion: its page in the chosen
// database (unless an enabled rule takes the page over, whether or not its
// conditions match this meeting: module::FollowUpCall::taken_over) and,
// when the user switched it on, its tracked action items as rows: the
// follow-up targets "notion_page" (first) and "notion_action_items" (after
// the Google Doc), meetings/follow_ups.hpp. Each runs with its own store
// connection, logs its outcome ("[Notion] ..."), and answers a failure for
// the meeting's page; the page step keeps its failure with the meeting itself
// and then tells the open pages (kNotionExportFailedEvent), so a retry from
// there never races what is kept.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "integrations/notion_commands.hpp"
#include "module/module.hpp"

namespace quil::integrations {

inline constexpr std::string_view kNotionPageTarget = "notion_page";
inline constexpr std::string_view kNotionActionItemsTarget = "notion_action_items";

// The two targets, for the integrations module's descriptor.
std::vector<module::FollowUpTarget> notion_follow_up_targets();

// Hands the targets of host's application what they need: how a client is
// built on a connection (with the secret store's token), and a store opener
// for the steps' own connections; kept as host's managed state. Without
// it the targets do nothing.
void install_notion_follow_ups(CommandHost& host, NotionClientMaker make_client,
                               std::function<db::Result<db::Connection>()> open);

// Sent to the pages when a finished meeting's page could not be made in
// Notion, once the failure is kept with the meeting:
// {"meeting_id", "step": "notion_page", "message", "kind", "failed_at"}
// (kind as the pages know error kinds, error_kind_name).
inline constexpr std::string_view kNotionExportFailedEvent = "notion://export-failed";
nlohmann::json notion_export_failure(std::string_view meeting_id, const CommandError& failure);

// The start-up step: install_notion_follow_ups over the secret store.
module::StepResult start_notion_follow_ups(module::StartupContext& c);

}  // namespace quil::integrations
