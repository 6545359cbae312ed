// Every registered command, called once with valid arguments against a
// seeded store: the table holds exactly these names with these kinds, and
// each answers a value of the expected shape. What each answer means is
// tested with its module.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "app_fixture.hpp"
#include "audio/vad_orchestrator.hpp"
#include "reward/shrines.hpp"
#include "support/broken_lock.hpp"
#include "workflow/recurring.hpp"

namespace quil::app::testing {
namespace {

using quil::testing::exec;
using quil::testing::insert_meeting_row;
using shell::CommandKind;
using Type = nlohmann::json::value_t;

constexpr CommandKind kNow = CommandKind::AtOnce;
constexpr CommandKind kLater = CommandKind::WhenDone;

struct CommandCase {
  const char* name;
  CommandKind kind;
  json args;
  Type shape;  // number_unsigned and number_integer both count as "number"
};

std::ostream& operator<<(std::ostream& out, const CommandCase& c) { return out << c.name; }

const json kPolicy = {{"max_session_duration_min", 60}, {"require_encryption", true},   {"allow_cloud_asr", false},
                      {"allow_data_export", true},      {"allow_sharing", false},       {"audio_retention_days", 14},
                      {"require_screen_lock", true},    {"allowed_meeting_apps", {"zoom.us"}}};

const json kSession = {{"access_token", "at"}, {"refresh_token", "rt"}, {"user_id", "u-1"},
                       {"email", "a@example.com"}, {"expires_at", 4102444800}};

const CommandCase kCommands[] = {
    // Local meeting store
    {"delete_meeting", kNow, {{"meetingId", "m2"}}, Type::null},
    {"generate_webhook_secret", kNow, json::object(), Type::string},
    {"list_automation_runs", kNow, {{"limit", 10}}, Type::array},
    {"run_automation_retroactive", kLater, {{"ruleId", "no-rule"}, {"meetingIds", json::array()}}, Type::object},
    // Screen recording (no video folder in the seeded store)
    {"is_screen_recording", kNow, json::object(), Type::boolean},
    {"check_screen_recording_permission", kNow, json::object(), Type::boolean},
    {"open_screen_recording_settings", kNow, json::object(), Type::null},
    {"list_video_recordings", kNow, json::object(), Type::array},
    {"get_video_storage_bytes", kNow, json::object(), Type::number_unsigned},
    // Meeting videos across their local and cloud copies ("m1" has none).
    {"get_video_info", kLater, {{"meetingId", "m1"}}, Type::null},
    {"get_video_state", kLater, {{"meetingId", "m1"}}, Type::object},
    {"upload_video", kLater, {{"meetingId", "m1"}}, Type::null},
    {"delete_video", kLater, {{"meetingId", "m1"}}, Type::null},
    {"get_ocr_speaker_candidates", kNow, {{"meetingId", "m1"}}, Type::array},
    {"delete_meetings", kNow, {{"meetingIds", {"m2"}}}, Type::null},
    {"get_meeting", kNow, {{"meetingId", "m1"}}, Type::object},
    {"get_meeting_attendee_photos", kNow, {{"meetingIds", {"m1"}}}, Type::object},
    {"get_meeting_audio_path", kNow, {{"meetingId", "m1"}}, Type::string},
    {"get_meetings", kNow, json::object(), Type::array},
    {"get_notes_for_meeting", kNow, {{"meetingId", "m1"}}, Type::object},
    {"get_segments_for_meeting", kNow, {{"meetingId", "m1"}}, Type::array},
    {"get_user_notes", kNow, {{"meetingId", "m1"}}, Type::string},
    {"get_user_profile_cmd", kNow, json::object(), Type::null},
    {"importance_monthly_report", kNow, {{"month", "2025-03"}}, Type::object},
    {"list_deleted_meetings", kNow, json::object(), Type::array},
    {"restore_meetings", kNow, {{"meetingIds", {"m-trash"}}}, Type::number_integer},
    {"search", kNow, {{"query", "予算"}}, Type::array},
    {"search_for_meeting", kNow, {{"meetingId", "m1"}, {"query", "予算"}, {"limit", 2}}, Type::array},
    {"set_user_notes", kNow, {{"meetingId", "m1"}, {"notes", "メモ"}}, Type::null},
    {"update_meeting_title_cmd", kNow, {{"meetingId", "m1"}, {"title", "新しい題"}}, Type::null},
    {"update_note_field", kNow, {{"meetingId", "m1"}, {"field", "summary"}, {"value", "要約"}}, Type::null},
    {"update_segment", kNow, {{"segmentId", 1}, {"newText", "直した文"}}, Type::null},
    {"permanently_delete_meetings", kLater, {{"meetingIds", {"m2"}}}, Type::null},
    // Core services and platform layer
    {"add_replacement", kNow, {{"trigger", "くいる"}, {"replacement", "Quil"}}, Type::number_integer},
    {"check_compliance_status", kNow, json::object(), Type::object},
    {"cleanup_old_audio_cmd", kNow, json::object(), Type::object},
    {"cmd_export_audit_log", kNow, {{"format", "csv"}, {"action", "settings_changed"}}, Type::string},
    {"cmd_get_audit_log", kNow, {{"limit", 10}, {"offset", 0}}, Type::array},
    {"cmd_get_template", kNow, {{"id", "weekly_standup"}}, Type::object},
    {"cmd_list_templates", kNow, json::object(), Type::array},
    {"delete_replacement", kNow, {{"id", 1}}, Type::null},
    {"enable_encryption", kLater, json::object(), Type::null},
    {"get_api_key_status", kNow, {{"name", "openai_api_key"}}, Type::boolean},
    {"delete_api_key", kNow, {{"name", "soniox_api_key"}}, Type::null},
    {"test_api_key", kLater, {{"name", "openai_api_key"}}, Type::object},  // no key here: asks no service
    {"get_device_id", kNow, json::object(), Type::string},
    // Device sync (nobody signed in here: an empty report)
    {"sync_now", kLater, json::object(), Type::object},
    // Every share of the batch fails (nobody signed in) and is counted.
    {"team_share_backfill_all", kLater, {{"workspaceId", "w1"}}, Type::object},
    {"get_sync_status", kNow, json::object(), Type::object},
    {"get_pending_sync_count", kNow, json::object(), Type::number_integer},
    {"export_sync_key", kNow, json::object(), Type::string},
    {"import_sync_key", kNow, {{"keyB64", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}}, Type::null},
    {"get_encryption_status", kNow, json::object(), Type::object},
    {"get_instructions", kNow, json::object(), Type::string},
    {"get_mcp_connector_config", kNow, json::object(), Type::object},
    {"get_preferences", kNow, json::object(), Type::object},
    {"get_replacements", kNow, json::object(), Type::array},
    {"get_security_policy", kNow, json::object(), Type::object},
    {"health_check", kNow, json::object(), Type::object},
    {"is_encryption_enabled", kNow, json::object(), Type::boolean},
    {"set_api_key", kNow, {{"name", "openai_api_key"}, {"value", "sk-test"}}, Type::null},
    {"set_instructions", kNow, {{"instructions", "箇条書きで"}}, Type::null},
    {"submit_autorecord_consent", kNow, {{"accept", true}}, Type::object},
    {"update_preference", kNow, {{"key", "audio_retention_days"}, {"value", "14"}}, Type::object},
    {"update_security_policy", kNow, {{"policy", kPolicy}}, Type::object},
    {"send_feedback", kLater, {{"feedbackType", "bug"}, {"message", "録音が止まりません"}}, Type::null},
    {"get_crash_notice", kNow, json::object(), Type::null},
    // Audio capture
    {"get_system_audio_enabled", kNow, json::object(), Type::boolean},
    {"set_system_audio_enabled", kNow, {{"enabled", true}}, Type::null},
    {"is_system_audio_capturing", kNow, json::object(), Type::boolean},
    {"open_mic_settings", kNow, json::object(), Type::null},
    {"is_capturing", kNow, json::object(), Type::boolean},
    {"start_capture", kNow, json::object(), Type::null},
    {"stop_capture", kNow, json::object(), Type::null},
    {"auto_stop_optout_set", kNow, {{"meetingKey", "evt-1"}, {"alwaysManual", true}}, Type::null},
    {"auto_stop_optout_is_set", kNow, {{"meetingKey", "evt-1"}}, Type::boolean},
    {"auto_stop_optout_clear", kNow, {{"meetingKey", "evt-1"}}, Type::null},
    {"auto_record_silence_timeout_get", kLater, json::object(), Type::number_integer},
    {"auto_record_silence_timeout_set", kLater, {{"value", 120}}, Type::null},
    {"check_system_audio_available", kLater, json::object(), Type::boolean},
    {"check_system_audio_permission", kLater, json::object(), Type::boolean},
    {"virtual_mic_start", kNow, json::object(), Type::null},
    {"virtual_mic_stop", kNow, json::object(), Type::null},
    {"virtual_mic_is_running", kNow, json::object(), Type::boolean},
    {"translation_bidirectional_status", kNow, json::object(), Type::object},
    {"rt_translate_stop", kNow, json::object(), Type::null},
    {"rt_translate_status", kNow, json::object(), Type::object},
    {"virtual_mic_auto_enabled_get", kNow, json::object(), Type::boolean},
    {"virtual_mic_auto_enabled_set", kNow, {{"enabled", false}}, Type::null},
    {"get_virtual_mic_enabled", kNow, json::object(), Type::boolean},
    {"get_api_key_storage", kLater, json::object(), Type::object},
    // Speech recognition
    {"add_dictionary_term", kNow, {{"term", "Kubernetes"}}, Type::number_integer},
    {"get_dictionary_terms", kNow, json::object(), Type::array},
    {"remove_dictionary_term", kNow, {{"id", 1}}, Type::null},
    // Voice typing
    {"format_voice_text", kNow, {{"text", "了解です"}}, Type::string},
    {"add_dictionary_entry", kNow, {{"reading", "くいる"}, {"term", "Quil"}}, Type::null},
    {"delete_dictionary_entry", kNow, {{"reading", "くいる"}}, Type::null},
    {"list_dictionary_entries", kNow, json::object(), Type::array},
    {"add_calendar_names_to_dictionary", kNow, {{"names", {"Tanaka"}}}, Type::number_unsigned},
    {"get_dictionary_suggestions", kNow, {{"localText", "会義"}, {"llmText", "会議"}}, Type::array},
    {"get_asr_mode", kNow, json::object(), Type::string},
    {"set_asr_mode", kNow, {{"mode", "auto"}}, Type::null},
    {"get_asr_language", kNow, json::object(), Type::string},
    {"set_asr_language", kNow, {{"languageCode", "ja"}}, Type::null},
    {"get_nc_enabled", kNow, json::object(), Type::boolean},
    {"set_nc_enabled", kNow, {{"enabled", true}}, Type::null},
    {"get_output_style", kNow, json::object(), Type::string},
    {"set_output_style", kNow, {{"style", "natural"}}, Type::null},
    {"get_type_mode_style", kNow, json::object(), Type::string},
    {"set_type_mode_style", kNow, {{"style", "HoldToTalk"}}, Type::null},
    {"get_voice_typing_mode", kNow, json::object(), Type::string},
    {"set_voice_typing_mode", kNow, {{"mode", "balance"}}, Type::null},
    {"get_voice_output_language", kNow, json::object(), Type::string},
    {"set_voice_output_language", kNow, {{"language", "off"}}, Type::null},
    {"get_voice_isolation", kNow, json::object(), Type::boolean},
    {"set_voice_isolation", kNow, {{"enabled", false}}, Type::null},
    {"get_type_mode_polish", kNow, json::object(), Type::boolean},
    {"set_type_mode_polish", kNow, {{"enabled", true}}, Type::null},
    {"get_markdown_enabled", kNow, json::object(), Type::boolean},
    {"set_markdown_enabled", kNow, {{"enabled", false}}, Type::null},
    {"get_screen_context", kNow, json::object(), Type::boolean},
    {"set_screen_context", kNow, {{"enabled", false}}, Type::null},
    {"set_virtual_mic_enabled", kNow, {{"enabled", true}}, Type::null},
    {"get_whisper_mode", kNow, json::object(), Type::boolean},
    {"set_whisper_mode", kNow, {{"enabled", false}}, Type::null},
    {"is_type_mode_active", kNow, json::object(), Type::boolean},
    {"is_voice_ask_active", kNow, json::object(), Type::boolean},
    {"type_mode_status", kNow, json::object(), Type::boolean},
    {"start_voice_typing", kNow, json::object(), Type::null},
    {"test_network_latency", kLater, json::object(), Type::array},
    {"get_dictation_history", kNow, json::object(), Type::array},
    {"get_dictation_stats", kNow, json::object(), Type::object},
    {"delete_dictation", kNow, {{"id", 1}}, Type::null},
    {"clear_dictation_history", kNow, json::object(), Type::null},
    {"get_voice_enrolled", kNow, json::object(), Type::boolean},
    {"delete_voice_enrollment", kNow, json::object(), Type::null},
    {"asr_model_available", kNow, json::object(), Type::boolean},
    {"asr_benchmark", kLater, json::object(), Type::object},
    {"asr_recommended_mode", kLater, json::object(), Type::string},
    {"scribe_has_key", kLater, json::object(), Type::boolean},
    // Calendar: settings, opt-outs and the event running now (no Google
    // account is connected here, so nothing is asked of Google)
    {"calendar_selected_ids_set", kNow, {{"values", {"primary"}}}, Type::null},
    {"calendar_selected_ids_get", kNow, json::object(), Type::array},
    {"calendar_sensitive_regex_set", kNow, {{"value", "人事|評価"}}, Type::null},
    {"calendar_sensitive_regex_get", kNow, json::object(), Type::string},
    {"calendar_default_behavior_set", kNow, {{"value", "always"}}, Type::null},
    {"calendar_default_behavior_get", kNow, json::object(), Type::string},
    {"calendar_optout_ids", kNow, {{"eventIds", {"ev-1"}}}, Type::array},
    {"calendar_set_optout", kNow, {{"eventId", "ev-1"}, {"optout", true}}, Type::null},
    {"calendar_get_active_event", kLater, json::object(), Type::null},
    // Post-recording pipeline
    {"update_speaker_name", kNow, {{"meetingId", "m1"}, {"oldName", "田中"}, {"newName", "田中一郎"}}, Type::number_unsigned},
    {"update_segment_speaker", kNow, {{"segmentId", 1}, {"newName", "佐藤"}}, Type::null},
    {"list_known_speaker_names", kNow, json::object(), Type::array},
    {"get_processing_state", kNow, {{"meetingId", "m1"}}, Type::object},
    // Account session
    {"get_session", kNow, json::object(), Type::null},
    {"set_session", kNow, {{"session", kSession}}, Type::null},
    {"persist_session_durable", kNow, {{"session", kSession}}, Type::null},
    {"load_session_durable", kNow, json::object(), Type::null},
    {"clear_session_durable", kNow, json::object(), Type::null},
    {"initialize_user", kNow, {{"userId", "u-1"}, {"email", "a@example.com"}}, Type::null},
    // Meeting detection
    {"meeting_detect_known_targets", kNow, json::object(), Type::array},
    {"meeting_detect_excluded_get", kNow, json::object(), Type::array},
    {"meeting_detect_excluded_set", kNow, {{"values", {"Firefox"}}}, Type::null},
    {"meeting_detect_decline_event", kNow, {{"eventId", "ev-1"}}, Type::null},
    {"start_app_monitor", kNow, json::object(), Type::null},
    {"is_meeting_app_running", kLater, json::object(), Type::boolean},
    // Updates and the tray
    {"cmd_app_version", kNow, json::object(), Type::string},
    {"get_tray_status", kNow, json::object(), Type::object},
    // Action items, digests and rewards
    {"get_action_items", kNow, json::object(), Type::array},
    {"get_meeting_action_items", kNow, {{"meetingId", "m1"}}, Type::array},
    {"get_action_items_by_company", kNow, {{"entityId", "e1"}}, Type::array},
    // People and companies
    {"cmd_get_top_entities", kNow, {{"limit", 5}}, Type::array},
    {"cmd_get_meeting_entities", kNow, {{"meetingId", "m1"}}, Type::array},
    {"cmd_get_meeting_ids_for_entity", kNow, {{"entityId", "e1"}}, Type::array},
    {"cmd_get_entity_aliases", kNow, {{"entityId", "e1"}}, Type::array},
    {"cmd_add_entity_alias", kNow, {{"entityId", "e1"}, {"alias", "オオヤマ"}}, Type::null},
    {"cmd_remove_entity_alias", kNow, {{"entityId", "e1"}, {"alias", "オオヤマ"}}, Type::null},
    {"cmd_merge_entities", kNow, {{"primaryId", "e1"}, {"secondaryId", "e1"}}, Type::null},
    {"cmd_get_company_domains", kNow, {{"entityId", "e1"}}, Type::array},
    // Asking about meetings and the saved conversations
    {"ask_quil", kLater, {{"query", "  "}, {"history", json::array()}}, Type::object},
    {"chat_create_session", kNow, {{"title", "予算"}}, Type::string},
    {"chat_list_sessions", kNow, json::object(), Type::array},
    {"chat_get_messages", kNow, {{"sessionId", "chat-1"}}, Type::array},
    {"chat_delete_session", kNow, {{"sessionId", "s"}}, Type::null},
    // Knowledge base, correction learning and the dashboard
    {"upload_document", kNow, {{"filename", "仕様.md"}, {"content", "予算の仕様"}}, Type::string},
    {"search_knowledge", kNow, {{"query", "予算"}}, Type::array},
    {"ask_question", kNow, {{"question", "予算"}}, Type::string},
    {"cmd_record_correction", kNow,
     {{"id", "c1"}, {"meetingId", "m1"}, {"field", "term"}, {"original", "くいる"}, {"corrected", "Quil"}}, Type::null},
    {"cmd_get_correction_rate", kNow, {{"userId", "u-1"}}, Type::number_float},
    {"get_analytics_report", kNow, json::object(), Type::object},
    {"get_meeting_trends", kNow, json::object(), Type::object},
    {"get_action_items_by_assignee", kNow, {{"assignee", "田中"}}, Type::array},
    {"get_overdue_action_items", kNow, json::object(), Type::array},
    {"create_action_item", kNow, {{"task", "資料作成"}}, Type::string},
    {"update_action_item", kNow, {{"id", "a1"}, {"task", "見積もり"}, {"assignee", "田中"}, {"priority", "high"}}, Type::null},
    {"mark_action_item_done", kNow, {{"id", "a1"}, {"done", true}}, Type::null},
    {"set_action_scheduled", kNow, {{"id", "a1"}, {"scheduledAt", "2025-03-05T09:00"}}, Type::null},
    {"update_action_meta", kNow, {{"id", "a1"}, {"description", "説明"}, {"subtasks", {{{"title", "下書き"}, {"done", false}}}}}, Type::null},
    {"delete_action_item", kNow, {{"id", "a1"}}, Type::null},
    {"prioritize_today_actions", kLater, json::object(), Type::null},
    {"get_task_priorities", kNow, json::object(), Type::array},
    {"get_task_user_ranks", kNow, json::object(), Type::array},
    {"set_task_user_rank", kNow, {{"actionItemId", "a1"}, {"rank", 1}}, Type::null},
    {"get_companion", kNow, json::object(), Type::object},
    {"set_companion_kind", kNow, {{"kind", "koma"}}, Type::object},
    {"get_pilgrimage_state", kNow, json::object(), Type::object},
    {"get_shrines", kNow, json::object(), Type::array},
    {"get_goshuin", kNow, json::object(), Type::array},
    {"set_goshuin_photo", kNow, {{"shrineId", "ise-jingu"}, {"photoPath", "/etc/passwd"}}, Type::null},
    {"award_task_completion", kNow, {{"actionItemId", "a1"}}, Type::object},
    // Hotkeys (no desktop here: nothing is grabbed)
    {"update_hotkey", kNow, {{"target", "paste_last"}, {"accelerator", "Command+Control+B"}}, Type::object},
    {"get_hotkey_config", kNow, json::object(), Type::object},
    {"is_capture_mode_active", kNow, json::object(), Type::boolean},
    {"get_cmd_hold_binding", kNow, json::object(), Type::object},
    {"set_cmd_hold_binding", kNow, {{"side", "off"}, {"action", "type_mode"}}, Type::null},
    {"get_cmd_hold_side", kNow, json::object(), Type::string},
    {"set_cmd_hold_side", kNow, {{"side", "left"}}, Type::null},
    {"set_cmd_key_paused", kNow, {{"paused", false}}, Type::null},
    {"check_accessibility_permission", kLater, json::object(), Type::boolean},
    {"request_accessibility_permission", kLater, json::object(), Type::boolean},
    // Google accounts (none linked)
    {"google_calendar_status", kNow, json::object(), Type::object},
    {"google_calendar_disable_gmail", kNow, {{"email", "a@example.com"}}, Type::object},
    {"google_calendar_disconnect", kLater, {{"email", "a@example.com"}}, Type::object},
    // The local workspace administration (one workspace with its owner and
    // one allowed range seeded); a mirrored webhook rule waits for approval.
    {"team_list_local_rule_links", kNow, json::object(), Type::array},
    {"automation_pending_approvals", kNow, json::object(), Type::array},
    // Insights and the decision log (one rule and one result seeded)
    {"get_automation_rules", kNow, json::object(), Type::array},
    {"toggle_automation_rule", kNow, {{"id", "rule-1"}, {"enabled", false}}, Type::null},
    {"upsert_automation_rule", kNow,
     {{"rule", {{"id", ""}, {"name", "予算"}, {"prompt", "予算は?"}, {"meeting_type_filter", ""}, {"enabled", true}}}},
     Type::string},
    {"get_insight_results", kNow, json::object(), Type::array},
    {"decision_log_list_all", kNow, json::object(), Type::object},
    {"decision_log_stats", kNow, json::object(), Type::object},
    {"decision_log_detect_conflicts", kLater, json::object(), Type::object},
    {"generate_pre_meeting_suggestions", kNow, {{"meetingTitle", "定例"}, {"participants", json::array()}}, Type::array},
    {"get_suggestions", kNow, json::object(), Type::array},
    {"dismiss_suggestion", kNow, {{"id", "s1"}}, Type::null},
    // Tags, export and import
    {"get_tags", kNow, json::object(), Type::array},
    {"create_tag", kNow, {{"name", "新しいタグ"}}, Type::object},
    {"delete_tag", kNow, {{"tagId", "t-none"}}, Type::null},
    {"get_tags_for_meeting", kNow, {{"meetingId", "m1"}}, Type::array},
    {"set_meeting_tags", kNow, {{"meetingId", "m1"}, {"tagIds", {"t1"}}}, Type::array},
    {"remove_meeting_tag", kNow, {{"meetingId", "m1"}, {"tagId", "t-none"}}, Type::array},
    {"set_meeting_tags_bulk", kNow, {{"meetingIds", {"m1"}}, {"tagIds", {"t1"}}}, Type::object},
    {"get_meeting_ids_by_tag", kNow, {{"tagName", "定例"}}, Type::array},
    {"share_meeting_link", kNow, {{"meetingId", "m1"}}, Type::string},
    {"import_recording", kLater, {{"paths", {"/nowhere/a.mp3"}}}, Type::array},
    // Notion settings
    {"notion_status", kNow, json::object(), Type::object},
    {"notion_disconnect", kNow, json::object(), Type::null},
    {"notion_save_database", kNow, {{"databaseId", "0123456789abcdef0123456789abcdef"}, {"databaseName", "議事録"}}, Type::null},
    {"notion_auto_post_action_items_get", kNow, json::object(), Type::boolean},
    {"notion_auto_post_action_items_set", kNow, {{"value", true}}, Type::null},
    // Living documents: the registry, its scanned sections and mapping rules.
    {"notion_register_target_doc", kNow,
     {{"doc", {{"id", "0123456789abcdef0123456789abcdee"}, {"doc_type", "page"}, {"title", "開発ログ"},
               {"url", "https://www.notion.so/0123456789abcdef0123456789abcdee"}}}},
     Type::string},
    {"notion_list_target_docs", kNow, json::object(), Type::array},
    {"notion_list_doc_sections", kNow, {{"targetDocId", "doc-1"}}, Type::array},
    {"notion_clear_doc_sections", kNow, {{"targetDocId", "doc-1"}}, Type::number_unsigned},
    {"notion_list_mapping_rules", kNow, {{"targetDocId", "doc-1"}}, Type::array},
    {"notion_save_mapping_rules", kNow,
     {{"targetDocId", "doc-1"},
      {"rules", {{{"source_type", "progress"}, {"dest_kind", "section"}, {"dest_id", "sec-1"}, {"reason", "進捗"}}}}},
     Type::array},
    {"notion_unregister_target_doc", kNow, {{"id", "doc-1"}}, Type::null},
    // Linear, HubSpot and Salesforce settings (nothing stored here)
    {"linear_status", kNow, json::object(), Type::object},
    {"linear_disconnect", kNow, json::object(), Type::null},
    {"hubspot_status", kNow, json::object(), Type::object},
    {"hubspot_disconnect", kNow, json::object(), Type::null},
    {"salesforce_status", kNow, json::object(), Type::object},
    {"salesforce_disconnect", kNow, json::object(), Type::null},
    // Slack and the notes e-mail
    {"slack_status", kNow, json::object(), Type::object},
    {"slack_disconnect", kNow, json::object(), Type::null},
    {"notes_email_enabled_get", kNow, json::object(), Type::boolean},
    {"notes_email_enabled_set", kNow, {{"value", true}}, Type::null},
    {"notes_email_recipients_get", kNow, json::object(), Type::array},
    {"notes_email_recipients_set", kNow, {{"values", {"a@example.com"}}}, Type::null},
    // Google Drive settings (nothing connected)
    {"gdrive_status", kNow, json::object(), Type::object},
    {"gdrive_save_folder", kNow, {{"folderId", "folder-1"}, {"folderName", "議事録"}}, Type::null},
    {"gdrive_disconnect", kLater, json::object(), Type::null},
    // The portfolio tools that need no store.
    {"compute_opportunity_manual", kNow, {{"inputs", {{"mal_members", 1}, {"rights", "single"}, {"timing", "during"}}}},
     Type::object},
    {"decompose_ip_actions", kNow, {{"ipId", "x"}}, Type::object},
    {"compute_benchmark_comparison", kNow, {{"targetId", "x"}}, Type::object},
    {"generate_executive_export", kNow,
     {{"req", {{"ip_ids", json::array()}, {"period_days", 1}, {"reader", "executive"}, {"format", "ppt"}}}}, Type::object},
    // The follow-up cards of m-prev (its notes record is whole), the invitation
    // of m1's next meeting, and the recurring patterns (one is seeded).
    {"workflow_get_cards_for_meeting", kNow, {{"meetingId", "m-prev"}}, Type::array},
    {"workflow_build_ics", kNow, {{"meetingId", "m1"}}, Type::string},
    {"recurring_check_pattern", kNow, {{"meetingTitle", "予算会議"}, {"participants", json::array()}, {"cardKinds", {"action_items"}}},
     Type::object},
    {"recurring_record_approval", kNow,
     {{"payload", {{"meeting_title", "予算会議"}, {"participants", json::array()}, {"card_kinds", {"action_items"}}}}},
     Type::object},
    {"recurring_record_rejection", kNow,
     {{"meetingTitle", "予算会議"}, {"participants", json::array()}, {"cardKinds", {"action_items"}}}, Type::null},
    {"recurring_set_auto_approve", kNow, {{"patternHash", "p1"}, {"enabled", true}}, Type::null},
    {"recurring_delete_pattern", kNow, {{"patternHash", "p1"}}, Type::null},
    {"recurring_list_active", kNow, json::object(), Type::array},
    // Analysis packs: the fixed lists of packs, verticals and actions.
    {"pack_available_packs", kNow, json::object(), Type::array},
    {"pack_available_verticals", kNow, json::object(), Type::array},
    // Cover images of titles: no title, no catalogue asked.
    {"ip_image_lookup", kLater, {{"titles", json::array()}}, Type::array},
    {"pack_marketing_actions", kNow, json::object(), Type::array},
    {"pack_sales_actions", kNow, json::object(), Type::array},
    {"pack_hr_actions", kNow, json::object(), Type::array},
    {"pack_cs_actions", kNow, json::object(), Type::array},
    {"pack_executive_actions", kNow, json::object(), Type::array},
    {"pack_product_actions", kNow, json::object(), Type::array},
    {"pack_alliance_actions", kNow, json::object(), Type::array},
    {"pack_commerce_actions", kNow, json::object(), Type::array},
};

// Commands whose every answer here is a refusal: on-device recognition is
// not built in, no WAV or key is set up for the batch service, no
// capture manager or audio system runs for the recording and microphone
// commands, and no playback for the playback commands (the seeded audio
// file is no real WAV).
const CommandCase kRefusing[] = {
    // No language-model key here: the runtime that holds the store's path
    // for the portfolio and benchmark commands is not managed.
    {"compute_ip_health", kNow, {{"inputs", json::array()}}, Type::string},
    {"ip_metrics_diff", kNow, {{"userId", "u"}, {"ipId", "x"}, {"days", 7}}, Type::string},
    {"list_benchmark_events", kNow, json::object(), Type::string},
    {"benchmark_event_count", kNow, json::object(), Type::string},
    {"import_benchmark_csv", kLater, json::object(), Type::string},
    {"list_unvalidated_events", kNow, json::object(), Type::string},
    {"record_event_validation", kNow, {{"eventId", 1}, {"status", "valid"}}, Type::string},
    {"delete_unverifiable_events", kNow, {{"statusIn", {"mismatch"}}}, Type::string},
    {"extract_benchmark_patterns", kNow, json::object(), Type::string},
    {"generate_summaries_rule", kNow, json::object(), Type::string},
    {"generate_summaries_llm", kLater, json::object(), Type::string},
    {"analyze_benchmark", kLater, {{"targetIp", "x"}, {"targetStatus", "s"}}, Type::string},
    {"refresh_event_metrics", kLater, json::object(), Type::string},
    {"crawl_historical_sns", kLater, json::object(), Type::string},
    {"list_benchmark_sns_signals", kNow, json::object(), Type::string},
    // The Sentinel's and the title tracker's commands take the store's path from it too.
    {"sentinel_add_watch", kNow, {{"userId", "local"}, {"vertical", "anime-ip"}, {"topic", "t"}}, Type::string},
    {"sentinel_bulk_add_watches", kNow, {{"userId", "local"}, {"vertical", "anime-ip"}, {"topics", {"t"}}}, Type::string},
    {"sentinel_list_watches", kNow, {{"userId", "local"}}, Type::string},
    {"sentinel_toggle_watch", kNow, {{"watchId", 1}, {"enabled", false}}, Type::string},
    {"sentinel_remove_watch", kNow, {{"watchId", 1}}, Type::string},
    {"sentinel_recent_signals", kNow, {{"userId", "local"}}, Type::string},
    {"sentinel_classified_signals", kNow, {{"userId", "local"}}, Type::string},
    {"sentinel_bootstrap_benchmark_watches", kNow, {{"userId", "local"}}, Type::string},
    {"sentinel_run_now", kLater, {{"userId", "local"}}, Type::string},
    {"animeip_crawl_now", kLater, json::object(), Type::string},
    {"aggregate_buzz_from_sentinel", kNow, {{"userId", "local"}, {"ipId", "x"}, {"topic", "t"}}, Type::string},
    {"record_buzz_metric", kNow, {{"userId", "local"}, {"metric", json::array({"x", "s", "d", 1, nullptr, nullptr})}}, Type::string},
    {"list_buzz_metrics", kNow, {{"userId", "local"}, {"ipId", "x"}, {"fromDate", "a"}, {"toDate", "b"}}, Type::string},
    {"add_timeline_event", kNow, {{"userId", "local"}, {"event", {{"ip_id", "x"}, {"event_type", "other"}, {"title", "t"}, {"event_date", "d"}}}}, Type::string},
    {"list_timeline_events", kNow, {{"userId", "local"}, {"ipId", "x"}, {"fromDate", "a"}, {"toDate", "b"}}, Type::string},
    // A local workspace is shown to a signed-in member only; nobody is signed in here.
    {"get_workspace", kNow, {{"id", "lw1"}}, Type::string},
    {"cmd_list_members", kNow, {{"workspaceId", "lw1"}}, Type::string},
    {"cmd_list_workspace_ip_allowlist", kNow, {{"workspaceId", "lw1"}}, Type::string},
    // A name that is no plain file name is refused before anything is written.
    {"save_export_text", kNow, {{"filename", ""}, {"content", "x"}}, Type::string},
    {"save_export_binary", kNow, {{"filename", "a/b"}, {"content", {1, 2}}}, Type::string},
    // A loopback receiver is refused before anything is sent; Notion has no token here.
    {"automation_test_webhook", kLater, {{"url", "http://127.0.0.1:9/hook"}, {"secret", "s"}}, Type::string},
    {"notion_export_meeting", kLater, {{"meetingId", "m1"}}, Type::string},
    {"notion_post_action_items", kLater, {{"meetingId", "m1"}}, Type::string},
    {"notion_connect", kLater, {{"token", "  "}}, Type::string},  // refused before any request
    {"notion_test_connection", kLater, json::object(), Type::string},
    {"notion_search_docs", kLater, {{"query", "開発"}}, Type::string},
    {"notion_scan_structure", kLater, {{"targetDocId", "no-doc"}}, Type::string},
    {"notion_parse_mapping", kLater, {{"targetDocId", "no-doc"}, {"instruction", "決定事項は決定ログへ"}}, Type::string},
    {"notion_append_to_section", kLater, {{"targetDocId", "no-doc"}, {"sectionId", "s"}, {"items", {"進捗"}}},
     Type::string},
    // The work tools: blank input is refused before any request, and nothing is connected here.
    {"linear_connect", kLater, {{"apiKey", "  "}}, Type::string},
    {"linear_test", kLater, json::object(), Type::string},
    {"linear_list_teams", kLater, json::object(), Type::string},
    {"linear_send_action_item", kLater, {{"itemId", "no-item"}}, Type::string},
    {"hubspot_connect", kLater, {{"token", " "}}, Type::string},
    // The market signal sources: a source id of none of them is refused before any request.
    {"signals_search_source", kLater, {{"source", "no-source"}, {"topic", "x"}}, Type::string},
    // A title's signals: a negative age is refused before the cache or any source is asked.
    {"signals_for_title", kLater, {{"title", "x"}, {"maxAgeSecs", -1}}, Type::string},
    {"hubspot_test", kLater, json::object(), Type::string},
    {"salesforce_connect", kLater, {{"instanceUrl", ""}, {"consumerKey", ""}, {"consumerSecret", ""}}, Type::string},
    {"salesforce_test", kLater, json::object(), Type::string},
    // No webhook here; addresses are refused before any request; nobody is signed in.
    {"slack_connect", kLater, {{"webhookUrl", "  "}}, Type::string},
    {"slack_test", kLater, json::object(), Type::string},
    {"slack_post_meeting", kLater, {{"meetingId", "m1"}}, Type::string},
    {"slack_post_markdown", kLater, {{"webhookUrl", "http://127.0.0.1:9/x"}, {"markdown", "x"}}, Type::string},
    {"notes_email_configured_check", kLater, json::object(), Type::string},
    {"rag_hybrid_search", kLater, {{"query", "予算"}}, Type::string},  // no embedding key here
    {"chat_save_message", kNow, {{"sessionId", "no-session"}, {"role", "user"}, {"content", "x"}}, Type::string},
    {"translation_start_bidirectional", kLater,
     {{"userId", "u"}, {"userLang", "ja"}, {"counterpartLang", "en"}, {"listenerSource", "system"}}, Type::string},
    {"translation_stop_bidirectional", kNow, json::object(), Type::string},
    {"rt_translate_start", kLater, {{"source", "ja"}, {"target", "en"}}, Type::string},
    // m1's notes row holds no whole-notes JSON; no save dialog chose a path.
    {"export_meeting_json", kNow, {{"meetingId", "m1"}}, Type::string},
    {"export_meeting_markdown", kNow, {{"meetingId", "m1"}}, Type::string},
    {"export_meeting_to_file", kNow, {{"meetingId", "m1"}, {"format", "json"}, {"destPath", "/tmp/x.json"}}, Type::string},
    {"share_meeting_email", kNow, {{"meetingId", "m1"}, {"to", "a@example.com"}}, Type::string},
    {"share_meeting_clipboard", kNow, {{"meetingId", "m1"}}, Type::string},
    {"import_pasted_text", kLater, {{"text", "短い"}}, Type::string},
    // Team sharing: nobody signed in to a configured backend here.
    {"team_share_meeting", kLater, {{"meetingId", "m1"}, {"workspaceId", "w1"}}, Type::string},
    {"team_search", kLater, {{"workspaceId", "w1"}, {"query", "予算"}}, Type::string},
    {"ensure_personal_workspace", kLater, json::object(), Type::string},
    {"cloud_list_workspaces", kLater, json::object(), Type::string},
    // The market signals' cloud workspaces: nobody signed in either; the
    // cache read and the pull need the runtime that holds the store's path.
    {"cloud_create_workspace", kLater, {{"name", "n"}}, Type::string},
    {"cloud_list_members", kLater, {{"workspaceId", "w1"}}, Type::string},
    {"cloud_invite_member", kLater, {{"workspaceId", "w1"}, {"email", "a@example.com"}, {"role", "member"}}, Type::string},
    {"cloud_list_invites", kLater, {{"workspaceId", "w1"}}, Type::string},
    {"cloud_revoke_invite", kLater, {{"inviteId", "i1"}}, Type::string},
    {"cloud_accept_invites", kLater, json::object(), Type::string},
    {"cloud_list_my_invites", kLater, json::object(), Type::string},
    {"cloud_list_watches", kLater, {{"workspaceId", "w1"}}, Type::string},
    {"cloud_add_watch", kLater, {{"workspaceId", "w1"}, {"vertical", "anime-ip"}, {"topic", "t"}, {"watchType", "topic"}}, Type::string},
    {"cloud_toggle_watch", kLater, {{"watchId", 1}, {"enabled", false}}, Type::string},
    {"cloud_remove_watch", kLater, {{"watchId", 1}}, Type::string},
    {"cloud_migrate_local_watches", kLater, json::object(), Type::string},
    {"cloud_trigger_scrape", kLater, {{"topic", "t"}, {"watchType", "topic"}}, Type::string},
    {"sentinel_cloud_sync", kLater, {{"workspaceId", "w1"}, {"topics", json::array()}}, Type::string},
    {"sentinel_cache_recent", kNow, {{"workspaceId", "w1"}}, Type::string},
    {"ask_quil_team", kLater, {{"workspaceId", "w1"}, {"query", "予算"}, {"history", json::array()}}, Type::string},
    {"team_list_shared", kLater, {{"workspaceId", "w1"}}, Type::string},
    {"team_get_shared", kLater, {{"id", "m1"}}, Type::string},
    {"team_unshare_meeting", kLater, {{"meetingId", "m1"}}, Type::string},
    {"team_comment_add", kLater,
     {{"sharedMeetingId", "m1"}, {"anchor", {{"kind", "segment"}, {"segment_idx", 0}, {"quote", "q"}}}, {"body", "x"}},
     Type::string},
    {"team_comment_list", kLater, {{"sharedMeetingId", "m1"}}, Type::string},
    {"team_comment_resolve", kLater, {{"commentId", "c1"}, {"resolved", true}}, Type::string},
    {"team_comment_delete", kLater, {{"commentId", "c1"}}, Type::string},
    {"team_get_settings", kLater, {{"workspaceId", "w1"}}, Type::string},
    {"team_update_settings", kLater, {{"workspaceId", "w1"}, {"retentionDays", 30}}, Type::string},
    {"team_update_enforce_auto_share", kLater, {{"workspaceId", "w1"}, {"enforce", true}}, Type::string},
    {"team_sync_auto_share_enforcement", kLater, {{"workspaceId", "w1"}}, Type::string},
    {"team_add_domain", kLater, {{"workspaceId", "w1"}, {"domain", "example.co.jp"}}, Type::string},
    {"team_list_domains", kLater, {{"workspaceId", "w1"}}, Type::string},
    {"team_remove_domain", kLater, {{"domainId", "d1"}}, Type::string},
    {"team_share_automation_rule", kLater, {{"ruleId", "rule-1"}, {"workspaceId", "w1"}, {"scope", "shared"}},
     Type::string},
    {"team_pull_workspace_automations", kLater, {{"workspaceId", "w1"}}, Type::string},
    // The local workspace administration: nobody is signed in here.
    {"create_workspace", kNow, {{"name", "営業部"}}, Type::string},
    {"update_workspace", kNow, {{"id", "lw1"}, {"name", "営業"}}, Type::string},
    {"list_workspaces", kNow, json::object(), Type::string},
    {"cmd_update_role", kNow, {{"workspaceId", "lw1"}, {"userId", "u-owner"}, {"role", "admin"}}, Type::string},
    {"cmd_remove_member", kNow, {{"workspaceId", "lw1"}, {"userId", "u-owner"}}, Type::string},
    {"cmd_invite_member", kNow, {{"workspaceId", "lw1"}, {"email", "a@example.com"}, {"role", "member"}}, Type::string},
    {"cmd_add_workspace_ip_allowlist", kNow, {{"workspaceId", "lw1"}, {"cidr", "10.0.0.0/8"}}, Type::string},
    {"cmd_remove_workspace_ip_allowlist", kNow, {{"entryId", "ip-1"}}, Type::string},
    // An approval of what the rule no longer is.
    {"automation_approve_rule", kNow, {{"ruleId", "rule-mirror"}, {"fingerprint", "old"}}, Type::string},
    {"share_link_publish", kLater, {{"meetingId", "m1"}}, Type::string},
    {"share_link_list", kLater, {{"meetingId", "m1"}}, Type::string},
    {"share_link_revoke", kLater, {{"token", "t"}}, Type::string},
    {"start_recording", kNow, {{"targetApp", "Zoom"}}, Type::string},
    {"stop_recording", kNow, json::object(), Type::string},
    {"toggle_recording", kNow, json::object(), Type::string},
    {"get_capture_state", kNow, json::object(), Type::string},
    {"confirm_auto_stop_now", kNow, json::object(), Type::string},
    {"cancel_auto_stop", kNow, json::object(), Type::string},
    {"vad_arm", kNow, json::object(), Type::string},
    {"vad_stop", kNow, json::object(), Type::string},
    {"vad_get_state", kNow, json::object(), Type::string},
    {"vad_cancel_re_arm", kNow, json::object(), Type::string},
    {"vad_cancel_countdown", kNow, json::object(), Type::string},
    {"list_audio_devices", kNow, json::object(), Type::string},
    {"enroll_voice", kLater, {{"seconds", 0}}, Type::string},
    {"paste_last_transcript", kLater, json::object(), Type::string},
    // No voice-typing session is managed here.
    {"type_mode_start", kLater, json::object(), Type::string},
    {"type_mode_stop", kLater, json::object(), Type::string},
    {"type_mode_cancel", kLater, json::object(), Type::string},
    {"type_mode_force_reset", kLater, json::object(), Type::string},
    {"voice_ask_start", kLater, json::object(), Type::string},
    {"voice_ask_stop", kLater, json::object(), Type::string},
    {"get_mic_status", kNow, json::object(), Type::string},
    {"asr_transcribe", kNow, {{"audio", {1, -1}}, {"sampleRate", 16000}}, Type::string},
    {"asr_download_model", kNow, json::object(), Type::string},
    {"scribe_transcribe_wav", kLater, json::object(), Type::string},
    {"playback_start", kNow, {{"path", "/nowhere/m1.wav"}}, Type::string},
    {"playback_stop", kNow, json::object(), Type::string},
    {"playback_toggle", kNow, json::object(), Type::string},
    {"playback_seek", kNow, {{"offsetSec", -10}}, Type::string},
    {"playback_set_speed", kNow, {{"speed", 1.5}}, Type::string},
    {"playback_position", kNow, json::object(), Type::string},
    {"playback_duration", kNow, {{"path", "/nowhere/m1.wav"}}, Type::string},
    // Screen recording: "m1" is no UUID, so no file is named after it.
    {"start_screen_recording", kNow, {{"meetingId", "m1"}, {"bundleId", ""}}, Type::string},
    {"stop_screen_recording", kNow, {{"meetingId", "m1"}}, Type::string},
    {"reveal_video_in_finder", kNow, {{"meetingId", "m1"}}, Type::string},
    {"delete_video_recording", kNow, {{"meetingId", "m1"}}, Type::string},
    // Meeting videos: nobody is signed in.
    {"migrate_local_videos_to_cloud", kLater, json::object(), Type::string},
    // No Google account is connected here; the desktop calendar's client is
    // made at start-up, not here.
    {"calendar_get_event_context", kLater, {{"eventId", "ev-1"}}, Type::string},
    {"get_calendar_status", kLater, json::object(), Type::string},
    {"set_calendar_enabled", kLater, {{"enabled", false}}, Type::string},
    {"request_calendar_permission", kLater, json::object(), Type::string},
    {"open_calendar_privacy_settings", kLater, json::object(), Type::string},
    {"get_meeting_context", kLater, json::object(), Type::string},
    {"get_upcoming_meetings", kLater, json::object(), Type::string},
    {"get_upcoming_events", kLater, {{"minutes", 30}}, Type::string},
    {"match_calendar_to_recording", kLater, json::object(), Type::string},
    // The field key is not missing here, so there is none to replace.
    {"start_new_encryption_key", kLater, json::object(), Type::string},
    // No Google account is linked and no OAuth client id is set.
    {"google_calendar_enable_gmail", kNow, {{"email", "a@example.com"}}, Type::string},
    {"google_calendar_connect", kLater, json::object(), Type::string},
    {"list_google_calendars", kLater, json::object(), Type::string},
    {"google_calendar_events", kLater, {{"hours", 72}}, Type::string},
    // No pipeline runs here (its runtime is made at start-up); m1 is
    // "ready", so not retriable either way.
    {"process_recording", kNow, {{"meetingId", "m1"}, {"audioPath", ""}}, Type::string},
    {"retry_meeting_processing", kNow, {{"meetingId", "m1"}}, Type::string},
    {"regenerate_meeting_notes", kNow, {{"meetingId", "m1"}}, Type::string},
    // No backend address is set here, and nobody is signed in.
    {"refresh_session", kLater, json::object(), Type::string},
    {"sign_in", kLater, {{"email", "a@example.com"}, {"password", "pw"}}, Type::string},
    {"sign_up", kLater, {{"email", "a@example.com"}, {"password", "pw"}}, Type::string},
    {"request_password_reset", kLater, {{"email", "a@example.com"}}, Type::string},
    {"confirm_password_reset", kLater, {{"email", "a@example.com"}, {"token", "123456"}, {"newPassword", "pw2"}},
     Type::string},
    {"sign_out", kLater, json::object(), Type::string},
    {"sign_in_with_google", kLater, json::object(), Type::string},
    // No update service is set up here.
    {"cmd_check_update", kLater, json::object(), Type::string},
    {"cmd_install_update", kLater, json::object(), Type::string},
    // No tray is built here.
    {"get_tray_menu", kNow, json::object(), Type::string},
    {"tray_menu_action", kNow, {{"id", "open-app"}}, Type::string},
    // No clipboard without a desktop.
    {"paste_text", kLater, {{"text", "貼り付け"}}, Type::string},
    {"copy_to_clipboard", kNow, {{"text", "https://quil.app/s/x"}}, Type::string},
    // No language-model key here: the agent's runtime is not managed.
    {"agent_weekly_review", kLater, {{"userId", "u"}}, Type::object},
    {"agent_morning_brief", kLater, {{"userId", "u"}}, Type::object},
    {"agent_post_meeting_actions", kLater, {{"userId", "u"}, {"meetingId", "m1"}}, Type::array},
    {"agent_smart_search", kLater, {{"userId", "u"}, {"query", "予算"}}, Type::object},
    // No language-model key here: the packs' runtime is not managed either.
    {"pack_marketing_execute", kLater, {{"userId", "u"}, {"action", {{"name", "x"}, {"params", nullptr}}}}, Type::object},
    {"pack_sales_execute", kLater, {{"userId", "u"}, {"action", {{"name", "x"}, {"params", nullptr}}}}, Type::object},
    {"pack_hr_execute", kLater, {{"userId", "u"}, {"action", {{"name", "x"}, {"params", nullptr}}}}, Type::object},
    {"pack_cs_execute", kLater, {{"userId", "u"}, {"action", {{"name", "x"}, {"params", nullptr}}}}, Type::object},
    {"pack_executive_execute", kLater, {{"userId", "u"}, {"action", {{"name", "x"}, {"params", nullptr}}}}, Type::object},
    {"pack_product_execute", kLater, {{"userId", "u"}, {"action", {{"name", "x"}, {"params", nullptr}}}}, Type::object},
    {"pack_alliance_execute", kLater, {{"userId", "u"}, {"action", {{"name", "x"}, {"params", nullptr}}}}, Type::object},
    {"pack_commerce_execute", kLater, {{"userId", "u"}, {"action", {{"name", "x"}, {"params", nullptr}}}}, Type::object},
    // Google Drive and Sheets: no OAuth client and no account here.
    {"gdrive_connect", kLater, json::object(), Type::string},
    {"gdrive_exchange_code", kLater, {{"code", "4/x"}}, Type::null},
    {"gdrive_list_folders", kLater, json::object(), Type::array},
    {"gdrive_upload_meeting", kLater, {{"meetingId", "m1"}}, Type::string},
    {"cmd_create_meeting_spreadsheet", kLater, {{"title", "議事録"}}, Type::string},
    {"cmd_append_meeting_rows", kLater, {{"sheetId", "s"}, {"range", "Sheet1!A1"}, {"values", {{"a"}}}}, Type::null},
    // The workflow cards: Notion, Anthropic and the Gmail draft (not in this build) are not there.
    {"workflow_execute_action_items", kLater, {{"meetingId", "m1"}}, Type::string},
    {"workflow_execute_decisions_to_db", kLater, {{"meetingId", "m1"}}, Type::string},
    {"workflow_execute_slack_share", kLater, {{"meetingId", "m1"}}, Type::string},
    {"workflow_execute_monthly_update", kLater, {{"meetingId", "m1"}, {"targetDocId", "d"}, {"filterSource", nullptr}},
     Type::string},
    {"workflow_execute_followup_email_draft", kLater, {{"meetingId", "m1"}}, Type::string},
    {"followup_create_gmail_draft", kLater, {{"meetingId", "m1"}}, Type::string},
};

bool same_shape(Type got, Type want) {
  auto number = [](Type t) { return t == Type::number_integer || t == Type::number_unsigned; };
  return got == want || (number(got) && number(want));
}

class CommandTableTest : public AppTest, public ::testing::WithParamInterface<CommandCase> {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    auto c = conn();
    insert_meeting_row(c, {.id = "m1", .title = "予算会議", .date = "2025-03-04T10:00:00+00:00",
                           .audio_path = data_.audio_file("m1")});
    insert_meeting_row(c, {.id = "m2", .title = "消す会議"});
    insert_meeting_row(c, {.id = "m-prev", .title = "週次定例"});
    insert_meeting_row(c, {.id = "m-trash", .title = "ごみ箱", .deleted_at = "2025-03-05T00:00:00+00:00"});
    exec(c,
         "UPDATE meetings SET user_notes = '持ち物', attendee_emails = 'k@oyama.co.jp' WHERE id = 'm1';"
         "INSERT INTO segments (id, meeting_id, speaker, start_sec, end_sec, text) "
         "VALUES (1, 'm1', '田中', 0, 4, '来期の予算を確認しました');"
         "INSERT INTO notes (id, meeting_id, model, summary, decisions, action_items, suggestions) "
         "VALUES ('n1', 'm1', 'test', '予算の確認', '[]', '[]', '[]');"
         "INSERT INTO dictionary (id, term) VALUES (1, 'Quil');"
         "INSERT INTO notes (id, meeting_id, action_items, raw_json) VALUES ('n-prev', 'm-prev', '[{\"task\":\"資料\"}]', "
         "'{\"summary\":\"前回\",\"action_items\":[{\"task\":\"資料\"}]}');"
         "INSERT INTO automation_rules (id, name, prompt, enabled) VALUES ('rule-1', '予算', '予算は?', 1);"
         "INSERT INTO automation_run_log (id, automation_rule_id, meeting_id, run_at, status) "
         "VALUES ('run-1', 'rule-1', 'm1', '2025-03-04T11:00:00+00:00', 'ok');"
         "INSERT INTO suggestions (id, suggestion_type, content, created_at) VALUES ('s1', 'pre_meeting', '前回の定例から1件', '2025-03-04T00:00:00+00:00');"
         "INSERT INTO insight_results (id, automation_rule_id, meeting_id, items_json, generated_at) "
         "VALUES ('ir1', 'rule-1', 'm1', '[\"予算は据え置き\"]', '2025-03-04T11:00:00+00:00');"
         "INSERT INTO dictionary (id, term, reading, source) VALUES (2, 'Quil', 'くいる', 'manual');"
         "INSERT INTO dictation_history (id, text) VALUES (1, '了解です。');"
         "INSERT INTO chat_sessions (id, title, created_at, updated_at) VALUES ('chat-1', '予算', '2025-03-04T00:00:00+00:00', '2025-03-04T00:00:00+00:00');"
         "INSERT INTO chat_messages (id, session_id, role, content, created_at) VALUES ('cm-1', 'chat-1', 'user', '予算は?', '2025-03-04T00:00:00+00:00');"
         "INSERT INTO preferences (key, value) VALUES ('meeting_detect_excluded', '[\"Zoom\"]');"
         "INSERT INTO action_items_tracker (id, meeting_id, meeting_title, assignee, task, deadline) "
         "VALUES ('a1', 'm1', '予算会議', '田中', '見積もり', '2000-01-01');"
         "INSERT INTO entities (id, name, entity_type, aliases) VALUES ('e1', '大山商事', 'company', '[\"大山\"]');"
         "INSERT INTO entity_mentions (entity_id, meeting_id) VALUES ('e1', 'm1');"
         "INSERT INTO knowledge_entries (id, source_type, title, content) VALUES ('k1', 'document', '予算.md', '予算表');"
         "INSERT INTO task_priority (action_item_id, ai_rank, user_rank, updated_at) VALUES ('a1', 0, 1, '2025-03-04');"
         "INSERT INTO goshuin (shrine_id, awarded_at) VALUES ('atsuta-jingu', '2025-03-04T10:00:00+00:00');"
         "INSERT INTO preferences (key, value) VALUES ('calendar_selected_ids', '[\"primary\"]');"
         "INSERT INTO calendar_event_optout (event_id, reason, decided_at) VALUES ('ev-1', NULL, '2025-03-05T00:00:00+00:00');"
         "INSERT INTO tags (id, name, created_at) VALUES ('t1', '定例', '2025-03-04T00:00:00+00:00');"
         "INSERT INTO meeting_tags (meeting_id, tag_id, source, created_at) VALUES ('m1', 't1', 'auto', '2025-03-04T00:00:00+00:00');");
    reward::seed_shrines(c);
    exec(c, "INSERT INTO byod_target_documents (id, user_id, workspace_id, notion_doc_id, notion_doc_type, title, url) "
            "VALUES ('doc-1', 'local', 'local', '0123456789abcdef0123456789abcdef', 'page', '開発ログ', "
            "'https://www.notion.so/0123456789abcdef0123456789abcdef');"
            "INSERT INTO byod_doc_sections (id, target_doc_id, block_id, level, title, position) "
            "VALUES ('sec-1', 'doc-1', '11112222333344445555666677778888', 1, '決定事項', 0);"
            "INSERT INTO byod_mapping_rules (id, target_doc_id, source_type, dest_section_id) "
            "VALUES ('map-1', 'doc-1', 'decision', 'sec-1');");
    exec(c, "INSERT INTO workspaces (id, name, owner_id) VALUES ('lw1', '営業部', 'u-owner');"
            "INSERT INTO workspace_members (workspace_id, user_id, role) VALUES ('lw1', 'u-owner', 'owner');"
            "INSERT INTO workspace_ip_allowlist (id, workspace_id, cidr) VALUES ('ip-1', 'lw1', '10.0.0.0/8');"
            "INSERT INTO automation_rules (id, name, prompt, enabled, action_type, action_config, workspace_rule_id) "
            "VALUES ('rule-mirror', '共有の通知', '', 0, 'webhook', '{\"url\":\"https://hooks.example.com/x\"}', 'wr-1');");
    ASSERT_TRUE(workflow::create_recurring_table(c));
    exec(c, "INSERT INTO recurring_workflow_patterns VALUES ('p1', '予算', 1, 0, '2025-03-04T00:00:00+00:00', "
            "'2025-03-04T00:00:00+00:00')");
  }
};

TEST_F(AppTest, TheTableHoldsExactlyTheseCommandsWithTheirKinds) {
  std::vector<std::string> expected;
  std::vector<CommandCase> all(std::begin(kCommands), std::end(kCommands));
  all.insert(all.end(), std::begin(kRefusing), std::end(kRefusing));
  for (const auto& c : all) {
    expected.push_back(c.name);
    const auto* command = app_.commands().find(c.name);
    ASSERT_NE(command, nullptr) << c.name;
    EXPECT_EQ(command->kind, c.kind) << c.name;
  }
  // The window commands and the shell's plug-in commands are the window
  // shell's own; they have their tests under tests/shell.
  const std::vector<std::string> shell_commands = {
      "hide_floating_bar", "open_main_window",    "open_settings", "open_system_keyboard_settings",
      "show_floating_bar", "show_floating_window", "toggle_pause", "show_recording_panel", "hide_recording_panel",
      "recording_panel_snap", "hide_tray_popup", "recording_panel_begin_drag", "recording_panel_place"};
  for (const auto& name : shell_commands) EXPECT_NE(app_.commands().find(name), nullptr) << name;
  // Only window work answered at once runs on the main thread; the stub
  // toggle_pause touches nothing.
  for (const auto& name : app_.commands().names()) {
    bool window_work = name != "toggle_pause" &&
                       std::find(shell_commands.begin(), shell_commands.end(), name) != shell_commands.end();
    EXPECT_EQ(app_.commands().find(name)->runs_on_main(), window_work) << name;
  }
  std::vector<std::string> served;
  for (const auto& name : app_.commands().names()) {
    bool shell_own = name.starts_with("plugin:") ||
                     std::find(shell_commands.begin(), shell_commands.end(), name) != shell_commands.end();
    if (!shell_own) served.push_back(name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(served, expected);
  EXPECT_EQ(expected.size(), 502u);
  // Registering twice is refused as a whole.
  shell::CommandTable again;
  register_all_commands(again);
  EXPECT_THROW(register_all_commands(again), std::logic_error);
}

TEST_P(CommandTableTest, AnswersWithItsShape) {
  const CommandCase& c = GetParam();
  Answer answer = dispatch(c.name, c.args);
  ASSERT_TRUE(answer.served);
  ASSERT_TRUE(answer.reply.has_value());
  const Reply& reply = *answer.reply;
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_TRUE(same_shape(reply->type(), c.shape)) << reply->dump();
  // None of them must touch windows, so none runs on the caller's thread.
  EXPECT_TRUE(answer.from_task);
  if (reply->is_array() && std::string_view(c.name) != "cmd_get_audit_log" &&
      std::string_view(c.name) != "list_video_recordings" && std::string_view(c.name) != "get_ocr_speaker_candidates" &&
      std::string_view(c.name) != "notes_email_recipients_get" && std::string_view(c.name) != "ip_image_lookup") {
    EXPECT_FALSE(reply->empty()) << "the seeded store gives every list an entry";
  }
}

TEST_F(CommandTableTest, RefusingCommandsAnswerWithATextFromTheirKind) {
  for (const auto& c : kRefusing) {
    Answer answer = dispatch(c.name, c.args);
    ASSERT_TRUE(answer.served && answer.reply.has_value()) << c.name;
    ASSERT_FALSE(answer.reply->has_value()) << c.name;
    EXPECT_FALSE(answer.reply->error().empty()) << c.name;
    EXPECT_TRUE(answer.from_task) << c.name;  // none of them touches windows
  }
  EXPECT_EQ(dispatch("asr_transcribe", {{"audio", {1}}}).reply->error(),
            "invalid args `sampleRate` for command `asr_transcribe`: command asr_transcribe missing required key sampleRate");
  EXPECT_EQ(dispatch("asr_download_model", json::object()).reply->error(), "Whisper feature not enabled in this build");
  EXPECT_EQ(dispatch("toggle_recording", json::object()).reply->error(), "CaptureManagerState not managed");
}

TEST_F(AppTest, VoiceActivityCommandsDriveTheOneOrchestrator) {
  auto& orchestrator = app_.manage_new<audio::VadOrchestratorState>(60, audio::EventChannel::Sender{});
  struct Step {
    const char* command;
    json answer;
  };
  for (const auto& [command, answer] : std::vector<Step>{{"vad_get_state", "Idle"},
                                                         {"vad_cancel_countdown", nullptr},  // nothing counts down
                                                         {"vad_arm", nullptr},
                                                         {"vad_get_state", "Armed"},
                                                         {"vad_stop", nullptr},
                                                         {"vad_get_state", "ReArmed"},
                                                         {"vad_cancel_re_arm", nullptr},
                                                         {"vad_get_state", "Idle"}}) {
    auto reply = call(command);
    ASSERT_TRUE(reply.has_value()) << command << ": " << reply.error();
    EXPECT_EQ(*reply, answer) << command;
  }
  quil::testing::break_lock(orchestrator);
  for (const char* command : {"vad_arm", "vad_stop", "vad_get_state", "vad_cancel_re_arm", "vad_cancel_countdown"}) {
    EXPECT_EQ(call(command).error(), std::string(command) + " lock error: poisoned lock: another task failed inside");
  }
}

INSTANTIATE_TEST_SUITE_P(Every, CommandTableTest, ::testing::ValuesIn(kCommands),
                         [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quil::app::testing
