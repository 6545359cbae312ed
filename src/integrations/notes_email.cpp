#include "integrations/notes_email.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "auth/backend.hpp"
#include "db/preference_accessors.hpp"
#include "exports/share.hpp"
#include "http/shared_clients.hpp"
#include "http/status.hpp"
#include "integrations/notion.hpp"
#include "integrations/preference_accessors.hpp"
#include "integrations/slack_sensitive.hpp"
#include "meetings/meetings.hpp"
#include "meetings/notes_rows.hpp"
#include "security/key_manager.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quil::integrations {
namespace {

constexpr uint64_t kNotesEmailTimeoutSecs = 30;
constexpr uint64_t kNotesEmailCheckTimeoutSecs = 15;
constexpr std::string_view kNotesEmailPath = "/functions/v1/send-meeting-notes";
constexpr std::string_view kNotesEmailH2 =
    "<h2 style=\"font-size:15px;margin-top:24px;border-bottom:1px solid #e0e0e0;padding-bottom:4px;\">";

auto notes_email_log() { return util::logger("quil::integrations::notes_email"); }

std::expected<http::Request, std::string> notes_email_request(std::string_view base_url, std::string_view anon_key,
                                                              std::string_view access_token) {
  auto backend = auth::BackendClient::checked(base_url, std::string(anon_key), std::string(access_token));
  if (!backend) return std::unexpected(backend.error());
  return backend->request("POST", kNotesEmailPath);
}

std::string notes_email_decisions(const meetings::MeetingNotes& notes) {
  if (notes.decisions.empty()) return "";
  std::string out = std::string(kNotesEmailH2) + "決定事項</h2><ul style=\"padding-left:20px;margin:8px 0;\">";
  for (const auto& d : notes.decisions) {
    out += "<li style=\"margin-bottom:6px;\">";
    if (d.owner) out += fmt::format("[{}] ", exports::escape_html(*d.owner));
    out += exports::escape_html(d.content) + "</li>";
  }
  return out + "</ul>";
}

std::string notes_email_actions(const meetings::MeetingNotes& notes) {
  if (notes.action_items.empty()) return "";
  std::string out = std::string(kNotesEmailH2) +
                    "アクションアイテム</h2><table style=\"width:100%;border-collapse:collapse;font-size:13px;\">";
  for (const auto& a : notes.action_items) {
    out += fmt::format(
        "<tr><td style=\"padding:4px 8px 4px 0;white-space:nowrap;\">{}</td><td style=\"padding:4px 8px;\">{}</td>"
        "<td style=\"padding:4px 8px;color:#666;white-space:nowrap;\">{}</td>"
        "<td style=\"padding:4px 0;color:#666;white-space:nowrap;\">{}</td></tr>",
        a.status == "completed" ? "✅" : "☐", exports::escape_html(a.task),
        a.owner ? exports::escape_html(*a.owner) : "", a.deadline ? exports::escape_html(*a.deadline) : "");
  }
  return out + "</table>";
}

// What the automatic e-mail sends, read on a connection of its own.
struct NotesEmailPlan {
  std::vector<std::string> recipients;
  std::string title;
  std::string date;
  meetings::MeetingNotes notes;
};

// The plan; nothing when the run ends here (logged, except when off); the
// error when it ends on a failure (logged as a warning).
std::expected<std::optional<NotesEmailPlan>, std::string> notes_email_plan(db::Connection& conn,
                                                                           std::string_view meeting_id) {
  auto log = notes_email_log();
  const auto none = std::optional<NotesEmailPlan>();
  auto enabled = integrations::get_notes_email_enabled(conn);
  if (!enabled) {
    log->warn("[notes-email] read notes_email_enabled failed: {}", enabled.error());
    return std::unexpected("read notes_email_enabled failed: " + enabled.error());
  }
  if (!*enabled) return none;
  auto recipients = integrations::get_notes_email_recipients(conn);
  if (!recipients) {
    log->warn("[notes-email] read notes_email_recipients failed: {}", recipients.error());
    return std::unexpected("read notes_email_recipients failed: " + recipients.error());
  }
  if (recipients->empty()) {
    log->info("[notes-email] enabled but no recipients configured for {}, skipping", meeting_id);
    return none;
  }
  auto meeting = meetings::get_meeting(conn, meeting_id);
  if (!meeting) {
    log->warn("[notes-email] load meeting {} failed: {}", meeting_id, meeting.error().message());
    return std::unexpected("load meeting failed: " + meeting.error().message());
  }
  if (title_is_sensitive(conn, meeting->title)) {
    log->info("[notes-email] meeting {} title matches sensitive regex, skipping email", meeting_id);
    return none;
  }
  auto notes = meetings::load_notes(conn, meeting_id);
  if (!notes) {
    using Reason = meetings::NotesLoadError::Reason;
    const std::string e = notes.error().message();
    switch (notes.error().reason) {
      case Reason::Unreadable:
        log->warn("[notes-email] parse notes JSON for {} failed: {}", meeting_id, notes.error().detail);
        return std::unexpected(e);
      case Reason::NoNotes:
      case Reason::NoRow:
        log->info("[notes-email] no notes yet for {}, skipping", meeting_id);
        return none;
      case Reason::Store:
        break;
    }
    log->warn("[notes-email] load notes {} failed: {}", meeting_id, e);
    return std::unexpected(e);
  }
  if (util::trim_white_space(notes->summary).empty()) {
    log->info("[notes-email] notes summary empty for {}, skipping", meeting_id);
    return none;
  }
  recipients->resize(std::min(recipients->size(), kNotesEmailMaxRecipients));
  return NotesEmailPlan{.recipients = std::move(*recipients),
                        .title = meeting->title.value_or("無題の会議"),
                        .date = meeting->date.value_or(local_today()),
                        .notes = std::move(*notes)};
}

}  // namespace

std::expected<void, CommandError> send_via_edge_fn(std::string_view base_url, std::string_view anon_key,
                                                  std::string_view access_token, const NotesEmail& email) {
  // The list may have been written past its check (an older store, the
  // generic preference setter): a line break never reaches the backend.
  for (const std::string& to : email.to) {
    if (to.find_first_of("\r\n") != std::string::npos) {
      return std::unexpected(CommandError{ErrorKind::InvalidInput, std::string(kRecipientLineBreak)});
    }
  }
  auto request = notes_email_request(base_url, anon_key, access_token);
  if (!request) return std::unexpected(CommandError{ErrorKind::NotPermitted, request.error()});
  OrderedJson body = {{"html", email.html}, {"subject", email.subject}};
  if (email.text) body["text"] = *email.text;
  body["to"] = email.to;
  request->json(body);
  auto response = http::client(kNotesEmailTimeoutSecs).send(*request);
  if (!response) {
    return std::unexpected(
        CommandError{http::error_kind(response.error()), "send-meeting-notes request failed: " + response.error().message()});
  }
  if (response->status == 501) return std::unexpected(CommandError{ErrorKind::NotConfigured, std::string(kEmailNotConfigured)});
  if (!response->success()) {
    return std::unexpected(CommandError{
        http::status_kind(response->status),
        fmt::format("send-meeting-notes error ({}): {}", http::status_text(response->status), response->body)});
  }
  return {};
}

std::expected<bool, CommandError> notes_email_configured(std::string_view base_url, std::string_view anon_key,
                                                         std::string_view access_token) {
  auto request = notes_email_request(base_url, anon_key, access_token);
  if (!request) return std::unexpected(CommandError{ErrorKind::NotPermitted, request.error()});
  request->json(OrderedJson::object());
  auto response = http::client(kNotesEmailCheckTimeoutSecs).send(*request);
  if (!response) {
    return std::unexpected(
        CommandError{http::error_kind(response.error()), "configured check request failed: " + response.error().message()});
  }
  if (response->status == 501) return false;
  if (response->success()) return true;
  return std::unexpected(CommandError{
      http::status_kind(response->status), fmt::format("configured check failed ({}): {}", http::status_text(response->status),
                                                       util::utf8_truncate(response->body, 200))});
}

std::string render_notes_email_html(std::string_view title, std::string_view date, const meetings::MeetingNotes& notes) {
  const std::string t = exports::escape_html(title);
  const std::vector<std::string> lines = {
      "<!DOCTYPE html>",
      "<html lang=\"ja\">",
      fmt::format("<head><meta charset=\"utf-8\"><title>{}</title></head>", t),
      "<body style=\"font-family:'Hiragino Kaku Gothic ProN','Noto Sans JP',sans-serif;max-width:640px;margin:0 "
      "auto;color:#1a1a1a;line-height:1.7;\">",
      fmt::format("<h1 style=\"font-size:20px;margin-bottom:4px;\">{}</h1>", t),
      fmt::format("<p style=\"color:#666;font-size:13px;margin-top:0;\">{}</p>", exports::escape_html(date)),
      std::string(kNotesEmailH2) + "要約</h2>",
      fmt::format("<p style=\"font-size:14px;white-space:pre-wrap;\">{}</p>", exports::escape_html(notes.summary)),
      notes_email_decisions(notes),
      notes_email_actions(notes),
      "<p style=\"color:#999;font-size:11px;margin-top:32px;border-top:1px solid #e0e0e0;padding-top:12px;\">",
      "Quil が自動生成した議事録です。設定 &gt; 通知 からメール配信をオフにできます。",
      "</p>",
      "</body>",
      "</html>",
  };
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::expected<void, CommandError> run_notes_email_for_meeting(const NotesEmailServices& services,
                                                             std::string_view meeting_id) {
  auto log = notes_email_log();
  std::optional<NotesEmailPlan> plan;
  {
    auto conn = services.open();
    if (!conn) {
      log->warn("[notes-email] DB init failed for {}: {}", meeting_id, conn.error().message());
      return std::unexpected("DB init failed: " + conn.error().message());
    }
    auto planned = notes_email_plan(*conn, meeting_id);
    if (!planned) return std::unexpected(planned.error());
    plan = std::move(*planned);
  }
  if (!plan) return {};
  std::expected<std::optional<std::string>, std::string> token = std::optional<std::string>();
  if (services.access_token) token = services.access_token();
  if (!token && token.error() == kAuthStatePoisoned) {
    log->warn("[notes-email] AuthState lock poisoned, skipping for {}", meeting_id);
    return std::unexpected(token.error());
  }
  if (!token) {
    log->warn("[notes-email] session unavailable, skipping for {}: {}", meeting_id, token.error());
    return std::unexpected(CommandError{ErrorKind::NotPermitted, token.error()});
  }
  if (!*token) {
    log->info("[notes-email] not signed in, skipping email for {} (notes are unaffected)", meeting_id);
    return {};
  }
  const NotesEmail email{.to = plan->recipients,
                         .subject = fmt::format("【Quil】議事録: {}", plan->title),
                         .html = render_notes_email_html(plan->title, plan->date, plan->notes),
                         .text = std::nullopt};
  std::string base;
  std::string anon;
  if (services.keys != nullptr) {
    base = auth::resolve_supabase_url(*services.keys);
    anon = auth::resolve_supabase_anon(*services.keys);
  }
  auto sent = send_via_edge_fn(base, anon, **token, email);
  if (sent) {
    log->info("[notes-email] sent notes email for {} to {} recipient(s)", meeting_id, email.to.size());
    return {};
  }
  // No mail service behind the backend yet: nothing to tell the user.
  if (sent.error().kind == ErrorKind::NotConfigured) {
    log->info("[notes-email] skipped for {}: RESEND_API_KEY not configured yet", meeting_id);
    return {};
  }
  log->warn("[notes-email] send failed for {}: {}", meeting_id, sent.error().text());
  return std::unexpected(sent.error());
}

}  // namespace quil::integrations
