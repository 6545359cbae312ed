// The ask page's commands: questions over the user's meetings and the saved
// conversations.
//
//   ask_quil {query, history, meetingId?, entityIds?, entityNames?, tagIds?,
//             requestId?}                      -> AskResponse (knowledge/ask.hpp)
//   chat_create_session {meetingId?, title?}   -> session id
//   chat_save_message {sessionId, role, content, citations?} -> message id
//   chat_list_sessions {meetingId?}            -> [ChatSessionMeta]
//   chat_get_messages {sessionId}              -> [StoredChatMessage]
//   chat_delete_session {sessionId}            -> null
//
// ask_quil runs by itself on the task runtime, so a question never holds up
// a window or another command. When the page passes a requestId and the
// model streams, each piece of the answer is sent as it arrives as the
// event "ask://delta" {"requestId", "text"}; the reply still carries the
// whole answer. A question or an entity name over util::kMaxQueryChars is
// refused before anything is read or sent: "Search query too long: ..." or
// "Entity name too long: {n} characters, at most 1000 are accepted", both
// InvalidInput.
// Errors beyond knowledge/ask.hpp's: "DB lock poisoned: {}",
// "DB has no file path (in-memory?)", the missing-key text.
//
// The chat commands answer at once in call order with the other store
// commands, each on a connection of its own; beyond knowledge/chat.hpp's
// errors, "Failed to open DB: {}".
#pragma once

#include "command/command.hpp"

namespace quil::knowledge {

inline constexpr std::string_view kAskDeltaEvent = "ask://delta";

void register_ask_commands(CommandTable& table);

}  // namespace quil::knowledge
