// The meeting-notes e-mail against loopback stand-ins of the identity
// service and the backend's send-meeting-notes function (one address, as
// in the product): the exact HTML, the ten-recipient cap, the session
// refreshed before it is used, every quiet reason not to send, and the
// configuration check that says "configured" only when the backend does.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/store.hpp"
#include "audit/audit.hpp"
#include "auth/commands.hpp"
#include "auth/fresh_session.hpp"
#include "auth/session.hpp"
#include "auth/supabase.hpp"
#include "db/preference_accessors.hpp"
#include "integrations/notes_email.hpp"
#include "integrations/notes_email_commands.hpp"
#include "meetings/notes_store.hpp"
#include "security/key_manager.hpp"
#include "shell/core.hpp"
#include "support/identity_fake.hpp"
#include "support/log_capture.hpp"
#include "support/meeting_rows.hpp"
#include "support/pal/fake_secret_store.hpp"
#include "support/scoped_env.hpp"
#include "support/slack_mail_fakes.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::integrations {
namespace {

using nlohmann::json;
using quil::testing::IdentityFake;
using quil::testing::SendMeetingNotesFake;

constexpr int64_t kMailClockStart = 1'800'000'000;

const std::string kMailH2 =
    "<h2 style=\"font-size:15px;margin-top:24px;border-bottom:1px solid #e0e0e0;padding-bottom:4px;\">";

meetings::MeetingNotes mail_notes() {
  meetings::MeetingNotes notes;
  notes.summary = "予算 & 採用\n次回 <来週>";
  notes.decisions = {{.content = "増額する", .owner = "佐藤"}, {.content = "据え置き"}};
  notes.action_items = {{.owner = "田中", .task = "見積もり", .deadline = "5/1"},
                        {.task = "請求", .status = "completed"}};
  notes.risks = {"リスクは送らない"};
  return notes;
}

TEST(NotesEmailHtml, RendersTheWholeDocumentWithEveryOutsideTextEscaped) {
  const std::string expected =
      "<!DOCTYPE html>\n<html lang=\"ja\">\n<head><meta charset=\"utf-8\"><title>A&amp;B &lt;x&gt; &quot;q&quot;</title></head>\n"
      "<body style=\"font-family:'Hiragino Kaku Gothic ProN','Noto Sans JP',sans-serif;max-width:640px;margin:0 "
      "auto;color:#1a1a1a;line-height:1.7;\">\n"
      "<h1 style=\"font-size:20px;margin-bottom:4px;\">A&amp;B &lt;x&gt; &quot;q&quot;</h1>\n"
      "<p style=\"color:#666;font-size:13px;margin-top:0;\">2024-04-01</p>\n" +
      kMailH2 + "要約</h2>\n<p style=\"font-size:14px;white-space:pre-wrap;\">予算 &amp; 採用\n次回 &lt;来週&gt;</p>\n" + kMailH2 +
      "決定事項</h2><ul style=\"padding-left:20px;margin:8px 0;\"><li style=\"margin-bottom:6px;\">[佐藤] 増額する</li>"
      "<li style=\"margin-bottom:6px;\">据え置き</li></ul>\n" +
      kMailH2 +
      "アクションアイテム</h2><table style=\"width:100%;border-collapse:collapse;font-size:13px;\">"
      "<tr><td style=\"padding:4px 8px 4px 0;white-space:nowrap;\">☐</td><td style=\"padding:4px 8px;\">見積もり</td>"
      "<td style=\"padding:4px 8px;color:#666;white-space:nowrap;\">田中</td>"
      "<td style=\"padding:4px 0;color:#666;white-space:nowrap;\">5/1</td></tr>"
      "<tr><td style=\"padding:4px 8px 4px 0;white-space:nowrap;\">✅</td><td style=\"padding:4px 8px;\">請求</td>"
      "<td style=\"padding:4px 8px;color:#666;white-space:nowrap;\"></td>"
      "<td style=\"padding:4px 0;color:#666;white-space:nowrap;\"></td></tr></table>\n"
      "<p style=\"color:#999;font-size:11px;margin-top:32px;border-top:1px solid #e0e0e0;padding-top:12px;\">\n"
      "Quil が自動生成した議事録です。設定 &gt; 通知 からメール配信をオフにできます。\n</p>\n</body>\n</html>";
  EXPECT_EQ(render_notes_email_html("A&B <x> \"q\"", "2024-04-01", mail_notes()), expected);
  // Without decisions and action items their lines stay, empty.
  const std::string bare = render_notes_email_html("t", "d", {.summary = "s"});
  EXPECT_NE(bare.find("white-space:pre-wrap;\">s</p>\n\n\n<p style=\"color:#999"), std::string::npos) << bare;
}

class NotesEmailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    for (const char* name : {"SUPABASE_URL", "SUPABASE_ANON_KEY", "QUIL_DEVICE_SYNC"}) env_.unset(name);
    env_.set("QUIL_SUPABASE_BASE_URL", identity_.url() + "//");
    app_ = std::make_unique<shell::App>();
    app_->paths().app_data = data_.path();
    auto conn = quil::testing::open_store(data_.path());
    ASSERT_TRUE(audit::create_audit_table(conn));
    app_->manage_new<db::DbState>(std::move(conn));
    app_->manage_new<security::KeyManagerState>(secret_store_, std::make_shared<security::SecretCache>());
    app_->manage_new<auth::AuthClientState>(identity_.url(), std::string(IdentityFake::kAnonKey));
    app_->manage_new<auth::AuthState>([this] { return now_.load(); });
    auth::register_commands(app_->commands());
    register_notes_email_commands(app_->commands());
    ASSERT_TRUE(keys().set_key("supabase_anon_key", IdentityFake::kAnonKey));
  }
  security::KeyManager keys() { return **app_->try_state<security::KeyManagerState>()->lock(); }
  std::expected<json, std::string> call(std::string_view cmd, json args = json::object()) {
    std::mutex mutex;
    std::optional<shell::Reply> reply;
    EXPECT_TRUE(app_->dispatch(cmd, std::move(args), [&](shell::Reply r) {
      std::lock_guard lock(mutex);
      reply = std::move(r);
    }));
    app_->wait_idle();
    std::lock_guard lock(mutex);
    if (!reply) return std::unexpected(std::string("<no reply>"));
    if (!*reply) return std::unexpected(reply->error().text());
    return json::parse(reply->value().dump());
  }
  // Signs in and lets the session expire, so the next use must refresh it.
  std::string sign_in_expired() {
    identity_.add_user("ayaka@example.com", "pw-1");
    auto reply = call("sign_in", {{"email", "ayaka@example.com"}, {"password", "pw-1"}});
    EXPECT_TRUE(reply) << reply.error();
    now_ += 3600;
    return reply ? reply->value("access_token", "") : "";
  }
  void exec(std::string_view sql) {
    auto held = app_->try_state<db::DbState>()->lock();
    quil::testing::exec(**held, sql);
  }
  void add_meeting(const std::string& id, std::optional<std::string> title, std::optional<meetings::MeetingNotes> notes) {
    auto held = app_->try_state<db::DbState>()->lock();
    quil::testing::insert_meeting_row(**held, {.id = id, .title = std::move(title), .date = "2024-04-01"});
    if (notes) {
      ASSERT_TRUE(meetings::store_notes(**held, id, *notes, "m"));
    }
  }
  std::expected<void, CommandError> run(const std::string& meeting_id) {
    const security::KeyManager k = keys();
    return run_notes_email_for_meeting(
        {.open = [this] { return app::open_store(data_.path()); },
         .access_token = [this]() -> std::expected<std::optional<std::string>, std::string> {
           auto session = auth::ensure_fresh_session(*app_);
           return session ? std::optional(session->access_token) : std::nullopt;
         },
         .keys = &k},
        meeting_id);
  }

  quil::testing::TempDir home_;
  quil::testing::TempDir data_;
  quil::testing::ScopedEnv env_;
  std::atomic<int64_t> now_{kMailClockStart};
  IdentityFake identity_{[this] { return now_.load(); }, 120};
  SendMeetingNotesFake mail_{identity_.server(), std::string(IdentityFake::kAnonKey),
                             [this](const std::string& token) { return identity_.access_token_user(token).has_value(); }};
  std::shared_ptr<pal::FakeSecretStore> secret_store_ = std::make_shared<pal::FakeSecretStore>();
  std::unique_ptr<shell::App> app_;
};

TEST_F(NotesEmailTest, MailsTheFirstTenRecipientsWithTheSessionRefreshedFirst) {
  const std::string stale = sign_in_expired();
  json twelve = json::array();
  for (int i = 1; i <= 12; ++i) twelve.push_back(fmt::format(" user{}@example.com", i));
  ASSERT_TRUE(call("notes_email_recipients_set", {{"values", twelve}}));
  ASSERT_TRUE(call("notes_email_enabled_set", {{"value", true}}));
  add_meeting("m1", "A&B <定例>", mail_notes());
  quil::testing::LogCapture logs("quil::integrations::notes_email");

  run("m1");

  EXPECT_EQ(identity_.count("/auth/v1/token", "refresh_token"), 1u);
  const auto mails = mail_.mails();
  ASSERT_EQ(mails.size(), 1u) << logs.text();
  EXPECT_NE(mails[0].token, stale);
  json first_ten = twelve;
  first_ten.erase(first_ten.begin() + 10, first_ten.end());
  EXPECT_EQ(mails[0].body, json({{"html", render_notes_email_html("A&B <定例>", "2024-04-01", mail_notes())},
                                 {"subject", "【Quil】議事録: A&B <定例>"},
                                 {"to", first_ten}}));
  const auto request = identity_.server().requests().back();
  EXPECT_EQ(request.path, "/functions/v1/send-meeting-notes");
  EXPECT_TRUE(request.body.starts_with("{\"html\":")) << "members in the order html, subject, to";
  EXPECT_TRUE(logs.has("info [notes-email] sent notes email for m1 to 10 recipient(s)")) << logs.text();
  EXPECT_EQ(logs.text().find(mails[0].token), std::string::npos);
}

// The e-mail of a finished meeting that could not go out says what kind of
// failure it met, which the follow-up list keeps and the page says by; a
// backend without a mail service is no failure at all.
TEST_F(NotesEmailTest, AMailThatCouldNotGoOutSaysItsKind) {
  sign_in_expired();
  ASSERT_TRUE(call("notes_email_recipients_set", {{"values", json::array({"team@example.com"})}}));
  ASSERT_TRUE(call("notes_email_enabled_set", {{"value", true}}));
  add_meeting("m1", "定例", mail_notes());
  const struct {
    int status;
    std::optional<ErrorKind> kind;  // none: the run ends without a failure
  } cases[] = {{401, ErrorKind::KeyRefused},
               {429, ErrorKind::RateLimited},
               {502, ErrorKind::ServiceDown},
               {400, ErrorKind::ServiceFailed},
               {501, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    identity_.server().on("POST", "/functions/v1/send-meeting-notes",
                          quil::testing::FakeResponse{.status = c.status, .body = R"({"error":"no"})"});
    auto sent = run("m1");
    if (!c.kind) {
      EXPECT_TRUE(sent.has_value());
      continue;
    }
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind, *c.kind) << sent.error();
  }
}

TEST_F(NotesEmailTest, EachReasonNotToSendEndsQuietlyWithItsLogLine) {
  add_meeting("ok", "定例", mail_notes());
  add_meeting("secret", "人事評価 面談", mail_notes());
  add_meeting("no-notes", "定例", std::nullopt);
  add_meeting("blank", "定例", meetings::MeetingNotes{.summary = "   ", .decisions = {{.content = "x"}}});
  exec("INSERT INTO preferences (key, value) VALUES ('calendar_sensitive_regex', '\"人事\"')");
  struct Case {
    std::string name;
    std::string meeting;
    std::function<void()> arrange;
    std::string line;  // empty: nothing is logged
  } cases[] = {
      {"switched off", "ok", [] {}, ""},
      {"no recipients", "ok",
       [this] { exec("INSERT OR REPLACE INTO preferences (key, value) VALUES ('notes_email_enabled', 'true')"); },
       "info [notes-email] enabled but no recipients configured for ok, skipping"},
      {"not signed in", "ok",
       [this] {
         exec("INSERT OR REPLACE INTO preferences (key, value) VALUES ('notes_email_recipients', '[\"a@example.com\"]')");
       },
       "info [notes-email] not signed in, skipping email for ok (notes are unaffected)"},
      {"sensitive title", "secret", [this] { sign_in_expired(); },
       "info [notes-email] meeting secret title matches sensitive regex, skipping email"},
      {"no notes", "no-notes", [] {}, "info [notes-email] no notes yet for no-notes, skipping"},
      {"blank summary", "blank", [] {}, "info [notes-email] notes summary empty for blank, skipping"},
      {"mail not set up", "ok", [this] { mail_.set_mode(SendMeetingNotesFake::Mode::NotConfigured); },
       "info [notes-email] skipped for ok: RESEND_API_KEY not configured yet"},
      {"backend failing", "ok", [this] { mail_.set_mode(SendMeetingNotesFake::Mode::Failing); },
       "warning [notes-email] send failed for ok: send-meeting-notes error (500 Internal Server Error): "
       "{\"error\":\"mail provider down\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    quil::testing::LogCapture logs("quil::integrations::notes_email");
    run(c.meeting);
    if (c.line.empty()) {
      EXPECT_TRUE(logs.lines().empty()) << logs.text();
    } else {
      EXPECT_TRUE(logs.has(c.line)) << logs.text();
    }
    EXPECT_TRUE(mail_.mails().empty());
  }
}

TEST_F(NotesEmailTest, ARecipientWithALineBreakStoredPastTheCheckStopsTheMail) {
  sign_in_expired();
  add_meeting("m1", "定例", mail_notes());
  exec(R"(INSERT INTO preferences (key, value) VALUES ('notes_email_enabled', 'true'),
          ('notes_email_recipients', '["a@example.com", "b@example.com\r\nBcc: spy@evil.example"]'))");
  quil::testing::LogCapture logs("quil::integrations::notes_email");
  run("m1");
  EXPECT_TRUE(logs.has("warning [notes-email] send failed for m1: " + std::string(kRecipientLineBreak))) << logs.text();
  EXPECT_EQ(mail_.calls(), 0u);
}

TEST_F(NotesEmailTest, ConfiguredOnlyWhenTheBackendSaysSo) {
  EXPECT_EQ(call("notes_email_configured_check").error(), "not signed in");
  sign_in_expired();
  EXPECT_EQ(call("notes_email_configured_check").value(), json(true));
  EXPECT_EQ(identity_.count("/auth/v1/token", "refresh_token"), 1u) << "an expired session is refreshed first";

  mail_.set_mode(SendMeetingNotesFake::Mode::NotConfigured);
  EXPECT_EQ(call("notes_email_configured_check").value(), json(false));

  mail_.set_mode(SendMeetingNotesFake::Mode::Failing);
  EXPECT_EQ(call("notes_email_configured_check").error(),
            "configured check failed (500 Internal Server Error): {\"error\":\"mail provider down\"}");

  mail_.set_mode(SendMeetingNotesFake::Mode::Configured);
  ASSERT_TRUE(keys().set_key("supabase_anon_key", "wrong-key"));
  EXPECT_EQ(call("notes_email_configured_check").error(),
            "configured check failed (401 Unauthorized): {\"msg\":\"No API key found in request\"}");

  // Signed in, but the session can no longer be renewed: that is what the
  // check says, not that nobody is signed in, and nothing is asked.
  const size_t asked = mail_.calls();
  now_ += 3600;
  identity_.server().on("POST", "/auth/v1/token", quil::testing::FakeResponse{.status = 503, .body = "down"});
  EXPECT_EQ(call("notes_email_configured_check").error(), "session refresh failed");
  EXPECT_EQ(mail_.calls(), asked);
}

TEST_F(NotesEmailTest, SettingCommandsStoreTheListWholeOrNotAtAll) {
  EXPECT_EQ(call("notes_email_enabled_get").value(), json(false));
  EXPECT_EQ(call("notes_email_recipients_get").value(), json::array());
  ASSERT_TRUE(call("notes_email_recipients_set", {{"values", {"a@example.com"}}}));
  EXPECT_EQ(call("notes_email_recipients_set", {{"values", {"b@example.com", "bad@", "c@example.com"}}}).error(),
            "invalid email address: bad@");
  EXPECT_EQ(call("notes_email_recipients_get").value(), json({"a@example.com"}));
  // A line break anywhere, even at an end the check trims, could start a
  // header in the mail the backend builds.
  for (const std::string bad : {"b@example.com\r\nBcc: spy@evil.example", "b@example.com\n", "b@exa\x01mple.com"}) {
    EXPECT_EQ(call("notes_email_recipients_set", {{"values", {bad}}}).error(), "invalid email address: " + bad);
  }
  ASSERT_TRUE(call("notes_email_recipients_set", {{"values", {"\tc@example.com "}}})) << "tabs and spaces pass";
  EXPECT_EQ(call("notes_email_recipients_get").value(), json({"\tc@example.com "}));
  ASSERT_TRUE(call("notes_email_enabled_set", {{"value", true}}));
  EXPECT_EQ(call("notes_email_enabled_get").value(), json(true));
}

}  // namespace
}  // namespace quil::integrations
