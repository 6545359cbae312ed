// One HubSpot note per attendee e-mail whose contact is found: the loop the
// "hubspot_log" automation action runs, and the note text it writes.
//
// The loop sends one request at a time, in list order, and never stops at
// a failure: every failure ends up in that e-mail's record. It runs inside
// the calling action's task; the client is used from that thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/work_tool_loop.hpp"

namespace quil::integrations::hubspot {

// The two HubSpot requests the loop needs; HubSpotClient implements them.
// Errors are the client's own, passed on unchanged.
class ContactNoteWriter {
 public:
  virtual ~ContactNoteWriter() = default;
  // The id of the first contact with this e-mail, or none.
  virtual std::expected<std::optional<std::string>, CommandError> search_contact_by_email(const std::string& email) = 0;
  // The new note's id.
  virtual std::expected<std::string, CommandError> create_note_for_contact(const std::string& contact_id,
                                                                          const std::string& note_text,
                                                                          std::int64_t timestamp_ms) = 0;
};

// "【Quil 会議メモ】{title}", "日付: {date}" unless the date is blank, an
// empty line, the trimmed summary or "(要約なし)", an empty line and
// "— Quil により自動記録", joined with line feeds.
std::string build_note_body(std::string_view title, std::string_view date, std::string_view summary);

using HubSpotLogOutcome = ContactLogOutcome;

// For each e-mail, trimmed: none without "@" (no record, no request);
// otherwise search, and write the note on a found contact. Every note of a
// call carries the same time stamp (UTC milliseconds taken once). An
// e-mail met after the loop's budget gets the error kDeadlineExceeded.
std::vector<HubSpotLogOutcome> log_meeting_to_contacts(ContactNoteWriter& client, const std::vector<std::string>& emails,
                                                       std::string_view title, std::string_view date,
                                                       std::string_view summary, const LoopLimits& limits = {});

}  // namespace quil::integrations::hubspot
