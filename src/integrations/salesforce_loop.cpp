#include "integrations/salesforce_loop.hpp"

#include "util/white_space.hpp"

namespace quil::integrations::salesforce {

namespace {

void append_salesforce_list(std::string& out, std::string_view heading, const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  out += "\n\n";
  out += heading;
  for (const std::string& line : lines) {
    out += "\n- ";
    out += line;
  }
}

}  // namespace

std::string build_task_description(std::string_view title, std::string_view date, std::string_view summary,
                                   const std::vector<std::string>& decisions,
                                   const std::vector<std::string>& action_items) {
  std::string out = "【Quil 会議メモ】";
  out += title;
  if (!util::trim_white_space(date).empty()) {
    out += "\n日付: ";
    out += date;
  }
  out += "\n\n";
  std::string_view trimmed = util::trim_white_space(summary);
  out += trimmed.empty() ? std::string_view("(要約なし)") : trimmed;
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
  LoopDeadline deadline(limits);
  const std::string description = build_task_description(title, date, summary, decisions, action_items);
  const std::string title_text(title);
  const std::string date_text(date);
  std::vector<SalesforceLogOutcome> records;
  for (const std::string& raw : emails) {
    std::string email(util::trim_white_space(raw));
    if (email.empty() || email.find('@') == std::string::npos) continue;
    SalesforceLogOutcome& record = records.emplace_back();
    record.email = email;
    if (deadline.passed()) {
      record.error = std::string(kDeadlineExceeded);
      continue;
    }
    auto found = client.search_contact_by_email(email);
    if (!found) {
      record.error = found.error();
      continue;
    }
    if (!*found) continue;
    record.contact_id = **found;
    if (deadline.passed()) {
      record.error = std::string(kDeadlineExceeded);
      continue;
    }
    auto task_id = client.create_task_for_contact(**found, title_text, description, date_text);
    if (task_id)
      record.written = true;
    else
      record.error = task_id.error();
  }
  return records;
}

}  // namespace quil::integrations::salesforce
