#include "team_share/commands.hpp"

#include "auth/fresh_session.hpp"
#include "command/events.hpp"
#include "knowledge/ask_commands.hpp"
#include "team_share/ask.hpp"
#include "team_share/auto_share.hpp"
#include "team_share/cloud.hpp"
#include "team_share/comments.hpp"
#include "team_share/library.hpp"
#include "team_share/settings.hpp"
#include "team_share/search.hpp"
#include "team_share/share.hpp"
#include "team_share/workspaces.hpp"
#include "util/guarded.hpp"
#include "util/query_text.hpp"

namespace quil::team_share {
namespace {

// The call's states; a secret store whose lock is broken answers the lock's text.
std::expected<TeamStates, std::string> states_of(CallContext& c) {
  auto& db = c.state<db::DbState>();
  auto& auth = c.state<auth::AuthState>("authState");
  auto keys = c.state<security::KeyManagerState>("keychain").lock();
  if (!keys) return std::unexpected(keys.error().message());
  return TeamStates{db, auth, **keys};
}

// The page of the optional "limit" and "offset" arguments.
std::expected<Page, CommandError> page_args(CallContext& c) {
  auto [limit, offset] = c.args<std::optional<int64_t>, std::optional<int64_t>>("limit", "offset");
  return page_of(limit, offset);
}

std::expected<CommentAnchor, std::string> anchor_arg(const nlohmann::json& value) {
  return comment_anchor_from_json(value);
}

// The shared library: listing, reading, unsharing.
void register_library_commands(CommandTable& table) {
  table.when_done("team_list_shared", kNothing, [](CallContext& c) -> CommandResult {
    auto workspace_id = c.arg<std::string>("workspaceId");
    auto page = page_args(c);
    if (!page) return std::unexpected(page.error());
    auto states = states_of(c);
    if (!states) return std::unexpected(states.error());
    auto rows = team_list_shared(states->auth, states->keys, workspace_id, *page);
    if (!rows) return std::unexpected(rows.error());
    OrderedJson out = OrderedJson::array();
    for (const auto& row : *rows) out.push_back(summary_json(row));
    return out;
  });
  table.when_done("team_get_shared", kNothing, [](CallContext& c) -> CommandResult {
    auto id = c.arg<std::string>("id");
    auto states = states_of(c);
    if (!states) return std::unexpected(states.error());
    auto row = team_get_shared(states->auth, states->keys, id);
    if (!row) return std::unexpected(row.error());
    return detail_json(*row);
  });
  table.when_done("team_unshare_meeting", kNothing, [](CallContext& c) -> CommandResult {
    auto meeting_id = c.arg<std::string>("meetingId");
    auto states = states_of(c);
    if (!states) return std::unexpected(states.error());
    if (auto done = team_unshare_meeting(states->auth, states->keys, meeting_id); !done) {
      return std::unexpected(done.error());
    }
    return OrderedJson(nullptr);
  });
}

// The comments on a shared meeting.
void register_comment_commands(CommandTable& table) {
  table.when_done("team_comment_add", kNothing, [](CallContext& c) -> CommandResult {
    auto shared_meeting_id = c.arg<std::string>("sharedMeetingId");
    auto anchor = c.arg_with("anchor", anchor_arg);
    auto body = c.arg<std::string>("body");
    auto states = states_of(c);
    if (!states) return std::unexpected(states.error());
    auto comment = team_comment_add(states->auth, states->keys, shared_meeting_id, anchor, body);
    if (!comment) return std::unexpected(comment.error());
    return to_json(*comment);
  });
  table.when_done("team_comment_list", kNothing, [](CallContext& c) -> CommandResult {
    auto shared_meeting_id = c.arg<std::string>("sharedMeetingId");
    auto page = page_args(c);
    if (!page) return std::unexpected(page.error());
    auto states = states_of(c);
    if (!states) return std::unexpected(states.error());
    auto comments = team_comment_list(states->auth, states->keys, shared_meeting_id, *page);
    if (!comments) return std::unexpected(comments.error());
    OrderedJson out = OrderedJson::array();
    for (const auto& comment : *comments) out.push_back(to_json(comment));
    return out;
  });
  table.when_done("team_comment_resolve", kNothing, [](CallContext& c) -> CommandResult {
    auto [comment_id, resolved] = c.args<std::string, bool>("commentId", "resolved");
    auto states = states_of(c);
    if (!states) return std::unexpected(states.error());
    if (auto done = team_comment_resolve(states->auth, states->keys, comment_id, resolved); !done) {
      return std::unexpected(done.error());
    }
    return OrderedJson(nullptr);
  });
  table.when_done("team_comment_delete", kNothing, [](CallContext& c) -> CommandResult {
    auto comment_id = c.arg<std::string>("commentId");
    auto states = states_of(c);
    if (!states) return std::unexpected(states.error());
    if (auto done = team_comment_delete(states->auth, states->keys, comment_id); !done) {
      return std::unexpected(done.error());
    }
    return OrderedJson(nullptr);
  });
}

// The workspace settings and the enforced auto-share.
void register_workspace_settings_commands(CommandTable& table) {
  table.when_done("team_get_settings", kNothing, [](CallContext& c) -> CommandResult {
    auto workspace_id = c.arg<std::string>("workspaceId");
    auto states = states_of(c);
    if (!states) return std::unexpected(states.error());
    auto settings = team_get_settings(states->auth, states->keys, workspace_id);
    if (!settings) return std::unexpected(settings.error());
    return to_json(*settings);
  });
  table.when_done("team_update_settings", kNothing, [](CallContext& c) -> CommandResult {
    auto [workspace_id, retention_days] =
        c.args<std::string, std::optional<int64_t>>("workspaceId", "retentionDays");
    auto states = states_of(c);
    if (!states) return std::unexpected(states.error());
    if (auto done = team_update_settings(states->auth, states->keys, workspace_id, retention_days); !done) {
      return std::unexpected(done.error());
    }
    return OrderedJson(nullptr);
  });
  table.when_done("team_update_enforce_auto_share", kNothing, [](CallContext& c) -> CommandResult {
    auto [workspace_id, enforce] = c.args<std::string, bool>("workspaceId", "enforce");
    auto states = states_of(c);
    if (!states) return std::unexpected(states.error());
    if (auto done = team_update_enforce_auto_share(states->auth, states->keys, workspace_id, enforce); !done) {
      return std::unexpected(done.error());
    }
    return OrderedJson(nullptr);
  });
  table.when_done("team_sync_auto_share_enforcement", kStore, [](CallContext& c) -> CommandResult {
    auto workspace_id = c.arg<std::string>("workspaceId");
    auto states = states_of(c);
    if (!states) return std::unexpected(states.error());
    auto status = team_sync_auto_share_enforcement(*states, workspace_id);
    if (!status) return std::unexpected(status.error());
    return to_json(*status);
  });
}

// Sharing a meeting, searching and asking over what the team shared.
void register_sharing_commands(CommandTable& table) {
  table.when_done("team_share_meeting", kStore, [](CallContext& c) -> CommandResult {
    auto [meeting_id, workspace_id] = c.args<std::string, std::string>("meetingId", "workspaceId");
    auto states = states_of(c);
    if (!states) return std::unexpected(states.error());
    if (auto shared = team_share_meeting(*states, meeting_id, workspace_id); !shared) {
      return std::unexpected(shared.error());
    }
    return OrderedJson(nullptr);
  });
  table.when_done("team_search", kNothing, [](CallContext& c) -> CommandResult {
    auto [workspace_id, query] = c.args<std::string, std::string>("workspaceId", "query");
    if (auto ok = util::check_query_length(query); !ok) return std::unexpected(ok.error());
    auto states = states_of(c);
    if (!states) return std::unexpected(states.error());
    auto hits = team_search_hits(states->auth, states->keys, workspace_id, query);
    if (!hits) return std::unexpected(hits.error());
    OrderedJson out = OrderedJson::array();
    for (const auto& hit : *hits) out.push_back(to_json(hit));
    return out;
  });
  table.when_done("ask_quil_team", kNothing, [](CallContext& c) -> CommandResult {
    auto [workspace_id, query] = c.args<std::string, std::string>("workspaceId", "query");
    auto history = c.arg_with("history", knowledge::read_history);
    if (auto ok = util::check_query_length(query); !ok) return std::unexpected(ok.error());
    auto request_id = c.arg<std::optional<std::string>>("requestId");
    // The writer is built per question from the key configured now.
    std::optional<knowledge::AnswerWriter> write;
    if (const auto* models = c.try_state<knowledge::AskModels>(); models != nullptr && models->writer) {
      write = models->writer();
    }
    TeamSearch search = [&c](std::string_view workspace, std::string_view question)
        -> std::expected<std::vector<TeamSearchHit>, CommandError> {
      auto states = states_of(c);
      if (!states) return std::unexpected(states.error());
      return team_search_hits(states->auth, states->keys, workspace, question);
    };
    knowledge::AnswerDelta on_delta;
    if (request_id) {
      on_delta = [&events = c.events(), id = *request_id](std::string_view piece) {
        events.emit(std::string(knowledge::kAskDeltaEvent), {{"requestId", id}, {"text", piece}});
      };
    }
    auto answer = ask_quil_team(write, search, workspace_id, query, history, on_delta);
    if (!answer) return std::unexpected(answer.error());
    return knowledge::to_json(*answer);
  });
}

// The workspaces: listing, the personal one, sharing every meeting to one.
void register_team_workspace_commands(CommandTable& table) {
  // Read-only: the pages offer these workspaces to ask over.
  table.when_done("cloud_list_workspaces", kNothing, [](CallContext& c) -> CommandResult {
    // Like every cloud call of the market-signal pages, which list their
    // workspaces here: a token about to lapse is renewed first.
    auto& auth = c.state<auth::AuthState>("authState");
    if (auto* client = c.try_state<auth::AuthClientState>(); client != nullptr && !auth.slot.broken()) {
      (void)auth::ensure_fresh_session(auth, *client, c.try_state<security::KeyManagerState>(), &c.events());
    }
    auto states = states_of(c);
    if (!states) return std::unexpected(states.error());
    auto workspaces = cloud_list_workspaces(states->auth, states->keys);
    if (!workspaces) return std::unexpected(workspaces.error());
    OrderedJson out = OrderedJson::array();
    for (const auto& w : *workspaces) {
      out.push_back(OrderedJson{{"id", w.id}, {"name", w.name}, {"role", w.role}, {"joined_at", w.joined_at}});
    }
    return out;
  });
  table.when_done("ensure_personal_workspace", kStore, [](CallContext& c) -> CommandResult {
    auto states = states_of(c);
    if (!states) return std::unexpected(states.error());
    auto id = ensure_personal_workspace(*states);
    if (!id) return std::unexpected(id.error());
    return OrderedJson(*id);
  });
  table.when_done("team_share_backfill_all", kStore, [](CallContext& c) -> CommandResult {
    auto workspace_id = c.arg<std::string>("workspaceId");
    auto states = states_of(c);
    if (!states) return std::unexpected(states.error());
    auto report = team_share_backfill_all(*states, workspace_id);
    if (!report) return std::unexpected(report.error());
    return to_json(*report);
  });
}

}  // namespace

void register_commands(CommandTable& table) {
  register_library_commands(table);
  register_comment_commands(table);
  register_workspace_settings_commands(table);
  register_sharing_commands(table);
  register_team_workspace_commands(table);
}

}  // namespace quil::team_share
