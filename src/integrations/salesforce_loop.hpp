// One completed Salesforce Task per attendee e-mail whose contact is found:
// the loop the "salesforce_log" automation action runs, and the Task
// description it writes.
//
// The loop sends one request at a time, in list order, and never stops at
// a failure: every failure ends up in that e-mail's record. It runs inside
// the calling action's task; the client is used from that thread only.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/work_tool_loop.hpp"

namespace quil::integrations::salesforce {

// The two Salesforce requests the loop needs; SalesforceClient implements
// them (with its shared access token and one retry after a 401). Errors
// are the client's own, passed on unchanged.
class ContactTaskWriter {
 public:
  virtual ~ContactTaskWriter() = default;
  // The id of the first contact with this e-mail, or none.
  virtual std::expected<std::optional<std::string>, CommandError> search_contact_by_email(const std::string& email) = 0;
  // The new Task's id.
  virtual std::expected<std::string, CommandError> create_task_for_contact(const std::string& contact_id,
                                                                          const std::string& title,
                                                                          const std::string& description,
                                                                          const std::string& date) = 0;
};

// "【Quil 会議メモ】{title}", "日付: {date}" unless the date is blank, an
// empty line, the trimmed summary or "(要約なし)"; then, when there are
// any, an empty line, "決定事項:" and "- {}" per decision, and an empty
// line, "アクションアイテム:" and "- {}" per item; an empty line and
// "— Quil により自動記録"; joined with line feeds.
std::string build_task_description(std::string_view title, std::string_view date, std::string_view summary,
                                   const std::vector<std::string>& decisions,
                                   const std::vector<std::string>& action_items);

using SalesforceLogOutcome = ContactLogOutcome;

// As hubspot::log_meeting_to_contacts, writing a Task (title, the
// description built once, date) instead of a note.
std::vector<SalesforceLogOutcome> log_meeting_to_contacts(ContactTaskWriter& client,
                                                          const std::vector<std::string>& emails,
                                                          std::string_view title, std::string_view date,
                                                          std::string_view summary,
                                                          const std::vector<std::string>& decisions,
                                                          const std::vector<std::string>& action_items,
                                                          const LoopLimits& limits = {});

}  // namespace quil::integrations::salesforce
