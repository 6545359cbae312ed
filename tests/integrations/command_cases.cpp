// The integrations commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"
#include "support/sql.hpp"

namespace quil::integrations::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

// A living document with one scanned section and one mapping rule.
void seed(db::Connection& conn) {
  quil::testing::exec(
      conn,
      "INSERT INTO byod_target_documents (id, user_id, workspace_id, notion_doc_id, notion_doc_type, title, url) "
      "VALUES ('doc-1', 'local', 'local', '0123456789abcdef0123456789abcdef', 'page', '開発ログ', "
      "'https://www.notion.so/0123456789abcdef0123456789abcdef');"
      "INSERT INTO byod_doc_sections (id, target_doc_id, block_id, level, title, position) "
      "VALUES ('sec-1', 'doc-1', '11112222333344445555666677778888', 1, '決定事項', 0);"
      "INSERT INTO byod_mapping_rules (id, target_doc_id, source_type, dest_section_id) "
      "VALUES ('map-1', 'doc-1', 'decision', 'sec-1');");
}

const quil::testing::CommandCases kCases("integrations", {
    // Notion settings
    {"notion_status", json::object(), Answers::Object},
    {"notion_disconnect", json::object(), Answers::Null},
    {"notion_save_database", {{"databaseId", "0123456789abcdef0123456789abcdef"}, {"databaseName", "議事録"}}, Answers::Null},
    {"notion_auto_post_action_items_get", json::object(), Answers::Boolean},
    {"notion_auto_post_action_items_set", {{"value", true}}, Answers::Null},

    // Living documents: the registry, its scanned sections and mapping rules.
    {"notion_register_target_doc",
     {{"doc", {{"id", "0123456789abcdef0123456789abcdee"}, {"doc_type", "page"}, {"title", "開発ログ"},
               {"url", "https://www.notion.so/0123456789abcdef0123456789abcdee"}}}},
     Answers::Text},
    {"notion_list_target_docs", json::object(), Answers::List},
    {"notion_list_doc_sections", {{"targetDocId", "doc-1"}}, Answers::List},
    {"notion_clear_doc_sections", {{"targetDocId", "doc-1"}}, Answers::Integer},
    {"notion_list_mapping_rules", {{"targetDocId", "doc-1"}}, Answers::List},
    {"notion_save_mapping_rules",
     {{"targetDocId", "doc-1"},
      {"rules", {{{"source_type", "progress"}, {"dest_kind", "section"}, {"dest_id", "sec-1"}, {"reason", "進捗"}}}}},
     Answers::List},
    {"notion_unregister_target_doc", {{"id", "doc-1"}}, Answers::Null},

    // Linear, HubSpot and Salesforce settings (nothing stored here)
    {"linear_status", json::object(), Answers::Object},
    {"linear_disconnect", json::object(), Answers::Null},
    {"hubspot_status", json::object(), Answers::Object},
    {"hubspot_disconnect", json::object(), Answers::Null},
    {"salesforce_status", json::object(), Answers::Object},
    {"salesforce_disconnect", json::object(), Answers::Null},

    // Slack and the notes e-mail
    {"slack_status", json::object(), Answers::Object},
    {"slack_disconnect", json::object(), Answers::Null},
    {"notes_email_enabled_get", json::object(), Answers::Boolean},
    {"notes_email_enabled_set", {{"value", true}}, Answers::Null},
    {"notes_email_recipients_get", json::object(), Answers::EmptyList},
    {"notes_email_recipients_set", {{"values", {"a@example.com"}}}, Answers::Null},

    // Google Drive settings (nothing connected)
    {"gdrive_status", json::object(), Answers::Object},
    {"gdrive_save_folder", {{"folderId", "folder-1"}, {"folderName", "議事録"}}, Answers::Null},
    {"gdrive_disconnect", json::object(), Answers::Null},

    // Notion has no token here.
    {"notion_export_meeting", {{"meetingId", "m1"}}, Answers::Refusal},
    {"notion_post_action_items", {{"meetingId", "m1"}}, Answers::Refusal},
    {"notion_connect", {{"token", "  "}}, Answers::Refusal},  // refused before any request
    {"notion_test_connection", json::object(), Answers::Refusal},
    {"notion_search_docs", {{"query", "開発"}}, Answers::Refusal},
    {"notion_scan_structure", {{"targetDocId", "no-doc"}}, Answers::Refusal},
    {"notion_parse_mapping", {{"targetDocId", "no-doc"}, {"instruction", "決定事項は決定ログへ"}}, Answers::Refusal},
    {"notion_append_to_section", {{"targetDocId", "no-doc"}, {"sectionId", "s"}, {"items", {"進捗"}}},
     Answers::Refusal},

    // The work tools: blank input is refused before any request, and nothing is connected here.
    {"linear_connect", {{"apiKey", "  "}}, Answers::Refusal},
    {"linear_test", json::object(), Answers::Refusal},
    {"linear_list_teams", json::object(), Answers::Refusal},
    {"linear_send_action_item", {{"itemId", "no-item"}}, Answers::Refusal},
    {"hubspot_connect", {{"token", " "}}, Answers::Refusal},
    {"hubspot_test", json::object(), Answers::Refusal},
    {"salesforce_connect", {{"instanceUrl", ""}, {"consumerKey", ""}, {"consumerSecret", ""}}, Answers::Refusal},
    {"salesforce_test", json::object(), Answers::Refusal},

    // No webhook here; addresses are refused before any request; nobody is signed in.
    {"slack_connect", {{"webhookUrl", "  "}}, Answers::Refusal},
    {"slack_test", json::object(), Answers::Refusal},
    {"slack_post_meeting", {{"meetingId", "m1"}}, Answers::Refusal},
    {"slack_post_markdown", {{"webhookUrl", "http://127.0.0.1:9/x"}, {"markdown", "x"}}, Answers::Refusal},
    {"notes_email_configured_check", json::object(), Answers::Refusal},

    // Google Drive and Sheets: no OAuth client and no account here.
    {"gdrive_connect", json::object(), Answers::Refusal},
    {"gdrive_exchange_code", {{"code", "4/x"}}, Answers::Refusal},
    {"gdrive_list_folders", json::object(), Answers::Refusal},
    {"gdrive_upload_meeting", {{"meetingId", "m1"}}, Answers::Refusal},
    {"cmd_create_meeting_spreadsheet", {{"title", "議事録"}}, Answers::Refusal},
    {"cmd_append_meeting_rows", {{"sheetId", "s"}, {"range", "Sheet1!A1"}, {"values", {{"a"}}}}, Answers::Refusal},
}, seed);

}  // namespace
}  // namespace quil::integrations::command_cases
