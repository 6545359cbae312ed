// Public links to a meeting's notes: a read-only snapshot of the notes as
// Markdown (never the transcript), stored in the backend table shared_notes
// under a fresh random token and reached at <share base>/s/<token> on the
// public share site. A link lasts 30 days and can be revoked; publishing
// the meeting again makes a new link. Nothing is kept locally: the links of
// a meeting are listed from the backend.
//
//   publish POST  /rest/v1/shared_notes {"token","meeting_id","owner_id","title",
//                 "content_md","expires_at","revoked":false}   Prefer: return=minimal
//   list    GET   /rest/v1/shared_notes?meeting_id=eq.<id>&revoked=eq.false
//                 &select=token,title,created_at,expires_at,revoked&order=created_at.desc&limit=&offset=
//   revoke  PATCH /rest/v1/shared_notes?token=eq.<token>&select=token {"revoked":true}
//                 Prefer: return=representation; no row changed is an error
// The owner is the signed-in session's user; which rows a caller may read
// or revoke is the backend's row security on the caller's token. The token
// is a bearer secret of the link: it never reaches a log line.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/session.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "security/key_manager.hpp"
#include "team_share/rows.hpp"
#include "util/json.hpp"

namespace quil::share {

inline constexpr std::string_view kShareBaseVariable = "QUIL_SHARE_BASE_URL";
// The public share site, when QUIL_SHARE_BASE_URL is not set.
inline constexpr std::string_view kDefaultShareBaseUrl = "https://quil.app";
// How long a published link lasts.
inline constexpr std::chrono::seconds kLinkLifetime{30 * 24 * 60 * 60};
inline constexpr std::string_view kNoNotesYet = "この会議にはまだ議事録がありません";

// The backend's address from the resolver of the account (auth/backend.hpp)
// without trailing "/"; nullopt when empty. Thread-safe.
std::optional<std::string> supabase_url(const security::KeyManager& keys);
// The backend's public key; nullopt when empty.
std::optional<std::string> supabase_anon_key(const security::KeyManager& keys);
// QUIL_SHARE_BASE_URL as set (an empty value too), else
// kDefaultShareBaseUrl, without trailing "/". Read at every call.
std::string share_base_url();

// A new link token: 128 bits from the system's secure random source as 32
// lower-case hexadecimal digits. Error: the random source's failure.
std::expected<std::string, std::string> new_share_token();

// The meeting's notes as the export's Markdown without the transcript, on
// the connection whose lock the caller holds. Errors: "会議が見つかりません:
// <store>", "議事録の読み込みに失敗しました: <store>" (no notes row: the store's
// no-row text), kNoNotesYet (raw_json NULL), "議事録のパースに失敗しました: <reader>".
std::expected<std::string, std::string> notes_only_markdown(db::Connection& conn, std::string_view meeting_id);

// One link as the pages see it: its public address beside the row.
struct ShareLink {
  std::string token;
  std::string url;  // share_base_url() + "/s/" + token, built at the time of the list
  std::optional<std::string> title;
  std::string created_at;
  std::optional<std::string> expires_at;
  bool revoked = false;
};
// {"token","url","title","created_at","expires_at","revoked"}, null for none.
OrderedJson to_json(const ShareLink& link);

// A list reply: a JSON array of rows, each needing token, created_at (text)
// and revoked (boolean, not null); title and expires_at may be missing or
// null. Links are built with base. Error: the reader's text.
std::expected<std::vector<ShareLink>, std::string> read_share_links(std::string_view body, std::string_view base);

// The states a publication borrows; keys is the caller's own copy of the
// secret store, so no lock of it is held while the backend answers.
struct ShareStates {
  db::DbState& db;
  auth::AuthState& auth;
  const security::KeyManager& keys;
};

// Publishes the meeting's notes and answers the public address. Blocks for
// up to the client's time-out; run it on the task runtime. The store is
// locked twice, each time for one read (the Markdown, then the title),
// never across the request. Errors, in this order: "認証情報のロックに失敗:
// <lock>", "サインインが必要です" (nothing read), "DB ロックに失敗: <lock>",
// notes_only_markdown's, "Supabase が設定されていません (SUPABASE_URL)", "...
// (SUPABASE_ANON_KEY)", the address check's text (the token would travel in
// clear to another machine), "共有リンクの発行に失敗しました: <client>",
// "共有リンクの発行に失敗しました (<status>): <body>".
std::expected<std::string, CommandError> share_link_publish(const ShareStates& states, std::string_view meeting_id,
                                                            std::chrono::system_clock::time_point now =
                                                                std::chrono::system_clock::now());

// One page of the meeting's links that are not revoked, newest first,
// expired ones included. Errors: the session's, "Supabase が設定されていません",
// "共有リンク一覧の取得に失敗しました: <client>", "... (<status>): <body>",
// "レスポンスのパースに失敗しました: <reader>".
std::expected<std::vector<ShareLink>, CommandError> share_link_list(auth::AuthState& auth,
                                                                    const security::KeyManager& keys,
                                                                    std::string_view meeting_id,
                                                                    const team_share::Page& page);

// Revokes the link for good. Errors: the session's, "Supabase が設定されていません",
// "リンクの取り消しに失敗しました: <client>", "... (<status>): <body>",
// team_share::no_row_changed("リンクの取り消しに失敗しました") when no row changed
// (an unknown token, or another user's link).
std::expected<void, CommandError> share_link_revoke(auth::AuthState& auth, const security::KeyManager& keys,
                                                    std::string_view token);

}  // namespace quil::share
