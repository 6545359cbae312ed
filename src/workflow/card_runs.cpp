#include "workflow/card_runs.hpp"

#include <fmt/format.h>

#include "integrations/notion_living_document.hpp"
#include "meetings/meetings.hpp"
#include "workflow/cards.hpp"

namespace quil::workflow {
namespace {

constexpr std::string_view kAppendFailed = "append_after_block failed: ";

CommandError runs_not_connected() { return {ErrorKind::NotConfigured, std::string(kNotionNotConnected)}; }

// The outcome of a loader as the card's answer: a post that created no row
// fails, whatever the reason.
CommandResult runs_answer(const integrations::RowsOutcome& outcome, std::string_view what, std::string_view nothing) {
  if (outcome.failure) {
    if (outcome.failure->kind == ErrorKind::NotConfigured) return std::unexpected(runs_not_connected());
    return std::unexpected(*outcome.failure);
  }
  if (outcome.created == 0) return std::unexpected(CommandError(ErrorKind::NotFound, std::string(nothing)));
  return OrderedJson(fmt::format("{} {} 件 Notion DB に投稿", what, outcome.created));
}

std::expected<db::Connection, CommandError> runs_open(const NotionCardServices& services) {
  auto conn = services.open();
  if (!conn) return std::unexpected(CommandError("DB init failed: " + conn.error().message()));
  return std::move(*conn);
}

}  // namespace

std::expected<size_t, std::string> append_after_section(const integrations::NotionClient& client,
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
    return std::unexpected(fmt::format("{}not a Notion page id: {}", kAppendFailed, parent));
  }
  if (!integrations::is_notion_id(section.block_id)) {
    return std::unexpected(fmt::format("{}not a Notion block id: {}", kAppendFailed, section.block_id));
  }
  return integrations::append_after_block(client, parent, section.block_id, lines);
}

CommandResult workflow_execute_action_items(const NotionCardServices& services, std::string_view meeting_id) {
  auto conn = runs_open(services);
  if (!conn) return std::unexpected(conn.error());
  const auto outcome = integrations::post_action_items_outcome(std::move(*conn), meeting_id, services.make_client);
  return runs_answer(outcome, "Action items", "No action items to post for this meeting");
}

CommandResult workflow_execute_decisions_to_db(const NotionCardServices& services, std::string_view meeting_id) {
  auto conn = runs_open(services);
  if (!conn) return std::unexpected(conn.error());
  const auto outcome = integrations::post_decisions_outcome(std::move(*conn), meeting_id, services.make_client);
  return runs_answer(outcome, "Decision Log", "No decisions to post for this meeting");
}

CommandResult workflow_execute_monthly_update(db::DbState& state, const NotionCardServices& services,
                                              std::string_view meeting_id, std::string_view target_doc_id,
                                              const std::optional<std::string>& filter_source) {
  meetings::MeetingNotes notes;
  meetings::TargetDoc doc;
  std::vector<meetings::MappingRule> rules;
  std::vector<meetings::DocSection> sections;
  integrations::NotionClient client;
  {
    auto held = state.lock();
    if (!held) return std::unexpected(CommandError("DB lock poisoned: " + held.error().message()));
    db::Connection& conn = **held;
    auto loaded = load_notes(conn, meeting_id);
    if (!loaded) return std::unexpected(CommandError(loaded.error()));
    notes = std::move(*loaded);
    auto found = meetings::get_target_doc(conn, target_doc_id);
    if (!found) return std::unexpected(CommandError("Failed to load target doc: " + found.error().message()));
    if (!*found) {
      return std::unexpected(CommandError(ErrorKind::NotFound, fmt::format("Target document not found: {}", target_doc_id)));
    }
    doc = std::move(**found);
    auto listed = meetings::rules::list_by_target_doc(conn, doc.id);
    if (!listed) return std::unexpected(CommandError("Failed to list mapping rules: " + listed.error().message()));
    rules = std::move(*listed);
    auto scanned = meetings::sections::list_by_target_doc(conn, doc.id);
    if (!scanned) return std::unexpected(CommandError("Failed to list sections: " + scanned.error().message()));
    sections = std::move(*scanned);
    client = services.make_client(conn);
    if (!client.configured()) return std::unexpected(runs_not_connected());
  }
  size_t appended = 0;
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
    if (!added) return std::unexpected(CommandError(ErrorKind::ServiceFailed, added.error()));
    appended += *added;
  }
  const std::string phase2 =
      database_rules != 0 ? fmt::format(" ({} 件 DB target は Phase 2 で対応)", database_rules) : std::string();
  if (appended == 0) {
    return std::unexpected(CommandError(ErrorKind::NotFound, "No mapping rule had notes content to append" + phase2));
  }
  return OrderedJson(fmt::format("{} 件を Notion page に追記", appended) + phase2);
}

}  // namespace quil::workflow
