// Running the cards that write into the user's Notion workspace:
//   workflow_execute_action_items    {meetingId} -> "アクションアイテム {n} 件を Notion のデータベースに投稿しました"
//   workflow_execute_decisions_to_db {meetingId} -> "決定事項 {n} 件を Notion のデータベースに投稿しました"
//   workflow_execute_monthly_update  {meetingId, targetDocId, filterSource?}
//       -> "{a} 件を Notion のページに追記しました" [+ "（データベース宛ての {b} 件は送っていません）"]
//
// A card that posted nothing fails, so the dialog shows it as a failure and
// never counts it as an approval: Notion not connected (kNotionNotConnected,
// kind NotConfigured), nothing to post (kNoActionItems, kNoDecisions,
// kNothingToAppend, kind NotFound), notes or rows that cannot be read, and
// Notion refusing the post or every row (the texts of notion_commands.hpp).
//
// Each of them, and the Slack card, makes its effect once per notes
// generation, whoever starts it (meetings/follow_up_effects.hpp): a card
// whose effect the follow-up steps, an earlier run or another window made
// already from these notes is refused (already_sent_refusal) and sends
// nothing. No connection or lock is held while a service answers.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "integrations/notion.hpp"
#include "integrations/notion_commands.hpp"
#include "integrations/slack.hpp"
#include "meetings/follow_up_effects.hpp"
#include "meetings/linked_documents.hpp"
#include "util/json.hpp"
#include "workflow/cards.hpp"

namespace quil::workflow {

inline constexpr std::string_view kNotionNotConnected =
    "Notion に接続されていません。設定 →「連携」→ Notion で接続してください。";
inline constexpr std::string_view kNoActionItems = "この会議には投稿するアクションアイテムがありません。";
inline constexpr std::string_view kNoDecisions = "この会議には投稿する決定事項がありません。";
inline constexpr std::string_view kNothingToAppend = "マッピングに当てはまる議事録の内容がないため、追記しませんでした。";

// What the dialog says of a card whose effect these notes already had:
// "フォローアップで送信済み" (the follow-up steps), "この議事録から送信済み"
// (a card), "送信中" (its sender is still at it).
std::string sent_note(const meetings::FollowUpEffect& effect);
// The refusal of running such a card again: kind Conflict (Busy while it
// is being sent), in Japanese.
CommandError already_sent_refusal(const meetings::FollowUpEffect& effect);

// The effect target of a card kind's run ("" for a card that sends nothing
// out: the calendar invitation). page_id: the registered page of a monthly
// update.
std::string card_effect_target(CardKind kind, std::string_view page_id = {});

// Inserts lines, one bulleted-list block each and in order, directly after
// the section's heading block in the registered page; the number of blocks
// added, or "append_after_block failed: <why>" of the failure's kind. No
// lines: 0, no request. Blocking; safe from any thread.
using SectionAppend = std::function<std::expected<size_t, CommandError>(
    const integrations::NotionClient& client, const meetings::TargetDoc& doc, const meetings::DocSection& section,
    const std::vector<std::string>& lines)>;

// The append every build has: the living-document append into the
// section's parent block (the page for a heading on the page), after the
// section's block, which never sends bullets twice after a time-out.
std::expected<size_t, CommandError> append_after_section(const integrations::NotionClient& client,
                                                         const meetings::TargetDoc& doc,
                                                         const meetings::DocSection& section,
                                                         const std::vector<std::string>& lines);

// What the commands need: a store connection of their own, and the Notion
// client built on a connection (the claims of their effects are kept
// through the connections open gives).
struct NotionCardServices {
  std::function<db::Result<db::Connection>()> open;
  integrations::NotionClientMaker make_client;
  SectionAppend append = append_after_section;
};

CommandResult workflow_execute_action_items(const NotionCardServices& services, std::string_view meeting_id);
CommandResult workflow_execute_decisions_to_db(const NotionCardServices& services, std::string_view meeting_id);

// The Slack card: the meeting's notes to the configured webhook, once per
// notes generation (integrations/slack_commands.hpp post_meeting_once).
// "Slack に投稿しました"; errors: "Slack is not connected. Please configure
// in Settings." (NotConfigured), the refusal above, the post's texts.
CommandResult workflow_execute_slack_share(const std::function<db::Result<db::Connection>()>& open,
                                           const integrations::SlackClient& client, std::string_view meeting_id);

// Errors beyond the common ones: "DB lock poisoned: <lock>", load_notes's
// texts, "Failed to load target doc: <db>", "Target document not found:
// <id>", "Failed to list mapping rules: <db>", "Failed to list sections:
// <db>", the append's text (blocks of earlier rules stay in the page).
CommandResult workflow_execute_monthly_update(db::DbState& state, const NotionCardServices& services,
                                              std::string_view meeting_id, std::string_view target_doc_id,
                                              const std::optional<std::string>& filter_source);

}  // namespace quil::workflow
