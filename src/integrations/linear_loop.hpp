// One Linear issue per action item of a meeting: the loop the
// "linear_issue" automation action runs, the assignee match and the issue
// description.
//
// The loop lists the workspace's users once, then creates the issues one
// at a time, in list order, and never stops at a failure. It runs inside
// the calling action's task; the client is used from that thread only.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/work_tool_loop.hpp"
#include "util/error_kind.hpp"
#include "meetings/meeting_notes.hpp"

namespace quil::integrations::linear {

struct LinearUser {
  std::string id;
  std::string email;
};

struct CreatedIssue {
  std::string id;
  std::string identifier;
  std::string url;
};

// The two Linear requests the loop needs; LinearClient implements them.
// Errors are the client's own texts, passed on unchanged.
class IssueWriter {
 public:
  virtual ~IssueWriter() = default;
  // The workspace's active users (at most the first 250).
  virtual std::expected<std::vector<LinearUser>, CommandError> members() = 0;
  virtual std::expected<CreatedIssue, CommandError> create_issue(const std::string& team_id, const std::string& title,
                                                                const std::string& description,
                                                                const std::optional<std::string>& assignee_id) = 0;
};

// The first user whose e-mail, trimmed and lower-cased, equals the owner
// text trimmed and lower-cased; none when the owner text is empty or has
// no "@".
std::optional<LinearUser> match_assignee_by_email(const std::vector<LinearUser>& users, std::string_view owner);

// "会議「{title}」のアクションアイテムから作成されました。", "期限: {}" and
// "担当（Quil上の記録）: {}" unless blank, an empty line and the trimmed
// description unless blank, and "— Quil で作成された会議のアクションアイテムです。";
// joined with line feeds.
std::string build_issue_description(std::string_view meeting_title, std::string_view deadline,
                                    std::string_view owner_note, std::string_view description);

struct LinearActionItemOutcome {
  std::string task;
  std::optional<std::string> issue_identifier;
  std::optional<std::string> issue_url;
  std::optional<CommandError> error;
  bool created = false;
  bool assigned = false;
  bool operator==(const LinearActionItemOutcome&) const = default;
};

// One record per item, in order. A failed user listing leaves every issue
// without assignee and is not reported. An item met after the loop's
// budget gets the error kDeadlineExceeded and sends nothing.
std::vector<LinearActionItemOutcome> create_issues_for_action_items(IssueWriter& client, std::string_view team_id,
                                                                    std::string_view meeting_title,
                                                                    const std::vector<meetings::ActionItem>& items,
                                                                    const LoopLimits& limits = {});

}  // namespace quil::integrations::linear
