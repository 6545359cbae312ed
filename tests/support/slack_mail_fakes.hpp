// Loopback stand-ins of the three outside services the meeting posts reach,
// shaped like their public APIs:
//
// SlackWebhookFake: Slack's incoming webhooks. POST /services/T.../B.../<secret>
//   with a JSON body holding "text" answers 200 "ok" (text/plain); an
//   unknown hook 404 "no_service", a body without text 400
//   "invalid_payload", as Slack does. set_status makes every post answer
//   that status with body "boom". The hook address is a secret.
//
// SendMeetingNotesFake: the backend function POST /functions/v1/
//   send-meeting-notes, on a server of the caller's (the identity fake's, so
//   one base address serves both). It needs "apikey" and a bearer token the
//   token check accepts (else 401 {"msg":"Invalid JWT"}). A body with "to"
//   is a mail: at most 50 addresses, "subject" and "html" texts (else 400);
//   kept and answered 200 {"id": ...}. A body without "to" asks whether mail
//   is set up: 200 {"configured": true}. While not configured every call
//   answers 501 {"error":"email_not_configured"}; while failing, 500.
//
// GmailDraftsFake: the Gmail API's POST /gmail/v1/users/me/drafts with a
//   bearer token: {"message":{"raw": URL-safe Base64}} gives 200 {"id":
//   "r-<n>", "message": {"id": "m-<n>", "threadId": "t-<n>", "labelIds":
//   ["DRAFT"]}}; a wrong token 401, refuse_scope() 403 with Google's error
//   document. The decoded MIME messages are kept.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http_server.hpp"

namespace quil::testing {

class SlackWebhookFake {
 public:
  SlackWebhookFake();
  // The hook's address (http://127.0.0.1:<port>/services/T0001/B0001/<secret>).
  std::string hook_url() const;
  static constexpr std::string_view kSecret = "hUx8SecretPart0123456789";
  // "127.0.0.1:<port>", for QUIL_OUTBOUND_ALLOW_HOSTS.
  std::string host_port() const;
  void set_status(int status) { status_ = status; }
  // The "text" of every message taken, in arrival order.
  std::vector<std::string> texts() const;
  FakeHttpServer& server() { return server_; }

 private:
  FakeHttpServer server_;
  std::atomic<int> status_{200};
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

class SendMeetingNotesFake {
 public:
  enum class Mode { Configured, NotConfigured, Failing };
  SendMeetingNotesFake(FakeHttpServer& server, std::string anon_key, std::function<bool(const std::string&)> token_ok);
  void set_mode(Mode mode) { mode_ = mode; }
  // Every mail taken, as its JSON body, and the bearer token it came with.
  struct Mail {
    nlohmann::json body;
    std::string token;
  };
  std::vector<Mail> mails() const;
  size_t calls() const { return calls_; }

 private:
  FakeResponse answer(const FakeRequest& request);

  std::string anon_key_;
  std::function<bool(const std::string&)> token_ok_;
  std::atomic<Mode> mode_{Mode::Configured};
  std::atomic<size_t> calls_{0};
  mutable std::mutex mutex_;
  std::vector<Mail> mails_;
};

class GmailDraftsFake {
 public:
  explicit GmailDraftsFake(std::string token = "ya29.gmail-test");
  std::string base_url() const { return server_.url(); }
  void refuse_scope() { refuse_ = true; }
  // The MIME messages of the drafts made, decoded from raw.
  std::vector<std::string> messages() const;
  FakeHttpServer& server() { return server_; }

 private:
  FakeHttpServer server_;
  std::string token_;
  std::atomic<bool> refuse_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

}  // namespace quil::testing
