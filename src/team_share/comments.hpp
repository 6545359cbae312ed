// Comments on a shared meeting: members attach them to one line of its
// notes or one transcript segment (the anchor), list them, resolve or
// reopen them and delete them. Comments live only in the backend table
// shared_comments; nothing is stored or cached here and every call makes at
// most one request. The author is always the signed-in user of the
// session, never a value a page passes in, and who may resolve or delete a
// comment is the backend's row security on the caller's token.
//
//   add     POST   /rest/v1/shared_comments  Prefer: return=representation
//   list    GET    /rest/v1/shared_comments?shared_meeting_id=eq.<id>&select=<eight columns>
//                  &order=created_at.asc&limit=&offset=
//   resolve PATCH  /rest/v1/shared_comments?id=eq.<id>&select=id {"resolved_at","resolved_by"}
//   delete  DELETE /rest/v1/shared_comments?id=eq.<id>&select=id
// resolve and delete ask for the changed rows back (return=representation)
// and report an empty answer as no_row_changed (rows.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/session.hpp"
#include "security/key_manager.hpp"
#include "team_share/rows.hpp"
#include "util/json.hpp"
#include "util/json_reader.hpp"

namespace quil::team_share {

inline constexpr std::string_view kCommentEmpty = "コメント本文を入力してください";
inline constexpr std::string_view kCommentTooLong = "コメントは4000文字以内で入力してください";
// Characters (code points) a comment may hold after trimming.
inline constexpr size_t kCommentMaxChars = 4000;

// Where a comment points: kind "note" with path ("summary", "decisions",
// "action_items") and paragraph_idx, or kind "segment" with segment_idx;
// quote is the text at the anchor when the comment was written. Never
// interpreted here: stored and returned as given.
struct CommentAnchor {
  std::string kind;
  std::optional<std::string> path;
  std::optional<int64_t> paragraph_idx;
  std::optional<int64_t> segment_idx;
  std::string quote;

  bool operator==(const CommentAnchor&) const = default;
};

// An object (keys exact, others passed over, a key twice an error, kind and
// quote required, null for an optional field reads as none) or the array
// of the five values in field order (exactly five). Integers: whole numbers
// of the signed 64-bit range. Errors: the reader's text ("missing field
// `quote`", "invalid length 4, expected struct CommentAnchor with 5
// elements", ...).
util::JsonRead<CommentAnchor> read_comment_anchor(util::JsonReader& in);
// The same for a value already parsed (a command argument).
std::expected<CommentAnchor, std::string> comment_anchor_from_json(const nlohmann::json& value);
// {"kind","path","paragraph_idx","segment_idx","quote"}, absent fields left out.
OrderedJson to_json(const CommentAnchor& anchor);

struct SharedComment {
  std::string id;
  std::string shared_meeting_id;
  std::string author_user_id;
  std::string author_email;
  CommentAnchor anchor;
  std::string body;
  std::string created_at;
  std::optional<std::string> resolved_at;  // none: unresolved
};

// A reply body as a JSON array of comments, read as the anchor is (object,
// or the array of all eight values); resolved_at may be missing or null.
std::expected<std::vector<SharedComment>, std::string> read_shared_comments(std::string_view body);
// All eight keys in field order, resolved_at null when none.
OrderedJson to_json(const SharedComment& comment);

// body trimmed of Unicode white space; kCommentEmpty when nothing is left,
// kCommentTooLong above kCommentMaxChars code points (both InvalidInput).
std::expected<std::string, CommandError> checked_comment_body(std::string_view body);

// Adds a comment by the signed-in user (author id and e-mail from the
// session) and answers it as stored. Blocks for up to the client's
// time-out; thread-safe. Errors, in this order: resolve_ctx's (before the
// body is looked at), checked_comment_body's (nothing sent), "コメントの投稿に失敗しました:
// <client>", "コメントの投稿に失敗しました (<err_body>)", "レスポンスのパースに失敗しました:
// <reader>", "コメントの投稿に失敗しました（レスポンスが空です）".
std::expected<SharedComment, CommandError> team_comment_add(auth::AuthState& auth, const security::KeyManager& keys,
                                                            std::string_view shared_meeting_id,
                                                            const CommentAnchor& anchor, std::string_view body);

// One page of the shared meeting's comments, oldest first, resolved ones
// included. Errors: resolve_ctx's, "コメント一覧の取得に失敗しました: <client>" and
// "... (<err_body>)", the parse text.
std::expected<std::vector<SharedComment>, CommandError> team_comment_list(auth::AuthState& auth,
                                                                          const security::KeyManager& keys,
                                                                          std::string_view shared_meeting_id,
                                                                          const Page& page);

// resolved: resolved_at now and resolved_by the signed-in user; otherwise
// both null (reopened). Errors: resolve_ctx's, "コメントの更新に失敗しました: <client>"
// and "... (<err_body>)", no_row_changed("コメントの更新に失敗しました").
std::expected<void, CommandError> team_comment_resolve(auth::AuthState& auth, const security::KeyManager& keys,
                                                       std::string_view comment_id, bool resolved);

// Errors: resolve_ctx's, "コメントの削除に失敗しました: <client>" and "...
// (<err_body>)", no_row_changed("コメントの削除に失敗しました").
std::expected<void, CommandError> team_comment_delete(auth::AuthState& auth, const security::KeyManager& keys,
                                                      std::string_view comment_id);

}  // namespace quil::team_share
