#include "integrations/salesforce_loop.hpp"

#include "util/white_space.hpp"

namespace quil::integrations::salesforce {

namespace {

void append_salesforce_list(std::string& out, std::string_view heading, const std::vector<std::string>& lines) {
  // Blank entries say nothing; a list of only blanks leaves out its heading.
  bool headed = false;
  for (const std::string& raw : lines) {
    std::string_view line = util::trim_white_space(raw);
    if (line.empty()) continue;
    if (!headed) {
      out += "\n\n";
      out += heading;
      headed = true;
    }
    out += "\n- ";
    out += line;
  }
}

}  // namespace

std::string build_task_description(std::string_view title, std::string_view date, std::string_view summary,
                                   const std::vector<std::string>& decisions,
                                   const std::vector<std::string>& action_items) {
  std::string out = meeting_memo_head(title, date, summary);
  append_salesforce_list(out, "決定事項:", decisions);
  append_salesforce_list(out, "アクションアイテム:", action_items);
  out += "\n\n— Quil により自動記録";
  return out;
}

std::vector<SalesforceLogOutcome> log_meeting_to_contacts(ContactTaskWriter& client,
                                                          const std::vector<std::string>& emails,
                                                          std::string_view title, std::string_view date,
                                                          std::string_view summary,
                                                          const std::vector<std::string>& decisions,
                                                          const std::vector<std::string>& action_items,
                                                          const LoopLimits& limits) {
  const std::string description = build_task_description(title, date, summary, decisions, action_items);
  const std::string title_text(title);
  const std::string date_text(date);
  return log_to_contacts(
      emails, [&](const std::string& email) { return client.search_contact_by_email(email); },
      [&](const std::string& contact_id) {
        return client.create_task_for_contact(contact_id, title_text, description, date_text);
      },
      limits);
}

}  // namespace quil::integrations::salesforce
