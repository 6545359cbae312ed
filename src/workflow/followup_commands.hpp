// The follow-up e-mail card and the Gmail draft command. Neither sends mail.
//
//   workflow_execute_followup_email_draft {meetingId}
//       -> "メール下書きを Notion に保存 (<body chars> 文字 / <page link>)"
//     Anthropic's model drafts the mail from the newest notes; the draft is
//     saved as a page of the chosen Notion database for the user to check.
//     Errors: "DB lock poisoned: <lock>", load_notes's texts, "Meeting not
//     found: <db>", "Notion が未連携です。 Settings → Notion で接続してください。",
//     "Anthropic API キーが未設定です。 環境変数 / Keychain を確認してください。",
//     "Sonnet メール生成失敗: <why>", parse_followup_draft_json's texts and
//     save_draft_to_notion's. The store's lock is released before any
//     request. One draft per notes generation, whoever starts it (a second
//     click, a second window): the run claims it before the model is asked
//     (meetings/follow_up_effects.hpp) and a card whose draft these notes
//     already have is refused (already_sent_refusal); a failed run leaves
//     the card free to run again.
//
//   followup_create_gmail_draft {meetingId}
//       -> "Gmail 下書きを作成しました (<body chars> 文字 / <draft link>)"
//     Only in a build configured with QUIL_GMAIL_DRAFT=ON; otherwise it
//     answers "Gmail 下書き機能は現在無効です" at once and touches nothing.
//     The draft (generate_followup_draft) goes to the meeting's attendee
//     addresses as a Gmail draft of the first connected Google account
//     with Gmail on that yields a token; a refusal (403) turns Gmail off for
//     that account. The meeting's followup_draft_at records the success.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "google/service.hpp"
#include "integrations/notion_commands.hpp"
#include "util/json.hpp"
#include "workflow/followup_draft.hpp"

namespace quil::security {
class KeyManager;
}

namespace quil::workflow {

inline constexpr std::string_view kGmailDraftOff = "Gmail 下書き機能は現在無効です";
inline constexpr std::string_view kGmailNoAccount =
    "Gmail 連携が有効なアカウントが見つかりません。設定 → Google Calendar → Gmail 連携を有効化してください。";

CommandResult workflow_execute_followup_email_draft(db::DbState& state, std::string_view meeting_id,
                                                    const integrations::NotionClientMaker& make_client,
                                                    const FollowupModels& models);

// (address, access token) of the first account, in stored order, with
// Gmail on whose token can be had; an account whose token cannot be had is
// logged ("gmail token refresh failed for <address> (skipped): <why>") and
// skipped. kGmailNoAccount when none yields one. Works on the client given
// (a copy), which keeps any refreshed token.
std::expected<std::pair<std::string, std::string>, std::string> gmail_enabled_token(google::GoogleCalendarClient& client);

// What the Gmail command needs besides the store.
struct GmailDraftServices {
  google::GoogleCalendarState* calendar = nullptr;
  FollowupModels models;
  std::function<db::Result<db::Connection>()> open;  // for followup_draft_at
};

// The switched-on command, whatever the build (the command checks the
// switch first). Errors: the card's store texts, "Calendar lock error:
// <lock>", kGmailNoAccount, "Gmail 権限が不足しています。設定 → Gmail 連携を再度
// 有効化してください。(<why>)", and the Gmail client's texts.
CommandResult create_gmail_followup_draft(db::DbState& state, const GmailDraftServices& services,
                                          std::string_view meeting_id);

}  // namespace quil::workflow
