#include "automation/webhook.hpp"

#include <iconv.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "exports/markdown.hpp"
#include "http/shared_clients.hpp"
#include "http/status.hpp"
#include "util/hex.hpp"
#include "util/json_fields.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace quil::automation {
namespace {

constexpr std::string_view kUntitledMeeting = "無題の会議";
constexpr size_t kWebhookBodyExcerptChars = 200;
constexpr int kWebhookAttempts = 2;

auto webhook_log() { return util::logger("quil::automation"); }

std::string webhook_hex(const unsigned char* bytes, size_t size) {
  return util::hex_encode(std::span<const uint8_t>(bytes, size));
}

// The charset a Content-Type names, lower-cased; empty when none.
std::string webhook_charset(const http::Response& response) {
  auto type = response.header("Content-Type");
  if (!type) return {};
  std::string lower = util::ascii_lower(*type);
  size_t at = lower.find("charset=");
  if (at == lower.npos) return {};
  std::string_view value = std::string_view(lower).substr(at + 8);
  value = value.substr(0, value.find(';'));
  value = util::trim_ascii(value);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return std::string(value);
}

// The body as UTF-8 text: converted from the charset the response names,
// bytes that do not decode replaced; as UTF-8 when it names none, names
// UTF-8 or names one this system does not know.
std::string webhook_body_text(const http::Response& response) {
  const std::string charset = webhook_charset(response);
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return util::utf8_sanitize(response.body);
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return util::utf8_sanitize(response.body);
  std::string out;
  std::string in = response.body;
  char* src = in.data();
  size_t left = in.size();
  std::array<char, 4096> buffer{};
  while (left > 0) {
    char* dst = buffer.data();
    size_t room = buffer.size();
    size_t rc = iconv(cd, &src, &left, &dst, &room);
    out.append(buffer.data(), buffer.size() - room);
    if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
      out += "\xEF\xBF\xBD";  // one byte that does not decode
      ++src;
      --left;
    }
  }
  iconv_close(cd);
  return util::utf8_sanitize(out);
}

std::string webhook_refusal_text(const http::GuardRefusal& refusal) {
  using Kind = http::GuardRefusal::Kind;
  switch (refusal.kind) {
    case Kind::InvalidUrl: return "invalid webhook URL: " + refusal.detail;
    case Kind::Scheme: return "webhook URL must be http:// or https:// (got \"" + refusal.detail + "\")";
    case Kind::NoHost: return "webhook URL has no host";
    case Kind::LiteralRefused:
      return "webhook URL host resolves to a private/loopback address (" + refusal.address + ") — blocked (SSRF guard)";
    case Kind::Localhost: return "webhook URL points to localhost — blocked (SSRF guard)";
    case Kind::ResolveFailed: return "webhook host \"" + refusal.host + "\" DNS resolution failed: " + refusal.detail;
    case Kind::ResolvedRefused:
      return "webhook host \"" + refusal.host + "\" resolves to a private/loopback address (" + refusal.address +
             ") — blocked (SSRF guard)";
  }
  return "invalid webhook URL: " + refusal.detail;
}

// One attempt: success, or the attempt's error text. A 2xx ends the
// delivery as soon as its status arrives: its body is never read, so no
// answer the receiver sends after its 2xx (however long) turns a delivery
// into a failure and a second attempt.
std::expected<void, CommandError> webhook_attempt(const http::Client& client, const http::Request& request) {
  bool answered_2xx = false;
  const http::ChunkSink stop_at_body = [&answered_2xx](std::string_view) {
    answered_2xx = true;  // only a 2xx body reaches the sink
    return false;
  };
  auto response = client.stream(request, stop_at_body);
  if (answered_2xx) return {};
  if (!response) {
    return std::unexpected(CommandError{http::error_kind(response.error()), "webhook request failed: " + response.error().message()});
  }
  if (response->success()) return {};
  std::string excerpt = util::utf8_truncate(webhook_body_text(*response), kWebhookBodyExcerptChars);
  return std::unexpected(
      CommandError{http::status_kind(response->status), "webhook responded " + http::status_text(response->status) + ": " + excerpt});
}

}  // namespace

WebhookPayload build_payload(const meetings::Meeting& meeting, const meetings::MeetingNotes& notes,
                             const std::vector<meetings::TranscriptSegment>& segments,
                             std::vector<std::string> participants, std::vector<std::string> tags) {
  WebhookPayload p;
  p.meeting.id = meeting.id;
  p.meeting.title = meeting.title.value_or(std::string(kUntitledMeeting));
  p.meeting.date = meeting.date.value_or("");
  p.meeting.duration_min = meeting.duration_sec ? *meeting.duration_sec / 60 : 0;
  p.participants = std::move(participants);
  p.tags = std::move(tags);
  p.notes_markdown = exports::meeting_to_markdown(meeting, notes, {});
  p.transcript.reserve(segments.size());
  for (const auto& s : segments) p.transcript.push_back({s.speaker, s.start_sec, s.end_sec, s.text});
  p.action_items = notes.action_items;
  p.generated_at = util::now_rfc3339();
  return p;
}

WebhookPayload sample_payload() {
  WebhookPayload p;
  p.meeting = {.id = "test-meeting", .title = "テスト送信", .date = util::now_rfc3339(), .duration_min = 0};
  p.notes_markdown = "これは Quil オートメーションの webhook テスト送信です。";
  p.generated_at = util::now_rfc3339();
  return p;
}

OrderedJson to_json(const WebhookPayload& payload) {
  OrderedJson transcript = OrderedJson::array();
  for (const auto& e : payload.transcript) transcript.push_back(QUIL_JSON_FIELDS(e, speaker, start_sec, end_sec, text));
  OrderedJson out = OrderedJson::object();
  out["meeting"] = QUIL_JSON_FIELDS(payload.meeting, id, title, date, duration_min);
  QUIL_JSON_ADD_FIELDS(out, payload, participants, tags, notes_markdown);
  out["transcript"] = std::move(transcript);
  out["action_items"] = meetings::to_json(payload.action_items);
  out["generated_at"] = payload.generated_at;
  return out;
}

std::expected<std::string, std::string> serialize_payload(const WebhookPayload& payload) {
  try {
    return compact_json(to_json(payload));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("payload serialize failed: ") + e.what());
  }
}

std::string sign_payload(std::string_view secret, std::string_view body) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int size = 0;
  // An empty key is a valid HMAC key; OpenSSL wants a non-null pointer for it.
  static const unsigned char kEmptyKey = 0;
  const void* key = secret.empty() ? static_cast<const void*>(&kEmptyKey) : static_cast<const void*>(secret.data());
  HMAC(EVP_sha256(), key, static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(body.data()),
       body.size(), mac.data(), &size);
  return webhook_hex(mac.data(), size);
}

std::string generate_secret() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // OpenSSL's generator could not seed: take the kernel's directly.
    size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
      if (n > 0) got += static_cast<size_t>(n);
    }
  }
  return webhook_hex(bytes.data(), bytes.size());
}

std::expected<http::OutboundTarget, std::string> validate_webhook_host(std::string_view url,
                                                                      const http::Resolver& resolve) {
  auto target = http::check_outbound_url(url, resolve);
  if (!target) return std::unexpected(webhook_refusal_text(target.error()));
  return std::move(*target);
}

std::expected<void, CommandError> send_webhook(std::string_view url, std::string_view secret,
                                               const WebhookPayload& payload, const WebhookDelivery& delivery) {
  auto target = validate_webhook_host(url, delivery.resolve);
  if (!target) return std::unexpected(CommandError{ErrorKind::NotPermitted, target.error()});
  auto body = serialize_payload(payload);
  if (!body) return std::unexpected(body.error());
  const std::string signature = sign_payload(secret, *body);
  const http::Client client = http::client(delivery.timeout_secs);
  http::Request request = http::outbound_request("POST", *target);
  request.header("x-signature", signature).bytes(std::move(*body), "application/json");
  CommandError last_error;
  for (int attempt = 1; attempt <= kWebhookAttempts; ++attempt) {
    auto sent = webhook_attempt(client, request);
    if (sent) return {};
    last_error = std::move(sent.error());
    // Stopped from outside (the application quits): no second attempt.
    if (const http::CancelToken* scope = http::CancelScope::current(); scope != nullptr && scope->cancelled()) break;
    if (attempt < kWebhookAttempts) {
      webhook_log()->warn("[automation] webhook attempt {} failed ({}), retrying once", attempt,
                          util::escape_for_log(last_error.text()));
    }
  }
  return std::unexpected(last_error);
}

}  // namespace quil::automation
