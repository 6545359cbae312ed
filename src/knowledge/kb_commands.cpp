#include "knowledge/kb_commands.hpp"

#include "db/db.hpp"
#include "knowledge/dashboard.hpp"
#include "knowledge/dictionary_learning.hpp"
#include "knowledge/kb.hpp"
#include "util/json_fields.hpp"
#include "util/query_text.hpp"

namespace quil::knowledge {
namespace {

constexpr uint32_t kSearchLimit = 10;
constexpr uint32_t kQuestionEntries = 5;

template <class Work>
CommandResult with_knowledge_base(CallContext& c, Work&& work) {
  auto held = c.state<KnowledgeBaseState>().lock();
  if (!held) return std::unexpected(db::lock_error_text(held.error()));
  return work(**held);
}

template <class Work>
CommandResult with_store(CallContext& c, Work&& work) {
  auto held = c.state<db::DbState>().lock();
  if (!held) return std::unexpected(db::lock_error(held.error()));
  return work(**held);
}

template <class T>
CommandResult json_or_error(const std::expected<T, std::string>& value) {
  if (!value) return std::unexpected(value.error());
  if constexpr (std::is_same_v<T, std::vector<KnowledgeEntry>>) {
    OrderedJson out = OrderedJson::array();
    for (const KnowledgeEntry& e : *value) out.push_back(to_json(e));
    return out;
  } else if constexpr (std::is_same_v<T, AnalyticsReport> || std::is_same_v<T, MeetingTrends>) {
    return to_json(*value);
  } else {
    return OrderedJson(*value);
  }
}

void register_knowledge_base(CommandTable& table) {
  table.at_once("upload_document", kStore, [](CallContext& c) {
    auto [filename, content] = c.args<std::string, std::string>("filename", "content");
    return with_knowledge_base(c, [&](KnowledgeBase& kb) { return json_or_error(kb.upload_document(filename, content)); });
  });
  table.at_once("search_knowledge", kStore, [](CallContext& c) {
    auto query = c.arg<std::string>("query");
    auto limit = c.arg<std::optional<uint32_t>>("limit").value_or(kSearchLimit);
    if (auto ok = util::check_query_length(query); !ok) return CommandResult(std::unexpected(ok.error()));
    return with_knowledge_base(c, [&](KnowledgeBase& kb) { return json_or_error(kb.search(query, limit)); });
  });
  table.at_once("ask_question", kStore, [](CallContext& c) {
    auto question = c.arg<std::string>("question");
    if (auto ok = util::check_query_length(question); !ok) return CommandResult(std::unexpected(ok.error()));
    return with_knowledge_base(
        c, [&](KnowledgeBase& kb) { return json_or_error(kb.build_qa_context(question, kQuestionEntries)); });
  });
}

void register_correction_learning(CommandTable& table) {
  table.at_once("cmd_record_correction", kStore, [](CallContext& c) {
    Correction correction;
    std::tie(correction.id, correction.meeting_id, correction.field, correction.original, correction.corrected) =
        c.args<std::string, std::string, std::string, std::string, std::string>("id", "meetingId", "field",
                                                                                 "original", "corrected");
    return with_store(c, [&](db::Connection& conn) -> CommandResult {
      if (auto done = record_correction(conn, correction); !done) return std::unexpected(done.error());
      (void)apply_corrections_to_dictionary(conn);  // learning is best effort; the correction is kept
      return OrderedJson(nullptr);
    });
  });
  table.at_once("cmd_get_correction_rate", kStore, [](CallContext& c) {
    auto user_id = c.arg<std::string>("userId");
    auto days = c.arg<std::optional<int64_t>>("days").value_or(30);
    return with_store(c, [&](db::Connection& conn) { return json_or_error(get_correction_rate(conn, user_id, days)); });
  });
}

// The figures are read on the reports' own connection, so no store command
// waits behind them; on the shared one while the application keeps none
// (a store held only in memory).
template <class Work>
CommandResult on_report_connection(CallContext& c, Work&& work) {
  auto* own = c.try_state<ReportConnection>();
  if (own == nullptr) return with_store(c, work);
  return own->answer(work);
}

void register_dashboard(CommandTable& table) {
  table.at_once("get_analytics_report", kNothing, [](CallContext& c) {
    return on_report_connection(
        c, [](db::Connection& conn) { return json_or_error(MeetingAnalytics(conn).generate_report_from_conn()); });
  });
  table.at_once("get_meeting_trends", kNothing, [](CallContext& c) {
    auto days = c.arg<std::optional<int64_t>>("days").value_or(30);
    auto weeks = c.arg<std::optional<int64_t>>("weeks").value_or(8);
    auto topic_limit = c.arg<std::optional<uint32_t>>("topicLimit").value_or(10);
    return on_report_connection(c, [&](db::Connection& conn) {
      return json_or_error(MeetingAnalytics(conn).meeting_trends(days, weeks, topic_limit));
    });
  });
}

}  // namespace

OrderedJson to_json(const KnowledgeEntry& e) {
  return QUIL_JSON_FIELDS(e, id, source_type, source_id, title, content, created_at);
}

void register_kb_commands(CommandTable& table) {
  register_knowledge_base(table);
  register_correction_learning(table);
  register_dashboard(table);
}

}  // namespace quil::knowledge
