#include "sentinel_cloud/commands.hpp"

#include "auth/fresh_session.hpp"
#include "llm/runtime.hpp"
#include "sentinel/commands.hpp"
#include "sentinel_cloud/cache.hpp"
#include "sentinel_cloud/crawler.hpp"
#include "sentinel_cloud/pull.hpp"
#include "sentinel_cloud/watches.hpp"
#include "sentinel_cloud/workspaces.hpp"
#include "team_share/workspaces.hpp"

namespace quil::sentinel_cloud {
namespace {

// The answer of a call that gives nothing back.
CommandResult done_or(const std::expected<void, CommandError>& done) {
  if (!done) return std::unexpected(done.error());
  return OrderedJson(nullptr);
}

template <class T>
CommandResult json_or(const std::expected<T, CommandError>& value) {
  if (!value) return std::unexpected(value.error());
  return OrderedJson(*value);
}

// A command over the call's context: the context's failure, or f's answer.
template <class F>
CommandResult with_ctx(CallContext& c, F&& f) {
  auto ctx = resolve_ctx(c);
  if (!ctx) return std::unexpected(ctx.error());
  return f(*ctx);
}

void register_workspace_commands(CommandTable& table) {
  table.when_done("cloud_create_workspace", kNothing, [](CallContext& c) -> CommandResult {
    const auto name = c.arg<std::string>("name");
    return with_ctx(c, [&](const SentinelCloudCtx&) -> CommandResult {
      auto keys = copy_keys(c.state<security::KeyManagerState>("keychain"));
      if (!keys) return std::unexpected(keys.error());
      return json_or(team_share::cloud_create_workspace(c.state<auth::AuthState>("authState"), *keys, name));
    });
  });
  table.when_done("cloud_list_members", kNothing, [](CallContext& c) -> CommandResult {
    const auto workspace_id = c.arg<std::string>("workspaceId");
    return with_ctx(c, [&](const SentinelCloudCtx& ctx) { return json_or(cloud_list_members(ctx, workspace_id)); });
  });
  table.when_done("cloud_invite_member", kNothing, [](CallContext& c) -> CommandResult {
    auto [workspace_id, email, role] = c.args<std::string, std::string, std::string>("workspaceId", "email", "role");
    return with_ctx(c, [&](const SentinelCloudCtx& ctx) {
      return json_or(cloud_invite_member(ctx, workspace_id, email, role));
    });
  });
  table.when_done("cloud_list_invites", kNothing, [](CallContext& c) -> CommandResult {
    const auto workspace_id = c.arg<std::string>("workspaceId");
    return with_ctx(c, [&](const SentinelCloudCtx& ctx) { return json_or(cloud_list_invites(ctx, workspace_id)); });
  });
  table.when_done("cloud_revoke_invite", kNothing, [](CallContext& c) -> CommandResult {
    const auto invite_id = c.arg<std::string>("inviteId");
    return with_ctx(c, [&](const SentinelCloudCtx& ctx) { return done_or(cloud_revoke_invite(ctx, invite_id)); });
  });
  table.when_done("cloud_accept_invites", kNothing, [](CallContext& c) -> CommandResult {
    return with_ctx(c, [&](const SentinelCloudCtx& ctx) { return json_or(cloud_accept_invites(ctx)); });
  });
  table.when_done("cloud_list_my_invites", kNothing, [](CallContext& c) -> CommandResult {
    return with_ctx(c, [&](const SentinelCloudCtx& ctx) { return json_or(cloud_list_my_invites(ctx)); });
  });
}

void register_watch_commands(CommandTable& table) {
  table.when_done("cloud_list_watches", kNothing, [](CallContext& c) -> CommandResult {
    const auto workspace_id = c.arg<std::string>("workspaceId");
    return with_ctx(c, [&](const SentinelCloudCtx& ctx) -> CommandResult {
      auto watches = cloud_list_watches(ctx, workspace_id);
      if (!watches) return std::unexpected(watches.error());
      OrderedJson out = OrderedJson::array();
      for (const CloudWatch& w : *watches) out.push_back(to_json(w));
      return out;
    });
  });
  table.when_done("cloud_add_watch", kNothing, [](CallContext& c) -> CommandResult {
    auto [workspace_id, vertical, topic, watch_type, mal_id] =
        c.args<std::string, std::string, std::string, std::string, std::optional<int64_t>>(
            "workspaceId", "vertical", "topic", "watchType", "malId");
    const NewCloudWatch watch{.workspace_id = workspace_id, .vertical = vertical, .topic = topic,
                              .watch_type = watch_type, .mal_id = mal_id};
    return with_ctx(c, [&](const SentinelCloudCtx& ctx) { return done_or(cloud_add_watch(ctx, watch)); });
  });
  table.when_done("cloud_toggle_watch", kNothing, [](CallContext& c) -> CommandResult {
    auto [watch_id, enabled] = c.args<int64_t, bool>("watchId", "enabled");
    return with_ctx(c, [&](const SentinelCloudCtx& ctx) { return done_or(cloud_toggle_watch(ctx, watch_id, enabled)); });
  });
  table.when_done("cloud_remove_watch", kNothing, [](CallContext& c) -> CommandResult {
    const auto watch_id = c.arg<int64_t>("watchId");
    return with_ctx(c, [&](const SentinelCloudCtx& ctx) { return done_or(cloud_remove_watch(ctx, watch_id)); });
  });
  table.when_done("cloud_migrate_local_watches", kNothing, [](CallContext& c) -> CommandResult {
    auto& runtime = c.state<llm::AppRuntime>("runtime");
    const auto workspace_id = c.arg<std::optional<std::string>>("workspaceId");
    return with_ctx(c, [&](const SentinelCloudCtx& ctx) -> CommandResult {
      auto keys = copy_keys(c.state<security::KeyManagerState>("keychain"));
      if (!keys) return std::unexpected(keys.error());
      // The watches the Sentinel's pages show: the signed-in user's.
      auto report = cloud_migrate_local_watches(c.state<auth::AuthState>("authState"), *keys, ctx, runtime.db_path,
                                                sentinel::acting_user(c), workspace_id);
      if (!report) return std::unexpected(report.error());
      return to_json(*report);
    });
  });
  table.when_done("cloud_trigger_scrape", kNothing, [](CallContext& c) -> CommandResult {
    auto [topic, watch_type, mal_id, max_posts] =
        c.args<std::string, std::string, std::optional<int64_t>, std::optional<uint32_t>>("topic", "watchType", "malId",
                                                                                          "maxPosts");
    const ScrapeRequest request{.topic = topic, .watch_type = watch_type, .mal_id = mal_id, .max_posts = max_posts};
    return with_ctx(c, [&](const SentinelCloudCtx& ctx) -> CommandResult {
      auto answer = cloud_trigger_scrape(ctx, request);
      if (!answer) return std::unexpected(answer.error());
      return OrderedJson(*answer);
    });
  });
}

void register_signal_commands(CommandTable& table) {
  // Writes the pulled rows to sentinel_signals_local_cache and each topic's
  // place to sentinel_sync_watermark; a session about to lapse is renewed
  // and kept in the secret store first.
  table.when_done("sentinel_cloud_sync", kStore | kSecrets, [](CallContext& c) -> CommandResult {
    auto& runtime = c.state<llm::AppRuntime>("runtime");
    auto [workspace_id, topics] = c.args<std::string, std::vector<std::string>>("workspaceId", "topics");
    auto ctx = resolve_ctx(c);
    if (!ctx) {
      if (ctx.error().text() == kAnonKeyMissing) {
        return std::unexpected(CommandError{ctx.error().kind, std::string(kAnonKeyMissingForPull)});
      }
      return std::unexpected(ctx.error());
    }
    const CloudSignalsClient client(ctx->base_url, ctx->anon_key, ctx->access_token);
    const CloudSyncReport report{.workspace_id = workspace_id,
                                 .topics = topics.size(),
                                 .pulled = sync_workspace_topics(client, runtime.db_path, workspace_id, topics)};
    return to_json(report);
  });
  table.at_once("sentinel_cache_recent", kStore, [](CallContext& c) -> CommandResult {
    auto& runtime = c.state<llm::AppRuntime>("runtime");
    auto [workspace_id, limit] = c.args<std::string, std::optional<uint32_t>>("workspaceId", "limit");
    auto rows = sentinel_cache_recent(runtime.db_path, workspace_id, limit);
    if (!rows) return std::unexpected(CommandError{ErrorKind::Other, rows.error()});
    OrderedJson out = OrderedJson::array();
    for (const CachedSignal& s : *rows) out.push_back(to_json(s));
    return out;
  });
}

}  // namespace

void register_commands(CommandTable& table) {
  register_workspace_commands(table);
  register_watch_commands(table);
  register_signal_commands(table);
}

}  // namespace quil::sentinel_cloud
