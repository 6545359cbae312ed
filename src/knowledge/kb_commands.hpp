// The page commands of the document knowledge base, the correction
// learning and the dashboard:
//
//   upload_document {filename, content}     -> document id
//   search_knowledge {query, limit?}        -> [KnowledgeEntry] (limit 10)
//   ask_question {question}                 -> context text of at most 5 entries
//   cmd_record_correction {id, meetingId, field, original, corrected} -> null
//   cmd_get_correction_rate {userId, days?} -> number (days 30)
//   get_analytics_report {}                 -> AnalyticsReport
//   get_meeting_trends {days?, weeks?, topicLimit?} -> MeetingTrends (30, 8, 10)
//
// The knowledge-base commands hold KnowledgeBaseState for their whole run,
// the correction commands the DbState lock; either answers "Lock error: {}"
// when its lock is broken. The dashboard's two read on ReportConnection (the
// shared connection when the application keeps none); a broken lock of the
// field key answers that lock's error. Recording a correction runs a
// learning pass under the same lock; the pass's outcome is not reported. Other errors are those of
// knowledge/kb.hpp, knowledge/dictionary_learning.hpp and
// knowledge/dashboard.hpp.
#pragma once

#include "command/command.hpp"

namespace quil::knowledge {

void register_kb_commands(CommandTable& table);

}  // namespace quil::knowledge
