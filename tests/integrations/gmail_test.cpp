// Gmail drafts against a loopback stand-in of the drafts endpoint: the
// exact MIME message, the link to the draft's message, the refusals, and
// recipients that cannot smuggle a header into the message.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "integrations/gmail.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/slack_mail_fakes.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"

namespace quil::integrations {
namespace {

TEST(GmailMime, WritesFiveHeadersAndABase64BodyInLinesOf76) {
  const std::string body(5000, 'x');
  auto mime = build_mime_message({"a@example.com", "b@example.org"}, "abc", body);
  ASSERT_TRUE(mime) << mime.error();
  const std::string encoded = util::base64_encode(body);
  std::string lines;
  for (size_t at = 0; at < encoded.size(); at += 76) lines += (at > 0 ? "\r\n" : "") + encoded.substr(at, 76);
  EXPECT_EQ(*mime, "To: a@example.com, b@example.org\r\nSubject: =?UTF-8?B?YWJj?=\r\nMIME-Version: 1.0\r\n"
                   "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                       lines);
  EXPECT_NE(build_mime_message({"a@example.com"}, "", "")->find("Subject: =?UTF-8?B?" "?=\r\n"), std::string::npos);
}

// What Python's strict mail parser makes of a message: "ok" when every
// line keeps to 998 octets, every encoded word to 75 characters, and the
// subject, the To header and the body read back as given; else why not.
std::string gmail_strict_reading(const std::string& mime, const std::string& to, const std::string& subject,
                                 const std::string& body) {
  quil::testing::TempDir dir;
  const auto write = [&](const char* name, const std::string& text) {
    std::ofstream(dir.path() / name, std::ios::binary) << text;
  };
  write("mime", mime);
  write("to", to);
  write("subject", subject);
  write("body", body);
  static constexpr const char* kScript = R"PY(
import email, email.policy, re, sys
d = sys.argv[1]
raw = open(d + "/mime", "rb").read()
want = {k: open(d + "/" + k, encoding="utf-8", newline="").read() for k in ("to", "subject", "body")}
for n, line in enumerate(raw.split(b"\r\n")):
    if len(line) > 998: sys.exit("line %d has %d octets" % (n, len(line)))
    for word in re.findall(rb"=\?[^?]*\?[bBqQ]\?[^?]*\?=", line):
        if len(word) > 75: sys.exit("encoded word of %d characters" % len(word))
if re.search(rb"[^\r]\n|\r[^\n]", raw): sys.exit("a bare CR or LF")
msg = email.message_from_bytes(raw, policy=email.policy.strict)
if msg.defects: sys.exit("defects: %r" % msg.defects)
if str(msg["Subject"]) != want["subject"]: sys.exit("subject reads %r" % str(msg["Subject"]))
# RFC 2047 drops the blank between two encoded words; this parser keeps
# one inside a display name, so names are compared without blanks.
got = ", ".join("%s <%s>" % (a.display_name.replace(" ", ""), a.addr_spec) for a in msg["To"].addresses)
if got != want["to"]: sys.exit("To reads %r" % got)
if msg.get_content() != want["body"]: sys.exit("body differs")
print("ok", end="")
)PY";
  const std::string command = "/usr/bin/python3 -c '" + std::string(kScript) + "' " + dir.path().string() + " 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "python3 could not start";
  std::string out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// A long Japanese follow-up mail: mail servers take lines of at most 998
// octets and readers encoded words of at most 75 characters, and the mail
// must read back exactly as written.
TEST(GmailMime, ALongJapaneseMailKeepsToTheLineLimitsAndReadsBackEqual) {
  std::string subject;
  const std::string pieces[] = {"週次定例", "の議事録と", "次回までの宿題", "🗓", "（株）", "について"};
  for (size_t i = 0; util::utf8_length(subject) < 480; ++i) subject += pieces[i % std::size(pieces)];
  subject = util::utf8_truncate(subject, 480);
  ASSERT_EQ(util::utf8_length(subject), 480u);
  std::string body;
  for (size_t i = 0; util::utf8_length(body) < 4000; ++i) body += i % 7 == 6 ? "\n" : "本日の会議の要点をお送りします。";
  body = util::utf8_truncate(body, 4000);
  ASSERT_EQ(util::utf8_length(body), 4000u);

  const std::vector<std::string> cases[] = {
      {"tanaka@example.co.jp"},
      {"田中 太郎 <tanaka@example.co.jp>", "\"営業部 佐藤 健一郎（シニアマネージャー）\" <sato@example.com>",
       "c@example.org"},
  };
  const std::string to_read[] = {
      " <tanaka@example.co.jp>",
      "田中太郎 <tanaka@example.co.jp>, 営業部佐藤健一郎（シニアマネージャー） <sato@example.com>,  <c@example.org>",
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto mime = build_mime_message(cases[i], subject, body);
    ASSERT_TRUE(mime) << mime.error();
    for (size_t start = 0; start < mime->size();) {
      size_t end = mime->find("\r\n", start);
      if (end == std::string::npos) end = mime->size();
      EXPECT_LE(end - start, 76u) << mime->substr(start, end - start);
      start = end + 2;
    }
    EXPECT_EQ(gmail_strict_reading(*mime, to_read[i], subject, body), "ok") << *mime;
  }
}

TEST(GmailMime, RecipientsCannotAddHeadersAndDisplayNamesAreEncoded) {
  struct Case {
    std::string recipient;
    std::string to_line_or_error;
  } cases[] = {
      {"田中 太郎 <tanaka@example.co.jp>", "To: =?UTF-8?B?55Sw5LitIOWkqumDjg==?= <tanaka@example.co.jp>\r\n"},
      {"\"Sato, Ken\" <ken@example.com>", "To: =?UTF-8?B?U2F0bywgS2Vu?= <ken@example.com>\r\n"},
      {"a@example.com\r\nBcc: spy@evil.example", "宛先に改行を含めることはできません"},
      {"a@example.com\nBcc: spy@evil.example", "宛先に改行を含めることはできません"},
      {"Spy <spy@evil.example>, x@y.z", "宛先メールアドレスが正しくありません: Spy <spy@evil.example>, x@y.z"},
      {"no-at-sign", "宛先メールアドレスが正しくありません: no-at-sign"},
      {"a@b", "宛先メールアドレスが正しくありません: a@b"},
      {"a b@example.com", "宛先メールアドレスが正しくありません: a b@example.com"},
  };
  for (const Case& c : cases) {
    auto mime = build_mime_message({c.recipient}, "s", "b");
    if (c.to_line_or_error.starts_with("To: ")) {
      ASSERT_TRUE(mime) << c.recipient << ": " << mime.error();
      EXPECT_TRUE(mime->starts_with(c.to_line_or_error)) << *mime;
    } else {
      ASSERT_FALSE(mime) << c.recipient;
      EXPECT_EQ(mime.error(), c.to_line_or_error);
    }
  }
  EXPECT_EQ(build_mime_message({}, "s", "b").error(), "宛先メールアドレスが指定されていません");
}

TEST(GmailDrafts, CreatesTheDraftAndLinksToItsMessage) {
  quil::testing::GmailDraftsFake gmail;
  const GmailClient client(gmail.base_url(), "https://mail.example");
  quil::testing::LogCapture logs("quil::integrations::gmail");
  auto draft = client.create_draft("ya29.gmail-test", {"a@example.com"}, "件名", "本文\n二行目");
  ASSERT_TRUE(draft) << draft.error();
  EXPECT_EQ(draft->id, "r-1");
  EXPECT_EQ(draft->link, "https://mail.example/mail/#drafts/m-1");
  ASSERT_EQ(gmail.messages().size(), 1u);
  EXPECT_EQ(gmail.messages()[0], *build_mime_message({"a@example.com"}, "件名", "本文\n二行目"));
  const auto request = gmail.server().requests().at(0);
  EXPECT_EQ(request.header("Authorization"), "Bearer ya29.gmail-test");
  EXPECT_TRUE(logs.has("info gmail: draft created id=r-1 url=https://mail.example/mail/#drafts/m-1")) << logs.text();
  // The raw message is URL-safe Base64 without padding.
  EXPECT_EQ(request.body.find_first_of("+/="), std::string::npos) << request.body;
}

TEST(GmailDrafts, NamesEachRefusal) {
  quil::testing::GmailDraftsFake gmail;
  EXPECT_EQ(GmailClient(gmail.base_url()).create_draft("expired", {"a@example.com"}, "s", "b").error().text(),
            "Gmail API エラー (401 Unauthorized): "
            "{\"error\":{\"code\":401,\"message\":\"Invalid Credentials\",\"status\":\"UNAUTHENTICATED\"}}");
  gmail.refuse_scope();
  auto refused = GmailClient(gmail.base_url()).create_draft("ya29.gmail-test", {"a@example.com"}, "s", "b");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("Gmail 権限不足 (403):")) << refused.error();
  EXPECT_TRUE(refused.error().text().ends_with("insufficient authentication scopes.\",\"status\":\"PERMISSION_DENIED\"}}"));

  quil::testing::FakeHttpServer odd;
  for (const char* body : {R"({"id":"r-1"})", R"({"id":5,"message":{"id":"m"}})", "not json"}) {
    odd.on("POST", "/gmail/v1/users/me/drafts", quil::testing::FakeResponse{.body = body});
    auto read = GmailClient(odd.url()).create_draft("t", {"a@example.com"}, "s", "b");
    ASSERT_FALSE(read) << body;
    EXPECT_TRUE(read.error().text().starts_with("Gmail レスポンスのパース失敗: ")) << read.error();
  }
  // An answer nested past the reader's limit is refused unread, however
  // well-formed the draft inside it.
  const std::string deep = R"({"id":"r-1","message":{"id":"m-1","x":)" + std::string(200, '[') +
                           std::string(200, ']') + "}}";
  odd.on("POST", "/gmail/v1/users/me/drafts", quil::testing::FakeResponse{.body = deep});
  auto too_deep = GmailClient(odd.url()).create_draft("t", {"a@example.com"}, "s", "b");
  ASSERT_FALSE(too_deep);
  EXPECT_TRUE(too_deep.error().text().starts_with("Gmail レスポンスのパース失敗: JSON nested deeper than 128 levels"))
      << too_deep.error();
  EXPECT_EQ(odd.requests().size(), 4u);
  EXPECT_EQ(GmailClient(odd.url()).create_draft("t", {}, "s", "b").error().text(), "宛先メールアドレスが指定されていません");
  EXPECT_EQ(odd.requests().size(), 4u) << "no request without a recipient";
}

}  // namespace
}  // namespace quil::integrations
