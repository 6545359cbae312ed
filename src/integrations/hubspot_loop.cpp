#include "integrations/hubspot_loop.hpp"

#include <chrono>

namespace quil::integrations::hubspot {

std::string build_note_body(std::string_view title, std::string_view date, std::string_view summary) {
  std::string out = meeting_memo_head(title, date, summary);
  out += "\n\n— Quil により自動記録";
  return out;
}

std::vector<HubSpotLogOutcome> log_meeting_to_contacts(ContactNoteWriter& client, const std::vector<std::string>& emails,
                                                       std::string_view title, std::string_view date,
                                                       std::string_view summary, const LoopLimits& limits) {
  const std::string note = build_note_body(title, date, summary);
  // Every note of one call carries the same time stamp.
  const std::int64_t stamp_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
  return log_to_contacts(
      emails, [&](const std::string& email) { return client.search_contact_by_email(email); },
      [&](const std::string& contact_id) { return client.create_note_for_contact(contact_id, note, stamp_ms); },
      limits);
}

}  // namespace quil::integrations::hubspot
