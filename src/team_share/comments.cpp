#include "team_share/comments.hpp"

#include <fmt/format.h>

#include <array>

#include "team_share/cloud.hpp"
#include "util/json_fields.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quil::team_share {
namespace {

using util::JsonField;
using util::JsonRead;
using util::JsonReader;

constexpr std::string_view kCommentColumns =
    "id,shared_meeting_id,author_user_id,author_email,anchor,body,created_at,resolved_at";
constexpr util::JsonRecordForm kAnchorForm{"struct CommentAnchor", "struct CommentAnchor with 5 elements"};
constexpr size_t kAnchorFields = 5;

JsonRead<SharedComment> read_one_comment(JsonReader& in) {
  using C = SharedComment;
  static const std::array<JsonField<C>, 8> fields = {{
      {"id", "", true, util::read_member<&C::id>},
      {"shared_meeting_id", "", true, util::read_member<&C::shared_meeting_id>},
      {"author_user_id", "", true, util::read_member<&C::author_user_id>},
      {"author_email", "", true, util::read_member<&C::author_email>},
      {"anchor", "", true, [](JsonReader& r, C& c) { return util::assign(c.anchor, read_comment_anchor(r)); }},
      {"body", "", true, util::read_member<&C::body>},
      {"created_at", "", true, util::read_member<&C::created_at>},
      {"resolved_at", "", false, util::read_member<&C::resolved_at>},
  }};
  return util::read_record(in, fields, util::JsonRecordForm{"struct SharedComment", "struct SharedComment with 8 elements"});
}

CommandError comment_parse_failure(const std::string& reader) {
  return CommandError{ErrorKind::ServiceFailed, fmt::format("レスポンスのパースに失敗しました: {}", reader)};
}

// A write of one comment by id that must change a row.
std::expected<void, CommandError> change_one_comment(const CloudCtx& ctx, BackendCall call, std::string_view phrase) {
  auto reply = send(ctx, call);
  if (!reply) return std::unexpected(transport_failure(phrase, reply.error()));
  if (!reply->success()) return std::unexpected(status_failure(phrase, *reply));
  auto changed = reply_changed_rows(*reply);
  if (!changed) return std::unexpected(comment_parse_failure(changed.error()));
  if (!*changed) return std::unexpected(no_row_changed(phrase));
  return {};
}

}  // namespace

JsonRead<CommentAnchor> read_comment_anchor(JsonReader& in) {
  using A = CommentAnchor;
  static const std::array<JsonField<A>, kAnchorFields> fields = {{
      {"kind", "", true, util::read_member<&A::kind>},
      {"path", "", false, util::read_member<&A::path>},
      {"paragraph_idx", "", false, [](JsonReader& r, A& a) { return util::assign(a.paragraph_idx, read_optional_i64(r)); }},
      {"segment_idx", "", false, [](JsonReader& r, A& a) { return util::assign(a.segment_idx, read_optional_i64(r)); }},
      {"quote", "", true, util::read_member<&A::quote>},
  }};
  return util::read_record(in, fields, kAnchorForm);
}

std::expected<CommentAnchor, std::string> comment_anchor_from_json(const nlohmann::json& value) {
  // Every element is needed (quote comes last), so an array of another
  // length is refused before its elements are read.
  if (value.is_array() && value.size() != kAnchorFields) {
    return std::unexpected(fmt::format("invalid length {}, expected {}", value.size(), kAnchorForm.array_form));
  }
  const std::string text = compact_json(value);
  auto anchor = util::read_whole(text, read_comment_anchor);
  if (!anchor) return std::unexpected(anchor.error().message());
  return std::move(*anchor);
}

OrderedJson to_json(const CommentAnchor& anchor) {
  OrderedJson out = OrderedJson::object();
  out["kind"] = anchor.kind;
  QUIL_JSON_ADD_PRESENT(out, anchor, path, paragraph_idx, segment_idx);
  out["quote"] = anchor.quote;
  return out;
}

std::expected<std::vector<SharedComment>, std::string> read_shared_comments(std::string_view body) {
  auto rows = util::read_whole(body, [](JsonReader& in) { return util::read_list<SharedComment>(in, read_one_comment); });
  if (!rows) return std::unexpected(rows.error().message());
  return std::move(*rows);
}

OrderedJson to_json(const SharedComment& comment) {
  OrderedJson out = QUIL_JSON_FIELDS(comment, id, shared_meeting_id, author_user_id, author_email);
  out["anchor"] = to_json(comment.anchor);
  QUIL_JSON_ADD_FIELDS(out, comment, body, created_at, resolved_at);
  return out;
}

std::expected<std::string, CommandError> checked_comment_body(std::string_view body) {
  const std::string_view trimmed = util::trim_white_space(body);
  if (trimmed.empty()) return std::unexpected(CommandError{ErrorKind::InvalidInput, std::string(kCommentEmpty)});
  if (util::utf8_length(trimmed) > kCommentMaxChars) {
    return std::unexpected(CommandError{ErrorKind::InvalidInput, std::string(kCommentTooLong)});
  }
  return std::string(trimmed);
}

std::expected<SharedComment, CommandError> team_comment_add(auth::AuthState& auth, const security::KeyManager& keys,
                                                            std::string_view shared_meeting_id,
                                                            const CommentAnchor& anchor, std::string_view body) {
  auto ctx = resolve_ctx(auth, keys);
  if (!ctx) return std::unexpected(CommandError{ctx.error()});
  auto text = checked_comment_body(body);
  if (!text) return std::unexpected(text.error());
  OrderedJson insert = OrderedJson::object();
  insert["shared_meeting_id"] = shared_meeting_id;
  insert["author_user_id"] = ctx->user_id;
  insert["author_email"] = ctx->email;
  insert["anchor"] = to_json(anchor);
  insert["body"] = *text;
  constexpr std::string_view kPhrase = "コメントの投稿に失敗しました";
  auto reply = send(*ctx, {.method = "POST",
                           .target = "/rest/v1/shared_comments",
                           .json_body = compact_json(insert),
                           .prefer = kPreferRepresentation});
  if (!reply) return std::unexpected(transport_failure(kPhrase, reply.error()));
  if (!reply->success()) return std::unexpected(status_failure(kPhrase, *reply));
  auto rows = read_shared_comments(reply->body);
  if (!rows) return std::unexpected(comment_parse_failure(rows.error()));
  if (rows->empty()) {
    return std::unexpected(CommandError{ErrorKind::ServiceFailed, fmt::format("{}（レスポンスが空です）", kPhrase)});
  }
  return std::move(rows->back());
}

std::expected<std::vector<SharedComment>, CommandError> team_comment_list(auth::AuthState& auth,
                                                                          const security::KeyManager& keys,
                                                                          std::string_view shared_meeting_id,
                                                                          const Page& page) {
  auto ctx = resolve_ctx(auth, keys);
  if (!ctx) return std::unexpected(CommandError{ctx.error()});
  constexpr std::string_view kPhrase = "コメント一覧の取得に失敗しました";
  auto reply = send(*ctx, {.method = "GET",
                           .target = fmt::format("/rest/v1/shared_comments?shared_meeting_id=eq.{}&select={}"
                                                 "&order=created_at.asc{}",
                                                 urlencoded(shared_meeting_id), kCommentColumns, page_query(page))});
  if (!reply) return std::unexpected(transport_failure(kPhrase, reply.error()));
  if (!reply->success()) return std::unexpected(status_failure(kPhrase, *reply));
  auto rows = read_shared_comments(reply->body);
  if (!rows) return std::unexpected(comment_parse_failure(rows.error()));
  return std::move(*rows);
}

std::expected<void, CommandError> team_comment_resolve(auth::AuthState& auth, const security::KeyManager& keys,
                                                       std::string_view comment_id, bool resolved) {
  auto ctx = resolve_ctx(auth, keys);
  if (!ctx) return std::unexpected(CommandError{ctx.error()});
  OrderedJson body = OrderedJson::object();
  body["resolved_at"] = resolved ? OrderedJson(backend_now()) : OrderedJson(nullptr);
  body["resolved_by"] = resolved ? OrderedJson(ctx->user_id) : OrderedJson(nullptr);
  return change_one_comment(*ctx,
                            {.method = "PATCH",
                             .target = fmt::format("/rest/v1/shared_comments?id=eq.{}&select=id", urlencoded(comment_id)),
                             .json_body = compact_json(body),
                             .prefer = kPreferRepresentation},
                            "コメントの更新に失敗しました");
}

std::expected<void, CommandError> team_comment_delete(auth::AuthState& auth, const security::KeyManager& keys,
                                                      std::string_view comment_id) {
  auto ctx = resolve_ctx(auth, keys);
  if (!ctx) return std::unexpected(CommandError{ctx.error()});
  return change_one_comment(*ctx,
                            {.method = "DELETE",
                             .target = fmt::format("/rest/v1/shared_comments?id=eq.{}&select=id", urlencoded(comment_id)),
                             .prefer = kPreferRepresentation},
                            "コメントの削除に失敗しました");
}

}  // namespace quil::team_share
