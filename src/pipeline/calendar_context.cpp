#include "pipeline/calendar_context.hpp"

#include "calendar/cache.hpp"
#include "calendar/context.hpp"
#include "calendar/preference_accessors.hpp"
#include "calendar/related_minutes.hpp"
#include "db/db.hpp"
#include "db/preference_accessors.hpp"
#include "google/accounts.hpp"
#include "llm/gemini.hpp"
#include "pipeline/context_loaders.hpp"
#include "pipeline/runtime.hpp"
#include "rag/preference_accessors.hpp"
#include "util/log.hpp"

namespace quil::pipeline {
namespace {

auto calendar_run_log() { return util::logger("quil::pipeline"); }

constexpr size_t kCalendarAgendaChars = 500;
constexpr size_t kCalendarAttendeeLines = 20;

google::GoogleCalendarClient calendar_client_for(db::Connection& conn) {
  auto client = google::GoogleCalendarClient::create();
  client.set_selected_ids(calendar::get_calendar_selected_ids(conn).value_or(std::vector<std::string>{}));
  return client;
}

// The cached event running at start; logs the failure with prefix.
std::optional<calendar::CalendarEvent> cached_event_at(db::Connection& conn, std::chrono::system_clock::time_point start,
                                                       const char* failure_prefix) {
  auto events = calendar::get_cached_events_for_day(conn, start);
  if (!events) {
    calendar_run_log()->debug("{}{}", failure_prefix, events.error().message());
    return std::nullopt;
  }
  return calendar::find_active_in_list(*events, start);
}

// The Gemini key from the calendar client's secret store (the
// application's), else from the environment alone.
std::optional<calendar::TextEmbedder> calendar_embedder_for(const security::KeyManager* keys) {
  auto gemini = keys != nullptr ? llm::GeminiClient::from_keychain_or_env(*keys) : llm::GeminiClient::from_env();
  if (!gemini) return std::nullopt;
  return calendar::TextEmbedder(
      [client = std::move(*gemini)](std::string_view text) -> std::expected<std::vector<float>, std::string> {
        auto embedding = client.embed_text(text);
        if (!embedding) return std::unexpected(embedding.error().message());
        return std::move(*embedding);
      });
}

}  // namespace

std::optional<calendar::CalendarEvent> match_calendar_event(db::Connection& conn, const std::string& meeting_id,
                                                            std::chrono::system_clock::time_point recording_start) {
  std::optional<calendar::CalendarEvent> event;
  auto client = calendar_client_for(conn);
  if (client.has_accounts()) {
    auto live = client.find_active_event(recording_start);
    if (live) {
      event = std::move(*live);
    } else {
      calendar_run_log()->debug("Calendar live matching skipped: {}", live.error().message());
    }
  }
  if (!event) {
    event = cached_event_at(conn, recording_start, "Calendar cache fallback failed: ");
    if (event) calendar_run_log()->info("Meeting {}: calendar event resolved from cache fallback", meeting_id);
  }
  if (!event) calendar_run_log()->debug("No matching Google Calendar event for meeting {}", meeting_id);
  return event;
}

std::optional<std::string> build_calendar_context_for_pipeline(const PipelineRuntime& runtime,
                                                               const std::string& meeting_id) {
  auto conn = runtime.open_store();
  if (!conn) {
    calendar_run_log()->warn("calendar context: init_db failed: {}", conn.error());
    return std::nullopt;
  }
  const auto start = meeting_recording_start(*conn, meeting_id);
  auto behavior = calendar::get_calendar_default_behavior(*conn);
  if (!behavior) {
    calendar_run_log()->warn("calendar context: {}", behavior.error());
    return std::nullopt;
  }
  if (*behavior == "never") {
    calendar_run_log()->debug("calendar context: skipped (user preference = never)");
    return std::nullopt;
  }
  const google::GoogleCalendarClient source = calendar_client_for(*conn);
  const std::string pattern = calendar::get_calendar_sensitive_regex(*conn).value_or("");
  const bool rag_enabled = rag::get_calendar_rag_enabled(*conn).value_or(true);
  // Without a connected calendar the event's context cannot be fetched and
  // the block is never built: no embedding request is paid for then.
  std::optional<calendar::TextEmbedder> embed;
  if (source.has_accounts()) embed = calendar_embedder_for(source.keys());
  const calendar::StoreOpener open_store = [&runtime] { return runtime.open_store(); };
  return calendar::build_calendar_context_string(source, std::move(*conn), start, pattern, &open_store,
                                                 embed ? &*embed : nullptr, rag_enabled);
}

}  // namespace quil::pipeline
