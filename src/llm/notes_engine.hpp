// Meeting notes generation: the one entry that turns a finished transcript
// and its context into a MeetingNotes record, choosing the engine, fencing
// the untrusted text, checking the output and falling back.
//
//   llm::NotesServices services{.keychain = keys, .notify = show_admin_notice};
//   auto notes = llm::generate_notes_with_fallback(request, services);
//   if (notes) meetings::store_notes(conn, id, notes->notes, notes->engine);
//
// Engines, chosen on every call by QUIL_MEETING_NOTES_LLM (compared whole,
// byte for byte):
//   unset or anything else  Gpt: the compact OpenAI engine, then Gemini
//   "auto"                  Sonnet (one immediate retry of a retriable
//                           error), then Gemini
//   "sonnet-only"           Sonnet once, its result as it is
//   "gemini-only"           Gemini (three attempts with back-off)
// Gpt and Auto refuse a transcript under 100 characters without contacting
// anyone, and hand notes that read as a refusal or are empty to Gemini.
// Outages and retired models reach the administrator through
// push_admin_notification; nothing leaves the machine.
//
// Keys: "openai_api_key" and "anthropic_api_key" from the secret store (then
// the environment); "gemini_api_key" from the secret store, else
// GEMINI_API_KEY from the environment. Addresses:
// QUIL_OPENAI_BASE_URL, QUIL_ANTHROPIC_BASE_URL, QUIL_BEDROCK_BASE_URL,
// QUIL_GEMINI_BASE_URL.
//
// Every function blocks its thread for the network exchanges (and the
// back-off waits, through the sleeper); run it on the task runtime. Calls
// keep no state and may run at once for different meetings.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/notes_prompt.hpp"
#include "llm/terse_notes.hpp"
#include "meetings/meeting_notes.hpp"
#include "util/retry.hpp"

namespace quil::security {
class KeyManager;
}

namespace quil::llm {

enum class LlmMode { Auto, SonnetOnly, GeminiOnly, Gpt };

// "Auto", "SonnetOnly", "GeminiOnly", "Gpt".
std::string_view llm_mode_name(LlmMode mode);
// The mode a value of QUIL_MEETING_NOTES_LLM selects (nullopt: unset).
LlmMode notes_mode_from(const std::optional<std::string>& value);

// Worth one more attempt: the service's own failure (5xx, Anthropic's 529
// overloaded_error among them), its rate limit, or no answer at all.
bool is_retriable(const CommandError& error);
// The model asked for is gone: the notes request answered 404 or 410
// (the clients give that failure the kind NotFound).
bool is_model_deprecated(const CommandError& error);

// Notes and the label of the engine and model that wrote them: "gpt-terse/"
// or "sonnet-v3/" and the model id, "gemini-2.5-flash/v3", or
// "gemini-2.5-flash/v3-fallback" for the transcript-only record. The store
// keeps the label in the notes row's model column.
struct GeneratedNotes {
  meetings::MeetingNotes notes;
  std::string engine;
};
// The error carries its kind: a missing key NotConfigured, a service's
// refusal or silence by what it answered.
using NotesOutcome = std::expected<GeneratedNotes, CommandError>;

// What the compact engine's flow answers when OpenAI failed and the Gemini
// it falls back on has no key: both keys are worth a look, which the
// services' own texts do not say.
inline constexpr std::string_view kNoFallbackKeyError =
    "OpenAI でノートを作成できず、予備の Gemini の API キーも設定されていません。設定 > API キー で OpenAI "
    "のキーを確認するか、Gemini のキーを登録してください。";

inline constexpr std::string_view kTooShortError =
    "transcript too short or is setup noise — skipping AI notes generation";

// Lets the first administrator notice through and holds back the rest.
// Meetings worked through as one batch share one, so an outage of a notes
// service is told once for the batch, not once per meeting. Thread-safe.
class AdminNoticeOnce {
 public:
  // True the first time only.
  bool admit() { return !given_.exchange(true); }

 private:
  std::atomic<bool> given_{false};
};

// What the engines need from the rest of the program.
struct NotesServices {
  const security::KeyManager& keychain;
  // Shows a system notification (title, body); must not wait for it. May
  // be empty: the notice is then only logged.
  std::function<void(std::string_view title, std::string_view body)> notify;
  // The waits between Gemini attempts.
  util::Sleeper sleep = util::sleep_for_real;
  // Null: every notice is given.
  std::shared_ptr<AdminNoticeOnce> once;
};

// Logs "[ADMIN NOTIFICATION] <text>" at error level and hands the text to
// notify under the title "Quil 管理者通知"; nothing when services.once has
// already let a notice through.
void push_admin_notification(const NotesServices& services, std::string_view text);

// Whether the engine QUIL_MEETING_NOTES_LLM selects, or its fallback, has a
// key to call its service with: "openai_api_key" (the compact engine),
// "anthropic_api_key" or Bedrock (Sonnet), "gemini_api_key" (Gemini), each
// from the secret store, then the environment.
// Without one every call would fail; work through many meetings asks first.
bool notes_engine_has_key(const security::KeyManager& keychain);

// The meeting's calendar date (the first 10 bytes of its trimmed date, or
// none when shorter or when those bytes end inside a character) and its
// participants (split at ",", trimmed, blanks dropped, in order), read on a
// connection of its own to quil.db in data_dir. Any failure gives no date
// and no names.
struct MeetingDateAndRoster {
  std::optional<std::string> date;
  std::vector<std::string> roster;
};
MeetingDateAndRoster fetch_meeting_date_and_roster(const std::filesystem::path& data_dir,
                                                   std::string_view meeting_id);

// The notes for when the model's notes cannot be trusted: the whole
// transcript as summary, everything else empty.
meetings::MeetingNotes fallback_notes_from_transcript(std::string_view transcript);

// The back-off of the Gemini engine: 3 attempts, waits of 1501 and 4006 ms.
inline constexpr util::RetryPolicy kGeminiNotesRetry{.initial_delay_ms = 2000, .max_delay_ms = 15000, .max_attempts = 3};

// The engines. Sonnet: one request, direct or over Bedrock (LLM_BACKEND),
// no checks; "Sonnet client unavailable (no API key)" without a client.
NotesOutcome generate_notes_sonnet_v3(const NotesPromptInput& input, const security::KeyManager& keychain);
// Gemini: the too-short check, the key from GEMINI_API_KEY alone
// ("GEMINI_API_KEY not set", "...is empty"), up to three attempts ("Gemini V3 failed after retries: <last
// error>"), and the transcript-only record when the notes read as a refusal.
NotesOutcome generate_notes_gemini_v3(const NotesPromptInput& input, const util::Sleeper& sleep);
// The same with the key saved in 設定 > API キー ("gemini_api_key" of the
// secret store) when there is one, else as above (security::service_key);
// the engines' own flows use this one.
NotesOutcome generate_notes_gemini_v3(const NotesPromptInput& input, const security::KeyManager& keychain,
                                      const util::Sleeper& sleep);
// The compact engine: the client's errors ("OpenAI API key not found
// (keychain/secrets/env)", ...) and those of generate_terse_notes.
NotesOutcome generate_notes_gpt_terse(const TerseNotesInput& input, const security::KeyManager& keychain);

// One meeting's request. context holds the transcript (one "speaker：text"
// line per segment) and everything the prompts may use; its meeting_date,
// when absent, is read from the meeting row.
struct NotesRequest {
  std::string meeting_id;
  std::string user_id;               // for the routing log line only
  std::filesystem::path data_dir;    // where quil.db lives
  NotesPromptInput context;
  // Shared by a batch of meetings (the notes written again at start-up):
  // an outage is told once for all of them. Null: the services' own.
  std::shared_ptr<AdminNoticeOnce> admin_notices;
};

// The notes with their engine label, or the one error text left when no
// engine produced notes (kTooShortError, the Sonnet error in Auto and
// SonnetOnly, otherwise Gemini's). Logs the routing and every fallback.
NotesOutcome generate_notes_with_fallback(const NotesRequest& request, const NotesServices& services);

}  // namespace quil::llm
