#include "team_share/library.hpp"

#include <fmt/format.h>

#include <array>

#include "team_share/cloud.hpp"
#include "util/json_fields.hpp"
#include "util/log.hpp"

namespace quil::team_share {
namespace {

using util::JsonField;
using util::JsonRead;
using util::JsonReader;

constexpr std::string_view kSummaryColumns = "id,workspace_id,owner_user_id,title,date,duration_sec,participants,shared_at";

JsonRead<std::vector<meetings::FrontendSegment>> read_library_transcript(JsonReader& in) {
  auto kind = in.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != JsonReader::Kind::Array) return std::unexpected(in.invalid_type("a sequence"));
  auto list = in.read_value();
  if (!list) return std::unexpected(list.error());
  std::vector<meetings::FrontendSegment> segments;
  segments.reserve(list->size());
  for (const auto& item : *list) {
    auto segment = meetings::frontend_segment_from_json(item);
    if (!segment) return std::unexpected(in.error_here(segment.error()));
    segments.push_back(std::move(*segment));
  }
  return segments;
}

JsonRead<std::optional<meetings::FrontendNotes>> read_library_notes(JsonReader& in) {
  auto null = in.take_null();
  if (!null) return std::unexpected(null.error());
  if (*null) return std::optional<meetings::FrontendNotes>();
  auto notes = meetings::read_frontend_notes(in);
  if (!notes) return std::unexpected(notes.error());
  return std::optional<meetings::FrontendNotes>(std::move(*notes));
}

JsonRead<SharedMeetingRow> read_library_row(JsonReader& in) {
  using R = SharedMeetingRow;
  static const std::array<JsonField<R>, 10> fields = {{
      {"id", "", true, util::read_member<&R::id>},
      {"workspace_id", "", true, util::read_member<&R::workspace_id>},
      {"owner_user_id", "", true, util::read_member<&R::owner_user_id>},
      {"title", "", false, util::read_member<&R::title>},
      {"date", "", false, util::read_member<&R::date>},
      {"duration_sec", "", false,
       [](JsonReader& r, R& row) { return util::assign(row.duration_sec, read_optional_i64(r)); }},
      {"participants", "", false, util::read_member<&R::participants>},
      {"shared_at", "", true, util::read_member<&R::shared_at>},
      {"notes_json", "", false, [](JsonReader& r, R& row) { return util::assign(row.notes_json, read_library_notes(r)); }},
      {"transcript_json", "", false,
       [](JsonReader& r, R& row) { return util::assign(row.transcript_json, read_library_transcript(r)); }},
  }};
  return util::read_record(in, fields, util::JsonRecordForm{"struct SharedMeetingRow", ""});
}

std::string library_parse_failure(const std::string& reader) { return fmt::format("レスポンスのパースに失敗しました: {}", reader); }

// One read of shared_meetings; the rows or the failure worded with phrase.
std::expected<std::vector<SharedMeetingRow>, CommandError> read_library(const CloudCtx& ctx, std::string target,
                                                                        std::string_view phrase) {
  auto reply = send(ctx, {.method = "GET", .target = std::move(target)});
  if (!reply) return std::unexpected(transport_failure(phrase, reply.error()));
  if (!reply->success()) return std::unexpected(status_failure(phrase, *reply));
  auto rows = read_shared_meeting_rows(reply->body);
  if (!rows) return std::unexpected(CommandError{ErrorKind::ServiceFailed, library_parse_failure(rows.error())});
  return rows;
}

}  // namespace

std::expected<std::vector<SharedMeetingRow>, std::string> read_shared_meeting_rows(std::string_view body) {
  auto rows = util::read_whole(body, [](JsonReader& in) { return util::read_list<SharedMeetingRow>(in, read_library_row); });
  if (!rows) return std::unexpected(rows.error().message());
  return std::move(*rows);
}

OrderedJson summary_json(const SharedMeetingRow& row) {
  return QUIL_JSON_FIELDS(row, id, workspace_id, owner_user_id, title, date, duration_sec, participants, shared_at);
}

OrderedJson detail_json(const SharedMeetingRow& row) {
  OrderedJson out = summary_json(row);
  out["notes"] = row.notes_json ? meetings::to_json(*row.notes_json) : OrderedJson(nullptr);
  OrderedJson transcript = OrderedJson::array();
  for (const auto& segment : row.transcript_json) transcript.push_back(meetings::to_json(segment));
  out["transcript"] = std::move(transcript);
  return out;
}

std::expected<std::vector<SharedMeetingRow>, CommandError> team_list_shared(auth::AuthState& auth,
                                                                            const security::KeyManager& keys,
                                                                            std::string_view workspace_id,
                                                                            const Page& page) {
  auto ctx = resolve_ctx(auth, keys);
  if (!ctx) return std::unexpected(CommandError{ctx.error()});
  return read_library(*ctx,
                      fmt::format("/rest/v1/shared_meetings?workspace_id=eq.{}&status=eq.active&select={}"
                                  "&order=shared_at.desc{}",
                                  urlencoded(workspace_id), kSummaryColumns, page_query(page)),
                      "チーム共有一覧の取得に失敗しました");
}

std::expected<SharedMeetingRow, CommandError> team_get_shared(auth::AuthState& auth, const security::KeyManager& keys,
                                                              std::string_view id) {
  auto ctx = resolve_ctx(auth, keys);
  if (!ctx) return std::unexpected(CommandError{ctx.error()});
  auto rows = read_library(*ctx,
                           fmt::format("/rest/v1/shared_meetings?id=eq.{}&status=eq.active&select={},notes_json,"
                                       "transcript_json&limit=1",
                                       urlencoded(id), kSummaryColumns),
                           "共有会議の取得に失敗しました");
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::unexpected(CommandError{ErrorKind::NotFound, std::string(kNotShared)});
  return std::move(rows->back());
}

std::expected<void, CommandError> team_unshare_meeting(auth::AuthState& auth, const security::KeyManager& keys,
                                                       std::string_view meeting_id) {
  auto ctx = resolve_ctx(auth, keys);
  if (!ctx) return std::unexpected(CommandError{ctx.error()});
  OrderedJson body = OrderedJson::object();
  body["deleted_at"] = backend_now();
  body["status"] = "deleted";
  constexpr std::string_view kPhrase = "共有解除に失敗しました";
  auto reply = send(*ctx, {.method = "PATCH",
                           .target = fmt::format("/rest/v1/shared_meetings?id=eq.{}&select=id", urlencoded(meeting_id)),
                           .json_body = compact_json(body),
                           .prefer = kPreferRepresentation});
  if (!reply) return std::unexpected(transport_failure(kPhrase, reply.error()));
  if (!reply->success()) {
    return std::unexpected(status_failure(kPhrase, *reply));
  }
  auto changed = reply_changed_rows(*reply);
  if (!changed) return std::unexpected(CommandError{ErrorKind::ServiceFailed, library_parse_failure(changed.error())});
  if (!*changed) return std::unexpected(no_row_changed(kPhrase));
  util::logger("quil::team_share")->info("Meeting unshared: {}", meeting_id);
  return {};
}

}  // namespace quil::team_share
