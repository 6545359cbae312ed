// Follow-up e-mail drafts kept as Notion pages: the workflow card drafts a
// mail, and this stores it in the chosen database for the user to check
// and send by hand. Nothing is sent by e-mail here.
//
// The page is titled "[下書き] <meeting> Follow-up メール (<date>)" and holds
// 件名, 宛先 (the recipients joined with ", ", else "参加者") and 本文 (the
// body in paragraphs of at most 1,900 characters), then a blue callout
// reminding that the text was generated. One request (a body too long for
// one goes on in appends); a busy service is waited out as the client does
// (notion.hpp); nothing is logged or stored locally. Errors:
//   "Notion integration token not configured"             (nothing sent)
//   "Notion database ID not configured (Settings → Notion で設定してください)"
//   "Notion POST failed: <transport>"
//   "Notion API error <status> <reason>: <body>"
//   "Failed to parse Notion response: <reader>"
//   and for appends the client's texts (notion.hpp)
// Blocking; call it from a task. The client and the draft are only read.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "integrations/notion.hpp"

namespace quil::integrations {

inline constexpr std::string_view kDraftReviewNotice =
    "この下書きは Quil が生成しました。送信前に必ず内容を確認し、手動で送信してください。";
inline constexpr size_t kDraftBodyPieceChars = 1900;

struct FollowupEmailDraft {
  std::string subject;
  std::vector<std::string> to;
  std::string body;
};

// The page's blocks, in order (exposed for the page test of the card).
std::vector<nlohmann::json> draft_blocks(const FollowupEmailDraft& draft);

// The new page's address; the Notion site's root when the reply has none.
// Errors carry their kind: NotConfigured without a token or database, the
// client's kind for a request that got no answer, by status for a refusal,
// ServiceFailed for an answer that does not read.
std::expected<std::string, CommandError> save_draft_to_notion(const NotionClient& client, const FollowupEmailDraft& draft,
                                                              std::string_view meeting_title,
                                                              std::string_view meeting_date);

}  // namespace quil::integrations
