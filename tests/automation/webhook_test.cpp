#include "automation/webhook.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "automation/commands.hpp"
#include "automation/module.hpp"
#include "exports/markdown.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "util/json.hpp"

namespace quil::automation {
namespace {

using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::LogCapture;
using testing::ScopedEnv;

// HMAC-SHA256 as a receiver computes it, through OpenSSL's EVP_MAC rather
// than the one-shot call the code under test uses.
std::string receiver_hmac(std::string_view key, std::string_view body) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  static const unsigned char kNoKey = 0;
  EVP_MAC_init(ctx, key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data()), key.size(), params);
  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(body.data()), body.size());
  unsigned char out[32];
  size_t size = 0;
  EVP_MAC_final(ctx, out, &size, sizeof out);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  std::string hex;
  for (size_t i = 0; i < size; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

// A receiver the guard lets through, as the tests' environment names it.
struct AllowedReceiver {
  FakeHttpServer server;
  ScopedEnv env;
  AllowedReceiver() { env.set("QUIL_OUTBOUND_ALLOW_HOSTS", "127.0.0.1:" + std::to_string(server.port())); }
  std::string hook() const { return server.url() + "/hook"; }
};

// A listener that takes connections and never answers.
struct SilentReceiver {
  int fd = -1;
  int port = 0;
  SilentReceiver() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 8);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~SilentReceiver() { ::close(fd); }
};

http::Resolver webhook_resolver_unused(int& calls) {
  return [&calls](const std::string&, uint16_t) -> std::expected<std::vector<http::IpAddress>, std::string> {
    ++calls;
    return std::unexpected(std::string("not asked"));
  };
}

size_t webhook_warning_count(const LogCapture& log) {
  size_t n = 0;
  for (const auto& line : log.lines()) n += line.find("webhook attempt") != std::string::npos ? 1 : 0;
  return n;
}

const std::string kBlocked = " — blocked (SSRF guard)";

TEST(WebhookTarget, RefusesLocalAndPrivateTargetsInEverySpelling) {
  struct Case {
    const char* url;
    std::string text;
  };
  const std::string lit = "webhook URL host resolves to a private/loopback address (";
  const Case cases[] = {
      {"ftp://example.com/x", "webhook URL must be http:// or https:// (got \"ftp\")"},
      {"javascript:alert(1)", "webhook URL must be http:// or https:// (got \"javascript\")"},
      {"http://LOCALHOST/hook", "webhook URL points to localhost" + kBlocked},
      {"https://LocalHost:8443/hook", "webhook URL points to localhost" + kBlocked},
      {"http://127.0.0.1/", lit + "127.0.0.1)" + kBlocked},
      {"http://10.0.0.5/", lit + "10.0.0.5)" + kBlocked},
      {"http://172.31.255.1/", lit + "172.31.255.1)" + kBlocked},
      {"http://192.168.1.1/", lit + "192.168.1.1)" + kBlocked},
      {"http://169.254.169.254/latest/meta-data", lit + "169.254.169.254)" + kBlocked},
      {"http://0.0.0.0:8080/", lit + "0.0.0.0)" + kBlocked},
      {"http://100.64.0.1/", lit + "100.64.0.1)" + kBlocked},
      {"http://127.1/", lit + "127.0.0.1)" + kBlocked},
      {"http://0x7f000001/", lit + "127.0.0.1)" + kBlocked},
      {"http://2130706433/", lit + "127.0.0.1)" + kBlocked},
      {"http://0177.0.0.1/", lit + "127.0.0.1)" + kBlocked},
      {"http://0x7F.1/", lit + "127.0.0.1)" + kBlocked},
      {"http://127.0.0.%31/", lit + "127.0.0.1)" + kBlocked},
      {"http://167772161/", lit + "10.0.0.1)" + kBlocked},
      {"http://[::1]/", lit + "::1)" + kBlocked},
      {"http://[fd00::1]:8080/", lit + "fd00::1)" + kBlocked},
      {"http://[FC00::5]/", lit + "fc00::5)" + kBlocked},
      {"http://[fe80::1]/", lit + "fe80::1)" + kBlocked},
      {"http://[::]/", lit + "::)" + kBlocked},
      {"http://[::ffff:127.0.0.1]/", lit + "::ffff:127.0.0.1)" + kBlocked},
      {"http://[::ffff:a00:1]/", lit + "::ffff:10.0.0.1)" + kBlocked},
      {"http://[0:0:0:0:0:ffff:7f00:1]:8080/", lit + "::ffff:127.0.0.1)" + kBlocked},
      {"http://[::127.0.0.1]/", lit + "::127.0.0.1)" + kBlocked},
      {"http://[::a9fe:a9fe]/", lit + "::169.254.169.254)" + kBlocked},
      {"http://[64:ff9b::10.0.0.1]/", lit + "64:ff9b::a00:1)" + kBlocked},
      {"http://[64:ff9b::7f00:1]/", lit + "64:ff9b::7f00:1)" + kBlocked},
      {"http://[64:ff9b:1::808:808]/", lit + "64:ff9b:1::808:808)" + kBlocked},
      {"http://192.0.0.192/", lit + "192.0.0.192)" + kBlocked},
      {"http://198.18.0.1/", lit + "198.18.0.1)" + kBlocked},
      {"http://[fec0::1]/", lit + "fec0::1)" + kBlocked},
      {"http://[2002:a9fe:a9fe::]/", lit + "2002:a9fe:a9fe::)" + kBlocked},
      {"not a url", "invalid webhook URL: missing scheme"},
      {"http://256.0.0.1/", "invalid webhook URL: invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid webhook URL: invalid IPv4 address"},
      {"http://09.0.0.1/", "invalid webhook URL: invalid IPv4 address"},
      {"http://[::1/", "invalid webhook URL: invalid IPv6 address"},
      {"http://[::1%25lo]/", "invalid webhook URL: invalid IPv6 address"},
      {"http://example.com:99999/", "invalid webhook URL: port out of range"},
      {"http://example.com:8o/", "invalid webhook URL: invalid port"},
      {"http:///", "invalid webhook URL: empty host"},
      {"http://ex ample.com/", "invalid webhook URL: invalid host name"},
      {"http://例え.jp/", "invalid webhook URL: non-ASCII host names are not supported"},
      {"http://１２７.０.０.１/", "invalid webhook URL: non-ASCII host names are not supported"},
  };
  int calls = 0;
  for (const auto& c : cases) {
    auto checked = validate_webhook_host(c.url, webhook_resolver_unused(calls));
    ASSERT_FALSE(checked.has_value()) << c.url;
    EXPECT_EQ(checked.error(), c.text) << c.url;
  }
  EXPECT_EQ(calls, 0);  // a literal, a scheme or a name refused by itself is never resolved
}

TEST(WebhookTarget, PublicLiteralsPassWithoutResolution) {
  int calls = 0;
  for (const char* url : {"http://172.32.0.1/hook", "https://8.8.8.8/hook", "http://100.128.0.1/", "http://[2606:4700::1]/",
                          "http://[::ffff:8.8.8.8]/", "http://134744072/", "http://[64:ff9b::808:808]/",
                          "http://[2a00:1450::a00:1]/"}) {
    auto checked = validate_webhook_host(url, webhook_resolver_unused(calls));
    ASSERT_TRUE(checked.has_value()) << url << ": " << checked.error();
    EXPECT_EQ(checked->addresses.size(), 1u) << url;
  }
  EXPECT_EQ(calls, 0);
}

TEST(WebhookTarget, NamesAreResolvedAndEveryAddressChecked) {
  http::Resolver mixed = [](const std::string& host, uint16_t) -> std::expected<std::vector<http::IpAddress>, std::string> {
    if (host == "nowhere.example") return std::unexpected(std::string("Name or service not known"));
    http::IpAddress public_v4, private_v6;
    public_v4.bytes = {93, 184, 216, 34};
    private_v6.v6 = true;
    private_v6.bytes = {0xfd, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    return std::vector<http::IpAddress>{public_v4, private_v6};
  };
  auto refused = validate_webhook_host("https://localhost.hooks.example/x", mixed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "webhook host \"localhost.hooks.example\" resolves to a private/loopback address (fd12::7)" + kBlocked);
  auto failed = validate_webhook_host("https://nowhere.example/x", mixed);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "webhook host \"nowhere.example\" DNS resolution failed: Name or service not known");
}

meetings::Meeting webhook_meeting() {
  meetings::Meeting m;
  m.id = "m-1";
  m.title = "週次定例";
  m.date = "2025-03-01T09:15:42+00:00";
  m.duration_sec = 3599;
  m.status = "completed";
  return m;
}

meetings::MeetingNotes webhook_notes() {
  meetings::MeetingNotes notes;
  notes.summary = "予算を確認した";
  notes.action_items.push_back({.owner = "佐藤", .task = "見積もり", .deadline = std::nullopt});
  return notes;
}

TEST(WebhookPayloadJson, IsWrittenExactlyInContractOrder) {
  std::vector<meetings::TranscriptSegment> segments = {
      {.speaker = std::nullopt, .start_sec = 3.0, .end_sec = 4.25, .text = "こんにちは \"皆\"\n"},
      {.speaker = "B", .start_sec = 0.1, .end_sec = std::numeric_limits<double>::quiet_NaN(), .text = "\\"},
  };
  WebhookPayload p = build_payload(webhook_meeting(), webhook_notes(), segments, {"佐藤", "Kim"}, {"営業"});
  p.notes_markdown = "# メモ";
  p.generated_at = "2025-03-01T10:00:00.5+00:00";
  auto body = serialize_payload(p);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body,
            R"({"meeting":{"id":"m-1","title":"週次定例","date":"2025-03-01T09:15:42+00:00","duration_min":59},)"
            R"("participants":["佐藤","Kim"],"tags":["営業"],"notes_markdown":"# メモ",)"
            R"("transcript":[{"speaker":null,"start_sec":3.0,"end_sec":4.25,"text":"こんにちは \"皆\"\n"},)"
            R"({"speaker":"B","start_sec":0.1,"end_sec":null,"text":"\\"}],)"
            R"("action_items":[{"owner":"佐藤","task":"見積もり","deadline":null,"priority":"medium","status":"open",)"
            R"("description":null,"subtasks":[]}],"generated_at":"2025-03-01T10:00:00.5+00:00"})");
}

TEST(WebhookPayloadJson, BuildsMeetingFieldsNotesAndTime) {
  struct Case {
    std::optional<std::string> title;
    std::optional<std::string> date;
    std::optional<int64_t> duration;
    std::string want_title;
    std::string want_date;
    int64_t want_minutes;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "無題の会議", "", 0},
      {"T", "昨日", 119, "T", "昨日", 1},
      {"T", "", 120, "T", "", 2},
      {"T", "", 59, "T", "", 0},
  };
  for (const auto& c : cases) {
    meetings::Meeting m = webhook_meeting();
    m.title = c.title, m.date = c.date, m.duration_sec = c.duration;
    WebhookPayload p = build_payload(m, webhook_notes(), {}, {}, {});
    EXPECT_EQ(p.meeting.title, c.want_title);
    EXPECT_EQ(p.meeting.date, c.want_date);
    EXPECT_EQ(p.meeting.duration_min, c.want_minutes);
  }
  const std::vector<meetings::TranscriptSegment> segments = {{.speaker = "A", .start_sec = 1, .end_sec = 2, .text = "秘密の本文"}};
  WebhookPayload p = build_payload(webhook_meeting(), webhook_notes(), segments, {}, {});
  EXPECT_EQ(p.notes_markdown, exports::meeting_to_markdown(webhook_meeting(), webhook_notes(), {}));
  EXPECT_EQ(p.notes_markdown.find("秘密の本文"), std::string::npos);  // the transcript travels only in `transcript`
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
  EXPECT_TRUE(std::regex_match(p.generated_at, rfc3339)) << p.generated_at;
  WebhookPayload sample = sample_payload();
  EXPECT_TRUE(std::regex_match(sample.meeting.date, rfc3339)) << sample.meeting.date;
  EXPECT_EQ(sample.meeting.id, "test-meeting");
  EXPECT_EQ(sample.meeting.title, "テスト送信");
}

TEST(WebhookSignature, IsStandardHmacSha256OfTheBytes) {
  // RFC 4231, test case 2.
  EXPECT_EQ(sign_payload("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  const std::string long_key(100, 'k');  // longer than the block: hashed first
  for (std::string_view key : {std::string_view(""), std::string_view("鍵"), std::string_view(long_key),
                               std::string_view("00ff")}) {
    EXPECT_EQ(sign_payload(key, "{\"a\":1}"), receiver_hmac(key, "{\"a\":1}")) << key;
  }
}

TEST(WebhookDeliveryTest, ReceiverChecksTheSignatureOverTheRawBody) {
  AllowedReceiver receiver;
  receiver.server.on("POST", "/hook", FakeResponse{.status = 204});
  LogCapture log("quil::automation");
  const std::string secret = "s3cret-日本";
  WebhookPayload p = build_payload(webhook_meeting(), webhook_notes(), {{.start_sec = 1.5, .end_sec = 2.0, .text = "x"}},
                                   {"佐藤"}, {"営業"});
  auto sent = send_webhook(receiver.hook(), secret, p);
  ASSERT_TRUE(sent.has_value()) << sent.error();
  auto requests = receiver.server.requests();
  ASSERT_EQ(requests.size(), 1u);  // 204 is success at once
  const FakeRequest& r = requests[0];
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("x-signature"), receiver_hmac(secret, r.body));
  EXPECT_EQ(r.body, *serialize_payload(p));
  EXPECT_EQ(webhook_warning_count(log), 0u);
  EXPECT_FALSE(log.contains(secret));
}

TEST(WebhookDeliveryTest, TwoFailuresGiveTheSecondAnswerAndOneWarning) {
  AllowedReceiver receiver;
  std::atomic<int> calls{0};
  receiver.server.on("POST", "/hook", [&](const FakeRequest&) {
    int n = ++calls;
    return FakeResponse{.status = 500, .body = std::string(n == 1 ? "first " : "") + std::string(300 * 3, 'x'),
                        .content_type = "text/plain"};
  });
  // The second answer's text, cut at 200 characters (not bytes).
  receiver.server.on("POST", "/jp", [&](const FakeRequest&) {
    std::string body;
    for (int i = 0; i < 300; ++i) body += "あ";
    return FakeResponse{.status = 500, .body = body, .content_type = "text/plain; charset=utf-8"};
  });
  LogCapture log("quil::automation");
  const std::string secret = "never-in-a-log";
  auto failed = send_webhook(receiver.hook(), secret, sample_payload());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "webhook responded 500 Internal Server Error: " + std::string(200, 'x'));
  auto requests = receiver.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, requests[1].body);
  EXPECT_EQ(requests[0].header("x-signature"), requests[1].header("x-signature"));
  EXPECT_EQ(webhook_warning_count(log), 1u);
  EXPECT_TRUE(log.has("warning [automation] webhook attempt 1 failed (webhook responded 500 Internal Server Error: first " +
                      std::string(194, 'x') + "), retrying once"));
  EXPECT_FALSE(log.contains(secret));

  auto japanese = send_webhook(receiver.server.url() + "/jp", secret, sample_payload());
  std::string two_hundred;
  for (int i = 0; i < 200; ++i) two_hundred += "あ";
  EXPECT_EQ(japanese.error().text(), "webhook responded 500 Internal Server Error: " + two_hundred);
}

TEST(WebhookDeliveryTest, AnswerBodiesAreReadInTheirCharset) {
  struct Case {
    std::string body;
    std::string content_type;
    std::string text;
  };
  const Case cases[] = {
      {"\x82\xa0\x82\xa2", "text/plain; charset=Shift_JIS", "あい"},
      {"ok\xff", "text/plain", "ok\xEF\xBF\xBD"},
      {"caf\xe9", "text/html; charset=\"ISO-8859-1\"", "café"},
  };
  AllowedReceiver receiver;
  for (const auto& c : cases) {
    receiver.server.on("POST", "/hook", FakeResponse{.status = 404, .body = c.body, .content_type = c.content_type});
    auto failed = send_webhook(receiver.hook(), "k", sample_payload());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(), "webhook responded 404 Not Found: " + c.text) << c.content_type;
  }
}

TEST(WebhookDeliveryTest, AFailureThenSuccessSucceedsWithOneWarning) {
  AllowedReceiver receiver;
  std::atomic<int> calls{0};
  receiver.server.on("POST", "/hook", [&](const FakeRequest&) {
    return ++calls == 1 ? FakeResponse{.status = 503, .body = "busy"} : FakeResponse{.status = 200, .body = "{}"};
  });
  LogCapture log("quil::automation");
  auto sent = send_webhook(receiver.hook(), "k", sample_payload());
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(receiver.server.requests().size(), 2u);
  EXPECT_EQ(webhook_warning_count(log), 1u);
  EXPECT_TRUE(log.has("warning [automation] webhook attempt 1 failed (webhook responded 503 Service Unavailable: busy), "
                      "retrying once"));
}

// A receiver's 2xx is the answer; what it sends after it is never read,
// however long, and the meeting is not sent again.
TEST(WebhookDeliveryTest, ASuccessBodyIsNotReadAndNotRetried) {
  AllowedReceiver receiver;
  receiver.server.on("POST", "/hook", FakeResponse{.status = 200, .body = std::string(6 << 20, 'x')});
  LogCapture log("quil::automation");
  auto sent = send_webhook(receiver.hook(), "k", sample_payload());
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(receiver.server.requests().size(), 1u);
  EXPECT_EQ(webhook_warning_count(log), 0u);
}

TEST(WebhookDeliveryTest, ARedirectFromAnAllowedReceiverIsNotFollowed) {
  FakeHttpServer inner;
  inner.on("POST", "/internal", FakeResponse{.status = 200});
  AllowedReceiver receiver;
  receiver.server.on("POST", "/hook",
                     FakeResponse{.status = 302, .body = "", .headers = {{"Location", inner.url() + "/internal"}}});
  auto failed = send_webhook(receiver.hook(), "k", sample_payload());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "webhook responded 302 Found: ");
  EXPECT_TRUE(inner.requests().empty());
}

TEST(WebhookDeliveryTest, ASilentReceiverTimesOutOnBothAttempts) {
  SilentReceiver silent;
  ScopedEnv env;
  env.set("QUIL_OUTBOUND_ALLOW_HOSTS", "127.0.0.1:" + std::to_string(silent.port));
  LogCapture log("quil::automation");
  auto failed = send_webhook("http://127.0.0.1:" + std::to_string(silent.port) + "/hook", "k", sample_payload(),
                             WebhookDelivery{.timeout_secs = 1});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().text().starts_with("webhook request failed: ")) << failed.error();
  EXPECT_EQ(webhook_warning_count(log), 1u);
}

TEST(WebhookDeliveryTest, ARefusedTargetSendsNothing) {
  FakeHttpServer receiver;  // not on the allow list
  receiver.on("POST", "/hook", FakeResponse{.status = 200});
  auto failed = send_webhook(receiver.url() + "/hook", "k", sample_payload());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "webhook URL host resolves to a private/loopback address (127.0.0.1)" + kBlocked);
  EXPECT_TRUE(receiver.requests().empty());
}

TEST(WebhookCommands, TestWebhookSendsTheSampleSignedWithAnEmptyKey) {
  AllowedReceiver receiver;
  receiver.server.on("POST", "/hook", FakeResponse{.status = 200, .body = "ok"});
  auto answered = cmd::automation_test_webhook(receiver.hook(), "");
  ASSERT_TRUE(answered.has_value()) << answered.error();
  EXPECT_TRUE(answered->is_null());
  auto requests = receiver.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("x-signature"), receiver_hmac("", requests[0].body));
  auto body = util::parse_json(requests[0].body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["meeting"]["id"], "test-meeting");
  EXPECT_EQ((*body)["notes_markdown"], "これは Quil オートメーションの webhook テスト送信です。");
  EXPECT_EQ((*body)["transcript"], nlohmann::json::array());

  auto refused = cmd::automation_test_webhook("ftp://example.com", "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "webhook URL must be http:// or https:// (got \"ftp\")");
}

TEST(WebhookCommands, SecretsAreFreshHexAndBothCommandsAreRegistered) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto secret = cmd::generate_webhook_secret();
    ASSERT_TRUE(secret.has_value());
    const std::string text = secret->get<std::string>();
    EXPECT_TRUE(std::regex_match(text, std::regex("[0-9a-f]{64}"))) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 8u);

  CommandTable table;
  for (auto add : descriptor().commands) add(table);
  ASSERT_NE(table.find("automation_test_webhook"), nullptr);
  EXPECT_EQ(table.find("automation_test_webhook")->kind, CommandKind::WhenDone);
  ASSERT_NE(table.find("generate_webhook_secret"), nullptr);
  EXPECT_FALSE(table.find("generate_webhook_secret")->runs_on_main());
}

}  // namespace
}  // namespace quil::automation
