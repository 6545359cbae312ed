// The share module's page commands:
//   share_link_publish {meetingId}                 the public address (links.hpp)
//   share_link_list {meetingId, limit?, offset?}   [link], newest first; "limit"
//                                                  (default 50, at most 200) after "offset"
//   share_link_revoke {token}                      null
//   copy_to_clipboard {text}                       null (handoff.hpp), answered at once
// The link commands run by themselves on the task runtime (they wait on the
// backend) and act as the signed-in session; no command takes a user id.
#pragma once

#include "command/command.hpp"

namespace quil::share {

void register_commands(CommandTable& table);

}  // namespace quil::share
