// What the per-contact and per-item loops over a work tool share: one time
// budget for a whole loop, so a slow or hanging service cannot hold the
// automation run that called it for as long as every entry's request takes.
//
// A LoopDeadline is started when a loop starts; before each request the
// loop asks passed(), and an entry met after the budget is recorded with
// the error kDeadlineExceeded and sends nothing. Not thread-safe; a loop
// owns its deadline.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error_kind.hpp"

namespace quil::integrations {

// The error text of an entry the loop reached after its budget was spent.
inline constexpr std::string_view kDeadlineExceeded = "deadline exceeded";

// How long a whole loop may take, and the clock it is measured with; tests
// pass a clock of their own so they never wait for real time.
struct LoopLimits {
  std::chrono::steady_clock::duration budget = std::chrono::minutes(5);
  std::function<std::chrono::steady_clock::time_point()> clock;  // empty: steady_clock::now
};

class LoopDeadline {
 public:
  explicit LoopDeadline(const LoopLimits& limits);
  // True once the budget measured from construction is used up.
  bool passed() const;

 private:
  std::function<std::chrono::steady_clock::time_point()> clock_;
  std::chrono::steady_clock::time_point end_;
};

// text with every occurrence of secret replaced by "***", so a service
// that echoes a key or token back never puts it into an error or a log.
// A secret shorter than kShortestSecret bytes (an empty one included)
// changes nothing: it is no issued key, only what was typed.
inline constexpr size_t kShortestSecret = 8;
std::string without_secret(std::string text, std::string_view secret);

// One attendee's entry of a per-contact loop (HubSpot notes, Salesforce
// Tasks): the trimmed e-mail, the contact found, the error of its search or
// write, and whether the write went through.
struct ContactLogOutcome {
  std::string email;
  std::optional<std::string> contact_id;
  std::optional<CommandError> error;
  bool written = false;
  bool operator==(const ContactLogOutcome&) const = default;
};

// The per-contact loop both CRMs share: each e-mail trimmed, those without
// "@" skipped (no record, no request); search, then write on the contact
// found; a failure is that entry's error and the loop goes on; entries met
// after the budget get kDeadlineExceeded and send nothing.
std::vector<ContactLogOutcome> log_to_contacts(
    const std::vector<std::string>& emails,
    const std::function<std::expected<std::optional<std::string>, CommandError>(const std::string& email)>& search,
    const std::function<std::expected<std::string, CommandError>(const std::string& contact_id)>& write,
    const LoopLimits& limits);

// The opening of what a meeting logs to a contact: "【Quil 会議メモ】<title>",
// "\n日付: <date>" when a date is given, a blank line, and the summary
// trimmed, or "(要約なし)" when there is none.
std::string meeting_memo_head(std::string_view title, std::string_view date, std::string_view summary);

}  // namespace quil::integrations
