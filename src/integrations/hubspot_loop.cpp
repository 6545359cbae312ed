#include "integrations/hubspot_loop.hpp"

#include <chrono>

#include "util/white_space.hpp"

namespace quil::integrations::hubspot {

std::string build_note_body(std::string_view title, std::string_view date, std::string_view summary) {
  std::string out = "【Quil 会議メモ】";
  out += title;
  if (!util::trim_white_space(date).empty()) {
    out += "\n日付: ";
    out += date;
  }
  out += "\n\n";
  std::string_view trimmed = util::trim_white_space(summary);
  out += trimmed.empty() ? std::string_view("(要約なし)") : trimmed;
  out += "\n\n— Quil により自動記録";
  return out;
}

std::vector<HubSpotLogOutcome> log_meeting_to_contacts(ContactNoteWriter& client, const std::vector<std::string>& emails,
                                                       std::string_view title, std::string_view date,
                                                       std::string_view summary, const LoopLimits& limits) {
  LoopDeadline deadline(limits);
  const std::string note = build_note_body(title, date, summary);
  const std::int64_t stamp_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
  std::vector<HubSpotLogOutcome> records;
  for (const std::string& raw : emails) {
    std::string email(util::trim_white_space(raw));
    if (email.empty() || email.find('@') == std::string::npos) continue;
    HubSpotLogOutcome& record = records.emplace_back();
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
    auto note_id = client.create_note_for_contact(**found, note, stamp_ms);
    if (note_id)
      record.written = true;
    else
      record.error = note_id.error();
  }
  return records;
}

}  // namespace quil::integrations::hubspot
