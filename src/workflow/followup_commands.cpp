#include "workflow/followup_commands.hpp"

#include <time.h>

#include <ctime>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "integrations/gmail.hpp"
#include "integrations/notion.hpp"
#include "meetings/automation_reads.hpp"
#include "meetings/follow_up_effects.hpp"
#include "meetings/meeting_fields.hpp"
#include "meetings/meetings.hpp"
#include "util/log.hpp"
#include "util/text_case.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"
#include "workflow/card_runs.hpp"
#include "workflow/cards.hpp"

namespace quil::workflow {
namespace {

auto followup_cmd_log() { return util::logger("quil::workflow::followup"); }

// What a draft is made from, read under the store's lock.
struct FollowupSource {
  meetings::MeetingNotes notes;
  std::string title;
  std::string date;
  std::optional<std::string> participants;
  std::string attendee_emails;
  integrations::NotionClient notion;
};

std::expected<FollowupSource, CommandError> followup_read(db::DbState& state, std::string_view meeting_id,
                                                          const integrations::NotionClientMaker* make_client) {
  auto held = state.lock();
  if (!held) return std::unexpected(CommandError{ErrorKind::Storage, "DB lock poisoned: " + held.error().message()});
  db::Connection& conn = **held;
  auto notes = load_notes(conn, meeting_id);
  if (!notes) return std::unexpected(notes.error());
  auto meeting = meetings::get_meeting(conn, meeting_id);
  if (!meeting) return std::unexpected(CommandError(ErrorKind::NotFound, "Meeting not found: " + meeting.error().message()));
  FollowupSource source{.notes = std::move(*notes),
                        .title = meeting->title.value_or("会議"),
                        .date = meeting->date.value_or(integrations::local_today()),
                        .participants = meeting->participants,
                        .attendee_emails = meetings::attendee_emails_text(conn, meeting_id),
                        .notion = {}};
  if (make_client != nullptr) source.notion = (*make_client)(conn);
  return source;
}

std::vector<std::string> followup_pieces(std::string_view text) {
  const std::vector<std::string_view> pieces = util::split_commas(text);
  return {pieces.begin(), pieces.end()};
}

// The addresses to write to: the calendar attendees', then the
// participants written as addresses, each once (letter case aside).
std::vector<std::string> followup_recipients(const FollowupSource& source) {
  std::vector<std::string> out;
  std::vector<std::string> seen;
  const auto add = [&](const std::string& piece) {
    if (piece.find('@') == std::string::npos) return;
    std::string key = util::unicode_lower(piece);
    for (const auto& s : seen) {
      if (s == key) return;
    }
    seen.push_back(std::move(key));
    out.push_back(piece);
  };
  for (const auto& p : followup_pieces(source.attendee_emails)) add(p);
  if (source.participants) {
    for (const auto& p : followup_pieces(*source.participants)) add(p);
  }
  return out;
}

// Now on the local clock as RFC 3339 with its offset ("+09:00").
std::string followup_local_now() {
  tzset();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S%z", &local);
  std::string out(stamp);
  if (out.size() >= 5) out.insert(out.size() - 2, ":");
  return out;
}

// The right to make the meeting's one draft of its newest notes, taken on
// the shared connection in one statement (the lock is let go at once).
std::expected<meetings::ClaimAnswer, CommandError> followup_claim(db::DbState& state, std::string_view meeting_id) {
  auto held = state.lock();
  if (!held) return std::unexpected(CommandError{ErrorKind::Storage, "DB lock poisoned: " + held.error().message()});
  auto claimed = meetings::claim_effect(**held, meeting_id, meetings::kEffectNotionFollowupDraft,
                                        meetings::EffectSource::Card);
  if (!claimed) return std::unexpected(command_error(claimed.error()).prefixed("Failed to record the card's run: "));
  return std::move(*claimed);
}

// Keeps (saved) or drops the claim; a store that fails here only logs.
void followup_settle(db::DbState& state, const meetings::EffectClaim& claim, bool saved) {
  auto held = state.lock();
  if (!held) {
    followup_cmd_log()->warn("[workflow] draft of {} not recorded: {}", util::escape_for_log(claim.meeting_id),
                             held.error().message());
    return;
  }
  if (auto settled = meetings::settle_effect(**held, claim, saved); !settled) {
    followup_cmd_log()->warn("[workflow] draft of {} not recorded: {}", util::escape_for_log(claim.meeting_id),
                             settled.error().message());
  }
}

// Asks the model for the draft and saves it as a Notion page, no lock held.
CommandResult followup_save_draft(const FollowupSource& source, const FollowupModels& models) {
  const std::string user = build_followup_email_user_prompt(source.notes, source.title, source.date);
  auto value = models.sonnet(kFollowupSystemPrompt, user);
  if (!value) return std::unexpected(value.error().prefixed("Sonnet メール生成失敗: "));
  auto draft = parse_followup_draft_json(*value);
  if (!draft) return std::unexpected(CommandError(ErrorKind::ServiceFailed, draft.error()));
  auto link = integrations::save_draft_to_notion(source.notion, *draft, source.title, source.date);
  if (!link) return std::unexpected(std::move(link.error()));
  return OrderedJson(fmt::format("メール下書きを Notion に保存 ({} 文字 / {})", util::utf8_length(draft->body), *link));
}

}  // namespace

CommandResult workflow_execute_followup_email_draft(db::DbState& state, std::string_view meeting_id,
                                                    const integrations::NotionClientMaker& make_client,
                                                    const FollowupModels& models) {
  auto source = followup_read(state, meeting_id, &make_client);
  if (!source) return std::unexpected(source.error());
  if (!source->notion.configured()) {
    return std::unexpected(
        CommandError(ErrorKind::NotConfigured, "Notion が未連携です。 Settings → Notion で接続してください。"));
  }
  if (!models.sonnet) {
    return std::unexpected(CommandError(ErrorKind::NotConfigured,
                                        "Anthropic API キーが未設定です。 環境変数 / Keychain を確認してください。"));
  }
  auto claimed = followup_claim(state, meeting_id);
  if (!claimed) return std::unexpected(claimed.error());
  if (claimed->held) return std::unexpected(already_sent_refusal(*claimed->held));
  auto saved = followup_save_draft(*source, models);
  if (claimed->claim) followup_settle(state, *claimed->claim, saved.has_value());
  return saved;
}

std::expected<std::pair<std::string, std::string>, std::string> gmail_enabled_token(google::GoogleCalendarClient& client) {
  for (size_t i = 0; i < client.accounts().size(); ++i) {
    if (!client.accounts()[i].gmail_enabled) continue;
    const std::string email = client.accounts()[i].email;
    auto token = client.valid_token_for(i);
    if (token) return std::pair{email, std::move(*token)};
    followup_cmd_log()->warn("gmail token refresh failed for {} (skipped): {}", email, util::escape_for_log(token.error()));
  }
  return std::unexpected(std::string(kGmailNoAccount));
}

CommandResult create_gmail_followup_draft(db::DbState& state, const GmailDraftServices& services,
                                          std::string_view meeting_id) {
  auto source = followup_read(state, meeting_id, nullptr);
  if (!source) return std::unexpected(source.error());
  std::vector<std::string> names;
  if (source->participants) names = followup_pieces(*source->participants);
  const FollowupEmailDraft draft =
      generate_followup_draft(source->notes, source->title, source->date, names, services.models);
  const std::vector<std::string> recipients = followup_recipients(*source);

  if (services.calendar == nullptr) return std::unexpected(CommandError(ErrorKind::NotConfigured, std::string(kGmailNoAccount)));
  std::optional<google::GoogleCalendarClient> copy;
  {
    auto held = services.calendar->lock();
    if (!held) return std::unexpected(CommandError("Calendar lock error: " + held.error().message()));
    copy.emplace(**held);
  }
  auto sender = gmail_enabled_token(*copy);
  {
    auto held = services.calendar->lock();
    if (!held) return std::unexpected(CommandError("Calendar lock error: " + held.error().message()));
    (*held)->absorb(*copy);
  }
  if (!sender) return std::unexpected(CommandError(ErrorKind::NotConfigured, sender.error()));

  auto gmail = integrations::GmailClient::from_env();
  if (!gmail) return std::unexpected(CommandError(gmail.error()));
  auto created = gmail->create_draft(sender->second, recipients, draft.subject, draft.body);
  if (!created) {
    // Only a refused grant (a missing scope) turns the flag off: the user
    // has to grant it again. Anything else keeps its own kind.
    if (created.error().kind != ErrorKind::KeyRefused) return std::unexpected(created.error());
    // Turning the flag off waits on nothing but the secret store.
    auto held = services.calendar->lock();
    if (!held) return std::unexpected(CommandError("Calendar lock error: " + held.error().message()));
    (*held)->disable_gmail(sender->first);
    return std::unexpected(CommandError(
        ErrorKind::KeyRefused,
        fmt::format("Gmail 権限が不足しています。設定 → Gmail 連携を再度有効化してください。({})", created.error().text())));
  }
  if (services.open) {
    if (auto conn = services.open()) meetings::set_meeting_followup_draft_at(*conn, meeting_id, followup_local_now());
  }
  followup_cmd_log()->info("followup: gmail draft created for meeting={} sender={} draft_id={}",
                           util::escape_for_log(meeting_id), sender->first, created->id);
  return OrderedJson(fmt::format("Gmail 下書きを作成しました ({} 文字 / {})", util::utf8_length(draft.body), created->link));
}

}  // namespace quil::workflow
