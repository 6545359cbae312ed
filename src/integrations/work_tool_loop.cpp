#include "integrations/work_tool_loop.hpp"

#include "util/white_space.hpp"

namespace quil::integrations {

LoopDeadline::LoopDeadline(const LoopLimits& limits)
    : clock_(limits.clock ? limits.clock : [] { return std::chrono::steady_clock::now(); }),
      end_(clock_() + limits.budget) {}

bool LoopDeadline::passed() const { return clock_() >= end_; }

std::string without_secret(std::string text, std::string_view secret) {
  // What the user typed into a credential field may be a few letters; no
  // service issues a key that short, and taking out every "s" would turn
  // the sentence around it into nonsense.
  if (secret.size() < kShortestSecret) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

std::vector<ContactLogOutcome> log_to_contacts(
    const std::vector<std::string>& emails,
    const std::function<std::expected<std::optional<std::string>, CommandError>(const std::string& email)>& search,
    const std::function<std::expected<std::string, CommandError>(const std::string& contact_id)>& write,
    const LoopLimits& limits) {
  LoopDeadline deadline(limits);
  std::vector<ContactLogOutcome> records;
  for (const std::string& raw : emails) {
    std::string email(util::trim_white_space(raw));
    if (email.empty() || email.find('@') == std::string::npos) continue;
    ContactLogOutcome& record = records.emplace_back();
    record.email = email;
    if (deadline.passed()) {
      record.error = CommandError(std::string(kDeadlineExceeded));
      continue;
    }
    auto found = search(email);
    if (!found) {
      record.error = found.error();
      continue;
    }
    if (!*found) continue;
    record.contact_id = **found;
    if (deadline.passed()) {
      record.error = CommandError(std::string(kDeadlineExceeded));
      continue;
    }
    auto written = write(**found);
    if (written)
      record.written = true;
    else
      record.error = written.error();
  }
  return records;
}

std::string meeting_memo_head(std::string_view title, std::string_view date, std::string_view summary) {
  std::string out = "【Quil 会議メモ】";
  out += title;
  if (std::string_view day = util::trim_white_space(date); !day.empty()) {
    out += "\n日付: ";
    out += day;
  }
  out += "\n\n";
  std::string_view trimmed = util::trim_white_space(summary);
  out += trimmed.empty() ? std::string_view("(要約なし)") : trimmed;
  return out;
}

}  // namespace quil::integrations
