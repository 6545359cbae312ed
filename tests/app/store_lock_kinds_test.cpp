// The shared connection's lock broken by a failed holder reaches the page
// as the store's failure, whichever module's command borrows the store: the
// pages then say the device's data could not be read or written, never a
// general failure.
#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "support/broken_lock.hpp"

namespace quil::app::testing {
namespace {

struct StoreLockCall {
  const char* cmd;
  const char* args;  // JSON
};

TEST_F(AppTest, EveryModulesStoreCommandAnswersABrokenStoreLockAsStorage) {
  quil::testing::break_lock(*app_.try_state<db::DbState>());
  const StoreLockCall calls[] = {
      {"get_action_items", "{}"},
      {"get_task_priorities", "{}"},
      {"get_companion", "{}"},
      {"add_dictionary_term", R"({"term":"Kubernetes"})"},
      {"get_system_audio_enabled", "{}"},
      {"list_automation_runs", R"({"limit":10})"},
      {"calendar_selected_ids_set", R"({"values":["primary"]})"},
      {"meeting_detect_excluded_get", "{}"},
      {"export_meeting_json", R"({"meetingId":"m1"})"},
      {"health_check", "{}"},
      {"get_automation_rules", "{}"},
      {"get_instructions", "{}"},
      {"notion_status", "{}"},
      {"notion_list_target_docs", "{}"},
      {"cmd_get_top_entities", R"({"limit":5})"},
      {"delete_meeting", R"({"meetingId":"m1"})"},
      {"restore_meetings", R"({"meetingIds":["m1"]})"},
      {"get_meeting", R"({"meetingId":"m1"})"},
      {"get_notes_for_meeting", R"({"meetingId":"m1"})"},
      {"update_note_field", R"({"meetingId":"m1","field":"summary","value":"x"})"},
      {"get_segments_for_meeting", R"({"meetingId":"m1"})"},
      {"update_speaker_name", R"({"meetingId":"m1","oldName":"田中","newName":"鈴木"})"},
      {"get_preferences", "{}"},
      {"rag_hybrid_search", R"({"query":"予算"})"},
      {"chat_list_sessions", "{}"},
      {"add_replacement", R"({"trigger":"くいる","replacement":"Quil"})"},
      {"get_video_info", R"({"meetingId":"m1"})"},
      {"get_security_policy", "{}"},
      {"cmd_get_audit_log", "{}"},
      {"team_list_local_rule_links", "{}"},
      {"set_nc_enabled", R"({"enabled":true})"},
      {"get_dictation_history", "{}"},
      {"clear_dictation_history", "{}"},
      {"format_voice_text", R"({"text":"了解です"})"},
      {"list_dictionary_entries", "{}"},
      {"workflow_get_cards_for_meeting", R"({"meetingId":"m1"})"},
  };
  for (const StoreLockCall& c : calls) {
    Answer answer = dispatch_unchecked(c.cmd, json::parse(c.args));
    ASSERT_TRUE(answer.served) << c.cmd;
    ASSERT_TRUE(answer.reply.has_value()) << c.cmd << " was never answered";
    ASSERT_FALSE(answer.reply->has_value()) << c.cmd << " answered " << answer.reply->value().dump();
    EXPECT_EQ(answer.reply->error().kind, ErrorKind::Storage) << c.cmd << ": " << answer.reply->error();
  }
}

}  // namespace
}  // namespace quil::app::testing
