// Signed webhook delivery: a finished meeting as one compact JSON object,
// POSTed to the address the user configured with the header "x-signature"
// holding the lower-case hexadecimal HMAC-SHA256 of the exact body under the
// rule's secret. The address passes the outbound guard first
// (http/outbound_guard.hpp), so it can reach neither this machine nor a
// private network. The body and headers are a contract with receivers the
// user writes: change nothing about them lightly.
//
// Everything here is safe from any thread; validate_webhook_host and
// send_webhook block (name resolution, the requests) and belong on the task
// runtime. The secret never reaches a log line.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/outbound_guard.hpp"
#include "meetings/meeting_notes.hpp"
#include "meetings/meetings.hpp"
#include "meetings/transcript.hpp"
#include "util/json.hpp"

namespace quil::automation {

struct WebhookMeetingMeta {
  std::string id;
  std::string title;         // "無題の会議" when the meeting has none
  std::string date;          // the stored date text; "" when none
  int64_t duration_min = 0;  // duration_sec / 60, truncated toward zero; 0 when none
};

struct WebhookTranscriptEntry {
  std::optional<std::string> speaker;
  double start_sec = 0.0;
  double end_sec = 0.0;
  std::string text;
};

struct WebhookPayload {
  WebhookMeetingMeta meeting;
  std::vector<std::string> participants;
  std::vector<std::string> tags;
  std::string notes_markdown;
  std::vector<WebhookTranscriptEntry> transcript;
  std::vector<meetings::ActionItem> action_items;
  std::string generated_at;  // RFC 3339 UTC, "+00:00"
};

// The payload of one meeting: the notes as Markdown without a transcript
// section (the transcript travels in `transcript` only), every segment in
// the order given, the lists as handed in, generated_at now. Never fails.
WebhookPayload build_payload(const meetings::Meeting& meeting, const meetings::MeetingNotes& notes,
                             const std::vector<meetings::TranscriptSegment>& segments,
                             std::vector<std::string> participants, std::vector<std::string> tags);

// The fixed payload the test command sends: meeting "test-meeting" titled
// "テスト送信", dated now, empty lists, a one-line note. Never fails.
WebhookPayload sample_payload();

// The keys in their contract order: meeting {id, title, date, duration_min},
// participants, tags, notes_markdown, transcript [{speaker, start_sec,
// end_sec, text}], action_items, generated_at.
OrderedJson to_json(const WebhookPayload& payload);

// The exact body bytes: compact, non-ASCII as itself, floats shortest with
// a fraction part (3.0), non-finite floats null. Error: "payload serialize
// failed: <why>".
std::expected<std::string, std::string> serialize_payload(const WebhookPayload& payload);

// HMAC-SHA256 of body under the secret's UTF-8 bytes (never decoded from
// hexadecimal), as 64 lower-case hexadecimal characters.
std::string sign_payload(std::string_view secret, std::string_view body);

// 32 random bytes from the operating system's source as 64 lower-case
// hexadecimal characters.
std::string generate_secret();

// The target check with its texts:
//   "invalid webhook URL: <parser's text>"
//   "webhook URL must be http:// or https:// (got "<scheme>")"
//   "webhook URL has no host"
//   "webhook URL host resolves to a private/loopback address (<address>) — blocked (SSRF guard)"
//   "webhook URL points to localhost — blocked (SSRF guard)"
//   "webhook host "<host>" DNS resolution failed: <resolver's text>"
//   "webhook host "<host>" resolves to a private/loopback address (<address>) — blocked (SSRF guard)"
std::expected<http::OutboundTarget, std::string> validate_webhook_host(
    std::string_view url, const http::Resolver& resolve = http::resolve_system);

// How a delivery is made; the defaults are the product's.
struct WebhookDelivery {
  uint64_t timeout_secs = 15;  // per attempt, from the shared client of that time-out
  http::Resolver resolve = http::resolve_system;
};

// Check, serialise, sign, then at most two attempts one right after the
// other with the same bytes and signature; a 2xx ends it at once. After a
// failed first attempt one warning "[automation] webhook attempt 1 failed
// (<error>), retrying once". Errors: the check's text unchanged, "payload
// serialize failed: <why>", and of the last attempt "webhook request
// failed: <client's text>" or "webhook responded <status> <reason>: <first
// 200 characters of the body>". The kind: a refused address
// NotPermitted, no answer Network, a failure status by its status
// (error_kind_of_status).
std::expected<void, CommandError> send_webhook(std::string_view url, std::string_view secret,
                                              const WebhookPayload& payload, const WebhookDelivery& delivery = {});

}  // namespace quil::automation
