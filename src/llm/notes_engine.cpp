#include "llm/notes_engine.hpp"

#include <fmt/format.h>

#include "db/sqlite.hpp"
#include "llm/gemini.hpp"
#include "llm/gpt_notes.hpp"
#include "llm/notes_checks.hpp"
#include "llm/notes_system_prompt.hpp"
#include "llm/sonnet.hpp"
#include "llm/wire.hpp"
#include "meetings/meeting_fields.hpp"
#include "security/key_manager.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quil::llm {
namespace {

constexpr std::string_view kAdminNoticeTitle = "Quil 管理者通知";
constexpr std::string_view kGeminiLabel = "gemini-2.5-flash/v3";
constexpr std::string_view kGeminiFallbackLabel = "gemini-2.5-flash/v3-fallback";
constexpr size_t kMeetingDateBytes = 10;

std::shared_ptr<spdlog::logger> notes_log() { return util::logger("quil::llm::notes"); }

// Each mode with its name, the switch value that selects it ("" for the
// default) and the line the routing logs when it runs.
struct ModeInfo {
  LlmMode mode;
  std::string_view name;
  std::string_view switch_value;
  std::string_view line;
};
constexpr ModeInfo kNotesModes[] = {
    {LlmMode::Auto, "Auto", "auto", "LlmMode::Auto — ops/debug override, Sonnet V3 primary, Gemini V3 fallback"},
    {LlmMode::SonnetOnly, "SonnetOnly", "sonnet-only", "LlmMode::SonnetOnly — using Sonnet V3, no fallback"},
    {LlmMode::GeminiOnly, "GeminiOnly", "gemini-only", "LlmMode::GeminiOnly — using Gemini V3"},
    {LlmMode::Gpt, "Gpt", "", "LlmMode::Gpt — default engine, GPT-5.4 TERSE notes primary, Gemini V3 fallback"},
};

const ModeInfo& mode_info(LlmMode mode) {
  for (const ModeInfo& info : kNotesModes) {
    if (info.mode == mode) return info;
  }
  return kNotesModes[3];
}

std::optional<std::string> meeting_date_of(const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  std::string_view trimmed = util::trim_white_space(*stored);
  if (trimmed.size() < kMeetingDateBytes) return std::nullopt;
  std::string_view date = trimmed.substr(0, kMeetingDateBytes);
  // A cut inside a multi-byte character is no date at all.
  if (!util::is_valid_utf8(date)) return std::nullopt;
  return std::string(date);
}

std::vector<std::string> roster_of(const std::optional<std::string>& participants) {
  std::vector<std::string> names;
  if (!participants) return names;
  std::string_view rest = *participants;
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view name = util::trim_white_space(rest.substr(0, comma));
    if (!name.empty()) names.emplace_back(name);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return names;
}

NotesOutcome auto_flow(const NotesPromptInput& input, const NotesServices& services) {
  NotesOutcome first = generate_notes_sonnet_v3(input, services.keychain);
  if (first) {
    if (!is_hallucinated_notes(first->notes)) return first;
    notes_log()->warn("Sonnet V3 output looks hallucinated — falling back to Gemini V3");
    return generate_notes_gemini_v3(input, services.keychain, services.sleep);
  }
  const CommandError& error = first.error();
  if (is_retriable(error)) {
    notes_log()->warn("Sonnet V3 failed (retriable): {}. Retrying once…", error.text());
    NotesOutcome second = generate_notes_sonnet_v3(input, services.keychain);
    if (second) return second;
    push_admin_notification(services, fmt::format("Sonnet 障害、フォールバック発生: {}", second.error().text()));
    notes_log()->warn("Sonnet V3 retry failed: {}. Falling back to Gemini V3.", second.error().text());
    return generate_notes_gemini_v3(input, services.keychain, services.sleep);
  }
  if (is_model_deprecated(error)) {
    push_admin_notification(services, fmt::format("Sonnet モデル廃止検出、新モデル評価が必要: {}", error.text()));
    notes_log()->error("Sonnet V3 model deprecated ({}). Falling back to Gemini V3 immediately.", error.text());
    return generate_notes_gemini_v3(input, services.keychain, services.sleep);
  }
  return first;
}

NotesOutcome gpt_flow(const NotesPromptInput& input, const MeetingDateAndRoster& meeting,
                      const NotesServices& services) {
  TerseNotesInput terse{.transcript = input.transcript,
                        .meeting_date = input.meeting_date,
                        .roster = meeting.roster,
                        .earlier_notes = input.earlier_notes,
                        .tag_candidates = input.tag_candidates,
                        .calendar_context = input.calendar_context,
                        .memo = input.memo};
  NotesOutcome compact = generate_notes_gpt_terse(terse, services.keychain);
  if (compact) {
    if (!is_hallucinated_notes(compact->notes)) return compact;
    notes_log()->warn("GPT TERSE output looks hallucinated — falling back to Gemini V3");
    return generate_notes_gemini_v3(input, services.keychain, services.sleep);
  }
  push_admin_notification(services, fmt::format("GPT 議事録障害、Gemini にフォールバック: {}", compact.error().text()));
  notes_log()->warn("GPT TERSE notes failed ({}) — falling back to Gemini V3", compact.error().text());
  NotesOutcome fallback = generate_notes_gemini_v3(input, services.keychain, services.sleep);
  if (!fallback && fallback.error().kind == ErrorKind::NotConfigured) {
    notes_log()->warn("Gemini V3 fallback has no key: {}", fallback.error().text());
    return std::unexpected(CommandError{ErrorKind::NotConfigured, std::string(kNoFallbackKeyError)});
  }
  return fallback;
}

}  // namespace

std::string_view llm_mode_name(LlmMode mode) { return mode_info(mode).name; }

LlmMode notes_mode_from(const std::optional<std::string>& value) {
  if (!value) return LlmMode::Gpt;
  for (const ModeInfo& info : kNotesModes) {
    if (!info.switch_value.empty() && *value == info.switch_value) return info.mode;
  }
  return LlmMode::Gpt;
}

bool is_retriable(const CommandError& error) {
  return error.kind == ErrorKind::ServiceDown || error.kind == ErrorKind::RateLimited || error.kind == ErrorKind::Network;
}

bool is_model_deprecated(const CommandError& error) { return error.kind == ErrorKind::NotFound; }

void push_admin_notification(const NotesServices& services, std::string_view text) {
  if (services.once && !services.once->admit()) return;
  notes_log()->error("[ADMIN NOTIFICATION] {}", text);
  if (services.notify) services.notify(kAdminNoticeTitle, text);
}

MeetingDateAndRoster fetch_meeting_date_and_roster(const std::filesystem::path& data_dir,
                                                   std::string_view meeting_id) {
  auto conn = db::Connection::open((data_dir / "quil.db").string());
  if (!conn) return {};
  auto row = meetings::meeting_date_and_participants(*conn, meeting_id);
  if (!row) return {};
  return {meeting_date_of(row->first), roster_of(row->second)};
}

meetings::MeetingNotes fallback_notes_from_transcript(std::string_view transcript) {
  return meetings::MeetingNotes{.summary = std::string(transcript)};
}

NotesOutcome generate_notes_sonnet_v3(const NotesPromptInput& input, const security::KeyManager& keychain) {
  auto client = SonnetClient::from_keychain_or_env(keychain);
  if (!client) return std::unexpected(CommandError{ErrorKind::NotConfigured, "Sonnet client unavailable (no API key)"});
  auto notes = client->generate_notes_v3(input, kNotesSystemPromptV3);
  if (!notes) return std::unexpected(std::move(notes.error()));
  return GeneratedNotes{std::move(*notes), "sonnet-v3/" + client->model_id()};
}

namespace {

NotesOutcome gemini_v3_with_key(const NotesPromptInput& input, std::string key, const util::Sleeper& sleep) {
  auto client = GeminiClient::create(std::move(key));
  if (!client) return std::unexpected(std::string("Gemini client unavailable (QUIL_GEMINI_BASE_URL is not usable)"));
  // Each attempt builds its message anew, so each carries a fresh nonce.
  // The retry passes texts; the last attempt's kind is the outcome's kind.
  ErrorKind last_kind = ErrorKind::Other;
  std::function<std::expected<meetings::MeetingNotes, std::string>()> attempt =
      [&]() -> std::expected<meetings::MeetingNotes, std::string> {
    auto tried = client->generate_notes_v3(input, kNotesSystemPromptV3);
    if (tried) return std::move(*tried);
    last_kind = tried.error().kind;
    return std::unexpected(tried.error().text());
  };
  auto notes = util::retry_with_backoff(kGeminiNotesRetry, attempt, sleep);
  if (!notes) return std::unexpected(CommandError{last_kind, "Gemini V3 failed after retries: " + notes.error()});
  if (is_hallucinated_notes(*notes)) {
    notes_log()->warn("LLM meeting notes [gemini/v3]: hallucination detected — returning raw transcript fallback");
    return GeneratedNotes{fallback_notes_from_transcript(input.transcript), std::string(kGeminiFallbackLabel)};
  }
  return GeneratedNotes{std::move(*notes), std::string(kGeminiLabel)};
}

}  // namespace

namespace {

NotesOutcome gemini_v3_with_keys(const NotesPromptInput& input, const security::KeyManager* keys,
                                 const util::Sleeper& sleep) {
  if (is_transcript_too_short(input.transcript)) return std::unexpected(std::string(kTooShortError));
  auto key = security::service_key(keys, "gemini_api_key");
  if (!key) return std::unexpected(CommandError{ErrorKind::NotConfigured, security::missing_service_key_error("gemini_api_key")});
  return gemini_v3_with_key(input, std::move(*key), sleep);
}

}  // namespace

NotesOutcome generate_notes_gemini_v3(const NotesPromptInput& input, const util::Sleeper& sleep) {
  return gemini_v3_with_keys(input, nullptr, sleep);
}

NotesOutcome generate_notes_gemini_v3(const NotesPromptInput& input, const security::KeyManager& keychain,
                                      const util::Sleeper& sleep) {
  return gemini_v3_with_keys(input, &keychain, sleep);
}

NotesOutcome generate_notes_gpt_terse(const TerseNotesInput& input, const security::KeyManager& keychain) {
  auto client = GptNotesClient::from_keychain_or_env(keychain);
  if (!client) return std::unexpected(std::move(client.error()));
  auto notes = generate_terse_notes(*client, input);
  if (!notes) return std::unexpected(std::move(notes.error()));
  return GeneratedNotes{std::move(*notes), "gpt-terse/" + client->model()};
}

NotesOutcome generate_notes_with_fallback(const NotesRequest& request, const NotesServices& services) {
  std::optional<std::string> env_value = wire::env_text("QUIL_MEETING_NOTES_LLM");
  LlmMode mode = notes_mode_from(env_value);
  notes_log()->info("meeting notes LLM routing: user={}, env_override={}, mode={}", request.user_id,
                    env_value ? util::quote_for_display(*env_value) : std::string("none"), llm_mode_name(mode));
  notes_log()->info("{}", mode_info(mode).line);

  bool checks_length = mode == LlmMode::Auto || mode == LlmMode::Gpt;
  if (checks_length && is_transcript_too_short(request.context.transcript)) {
    return std::unexpected(std::string(kTooShortError));
  }
  // Every engine gets the meeting's own date, so relative deadlines are
  // worked out from the day of the meeting.
  MeetingDateAndRoster meeting = fetch_meeting_date_and_roster(request.data_dir, request.meeting_id);
  NotesPromptInput input = request.context;
  if (!input.meeting_date) input.meeting_date = meeting.date;
  NotesServices batch = services;
  if (request.admin_notices) batch.once = request.admin_notices;

  switch (mode) {
    case LlmMode::Auto:
      return auto_flow(input, batch);
    case LlmMode::SonnetOnly:
      return generate_notes_sonnet_v3(input, services.keychain);
    case LlmMode::GeminiOnly:
      return generate_notes_gemini_v3(input, services.keychain, services.sleep);
    case LlmMode::Gpt:
      break;
  }
  return gpt_flow(input, meeting, batch);
}

bool notes_engine_has_key(const security::KeyManager& keychain) {
  auto present = [](const std::optional<std::string>& text) { return text && !text->empty(); };
  const bool gemini = security::service_key(&keychain, "gemini_api_key").has_value();
  auto sonnet = [&] { return SonnetClient::from_keychain_or_env(keychain).has_value(); };
  auto compact = [&] {
    auto key = keychain.get_key("openai_api_key");
    return key && present(*key);
  };
  switch (notes_mode_from(wire::env_text("QUIL_MEETING_NOTES_LLM"))) {
    case LlmMode::Auto:
      return gemini || sonnet();
    case LlmMode::SonnetOnly:
      return sonnet();
    case LlmMode::GeminiOnly:
      return gemini;
    case LlmMode::Gpt:
      break;
  }
  return gemini || compact();
}

}  // namespace quil::llm
