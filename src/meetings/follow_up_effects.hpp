// What went out of the application from a meeting's notes, made once per
// notes generation whoever starts it. The follow-up steps of a finished
// meeting and the workflow cards send the same things (the action items as
// Notion rows, the notes to Slack, ...): each sender claims the effect by
// its target before the request and settles the claim after it, so the
// follow-ups, a card, a second click and a second window make it once.
//
// A generation begins each time the meeting's notes are stored whole
// (generated, generated again, imported; begin_notes_generation, called by
// the follow-ups' listener); edits keep it. So notes generated anew may be
// sent anew. A claim whose sender failed is dropped, so a later
// try sends; a claim left by a process that ended is dropped at start-up.
//
// Every function runs on the caller's connection, as one statement each, so
// the claim is atomic across connections; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"

namespace quil::meetings {

// The targets the senders share.
inline constexpr std::string_view kEffectNotionActionItems = "notion_action_items";
inline constexpr std::string_view kEffectSlackMessage = "slack_message";
inline constexpr std::string_view kEffectNotionDecisions = "notion_decisions";
inline constexpr std::string_view kEffectNotionFollowupDraft = "notion_followup_draft";
// The progress appended to one registered page: this prefix, then its id.
inline constexpr std::string_view kEffectNotionPagePrefix = "notion_page_append:";

// Who made it: "follow_up" or "card".
enum class EffectSource { FollowUp, Card };
std::string_view effect_source_name(EffectSource source);

struct FollowUpEffect {
  std::string meeting_id;
  std::string generation;
  std::string target;
  EffectSource source = EffectSource::FollowUp;
  bool sent = false;  // false while its sender is still at it
  std::string at;     // when it was claimed, then when it was sent (RFC 3339)
};

// The right to send one effect of the newest notes; settle it after.
struct EffectClaim {
  std::string meeting_id;
  std::string generation;
  std::string target;
};

// claim set: the caller is the one to send. held set: it was made, or is
// being made, for these notes already. Neither: the meeting has no notes.
struct ClaimAnswer {
  std::optional<EffectClaim> claim;
  std::optional<FollowUpEffect> held;
};

db::Result<ClaimAnswer> claim_effect(db::Connection& conn, std::string_view meeting_id, std::string_view target,
                                     EffectSource source);

// sent: keeps the effect as made (also when only part of it went: what
// went is not sent again). Not sent: drops the claim.
db::Result<void> settle_effect(db::Connection& conn, const EffectClaim& claim, bool sent);

// The effects made or being made from the meeting's newest notes, by target.
db::Result<std::vector<FollowUpEffect>> effects_of_newest_notes(db::Connection& conn, std::string_view meeting_id);

// Notes of the meeting were stored whole: what was sent before belongs to
// the earlier notes. A meeting that does not exist is left alone.
db::Result<void> begin_notes_generation(db::Connection& conn, std::string_view meeting_id);

// At start-up: no sender of an earlier process is still at it.
db::Result<void> drop_unsettled_effects(db::Connection& conn);

}  // namespace quil::meetings
