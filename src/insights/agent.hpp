// The personal agent's four requests, each at most one language-model call
// over what the store already holds: a review of the last seven days,
// a target tool and message draft per action item of a meeting, a brief
// before the next calendar event, and an answer over the knowledge base.
//
// Each call opens its own connections (never the shared one) and keeps
// nothing. The model is the first provider of the request's tier, without
// fall-back. Meeting text reaches the model only inside nonce fences, and
// search terms taken from an event are quoted as phrases, so a title such
// as "Q3: 予算?" finds its text instead of failing as a search expression.
//
// Errors are texts with a kind: "storage: ..." for the store and the
// knowledge base, "llm: ..." for the model, of the model error's kind
// ("llm: no LLM provider available", not configured, without one), so the
// page can say which keys to set.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "llm/registry.hpp"
#include "util/json.hpp"

namespace quil::insights {

// What every agent request works with.
struct AgentContext {
  std::function<std::expected<db::Connection, std::string>()> open_store;  // error: the store's text
  const llm::LlmRegistry* registry = nullptr;
  std::function<std::string()> nonce;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

// One entry of the knowledge base as the agent reads it.
struct KnowledgeHit {
  std::string title;
  std::string content;
  std::optional<std::string> source_id;
};

// Up to limit entries of the knowledge base for a query, best first, as
// knowledge::search_entries finds them (two-character words included).
std::expected<std::vector<KnowledgeHit>, std::string> search_knowledge(db::Connection& conn,
                                                                       std::string_view match, size_t limit);

// An FTS5 phrase of the text: double quotes around it, inner ones doubled.
std::string fts_phrase(std::string_view text);

// The next calendar event as the brief needs it.
struct NextEvent {
  std::string id;
  std::string title;
  std::vector<std::string> attendees;
  int64_t start_unix = 0;
};

// The cached calendar's soonest event starting at or after now (today's
// and, near midnight, the next local day's), attendees by display name or
// address.
std::expected<std::optional<NextEvent>, std::string> next_cached_event(db::Connection& conn,
                                                                       std::chrono::system_clock::time_point now);

extern const std::string_view kWeeklyReviewSystemPrompt;
extern const std::string_view kMorningBriefSystemPrompt;
extern const std::string_view kPostMeetingSystemPrompt;
extern const std::string_view kSmartSearchSystemPrompt;

// agent_weekly_review: {week_start_iso, week_end_iso, completed_count,
// open_count, followups_for_next_week, decisions, body}.
std::expected<OrderedJson, CommandError> weekly_review(const AgentContext& context);
// agent_morning_brief: {meeting_id, meeting_title, starts_in_minutes, body,
// attendees}, or null when no event starts within the hour.
std::expected<OrderedJson, CommandError> morning_brief(
    const AgentContext& context,
    const std::function<std::expected<std::optional<NextEvent>, std::string>()>& next_event);
// agent_post_meeting_actions: [{owner, task, deadline, priority, status,
// recommended_target, draft}] for the meeting's newest notes.
std::expected<OrderedJson, CommandError> post_meeting_actions(const AgentContext& context, std::string_view meeting_id);
// agent_smart_search: {answer, citations:[{source_id, title, snippet}]}.
std::expected<OrderedJson, CommandError> smart_search(const AgentContext& context, std::string_view query);

// A reply without its surrounding code fence.
std::string strip_agent_code_fences(std::string_view reply);

// The targets a suggestion may name; any other is answered as null, so
// nothing downstream acts on a name the model made up.
bool is_allowed_target(std::string_view target);

}  // namespace quil::insights
