// The weekly digest: its schedule in local time, and the exact chat and
// e-mail bodies against loopback fakes of the Slack webhook and the
// backend's send-meeting-notes function.
#include <gtest/gtest.h>

#include <date/tz.h>

#include "action_items/tracker.hpp"
#include "app/store.hpp"
#include "integrations/slack.hpp"
#include "meetings/notes_store.hpp"
#include "support/pal/fake_secret_store.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/meeting_rows.hpp"
#include "support/scoped_env.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"
#include "weekly_digest/cycle.hpp"
#include "weekly_digest/digest.hpp"

namespace quil::weekly_digest {
namespace {

using nlohmann::json;
using quil::testing::FakeHttpServer;
using quil::testing::FakeResponse;
using quil::testing::exec;
using quil::testing::scalar;
using Clock = std::chrono::system_clock;

Clock::time_point utc(std::string_view text) {
  std::istringstream in{std::string(text)};
  date::sys_seconds t;
  in >> date::parse("%Y-%m-%dT%H:%M:%S", t);
  return Clock::time_point(t.time_since_epoch());
}

int64_t secs(std::string_view text) {
  return std::chrono::duration_cast<std::chrono::seconds>(utc(text).time_since_epoch()).count();
}

TEST(DigestSchedule, DueOnItsWeekdayFromItsHourOncePerSlot) {
  const date::time_zone& tokyo = *date::locate_zone("Asia/Tokyo");
  const date::time_zone& new_york = *date::locate_zone("America/New_York");
  struct Case {
    std::string_view name;
    const date::time_zone& zone;
    std::string_view now;  // UTC
    std::optional<int64_t> last;
    int64_t weekday, hour;
    bool due;
  } cases[] = {
      {"Friday 18:00, never sent", tokyo, "2025-01-10T09:00:00", std::nullopt, 4, 17, true},
      {"Friday 16:00", tokyo, "2025-01-10T07:00:00", std::nullopt, 4, 17, false},
      {"Saturday", tokyo, "2025-01-11T09:00:00", std::nullopt, 4, 17, false},
      {"sent at 17:30 today", tokyo, "2025-01-10T13:00:00", secs("2025-01-10T08:30:00"), 4, 17, false},
      {"sent just before 17:00", tokyo, "2025-01-10T13:00:00", secs("2025-01-10T07:59:59"), 4, 17, true},
      {"hour 24 never comes", tokyo, "2025-01-10T14:59:00", std::nullopt, 4, 24, false},
      // 02:00 on 9 March 2025 does not exist in New York.
      {"skipped hour", new_york, "2025-03-09T08:00:00", std::nullopt, 6, 2, false},
      // 01:00 on 2 November 2025 happens twice: the earlier (05:00 UTC) counts.
      {"doubled hour", new_york, "2025-11-02T06:30:00", secs("2025-11-02T05:30:00"), 6, 1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(should_send_digest_at(true, utc(c.now), c.zone, c.last, c.weekday, c.hour), c.due) << c.name;
  }
  EXPECT_FALSE(should_send_digest_at(false, utc("2025-01-10T09:00:00"), tokyo, std::nullopt, 4, 17));
}

TEST(DigestText, ListsFifteenItemsAndCountsTheRest) {
  const date::year_month_day monday{date::year{2025}, date::January, date::day{6}};
  const date::year_month_day today{date::year{2025}, date::January, date::day{10}};
  std::vector<DigestActionItem> items;
  for (int i = 1; i <= 16; ++i) items.push_back({fmt::format("t{}", i), "", std::nullopt, false});
  const std::vector<DigestMeeting> meetings = {{"会議", "not a date", ""}};
  EXPECT_EQ(*format_digest(monday, today, meetings, items),
            "# 今週のまとめ (1/6〜1/10)\n\n## 会議 (1 件)\n・会議 (?)\n\n## 未完了のアクション (16 件)\n"
            "・t1\n・t2\n・t3\n・t4\n・t5\n・t6\n・t7\n・t8\n・t9\n・t10\n・t11\n・t12\n・t13\n・t14\n・t15\n他 1 件");
  items.pop_back();
  EXPECT_EQ(format_digest(monday, today, meetings, items)->find("他"), std::string::npos);
  EXPECT_EQ(*format_digest(monday, today, meetings, {}), "# 今週のまとめ (1/6〜1/10)\n\n## 会議 (1 件)\n・会議 (?)\n");
  EXPECT_EQ(format_digest(monday, today, {}, items), std::nullopt);
  EXPECT_EQ(render_weekly_digest_html(monday, today, {}, items), std::nullopt);
}

// Friday 10 January 2025, 18:00 in Tokyo.
constexpr std::string_view kFridayEvening = "2025-01-10T09:00:00";

class DigestDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("QUIL_SUPABASE_BASE_URL", backend_.url());
    env_.unset("SLACK_WEBHOOK_URL");
    // The loopback receiver stands in for Slack's webhook host.
    env_.set("QUIL_OUTBOUND_ALLOW_HOSTS", "127.0.0.1:" + std::to_string(slack_.port()));
    auto conn = app::open_store(dir_.path());
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_TRUE(action_items::create_action_items_table(*conn));
    using quil::testing::MeetingRow;
    for (const MeetingRow& row : {
             MeetingRow{.id = "r1", .title = "週次定例", .date = "2025-01-07T10:00:00+09:00"},
             MeetingRow{.id = "r2", .created_at = "2025-01-10 08:00:00"},
             MeetingRow{.id = "r3", .title = "A&B <会議>", .date = "2025-01-08"},
             MeetingRow{.id = "busy", .status = "processing", .title = "処理中", .date = "2025-01-08"},
             MeetingRow{.id = "gone", .title = "削除済み", .date = "2025-01-08", .deleted_at = "2025-01-09"},
             MeetingRow{.id = "old", .title = "先週", .date = "2025-01-03T10:00:00+09:00"},
             MeetingRow{.id = "late", .title = "今夜", .date = "2025-01-10T23:59:59"},
         }) {
      quil::testing::insert_meeting_row(*conn, row);
    }
    ASSERT_TRUE(meetings::store_notes(*conn, "r1", {.summary = "\n  \n  First point  \nsecond"}, "c"));
    ASSERT_TRUE(meetings::store_notes(*conn, "gone", {.action_items = {{.task = "捨てた会議の件"}}}, "c"));
    const auto add = [&](std::string_view id, std::string_view assignee, std::string_view task,
                         std::optional<std::string> deadline, std::string_view status = "open") {
      ASSERT_TRUE(action_items::insert_action_item(*conn, id, "manual", "手動作成", assignee, task, deadline, "", status,
                                                   std::nullopt));
    };
    add("i1", "", "<!channel> 全員に連絡 & 確認 >", std::nullopt);
    add("i2", "田中", "見積もり送付", "2025-01-09");
    add("i3", "", "請求", "2025-01-10");
    add("i4", "", "済んだ件", "2025-01-01", "done");
    exec(*conn, R"(INSERT INTO preferences (key, value) VALUES ('weekly_digest_enabled', 'true'),
                   ('weekly_digest_email_enabled', 'true'),
                   ('notes_email_recipients', '["a@example.com","b@example.com"]'))");
    ASSERT_TRUE(keys_.set_key("supabase_anon_key", "anon-key"));
  }
  DigestServices services(std::optional<std::string> token = "access-token") {
    return {.open = [this] { return app::open_store(dir_.path()); },
            .keys = keys_,
            .access_token = [token] { return std::expected<std::optional<std::string>, std::string>(token); },
            .zone = date::locate_zone("Asia/Tokyo")};
  }
  std::string pref(std::string_view key) {
    auto conn = app::open_store(dir_.path());
    return scalar(*conn, fmt::format("SELECT COALESCE((SELECT value FROM preferences WHERE key = '{}'), '<none>')", key));
  }
  void connect_slack(FakeResponse answer = {.body = "ok", .content_type = "text/plain"}) {
    slack_.on("POST", "/services/T0/B0/secret", answer);
    ASSERT_TRUE(keys_.set_key("slack_webhook_url", slack_.url() + "/services/T0/B0/secret"));
  }

  quil::testing::ScopedEnv env_;
  FakeHttpServer slack_;
  FakeHttpServer backend_;
  quil::testing::TempDir dir_;
  security::KeyManager keys_{std::make_shared<pal::FakeSecretStore>(), std::make_shared<security::SecretCache>()};
};

constexpr std::string_view kPlainDigest =
    "# 今週のまとめ (1/6〜1/10)\n"
    "\n"
    "## 会議 (3 件)\n"
    "・週次定例 (火) —   First point  \n"
    "・A&B <会議> (水)\n"
    "・無題の会議 (金)\n"
    "\n"
    "## 未完了のアクション (3 件)\n"
    "・⚠期限切れ 見積もり送付 (田中 期限: 2025-01-09)\n"
    "・請求 (期限: 2025-01-10)\n"
    "・<!channel> 全員に連絡 & 確認 >";

TEST_F(DigestDelivery, SlackGetsTheWeekWithMeetingTextEscaped) {
  connect_slack();
  quil::testing::LogCapture log("quil::weekly_digest");
  ASSERT_TRUE(check_and_send(services(), utc(kFridayEvening)));
  const auto requests = slack_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  const json body = json::parse(requests[0].body);
  EXPECT_EQ(body, json({{"text", escape_slack(kPlainDigest)}, {"unfurl_links", false}}));
  const std::string text = body["text"];
  EXPECT_NE(text.find("・&lt;!channel&gt; 全員に連絡 &amp; 確認 &gt;"), std::string::npos) << text;
  EXPECT_NE(text.find("・A&amp;B &lt;会議&gt; (水)"), std::string::npos) << text;
  EXPECT_EQ(text.find('<'), std::string::npos);
  EXPECT_TRUE(log.has("info [weekly_digest] sent for week 1/6〜1/10; 3 meeting(s), 3 action(s)")) << log.text();
  EXPECT_NE(pref("last_digest_sent_at"), "<none>");
  EXPECT_EQ(log.text().find("secret"), std::string::npos) << "the webhook address is a secret";

  // Once per slot: the check six hours later sends nothing.
  ASSERT_TRUE(check_and_send(services(), utc(kFridayEvening) + std::chrono::hours(6)));
  EXPECT_EQ(slack_.requests().size(), 1u);
}

TEST_F(DigestDelivery, EmailCarriesTheHtmlAndTextBodiesWithTheSessionsToken) {
  backend_.on("POST", "/functions/v1/send-meeting-notes", FakeResponse{.body = "{}"});
  quil::testing::LogCapture log("quil::weekly_digest");
  ASSERT_TRUE(check_and_send_email(services(), utc(kFridayEvening)));
  const auto requests = backend_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("apikey"), "anon-key");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer access-token");
  const std::string h2 =
      "<h2 style=\"font-size:15px;margin-top:24px;border-bottom:1px solid #e0e0e0;padding-bottom:4px;\">";
  const std::string ul = "<ul style=\"padding-left:20px;margin:8px 0;\">";
  const std::string li = "<li style=\"margin-bottom:6px;\">";
  const std::string html =
      "<!DOCTYPE html>\n<html lang=\"ja\">\n<head><meta charset=\"utf-8\"><title>週次まとめ</title></head>\n"
      "<body style=\"font-family:'Hiragino Kaku Gothic ProN','Noto Sans JP',sans-serif;max-width:640px;margin:0 "
      "auto;color:#1a1a1a;line-height:1.7;\">\n"
      "<h1 style=\"font-size:20px;margin-bottom:4px;\">今週のまとめ (1/6〜1/10)</h1>\n" +
      h2 + "会議 (3 件)</h2>\n" + ul + li + "週次定例 (火) —   First point  </li>" + li +
      "A&amp;B &lt;会議&gt; (水)</li>" + li + "無題の会議 (金)</li></ul>\n" + h2 + "未完了のアクション (3 件)</h2>" + ul +
      li + "⚠期限切れ 見積もり送付 (田中 期限: 2025-01-09)</li>" + li + "請求 (期限: 2025-01-10)</li>" + li +
      "&lt;!channel&gt; 全員に連絡 &amp; 確認 &gt;</li></ul>\n"
      "<p style=\"color:#999;font-size:11px;margin-top:32px;border-top:1px solid #e0e0e0;padding-top:12px;\">\n"
      "Quil が自動生成した週次まとめです。設定 &gt; 通知 からメール配信をオフにできます。\n</p>\n</body>\n</html>";
  EXPECT_EQ(json::parse(requests[0].body),
            json({{"to", {"a@example.com", "b@example.com"}},
                  {"subject", "【Quil】週次まとめ (1/6〜1/10)"},
                  {"html", html},
                  {"text", kPlainDigest}}));
  EXPECT_TRUE(log.has("info [weekly_digest] email sent to 2 recipient(s); 3 meeting(s), 3 action(s)")) << log.text();
  EXPECT_NE(pref("last_digest_email_sent_at"), "<none>");
  EXPECT_EQ(log.text().find("access-token"), std::string::npos);
}

TEST_F(DigestDelivery, MeetingsWithASensitiveTitleAndTheirItemsStayOutOfBothDigests) {
  {
    auto conn = app::open_store(dir_.path());
    ASSERT_TRUE(action_items::insert_action_item(*conn, "i5", "r1", "週次定例", "", "評価面談の結果を伝える",
                                                 std::nullopt, "", "open", std::nullopt));
    exec(*conn, "INSERT INTO preferences (key, value) VALUES ('calendar_sensitive_regex', '\"週次|A&B\"')");
  }
  constexpr std::string_view kLeftOver =
      "# 今週のまとめ (1/6〜1/10)\n\n## 会議 (1 件)\n・無題の会議 (金)\n\n## 未完了のアクション (3 件)\n"
      "・⚠期限切れ 見積もり送付 (田中 期限: 2025-01-09)\n・請求 (期限: 2025-01-10)\n・<!channel> 全員に連絡 & 確認 >";
  connect_slack();
  backend_.on("POST", "/functions/v1/send-meeting-notes", FakeResponse{.body = "{}"});
  ASSERT_TRUE(check_and_send(services(), utc(kFridayEvening)));
  ASSERT_TRUE(check_and_send_email(services(), utc(kFridayEvening)));
  ASSERT_EQ(slack_.requests().size(), 1u);
  EXPECT_EQ(json::parse(slack_.requests()[0].body)["text"], escape_slack(kLeftOver));
  ASSERT_EQ(backend_.requests().size(), 1u);
  const json mail = json::parse(backend_.requests()[0].body);
  EXPECT_EQ(mail["text"], kLeftOver);
  for (const std::string_view held_back : {"週次定例", "A&amp;B", "評価面談"}) {
    EXPECT_EQ(mail["html"].get<std::string>().find(held_back), std::string::npos) << held_back;
  }
}

TEST_F(DigestDelivery, UndeliveredDigestsAreTriedAgainAtTheNextCheck) {
  struct Case {
    std::string_view name;
    int status;
    std::optional<std::string> token;
    std::string log_line;
    size_t requests;
  } cases[] = {
      {"mail not set up", 501, "access-token", "info [weekly_digest] email skipped: RESEND_API_KEY not configured yet", 1},
      {"backend error", 500, "access-token", "warning [weekly_digest] email send failed: send-meeting-notes error (500 Internal Server Error): boom", 1},
      {"signed out", 200, std::nullopt, "info [weekly_digest] email: not signed in, skipping", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer backend;
    env_.set("QUIL_SUPABASE_BASE_URL", backend.url());
    backend.on("POST", "/functions/v1/send-meeting-notes", FakeResponse{.status = c.status, .body = "boom"});
    quil::testing::LogCapture log("quil::weekly_digest");
    ASSERT_TRUE(check_and_send_email(services(c.token), utc(kFridayEvening)));
    EXPECT_TRUE(log.has(c.log_line)) << log.text();
    EXPECT_EQ(backend.requests().size(), c.requests);
    EXPECT_EQ(pref("last_digest_email_sent_at"), "<none>");
  }
  {
    auto conn = app::open_store(dir_.path());
    exec(*conn, "UPDATE preferences SET value = '[]' WHERE key = 'notes_email_recipients'");
    quil::testing::LogCapture log("quil::weekly_digest");
    ASSERT_TRUE(check_and_send_email(services(), utc(kFridayEvening) + std::chrono::hours(24)));  // any day
    EXPECT_TRUE(log.has("info [weekly_digest] email enabled but no recipients configured — skipping")) << log.text();
  }
  connect_slack({.status = 404, .body = "no_service", .content_type = "text/plain"});
  auto failed = check_and_send(services(), utc(kFridayEvening));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Slack webhook error (404 Not Found): no_service");
  EXPECT_EQ(pref("last_digest_sent_at"), "<none>");
}

TEST_F(DigestDelivery, SettingsOutOfRangeFallBackAsDocumented) {
  auto conn = app::open_store(dir_.path());
  struct Case {
    std::string_view weekday, hour;
    int64_t read_weekday, read_hour;
  } cases[] = {{"7", "30", 0, 23}, {"-1", "-5", 6, 0}, {"11", "\"9\"", 4, 17}};
  for (const Case& c : cases) {
    exec(*conn, fmt::format("INSERT OR REPLACE INTO preferences (key, value) VALUES ('weekly_digest_email_weekday', '{}'),"
                            "('weekly_digest_email_hour', '{}')",
                            c.weekday, c.hour));
    EXPECT_EQ(*get_weekly_digest_email_weekday(*conn), c.read_weekday) << c.weekday;
    EXPECT_EQ(*get_weekly_digest_email_hour(*conn), c.read_hour) << c.hour;
  }
}

TEST(SlackWebhook, RefusesAddressesThatWouldSendTheSecretInClear) {
  quil::testing::ScopedEnv env;
  env.unset("QUIL_OUTBOUND_ALLOW_HOSTS");
  for (const char* url : {"http://hooks.example.com/services/x", "http://127.0.0.1:9/services/x",
                          "https://hooks.example.com/services/x"}) {
    auto posted = integrations::SlackClient(std::string(url)).post_text("hi");
    ASSERT_FALSE(posted) << url;
    EXPECT_EQ(posted.error().text(), "Slack webhook URL must be an https://hooks.slack.com/ address") << url;
  }
  EXPECT_EQ(integrations::SlackClient().post_text("hi").error().text(), "Slack webhook URL not configured");
}

}  // namespace
}  // namespace quil::weekly_digest
