// Workflow cards: after a meeting's notes exist, a short list of follow-up
// steps the user can tick and run from the card dialog (post the action
// items or the decisions to the Notion database, share the notes in Slack,
// copy a calendar invitation for the next meeting, add progress to the
// registered Notion page, draft a follow-up e-mail). Building the list
// reads only local data and changes nothing; running a card is another
// command of its kind (card_runs.hpp, invitation.hpp, followup_commands.hpp,
// and slack_post_meeting).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "meetings/meeting_notes.hpp"
#include "util/json.hpp"

namespace quil::workflow {

// The six kinds, written to JSON as "action_items", "slack_share",
// "calendar_invite", "monthly_update", "decision_log",
// "followup_email_draft": what the pages switch on and what the recurring
// patterns record.
enum class CardKind { ActionItems, SlackShare, CalendarInvite, MonthlyUpdate, DecisionLog, FollowupEmailDraft };
std::string_view to_string(CardKind kind);

// One proposed step. Its JSON object has the keys id, kind, title,
// destination, detail, default_checked, payload and sent (text or null), in
// that order; the payload's keys are in ascending order.
struct WorkflowCard {
  std::string id;  // a prefix of its kind, then the meeting id as given
  CardKind kind = CardKind::ActionItems;
  std::string title;
  std::string destination;
  std::string detail;  // a preview of what will be sent
  bool default_checked = false;
  OrderedJson payload;
  // Set when the meeting's newest notes already had this card's effect
  // (card_runs.hpp sent_note); such a card starts unticked.
  std::optional<std::string> sent;
};

// The monthly-update card's detail for a page without mapping rules: where
// in 設定 they are made (the dialog links there).
inline constexpr std::string_view kNoMappingDetail =
    "マッピングが未設定です。設定 →「連携」→「Notion の生きたドキュメント」で、議事録のどの内容をどの見出しに追記するかを設定してください";
OrderedJson to_json(const WorkflowCard& card);

// The newest notes of the meeting. Errors: "No AI notes for this meeting"
// (no notes row, or its record is NULL; NotFound, code "no_notes"), "Failed
// to load notes: <db>" (the store's kind), "Failed to parse notes JSON:
// <reader>" (code "notes_unreadable"). Runs on the caller's connection.
std::expected<meetings::MeetingNotes, CommandError> load_notes(db::Connection& conn, std::string_view meeting_id);

// The note lines of one mapping-rule source type ("summary", "decision",
// "action_items", "progress", "metric", "plan", "issue"; compared exactly),
// one line per entry in stored order; no lines for any other type.
std::vector<std::string> source_to_content(std::string_view source_type, const meetings::MeetingNotes& notes);

// What the card builder needs beyond the store: whether a Slack webhook is
// configured (asked under the store's lock, so it reads only the secret
// store).
struct CardInputs {
  bool slack_configured = false;
};

// The meeting's cards in their fixed order, each present when its
// condition holds. A meeting without readable notes has none (not an
// error). Errors: "DB lock poisoned: <lock>", "Meeting not found: <db>"
// (kind NotFound), "Failed to list target docs: <db>", "Failed to list
// mapping rules: <db>", "Failed to read what was sent: <db>". Holds the
// store's lock for the whole build.
std::expected<std::vector<WorkflowCard>, CommandError> build_cards(db::DbState& state, std::string_view meeting_id,
                                                                   const CardInputs& inputs);

}  // namespace quil::workflow
