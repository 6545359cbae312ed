#include "workflow/cards.hpp"

#include <fmt/format.h>

#include "meetings/automation_reads.hpp"
#include "meetings/follow_up_effects.hpp"
#include "meetings/linked_documents.hpp"
#include "meetings/meetings.hpp"
#include "util/json_fields.hpp"
#include "util/white_space.hpp"
#include "workflow/card_runs.hpp"
#include "workflow/invitation.hpp"

namespace quil::workflow {
namespace {

constexpr std::string_view kCardMiddleDot = " · ";
constexpr std::string_view kCardUserId = "local";

std::string cards_join(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += separator;
    out += pieces[i];
  }
  return out;
}

// The pieces of a comma-separated list, trimmed, empty ones dropped. Only
// the ASCII comma separates: 、 and ， stay inside a piece.
std::vector<std::string> cards_comma_pieces(std::string_view text) {
  const std::vector<std::string_view> pieces = util::split_commas(text);
  return {pieces.begin(), pieces.end()};
}

std::string cards_recipients_text(const std::optional<std::string>& participants) {
  const std::vector<std::string> pieces = participants ? cards_comma_pieces(*participants) : std::vector<std::string>{};
  if (pieces.empty()) return "宛先: 参加者（カレンダー未連携）";
  if (pieces.size() <= 3) return fmt::format("宛先: {}", cards_join(pieces, ", "));
  return fmt::format("宛先: {} 他 {} 名", cards_join({pieces[0], pieces[1]}, ", "), pieces.size() - 2);
}

bool cards_date_usable(const std::optional<std::string>& date) {
  if (!date) return false;
  const std::string_view trimmed = util::trim_white_space(*date);
  return !trimmed.empty() && parse_meeting_date(trimmed).has_value();
}

OrderedJson cards_meeting_payload(std::string_view meeting_id) { return OrderedJson{{"meeting_id", meeting_id}}; }

}  // namespace

std::string_view to_string(CardKind kind) {
  switch (kind) {
    case CardKind::ActionItems: return "action_items";
    case CardKind::SlackShare: return "slack_share";
    case CardKind::CalendarInvite: return "calendar_invite";
    case CardKind::MonthlyUpdate: return "monthly_update";
    case CardKind::DecisionLog: return "decision_log";
    case CardKind::FollowupEmailDraft: return "followup_email_draft";
  }
  return "action_items";
}

OrderedJson to_json(const WorkflowCard& card) {
  OrderedJson out = QUIL_JSON_FIELDS(card, id);
  out["kind"] = to_string(card.kind);
  QUIL_JSON_ADD_FIELDS(out, card, title, destination, detail, default_checked, payload, sent);
  return out;
}

std::expected<meetings::MeetingNotes, CommandError> load_notes(db::Connection& conn, std::string_view meeting_id) {
  auto raw = meetings::newest_notes_raw_json(conn, meeting_id);
  if (!raw) return std::unexpected(command_error(raw.error()).prefixed("Failed to load notes: "));
  if (!*raw) return std::unexpected(CommandError{ErrorKind::NotFound, "No AI notes for this meeting", "no_notes"});
  auto notes = meetings::read_meeting_notes(**raw);
  if (!notes) {
    return std::unexpected(
        CommandError{ErrorKind::Other, "Failed to parse notes JSON: " + notes.error().message(), "notes_unreadable"});
  }
  return std::move(*notes);
}

std::vector<std::string> source_to_content(std::string_view source_type, const meetings::MeetingNotes& notes) {
  std::vector<std::string> lines;
  if (source_type == "summary") {
    if (!notes.summary.empty()) lines.push_back(notes.summary);
  } else if (source_type == "decision") {
    for (const auto& d : notes.decisions) {
      lines.push_back(d.owner ? fmt::format("[{}] {}", *d.owner, d.content) : d.content);
    }
  } else if (source_type == "action_items") {
    for (const auto& a : notes.action_items) {
      std::string line = fmt::format("[{}] {}", a.owner.value_or("?"), a.task);
      if (a.deadline) line += fmt::format(" (期限: {})", *a.deadline);
      lines.push_back(std::move(line));
    }
  } else if (source_type == "progress") {
    for (const auto& d : notes.discussions) {
      lines.push_back(d.background && !d.background->empty() ? fmt::format("{}: {}", d.topic, *d.background)
                                                              : d.topic);
    }
  } else if (source_type == "metric") {
    for (const auto& k : notes.key_numbers) {
      lines.push_back(fmt::format("{}: {} — {}", k.metric.value_or("値"), k.value, k.context));
    }
  } else if (source_type == "plan") {
    lines = notes.open_questions;
  } else if (source_type == "issue") {
    lines = notes.risks;
  }
  return lines;
}

namespace {

// The page document the monthly update appends to: exactly one registered
// page (databases do not count), with the number of its mapping rules.
struct CardsPage {
  meetings::TargetDoc doc;
  size_t rule_count = 0;
};

std::expected<std::optional<CardsPage>, CommandError> cards_single_page(db::Connection& conn) {
  auto docs = meetings::list_target_docs(conn, kCardUserId);
  if (!docs) return std::unexpected(command_error(docs.error()).prefixed("Failed to list target docs: "));
  std::vector<const meetings::TargetDoc*> pages;
  for (const auto& d : *docs) {
    if (d.notion_doc_type == meetings::NotionDocType::Page) pages.push_back(&d);
  }
  if (pages.size() != 1) return std::nullopt;
  auto rules = meetings::rules::list_by_target_doc(conn, pages.front()->id);
  if (!rules) return std::unexpected(command_error(rules.error()).prefixed("Failed to list mapping rules: "));
  return CardsPage{.doc = *pages.front(), .rule_count = rules->size()};
}

// What the cards say of the notes: how many tasks and decisions, and the
// first two of each.
struct CardsNotesPreview {
  size_t items = 0;
  std::string items_preview;
  size_t decisions = 0;
  std::string decisions_preview;
};

CardsNotesPreview cards_notes_preview(const meetings::MeetingNotes& notes) {
  CardsNotesPreview out;
  std::vector<std::string> item_previews;
  for (const auto& a : notes.action_items) {
    if (util::trim_white_space(a.task).empty()) continue;
    ++out.items;
    if (item_previews.size() < 2) item_previews.push_back(fmt::format("{}: {}", a.owner.value_or("?"), a.task));
  }
  out.items_preview = cards_join(item_previews, kCardMiddleDot);
  if (out.items_preview.empty()) out.items_preview = "(議事録から抽出されなかった)";
  out.decisions = notes.decisions.size();
  std::vector<std::string> decision_previews;
  for (size_t i = 0; i < out.decisions && i < 2; ++i) decision_previews.push_back(notes.decisions[i].content);
  out.decisions_preview = cards_join(decision_previews, kCardMiddleDot);
  if (out.decisions_preview.empty()) out.decisions_preview = "(議事録に決定事項なし)";
  return out;
}

// What one build of the cards reads.
struct CardsSource {
  std::string_view meeting_id;
  const CardInputs& inputs;
  const meetings::MeetingNotes& notes;
  const meetings::Meeting& meeting;
  const std::optional<CardsPage>& page;
  CardsNotesPreview preview;
};

WorkflowCard monthly_update_card(std::string_view meeting_id, const CardsPage& page) {
  return {.id = "monthly-update-" + std::string(meeting_id),
          .kind = CardKind::MonthlyUpdate,
          .title = fmt::format("{} に進捗を追記", page.doc.title),
          .destination = fmt::format("Notion · {}", page.doc.title),
          .detail = page.rule_count != 0 ? fmt::format("{} 件のマッピングで見出しの下に追記", page.rule_count)
                                         : std::string(kNoMappingDetail),
          .default_checked = page.rule_count != 0,
          .payload = OrderedJson{{"filter_source", nullptr},
                                 {"meeting_id", meeting_id},
                                 {"target_doc_id", page.doc.id}}};
}

// The cards in their fixed order, each present when its condition holds.
std::vector<WorkflowCard> cards_in_order(const CardsSource& in) {
  const std::string m(in.meeting_id);
  const CardsNotesPreview& p = in.preview;
  std::vector<WorkflowCard> cards;
  cards.push_back({.id = "action-items-" + m,
                   .kind = CardKind::ActionItems,
                   .title = fmt::format("アクションアイテムを Notion のデータベースに投稿（{} 件）", p.items),
                   .destination = "Notion · アクションアイテムのデータベース",
                   .detail = p.items_preview,
                   .default_checked = p.items != 0,
                   .payload = cards_meeting_payload(in.meeting_id)});
  if (in.inputs.slack_configured) {
    cards.push_back({.id = "slack-share-" + m,
                     .kind = CardKind::SlackShare,
                     .title = "議事録を Slack に共有",
                     .destination = "Slack · 既定のチャンネル",
                     .detail = fmt::format("要約・決定事項 {} 件・アクションアイテム {} 件", p.decisions, p.items),
                     .default_checked = !in.notes.summary.empty(),
                     .payload = cards_meeting_payload(in.meeting_id)});
  }
  if (cards_date_usable(in.meeting.date)) {
    cards.push_back({.id = "calendar-" + m,
                     .kind = CardKind::CalendarInvite,
                     .title = "次回の会議の招待をクリップボードにコピー",
                     .destination = "カレンダー（ICS · クリップボード）",
                     .detail = "Google カレンダーや Outlook に貼り付けて使える ICS 形式の予定をクリップボードにコピーします",
                     .default_checked = true,
                     .payload = cards_meeting_payload(in.meeting_id)});
  }
  if (in.page) cards.push_back(monthly_update_card(in.meeting_id, *in.page));
  cards.push_back({.id = "decision-log-" + m,
                   .kind = CardKind::DecisionLog,
                   .title = fmt::format("決定事項を Notion のデータベースに投稿（{} 件）", p.decisions),
                   .destination = "Notion · 決定事項（設定したデータベース）",
                   .detail = p.decisions_preview,
                   .default_checked = p.decisions != 0,
                   .payload = cards_meeting_payload(in.meeting_id)});
  cards.push_back({.id = "followup-email-" + m,
                   .kind = CardKind::FollowupEmailDraft,
                   .title = "フォローアップメールの下書きを Notion に保存",
                   .destination = "Notion · 下書き（設定したデータベース）",
                   .detail = fmt::format("{}（送信は手動です。文面を確認してください）",
                                         cards_recipients_text(in.meeting.participants)),
                   .default_checked = false,
                   .payload = cards_meeting_payload(in.meeting_id)});
  return cards;
}

// What these notes already sent (the follow-up steps, an earlier run,
// another window) is said so and starts unticked.
std::expected<void, CommandError> mark_sent_cards(db::Connection& conn, std::string_view meeting_id,
                                                  std::vector<WorkflowCard>& cards) {
  auto effects = meetings::effects_of_newest_notes(conn, meeting_id);
  if (!effects) return std::unexpected(command_error(effects.error()).prefixed("Failed to read what was sent: "));
  for (auto& card : cards) {
    const std::string target =
        card_effect_target(card.kind, card.payload.contains("target_doc_id")
                                          ? card.payload["target_doc_id"].get<std::string>()
                                          : std::string());
    if (target.empty()) continue;
    for (const auto& e : *effects) {
      if (e.target != target) continue;
      card.sent = sent_note(e);
      card.default_checked = false;
    }
  }
  return {};
}

}  // namespace

std::expected<std::vector<WorkflowCard>, CommandError> build_cards(db::DbState& state, std::string_view meeting_id,
                                                                   const CardInputs& inputs) {
  auto held = state.lock();
  if (!held) return std::unexpected(CommandError{ErrorKind::Storage, "DB lock poisoned: " + held.error().message()});
  db::Connection& conn = **held;

  auto notes = load_notes(conn, meeting_id);
  if (!notes) return std::vector<WorkflowCard>{};
  auto meeting = meetings::get_meeting(conn, meeting_id);
  if (!meeting) return std::unexpected(CommandError(ErrorKind::NotFound, "Meeting not found: " + meeting.error().message()));
  auto page = cards_single_page(conn);
  if (!page) return std::unexpected(std::move(page.error()));

  std::vector<WorkflowCard> cards = cards_in_order(CardsSource{.meeting_id = meeting_id,
                                                               .inputs = inputs,
                                                               .notes = *notes,
                                                               .meeting = *meeting,
                                                               .page = *page,
                                                               .preview = cards_notes_preview(*notes)});
  if (auto marked = mark_sent_cards(conn, meeting_id, cards); !marked) return std::unexpected(std::move(marked.error()));
  return cards;
}

}  // namespace quil::workflow
