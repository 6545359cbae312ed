#include "workflow/card_runs.hpp"

#include <fmt/format.h>

#include "integrations/notion_living_document.hpp"
#include "integrations/slack_commands.hpp"
#include "meetings/meetings.hpp"
#include "util/log.hpp"

namespace quil::workflow {
namespace {

constexpr std::string_view kAppendFailed = "append_after_block failed: ";

auto runs_log() { return util::logger("quil::workflow"); }

CommandError runs_not_connected() { return {ErrorKind::NotConfigured, std::string(kNotionNotConnected), "not_connected"}; }

// The outcome of a loader as the card's answer: a post that created no row
// fails, whatever the reason.
CommandResult runs_answer(const integrations::RowsOutcome& outcome, std::string_view what, std::string_view nothing) {
  if (outcome.failure) {
    if (outcome.failure->kind == ErrorKind::NotConfigured) return std::unexpected(runs_not_connected());
    return std::unexpected(*outcome.failure);
  }
  if (outcome.created == 0) return std::unexpected(CommandError(ErrorKind::NotFound, std::string(nothing)));
  return OrderedJson(fmt::format("{} {} 件を Notion のデータベースに投稿しました", what, outcome.created));
}

std::expected<db::Connection, CommandError> runs_open(const std::function<db::Result<db::Connection>()>& open) {
  auto conn = open();
  if (!conn) return std::unexpected(command_error(conn.error()).prefixed("DB init failed: "));
  return std::move(*conn);
}

CommandError runs_claim_failed(const db::DbError& e) {
  return CommandError("Failed to record the card's run: " + e.message());
}

// Keeps (sent) or drops the claim; a store that fails here only logs: the
// effect went, or did not, either way.
void runs_settle(const std::function<db::Result<db::Connection>()>& open, const meetings::EffectClaim& claim,
                 bool sent) {
  auto conn = open();
  auto settled = conn ? meetings::settle_effect(*conn, claim, sent) : db::Result<void>(std::unexpected(conn.error()));
  if (!settled) {
    runs_log()->warn("[workflow] run of {} for {} not recorded: {}", claim.target, claim.meeting_id,
                     settled.error().message());
  }
}

// One Notion loader run once per notes generation.
using RowsLoader = integrations::RowsOutcome (*)(db::Connection, std::string_view,
                                                 const integrations::NotionClientMaker&);
CommandResult runs_rows_once(const NotionCardServices& services, std::string_view meeting_id, std::string_view target,
                             RowsLoader load, std::string_view what, std::string_view nothing) {
  auto conn = runs_open(services.open);
  if (!conn) return std::unexpected(conn.error());
  auto claimed = meetings::claim_effect(*conn, meeting_id, target, meetings::EffectSource::Card);
  if (!claimed) return std::unexpected(runs_claim_failed(claimed.error()));
  if (claimed->held) return std::unexpected(already_sent_refusal(*claimed->held));
  const auto outcome = load(std::move(*conn), meeting_id, services.make_client);
  if (claimed->claim) runs_settle(services.open, *claimed->claim, outcome.created > 0);
  return runs_answer(outcome, what, nothing);
}

}  // namespace

std::expected<size_t, CommandError> append_after_section(const integrations::NotionClient& client,
                                                         const meetings::TargetDoc& doc,
                                                         const meetings::DocSection& section,
                                                         const std::vector<std::string>& lines) {
  if (lines.empty()) return size_t{0};
  // Notion inserts only after a direct child: a heading inside a toggle or
  // a column is appended to through that block. Sections scanned before
  // their block was recorded sit on the page.
  const std::string& parent =
      section.parent_block_id && !section.parent_block_id->empty() ? *section.parent_block_id : doc.notion_doc_id;
  // Ids from the registry go into the address: only Notion's own form.
  if (!integrations::is_notion_id(parent)) {
    return std::unexpected(CommandError{ErrorKind::ServiceFailed, fmt::format("{}not a Notion page id: {}", kAppendFailed, parent)});
  }
  if (!integrations::is_notion_id(section.block_id)) {
    return std::unexpected(
        CommandError{ErrorKind::ServiceFailed, fmt::format("{}not a Notion block id: {}", kAppendFailed, section.block_id)});
  }
  return integrations::append_after_block(client, parent, section.block_id, lines);
}

std::string sent_note(const meetings::FollowUpEffect& effect) {
  if (!effect.sent) return "送信中";
  return effect.source == meetings::EffectSource::FollowUp ? "フォローアップで送信済み" : "この議事録から送信済み";
}

CommandError already_sent_refusal(const meetings::FollowUpEffect& effect) {
  if (!effect.sent) return {ErrorKind::Busy, "送信中です。終わるまでお待ちください（同じ内容を二度は送りません）。"};
  if (effect.source == meetings::EffectSource::FollowUp) {
    return {ErrorKind::Conflict, "フォローアップで送信済みのため、もう一度は送りませんでした。"};
  }
  return {ErrorKind::Conflict, "この議事録からすでに送信済みのため、もう一度は送りませんでした。"};
}

std::string card_effect_target(CardKind kind, std::string_view page_id) {
  switch (kind) {
    case CardKind::ActionItems: return std::string(meetings::kEffectNotionActionItems);
    case CardKind::SlackShare: return std::string(meetings::kEffectSlackMessage);
    case CardKind::DecisionLog: return std::string(meetings::kEffectNotionDecisions);
    case CardKind::MonthlyUpdate: return std::string(meetings::kEffectNotionPagePrefix) + std::string(page_id);
    case CardKind::FollowupEmailDraft: return std::string(meetings::kEffectNotionFollowupDraft);
    case CardKind::CalendarInvite: return {};
  }
  return {};
}

CommandResult workflow_execute_action_items(const NotionCardServices& services, std::string_view meeting_id) {
  return runs_rows_once(services, meeting_id, meetings::kEffectNotionActionItems,
                        integrations::post_action_items_outcome, "アクションアイテム", kNoActionItems);
}

CommandResult workflow_execute_decisions_to_db(const NotionCardServices& services, std::string_view meeting_id) {
  return runs_rows_once(services, meeting_id, meetings::kEffectNotionDecisions, integrations::post_decisions_outcome,
                        "決定事項", kNoDecisions);
}

CommandResult workflow_execute_slack_share(const std::function<db::Result<db::Connection>()>& open,
                                           const integrations::SlackClient& client, std::string_view meeting_id) {
  if (!client.has_url()) {
    return std::unexpected(CommandError(ErrorKind::NotConfigured, "Slack is not connected. Please configure in Settings."));
  }
  auto posted = integrations::post_meeting_once(open, client, meeting_id, meetings::EffectSource::Card);
  if (!posted) return std::unexpected(CommandError(posted.error()));
  if (posted->held) return std::unexpected(already_sent_refusal(*posted->held));
  return OrderedJson("Slack に投稿しました");
}

CommandResult workflow_execute_monthly_update(db::DbState& state, const NotionCardServices& services,
                                              std::string_view meeting_id, std::string_view target_doc_id,
                                              const std::optional<std::string>& filter_source) {
  meetings::MeetingNotes notes;
  meetings::TargetDoc doc;
  std::vector<meetings::MappingRule> rules;
  std::vector<meetings::DocSection> sections;
  integrations::NotionClient client;
  std::optional<meetings::EffectClaim> claim;
  {
    auto held = state.lock();
    if (!held) return std::unexpected(CommandError{ErrorKind::Storage, "DB lock poisoned: " + held.error().message()});
    db::Connection& conn = **held;
    auto loaded = load_notes(conn, meeting_id);
    if (!loaded) return std::unexpected(loaded.error());
    notes = std::move(*loaded);
    auto found = meetings::get_target_doc(conn, target_doc_id);
    if (!found) return std::unexpected(command_error(found.error()).prefixed("Failed to load target doc: "));
    if (!*found) {
      return std::unexpected(
          CommandError(ErrorKind::NotFound, fmt::format("Target document not found: {}", target_doc_id), "document_not_found"));
    }
    doc = std::move(**found);
    auto listed = meetings::rules::list_by_target_doc(conn, doc.id);
    if (!listed) return std::unexpected(command_error(listed.error()).prefixed("Failed to list mapping rules: "));
    rules = std::move(*listed);
    auto scanned = meetings::sections::list_by_target_doc(conn, doc.id);
    if (!scanned) return std::unexpected(command_error(scanned.error()).prefixed("Failed to list sections: "));
    sections = std::move(*scanned);
    client = services.make_client(conn);
    if (!client.configured()) return std::unexpected(runs_not_connected());
    // A run for one source only is an effect of its own.
    const std::string target = card_effect_target(CardKind::MonthlyUpdate, doc.id) +
                               (filter_source ? "?source=" + *filter_source : std::string());
    auto claimed = meetings::claim_effect(conn, meeting_id, target, meetings::EffectSource::Card);
    if (!claimed) return std::unexpected(runs_claim_failed(claimed.error()));
    if (claimed->held) return std::unexpected(already_sent_refusal(*claimed->held));
    claim = std::move(claimed->claim);
  }
  // Blocks appended stay appended: the claim is kept once any went.
  size_t appended = 0;
  const auto settle = [&] {
    if (claim) runs_settle(services.open, *claim, appended > 0);
  };
  size_t database_rules = 0;
  for (const auto& rule : rules) {
    if (filter_source && rule.source_type != *filter_source) continue;
    const std::vector<std::string> lines = source_to_content(rule.source_type, notes);
    if (lines.empty()) continue;
    if (rule.dest.kind == meetings::MappingDest::Kind::Database) {
      ++database_rules;
      continue;
    }
    const meetings::DocSection* section = nullptr;
    for (const auto& s : sections) {
      if (s.id == rule.dest.id) {
        section = &s;
        break;
      }
    }
    if (section == nullptr) continue;
    auto added = services.append(client, doc, *section, lines);
    if (!added) {
      settle();
      return std::unexpected(std::move(added.error()));
    }
    appended += *added;
  }
  settle();
  const std::string skipped =
      database_rules != 0 ? fmt::format("（データベース宛ての {} 件は送っていません）", database_rules) : std::string();
  if (appended == 0) return std::unexpected(CommandError(ErrorKind::NotFound, std::string(kNothingToAppend) + skipped));
  return OrderedJson(fmt::format("{} 件を Notion のページに追記しました", appended) + skipped);
}

}  // namespace quil::workflow
