#include "workflow/cards.hpp"

#include <fmt/format.h>

#include "meetings/automation_reads.hpp"
#include "meetings/follow_up_effects.hpp"
#include "meetings/linked_documents.hpp"
#include "meetings/meetings.hpp"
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
  return OrderedJson{{"id", card.id},         {"kind", to_string(card.kind)},
                     {"title", card.title},   {"destination", card.destination},
                     {"detail", card.detail}, {"default_checked", card.default_checked},
                     {"payload", card.payload},
                     {"sent", card.sent ? OrderedJson(*card.sent) : OrderedJson(nullptr)}};
}

std::expected<meetings::MeetingNotes, std::string> load_notes(db::Connection& conn, std::string_view meeting_id) {
  auto raw = meetings::newest_notes_raw_json(conn, meeting_id);
  if (!raw) return std::unexpected("Failed to load notes: " + raw.error().message());
  if (!*raw) return std::unexpected(std::string("No AI notes for this meeting"));
  auto notes = meetings::read_meeting_notes(**raw);
  if (!notes) return std::unexpected("Failed to parse notes JSON: " + notes.error().message());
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

std::expected<std::vector<WorkflowCard>, CommandError> build_cards(db::DbState& state, std::string_view meeting_id,
                                                                   const CardInputs& inputs) {
  auto held = state.lock();
  if (!held) return std::unexpected(CommandError("DB lock poisoned: " + held.error().message()));
  db::Connection& conn = **held;

  auto notes = load_notes(conn, meeting_id);
  if (!notes) return std::vector<WorkflowCard>{};
  auto meeting = meetings::get_meeting(conn, meeting_id);
  if (!meeting) return std::unexpected(CommandError(ErrorKind::NotFound, "Meeting not found: " + meeting.error().message()));

  // The page document: exactly one registered page (databases do not count).
  auto docs = meetings::list_target_docs(conn, kCardUserId);
  if (!docs) return std::unexpected(CommandError("Failed to list target docs: " + docs.error().message()));
  std::vector<const meetings::TargetDoc*> pages;
  for (const auto& d : *docs) {
    if (d.notion_doc_type == meetings::NotionDocType::Page) pages.push_back(&d);
  }
  const meetings::TargetDoc* page = pages.size() == 1 ? pages.front() : nullptr;
  size_t rule_count = 0;
  if (page != nullptr) {
    auto rules = meetings::rules::list_by_target_doc(conn, page->id);
    if (!rules) return std::unexpected(CommandError("Failed to list mapping rules: " + rules.error().message()));
    rule_count = rules->size();
  }

  std::vector<std::string> item_previews;
  size_t items = 0;
  for (const auto& a : notes->action_items) {
    if (util::trim_white_space(a.task).empty()) continue;
    ++items;
    if (item_previews.size() < 2) item_previews.push_back(fmt::format("{}: {}", a.owner.value_or("?"), a.task));
  }
  std::string items_preview = cards_join(item_previews, kCardMiddleDot);
  if (items_preview.empty()) items_preview = "(議事録から抽出されなかった)";
  const size_t decisions = notes->decisions.size();
  std::vector<std::string> decision_previews;
  for (size_t i = 0; i < decisions && i < 2; ++i) decision_previews.push_back(notes->decisions[i].content);
  std::string decisions_preview = cards_join(decision_previews, kCardMiddleDot);
  if (decisions_preview.empty()) decisions_preview = "(議事録に決定事項なし)";

  const std::string m(meeting_id);
  std::vector<WorkflowCard> cards;
  cards.push_back({.id = "action-items-" + m,
                   .kind = CardKind::ActionItems,
                   .title = fmt::format("アクションアイテムを Notion のデータベースに投稿（{} 件）", items),
                   .destination = "Notion · アクションアイテムのデータベース",
                   .detail = items_preview,
                   .default_checked = items != 0,
                   .payload = cards_meeting_payload(meeting_id)});
  if (inputs.slack_configured) {
    cards.push_back({.id = "slack-share-" + m,
                     .kind = CardKind::SlackShare,
                     .title = "議事録を Slack に共有",
                     .destination = "Slack · 既定のチャンネル",
                     .detail = fmt::format("要約・決定事項 {} 件・アクションアイテム {} 件", decisions, items),
                     .default_checked = !notes->summary.empty(),
                     .payload = cards_meeting_payload(meeting_id)});
  }
  if (cards_date_usable(meeting->date)) {
    cards.push_back({.id = "calendar-" + m,
                     .kind = CardKind::CalendarInvite,
                     .title = "次回の会議の招待をクリップボードにコピー",
                     .destination = "カレンダー（ICS · クリップボード）",
                     .detail = "Google カレンダーや Outlook に貼り付けて使える ICS 形式の予定をクリップボードにコピーします",
                     .default_checked = true,
                     .payload = cards_meeting_payload(meeting_id)});
  }
  if (page != nullptr) {
    cards.push_back({.id = "monthly-update-" + m,
                     .kind = CardKind::MonthlyUpdate,
                     .title = fmt::format("{} に進捗を追記", page->title),
                     .destination = fmt::format("Notion · {}", page->title),
                     .detail = rule_count != 0
                                   ? fmt::format("{} 件のマッピングで見出しの下に追記", rule_count)
                                   : std::string(kNoMappingDetail),
                     .default_checked = rule_count != 0,
                     .payload = OrderedJson{{"filter_source", nullptr},
                                            {"meeting_id", meeting_id},
                                            {"target_doc_id", page->id}}});
  }
  cards.push_back({.id = "decision-log-" + m,
                   .kind = CardKind::DecisionLog,
                   .title = fmt::format("決定事項を Notion のデータベースに投稿（{} 件）", decisions),
                   .destination = "Notion · 決定事項（設定したデータベース）",
                   .detail = decisions_preview,
                   .default_checked = decisions != 0,
                   .payload = cards_meeting_payload(meeting_id)});
  cards.push_back({.id = "followup-email-" + m,
                   .kind = CardKind::FollowupEmailDraft,
                   .title = "フォローアップメールの下書きを Notion に保存",
                   .destination = "Notion · 下書き（設定したデータベース）",
                   .detail = fmt::format("{}（送信は手動です。文面を確認してください）", cards_recipients_text(meeting->participants)),
                   .default_checked = false,
                   .payload = cards_meeting_payload(meeting_id)});
  // What these notes already sent (the follow-up steps, an earlier run,
  // another window) is said so and starts unticked.
  auto effects = meetings::effects_of_newest_notes(conn, meeting_id);
  if (!effects) return std::unexpected(CommandError("Failed to read what was sent: " + effects.error().message()));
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
  return cards;
}

}  // namespace quil::workflow
