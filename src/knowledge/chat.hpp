// Saved conversations of the ask page: a chat session is a titled list of
// messages (the user's questions, the assistant's answers with their
// citations) kept in chat_sessions and chat_messages, over the whole
// library (no meeting) or over one meeting.
//
// Every function works on the connection it is given; the commands open a
// connection of their own per call on the store's file (store_file), so the
// shared connection is held only to read its file name. Time stamps come
// from this process's clock (util::now_rfc3339), ids are fresh UUID v4s.
// No function uses a transaction: a message can stay stored when its
// session's updated_at could not be moved, and a delete that stopped half
// way is finished by repeating it. Not thread-safe beyond the connection's
// own rules.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "util/json.hpp"

namespace quil::knowledge {

// The shared connection's file and field key (db::store_file).
using db::StoreFile;
using db::store_file;

// One session as listed; JSON {"id", "meetingId", "title", "createdAt",
// "updatedAt"} (camelCase, absent values null).
struct ChatSessionMeta {
  std::string id;
  std::optional<std::string> meeting_id;
  std::optional<std::string> title;
  std::string created_at;
  std::string updated_at;
};
OrderedJson to_json(const ChatSessionMeta& session);

// One message as read back; JSON {"id", "role", "content", "citations"?,
// "createdAt"}, with "citations" left out when there are none.
struct StoredChatMessage {
  std::string id;
  std::string role;
  std::string content;
  std::optional<nlohmann::json> citations;  // an array when present
  std::string created_at;
};
OrderedJson to_json(const StoredChatMessage& message);

// A new session, updated_at equal to created_at; answers its id. The
// meeting id is not checked against the meetings and the title is stored
// as given. Error: "chat_create_session: {}".
std::expected<std::string, CommandError> create_chat_session(db::Connection& conn,
                                                            const std::optional<std::string>& meeting_id,
                                                            const std::optional<std::string>& title);

// Appends a message and moves its session's updated_at to the message's
// created_at; answers the message id. citations absent stores NULL, a list
// (an empty one too) its compact JSON text. A session id that matches no
// session fails at the insert through the foreign key and stores nothing
// (NotFound). Errors: "chat_save_message INSERT: {}", "chat_save_message
// UPDATE session: {}" (the message then stays), each of the store's kind.
std::expected<std::string, CommandError> save_chat_message(db::Connection& conn, std::string_view session_id,
                                                          std::string_view role, std::string_view content,
                                                          const std::optional<nlohmann::json>& citations);

// The library's sessions (meeting_id NULL) when meeting_id is absent,
// otherwise that meeting's; newest updated_at first, no limit. Rows that
// cannot be read are skipped. Errors: "chat_list_sessions prepare: {}",
// "chat_list_sessions query: {}", and with a meeting id the same with
// " (mid)" after the step's name.
std::expected<std::vector<ChatSessionMeta>, CommandError> list_chat_sessions(
    db::Connection& conn, const std::optional<std::string>& meeting_id);

// The session's messages oldest first (saving order among equal times);
// unreadable rows skipped; an unknown session gives none. citations_json
// that is NULL, not JSON or not an array gives a message without
// citations. Errors: "chat_get_messages prepare: {}", "chat_get_messages
// query: {}".
std::expected<std::vector<StoredChatMessage>, CommandError> get_chat_messages(db::Connection& conn,
                                                                            std::string_view session_id);

// Deletes the session's messages, then the session; an unknown id is no
// error. Errors: "chat_delete_session (messages): {}" (nothing removed),
// "chat_delete_session (session): {}" (the messages are gone).
std::expected<void, CommandError> delete_chat_session(db::Connection& conn, std::string_view session_id);

}  // namespace quil::knowledge
