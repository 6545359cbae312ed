// Every registered command, called once with valid arguments against a
// seeded store: each answers a value of the expected shape, or refuses with
// a text, off the caller's thread, and a command that declares it touches
// nothing leaves the store as it was. What each answer means is tested with
// its module; the lane and touches of every command are in docs/commands.md,
// which command_reference_test.cpp checks against the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "app/modules.hpp"
#include "app_fixture.hpp"
#include "reward/shrines.hpp"
#include "workflow/recurring.hpp"

namespace quil::app::testing {
namespace {

using quil::testing::exec;
using quil::testing::insert_meeting_row;
using Type = nlohmann::json::value_t;

struct CommandCase {
  const char* name;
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
    {"delete_meeting", {{"meetingId", "m2"}}, Type::null},
    {"generate_webhook_secret", json::object(), Type::string},
    {"list_automation_runs", {{"limit", 10}}, Type::array},
    {"run_automation_retroactive", {{"ruleId", "no-rule"}, {"meetingIds", json::array()}}, Type::object},
    // Screen recording (no video folder in the seeded store)
    {"is_screen_recording", json::object(), Type::boolean},
    {"check_screen_recording_permission", json::object(), Type::boolean},
    {"open_screen_recording_settings", json::object(), Type::null},
    {"list_video_recordings", json::object(), Type::array},
    {"get_video_storage_bytes", json::object(), Type::number_unsigned},
    // Meeting videos across their local and cloud copies ("m1" has none).
    {"get_video_info", {{"meetingId", "m1"}}, Type::null},
    {"get_video_state", {{"meetingId", "m1"}}, Type::object},
    {"upload_video", {{"meetingId", "m1"}}, Type::null},
    {"delete_video", {{"meetingId", "m1"}}, Type::null},
    {"get_ocr_speaker_candidates", {{"meetingId", "m1"}}, Type::array},
    {"delete_meetings", {{"meetingIds", {"m2"}}}, Type::null},
    {"get_meeting", {{"meetingId", "m1"}}, Type::object},
    {"get_meeting_attendee_photos", {{"meetingIds", {"m1"}}}, Type::object},
    {"get_meeting_audio_path", {{"meetingId", "m1"}}, Type::string},
    {"get_meetings", json::object(), Type::array},
    {"get_notes_for_meeting", {{"meetingId", "m1"}}, Type::object},
    {"get_segments_for_meeting", {{"meetingId", "m1"}}, Type::array},
    {"get_user_notes", {{"meetingId", "m1"}}, Type::string},
    {"get_user_profile_cmd", json::object(), Type::null},
    {"importance_monthly_report", {{"month", "2025-03"}}, Type::object},
    {"list_deleted_meetings", json::object(), Type::array},
    {"restore_meetings", {{"meetingIds", {"m-trash"}}}, Type::number_integer},
    {"search", {{"query", "予算"}}, Type::array},
    {"search_for_meeting", {{"meetingId", "m1"}, {"query", "予算"}, {"limit", 2}}, Type::array},
    {"set_user_notes", {{"meetingId", "m1"}, {"notes", "メモ"}}, Type::null},
    {"update_meeting_title_cmd", {{"meetingId", "m1"}, {"title", "新しい題"}}, Type::null},
    {"update_note_field", {{"meetingId", "m1"}, {"field", "summary"}, {"value", "要約"}}, Type::null},
    {"update_segment", {{"segmentId", 1}, {"newText", "直した文"}}, Type::null},
    {"permanently_delete_meetings", {{"meetingIds", {"m2"}}}, Type::null},
    // Core services and platform layer
    {"add_replacement", {{"trigger", "くいる"}, {"replacement", "Quil"}}, Type::number_integer},
    {"check_compliance_status", json::object(), Type::object},
    {"cleanup_old_audio_cmd", json::object(), Type::object},
    {"cmd_export_audit_log", {{"format", "csv"}, {"action", "settings_changed"}}, Type::string},
    {"cmd_get_audit_log", {{"limit", 10}, {"offset", 0}}, Type::array},
    {"cmd_get_template", {{"id", "weekly_standup"}}, Type::object},
    {"cmd_list_templates", json::object(), Type::array},
    {"delete_replacement", {{"id", 1}}, Type::null},
    {"enable_encryption", json::object(), Type::null},
    {"get_api_key_status", {{"name", "openai_api_key"}}, Type::boolean},
    {"delete_api_key", {{"name", "soniox_api_key"}}, Type::null},
    {"test_api_key", {{"name", "openai_api_key"}}, Type::object},  // no key here: asks no service
    {"get_device_id", json::object(), Type::string},
    // Device sync (nobody signed in here: an empty report)
    {"sync_now", json::object(), Type::object},
    // Every share of the batch fails (nobody signed in) and is counted.
    {"team_share_backfill_all", {{"workspaceId", "w1"}}, Type::object},
    {"get_sync_status", json::object(), Type::object},
    {"get_pending_sync_count", json::object(), Type::number_integer},
    {"export_sync_key", json::object(), Type::string},
    {"import_sync_key", {{"keyB64", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}}, Type::null},
    {"get_encryption_status", json::object(), Type::object},
    {"get_instructions", json::object(), Type::string},
    {"get_mcp_connector_config", json::object(), Type::object},
    {"get_preferences", json::object(), Type::object},
    {"get_replacements", json::object(), Type::array},
    {"get_security_policy", json::object(), Type::object},
    {"health_check", json::object(), Type::object},
    {"is_encryption_enabled", json::object(), Type::boolean},
    {"set_api_key", {{"name", "openai_api_key"}, {"value", "sk-test"}}, Type::null},
    {"set_instructions", {{"instructions", "箇条書きで"}}, Type::null},
    {"submit_autorecord_consent", {{"accept", true}}, Type::object},
    {"update_preference", {{"key", "audio_retention_days"}, {"value", "14"}}, Type::object},
    {"update_security_policy", {{"policy", kPolicy}}, Type::object},
    {"send_feedback", {{"feedbackType", "bug"}, {"message", "録音が止まりません"}}, Type::null},
    {"get_crash_notice", json::object(), Type::null},
    // Audio capture
    {"get_system_audio_enabled", json::object(), Type::boolean},
    {"set_system_audio_enabled", {{"enabled", true}}, Type::null},
    {"is_system_audio_capturing", json::object(), Type::boolean},
    {"open_mic_settings", json::object(), Type::null},
    {"is_capturing", json::object(), Type::boolean},
    {"start_capture", json::object(), Type::null},
    {"stop_capture", json::object(), Type::null},
    {"auto_stop_optout_set", {{"meetingKey", "evt-1"}, {"alwaysManual", true}}, Type::null},
    {"auto_stop_optout_is_set", {{"meetingKey", "evt-1"}}, Type::boolean},
    {"auto_stop_optout_clear", {{"meetingKey", "evt-1"}}, Type::null},
    {"auto_record_silence_timeout_get", json::object(), Type::number_integer},
    {"auto_record_silence_timeout_set", {{"value", 120}}, Type::null},
    {"check_system_audio_available", json::object(), Type::boolean},
    {"check_system_audio_permission", json::object(), Type::boolean},
    {"virtual_mic_start", json::object(), Type::null},
    {"virtual_mic_stop", json::object(), Type::null},
    {"virtual_mic_is_running", json::object(), Type::boolean},
    {"translation_bidirectional_status", json::object(), Type::object},
    {"rt_translate_stop", json::object(), Type::null},
    {"rt_translate_status", json::object(), Type::object},
    {"virtual_mic_auto_enabled_get", json::object(), Type::boolean},
    {"virtual_mic_auto_enabled_set", {{"enabled", false}}, Type::null},
    {"get_virtual_mic_enabled", json::object(), Type::boolean},
    {"get_api_key_storage", json::object(), Type::object},
    // Speech recognition
    {"add_dictionary_term", {{"term", "Kubernetes"}}, Type::number_integer},
    {"get_dictionary_terms", json::object(), Type::array},
    {"remove_dictionary_term", {{"id", 1}}, Type::null},
    // Voice typing
    {"format_voice_text", {{"text", "了解です"}}, Type::string},
    {"add_dictionary_entry", {{"reading", "くいる"}, {"term", "Quil"}}, Type::null},
    {"delete_dictionary_entry", {{"reading", "くいる"}}, Type::null},
    {"list_dictionary_entries", json::object(), Type::array},
    {"add_calendar_names_to_dictionary", {{"names", {"Tanaka"}}}, Type::number_unsigned},
    {"get_dictionary_suggestions", {{"localText", "会義"}, {"llmText", "会議"}}, Type::array},
    {"get_asr_mode", json::object(), Type::string},
    {"set_asr_mode", {{"mode", "auto"}}, Type::null},
    {"get_asr_language", json::object(), Type::string},
    {"set_asr_language", {{"languageCode", "ja"}}, Type::null},
    {"get_nc_enabled", json::object(), Type::boolean},
    {"set_nc_enabled", {{"enabled", true}}, Type::null},
    {"get_output_style", json::object(), Type::string},
    {"set_output_style", {{"style", "natural"}}, Type::null},
    {"get_type_mode_style", json::object(), Type::string},
    {"set_type_mode_style", {{"style", "HoldToTalk"}}, Type::null},
    {"get_voice_typing_mode", json::object(), Type::string},
    {"set_voice_typing_mode", {{"mode", "balance"}}, Type::null},
    {"get_voice_output_language", json::object(), Type::string},
    {"set_voice_output_language", {{"language", "off"}}, Type::null},
    {"get_voice_isolation", json::object(), Type::boolean},
    {"set_voice_isolation", {{"enabled", false}}, Type::null},
    {"get_type_mode_polish", json::object(), Type::boolean},
    {"set_type_mode_polish", {{"enabled", true}}, Type::null},
    {"get_markdown_enabled", json::object(), Type::boolean},
    {"set_markdown_enabled", {{"enabled", false}}, Type::null},
    {"get_screen_context", json::object(), Type::boolean},
    {"set_screen_context", {{"enabled", false}}, Type::null},
    {"set_virtual_mic_enabled", {{"enabled", true}}, Type::null},
    {"get_whisper_mode", json::object(), Type::boolean},
    {"set_whisper_mode", {{"enabled", false}}, Type::null},
    {"is_type_mode_active", json::object(), Type::boolean},
    {"is_voice_ask_active", json::object(), Type::boolean},
    {"type_mode_status", json::object(), Type::boolean},
    {"start_voice_typing", json::object(), Type::null},
    {"test_network_latency", json::object(), Type::array},
    {"get_dictation_history", json::object(), Type::array},
    {"get_dictation_stats", json::object(), Type::object},
    {"delete_dictation", {{"id", 1}}, Type::null},
    {"clear_dictation_history", json::object(), Type::null},
    {"get_voice_enrolled", json::object(), Type::boolean},
    {"delete_voice_enrollment", json::object(), Type::null},
    {"asr_model_available", json::object(), Type::boolean},
    {"asr_benchmark", json::object(), Type::object},
    {"asr_recommended_mode", json::object(), Type::string},
    {"scribe_has_key", json::object(), Type::boolean},
    // Calendar: settings, opt-outs and the event running now (no Google
    // account is connected here, so nothing is asked of Google)
    {"calendar_selected_ids_set", {{"values", {"primary"}}}, Type::null},
    {"calendar_selected_ids_get", json::object(), Type::array},
    {"calendar_sensitive_regex_set", {{"value", "人事|評価"}}, Type::null},
    {"calendar_sensitive_regex_get", json::object(), Type::string},
    {"calendar_default_behavior_set", {{"value", "always"}}, Type::null},
    {"calendar_default_behavior_get", json::object(), Type::string},
    {"calendar_optout_ids", {{"eventIds", {"ev-1"}}}, Type::array},
    {"calendar_set_optout", {{"eventId", "ev-1"}, {"optout", true}}, Type::null},
    {"calendar_get_active_event", json::object(), Type::null},
    // Post-recording pipeline
    {"update_speaker_name", {{"meetingId", "m1"}, {"oldName", "田中"}, {"newName", "田中一郎"}}, Type::number_unsigned},
    {"update_segment_speaker", {{"segmentId", 1}, {"newName", "佐藤"}}, Type::null},
    {"list_known_speaker_names", json::object(), Type::array},
    {"get_processing_state", {{"meetingId", "m1"}}, Type::object},
    // Account session
    {"get_session", json::object(), Type::null},
    {"set_session", {{"session", kSession}}, Type::null},
    {"persist_session_durable", {{"session", kSession}}, Type::null},
    {"load_session_durable", json::object(), Type::null},
    {"clear_session_durable", json::object(), Type::null},
    {"initialize_user", {{"userId", "u-1"}, {"email", "a@example.com"}}, Type::null},
    // Meeting detection
    {"meeting_detect_known_targets", json::object(), Type::array},
    {"meeting_detect_excluded_get", json::object(), Type::array},
    {"meeting_detect_excluded_set", {{"values", {"Firefox"}}}, Type::null},
    {"meeting_detect_decline_event", {{"eventId", "ev-1"}}, Type::null},
    {"start_app_monitor", json::object(), Type::null},
    {"is_meeting_app_running", json::object(), Type::boolean},
    // Updates and the tray
    {"cmd_app_version", json::object(), Type::string},
    {"get_tray_status", json::object(), Type::object},
    // Action items, digests and rewards
    {"get_action_items", json::object(), Type::array},
    {"get_meeting_action_items", {{"meetingId", "m1"}}, Type::array},
    {"get_action_items_by_company", {{"entityId", "e1"}}, Type::array},
    // People and companies
    {"cmd_get_top_entities", {{"limit", 5}}, Type::array},
    {"cmd_get_meeting_entities", {{"meetingId", "m1"}}, Type::array},
    {"cmd_get_meeting_ids_for_entity", {{"entityId", "e1"}}, Type::array},
    {"cmd_get_entity_aliases", {{"entityId", "e1"}}, Type::array},
    {"cmd_add_entity_alias", {{"entityId", "e1"}, {"alias", "オオヤマ"}}, Type::null},
    {"cmd_remove_entity_alias", {{"entityId", "e1"}, {"alias", "オオヤマ"}}, Type::null},
    {"cmd_merge_entities", {{"primaryId", "e1"}, {"secondaryId", "e1"}}, Type::null},
    {"cmd_get_company_domains", {{"entityId", "e1"}}, Type::array},
    // Asking about meetings and the saved conversations
    {"ask_quil", {{"query", "  "}, {"history", json::array()}}, Type::object},
    {"chat_create_session", {{"title", "予算"}}, Type::string},
    {"chat_list_sessions", json::object(), Type::array},
    {"chat_get_messages", {{"sessionId", "chat-1"}}, Type::array},
    {"chat_delete_session", {{"sessionId", "s"}}, Type::null},
    // Knowledge base, correction learning and the dashboard
    {"upload_document", {{"filename", "仕様.md"}, {"content", "予算の仕様"}}, Type::string},
    {"search_knowledge", {{"query", "予算"}}, Type::array},
    {"ask_question", {{"question", "予算"}}, Type::string},
    {"cmd_record_correction",
     {{"id", "c1"}, {"meetingId", "m1"}, {"field", "term"}, {"original", "くいる"}, {"corrected", "Quil"}}, Type::null},
    {"cmd_get_correction_rate", {{"userId", "u-1"}}, Type::number_float},
    {"get_analytics_report", json::object(), Type::object},
    {"get_meeting_trends", json::object(), Type::object},
    {"get_action_items_by_assignee", {{"assignee", "田中"}}, Type::array},
    {"get_overdue_action_items", json::object(), Type::array},
    {"create_action_item", {{"task", "資料作成"}}, Type::string},
    {"update_action_item", {{"id", "a1"}, {"task", "見積もり"}, {"assignee", "田中"}, {"priority", "high"}}, Type::null},
    {"mark_action_item_done", {{"id", "a1"}, {"done", true}}, Type::null},
    {"set_action_scheduled", {{"id", "a1"}, {"scheduledAt", "2025-03-05T09:00"}}, Type::null},
    {"update_action_meta", {{"id", "a1"}, {"description", "説明"}, {"subtasks", {{{"title", "下書き"}, {"done", false}}}}}, Type::null},
    {"delete_action_item", {{"id", "a1"}}, Type::null},
    {"prioritize_today_actions", json::object(), Type::null},
    {"get_task_priorities", json::object(), Type::array},
    {"get_task_user_ranks", json::object(), Type::array},
    {"set_task_user_rank", {{"actionItemId", "a1"}, {"rank", 1}}, Type::null},
    {"get_companion", json::object(), Type::object},
    {"set_companion_kind", {{"kind", "koma"}}, Type::object},
    {"get_pilgrimage_state", json::object(), Type::object},
    {"get_shrines", json::object(), Type::array},
    {"get_goshuin", json::object(), Type::array},
    {"set_goshuin_photo", {{"shrineId", "ise-jingu"}, {"photoPath", "/etc/passwd"}}, Type::null},
    {"award_task_completion", {{"actionItemId", "a1"}}, Type::object},
    // Hotkeys (no desktop here: nothing is grabbed)
    {"update_hotkey", {{"target", "paste_last"}, {"accelerator", "Command+Control+B"}}, Type::object},
    {"get_hotkey_config", json::object(), Type::object},
    {"is_capture_mode_active", json::object(), Type::boolean},
    {"get_cmd_hold_binding", json::object(), Type::object},
    {"set_cmd_hold_binding", {{"side", "off"}, {"action", "type_mode"}}, Type::null},
    {"get_cmd_hold_side", json::object(), Type::string},
    {"set_cmd_hold_side", {{"side", "left"}}, Type::null},
    {"set_cmd_key_paused", {{"paused", false}}, Type::null},
    {"check_accessibility_permission", json::object(), Type::boolean},
    {"request_accessibility_permission", json::object(), Type::boolean},
    // Google accounts (none linked)
    {"google_calendar_status", json::object(), Type::object},
    {"google_calendar_disable_gmail", {{"email", "a@example.com"}}, Type::object},
    {"google_calendar_disconnect", {{"email", "a@example.com"}}, Type::object},
    // The local workspace administration (one workspace with its owner and
    // one allowed range seeded); a mirrored webhook rule waits for approval.
    {"team_list_local_rule_links", json::object(), Type::array},
    {"automation_pending_approvals", json::object(), Type::array},
    // Insights and the decision log (one rule and one result seeded)
    {"get_automation_rules", json::object(), Type::array},
    {"toggle_automation_rule", {{"id", "rule-1"}, {"enabled", false}}, Type::null},
    {"upsert_automation_rule",
     {{"rule", {{"id", ""}, {"name", "予算"}, {"prompt", "予算は?"}, {"meeting_type_filter", ""}, {"enabled", true}}}},
     Type::string},
    {"get_insight_results", json::object(), Type::array},
    {"decision_log_list_all", json::object(), Type::object},
    {"decision_log_stats", json::object(), Type::object},
    {"decision_log_detect_conflicts", json::object(), Type::object},
    {"generate_pre_meeting_suggestions", {{"meetingTitle", "定例"}, {"participants", json::array()}}, Type::array},
    {"get_suggestions", json::object(), Type::array},
    {"dismiss_suggestion", {{"id", "s1"}}, Type::null},
    // Tags, export and import
    {"get_tags", json::object(), Type::array},
    {"create_tag", {{"name", "新しいタグ"}}, Type::object},
    {"delete_tag", {{"tagId", "t-none"}}, Type::null},
    {"get_tags_for_meeting", {{"meetingId", "m1"}}, Type::array},
    {"set_meeting_tags", {{"meetingId", "m1"}, {"tagIds", {"t1"}}}, Type::array},
    {"remove_meeting_tag", {{"meetingId", "m1"}, {"tagId", "t-none"}}, Type::array},
    {"set_meeting_tags_bulk", {{"meetingIds", {"m1"}}, {"tagIds", {"t1"}}}, Type::object},
    {"get_meeting_ids_by_tag", {{"tagName", "定例"}}, Type::array},
    {"share_meeting_link", {{"meetingId", "m1"}}, Type::string},
    {"import_recording", {{"paths", {"/nowhere/a.mp3"}}}, Type::array},
    // Notion settings
    {"notion_status", json::object(), Type::object},
    {"notion_disconnect", json::object(), Type::null},
    {"notion_save_database", {{"databaseId", "0123456789abcdef0123456789abcdef"}, {"databaseName", "議事録"}}, Type::null},
    {"notion_auto_post_action_items_get", json::object(), Type::boolean},
    {"notion_auto_post_action_items_set", {{"value", true}}, Type::null},
    // Living documents: the registry, its scanned sections and mapping rules.
    {"notion_register_target_doc",
     {{"doc", {{"id", "0123456789abcdef0123456789abcdee"}, {"doc_type", "page"}, {"title", "開発ログ"},
               {"url", "https://www.notion.so/0123456789abcdef0123456789abcdee"}}}},
     Type::string},
    {"notion_list_target_docs", json::object(), Type::array},
    {"notion_list_doc_sections", {{"targetDocId", "doc-1"}}, Type::array},
    {"notion_clear_doc_sections", {{"targetDocId", "doc-1"}}, Type::number_unsigned},
    {"notion_list_mapping_rules", {{"targetDocId", "doc-1"}}, Type::array},
    {"notion_save_mapping_rules",
     {{"targetDocId", "doc-1"},
      {"rules", {{{"source_type", "progress"}, {"dest_kind", "section"}, {"dest_id", "sec-1"}, {"reason", "進捗"}}}}},
     Type::array},
    {"notion_unregister_target_doc", {{"id", "doc-1"}}, Type::null},
    // Linear, HubSpot and Salesforce settings (nothing stored here)
    {"linear_status", json::object(), Type::object},
    {"linear_disconnect", json::object(), Type::null},
    {"hubspot_status", json::object(), Type::object},
    {"hubspot_disconnect", json::object(), Type::null},
    {"salesforce_status", json::object(), Type::object},
    {"salesforce_disconnect", json::object(), Type::null},
    // Slack and the notes e-mail
    {"slack_status", json::object(), Type::object},
    {"slack_disconnect", json::object(), Type::null},
    {"notes_email_enabled_get", json::object(), Type::boolean},
    {"notes_email_enabled_set", {{"value", true}}, Type::null},
    {"notes_email_recipients_get", json::object(), Type::array},
    {"notes_email_recipients_set", {{"values", {"a@example.com"}}}, Type::null},
    // Google Drive settings (nothing connected)
    {"gdrive_status", json::object(), Type::object},
    {"gdrive_save_folder", {{"folderId", "folder-1"}, {"folderName", "議事録"}}, Type::null},
    {"gdrive_disconnect", json::object(), Type::null},
    // The portfolio tools that need no store.
    {"compute_opportunity_manual", {{"inputs", {{"mal_members", 1}, {"rights", "single"}, {"timing", "during"}}}},
     Type::object},
    {"decompose_ip_actions", {{"ipId", "x"}}, Type::object},
    {"compute_benchmark_comparison", {{"targetId", "x"}}, Type::object},
    {"generate_executive_export",
     {{"req", {{"ip_ids", json::array()}, {"period_days", 1}, {"reader", "executive"}, {"format", "ppt"}}}}, Type::object},
    // The follow-up cards of m-prev (its notes record is whole), the invitation
    // of m1's next meeting, and the recurring patterns (one is seeded).
    {"workflow_get_cards_for_meeting", {{"meetingId", "m-prev"}}, Type::array},
    {"workflow_build_ics", {{"meetingId", "m1"}}, Type::string},
    {"recurring_check_pattern", {{"meetingTitle", "予算会議"}, {"participants", json::array()}, {"cardKinds", {"action_items"}}},
     Type::object},
    {"recurring_record_approval",
     {{"payload", {{"meeting_title", "予算会議"}, {"participants", json::array()}, {"card_kinds", {"action_items"}}}}},
     Type::object},
    {"recurring_record_rejection",
     {{"meetingTitle", "予算会議"}, {"participants", json::array()}, {"cardKinds", {"action_items"}}}, Type::null},
    {"recurring_set_auto_approve", {{"patternHash", "p1"}, {"enabled", true}}, Type::null},
    {"recurring_delete_pattern", {{"patternHash", "p1"}}, Type::null},
    {"recurring_list_active", json::object(), Type::array},
    // Analysis packs: the fixed lists of packs, verticals and actions.
    {"pack_available_packs", json::object(), Type::array},
    {"pack_available_verticals", json::object(), Type::array},
    // Cover images of titles: no title, no catalogue asked.
    {"ip_image_lookup", {{"titles", json::array()}}, Type::array},
    {"pack_marketing_actions", json::object(), Type::array},
    {"pack_sales_actions", json::object(), Type::array},
    {"pack_hr_actions", json::object(), Type::array},
    {"pack_cs_actions", json::object(), Type::array},
    {"pack_executive_actions", json::object(), Type::array},
    {"pack_product_actions", json::object(), Type::array},
    {"pack_alliance_actions", json::object(), Type::array},
    {"pack_commerce_actions", json::object(), Type::array},
};

// Commands whose every answer here is a refusal: on-device recognition is
// not built in, no WAV or key is set up for the batch service, no
// capture manager or audio system runs for the recording and microphone
// commands, and no playback for the playback commands (the seeded audio
// file is no real WAV).
const CommandCase kRefusing[] = {
    // No language-model key here: the runtime that holds the store's path
    // for the portfolio and benchmark commands is not managed.
    {"compute_ip_health", {{"inputs", json::array()}}, Type::string},
    {"ip_metrics_diff", {{"userId", "u"}, {"ipId", "x"}, {"days", 7}}, Type::string},
    {"list_benchmark_events", json::object(), Type::string},
    {"benchmark_event_count", json::object(), Type::string},
    {"import_benchmark_csv", json::object(), Type::string},
    {"list_unvalidated_events", json::object(), Type::string},
    {"record_event_validation", {{"eventId", 1}, {"status", "valid"}}, Type::string},
    {"delete_unverifiable_events", {{"statusIn", {"mismatch"}}}, Type::string},
    {"extract_benchmark_patterns", json::object(), Type::string},
    {"generate_summaries_rule", json::object(), Type::string},
    {"generate_summaries_llm", json::object(), Type::string},
    {"analyze_benchmark", {{"targetIp", "x"}, {"targetStatus", "s"}}, Type::string},
    {"refresh_event_metrics", json::object(), Type::string},
    {"crawl_historical_sns", json::object(), Type::string},
    {"list_benchmark_sns_signals", json::object(), Type::string},
    // The Sentinel's and the title tracker's commands take the store's path from it too.
    {"sentinel_add_watch", {{"userId", "local"}, {"vertical", "anime-ip"}, {"topic", "t"}}, Type::string},
    {"sentinel_bulk_add_watches", {{"userId", "local"}, {"vertical", "anime-ip"}, {"topics", {"t"}}}, Type::string},
    {"sentinel_list_watches", {{"userId", "local"}}, Type::string},
    {"sentinel_toggle_watch", {{"watchId", 1}, {"enabled", false}}, Type::string},
    {"sentinel_remove_watch", {{"watchId", 1}}, Type::string},
    {"sentinel_recent_signals", {{"userId", "local"}}, Type::string},
    {"sentinel_classified_signals", {{"userId", "local"}}, Type::string},
    {"sentinel_bootstrap_benchmark_watches", {{"userId", "local"}}, Type::string},
    {"sentinel_run_now", {{"userId", "local"}}, Type::string},
    {"animeip_crawl_now", json::object(), Type::string},
    {"aggregate_buzz_from_sentinel", {{"userId", "local"}, {"ipId", "x"}, {"topic", "t"}}, Type::string},
    {"record_buzz_metric", {{"userId", "local"}, {"metric", json::array({"x", "s", "d", 1, nullptr, nullptr})}}, Type::string},
    {"list_buzz_metrics", {{"userId", "local"}, {"ipId", "x"}, {"fromDate", "a"}, {"toDate", "b"}}, Type::string},
    {"add_timeline_event", {{"userId", "local"}, {"event", {{"ip_id", "x"}, {"event_type", "other"}, {"title", "t"}, {"event_date", "d"}}}}, Type::string},
    {"list_timeline_events", {{"userId", "local"}, {"ipId", "x"}, {"fromDate", "a"}, {"toDate", "b"}}, Type::string},
    // A local workspace is shown to a signed-in member only; nobody is signed in here.
    {"get_workspace", {{"id", "lw1"}}, Type::string},
    {"cmd_list_members", {{"workspaceId", "lw1"}}, Type::string},
    {"cmd_list_workspace_ip_allowlist", {{"workspaceId", "lw1"}}, Type::string},
    // A name that is no plain file name is refused before anything is written.
    {"save_export_text", {{"filename", ""}, {"content", "x"}}, Type::string},
    {"save_export_binary", {{"filename", "a/b"}, {"content", {1, 2}}}, Type::string},
    // A loopback receiver is refused before anything is sent; Notion has no token here.
    {"automation_test_webhook", {{"url", "http://127.0.0.1:9/hook"}, {"secret", "s"}}, Type::string},
    {"notion_export_meeting", {{"meetingId", "m1"}}, Type::string},
    {"notion_post_action_items", {{"meetingId", "m1"}}, Type::string},
    {"notion_connect", {{"token", "  "}}, Type::string},  // refused before any request
    {"notion_test_connection", json::object(), Type::string},
    {"notion_search_docs", {{"query", "開発"}}, Type::string},
    {"notion_scan_structure", {{"targetDocId", "no-doc"}}, Type::string},
    {"notion_parse_mapping", {{"targetDocId", "no-doc"}, {"instruction", "決定事項は決定ログへ"}}, Type::string},
    {"notion_append_to_section", {{"targetDocId", "no-doc"}, {"sectionId", "s"}, {"items", {"進捗"}}},
     Type::string},
    // The work tools: blank input is refused before any request, and nothing is connected here.
    {"linear_connect", {{"apiKey", "  "}}, Type::string},
    {"linear_test", json::object(), Type::string},
    {"linear_list_teams", json::object(), Type::string},
    {"linear_send_action_item", {{"itemId", "no-item"}}, Type::string},
    {"hubspot_connect", {{"token", " "}}, Type::string},
    // The market signal sources: a source id of none of them is refused before any request.
    {"signals_search_source", {{"source", "no-source"}, {"topic", "x"}}, Type::string},
    // A title's signals: a negative age is refused before the cache or any source is asked.
    {"signals_for_title", {{"title", "x"}, {"maxAgeSecs", -1}}, Type::string},
    {"hubspot_test", json::object(), Type::string},
    {"salesforce_connect", {{"instanceUrl", ""}, {"consumerKey", ""}, {"consumerSecret", ""}}, Type::string},
    {"salesforce_test", json::object(), Type::string},
    // No webhook here; addresses are refused before any request; nobody is signed in.
    {"slack_connect", {{"webhookUrl", "  "}}, Type::string},
    {"slack_test", json::object(), Type::string},
    {"slack_post_meeting", {{"meetingId", "m1"}}, Type::string},
    {"slack_post_markdown", {{"webhookUrl", "http://127.0.0.1:9/x"}, {"markdown", "x"}}, Type::string},
    {"notes_email_configured_check", json::object(), Type::string},
    {"rag_hybrid_search", {{"query", "予算"}}, Type::string},  // no embedding key here
    {"chat_save_message", {{"sessionId", "no-session"}, {"role", "user"}, {"content", "x"}}, Type::string},
    {"translation_start_bidirectional",
     {{"userId", "u"}, {"userLang", "ja"}, {"counterpartLang", "en"}, {"listenerSource", "system"}}, Type::string},
    {"translation_stop_bidirectional", json::object(), Type::string},
    {"rt_translate_start", {{"source", "ja"}, {"target", "en"}}, Type::string},
    // m1's notes row holds no whole-notes JSON; no save dialog chose a path.
    {"export_meeting_json", {{"meetingId", "m1"}}, Type::string},
    {"export_meeting_markdown", {{"meetingId", "m1"}}, Type::string},
    {"export_meeting_to_file", {{"meetingId", "m1"}, {"format", "json"}, {"destPath", "/tmp/x.json"}}, Type::string},
    {"share_meeting_email", {{"meetingId", "m1"}, {"to", "a@example.com"}}, Type::string},
    {"share_meeting_clipboard", {{"meetingId", "m1"}}, Type::string},
    {"import_pasted_text", {{"text", "短い"}}, Type::string},
    // Team sharing: nobody signed in to a configured backend here.
    {"team_share_meeting", {{"meetingId", "m1"}, {"workspaceId", "w1"}}, Type::string},
    {"team_search", {{"workspaceId", "w1"}, {"query", "予算"}}, Type::string},
    {"ensure_personal_workspace", json::object(), Type::string},
    {"cloud_list_workspaces", json::object(), Type::string},
    // The market signals' cloud workspaces: nobody signed in either; the
    // cache read and the pull need the runtime that holds the store's path.
    {"cloud_create_workspace", {{"name", "n"}}, Type::string},
    {"cloud_list_members", {{"workspaceId", "w1"}}, Type::string},
    {"cloud_invite_member", {{"workspaceId", "w1"}, {"email", "a@example.com"}, {"role", "member"}}, Type::string},
    {"cloud_list_invites", {{"workspaceId", "w1"}}, Type::string},
    {"cloud_revoke_invite", {{"inviteId", "i1"}}, Type::string},
    {"cloud_accept_invites", json::object(), Type::string},
    {"cloud_list_my_invites", json::object(), Type::string},
    {"cloud_list_watches", {{"workspaceId", "w1"}}, Type::string},
    {"cloud_add_watch", {{"workspaceId", "w1"}, {"vertical", "anime-ip"}, {"topic", "t"}, {"watchType", "topic"}}, Type::string},
    {"cloud_toggle_watch", {{"watchId", 1}, {"enabled", false}}, Type::string},
    {"cloud_remove_watch", {{"watchId", 1}}, Type::string},
    {"cloud_migrate_local_watches", json::object(), Type::string},
    {"cloud_trigger_scrape", {{"topic", "t"}, {"watchType", "topic"}}, Type::string},
    {"sentinel_cloud_sync", {{"workspaceId", "w1"}, {"topics", json::array()}}, Type::string},
    {"sentinel_cache_recent", {{"workspaceId", "w1"}}, Type::string},
    {"ask_quil_team", {{"workspaceId", "w1"}, {"query", "予算"}, {"history", json::array()}}, Type::string},
    {"team_list_shared", {{"workspaceId", "w1"}}, Type::string},
    {"team_get_shared", {{"id", "m1"}}, Type::string},
    {"team_unshare_meeting", {{"meetingId", "m1"}}, Type::string},
    {"team_comment_add",
     {{"sharedMeetingId", "m1"}, {"anchor", {{"kind", "segment"}, {"segment_idx", 0}, {"quote", "q"}}}, {"body", "x"}},
     Type::string},
    {"team_comment_list", {{"sharedMeetingId", "m1"}}, Type::string},
    {"team_comment_resolve", {{"commentId", "c1"}, {"resolved", true}}, Type::string},
    {"team_comment_delete", {{"commentId", "c1"}}, Type::string},
    {"team_get_settings", {{"workspaceId", "w1"}}, Type::string},
    {"team_update_settings", {{"workspaceId", "w1"}, {"retentionDays", 30}}, Type::string},
    {"team_update_enforce_auto_share", {{"workspaceId", "w1"}, {"enforce", true}}, Type::string},
    {"team_sync_auto_share_enforcement", {{"workspaceId", "w1"}}, Type::string},
    {"team_add_domain", {{"workspaceId", "w1"}, {"domain", "example.co.jp"}}, Type::string},
    {"team_list_domains", {{"workspaceId", "w1"}}, Type::string},
    {"team_remove_domain", {{"domainId", "d1"}}, Type::string},
    {"team_share_automation_rule", {{"ruleId", "rule-1"}, {"workspaceId", "w1"}, {"scope", "shared"}},
     Type::string},
    {"team_pull_workspace_automations", {{"workspaceId", "w1"}}, Type::string},
    // The local workspace administration: nobody is signed in here.
    {"create_workspace", {{"name", "営業部"}}, Type::string},
    {"update_workspace", {{"id", "lw1"}, {"name", "営業"}}, Type::string},
    {"list_workspaces", json::object(), Type::string},
    {"cmd_update_role", {{"workspaceId", "lw1"}, {"userId", "u-owner"}, {"role", "admin"}}, Type::string},
    {"cmd_remove_member", {{"workspaceId", "lw1"}, {"userId", "u-owner"}}, Type::string},
    {"cmd_invite_member", {{"workspaceId", "lw1"}, {"email", "a@example.com"}, {"role", "member"}}, Type::string},
    {"cmd_add_workspace_ip_allowlist", {{"workspaceId", "lw1"}, {"cidr", "10.0.0.0/8"}}, Type::string},
    {"cmd_remove_workspace_ip_allowlist", {{"entryId", "ip-1"}}, Type::string},
    // An approval of what the rule no longer is.
    {"automation_approve_rule", {{"ruleId", "rule-mirror"}, {"fingerprint", "old"}}, Type::string},
    {"share_link_publish", {{"meetingId", "m1"}}, Type::string},
    {"share_link_list", {{"meetingId", "m1"}}, Type::string},
    {"share_link_revoke", {{"token", "t"}}, Type::string},
    {"start_recording", {{"targetApp", "Zoom"}}, Type::string},
    {"stop_recording", json::object(), Type::string},
    {"toggle_recording", json::object(), Type::string},
    {"get_capture_state", json::object(), Type::string},
    {"confirm_auto_stop_now", json::object(), Type::string},
    {"cancel_auto_stop", json::object(), Type::string},
    {"vad_arm", json::object(), Type::string},
    {"vad_stop", json::object(), Type::string},
    {"vad_get_state", json::object(), Type::string},
    {"vad_cancel_re_arm", json::object(), Type::string},
    {"vad_cancel_countdown", json::object(), Type::string},
    {"list_audio_devices", json::object(), Type::string},
    {"enroll_voice", {{"seconds", 0}}, Type::string},
    {"paste_last_transcript", json::object(), Type::string},
    // No voice-typing session is managed here.
    {"type_mode_start", json::object(), Type::string},
    {"type_mode_stop", json::object(), Type::string},
    {"type_mode_cancel", json::object(), Type::string},
    {"type_mode_force_reset", json::object(), Type::string},
    {"voice_ask_start", json::object(), Type::string},
    {"voice_ask_stop", json::object(), Type::string},
    {"get_mic_status", json::object(), Type::string},
    {"asr_transcribe", {{"audio", {1, -1}}, {"sampleRate", 16000}}, Type::string},
    {"asr_download_model", json::object(), Type::string},
    {"scribe_transcribe_wav", json::object(), Type::string},
    {"playback_start", {{"path", "/nowhere/m1.wav"}}, Type::string},
    {"playback_stop", json::object(), Type::string},
    {"playback_toggle", json::object(), Type::string},
    {"playback_seek", {{"offsetSec", -10}}, Type::string},
    {"playback_set_speed", {{"speed", 1.5}}, Type::string},
    {"playback_position", json::object(), Type::string},
    {"playback_duration", {{"path", "/nowhere/m1.wav"}}, Type::string},
    // Screen recording: "m1" is no UUID, so no file is named after it.
    {"start_screen_recording", {{"meetingId", "m1"}, {"bundleId", ""}}, Type::string},
    {"stop_screen_recording", {{"meetingId", "m1"}}, Type::string},
    {"reveal_video_in_finder", {{"meetingId", "m1"}}, Type::string},
    {"delete_video_recording", {{"meetingId", "m1"}}, Type::string},
    // Meeting videos: nobody is signed in.
    {"migrate_local_videos_to_cloud", json::object(), Type::string},
    // No Google account is connected here; the desktop calendar's client is
    // made at start-up, not here.
    {"calendar_get_event_context", {{"eventId", "ev-1"}}, Type::string},
    {"get_calendar_status", json::object(), Type::string},
    {"set_calendar_enabled", {{"enabled", false}}, Type::string},
    {"request_calendar_permission", json::object(), Type::string},
    {"open_calendar_privacy_settings", json::object(), Type::string},
    {"get_meeting_context", json::object(), Type::string},
    {"get_upcoming_meetings", json::object(), Type::string},
    {"get_upcoming_events", {{"minutes", 30}}, Type::string},
    {"match_calendar_to_recording", json::object(), Type::string},
    // The field key is not missing here, so there is none to replace.
    {"start_new_encryption_key", json::object(), Type::string},
    // No Google account is linked and no OAuth client id is set.
    {"google_calendar_enable_gmail", {{"email", "a@example.com"}}, Type::string},
    {"google_calendar_connect", json::object(), Type::string},
    {"list_google_calendars", json::object(), Type::string},
    {"google_calendar_events", {{"hours", 72}}, Type::string},
    // No pipeline runs here (its runtime is made at start-up); m1 is
    // "ready", so not retriable either way.
    {"process_recording", {{"meetingId", "m1"}, {"audioPath", ""}}, Type::string},
    {"retry_meeting_processing", {{"meetingId", "m1"}}, Type::string},
    {"regenerate_meeting_notes", {{"meetingId", "m1"}}, Type::string},
    // No backend address is set here, and nobody is signed in.
    {"refresh_session", json::object(), Type::string},
    {"sign_in", {{"email", "a@example.com"}, {"password", "pw"}}, Type::string},
    {"sign_up", {{"email", "a@example.com"}, {"password", "pw"}}, Type::string},
    {"request_password_reset", {{"email", "a@example.com"}}, Type::string},
    {"confirm_password_reset", {{"email", "a@example.com"}, {"token", "123456"}, {"newPassword", "pw2"}},
     Type::string},
    {"sign_out", json::object(), Type::string},
    {"sign_in_with_google", json::object(), Type::string},
    // No update service is set up here.
    {"cmd_check_update", json::object(), Type::string},
    {"cmd_install_update", json::object(), Type::string},
    // No tray is built here.
    {"get_tray_menu", json::object(), Type::string},
    {"tray_menu_action", {{"id", "open-app"}}, Type::string},
    // No clipboard without a desktop.
    {"paste_text", {{"text", "貼り付け"}}, Type::string},
    {"copy_to_clipboard", {{"text", "https://quil.app/s/x"}}, Type::string},
    // No language-model key here: the agent's runtime is not managed.
    {"agent_weekly_review", {{"userId", "u"}}, Type::object},
    {"agent_morning_brief", {{"userId", "u"}}, Type::object},
    {"agent_post_meeting_actions", {{"userId", "u"}, {"meetingId", "m1"}}, Type::array},
    {"agent_smart_search", {{"userId", "u"}, {"query", "予算"}}, Type::object},
    // No language-model key here: the packs' runtime is not managed either.
    {"pack_marketing_execute", {{"userId", "u"}, {"action", {{"name", "x"}, {"params", nullptr}}}}, Type::object},
    {"pack_sales_execute", {{"userId", "u"}, {"action", {{"name", "x"}, {"params", nullptr}}}}, Type::object},
    {"pack_hr_execute", {{"userId", "u"}, {"action", {{"name", "x"}, {"params", nullptr}}}}, Type::object},
    {"pack_cs_execute", {{"userId", "u"}, {"action", {{"name", "x"}, {"params", nullptr}}}}, Type::object},
    {"pack_executive_execute", {{"userId", "u"}, {"action", {{"name", "x"}, {"params", nullptr}}}}, Type::object},
    {"pack_product_execute", {{"userId", "u"}, {"action", {{"name", "x"}, {"params", nullptr}}}}, Type::object},
    {"pack_alliance_execute", {{"userId", "u"}, {"action", {{"name", "x"}, {"params", nullptr}}}}, Type::object},
    {"pack_commerce_execute", {{"userId", "u"}, {"action", {{"name", "x"}, {"params", nullptr}}}}, Type::object},
    // Google Drive and Sheets: no OAuth client and no account here.
    {"gdrive_connect", json::object(), Type::string},
    {"gdrive_exchange_code", {{"code", "4/x"}}, Type::null},
    {"gdrive_list_folders", json::object(), Type::array},
    {"gdrive_upload_meeting", {{"meetingId", "m1"}}, Type::string},
    {"cmd_create_meeting_spreadsheet", {{"title", "議事録"}}, Type::string},
    {"cmd_append_meeting_rows", {{"sheetId", "s"}, {"range", "Sheet1!A1"}, {"values", {{"a"}}}}, Type::null},
    // The workflow cards: Notion, Anthropic and the Gmail draft (not in this build) are not there.
    {"workflow_execute_action_items", {{"meetingId", "m1"}}, Type::string},
    {"workflow_execute_decisions_to_db", {{"meetingId", "m1"}}, Type::string},
    {"workflow_execute_slack_share", {{"meetingId", "m1"}}, Type::string},
    {"workflow_execute_monthly_update", {{"meetingId", "m1"}, {"targetDocId", "d"}, {"filterSource", nullptr}},
     Type::string},
    {"workflow_execute_followup_email_draft", {{"meetingId", "m1"}}, Type::string},
    {"followup_create_gmail_draft", {{"meetingId", "m1"}}, Type::string},
};

bool same_shape(Type got, Type want) {
  auto number = [](Type t) { return t == Type::number_integer || t == Type::number_unsigned; };
  return got == want || (number(got) && number(want));
}

// The seeded store, made once per program: each case gets a copy of it.
void seed_command_store(const std::filesystem::path& dir) {
  AppTest::make_start_up_tables(dir);
  auto c = quil::testing::open_store(dir);
  insert_meeting_row(c, {.id = "m1", .title = "予算会議", .date = "2025-03-04T10:00:00+00:00",
                         .audio_path = "recordings/m1.wav"});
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

// A change another connection committed shows as a new data_version on
// this one.
int64_t command_store_version(db::Connection& conn) {
  return std::stoll(quil::testing::scalar(conn, "PRAGMA data_version"));
}

class CommandTableTest : public AppTest, public ::testing::WithParamInterface<CommandCase> {
 protected:
  quil::testing::StoreTemplate& store_template() override {
    static quil::testing::StoreTemplate made(seed_command_store);
    return made;
  }
  void SetUp() override {
    AppTest::SetUp();
    // m1's recording lives in this case's own folder.
    auto c = conn();
    ASSERT_TRUE(c.execute("UPDATE meetings SET audio_path = ?1 WHERE id = 'm1'", data_.audio_file("m1")));
  }

  // Dispatches c and checks what every command keeps to: it is answered,
  // off the caller's thread (none of these touches windows), and one that
  // declares it touches nothing changed no row of the store.
  Reply answer_of(const CommandCase& c) {
    const Command* command = app_.commands().find(c.name);
    EXPECT_NE(command, nullptr) << c.name;
    auto watcher = conn();
    const int64_t before = command_store_version(watcher);
    Answer answer = dispatch(c.name, c.args);
    EXPECT_TRUE(answer.served) << c.name;
    EXPECT_TRUE(answer.reply.has_value()) << c.name << " was never answered";
    EXPECT_TRUE(answer.from_task) << c.name;
    if (command != nullptr && command->touches == kNothing) {
      EXPECT_EQ(command_store_version(watcher), before) << c.name << " touches nothing, yet the store changed";
    }
    if (!answer.reply) return std::unexpected(std::string("<no reply>"));
    return *answer.reply;
  }
};

// Every command has a case here, either answering or refusing, but the
// window shell's own and the window work of the tray, which have their tests
// under tests/shell and tests/tray.
TEST_F(AppTest, EveryCommandOutsideTheShellHasACase) {
  std::set<std::string> shell_own;
  for (const module::Module& feature : all_modules()) {
    CommandTable own;
    for (auto register_commands : feature.commands) register_commands(own);
    for (const std::string& name : own.names()) {
      if (feature.name == "shell" || own.find(name)->runs_on_main()) shell_own.insert(name);
    }
  }
  EXPECT_FALSE(shell_own.empty());
  std::vector<std::string> cases;
  for (const auto& c : kCommands) cases.push_back(c.name);
  for (const auto& c : kRefusing) cases.push_back(c.name);
  std::sort(cases.begin(), cases.end());
  EXPECT_EQ(std::adjacent_find(cases.begin(), cases.end()), cases.end()) << "a command with two cases";
  std::vector<std::string> served;
  for (const auto& name : app_.commands().names()) {
    if (!shell_own.contains(name)) served.push_back(name);
  }
  std::sort(served.begin(), served.end());
  EXPECT_EQ(served, cases);
  // Registering twice is refused as a whole.
  shell::CommandTable again;
  register_all_commands(again);
  EXPECT_THROW(register_all_commands(again), std::logic_error);
}

TEST_P(CommandTableTest, AnswersWithItsShape) {
  const CommandCase& c = GetParam();
  Reply reply = answer_of(c);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_TRUE(same_shape(reply->type(), c.shape)) << reply->dump();
  if (reply->is_array() && std::string_view(c.name) != "cmd_get_audit_log" &&
      std::string_view(c.name) != "list_video_recordings" && std::string_view(c.name) != "get_ocr_speaker_candidates" &&
      std::string_view(c.name) != "notes_email_recipients_get" && std::string_view(c.name) != "ip_image_lookup") {
    EXPECT_FALSE(reply->empty()) << "the seeded store gives every list an entry";
  }
}

TEST_F(CommandTableTest, RefusingCommandsAnswerWithATextFromTheirKind) {
  for (const auto& c : kRefusing) {
    Reply reply = answer_of(c);
    ASSERT_FALSE(reply.has_value()) << c.name;
    EXPECT_FALSE(reply.error().empty()) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Every, CommandTableTest, ::testing::ValuesIn(kCommands),
                         [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quil::app::testing
