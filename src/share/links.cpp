#include "share/links.hpp"

#include <openssl/rand.h>

#include <fmt/format.h>

#include <array>
#include <cstdlib>

#include "auth/backend.hpp"
#include "exports/markdown.hpp"
#include "http/base_url.hpp"
#include "http/status.hpp"
#include "meetings/meetings.hpp"
#include "meetings/notes_rows.hpp"
#include "team_share/cloud.hpp"
#include "util/hex.hpp"
#include "util/json_fields.hpp"
#include "util/json_reader.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace quil::share {
namespace {

using util::JsonField;
using util::JsonRead;
using util::JsonReader;

std::shared_ptr<spdlog::logger> links_log() { return util::logger("quil::share"); }

// What a link command copies out of the session.
struct LinkSession {
  std::string access_token;
  std::string user_id;
  std::string email;
};

std::expected<LinkSession, CommandError> link_session(auth::AuthState& auth) {
  auto held = auth.slot.lock();
  if (!held) return std::unexpected(CommandError(fmt::format("認証情報のロックに失敗: {}", held.error().message())));
  const auto& session = (*held)->session;
  if (!session) return std::unexpected(CommandError{ErrorKind::NotPermitted, "サインインが必要です"});
  return LinkSession{session->access_token, session->user_id, session->email};
}

// The request context of a link command: the session's token over the
// backend's address, which must be safe for it.
std::expected<team_share::CloudCtx, CommandError> link_ctx(const LinkSession& session, std::string base,
                                                           std::string anon) {
  if (auto checked = auth::backend_endpoint(base, ""); !checked) {
    return std::unexpected(CommandError{ErrorKind::NotConfigured, checked.error()});
  }
  return team_share::CloudCtx{.base_url = std::move(base),
                              .anon_key = std::move(anon),
                              .access_token = session.access_token,
                              .user_id = session.user_id,
                              .email = session.email};
}

// The backend of list and revoke: both settings or one message.
std::expected<team_share::CloudCtx, CommandError> configured_ctx(const LinkSession& session,
                                                                 const security::KeyManager& keys) {
  auto base = supabase_url(keys);
  auto anon = supabase_anon_key(keys);
  if (!base || !anon) return std::unexpected(CommandError{ErrorKind::NotConfigured, "Supabase が設定されていません"});
  return link_ctx(session, std::move(*base), std::move(*anon));
}

// "<phrase> (<status>): <the whole body>".
CommandError link_status_failure(std::string_view phrase, const http::Response& reply) {
  return CommandError{http::status_kind(reply.status),
                      fmt::format("{} ({}): {}", phrase, http::status_text(reply.status), util::utf8_sanitize(reply.body))};
}
JsonRead<ShareLink> read_link_row(JsonReader& in) {
  using L = ShareLink;
  static const std::array<JsonField<L>, 5> fields = {{
      {"token", "", true, util::read_member<&L::token>},
      {"title", "", false, util::read_member<&L::title>},
      {"created_at", "", true, util::read_member<&L::created_at>},
      {"expires_at", "", false, util::read_member<&L::expires_at>},
      {"revoked", "", true, util::read_member<&L::revoked>},
  }};
  return util::read_record(in, fields, util::JsonRecordForm{"struct SharedNoteRow", ""});
}

std::string without_trailing_slashes(std::string text) {
  while (text.ends_with('/')) text.pop_back();
  return text;
}

}  // namespace

std::optional<std::string> supabase_url(const security::KeyManager& keys) {
  std::string base = auth::resolve_supabase_url(keys);
  if (base.empty()) return std::nullopt;
  return without_trailing_slashes(std::move(base));
}

std::optional<std::string> supabase_anon_key(const security::KeyManager& keys) {
  std::string key = auth::resolve_supabase_anon(keys);
  if (key.empty()) return std::nullopt;
  return key;
}

std::string share_base_url() {
  const char* set = std::getenv(std::string(kShareBaseVariable).c_str());
  std::string base = set != nullptr && util::is_valid_utf8(set) ? std::string(set) : std::string(kDefaultShareBaseUrl);
  return without_trailing_slashes(std::move(base));
}

std::expected<std::string, std::string> new_share_token() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return std::unexpected(std::string("secure random source unavailable"));
  }
  return util::hex_encode(std::span<const uint8_t>(bytes));
}

std::expected<std::string, std::string> notes_only_markdown(db::Connection& conn, std::string_view meeting_id) {
  auto meeting = meetings::get_meeting(conn, meeting_id);
  if (!meeting) return std::unexpected(fmt::format("会議が見つかりません: {}", meeting.error().message()));
  auto raw = meetings::read_notes_raw_json(conn, meeting_id);
  if (!raw) return std::unexpected(fmt::format("議事録の読み込みに失敗しました: {}", raw.error().message()));
  if (!*raw) return std::unexpected(fmt::format("議事録の読み込みに失敗しました: {}", db::DbError::no_rows().message()));
  if (!**raw) return std::unexpected(std::string(kNoNotesYet));
  auto notes = meetings::read_meeting_notes(***raw);
  if (!notes) return std::unexpected(fmt::format("議事録のパースに失敗しました: {}", notes.error().message()));
  // No segments: the Markdown leaves the transcript section out.
  return exports::meeting_to_markdown(*meeting, *notes, {});
}

OrderedJson to_json(const ShareLink& link) {
  return QUIL_JSON_FIELDS(link, token, url, title, created_at, expires_at, revoked);
}

std::expected<std::vector<ShareLink>, std::string> read_share_links(std::string_view body, std::string_view base) {
  auto rows = util::read_whole(body, [](JsonReader& in) { return util::read_list<ShareLink>(in, read_link_row); });
  if (!rows) return std::unexpected(rows.error().message());
  for (auto& link : *rows) link.url = fmt::format("{}/s/{}", base, link.token);
  return std::move(*rows);
}

std::expected<std::string, CommandError> share_link_publish(const ShareStates& states, std::string_view meeting_id,
                                                            std::chrono::system_clock::time_point now) {
  auto session = link_session(states.auth);
  if (!session) return std::unexpected(session.error());
  std::string markdown;
  {
    auto conn = states.db.lock();
    if (!conn) return std::unexpected(CommandError(fmt::format("DB ロックに失敗: {}", conn.error().message())));
    auto rendered = notes_only_markdown(**conn, meeting_id);
    if (!rendered) return std::unexpected(CommandError(rendered.error()));
    markdown = std::move(*rendered);
  }
  std::optional<std::string> title;
  {
    auto conn = states.db.lock();
    if (!conn) return std::unexpected(CommandError(fmt::format("DB ロックに失敗: {}", conn.error().message())));
    if (auto meeting = meetings::get_meeting(**conn, meeting_id)) title = std::move(meeting->title);
  }
  auto base = supabase_url(states.keys);
  if (!base) return std::unexpected(CommandError{ErrorKind::NotConfigured, "Supabase が設定されていません (SUPABASE_URL)"});
  auto anon = supabase_anon_key(states.keys);
  if (!anon) {
    return std::unexpected(CommandError{ErrorKind::NotConfigured, "Supabase が設定されていません (SUPABASE_ANON_KEY)"});
  }
  auto ctx = link_ctx(*session, std::move(*base), std::move(*anon));
  if (!ctx) return std::unexpected(ctx.error());

  constexpr std::string_view kPhrase = "共有リンクの発行に失敗しました";
  auto token = new_share_token();
  if (!token) return std::unexpected(CommandError(fmt::format("{}: {}", kPhrase, token.error())));
  OrderedJson row = OrderedJson::object();
  row["token"] = *token;
  row["meeting_id"] = meeting_id;
  row["owner_id"] = session->user_id;
  row["title"] = or_null(title);
  row["content_md"] = markdown;
  row["expires_at"] = util::to_rfc3339(util::SystemTime(now + kLinkLifetime));
  row["revoked"] = false;
  auto reply = team_share::send(*ctx, {.method = "POST",
                                       .target = "/rest/v1/shared_notes",
                                       .json_body = compact_json(row),
                                       .prefer = team_share::kPreferMinimal});
  if (!reply) return std::unexpected(team_share::transport_failure(kPhrase, reply.error()));
  if (!reply->success()) return std::unexpected(link_status_failure(kPhrase, *reply));
  // The address holds the token, which opens the notes: the log names the meeting only.
  links_log()->info("Share link published for meeting {}", meeting_id);
  return fmt::format("{}/s/{}", share_base_url(), *token);
}

std::expected<std::vector<ShareLink>, CommandError> share_link_list(auth::AuthState& auth,
                                                                    const security::KeyManager& keys,
                                                                    std::string_view meeting_id,
                                                                    const team_share::Page& page) {
  auto session = link_session(auth);
  if (!session) return std::unexpected(session.error());
  auto ctx = configured_ctx(*session, keys);
  if (!ctx) return std::unexpected(ctx.error());
  constexpr std::string_view kPhrase = "共有リンク一覧の取得に失敗しました";
  auto reply = team_share::send(
      *ctx, {.method = "GET",
             .target = fmt::format("/rest/v1/shared_notes?meeting_id=eq.{}&revoked=eq.false"
                                   "&select=token,title,created_at,expires_at,revoked&order=created_at.desc{}",
                                   team_share::urlencoded(meeting_id), team_share::page_query(page))});
  if (!reply) return std::unexpected(team_share::transport_failure(kPhrase, reply.error()));
  if (!reply->success()) return std::unexpected(link_status_failure(kPhrase, *reply));
  auto links = read_share_links(reply->body, share_base_url());
  if (!links) {
    return std::unexpected(
        CommandError{ErrorKind::ServiceFailed, fmt::format("レスポンスのパースに失敗しました: {}", links.error())});
  }
  return std::move(*links);
}

std::expected<void, CommandError> share_link_revoke(auth::AuthState& auth, const security::KeyManager& keys,
                                                    std::string_view token) {
  auto session = link_session(auth);
  if (!session) return std::unexpected(session.error());
  auto ctx = configured_ctx(*session, keys);
  if (!ctx) return std::unexpected(ctx.error());
  constexpr std::string_view kPhrase = "リンクの取り消しに失敗しました";
  auto reply = team_share::send(
      *ctx, {.method = "PATCH",
             .target = fmt::format("/rest/v1/shared_notes?token=eq.{}&select=token", team_share::urlencoded(token)),
             .json_body = std::string(R"({"revoked":true})"),
             .prefer = team_share::kPreferRepresentation});
  if (!reply) return std::unexpected(team_share::transport_failure(kPhrase, reply.error()));
  if (!reply->success()) return std::unexpected(link_status_failure(kPhrase, *reply));
  auto changed = team_share::reply_changed_rows(*reply);
  if (!changed) {
    return std::unexpected(
        CommandError{ErrorKind::ServiceFailed, fmt::format("レスポンスのパースに失敗しました: {}", changed.error())});
  }
  if (!*changed) return std::unexpected(team_share::no_row_changed(kPhrase));
  links_log()->info("Share link revoked");
  return {};
}

}  // namespace quil::share
