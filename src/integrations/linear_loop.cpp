#include "integrations/linear_loop.hpp"

#include "util/text_case.hpp"
#include "util/white_space.hpp"

namespace quil::integrations::linear {

std::optional<LinearUser> match_assignee_by_email(const std::vector<LinearUser>& users, std::string_view owner) {
  const std::string wanted = util::unicode_lower(util::trim_white_space(owner));
  if (wanted.empty() || wanted.find('@') == std::string::npos) return std::nullopt;
  for (const LinearUser& user : users) {
    if (util::unicode_lower(util::trim_white_space(user.email)) == wanted) return user;
  }
  return std::nullopt;
}

std::string build_issue_description(std::string_view meeting_title, std::string_view deadline,
                                    std::string_view owner_note, std::string_view description) {
  std::string out = "会議「";
  out += meeting_title;
  out += "」のアクションアイテムから作成されました。";
  if (std::string_view due = util::trim_white_space(deadline); !due.empty()) {
    out += "\n期限: ";
    out += due;
  }
  if (std::string_view owner = util::trim_white_space(owner_note); !owner.empty()) {
    out += "\n担当（Quil上の記録）: ";
    out += owner;
  }
  std::string_view body = util::trim_white_space(description);
  if (!body.empty()) {
    out += "\n\n";
    out += body;
  }
  out += "\n\n— Quil で作成された会議のアクションアイテムです。";
  return out;
}

std::vector<LinearActionItemOutcome> create_issues_for_action_items(IssueWriter& client, std::string_view team_id,
                                                                    std::string_view meeting_title,
                                                                    const std::vector<meetings::ActionItem>& items,
                                                                    const LoopLimits& limits) {
  LoopDeadline deadline(limits);
  // A failed listing only costs the assignees; the issues are still made.
  std::vector<LinearUser> users = client.members().value_or(std::vector<LinearUser>{});
  const std::string team(team_id);
  std::vector<LinearActionItemOutcome> records;
  for (const meetings::ActionItem& item : items) {
    LinearActionItemOutcome& record = records.emplace_back();
    record.task = item.task;
    if (deadline.passed()) {
      record.error = CommandError(std::string(kDeadlineExceeded));
      continue;
    }
    const std::string owner = item.owner.value_or("");
    std::optional<LinearUser> assignee = match_assignee_by_email(users, owner);
    std::string_view owner_note = !assignee && !util::trim_white_space(owner).empty() ? std::string_view(owner) : "";
    const std::string text = build_issue_description(meeting_title, item.deadline.value_or(""), owner_note,
                                                     item.description.value_or(""));
    std::optional<std::string> assignee_id;
    if (assignee) assignee_id = assignee->id;
    auto created = client.create_issue(team, item.task, text, assignee_id);
    if (!created) {
      record.error = created.error();
      continue;
    }
    record.issue_identifier = created->identifier;
    record.issue_url = created->url;
    record.created = true;
    record.assigned = assignee.has_value();
  }
  return records;
}

}  // namespace quil::integrations::linear
