// The knowledge commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"
#include "support/sql.hpp"

namespace quil::knowledge::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

// A saved conversation with one message, a company named in m1 (the
// action items' cases read it too) and one knowledge entry.
void seed(db::Connection& conn) {
  quil::testing::exec(
      conn,
      "INSERT INTO chat_sessions (id, title, created_at, updated_at) "
      "VALUES ('chat-1', '予算', '2025-03-04T00:00:00+00:00', '2025-03-04T00:00:00+00:00');"
      "INSERT INTO chat_messages (id, session_id, role, content, created_at) "
      "VALUES ('cm-1', 'chat-1', 'user', '予算は?', '2025-03-04T00:00:00+00:00');"
      "INSERT INTO entities (id, name, entity_type, aliases) VALUES ('e1', '大山商事', 'company', '[\"大山\"]');"
      "INSERT INTO entity_mentions (entity_id, meeting_id) VALUES ('e1', 'm1');"
      "INSERT INTO knowledge_entries (id, source_type, title, content) VALUES ('k1', 'document', '予算.md', '予算表');");
}

const quil::testing::CommandCases kCases("knowledge", {
    // People and companies (one company seeded)
    {"cmd_get_top_entities", {{"limit", 5}}, Answers::List},
    {"cmd_get_meeting_entities", {{"meetingId", "m1"}}, Answers::List},
    {"cmd_get_meeting_ids_for_entity", {{"entityId", "e1"}}, Answers::List},
    {"cmd_get_entity_aliases", {{"entityId", "e1"}}, Answers::List},
    {"cmd_add_entity_alias", {{"entityId", "e1"}, {"alias", "オオヤマ"}}, Answers::Null},
    {"cmd_remove_entity_alias", {{"entityId", "e1"}, {"alias", "オオヤマ"}}, Answers::Null},
    {"cmd_merge_entities", {{"primaryId", "e1"}, {"secondaryId", "e1"}}, Answers::Null},
    {"cmd_get_company_domains", {{"entityId", "e1"}}, Answers::List},

    // Asking about meetings and the saved conversations (one seeded)
    {"ask_quil", {{"query", "  "}, {"history", json::array()}}, Answers::Object},
    {"chat_create_session", {{"title", "予算"}}, Answers::Text},
    {"chat_list_sessions", json::object(), Answers::List},
    {"chat_get_messages", {{"sessionId", "chat-1"}}, Answers::List},
    {"chat_delete_session", {{"sessionId", "s"}}, Answers::Null},

    // Knowledge base, correction learning and the dashboard
    {"upload_document", {{"filename", "仕様.md"}, {"content", "予算の仕様"}}, Answers::Text},
    {"search_knowledge", {{"query", "予算"}}, Answers::List},
    {"ask_question", {{"question", "予算"}}, Answers::Text},
    {"cmd_record_correction",
     {{"id", "c1"}, {"meetingId", "m1"}, {"field", "term"}, {"original", "くいる"}, {"corrected", "Quil"}}, Answers::Null},
    {"cmd_get_correction_rate", {{"userId", "u-1"}}, Answers::Float},
    {"get_analytics_report", json::object(), Answers::Object},
    {"get_meeting_trends", json::object(), Answers::Object},

    // A message of no saved conversation.
    {"chat_save_message", {{"sessionId", "no-session"}, {"role", "user"}, {"content", "x"}}, Answers::Refusal},
}, seed);

}  // namespace
}  // namespace quil::knowledge::command_cases
