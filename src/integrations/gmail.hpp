// Gmail drafts: a finished follow-up e-mail (recipients, subject, body)
// saved as a draft in the user's mailbox with one Google account's access
// token; nothing is sent and nothing is stored here. The Gmail API lives at
// the Google API base (QUIL_GOOGLE_API_BASE_URL, like the other Google
// calls). Blocking; no state, safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "util/error_kind.hpp"

namespace quil::integrations {

// A recipient is "address" or "Display Name <address>". The message's
// header lines are built from checked parts only: a recipient holding CR or
// LF, or whose address is not local@domain.tld, is refused, and display
// names travel as RFC 2047 encoded words, so no recipient can add a header.
// Every header is folded into lines of at most 76 characters where it has
// blanks, the subject and display names into encoded words of at most 64
// characters that each hold whole UTF-8 characters; the body is Base64 in
// lines of 76. So no line comes near the 998-octet limit of mail.
// Errors (Japanese, shown to the user): "宛先メールアドレスが指定されていません",
// "宛先に改行を含めることはできません", "宛先メールアドレスが正しくありません: <address>".
std::expected<std::string, std::string> build_mime_message(const std::vector<std::string>& to,
                                                            std::string_view subject, std::string_view body);

struct GmailDraft {
  std::string id;    // the draft's id
  std::string link;  // the Gmail web client's drafts view of its message
};

class GmailClient {
 public:
  explicit GmailClient(std::string api_base, std::string web_base = "https://mail.google.com")
      : api_base_(std::move(api_base)), web_base_(std::move(web_base)) {}
  // The API base from QUIL_GOOGLE_API_BASE_URL (else Google's); its error
  // when the override is unsafe.
  static std::expected<GmailClient, std::string> from_env();

  // POSTs {"message": {"raw": <URL-safe Base64 of the MIME message>}} to
  // /gmail/v1/users/me/drafts with the token as Bearer, 30-second time-out.
  // Errors: build_mime_message's, "Gmail API リクエスト失敗: <http error>",
  // "Gmail レスポンスのパース失敗: <why>", "Gmail 権限不足 (403): ... 詳細:
  // <body>", "Gmail API エラー (<status> <reason>): <body>". The kind:
  // refused input InvalidInput, no answer Network, a failure status by its
  // status (403, a missing scope, is KeyRefused), an unreadable reply
  // ServiceFailed.
  std::expected<GmailDraft, CommandError> create_draft(std::string_view access_token, const std::vector<std::string>& to,
                                                      std::string_view subject, std::string_view body) const;

 private:
  std::string api_base_;
  std::string web_base_;
};

}  // namespace quil::integrations
